/*
 * Builds the four kinds of command answer: a JSON value, held bytes, a streamed byte source and an
 * error. It also reads a raw call body whole and turns allocation failures in source reads into
 * error results. CommandTable maps each command name to a prepare step and a run kind. prepare
 * turns a request into a job that is ready to run, and the table answers which commands give raw
 * answers and which names exist.
 */
#include "core/commands.h"

#include <algorithm>
#include <new>
#include <stdexcept>
#include <utility>

#include "core/byte_streams.h"

CommandAnswer CommandAnswer::of(nlohmann::ordered_json value) {
  CommandAnswer answer;
  answer.value = std::move(value);
  return answer;
}

CommandAnswer CommandAnswer::raw(std::string bytes) {
  CommandAnswer answer;
  answer.kind = Kind::bytes;
  answer.bytes = std::move(bytes);
  return answer;
}

CommandAnswer CommandAnswer::stream(std::shared_ptr<ByteSource> source) {
  // A stream answer is a bytes answer with empty bytes and rest set; send_byte_answer tells the
  // two apart by rest.
  CommandAnswer answer = raw({});
  answer.rest = std::move(source);
  return answer;
}

Result<std::string> RawBody::take() {
  // Held bytes are handed over and left empty, so a second take gives an empty string.
  if (!stream) return std::exchange(bytes, {});
  // The stream is detached before reading, so raw.stream is null whether or not the read succeeds.
  std::shared_ptr<BodyStream> from = std::exchange(stream, nullptr);
  try {
    std::string all;
    all.reserve(static_cast<std::size_t>(from->size()));
    prefer_large_pages(all.data(), all.capacity());
    // The whole declared size is allocated up front. A size too large to hold is caught below and
    // becomes an error, not an exception.
    all.resize(static_cast<std::size_t>(from->size()));
    std::size_t done = 0;
    while (done < all.size()) {
      Result<std::size_t> got = from->read(all.data() + done, all.size() - done);
      if (!got) return Error{got.error()};
      // A read of zero before the buffer is full means the body ended early.
      if (*got == 0) return Error{"the call's body was cut short"};
      done += *got;
    }
    return all;
  } catch (const std::bad_alloc&) {
    return Error{"not enough memory for the call's body"};
  } catch (const std::length_error&) {
    return Error{"not enough memory for the call's body"};
  }
}

// Returns how many bytes were copied, which may be fewer than count. Zero tells send_byte_answer
// the source shrank.
Result<std::size_t> ByteSource::read_into(std::uint64_t offset, char* into, std::size_t count) {
  Result<std::string> bytes = read_piece(*this, offset, count);
  if (!bytes) return Error{bytes.error()};
  std::copy(bytes->begin(), bytes->end(), into);
  return bytes->size();
}

// Allocation failures thrown by a source's read become an error result, so a huge read cannot
// escape as an exception.
Result<std::string> read_piece(ByteSource& source, std::uint64_t offset, std::size_t count) {
  try {
    return source.read(offset, count);
  } catch (const std::bad_alloc&) {
    return Error{"not enough memory to read the file"};
  } catch (const std::length_error&) {
    return Error{"not enough memory to read the file"};
  }
}

CommandAnswer CommandAnswer::fail(std::string error) {
  CommandAnswer answer;
  answer.kind = Kind::error;
  answer.error = std::move(error);
  return answer;
}

void CommandTable::add(std::string name, Runs runs, Prepare prepare, bool raw_answer) {
  // Adding a name that is already present replaces its earlier entry.
  entries_.insert_or_assign(std::move(name), Entry{runs, std::move(prepare), raw_answer});
}

// An empty optional means the name is not registered. A contained error means the command exists
// but prepare rejected the request.
std::optional<Result<Prepared>> CommandTable::prepare(CommandRequest& request) const {
  auto it = entries_.find(request.name);
  if (it == entries_.end()) return std::nullopt;
  Result<Job> job = it->second.prepare(request);
  if (!job) return Result<Prepared>(Error{job.error()});
  return Result<Prepared>(Prepared{it->second.runs, std::move(*job)});
}

std::vector<std::string> CommandTable::raw_answer_commands() const {
  std::vector<std::string> names;
  for (const auto& [name, entry] : entries_)
    if (entry.raw_answer) names.push_back(name);
  return names;
}

std::vector<std::string> CommandTable::names() const {
  std::vector<std::string> out;
  for (const auto& entry : entries_) out.push_back(entry.first);
  // Sorted here so the order never depends on how entries_ iterates.
  std::sort(out.begin(), out.end());
  return out;
}

std::string command_not_found_text(const std::string& name) { return "command " + name + " not found"; }

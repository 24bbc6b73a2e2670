#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

// Where a command runs: synchronously on the UI thread, or as a task on a worker.
enum class Runs { main, task };

// A raw body that is still arriving: `size()` bytes, read in order.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual std::uint64_t size() const = 0;
  // The next bytes, up to `count`: 0 once the whole body has been read, an
  // error when it stops short.
  virtual Result<std::size_t> read(char* into, std::size_t count) = 0;
};

// A raw byte body and its request headers (names in lower case).
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;
  // When set, the body is read from here as it arrives and `bytes` is empty.
  std::shared_ptr<BodyStream> stream;

  // The whole body in memory, taken out of this one.
  Result<std::string> take();
};

struct CommandRequest {
  CommandRequest() = default;
  CommandRequest(std::string command, std::string window, nlohmann::json arguments = nlohmann::json::object(),
                 std::optional<RawBody> raw_body = std::nullopt)
      : name(std::move(command)), label(std::move(window)), args(std::move(arguments)), raw(std::move(raw_body)) {}

  std::string name;
  std::string label;  // the calling window
  nlohmann::json args = nlohmann::json::object();
  std::optional<RawBody> raw;
  // The request headers (names in lower case) of a call with JSON arguments that
  // came by the byte path; a raw body carries its own.
  std::map<std::string, std::string> headers;

  const std::map<std::string, std::string>& request_headers() const { return raw ? raw->headers : headers; }
};

// Bytes that are read piece by piece rather than held whole, such as an open
// file. Its size is fixed when it is made: a file that grows later is answered
// only up to that size.
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual std::uint64_t size() const = 0;
  // Up to `count` bytes from `offset`; fewer only where the source ends early
  // (a file that shrank). The error is a command error string.
  virtual Result<std::string> read(std::uint64_t offset, std::size_t count) = 0;
  // The same into memory the caller holds: the count of bytes placed.
  virtual Result<std::size_t> read_into(std::uint64_t offset, char* into, std::size_t count);

  // One read of the whole source, for bytes that may change while they are
  // read (a file rewritten in place): `begin_pass` gives the size to read now,
  // `end_pass` whether what was read since is one version of the bytes.
  virtual Result<std::uint64_t> begin_pass() { return size(); }
  virtual bool end_pass() { return true; }

  // Where the bytes fall into two parts that the page gets as arrays of their
  // own (a head and a body it would otherwise copy apart); 0 for one array.
  virtual std::uint64_t split() const { return 0; }
};

struct CommandAnswer {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  nlohmann::ordered_json value;  // members in the order the page sees them
  std::string bytes;
  std::string error;
  // A byte answer that is not held in `bytes`: it is read from here as it is
  // sent, and `bytes` is empty.
  std::shared_ptr<ByteSource> rest;

  static CommandAnswer of(nlohmann::ordered_json value);
  static CommandAnswer raw(std::string bytes);
  static CommandAnswer fail(std::string error);
  // The bytes of `source`, read only as they are sent.
  static CommandAnswer stream(std::shared_ptr<ByteSource> source);
};

// Up to `count` bytes of `source` from `offset`, or the error string; a failed
// allocation is an error too.
Result<std::string> read_piece(ByteSource& source, std::uint64_t offset, std::size_t count);

using Job = std::function<CommandAnswer()>;

struct Prepared {
  Runs runs;
  Job job;
};

// The one command handler: exact-name dispatch over the commands that have been
// registered. Each command's prepare step extracts its arguments (rejecting the
// call before the implementation runs) and returns the job to run.
class CommandTable {
 public:
  // May move the request's body out: it is not used again.
  using Prepare = std::function<Result<Job>(CommandRequest&)>;

  // `raw_answer`: the command answers bytes, which travel on the byte path.
  void add(std::string name, Runs runs, Prepare prepare, bool raw_answer = false);

  // None when the name is not handled.
  std::optional<Result<Prepared>> prepare(CommandRequest& request) const;

  std::vector<std::string> raw_answer_commands() const;
  // Every handled name, sorted.
  std::vector<std::string> names() const;

 private:
  struct Entry {
    Runs runs;
    Prepare prepare;
    bool raw_answer;
  };
  std::unordered_map<std::string, Entry> entries_;
};

// The rejection for a name that no command handles.
std::string command_not_found_text(const std::string& name);

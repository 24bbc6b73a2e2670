#pragma once

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/result.h"

// Where a command runs: synchronously on the UI thread, or as a task on a worker.
enum class Runs { main, task };

// A raw byte body and its request headers (names in lower case).
struct RawBody {
  std::string bytes;
  std::map<std::string, std::string> headers;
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

struct CommandAnswer {
  enum class Kind { json, bytes, error };
  Kind kind = Kind::json;
  nlohmann::ordered_json value;  // members in the order the page sees them
  std::string bytes;
  std::string error;

  static CommandAnswer of(nlohmann::ordered_json value);
  static CommandAnswer raw(std::string bytes);
  static CommandAnswer fail(std::string error);
};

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

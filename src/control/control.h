#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/platform.h"
#include "core/result.h"

// The local control endpoint of the suite: tools on this computer POST JSON-RPC
// messages to 127.0.0.1, and the hub page answers them through the relay.
namespace control {

inline constexpr const char* suite_off_error = "off: not the suite";
inline constexpr const char* not_hub_error = "not_allowed: only the hub";
inline constexpr const char* no_port_error = "no free port near 47615";
inline constexpr std::uint16_t first_port = 47615;
inline constexpr int port_count = 20;
inline constexpr std::size_t max_body = 4 * 1024 * 1024;
inline constexpr std::size_t max_sessions = 32;

// What the endpoint allows itself, beyond what the protocol asks. A local process
// must not be able to take the machine down through it.
struct Limits {
  // Connections served at once; past it the library closes new ones at once.
  // Slow clients are cut off by the deadline below, so holding this many costs
  // a steady stream of new connections; a tool still finds a free one.
  unsigned max_connections = 512;
  // A connection that sends nothing for this long is closed.
  unsigned idle_timeout_seconds = 15;
  // A request must have arrived in full this long after its connection opened
  // (or after the answer before it on the same connection); sending slowly does
  // not extend it. Zero: no deadline.
  std::chrono::milliseconds request_deadline = std::chrono::seconds(10);
  // Request bodies held at once, all connections together. A request whose body
  // does not fit is dropped (500, as any body that cannot be read).
  std::size_t body_budget = 64 * 1024 * 1024;
  // Deeper JSON is refused as a parse error: the message is written out again
  // recursively, and a body of nested brackets must not exhaust a thread's stack.
  int max_depth = 256;
  // Control sessions are added without the MCP limit; past this many of them the
  // least recently used control session goes. MCP sessions never make room for
  // them: only "initialize" evicts those.
  std::size_t max_control_sessions = 1024;
};

// rpc_error(id, code, message): the JSON-RPC error object of every refusal.
nlohmann::json rpc_error(const nlohmann::json& id, int code, const std::string& message);

// The script that hands one message to the hub page. The message travels as a
// string the page parses, so that every member, "__proto__" included, arrives
// as a member of its own; without the bridge the page answers "missing" at once.
std::string relay_script(std::uint64_t id, const nlohmann::json& message, const std::string& key);

// The outcome of one relay: failure, no answer, or an answer.
struct RelayOutcome {
  enum class Kind { failure, none, answer };
  Kind kind = Kind::failure;
  nlohmann::json answer;
};

using Relay = std::function<RelayOutcome(const nlohmann::json& message, const std::string& key)>;

// One request as the endpoint sees it.
struct Request {
  std::string method;
  std::string target;  // exactly as sent: path and query
  // The first header of that name, names compared without regard to case.
  std::function<std::optional<std::string>(const char* name)> header;
  std::string body;  // at most max_body + 1 bytes
  bool body_failed = false;
  // The body is announced longer than max_body and is not read at all.
  bool too_large = false;
};

struct Answer {
  int status = 500;
  std::vector<std::pair<std::string, std::string>> headers;
  std::optional<std::string> body;
};

class HttpListener;

// One run of the server: its token and session table. Shared by the Control state
// while it runs and by every request in flight.
class ControlServer {
 public:
  ControlServer(std::uint16_t port, std::string token, Relay relay, Limits limits = {});
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  std::uint16_t port() const { return port_; }
  const Limits& limits() const { return limits_; }
  std::string token();
  void set_token(std::string token);

  // The session table, each under the sessions lock.
  bool has_session(const std::string& key);
  bool remove_session(const std::string& key);
  void clear_sessions();
  std::size_t session_count();
  // "initialize": evicts the least recently used entry when the table is full.
  std::string open_mcp_session();
  void open_control_session(const std::string& key);
  void touch(const std::string& key);

  RelayOutcome relay(const nlohmann::json& message, const std::string& key) { return relay_(message, key); }

  // The listener, set once by the lifecycle right after creation.
  void attach(std::unique_ptr<HttpListener> listener);
  HttpListener* listener() { return listener_.get(); }

 private:
  void evict_oldest_locked();

  std::uint16_t port_;
  Relay relay_;
  Limits limits_;
  std::mutex token_lock_;
  std::string token_;
  std::mutex sessions_lock_;
  std::unordered_map<std::string, std::chrono::steady_clock::time_point> sessions_;
  std::unique_ptr<HttpListener> listener_;
};

// Every check and answer of one request, in order. None: drop it unanswered.
std::optional<Answer> handle_request(ControlServer& server, const Request& request);

// A new token: 32 random bytes in unpadded URL-safe base64 (43 characters).
std::string make_token();
// A new MCP session id: 16 random bytes as 32 lower-case hex digits.
std::string make_session_id();

// The Control managed state: the running server, the token, and the relays that
// wait for the hub's answer.
class Control {
 public:
  struct Options {
    // How long a relay waits for the hub. Tests only shorten it.
    std::chrono::milliseconds relay_wait = std::chrono::seconds(120);
    Limits limits;
  };

  Control(Windows& windows, bool suite) : Control(windows, suite, Options{}) {}
  Control(Windows& windows, bool suite, Options options);
  ~Control();
  Control(const Control&) = delete;
  Control& operator=(const Control&) = delete;

  // The commands; `caller` is the calling window's label.
  Result<nlohmann::json> start(const std::string& caller);
  Status stop(const std::string& caller);
  Result<nlohmann::json> server(const std::string& caller);
  Result<std::string> new_token(const std::string& caller);
  Result<bool> drop_session(const std::string& caller, const std::string& id);
  Status reply(const std::string& caller, std::uint64_t id, const nlohmann::json& answer, bool missing);

  // Carries one message into the hub page and waits for its answer.
  RelayOutcome relay_to_hub(const nlohmann::json& message, const std::string& key);

  // The hub window is gone: relays waiting for it fail at once.
  void hub_closed();

  // The process is ending: stops the server without waiting for any client;
  // relays fail from now on and never touch the windows again.
  void shut_down();

  std::size_t pending_count();

 private:
  struct Slot;
  Status hub_only(const std::string& caller) const;
  nlohmann::json info_locked();
  void stop_server(std::shared_ptr<ControlServer> server);
  void fail_waiting();

  Windows& windows_;
  const bool suite_;
  const Options options_;

  std::mutex token_lock_;
  std::optional<std::string> token_;
  std::mutex server_lock_;
  std::shared_ptr<ControlServer> server_;
  std::mutex pending_lock_;
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> pending_;
  std::atomic<std::uint64_t> next_id_{0};
  // Held shared while a relay touches the windows; shut_down takes it whole.
  std::shared_mutex windows_use_;
  bool closed_ = false;
  std::mutex reapers_lock_;
  std::condition_variable reapers_done_;
  // Stopped servers whose requests in flight still get their answers.
  std::vector<std::shared_ptr<ControlServer>> reaping_;
  bool abandon_ = false;
};

// Tells the Control state when the hub window goes.
WindowListener control_window_listener(std::weak_ptr<Control> control);

}  // namespace control

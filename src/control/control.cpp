/*
 * Serves the local control endpoint. handle_request runs each check on one HTTP request in a fixed
 * order: size, host, origin, path, bearer token, method, content type, then JSON shape. It then
 * keeps a session entry for the MCP or control client and passes the message to the server's
 * relay. Control owns the running ControlServer, and the listener's handler reaches it only
 * through a weak pointer. relay_to_hub hands each message to the hub page as a script, then blocks
 * on a pending Slot until reply, fail_waiting or the wait limit ends it. Stopped servers sit in
 * reaping_ until a detached thread finishes their requests, and the destructor waits for that list
 * to empty.
 */
#include "control/control.h"

#include <sodium.h>

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "control/http_listener.h"

namespace control {

using nlohmann::json;

namespace {

constexpr const char* hub_window = "main";

// There is no error path for callers: without a working random source the process writes a fixed
// line and aborts rather than hand out tokens.
[[noreturn]] void random_source_failed() {
  std::fputs("the system's random source\n", stderr);
  std::abort();
}

void random_bytes(unsigned char* out, std::size_t count) {
  // The static runs sodium_init once per process; a negative result makes this and every later
  // call abort.
  static const bool ready = sodium_init() >= 0;
  if (!ready) random_source_failed();
  randombytes_buf(out, count);
}

// ASCII-only folding: bytes outside A–Z pass through unchanged, so multi-byte UTF-8 is left
// intact; "LocalHost:47615" becomes "localhost:47615".
std::string lower(std::string text) {
  for (char& c : text)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return text;
}

std::string upper(std::string text) {
  for (char& c : text)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return text;
}

// A compact dump that replaces invalid UTF-8 instead of throwing, so serializing an answer or a
// relayed message never fails on bad strings.
std::string text_of(const json& value) { return value.dump(-1, ' ', false, json::error_handler_t::replace); }

// Every answer carries no-store and nosniff. Content-Type is added only with a body, and extra
// headers such as Allow or Mcp-Session-Id come after them.
Answer respond(int status, const std::optional<json>& body,
               std::vector<std::pair<std::string, std::string>> extra = {}) {
  Answer answer;
  answer.status = status;
  answer.headers = {{"Cache-Control", "no-store"}, {"X-Content-Type-Options", "nosniff"}};
  if (body) {
    answer.headers.emplace_back("Content-Type", "application/json");
    answer.body = text_of(*body);
  }
  for (auto& header : extra) answer.headers.push_back(std::move(header));
  return answer;
}

// Every refusal is a JSON-RPC error with a null id and code -32000, sent with the given HTTP
// status.
Answer refuse(int status, const std::string& message, std::vector<std::pair<std::string, std::string>> extra = {}) {
  return respond(status, rpc_error(nullptr, -32000, message), std::move(extra));
}

// An empty stored token never matches. Lengths are compared first because sodium_memcmp needs
// equal sizes; the content comparison then takes constant time.
bool token_matches(const std::string& given, const std::string& stored) {
  if (stored.empty() || given.size() != stored.size()) return false;
  return sodium_memcmp(given.data(), stored.data(), stored.size()) == 0;
}

// Matches application/json in any case, alone or followed by ';' or a space; "application/jsonx"
// and "text/json" are refused.
bool json_content_type(const std::string& value) {
  std::string type = lower(value);
  return type == "application/json" || type.rfind("application/json;", 0) == 0 ||
         type.rfind("application/json ", 0) == 0;
}

// The client name of a control session: the safe characters of the first 64.
std::string control_client(const std::optional<std::string>& header) {
  // UTF-8 continuation bytes (10xxxxxx) are skipped uncounted. Lead bytes count as one character
  // but are never kept, being above 127. So "my tool!" gives "mytool", while "é" or an absent
  // header gives "control".
  std::string name;
  if (header) {
    // Characters, not bytes: a multi-byte character counts once.
    std::size_t characters = 0;
    for (std::size_t i = 0; i < header->size() && characters < 64; ++i) {
      unsigned char c = static_cast<unsigned char>((*header)[i]);
      if ((c & 0xC0) == 0x80) continue;
      ++characters;
      if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_')
        name.push_back(static_cast<char>(c));
    }
  }
  return name.empty() ? "control" : name;
}

// With exceptions off, a syntax error yields a discarded value instead of throwing. Once the depth
// limit is passed, the callback returns false for every later event, so nothing more is built.
std::optional<json> parse_message(const std::string& body, int max_depth) {
  bool too_deep = false;
  json::parser_callback_t guard = [&](int depth, json::parse_event_t, json&) {
    if (depth > max_depth) too_deep = true;
    // Past the depth nothing more is kept; the body is refused anyway.
    return !too_deep;
  };
  json value = json::parse(body, guard, false);
  if (value.is_discarded() || too_deep) return std::nullopt;
  return value;
}

}  // namespace

// The id is echoed as given, so null, a number or a string all pass through; every refusal in this
// file passes null.
json rpc_error(const json& id, int code, const std::string& message) {
  return json{{"jsonrpc", "2.0"}, {"id", id}, {"error", {{"code", code}, {"message", message}}}};
}

// The message is dumped, then that dump is dumped again as a JSON string literal, so the page
// receives a quoted string and must JSON.parse it. Without the bridge function, the script invokes
// ov_control_reply with missing:true for this id, which reaches Control::reply and ends the
// waiting relay at once.
std::string relay_script(std::uint64_t id, const json& message, const std::string& key) {
  std::string i = std::to_string(id);
  return "window.__ovDesktopControl?window.__ovDesktopControl(" + i + ",JSON.parse(" + text_of(json(text_of(message))) +
         "),{id:" + text_of(json(key)) + "}):window.__ovInvoke('ov_control_reply',{id:" + i +
         ",answer:null,missing:true})";
}

std::string make_token() {
  unsigned char bytes[32];
  random_bytes(bytes, sizeof bytes);
  // The macro's size includes the terminating NUL; the token is 43 characters.
  char text[sodium_base64_ENCODED_LEN(32, sodium_base64_VARIANT_URLSAFE_NO_PADDING)];
  sodium_bin2base64(text, sizeof text, bytes, sizeof bytes, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
  return text;
}

std::string make_session_id() {
  unsigned char bytes[16];
  random_bytes(bytes, sizeof bytes);
  // 33 holds the 32 hex digits of 16 bytes plus the NUL that sodium_bin2hex writes.
  char text[33];
  sodium_bin2hex(text, sizeof text, bytes, sizeof bytes);
  return text;
}

// --- one run of the server ------------------------------------------------

ControlServer::ControlServer(std::uint16_t port, std::string token, Relay relay, Limits limits)
    : port_(port), relay_(std::move(relay)), limits_(limits), token_(std::move(token)) {}

ControlServer::~ControlServer() = default;

void ControlServer::attach(std::unique_ptr<HttpListener> listener) { listener_ = std::move(listener); }

// Returned as a copy under the lock, because new_token may replace it while requests read it on
// listener threads.
std::string ControlServer::token() {
  std::lock_guard lock(token_lock_);
  return token_;
}

void ControlServer::set_token(std::string token) {
  std::lock_guard lock(token_lock_);
  token_ = std::move(token);
}

bool ControlServer::has_session(const std::string& key) {
  std::lock_guard lock(sessions_lock_);
  return sessions_.count(key) > 0;
}

bool ControlServer::remove_session(const std::string& key) {
  std::lock_guard lock(sessions_lock_);
  return sessions_.erase(key) > 0;
}

void ControlServer::clear_sessions() {
  std::lock_guard lock(sessions_lock_);
  sessions_.clear();
}

std::size_t ControlServer::session_count() {
  std::lock_guard lock(sessions_lock_);
  return sessions_.size();
}

// The caller must hold sessions_lock_. The linear scan finds the smallest last-used time among MCP
// and control entries alike.
void ControlServer::evict_oldest_locked() {
  auto oldest = std::min_element(sessions_.begin(), sessions_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; });
  if (oldest != sessions_.end()) sessions_.erase(oldest);
}

// The id is drawn before taking the lock. Once the table holds max_sessions entries of any kind,
// one least recently used entry goes before the insert.
std::string ControlServer::open_mcp_session() {
  std::string key = make_session_id();
  std::lock_guard lock(sessions_lock_);
  if (sessions_.size() >= max_sessions) evict_oldest_locked();
  sessions_[key] = std::chrono::steady_clock::now();
  return key;
}

// A key already present is left as is; handle_request's touch refreshes it. For example, with 1024
// control entries and a limit of 1024, the one used longest ago is erased, and MCP entries are
// never counted or removed here.
void ControlServer::open_control_session(const std::string& key) {
  std::lock_guard lock(sessions_lock_);
  if (sessions_.count(key)) return;
  // Room is made among control sessions only; MCP ids never start with "control:".
  std::size_t count = 0;
  auto oldest = sessions_.end();
  for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
    if (it->first.rfind("control:", 0) != 0) continue;
    ++count;
    if (oldest == sessions_.end() || it->second < oldest->second) oldest = it;
  }
  if (count >= limits_.max_control_sessions && oldest != sessions_.end()) sessions_.erase(oldest);
  sessions_.emplace(key, std::chrono::steady_clock::now());
}

// An unknown key is ignored, so touching a just-removed session recreates nothing.
void ControlServer::touch(const std::string& key) {
  std::lock_guard lock(sessions_lock_);
  auto it = sessions_.find(key);
  if (it != sessions_.end()) it->second = std::chrono::steady_clock::now();
}

// A body that could not be read is dropped unanswered, before any other check.
std::optional<Answer> handle_request(ControlServer& server, const Request& request) {
  auto header = [&](const char* name) { return request.header ? request.header(name) : std::nullopt; };
  if (request.body_failed) return std::nullopt;
  if (request.too_large || request.body.size() > max_body) return refuse(413, "Too large", {{"Connection", "close"}});

  std::string port = std::to_string(server.port());
  std::string host = lower(header("Host").value_or(""));
  if (host != "127.0.0.1:" + port && host != "localhost:" + port) return refuse(403, "Forbidden host");
  if (header("Origin")) return refuse(403, "Requests from web pages are refused");

  // The path is taken before '?', so "/mcp?x" passes routing and the token check; the query is
  // refused only after authentication.
  std::size_t question = request.target.find('?');
  std::string path = request.target.substr(0, question);
  bool query = question != std::string::npos;
  bool mcp = path == "/mcp";
  if (!mcp && path != "/control") return refuse(404, "Not found");

  std::optional<std::string> authorization = header("Authorization");
  // The "Bearer " prefix is case-sensitive and exactly seven characters; everything after it is
  // compared with the current token.
  if (!authorization || authorization->size() < 7 || authorization->compare(0, 7, "Bearer ") != 0 ||
      !token_matches(authorization->substr(7), server.token()))
    return refuse(401, "A valid token is needed (Authorization: Bearer …)",
                  {{"WWW-Authenticate", "Bearer realm=\"Orvane Halden\""}});
  if (query) return refuse(400, "No query strings");

  std::string method = upper(request.method);
  if (method == "GET")
    return refuse(405, "No event stream here: POST JSON-RPC messages", {{"Allow", "POST, DELETE"}});
  // DELETE ends only MCP sessions; a DELETE on /control falls through to the 405 below.
  if (method == "DELETE" && mcp) {
    std::optional<std::string> session = header("Mcp-Session-Id");
    if (session && server.remove_session(*session)) return respond(204, std::nullopt);
    return refuse(404, "No such session");
  }
  if (method != "POST") return refuse(405, "POST only", {{"Allow", mcp ? "POST, DELETE" : "POST"}});

  if (!json_content_type(header("Content-Type").value_or("")))
    return refuse(415, "Content-Type must be application/json");

  std::optional<json> parsed = parse_message(request.body, server.limits().max_depth);
  if (!parsed) return respond(400, rpc_error(nullptr, -32700, "Parse error"));
  if (parsed->is_array()) return respond(400, rpc_error(nullptr, -32600, "Batches are not supported"));
  if (!parsed->is_object()) return respond(400, rpc_error(nullptr, -32600, "Invalid request"));
  const json& message = *parsed;

  // A missing "id" becomes null; initialize is recognized only on /mcp.
  json id = message.contains("id") ? message["id"] : json(nullptr);
  auto method_member = message.find("method");
  bool initialize = mcp && method_member != message.end() && *method_member == "initialize";

  std::string key;
  // initialize always opens a fresh session id. Other /mcp messages need a known session header.
  // /control derives its key from X-Orvane-Session and creates the entry if needed.
  if (initialize) {
    key = server.open_mcp_session();
  } else if (mcp) {
    std::optional<std::string> session = header("Mcp-Session-Id");
    if (!session) return respond(400, rpc_error(id, -32000, "Mcp-Session-Id is required (initialize first)"));
    key = *session;
    if (!server.has_session(key))
      return respond(404, rpc_error(id, -32000, "This session has ended; initialize again"));
  } else {
    key = "control:" + control_client(header("X-Orvane-Session"));
    server.open_control_session(key);
  }
  server.touch(key);

  RelayOutcome outcome = server.relay(message, key);
  // Failure covers a missing hub, a timeout and fail_waiting; the tool sees it as -32603 Internal
  // error.
  if (outcome.kind == RelayOutcome::Kind::failure) {
    outcome.kind = RelayOutcome::Kind::answer;
    outcome.answer = rpc_error(id, -32603, "Internal error");
  }

  if (outcome.kind == RelayOutcome::Kind::answer && outcome.answer.is_object()) {
    auto error = outcome.answer.find("error");
    if (error != outcome.answer.end() && error->is_object()) {
      auto code = error->find("code");
      // The code counts as an integer only if it fits int64, so get<int64_t> cannot wrap;
      // 18446744073709551615 is treated as not an integer. Any integer error code on initialize
      // drops the session just opened, and -32002 drops any session.
      bool integer = code != error->end() &&
                     (code->is_number_integer() && !(code->is_number_unsigned() && code->get<std::uint64_t>() >
                                                                                      std::uint64_t(INT64_MAX)));
      if (integer && (initialize || code->get<std::int64_t>() == -32002)) server.remove_session(key);
    }
  }

  std::vector<std::pair<std::string, std::string>> extra;
  if (mcp) extra.emplace_back("Mcp-Session-Id", key);
  // Only messages with both id and method get a 200 with a body. Notifications and responses get
  // 202 without one, even when the hub answered.
  if (message.contains("id") && message.contains("method")) {
    if (outcome.kind == RelayOutcome::Kind::answer) return respond(200, outcome.answer, std::move(extra));
    return respond(200, rpc_error(id, -32603, "No answer"), std::move(extra));
  }
  return respond(202, std::nullopt, std::move(extra));
}

// --- the managed state ------------------------------------------------------

struct Control::Slot {
  // done is set by reply or fail_waiting; failed only by fail_waiting; an empty answer means the
  // hub chose not to answer.
  std::mutex lock;
  std::condition_variable sent;
  bool done = false;
  bool failed = false;
  std::optional<json> answer;  // none: no answer
};

Control::Control(Windows& windows, bool suite, Options options)
    : windows_(windows), suite_(suite), options_(std::move(options)) {}

Control::~Control() {
  shut_down();
  // Servers stopped earlier may still have requests that call back into this state.
  std::unique_lock lock(reapers_lock_);
  // Reaper threads capture this, so destruction must wait until every stopped server has finished
  // and left reaping_.
  reapers_done_.wait(lock, [this] { return reaping_.empty(); });
}

// The suite check comes first, so outside the suite every caller gets suite_off_error.
Status Control::hub_only(const std::string& caller) const {
  if (!suite_) return Error{suite_off_error};
  if (caller != hub_window) return Error{not_hub_error};
  return ok_status();
}

// The caller holds server_lock_.
json Control::info_locked() {
  if (!server_) return json{{"running", false}};
  std::string port = std::to_string(server_->port());
  return json{{"running", true},
              {"url", "http://127.0.0.1:" + port + "/mcp"},
              {"port", server_->port()},
              {"token", server_->token()}};
}

Result<json> Control::start(const std::string& caller) {
  if (Status allowed = hub_only(caller); !allowed) return Error{allowed.error()};
  std::lock_guard lock(server_lock_);
  // Starting twice is harmless: a running server's info is returned unchanged.
  if (server_) return info_locked();
  {
    std::shared_lock use(windows_use_);
    // closed_ is read under windows_use_, so after shut_down no new server can start.
    if (closed_) return Error{no_port_error};
  }
  std::unique_ptr<HttpListener> listener;
  std::uint16_t port = 0;
  // Tries ports 47615 to 47634 in order and keeps the first that opens.
  for (int i = 0; i < port_count && !listener; ++i) {
    port = static_cast<std::uint16_t>(first_port + i);
    auto opened = HttpListener::open(port, options_.limits);
    if (opened) listener = std::move(*opened);
  }
  if (!listener) return Error{no_port_error};
  std::string token;
  {
    std::lock_guard token_lock(token_lock_);
    // The token is made once and kept across stop and start, so a restarted server accepts the
    // same tools until new_token replaces it.
    if (!token_) token_ = make_token();
    token = *token_;
  }
  auto server = std::make_shared<ControlServer>(
      port, std::move(token),
      [this](const json& message, const std::string& key) { return relay_to_hub(message, key); },
      options_.limits);
  // Each request holds the server for as long as it runs; after the stop none new begins.
  listener->set_handler([weak = std::weak_ptr<ControlServer>(server)](const Request& request) -> std::optional<Answer> {
    std::shared_ptr<ControlServer> held = weak.lock();
    if (!held) return std::nullopt;
    return handle_request(*held, request);
  });
  server->attach(std::move(listener));
  server_ = std::move(server);
  return info_locked();
}

// Listening stops first so no new connection arrives, and sessions are cleared so no old id is
// accepted.
void Control::stop_server(std::shared_ptr<ControlServer> server) {
  server->listener()->stop_listening();
  server->clear_sessions();
  {
    std::lock_guard lock(reapers_lock_);
    // abandon_ is checked under the same lock that adds to reaping_, so shut_down's loop either
    // sees this server or this line sees abandon_.
    if (abandon_) server->listener()->abandon();
    reaping_.push_back(server);
  }
  // Requests in flight still get their answers; the threads and sockets go once
  // they have, away from the UI thread.
  std::thread([this, server = std::move(server)]() mutable {
    server->listener()->finish();
    std::lock_guard lock(reapers_lock_);
    reaping_.erase(std::find(reaping_.begin(), reaping_.end(), server));
    server.reset();
    if (reaping_.empty()) reapers_done_.notify_all();
  }).detach();
}

// The server leaves server_ under the lock, but stopping happens outside it, so commands need not
// wait on the listener.
Status Control::stop(const std::string& caller) {
  if (Status allowed = hub_only(caller); !allowed) return allowed;
  std::shared_ptr<ControlServer> server;
  {
    std::lock_guard lock(server_lock_);
    server = std::move(server_);
  }
  if (server) stop_server(std::move(server));
  return ok_status();
}

Result<json> Control::server(const std::string& caller) {
  if (Status allowed = hub_only(caller); !allowed) return Error{allowed.error()};
  std::lock_guard lock(server_lock_);
  return info_locked();
}

// token_lock_ is released before server_lock_ is taken, so the two are never held together here.
// Clearing sessions makes MCP clients initialize again.
Result<std::string> Control::new_token(const std::string& caller) {
  if (Status allowed = hub_only(caller); !allowed) return Error{allowed.error()};
  std::string token = make_token();
  {
    std::lock_guard lock(token_lock_);
    token_ = token;
  }
  std::lock_guard lock(server_lock_);
  if (server_) {
    server_->set_token(token);
    server_->clear_sessions();
  }
  return token;
}

Result<bool> Control::drop_session(const std::string& caller, const std::string& id) {
  if (Status allowed = hub_only(caller); !allowed) return Error{allowed.error()};
  std::lock_guard lock(server_lock_);
  // Without a running server nothing is removed, and the answer is false rather than an error.
  return server_ ? server_->remove_session(id) : false;
}

// Unlike the other commands, reply does not check the suite flag, only the caller.
Status Control::reply(const std::string& caller, std::uint64_t id, const json& answer, bool missing) {
  // Only the hub may answer: a reply is an answer to a tool.
  if (caller != hub_window) return Error{not_hub_error};
  std::optional<json> slot_answer;
  if (missing)
    slot_answer = rpc_error(nullptr, -32603, "Halden's hub is not listening");
  else if (!answer.is_null())
    slot_answer = answer;
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(pending_lock_);
    auto it = pending_.find(id);
    // An unknown id is not an error: a reply after the relay timed out or was failed finds its
    // slot already forgotten.
    if (it == pending_.end()) return ok_status();
    slot = std::move(it->second);
    pending_.erase(it);
  }
  std::lock_guard lock(slot->lock);
  slot->done = true;
  slot->answer = std::move(slot_answer);
  slot->sent.notify_all();
  return ok_status();
}

RelayOutcome Control::relay_to_hub(const json& message, const std::string& key) {
  // Ids start at 1 and come from an atomic counter, so concurrent relays never share a slot.
  std::uint64_t id = ++next_id_;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(pending_lock_);
    // Registered before the script runs, so a reply that arrives at once finds its slot.
    pending_[id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(pending_lock_);
    pending_.erase(id);
  };
  {
    std::shared_lock use(windows_use_);
    std::vector<std::string> labels;
    if (!closed_) labels = windows_.window_labels();
    if (std::find(labels.begin(), labels.end(), hub_window) == labels.end()) {
      forget();
      // An empty outcome is Kind::failure.
      return {};
    }
    windows_.evaluate_script(hub_window, relay_script(id, message, key));
  }

  auto now = std::chrono::steady_clock::now();
  // now + relay_wait could overflow the clock; a wait too long to represent becomes an unbounded
  // wait.
  auto representable = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::time_point::max() - now);
  std::unique_lock lock(slot->lock);
  if (options_.relay_wait < representable)
    slot->sent.wait_until(lock, now + options_.relay_wait, [&] { return slot->done; });
  else
    slot->sent.wait(lock, [&] { return slot->done; });
  // A timeout leaves done false, and fail_waiting sets failed; both end as failure.
  bool done = slot->done && !slot->failed;
  std::optional<json> answer = slot->answer;
  lock.unlock();
  forget();
  if (!done) return {};
  if (!answer) return {RelayOutcome::Kind::none, nullptr};
  return {RelayOutcome::Kind::answer, std::move(*answer)};
}

std::size_t Control::pending_count() {
  std::lock_guard lock(pending_lock_);
  return pending_.size();
}

void Control::fail_waiting() {
  // Swapping the map out lets each slot be woken without holding pending_lock_; relays that start
  // later register afresh.
  std::unordered_map<std::uint64_t, std::shared_ptr<Slot>> waiting;
  {
    std::lock_guard lock(pending_lock_);
    waiting.swap(pending_);
  }
  for (auto& [id, slot] : waiting) {
    std::lock_guard lock(slot->lock);
    slot->done = slot->failed = true;
    slot->sent.notify_all();
  }
}

void Control::hub_closed() {
  // A relay that has not looked for the hub yet finds it gone: the label leaves
  // the window list before this is called.
  fail_waiting();
}

void Control::shut_down() {
  {
    // The exclusive lock waits for any relay still inside its windows section; after it, closed_
    // keeps later relays away from the windows.
    std::unique_lock use(windows_use_);
    closed_ = true;
  }
  fail_waiting();
  {
    // No client holds the end of the process: what is still being read or sent goes.
    std::lock_guard lock(reapers_lock_);
    abandon_ = true;
    for (auto& reaped : reaping_) reaped->listener()->abandon();
  }
  std::shared_ptr<ControlServer> server;
  {
    std::lock_guard lock(server_lock_);
    server = std::move(server_);
  }
  if (server) stop_server(std::move(server));
}

// The weak pointer keeps the listener from holding Control alive; only the hub window's destroyed
// event matters.
WindowListener control_window_listener(std::weak_ptr<Control> control) {
  return [control = std::move(control)](const std::string& label, WindowEvent event) {
    if (event != WindowEvent::destroyed || label != hub_window) return;
    if (auto state = control.lock()) state->hub_closed();
  };
}

}  // namespace control

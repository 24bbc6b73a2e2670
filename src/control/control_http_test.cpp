// The endpoint over real loopback HTTP, with a fake hub answering the relays.

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "control/control.h"
#include "control/test_http.h"
#include "control/test_hub.h"

using nlohmann::json;

namespace control {
namespace {

using testing::FakeHub;
using testing::HttpCall;
using testing::HttpReply;
using testing::Relayed;

// Compares the part of each header line before its first colon, lower-cased in ASCII, with the
// name. A line with no colon is compared whole: "Origin;" becomes "origin;" and matches nothing.
// "Host:" yields "host", so it counts as present even with an empty value.
bool has_name(const std::vector<std::string>& headers, const std::string& name) {
  for (const auto& h : headers)
    if (testing::lower_ascii(h.substr(0, h.find(':'))) == testing::lower_ascii(name)) return true;
  return false;
}

// Each test begins with a server named "main" already running (SetUp calls begin), with port and
// token read from what start returned.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override { begin(); }
  // Control is stopped and destroyed before the hub's threads are joined. The hub holds a raw
  // pointer to it, set in begin.
  void TearDown() override {
    if (control) (void)control->stop("main");
    control.reset();
    hub.join();
  }

  // Can be called again inside a test to restart with other limits or another relay wait. The
  // previous server is stopped first. The hub is pointed at the new Control, and port and token
  // are refreshed. A failing ASSERT_TRUE here returns only from begin, not from the test.
  void begin(std::chrono::milliseconds wait = std::chrono::seconds(10), Limits limits = {}) {
    if (control) (void)control->stop("main");
    Control::Options options;
    options.relay_wait = wait;
    options.limits = limits;
    control = std::make_unique<Control>(hub, true, options);
    hub.control = control.get();
    auto info = control->start("main");
    ASSERT_TRUE(info) << info.error();
    port = (*info)["port"].get<unsigned>();
    token = (*info)["token"].get<std::string>();
  }

  // The request as a well-behaved client sends it, with the call's headers over the defaults.
  HttpReply send(HttpCall call) {
    // The defaults go first, in the order Host, Authorization, Content-Type. A default is left out
    // as soon as the call names that header, even with an empty value. That is how
    // "Authorization:" sends a request with a blank token.
    std::vector<std::string> headers;
    auto add_default = [&](const std::string& name, const std::string& value) {
      if (!has_name(call.headers, name)) headers.push_back(name + ": " + value);
    };
    add_default("Host", "127.0.0.1:" + std::to_string(port));
    add_default("Authorization", "Bearer " + token);
    add_default("Content-Type", "application/json");
    // The call's own lines follow unchanged, so duplicates such as two Host lines reach the server
    // in the order the case gives them.
    for (auto& h : call.headers) headers.push_back(h);
    call.headers = headers;
    return testing::http(port, call);
  }

  // The message is dumped compactly, and the target defaults to the MCP path.
  HttpReply post(const json& message, const std::string& target = "/mcp", std::vector<std::string> headers = {}) {
    return send({"POST", target, std::move(headers), message.dump()});
  }

  // Uses id 0 and returns the session header, or "" when there is none. EXPECT rather than ASSERT
  // lets the calling test go on with an empty id.
  std::string initialize() {
    HttpReply r = post({{"jsonrpc", "2.0"}, {"id", 0}, {"method", "initialize"}});
    EXPECT_EQ(r.status, 200);
    return r.header("mcp-session-id").value_or("");
  }

  // Always uses id 1, which is why session refusals in the tests are compared with rpc_error(1,
  // …).
  HttpReply ping(const std::string& session) {
    return post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}}, "/mcp", {"Mcp-Session-Id: " + session});
  }

  // Declared before control, so on destruction the Control goes first while the hub it was given
  // still exists.
  FakeHub hub;
  std::unique_ptr<Control> control;
  unsigned port = 0;
  std::string token;
};

// Most refusals at the HTTP level carry a null id, since they are sent before any message id is
// known. The default code is -32000.
json refusal(const std::string& message, int code = -32000) { return rpc_error(nullptr, code, message); }

// A raw loopback connection, for tests that must write a partial or hand-made request that the
// http helper cannot produce. Returns -1 if the connect fails, and closes the socket in that case.
int connect_to(unsigned port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Everything the server sends until it closes the connection or the time is up.
std::string read_until_closed(int fd, std::chrono::milliseconds limit, bool* closed = nullptr) {
  // Data is kept as it comes in, so a reply sent just before the close is still returned.
  std::string got;
  auto until = std::chrono::steady_clock::now() + limit;
  // closed stays false if time runs out while the connection is still open.
  if (closed) *closed = false;
  while (std::chrono::steady_clock::now() < until) {
    pollfd p{fd, POLLIN, 0};
    // Polls in 50 ms slices, so the deadline is checked at least that often. A timeout or poll
    // error just loops back to that check.
    if (poll(&p, 1, 50) <= 0) continue;
    char buffer[4096];
    ssize_t n = recv(fd, buffer, sizeof buffer, 0);
    // recv returning 0 (an orderly close) or an error both count as closed.
    if (n <= 0) {
      if (closed) *closed = true;
      break;
    }
    got.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

// Every refusal must come with the matching status, the exact compact body and, where given, one
// extra header. The cases also fix the order of checks. "query, wrong token" gets 401 rather than
// 400, so the token is checked before the query string. "first host wins" is refused even though a
// correct Host follows the foreign one.
TEST_F(Endpoint, EveryRefusalOfTheTableWithItsStatusBodyAndHeader) {
  const std::string good = R"({"jsonrpc":"2.0","id":1,"method":"ping"})";
  // port is already set here because SetUp runs before the test body.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port);
  struct Case {
    const char* what;
    HttpCall call;
    int status;
    json body;
    std::pair<std::string, std::string> header;
  };
  const Case cases[] = {
      {"oversize body", {"POST", "/mcp", {}, std::string(max_body + 1, ' ')}, 413, refusal("Too large"),
       {"connection", "close"}},
      {"foreign host", {"POST", "/mcp", {"Host: evil.example:" + std::to_string(port)}, good}, 403,
       refusal("Forbidden host"), {}},
      {"no host", {"POST", "/mcp", {"Host:"}, good}, 403, refusal("Forbidden host"), {}},
      {"localhost without port", {"POST", "/mcp", {"Host: localhost"}, good}, 403, refusal("Forbidden host"), {}},
      {"ipv6 loopback", {"POST", "/mcp", {"Host: [::1]:" + std::to_string(port)}, good}, 403,
       refusal("Forbidden host"), {}},
      {"other port", {"POST", "/mcp", {"Host: 127.0.0.1:" + std::to_string(port + 1)}, good}, 403,
       refusal("Forbidden host"), {}},
      {"origin null, good token", {"POST", "/mcp", {"Origin: null"}, good}, 403,
       refusal("Requests from web pages are refused"), {}},
      {"empty origin", {"POST", "/mcp", {"Origin;"}, good}, 403, refusal("Requests from web pages are refused"), {}},
      {"other path", {"POST", "/rpc", {}, good}, 404, refusal("Not found"), {}},
      {"trailing slash", {"POST", "/mcp/", {}, good}, 404, refusal("Not found"), {}},
      {"upper-case path", {"POST", "/MCP", {}, good}, 404, refusal("Not found"), {}},
      {"no token", {"POST", "/mcp", {"Authorization:"}, good}, 401,
       refusal("A valid token is needed (Authorization: Bearer …)"),
       {"www-authenticate", "Bearer realm=\"Orvane Halden\""}},
      {"wrong token", {"POST", "/mcp", {"Authorization: Bearer " + std::string(43, 'A')}, good}, 401,
       refusal("A valid token is needed (Authorization: Bearer …)"), {}},
      {"lower-case bearer", {"POST", "/mcp", {"Authorization: bearer " + token}, good}, 401,
       refusal("A valid token is needed (Authorization: Bearer …)"), {}},
      {"token with a tail", {"POST", "/mcp", {"Authorization: Bearer " + token + "x"}, good}, 401,
       refusal("A valid token is needed (Authorization: Bearer …)"), {}},
      {"query, wrong token", {"POST", "/mcp?x=1", {"Authorization: Bearer nope"}, good}, 401,
       refusal("A valid token is needed (Authorization: Bearer …)"), {}},
      {"query", {"POST", "/mcp?x=1", {}, good}, 400, refusal("No query strings"), {}},
      {"empty query", {"POST", "/control?", {}, good}, 400, refusal("No query strings"), {}},
      {"get on mcp", {"GET", "/mcp", {}, ""}, 405, refusal("No event stream here: POST JSON-RPC messages"),
       {"allow", "POST, DELETE"}},
      {"get on control", {"GET", "/control", {}, ""}, 405, refusal("No event stream here: POST JSON-RPC messages"),
       {"allow", "POST, DELETE"}},
      {"delete without session", {"DELETE", "/mcp", {}, ""}, 404, refusal("No such session"), {}},
      {"delete unknown session", {"DELETE", "/mcp", {"Mcp-Session-Id: 00"}, ""}, 404, refusal("No such session"),
       {}},
      {"put on mcp", {"PUT", "/mcp", {}, good}, 405, refusal("POST only"), {"allow", "POST, DELETE"}},
      {"delete on control", {"DELETE", "/control", {}, ""}, 405, refusal("POST only"), {"allow", "POST"}},
      {"text body", {"POST", "/mcp", {"Content-Type: text/plain"}, good}, 415,
       refusal("Content-Type must be application/json"), {}},
      {"no content type", {"POST", "/mcp", {"Content-Type:"}, good}, 415,
       refusal("Content-Type must be application/json"), {}},
      {"jsonx", {"POST", "/mcp", {"Content-Type: application/jsonx"}, good}, 415,
       refusal("Content-Type must be application/json"), {}},
      {"not json", {"POST", "/mcp", {}, "{"}, 400, refusal("Parse error", -32700), {}},
      {"invalid utf-8", {"POST", "/mcp", {}, "{\"a\":\"\xff\xfe\"}"}, 400, refusal("Parse error", -32700), {}},
      {"deep nesting", {"POST", "/mcp", {}, "{\"a\":" + std::string(1000000, '[') + std::string(1000000, ']') + "}"},
       400, refusal("Parse error", -32700), {}},
      {"batch", {"POST", "/mcp", {}, "[]"}, 400, refusal("Batches are not supported", -32600), {}},
      {"number", {"POST", "/mcp", {}, "5"}, 400, refusal("Invalid request", -32600), {}},
      {"no session header", {"POST", "/mcp", {}, good}, 400,
       rpc_error(1, -32000, "Mcp-Session-Id is required (initialize first)"), {}},
      {"ended session", {"POST", "/mcp", {"Mcp-Session-Id: 0123456789abcdef0123456789abcdef"}, good}, 404,
       rpc_error(1, -32000, "This session has ended; initialize again"), {}},
      {"first host wins", {"POST", "/mcp", {"Host: evil.example", host}, good}, 403, refusal("Forbidden host"), {}},
  };
  // Whatever the status, each refusal must carry the JSON content type, no-store and nosniff.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = send(c.call);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(r.body, c.body.dump());
    EXPECT_EQ(r.header("content-type"), "application/json");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("x-content-type-options"), "nosniff");
    // A case with an empty header name checks no extra header.
    if (!c.header.first.empty()) {
      EXPECT_EQ(r.header(c.header.first), c.header.second);
    }
  }
  // Not even the session refusals may relay anything, since all of them are decided before the hub
  // is asked.
  EXPECT_TRUE(hub.relayed().empty()) << "a refused request reached the hub";
}

// Each variant must be relayed and answered with the request's id 7, and the control path must
// never hand out an MCP session header. The checks shown here: Host is compared without case, the
// method name too, the content type may carry parameters and any case, only the first Host counts,
// and a body of exactly max_body bytes is allowed.
TEST_F(Endpoint, AcceptedVariantsReachTheHub) {
  const json ping = {{"jsonrpc", "2.0"}, {"id", 7}, {"method", "ping"}};
  struct Case {
    const char* what;
    HttpCall call;
  };
  std::string p = std::to_string(port);
  const Case cases[] = {
      {"upper-case localhost", {"POST", "/control", {"Host: LOCALHOST:" + p}, ping.dump()}},
      {"lower-case method", {"post", "/control", {}, ping.dump()}},
      {"json with charset", {"POST", "/control", {"Content-Type: Application/JSON; charset=utf-8"}, ping.dump()}},
      {"second host ignored", {"POST", "/control", {"Host: 127.0.0.1:" + p, "Host: evil.example"}, ping.dump()}},
      {"body of exactly the limit", {"POST", "/control", {}, ping.dump() + std::string(max_body - ping.dump().size(), ' ')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HttpReply r = send(c.call);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["id"], 7);
    EXPECT_EQ(r.header("mcp-session-id"), std::nullopt);
  }
}

// The hub answers with members out of order. The reply body must come out compact with members
// sorted, and the three headers must appear in the order listed.
TEST_F(Endpoint, AnswersCarryHeadersInOrderAndCompactSortedJson) {
  hub.set_behaviour([](const Relayed&) {
    return json::parse(R"({"result":{"z":1,"a":[1,2]},"jsonrpc":"2.0","id":7})");
  });
  HttpReply r = send({"POST", "/control", {}, R"({"method":"x","id":7,"jsonrpc":"2.0"})"});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"id":7,"jsonrpc":"2.0","result":{"a":[1,2],"z":1}})");
  std::vector<std::string> ours;
  // Only these three names are collected, so whatever other headers the server adds do not affect
  // the order check.
  for (const auto& [name, value] : r.headers)
    if (name == "cache-control" || name == "x-content-type-options" || name == "content-type") ours.push_back(name);
  EXPECT_EQ(ours, (std::vector<std::string>{"cache-control", "x-content-type-options", "content-type"}));
  // The script relayed to the page contains the request as a JSON string literal with sorted
  // members. With no X-Orvane-Session header, the key is the default "control:control".
  ASSERT_EQ(hub.relayed().size(), 1u);
  // The page sees the members in ascending order whatever order they came in.
  EXPECT_NE(hub.relayed()[0].script.find(R"(,JSON.parse("{\"id\":7,\"jsonrpc\":\"2.0\",\"method\":\"x\"}"),{id:"control:control"}):)"),
            std::string::npos);
}

// Walks one MCP session from initialize to DELETE. The session id is 32 lower-case hex digits.
// Each reply on that session repeats it in the header, and the result's session member shows the
// key the relay carried.
TEST_F(Endpoint, McpSessionLifeCycle) {
  std::string first = initialize();
  EXPECT_TRUE(std::regex_match(first, std::regex("[0-9a-f]{32}"))) << first;

  HttpReply r = ping(first);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("mcp-session-id"), first);
  EXPECT_EQ(r.json()["result"]["session"], first);

  // "initialize" with a live session opens another; the first stays.
  HttpReply again = post({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "initialize"}}, "/mcp", {"Mcp-Session-Id: " + first});
  std::string second = again.header("mcp-session-id").value_or("");
  EXPECT_NE(second, first);
  EXPECT_EQ(ping(first).status, 200);

  // A notification and a client's response are relayed and get 202 with the header.
  HttpReply note = post({{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}}, "/mcp", {"Mcp-Session-Id: " + first});
  EXPECT_EQ(note.status, 202);
  EXPECT_EQ(note.body, "");
  EXPECT_EQ(note.header("content-type"), std::nullopt);
  EXPECT_EQ(note.header("mcp-session-id"), first);
  HttpReply response = post({{"jsonrpc", "2.0"}, {"id", 9}, {"result", {}}}, "/mcp", {"Mcp-Session-Id: " + first});
  EXPECT_EQ(response.status, 202);

  // DELETE gives 204 with no body. A second DELETE of the same id is then unknown, and the other
  // session is untouched.
  HttpReply gone = send({"DELETE", "/mcp", {"Mcp-Session-Id: " + first}, ""});
  EXPECT_EQ(gone.status, 204);
  EXPECT_EQ(gone.body, "");
  EXPECT_EQ(send({"DELETE", "/mcp", {"Mcp-Session-Id: " + first}, ""}).json(), refusal("No such session"));
  EXPECT_EQ(ping(first).status, 404);
  EXPECT_EQ(ping(second).status, 200);
}

// An error answer from the hub can end a session. The reply that carries the error is still passed
// on with 200 and the session header. Only the next request learns that the session has ended.
TEST_F(Endpoint, HubErrorsEndSessions) {
  std::string session = initialize();
  hub.set_behaviour([](const Relayed& r) {
    return json{{"jsonrpc", "2.0"}, {"id", r.message["id"]}, {"error", {{"code", -32002}, {"message", "gone"}}}};
  });
  HttpReply ended = ping(session);
  EXPECT_EQ(ended.status, 200);
  EXPECT_EQ(ended.header("mcp-session-id"), session);
  EXPECT_EQ(ping(session).json(), rpc_error(1, -32000, "This session has ended; initialize again"));

  // Any error code ends a session the "initialize" just opened; the header still names it.
  hub.set_behaviour([](const Relayed& r) {
    return json{{"jsonrpc", "2.0"}, {"id", r.message["id"]}, {"error", {{"code", 1}, {"message", "no"}}}};
  });
  std::string refused = initialize();
  EXPECT_EQ(refused.size(), 32u);
  hub.set_behaviour({});
  EXPECT_EQ(ping(refused).status, 404);

  // Other codes leave the session alone; so do codes that are not integers.
  std::string kept = initialize();
  for (json code : {json(-32601), json(-32002.5), json("-32002"), json(18446744073709551615ull)}) {
    hub.set_behaviour([code](const Relayed& r) {
      return json{{"jsonrpc", "2.0"}, {"id", r.message["id"]}, {"error", {{"code", code}, {"message", "x"}}}};
    });
    EXPECT_EQ(ping(kept).status, 200);
  }
  hub.set_behaviour({});
  EXPECT_EQ(ping(kept).status, 200);
}

// Initialize and each ping count as a use. Sessions[1] is the only one not pinged again, so it is
// least recently used when the 33rd initialize needs room. It gets the "ended" message, while
// every other session and the new one still answer.
TEST_F(Endpoint, The33rdInitializeEvictsTheLeastRecentlyUsed) {
  std::vector<std::string> sessions;
  for (int i = 0; i < 32; ++i) sessions.push_back(initialize());
  // Use all but the second, so the second is the oldest.
  for (int i = 0; i < 32; ++i) {
    if (i == 1) continue;
    ASSERT_EQ(ping(sessions[i]).status, 200);
  }
  std::string extra = initialize();
  EXPECT_EQ(ping(sessions[1]).json(), rpc_error(1, -32000, "This session has ended; initialize again"));
  for (int i = 0; i < 32; ++i) {
    if (i == 1) continue;
    EXPECT_EQ(ping(sessions[i]).status, 200) << i;
  }
  EXPECT_EQ(ping(extra).status, 200);
}

// With max_control_sessions at 4, forty distinct control names keep only the newest four (tool36
// to tool39). The MCP session opened before them survives every one of those evictions.
TEST_F(Endpoint, ControlClientNamesNeverEvictMcpSessions) {
  Limits limits;
  limits.max_control_sessions = 4;
  // Replaces the server started by SetUp, so port and token change.
  begin(std::chrono::seconds(10), limits);
  std::string session = initialize();
  const json request = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "x"}};
  for (int i = 0; i < 40; ++i)
    ASSERT_EQ(post(request, "/control", {"X-Orvane-Session: tool" + std::to_string(i)}).status, 200);
  EXPECT_EQ(ping(session).status, 200) << "names evicted a live MCP session";
  // The control names made room among themselves: the newest are kept.
  EXPECT_FALSE(*control->drop_session("main", "control:tool0"));
  EXPECT_FALSE(*control->drop_session("main", "control:tool35"));
  EXPECT_TRUE(*control->drop_session("main", "control:tool36"));
  EXPECT_TRUE(*control->drop_session("main", "control:tool39"));
  // "initialize" still evicts the least recently used entry of either kind.
  for (int i = 0; i < 32; ++i) initialize();
  EXPECT_EQ(ping(session).status, 404);
}

// The name is built from X-Orvane-Session by dropping the characters shown to be refused (spaces,
// '!', '.'). A name left empty, or a missing header, becomes "control". Names are cut to 64
// characters. In the last case a, é and 62 b already make 64, so c is cut, and é does not survive
// into the key.
TEST_F(Endpoint, ControlClientsAreNamedFromTheirHeader) {
  const json ping = {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "ping"}};
  struct Case {
    std::vector<std::string> headers;
    std::string key;
  };
  const Case cases[] = {
      {{"X-Orvane-Session: my-tool"}, "control:my-tool"},
      {{"X-Orvane-Session: My Tool!"}, "control:MyTool"},
      {{"X-Orvane-Session: !!! ..."}, "control:control"},
      {{}, "control:control"},
      {{"X-Orvane-Session: " + std::string(64, 'a') + "bbb"}, "control:" + std::string(64, 'a')},
      {{"X-Orvane-Session: a\xc3\xa9" + std::string(62, 'b') + "c"}, "control:a" + std::string(62, 'b')},
  };
  for (const Case& c : cases) {
    HttpReply r = post(ping, "/control", c.headers);
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json()["result"]["session"], c.key);
  }
  // The page gets the key as a JSON string literal.
  EXPECT_NE(hub.relayed()[0].script.find(R"(,{id:"control:my-tool"}))"), std::string::npos);
  // A control session can be dropped by the hub like any other.
  EXPECT_TRUE(*control->drop_session("main", "control:my-tool"));
  // A dropped key is gone, so dropping it again reports false.
  EXPECT_FALSE(*control->drop_session("main", "control:my-tool"));
}

// Maps each hub outcome to an HTTP answer. A null answer becomes "No answer" with the request's
// id. A non-object answer is passed through as it is. A reply flagged true becomes a null-id
// internal error. When two replies arrive, only the first counts. With the hub closed, the result
// is "Internal error".
TEST_F(Endpoint, WhatTheHubAnswersBecomesTheHttpAnswer) {
  const json request = {{"jsonrpc", "2.0"}, {"id", "r1"}, {"method", "x"}};
  struct Case {
    const char* what;
    FakeHub::Behaviour behaviour;
    json body;
  };
  // A raw pointer is enough here: the behaviours run only while this test's Control is alive.
  Control* c = control.get();
  const Case cases[] = {
      {"no answer", [](const Relayed&) { return json(nullptr); }, rpc_error("r1", -32603, "No answer")},
      {"garbage is passed on", [](const Relayed&) { return json("garbage"); }, json("garbage")},
      {"page without a listener",
       [c](const Relayed& r) -> std::optional<json> {
         (void)c->reply("main", r.id, {{"ignored", true}}, true);
         return std::nullopt;
       },
       rpc_error(nullptr, -32603, "Halden's hub is not listening")},
      {"answered twice, the first counts",
       [c](const Relayed& r) -> std::optional<json> {
         (void)c->reply("main", r.id, 1, false);
         (void)c->reply("main", r.id, 2, false);
         return std::nullopt;
       },
       json(1)},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    hub.set_behaviour(k.behaviour);
    HttpReply r = post(request, "/control");
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.json(), k.body);
  }
  hub.hub_open = false;
  EXPECT_EQ(post(request, "/control").json(), rpc_error("r1", -32603, "Internal error"));
  // No relay may stay pending after any of these outcomes.
  EXPECT_EQ(control->pending_count(), 0u);
}

// With a 300 ms relay wait and a hub that never answers, a request ends with "Internal error" no
// sooner than the wait. A notification also waits, then gets 202.
TEST_F(Endpoint, AHubThatNeverAnswersEndsTheRelayAfterTheWait) {
  // The old Control is destroyed before begin builds the next one, so only one exists at a time.
  control->stop("main");
  control.reset();
  begin(std::chrono::milliseconds(300));
  hub.set_behaviour([](const Relayed&) { return std::nullopt; });
  auto before = std::chrono::steady_clock::now();
  HttpReply r = post({{"jsonrpc", "2.0"}, {"id", 3}, {"method", "slow"}}, "/control");
  EXPECT_EQ(r.json(), rpc_error(3, -32603, "Internal error"));
  EXPECT_GE(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(300));
  // A notification waits just the same, then gets 202.
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"method", "note"}}, "/control").status, 202);
  EXPECT_EQ(control->pending_count(), 0u);
  // The late reply is not an error and changes nothing.
  EXPECT_TRUE(control->reply("main", hub.relayed()[0].id, 1, false));

  // A client that leaves while its request waits: the relay still ends, nothing stays.
  HttpCall impatient{"POST", "/control", {}, R"({"jsonrpc":"2.0","id":4,"method":"slow"})", 50};
  // The client gives up long before the 300 ms wait and sees no reply at all (status 0). The
  // server must still end the relay on its own.
  EXPECT_EQ(send(impatient).status, 0);
  // Allows up to 100 × 20 ms = 2 s for the 300 ms wait to run out and the pending entry to clear.
  for (int i = 0; i < 100 && control->pending_count() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(control->pending_count(), 0u);
  // Default answers again, to show the server still serves after the abandoned relay.
  hub.set_behaviour({});
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 5}, {"method", "x"}}, "/control").status, 200);
}

// The "slow" relay blocks until after stop returns. A "fast" request sent meanwhile must still be
// answered, so relays do not serialize. Stop must not cancel the slow relay: its answer arrives
// with 200 once released.
TEST_F(Endpoint, AWaitingRequestHoldsUpNoOtherAndIsAnsweredAfterTheStop) {
  std::promise<void> stopped;
  std::shared_future<void> after_stop = stopped.get_future().share();
  hub.set_behaviour([after_stop](const Relayed& r) -> std::optional<json> {
    if (r.message["method"] == "slow") after_stop.wait();
    return FakeHub::echo(r);
  });
  auto slow = std::async(std::launch::async, [this] {
    return post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "slow"}}, "/control");
  });
  while (hub.relayed().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "fast"}}, "/control").status, 200);
  EXPECT_EQ(slow.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  EXPECT_TRUE(control->stop("main"));
  stopped.set_value();
  HttpReply answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["result"]["method"], "slow");
}

// A 256 KiB header is refused with some non-200 status, and the server keeps serving. A client
// stuck halfway through a header name must not hold up other requests, nor make stop take longer
// than 2 s.
TEST_F(Endpoint, EnormousHeadersAndSlowSendersCostOnlyTheirOwnConnection) {
  HttpReply big = send({"POST", "/control", {"X-Filler: " + std::string(256 * 1024, 'x')}, "{}"});
  EXPECT_NE(big.status, 200);
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "x"}}, "/control").status, 200);

  // A client that sends half a request and waits: others are served meanwhile.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  std::string half = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nContent-Le";
  ASSERT_EQ(write(fd, half.data(), half.size()), static_cast<ssize_t>(half.size()));
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "x"}}, "/control").status, 200);
  // Stopping does not wait for it.
  auto before = std::chrono::steady_clock::now();
  EXPECT_TRUE(control->stop("main"));
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(2));
  close(fd);
}

// The deadline covers receiving a request, not the relay. 32 clients, half the 64-connection cap,
// trickle a byte every 100 ms and must all be closed between about 1.4 s and 5 s after opening.
// Meanwhile a fully received request whose hub takes 2.5 s is still answered.
TEST_F(Endpoint, SlowRequestsAreCutOffAtTheirDeadlineWhateverTheyTrickle) {
  Limits limits;
  limits.request_deadline = std::chrono::milliseconds(1500);
  limits.max_connections = 64;
  begin(std::chrono::seconds(10), limits);
  hub.set_behaviour([](const Relayed& r) -> std::optional<json> {
    // A hub slower than the deadline: a request received in full is never cut.
    if (r.message["method"] == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    return FakeHub::echo(r);
  });
  auto slow = std::async(std::launch::async, [this] {
    return post({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "slow"}}, "/control");
  });

  // Half the connections the server takes, each sending a byte now and then.
  std::string head = "POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                     "\r\nContent-Length: 100000\r\n\r\n";
  std::vector<int> slow_clients;
  for (int i = 0; i < 32; ++i) {
    int fd = connect_to(port);
    ASSERT_GE(fd, 0);
    // Half still in their headers, half in their body.
    std::string first = i % 2 ? head : head.substr(0, 20);
    ASSERT_EQ(write(fd, first.data(), first.size()), static_cast<ssize_t>(first.size()));
    slow_clients.push_back(fd);
  }
  auto opened = std::chrono::steady_clock::now();
  std::atomic<bool> trickling{true};
  std::thread trickle([&] {
    while (trickling) {
      // MSG_NOSIGNAL keeps a write to a connection the server already closed from raising SIGPIPE
      // in the test process.
      for (int fd : slow_clients) (void)::send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  EXPECT_EQ(post({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "fast"}}, "/control").status, 200);
  int cut = 0;
  for (int fd : slow_clients) {
    bool closed = false;
    // The reads run one after another. Since all the connections hit the same deadline, the later
    // ones are already closed, and the total stays well under 32 × 4 s.
    read_until_closed(fd, std::chrono::milliseconds(4000), &closed);
    cut += closed;
  }
  auto took = std::chrono::steady_clock::now() - opened;
  trickling = false;
  trickle.join();
  for (int fd : slow_clients) close(fd);
  EXPECT_EQ(cut, 32);
  EXPECT_LT(took, std::chrono::seconds(5));
  // 1400 rather than 1500 ms, because opened is taken after the connections already started.
  EXPECT_GE(took, std::chrono::milliseconds(1400));
  HttpReply answer = slow.get();
  EXPECT_EQ(answer.status, 200);
  EXPECT_EQ(answer.json()["result"]["method"], "slow");
}

// A Content-Length past max_body, up to 2^62, is refused with 413 and a closed connection from the
// head alone, with or without Expect: 100-continue. No 100 Continue is ever sent. The head carries
// no Authorization, so size is checked before the token.
TEST_F(Endpoint, ABodyAnnouncedPastTheLimitIsRefusedBeforeItIsSent) {
  for (const char* expect : {"", "Expect: 100-continue\r\n"}) {
    for (std::uint64_t length : {std::uint64_t(max_body) + 1, std::uint64_t(100) << 20, std::uint64_t(1) << 62}) {
      SCOPED_TRACE(std::to_string(length) + (*expect ? " expecting 100" : ""));
      int fd = connect_to(port);
      ASSERT_GE(fd, 0);
      // Not even a valid token: the size comes first.
      std::string head = "POST /mcp HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
                         "\r\nContent-Type: application/json\r\n" + expect +
                         "Content-Length: " + std::to_string(length) + "\r\n\r\n{";
      ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
      bool closed = false;
      std::string answer = read_until_closed(fd, std::chrono::milliseconds(3000), &closed);
      close(fd);
      EXPECT_TRUE(closed);
      EXPECT_EQ(answer.rfind("HTTP/1.1 413 ", 0), 0u) << answer;
      EXPECT_NE(answer.find(refusal("Too large").dump()), std::string::npos) << answer;
      EXPECT_EQ(answer.find("100 Continue"), std::string::npos);
    }
  }
  // A body just at the limit is read and goes on to the other checks.
  EXPECT_EQ(send({"POST", "/control", {}, std::string(max_body, ' ')}).json(), refusal("Parse error", -32700));
}

// Shutting down must not wait for clients stuck mid-body, mid-header or on a hub that would hold
// them for 60 s. This holds both for connections left over from a stopped server and for those on
// the restarted one. It must finish within 3 s.
TEST(ControlExit, TheEndOfTheProcessWaitsForNoClient) {
  FakeHub hub;
  Control::Options options;
  options.relay_wait = std::chrono::seconds(60);
  auto control = std::make_unique<Control>(hub, true, options);
  hub.control = control.get();
  hub.set_behaviour([](const Relayed&) { return std::nullopt; });
  auto info = control->start("main");
  ASSERT_TRUE(info);
  unsigned port = (*info)["port"].get<unsigned>();
  std::string token = (*info)["token"].get<std::string>();

  // A client in the middle of its body, one in its headers, one waiting for the hub;
  // and the same on a server stopped before.
  auto clients = [&](unsigned p, std::vector<int>& fds) {
    for (const std::string& text : {"POST /control HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(p) +
                                        "\r\nContent-Length: 100000\r\n\r\n{",
                                    std::string("POST /control HTTP/1.1\r\nHo")}) {
      int fd = connect_to(p);
      ASSERT_GE(fd, 0);
      ASSERT_EQ(write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
      fds.push_back(fd);
    }
  };
  std::vector<int> fds;
  clients(port, fds);
  auto waiting = std::async(std::launch::async, [&] {
    return testing::http(port, {"POST", "/control",
                                {"Host: 127.0.0.1:" + std::to_string(port), "Authorization: Bearer " + token,
                                 "Content-Type: application/json"},
                                R"({"jsonrpc":"2.0","id":1,"method":"x"})"});
  });
  while (hub.relayed().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // Stopping while the relay waits, then starting again, leaves the first server's clients behind
  // and gives a new port for the second set.
  ASSERT_TRUE(control->stop("main"));
  info = control->start("main");
  ASSERT_TRUE(info);
  clients((*info)["port"].get<unsigned>(), fds);
  std::this_thread::sleep_for(std::chrono::milliseconds(200));

  auto before = std::chrono::steady_clock::now();
  control->shut_down();
  control.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(3));
  HttpReply answer = waiting.get();
  // The waiting client may be cut off (status 0) or answered with an internal error. Both are
  // accepted.
  EXPECT_TRUE(answer.status == 0 || answer.json() == rpc_error(1, -32603, "Internal error")) << answer.body;
  for (int fd : fds) close(fd);
  hub.join();
}

// --- lifecycle ----------------------------------------------------------------

std::size_t count_entries(const char* folder) {
  // Skips names starting with '.', which leaves out "." and "..". An unreadable folder counts as
  // 0. In /proc/self/fd the descriptor opendir holds is listed too, but it is there in every
  // count, so comparisons still hold.
  std::size_t n = 0;
  if (DIR* dir = opendir(folder)) {
    while (dirent* e = readdir(dir))
      if (e->d_name[0] != '.') ++n;
    closedir(dir);
  }
  return n;
}

// Starting a running server returns the same info. The token is 43 characters of letters, digits,
// '_' and '-'. After a stop, nothing listens and no session remains. A restart keeps the token. A
// new token ends every session and refuses the old token. A token made while stopped is the one
// the next start uses.
TEST_F(Endpoint, StartStopAndTokens) {
  auto again = control->start("main");
  EXPECT_EQ((*again)["port"], port);
  EXPECT_EQ((*again)["token"], token);
  EXPECT_EQ((*again)["url"], "http://127.0.0.1:" + std::to_string(port) + "/mcp");
  EXPECT_EQ(*control->server("main"), *again);
  EXPECT_TRUE(std::regex_match(token, std::regex("[A-Za-z0-9_-]{43}")));

  std::string session = initialize();
  EXPECT_TRUE(control->stop("main"));
  EXPECT_EQ(*control->server("main"), json({{"running", false}}));
  // Status 0 here means the connection failed and no HTTP reply came at all.
  EXPECT_EQ(ping(session).status, 0) << "nothing listens after the stop";
  EXPECT_FALSE(*control->drop_session("main", session));
  // Stopping an already stopped server still reports success.
  EXPECT_TRUE(control->stop("main")) << "stopping a stopped server";

  // Same token after a restart; no session survives it.
  auto restarted = control->start("main");
  ASSERT_TRUE(restarted);
  EXPECT_EQ((*restarted)["token"], token);
  port = (*restarted)["port"].get<unsigned>();
  // The restart may pick another port, so port is refreshed before the old session is tried and
  // found unknown.
  EXPECT_EQ(ping(session).status, 404);

  // A new token while running: the old one is refused, every session must begin again.
  session = initialize();
  std::string old = token;
  token = *control->new_token("main");
  EXPECT_NE(token, old);
  EXPECT_EQ((*control->server("main"))["token"], token);
  EXPECT_EQ(ping(session).json(), rpc_error(1, -32000, "This session has ended; initialize again"));
  EXPECT_EQ(send({"POST", "/control", {"Authorization: Bearer " + old}, "{}"}).status, 401);

  // Dropping a session.
  session = initialize();
  EXPECT_FALSE(*control->drop_session("main", "nothing"));
  EXPECT_TRUE(*control->drop_session("main", session));
  EXPECT_EQ(ping(session).status, 404);

  // A new token while stopped is the one the next start uses.
  control->stop("main");
  std::string fresh = *control->new_token("main");
  EXPECT_EQ((*control->start("main"))["token"], fresh);
}

// The baseline is taken with the server stopped, so its own threads and listening socket are not
// in it. After 16 concurrent requests and another stop, counts must return to that baseline within
// 250 × 20 ms = 5 s.
TEST_F(Endpoint, StopLeavesNoThreadOrDescriptorBehind) {
  control->stop("main");
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::size_t threads = count_entries("/proc/self/task");
  std::size_t fds = count_entries("/proc/self/fd");
  ASSERT_TRUE(control->start("main"));
  std::vector<std::thread> clients;
  for (int i = 0; i < 16; ++i)
    clients.emplace_back([this, i] { post({{"jsonrpc", "2.0"}, {"id", i}, {"method", "x"}}, "/control"); });
  for (auto& t : clients) t.join();
  // The hub's answering threads are joined too, so they cannot account for extra threads.
  hub.join();
  control->stop("main");
  for (int i = 0; i < 250 && (count_entries("/proc/self/task") != threads || count_entries("/proc/self/fd") != fds);
       ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(count_entries("/proc/self/task"), threads);
  EXPECT_EQ(count_entries("/proc/self/fd"), fds);
}

// Holds a port the way another program would: bound and listening on loopback.
int hold_port(unsigned p) {
  // Returns -1 if the port cannot be bound or listened on.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(p));
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int on = 1;
  setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);  // as the server does: old connections do not count
  if (bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 || listen(fd, 1) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Holds every port of the walk the test can bind, retrying each for up to 25 × 20 ms. Any it
// cannot bind is taken by something else, so start must fail. Freeing the highest held port makes
// it the only free one, and start must pick it.
TEST(ControlPorts, TheWalkTakesTheFirstFreePortOfTwenty) {
  FakeHub hub;
  Control control(hub, true);
  // Hold every port of the walk that can be held; a port another program holds
  // (or a connection's port still lingering) is just as taken for the server.
  std::vector<int> held;
  for (unsigned p = first_port; p < first_port + port_count; ++p) {
    int fd = -1;
    for (int i = 0; i < 25 && (fd = hold_port(p)) < 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (fd >= 0) held.push_back(fd);
  }
  // Reads back the port a held socket is bound to.
  auto port_of = [](int fd) {
    sockaddr_in address{};
    socklen_t size = sizeof address;
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    return ntohs(address.sin_port);
  };
  ASSERT_FALSE(held.empty());

  auto none = control.start("main");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "no free port near 47615");
  EXPECT_EQ(*control.server("main"), json({{"running", false}}));

  // The last port of the walk (or the highest one this test could hold) is the only free one.
  unsigned freed = port_of(held.back());
  close(held.back());
  held.pop_back();
  auto last = control.start("main");
  ASSERT_TRUE(last) << last.error();
  EXPECT_EQ((*last)["port"], freed);
  EXPECT_TRUE(control.stop("main"));

  // With every port free again the walk begins at 47615.
  bool first_was_free = !held.empty() && port_of(held.front()) == first_port;
  for (int h : held) close(h);
  if (!first_was_free) GTEST_SKIP() << "port 47615 is taken by another program";
  auto first = control.start("main");
  ASSERT_TRUE(first) << first.error();
  EXPECT_EQ((*first)["port"], first_port);
  EXPECT_EQ((*first)["url"], "http://127.0.0.1:47615/mcp");
}

}  // namespace
}  // namespace control

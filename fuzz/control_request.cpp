// A run of requests against one control server whose hub answers at once. Each
// request is relayed at most once and gets at most one answer; a refusal is never
// relayed, never names the token unless the request body did, and has a status
// the endpoint documents.
//
// Input: requests separated by a line "==". A request is a line "METHOD TARGET",
// header lines "Name: value" up to an empty line, then the body. In header values
// $TOKEN stands for the server's token and $SESSION for the last MCP session the
// server handed out. The relayed message picks the hub's answer with a "relay"
// member: "failure", "none", "error" (with the message's "code"), else an echo.

#include <algorithm>
#include <cctype>
#include <set>

#include "control/control.h"
#include "fuzz.h"

using nlohmann::json;

namespace {

const std::set<int> refusal_statuses = {400, 401, 403, 404, 405, 413, 415};
const std::set<int> success_statuses = {200, 202, 204};
constexpr std::uint16_t port = 47615;

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

void replace_all(std::string& text, std::string_view from, const std::string& to) {
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

struct Parsed {
  std::string method, target, body;
  std::vector<std::pair<std::string, std::string>> headers;
};

Parsed parse(std::string_view text) {
  Parsed out;
  std::size_t end = text.find("\n\n");
  std::string_view head = text.substr(0, end);
  if (end != std::string_view::npos) out.body = std::string(text.substr(end + 2));
  std::vector<std::string_view> lines = fuzz::lines(head);
  if (lines.empty()) return out;
  std::string_view first = lines[0];
  std::size_t space = first.find(' ');
  out.method = std::string(first.substr(0, space));
  if (space != std::string_view::npos) out.target = std::string(first.substr(space + 1));
  for (std::size_t i = 1; i < lines.size(); ++i) {
    std::size_t colon = lines[i].find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view value = lines[i].substr(colon + 1);
    if (!value.empty() && value[0] == ' ') value.remove_prefix(1);
    out.headers.emplace_back(lines[i].substr(0, colon), value);
  }
  return out;
}

control::RelayOutcome hub(const json& message, const std::string& key) {
  control::RelayOutcome out;
  auto relay = message.find("relay");
  std::string kind = relay != message.end() && relay->is_string() ? relay->get<std::string>() : "";
  if (kind == "failure") return out;
  if (kind == "none") {
    out.kind = control::RelayOutcome::Kind::none;
    return out;
  }
  out.kind = control::RelayOutcome::Kind::answer;
  json id = message.contains("id") ? message["id"] : json(nullptr);
  if (kind == "error") {
    auto code = message.find("code");
    out.answer = {{"jsonrpc", "2.0"}, {"id", id},
                  {"error", {{"code", code != message.end() ? *code : json(-32002)}, {"message", "from the hub"}}}};
  } else {
    out.answer = {{"jsonrpc", "2.0"}, {"id", id}, {"result", {{"session", key}}}};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
  static const std::string token = control::make_token();
  int relays = 0;
  control::ControlServer server(port, token, [&](const json& message, const std::string& key) {
    ++relays;
    return hub(message, key);
  });
  std::string session;

  std::string_view rest = fuzz::input(data, size);
  for (int count = 0; count < 64 && !rest.empty(); ++count) {
    std::size_t end = rest.find("\n==\n");
    Parsed parsed = parse(rest.substr(0, end));
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 4);

    for (auto& [name, value] : parsed.headers) {
      replace_all(value, "$TOKEN", token);
      replace_all(value, "$SESSION", session);
    }
    auto first = [&](std::string_view name) -> std::optional<std::string> {
      for (const auto& [n, v] : parsed.headers)
        if (same_name(n, name)) return v;
      return std::nullopt;
    };
    control::Request request{parsed.method, parsed.target,
                             [&](const char* name) { return first(name); }, parsed.body, false};

    relays = 0;
    bool had_session = !session.empty() && server.has_session(session);
    std::optional<control::Answer> answer = control::handle_request(server, request);

    FUZZ_CHECK(answer);
    FUZZ_CHECK(relays <= 1);
    bool refused = refusal_statuses.count(answer->status) > 0;
    FUZZ_CHECK(refused || success_statuses.count(answer->status) > 0);
    FUZZ_CHECK((relays == 1) == (answer->status == 200 || answer->status == 202));
    // Without the token, from a page, or at another path, nothing reaches the hub.
    std::string path = parsed.target.substr(0, parsed.target.find('?'));
    if (first("Authorization") != "Bearer " + token || first("Origin") || (path != "/mcp" && path != "/control")) {
      FUZZ_CHECK(relays == 0);
      FUZZ_CHECK(answer->status == 401 || answer->status == 403 || answer->status == 404 || answer->status == 413);
    }
    if (answer->status == 204) FUZZ_CHECK(had_session && !server.has_session(session));

    for (const auto& [name, value] : answer->headers) {
      FUZZ_CHECK(name.find(token) == std::string::npos && value.find(token) == std::string::npos);
      FUZZ_CHECK(value.find_first_of(std::string_view("\r\n\0", 3)) == std::string::npos);
      if (name == "Mcp-Session-Id") session = value;
    }
    if (answer->body) {
      // A relayed answer is the hub's own, and a refusal may echo the request's id:
      // the token shows in a body only when the request's own body carried it.
      if (relays == 0 && parsed.body.find(token) == std::string::npos)
        FUZZ_CHECK(answer->body->find(token) == std::string::npos);
      FUZZ_CHECK(json::accept(*answer->body));
    }
  }
  return 0;
}

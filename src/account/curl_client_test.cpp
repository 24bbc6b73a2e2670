// The website client against a real HTTPS server on loopback, with a throwaway
// certificate made for the run and trusted explicitly.

#include "account/curl_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>

#include <gtest/gtest.h>

#include "account/website.h"

namespace {

using nlohmann::ordered_json;
using namespace std::chrono_literals;

// Builds a request with the given method, URL, headers and body. Every other field keeps the value
// HttpRequest starts with.
HttpRequest request(std::string method, std::string url,
                    std::vector<std::pair<std::string, std::string>> headers = {}, std::string_view body = {}) {
  HttpRequest r;
  r.method = std::move(method);
  r.url = std::move(url);
  r.headers = std::move(headers);
  r.body = body;
  return r;
}

// One server and one certificate serve the whole suite. SetUpTestSuite makes them once, and
// TearDownTestSuite stops the server and deletes the folder.
class WebsiteClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    std::string pattern = (std::filesystem::temp_directory_path() / "orvane-web-XXXXXX").string();
    // mkdtemp fills in the XXXXXX of pattern in place and returns it.
    folder_ = ::mkdtemp(pattern.data());
    std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" +
                            folder_ + "/key.pem' -out '" + folder_ + "/cert.pem' 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0) << "openssl could not make a certificate";

    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child points its standard output into the pipe and becomes the Python server. The parent
    // reads the port the server prints.
    server_ = ::fork();
    if (server_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = std::string(ORVANE_ACCOUNT_TESTING) + "/website_server.py";
      std::string cert = folder_ + "/cert.pem", key = folder_ + "/key.pem";
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    // Blocks until the server prints its "port N" line.
    ASSERT_NE(::fscanf(lines, "port %d", &port_), EOF);
    ::fclose(lines);
    // port_ stays 0 when the line did not match, which fails the setup here.
    ASSERT_GT(port_, 0);
  }

  static void TearDownTestSuite() {
    // server_ is -1 unless fork succeeded, so only a started server is stopped and waited for.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    std::error_code ignored;
    std::filesystem::remove_all(folder_, ignored);
  }

  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }

  // Each test builds its own client from a fixed map instead of the process environment, so the
  // proxy settings of the machine running the tests never apply. trust false leaves out ca_file,
  // and then the system certificates decide.
  static CurlHttpClient client(std::map<std::string, std::string> env = {},
                               std::chrono::milliseconds limit = 60s, bool trust = true) {
    // The map is captured by value, so the lookup outlives this call.
    EnvLookup lookup = [env](const char* name) -> std::optional<std::string> {
      auto it = env.find(name);
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
    // Returned by value even though the class cannot be copied: guaranteed copy elision builds it
    // in place.
    return CurlHttpClient(CurlHttpClient::Options{website_user_agent(), limit, lookup,
                                                  trust ? std::optional(folder_ + "/cert.pem") : std::nullopt});
  }

  static Result<HttpResponse> get(const std::string& path) { return client().send(request("GET", url(path))); }

  // A loopback port where nothing listens.
  static int dead_port() {
    // Binding to port 0 makes the system choose a free loopback port. The socket closes without
    // listening, so connections there are refused.
    int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address);
    socklen_t size = sizeof address;
    ::getsockname(s, reinterpret_cast<sockaddr*>(&address), &size);
    ::close(s);
    return ntohs(address.sin_port);
  }

  static inline std::string folder_;
  static inline pid_t server_ = -1;
  static inline int port_ = 0;
};

// Every status, including errors and a 302, comes back as an answer rather than an error, for GET
// and POST alike. The server's body carries "c" plus the status, except for 204, which has no
// body.
TEST_F(WebsiteClient, EveryStatusIsAnAnswer) {
  for (int status : {200, 204, 302, 400, 401, 404, 429, 500, 503}) {
    SCOPED_TRACE(status);
    for (const char* method : {"GET", "POST"}) {
      Result<HttpResponse> answer = client().send(request(method, url("/status/" + std::to_string(status))));
      ASSERT_TRUE(answer) << answer.error();
      EXPECT_EQ(answer->status, status);  // a redirect is not followed
      EXPECT_FALSE(answer->body_too_long);
      if (status != 204) {
        EXPECT_EQ(member(answer_json(*answer), "code"), "c" + std::to_string(status));
      }
    }
  }
}

TEST_F(WebsiteClient, SendsTheUserAgentHeadersAndBody) {
  std::string body = R"({"device_code":"abc"})";
  HttpRequest post = request("POST", url("/echo"),
                             {{"Authorization", "Bearer ovu_x"}, {"Content-Type", "application/json"}}, body);
  Result<HttpResponse> answer = client().send(post);
  ASSERT_TRUE(answer) << answer.error();
  ordered_json seen = answer_json(*answer);
  EXPECT_EQ(seen["method"], "POST");
  EXPECT_EQ(seen["user_agent"], "Orvane-desktop/0.4.0");
  EXPECT_EQ(seen["authorization"], "Bearer ovu_x");
  EXPECT_EQ(seen["content_type"], "application/json");
  // The empty "Expect:" entry that send appends removes the header, so the server sees none.
  EXPECT_EQ(seen["expect"], nullptr);
  EXPECT_EQ(seen["body"], body);

  // A GET sends no body even when the request carries one.
  HttpRequest get_with_bytes = request("GET", url("/echo"), {}, "ignored");
  answer = client().send(get_with_bytes);
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer_json(*answer)["method"], "GET");
  EXPECT_EQ(answer_json(*answer)["body"], "");

  // An empty POST still says it is one.
  answer = client().send(request("POST", url("/echo")));
  ASSERT_TRUE(answer) << answer.error();
  EXPECT_EQ(answer_json(*answer)["method"], "POST");
}

TEST_F(WebsiteClient, AnswerHeadersByLowerCaseNameFirstValue) {
  Result<HttpResponse> answer = get("/headers");
  ASSERT_TRUE(answer) << answer.error();
  // Names are stored in lower case, so lookups work whatever case the server used.
  EXPECT_EQ(answer->headers["x-orvane-version"], "7");
  EXPECT_EQ(answer->headers["retry-after"], "30");
  EXPECT_EQ(answer->headers["content-type"], "application/json");
}

TEST_F(WebsiteClient, BodiesThatAreNotJsonOrTooLongReadAsNull) {
  Result<HttpResponse> text = get("/text");
  ASSERT_TRUE(text) << text.error();
  EXPECT_EQ(text->status, 200);
  EXPECT_TRUE(answer_json(*text).is_null());

  // Exactly website_json_limit bytes are kept. One byte more still gives a 200 answer, with
  // body_too_long set and nothing kept.
  Result<HttpResponse> at_limit = get("/big/" + std::to_string(website_json_limit));
  ASSERT_TRUE(at_limit) << at_limit.error();
  EXPECT_FALSE(at_limit->body_too_long);
  EXPECT_EQ(at_limit->body.size(), website_json_limit);

  Result<HttpResponse> over = get("/big/" + std::to_string(website_json_limit + 1));
  ASSERT_TRUE(over) << over.error();
  EXPECT_EQ(over->status, 200);
  EXPECT_TRUE(over->body_too_long);
  EXPECT_TRUE(over->body.empty());
  EXPECT_TRUE(answer_json(*over).is_null());
}

TEST_F(WebsiteClient, TheTimeLimitCoversTheWholeAnswer) {
  // One path waits before answering and the other keeps sending slowly. The 700 ms limit must end
  // both well before 2.5 s.
  for (const char* path : {"/slow/3000", "/trickle"}) {
    SCOPED_TRACE(path);
    auto started = std::chrono::steady_clock::now();
    Result<HttpResponse> answer = client({}, 700ms).send(request("GET", url(path)));
    auto took = std::chrono::steady_clock::now() - started;
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
    EXPECT_NE(answer.error().find("timed out"), std::string::npos) << answer.error();
    EXPECT_LT(took, 2500ms);
  }
}

TEST_F(WebsiteClient, TransportFailuresAreNetworkErrors) {
  struct Case {
    std::string url;
    bool trust;
    const char* says;
  };
  // The three cases are a certificate not signed by ca_file, a refused connection, and a plain
  // http address. Each gives a network error that names its cause.
  const std::vector<Case> cases = {
      {url("/echo"), false, "certificate"},  // only the test's own certificate makes it trusted
      {"https://127.0.0.1:" + std::to_string(dead_port()) + "/", true, "Failed to connect"},
      {"http://127.0.0.1:" + std::to_string(port_) + "/echo", true, "http"},  // HTTPS only
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    Result<HttpResponse> answer = client({}, 10s, c.trust).send(request("GET", c.url));
    ASSERT_FALSE(answer);
    EXPECT_TRUE(answer.error().starts_with("network: ")) << answer.error();
    EXPECT_NE(answer.error().find(c.says), std::string::npos) << answer.error();
  }
}

// The proxy variables, by the shell's own list: a proxy where nothing listens
// makes the call fail, which shows it was used.
TEST_F(WebsiteClient, ProxiesComeFromExactlyTheListedVariables) {
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port());
  struct Case {
    std::map<std::string, std::string> env;
    bool through_proxy;
  };
  const std::vector<Case> cases = {
      {{}, false},
      {{{"ALL_PROXY", dead}}, true},
      {{{"all_proxy", dead}}, true},
      {{{"HTTPS_PROXY", dead}}, true},
      {{{"https_proxy", dead}}, true},
      {{{"HTTP_PROXY", dead}}, true},  // libcurl alone would not take this one for https
      {{{"http_proxy", dead}}, true},
      {{{"ALL_PROXY", ""}}, false},
      {{{"SOCKS_PROXY", dead}, {"ftp_proxy", dead}}, false},
      {{{"HTTPS_PROXY", dead}, {"NO_PROXY", "127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", dead}, {"no_proxy", "example.org,127.0.0.1"}}, false},
      {{{"HTTPS_PROXY", dead}, {"NO_PROXY", "example.org"}}, true},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [name, value] : c.env) trace += name + "=" + value + " ";
    SCOPED_TRACE(trace);
    Result<HttpResponse> answer = client(c.env, 10s).send(request("GET", url("/status/200")));
    // A failure shows the request went to the dead proxy, and an answer shows it went straight to
    // the server.
    EXPECT_EQ(!answer, c.through_proxy) << (answer ? "answered" : answer.error());
  }
}

}  // namespace

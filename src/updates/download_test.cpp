// The update facility over the real libcurl client against an HTTPS server on
// loopback: feeds and downloads that never end, or are too large, stop at the
// limits and change nothing installed.

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include <gtest/gtest.h>

#include "account/curl_client.h"
#include "account/website.h"
#include "updates/feed.h"
#include "updates/testing/support.h"

namespace {

using namespace updates_test;
using namespace std::chrono_literals;

// The certificate, signing key and server process are static and shared by every test in the
// suite, while each test gets a fresh program folder under work_.
class RealDownloads : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    std::string cert = (folder_->path() / "cert.pem").string(), key = (folder_->path() / "key.pem").string();
    std::string make_cert = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 "
                            "-subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 -keyout '" + key + "' -out '" +
                            cert + "' 2>/dev/null";
    ASSERT_EQ(std::system(make_cert.c_str()), 0);
    ASSERT_TRUE((Signer{folder_->path(), "k"}.make()));
    int out[2];
    ASSERT_EQ(::pipe(out), 0);
    // The child runs the Python server with its stdout on the pipe and exits with 127 if exec
    // fails; the parent keeps only the read end.
    server_ = ::fork();
    if (server_ == 0) {
      ::dup2(out[1], 1);
      ::close(out[0]);
      ::close(out[1]);
      std::string script = std::string(ORVANE_ACCOUNT_TESTING) + "/website_server.py";
      ::execl("/usr/bin/python3", "python3", script.c_str(), cert.c_str(), key.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(out[1]);
    FILE* lines = ::fdopen(out[0], "r");
    // The server's first output, "port N", tells the tests where to connect.
    ASSERT_NE(::fscanf(lines, "port %d", &port_), EOF);
    ::fclose(lines);
  }
  static void TearDownTestSuite() {
    // server_ is positive only after a successful fork, so nothing is signalled when setup failed
    // earlier.
    if (server_ > 0) {
      ::kill(server_, SIGTERM);
      ::waitpid(server_, nullptr, 0);
    }
    delete folder_;
  }

  // Each test starts from an installed copy with the executable "old" and version 0.4.0, which
  // installed() reads back as "old|0.4.0\n".
  void SetUp() override {
    program_ = work_.path() / "lib" / "orvane-desktop";
    write_file(program_ / "orvane-desktop", "old");
    write_file(program_ / "version", "0.4.0\n");
  }

  std::unique_ptr<UpdateFacility> facility(const std::string& feed_path) {
    auto client = [](std::chrono::milliseconds limit) {
      return std::make_shared<CurlHttpClient>(CurlHttpClient::Options{
          website_user_agent(), limit, [](const char*) { return std::optional<std::string>(); },
          (folder_->path() / "cert.pem").string()});
    };
    FeedSettings s;
    s.current_version = "0.4.0";
    s.program_folder = program_;
    s.program_name = "orvane-desktop";
    // 2 << 20 is 2097152 bytes, the 2 MiB named in the package error below.
    s.package_limit = std::size_t{2} << 20;
    // Both clients get a 1500 ms limit, so the endless /trickle answers fail well under the 15 s
    // the tests allow.
    auto made = feed_facility_maker(std::move(s), client(1500ms), client(1500ms))(
        url(feed_path), Signer{folder_->path(), "k"}.public_line());
    EXPECT_TRUE(made);
    return std::move(*made);
  }
  static std::string url(const std::string& path) { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  std::string installed() { return read_file(program_ / "orvane-desktop") + "|" + read_file(program_ / "version"); }

  static TempFolder* folder_;
  static pid_t server_;
  static int port_;
  TempFolder work_;
  fs::path program_;
};
TempFolder* RealDownloads::folder_ = nullptr;
pid_t RealDownloads::server_ = -1;
int RealDownloads::port_ = 0;

TEST_F(RealDownloads, FeedsThatNeverEndOrAreTooLongOrNotJsonAreErrors) {
  auto started = std::chrono::steady_clock::now();
  auto endless = facility("/trickle")->check();
  ASSERT_FALSE(endless);
  EXPECT_NE(endless.error().find("timed out"), std::string::npos) << endless.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // feed_limit is left at the default of FeedSettings, and a 3000000-byte answer is over it.
  EXPECT_EQ(facility("/big/3000000")->check().error(), "the feed's answer is too long");
  EXPECT_EQ(facility("/text")->check().error(), "the feed's answer is not a JSON object");
  EXPECT_EQ(facility("/status/404")->check().error(), "the feed answered HTTP 404");
}

TEST_F(RealDownloads, PackagesThatNeverEndOrAreTooLargeStopAndChangeNothing) {
  const std::string before = installed();
  auto started = std::chrono::steady_clock::now();
  // install never reads the feed, so /status/204 is never fetched. It goes straight to the offered
  // url, and "sig" is never checked because the download fails first.
  Status endless = facility("/status/204")->install({"0.5.0", url("/trickle"), "sig"});
  ASSERT_FALSE(endless);
  EXPECT_EQ(endless.error().rfind("download: ", 0), 0u) << endless.error();
  EXPECT_NE(endless.error().find("timed out"), std::string::npos) << endless.error();
  EXPECT_LT(std::chrono::steady_clock::now() - started, 15s);
  // 3000000 is over 2097152 bytes, and 2097152 >> 20 gives the "2 MiB" in the message.
  EXPECT_EQ(facility("/status/204")->install({"0.5.0", url("/big/3000000"), "sig"}).error(),
            "the package is larger than 2 MiB");
  EXPECT_EQ(installed(), before);
  // lib must hold only the program folder, so neither failed install leaves anything else beside
  // it.
  EXPECT_EQ(std::distance(fs::directory_iterator(program_.parent_path()), fs::directory_iterator()), 1);
}

}  // namespace

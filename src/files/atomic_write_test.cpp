// The atomic write against real failures: a file-size limit and a full file
// system stop it part-way, and a writer killed at random moments.

#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <regex>

#include <gtest/gtest.h>

#include "files/file_commands.h"
#include "files/test_support.h"

namespace {

using files_test::TempFolder;
using std::string;

constexpr int skip_status = 77;

// Runs `body` in a child process and returns what it wrote to the pipe, or none
// when the child ended with skip_status.
template <class Body>
std::optional<string> in_child(Body body) {
  int fds[2];
  if (pipe(fds) != 0) return string("pipe failed");
  pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    std::optional<string> report = body();
    if (!report) _exit(skip_status);
    ssize_t ignored = write(fds[1], report->data(), report->size());
    (void)ignored;
    _exit(0);
  }
  close(fds[1]);
  string report;
  char buffer[512];
  for (ssize_t n; (n = read(fds[0], buffer, sizeof buffer)) > 0;) report.append(buffer, static_cast<std::size_t>(n));
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == skip_status) return std::nullopt;
  return report;
}

// "error|old content intact?|names left in the folder"
string attempt_big_write(const string& folder) {
  const string target = folder + "/target.dxf";
  Status written = write_file_atomically(target, string(1 << 20, 'n'));
  std::vector<string> names = files_test::names_in(folder);
  std::sort(names.begin(), names.end());
  string listed;
  for (const string& name : names) listed += name + ";";
  return (written ? string("written") : written.error()) + "|" +
         (files_test::read_bytes(target) == string(1000, 'o') ? "intact" : "changed") + "|" + listed;
}

TEST(AtomicWrite, FileSizeLimitPartWayKeepsTheOldFile) {
  TempFolder folder;
  files_test::write_bytes(folder / "target.dxf", string(1000, 'o'));
  std::optional<string> report = in_child([&]() -> std::optional<string> {
    signal(SIGXFSZ, SIG_IGN);
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = 64 * 1024;  // the first write gets this far, the next fails
    if (setrlimit(RLIMIT_FSIZE, &limit) != 0) return std::nullopt;
    return attempt_big_write(folder.path());
  });
  if (!report) GTEST_SKIP() << "cannot lower the file-size limit";
  EXPECT_EQ(*report, "File too large (os error 27)|intact|target.dxf;");
}

TEST(AtomicWrite, FullFileSystemPartWayKeepsTheOldFile) {
  TempFolder folder;
  const string mount_point = folder / "small";
  mkdir(mount_point.c_str(), 0755);
  std::optional<string> report = in_child([&]() -> std::optional<string> {
    // A private mount namespace: the tiny file system vanishes with the child.
    if (unshare(CLONE_NEWNS) != 0) return std::nullopt;
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return std::nullopt;
    if (mount("tmpfs", mount_point.c_str(), "tmpfs", 0, "size=64k") != 0) return std::nullopt;
    if (!write_file_atomically(mount_point + "/target.dxf", string(1000, 'o'))) return string("setup failed");
    return attempt_big_write(mount_point);
  });
  if (!report) GTEST_SKIP() << "mounting a tmpfs is not permitted here";
  EXPECT_EQ(*report, "No space left on device (os error 28)|intact|target.dxf;");
}

TEST(AtomicWrite, KilledWriterLeavesTheOldOrTheNewNeverAMix) {
  TempFolder folder;
  const string target = folder / "target.bin";
  std::vector<string> versions;
  for (int v = 0; v < 4; ++v) {
    string content(256 * 1024 + static_cast<std::size_t>(v) * 4099, '\0');
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<char>('A' + v + (i % 251) * 3);
    versions.push_back(std::move(content));
  }
  ASSERT_TRUE(write_file_atomically(target, versions[0]));

  std::mt19937 random(4242);
  std::uniform_int_distribution<int> delay_us(0, 6000);
  string previous = versions[0];
  int changes = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::size_t i = static_cast<std::size_t>(round) + 1;; ++i) write_file_atomically(target, versions[i % 4]);
    }
    usleep(static_cast<useconds_t>(delay_us(random)));
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);

    string now = files_test::read_bytes(target);
    ASSERT_TRUE(std::find(versions.begin(), versions.end(), now) != versions.end())
        << "round " << round << ": " << now.size() << " bytes that are none of the versions";
    if (now != previous) ++changes;
    previous = std::move(now);
  }
  // The writer did get to replace the file: the rounds tested something.
  EXPECT_GT(changes, 20);

  // A kill may leave a temporary file beside the target, named by the rule.
  const std::regex temporary(R"(\.target\.bin\.ov-[0-9]+-[0-9]{1,9}\.tmp)");
  for (const string& name : files_test::names_in(folder.path())) {
    if (name == "target.bin") continue;
    EXPECT_TRUE(std::regex_match(name, temporary)) << name;
  }
}

}  // namespace

// The atomic write against real failures: a file-size limit and a full file
// system stop it part-way, a writer killed at random moments, and writers that
// may or may not hand on the replaced file's owner and group.

#include <grp.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

  // Kills spread over about two writes' time, however busy the machine is: a
  // fixed window let the writer finish too seldom when it was slow.
  auto start = std::chrono::steady_clock::now();
  for (int i = 0; i < 4; ++i) ASSERT_TRUE(write_file_atomically(target, versions[0]));
  auto write_us = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start) / 4;
  std::mt19937 random(4242);
  std::uniform_int_distribution<long> delay_us(0, std::max<long>(6000, 2 * write_us.count()));
  string previous = versions[0];
  int changes = 0;
  for (int round = 0; round < 200; ++round) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (std::size_t i = static_cast<std::size_t>(round) + 1;; ++i) write_file_atomically(target, versions[i % 4]);
    }
    // Every other round first waits for the writer to replace the file once (it
    // cycles through the versions, so one differs from the last): the rounds see
    // changes however slow a busy machine makes the writer.
    if (round % 2 == 0)
      while (files_test::read_bytes(target) == previous) usleep(200);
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

  // A kill may leave a temporary file beside the target, named by the rule…
  const std::regex temporary(R"(\.target\.bin\.ov-[0-9]+-[0-9]{1,9}\.tmp)");
  for (const string& name : files_test::names_in(folder.path())) {
    if (name == "target.bin") continue;
    EXPECT_TRUE(std::regex_match(name, temporary)) << name;
  }
  // …which the next write in the folder removes, its writer being gone.
  ASSERT_TRUE(write_file_atomically(folder / "other.bin", "x"));
  std::vector<string> names = files_test::names_in(folder.path());
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<string>{"other.bin", "target.bin"}));
}

// The id of a process that has ended.
pid_t gone_process() {
  pid_t pid = fork();
  if (pid == 0) _exit(0);
  waitpid(pid, nullptr, 0);
  return pid;
}

TEST(AtomicWrite, TemporariesOfWritersThatAreGoneAreRemovedAtTheNextWrite) {
  TempFolder folder;
  TempFolder elsewhere;
  const string gone = std::to_string(gone_process());
  const string mine = std::to_string(getpid());
  const string stale = ".a.txt.ov-" + gone + "-5.tmp";
  const std::vector<string> kept = {
      ".a.txt.ov-" + mine + "-5.tmp",   // a write in progress in this process
      ".b.txt.ov-1-5.tmp",              // another running process's
      "a.txt.ov-" + gone + "-5.tmp",    // not our naming
      ".a.txt.ov-" + gone + "-5.tmp~",
      ".a.txt.ov-" + gone + "-05.tmp",
      ".link.ov-" + gone + "-1.tmp",    // a link, not a file
      ".folder.ov-" + gone + "-1.tmp",  // a folder
      "a.txt",
  };
  for (const string& name : {stale, string(".other.ov-" + gone + "-7.tmp")}) files_test::write_bytes(folder / name, "partial");
  for (const string& name : kept) {
    if (name.starts_with(".link")) {
      symlink("a.txt", (folder / name).c_str());
    } else if (name.starts_with(".folder")) {
      mkdir((folder / name).c_str(), 0755);
    } else {
      files_test::write_bytes(folder / name, "keep");
    }
  }
  files_test::write_bytes(elsewhere / stale, "another folder");

  ASSERT_TRUE(write_file_atomically(folder / "new.txt", "new"));
  std::vector<string> names = files_test::names_in(folder.path());
  std::vector<string> expected = kept;
  expected.push_back("new.txt");
  std::sort(names.begin(), names.end());
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(names, expected);
  EXPECT_TRUE(files_test::exists(elsewhere / stale));
}

// Who may hand on what: root gives the file back to its owner; a writer that
// may not keeps the group where it belongs to it, else narrows the group's
// permissions to those of everyone else.
TEST(AtomicWrite, OwnerAndGroupAreKeptWherePermitted) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to make files of other owners";
  constexpr uid_t owner = 4321;
  constexpr gid_t group = 4322;
  constexpr uid_t writer = 4323;  // a third user
  constexpr gid_t writer_group = 4324;
  TempFolder folder;
  chmod(folder.path().c_str(), 0777);
  struct Case {
    string name;
    mode_t mode;
    std::vector<gid_t> writer_groups;  // none: root writes
    uid_t uid;                         // afterwards
    gid_t gid;
    mode_t mode_after;
  } cases[] = {
      {"by-root", 0640, {}, owner, group, 0640},
      {"member-of-the-group", 0664, {writer_group, group}, writer, group, 0664},
      {"stranger", 0664, {writer_group}, writer, writer_group, 0644},
      {"stranger-private", 0640, {writer_group}, writer, writer_group, 0600},
      {"stranger-wide", 0666, {writer_group}, writer, writer_group, 0666},
  };
  for (const Case& c : cases) {
    const string path = folder / c.name;
    files_test::write_bytes(path, "old");
    ASSERT_EQ(chown(path.c_str(), owner, group), 0);
    ASSERT_EQ(chmod(path.c_str(), c.mode), 0);
    std::optional<string> report = in_child([&]() -> std::optional<string> {
      umask(022);
      if (!c.writer_groups.empty()) {
        if (setgroups(c.writer_groups.size(), c.writer_groups.data()) != 0 || setgid(c.writer_groups[0]) != 0 ||
            setuid(writer) != 0)
          return string("cannot become the writer");
      }
      Status written = write_file_atomically(path, "new");
      return written ? string("written") : written.error();
    });
    ASSERT_TRUE(report);
    EXPECT_EQ(*report, "written") << c.name;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0);
    EXPECT_EQ(files_test::read_bytes(path), "new") << c.name;
    EXPECT_EQ(info.st_uid, c.uid) << c.name;
    EXPECT_EQ(info.st_gid, c.gid) << c.name;
    EXPECT_EQ(info.st_mode & 07777, c.mode_after) << c.name;
  }
}

}  // namespace

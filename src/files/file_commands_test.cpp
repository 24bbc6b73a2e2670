/*
 * Tests for the file commands, each built on a command table with a managed Grants state and
 * scripted dialogs. Requests go through files_test::run_command, and the tests then check the
 * answer, the dialog request that was recorded, the grants that were added and what ended up on
 * disk. The dialog tests cover option parsing and what a pick grants. The guard tests show that
 * refused paths leave the disk untouched. The read, write, stat and list tests cover the
 * file-system rules: regular files only, passes with leases, atomic replacement with inherited
 * permissions, temporary names and ordering.
 */
#include "files/file_commands.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <chrono>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "files/grants.h"
#include "files/path_text.h"
#include "files/test_support.h"

namespace {

using files_test::FakeDialogs;
using files_test::TempFolder;
using nlohmann::json;
using std::string;

// Compared as a whole string in every guard test, so any change to the refusal text Grants gives
// must be made here too.
const string not_allowed = "not_allowed: the app can reach only files you opened or saved, or folders you chose";

class FileCommands : public ::testing::Test {
 protected:
  // Managing the grants is what lets each handler's states->get<Grants>() find them when a command
  // runs; without it every command answers "state not managed", as the last test shows.
  FileCommands() {
    states->manage(grants);
    register_file_commands(table, states, dialogs);
  }

  // Sends JSON arguments with no raw body; the label becomes the dialog's window.
  CommandAnswer call(const string& name, json args, const string& label = "main") {
    return files_test::run_command(table, CommandRequest{name, label, std::move(args), std::nullopt});
  }
  // The header is set on the raw body's own headers, so header_path finds it there; the JSON cases
  // further down set it on the request instead. A null header leaves it out, to test the
  // missing-path answer.
  CommandAnswer write(std::optional<string> header, string body) {
    RawBody raw{std::move(body), {}, nullptr};
    if (header) raw.headers["x-ov-path"] = *header;
    return files_test::run_command(table, CommandRequest{"ov_write_file", "main", json::object(), std::move(raw)});
  }
  // A non-JSON answer fails the check, but its value is still dumped, so the test goes on and
  // shows the mismatch as well.
  static string json_of(const CommandAnswer& answer) {
    EXPECT_EQ(answer.kind, CommandAnswer::Kind::json) << answer.error;
    return answer.value.dump();
  }

  TempFolder data;
  TempFolder root;  // the person's files
  // Grants are loaded from the data folder, kept apart from root, so counts of names in root see
  // only what the tests make.
  std::shared_ptr<Grants> grants = Grants::load(data.path());
  std::shared_ptr<States> states = std::make_shared<States>();
  // Tests queue answers (a missing answer is a cancel) and read back every request in asked.
  FakeDialogs dialogs;
  CommandTable table;
};

// ---- dialogs

TEST_F(FileCommands, OpenDialogBuildsFiltersAndGrantsEveryPick) {
  // Two picks: since multiple is true, both are kept; without it, the answer is cut to the first.
  dialogs.answers = {std::vector<string>{"/p/set/a.ovsheets", "/p/b.dxf"}};
  json filters = json::array();
  // ".dxf" and "dxf" both become "*.dxf", and duplicates are kept. "..dwg" loses all its leading
  // dots and becomes "*.dwg". The empty extension is dropped.
  filters.push_back({{"name", "Drawings"}, {"extensions", {".dxf", "dxf", "..dwg", ""}}});
  // Each extension is only dots or empty, so find_first_not_of gives npos, clipped to the size,
  // and no pattern is added. The filter is skipped, not refused.
  filters.push_back({{"name", "Dots"}, {"extensions", {"", ".", ".."}}});
  // No extensions at all is not an error either: the filter is skipped, leaving 2 of the 4.
  filters.push_back({{"name", "None"}, {"extensions", json::array()}});
  filters.push_back({{"name", "Sheets"}, {"extensions", json::array({"ovsheets"})}});
  // The label becomes the window the dialog belongs to.
  CommandAnswer answer =
      call("ov_open_dialog", {{"opts", {{"multiple", true}, {"filters", filters}}}}, "app-plans-1");
  EXPECT_EQ(json_of(answer), R"(["/p/set/a.ovsheets","/p/b.dxf"])");

  ASSERT_EQ(dialogs.asked.size(), 1u);
  const FileDialogRequest& asked = dialogs.asked[0];
  EXPECT_EQ(asked.kind, FileDialogRequest::Kind::open);
  EXPECT_EQ(asked.window, "app-plans-1");
  EXPECT_EQ(asked.title, "Open File");
  EXPECT_TRUE(asked.multiple);
  ASSERT_EQ(asked.filters.size(), 2u);
  EXPECT_EQ(asked.filters[0].name, "Drawings");
  EXPECT_EQ(asked.filters[0].patterns, (std::vector<string>{"*.dxf", "*.dxf", "*.dwg"}));
  EXPECT_EQ(asked.filters[1].name, "Sheets");
  EXPECT_EQ(asked.filters[1].patterns, std::vector<string>{"*.ovsheets"});

  // Every pick is granted through add_opened, not only the first.
  EXPECT_EQ(grants->list().files, (std::vector<string>{"/p/b.dxf", "/p/set/a.ovsheets"}));
  EXPECT_EQ(grants->list().dirs, std::vector<string>{"/p/set"});  // the sheet set's folder
}

TEST_F(FileCommands, DialogAnswersCancelsAndTitles) {
  // Answers are used in call order; each nullopt is a cancel, which answers null.
  dialogs.answers = {std::vector<string>{"/p/one.dxf"}, std::nullopt, std::nullopt, std::nullopt,
                     std::vector<string>{"/p/folder"}, std::vector<string>{"/p/\xFF.dxf"}};
  EXPECT_EQ(json_of(call("ov_open_dialog", {{"opts", json::object()}})), R"(["/p/one.dxf"])");
  EXPECT_EQ(json_of(call("ov_open_dialog", {{"opts", {{"title", "Pick a plan"}}}})), "null");
  // A null title counts as absent in optional_text, so the default "Save File" is used.
  EXPECT_EQ(json_of(call("ov_save_dialog", {{"opts", {{"title", nullptr}}}})), "null");
  EXPECT_EQ(json_of(call("ov_open_folder_dialog", {{"opts", json::object()}})), "null");
  // An empty title is kept as given, not replaced by the default. The filters are still parsed and
  // must be valid, but dialog_request drops them for the folder kind.
  EXPECT_EQ(json_of(call("ov_open_folder_dialog",
                         {{"opts", {{"title", ""}, {"filters", json::array({{{"name", "X"}, {"extensions", json::array({"x"})}}})}}}})),
            R"("/p/folder")");
  // A name that is not UTF-8 reaches the page as text that names it again, and is granted.
  EXPECT_EQ(json_of(call("ov_open_dialog", {{"opts", json::object()}})),
            "[\"/p/" + path_to_text("\xFF") + ".dxf\"]");

  // Cancelled dialogs were still asked, so all six calls show up.
  ASSERT_EQ(dialogs.asked.size(), 6u);
  EXPECT_EQ(dialogs.asked[0].title, "Open File");
  EXPECT_FALSE(dialogs.asked[0].multiple);
  EXPECT_EQ(dialogs.asked[1].title, "Pick a plan");
  EXPECT_EQ(dialogs.asked[2].title, "Save File");
  EXPECT_EQ(dialogs.asked[2].kind, FileDialogRequest::Kind::save);
  EXPECT_EQ(dialogs.asked[3].title, "Select Folder");
  EXPECT_EQ(dialogs.asked[3].kind, FileDialogRequest::Kind::folder);
  EXPECT_EQ(dialogs.asked[4].title, "");
  EXPECT_TRUE(dialogs.asked[4].filters.empty());  // filters do not apply to folders

  // Cancels grant nothing; the folder pick grants the folder.
  EXPECT_EQ(grants->list().files, (std::vector<string>{"/p/\xFF.dxf", "/p/one.dxf"}));
  EXPECT_EQ(grants->list().dirs, std::vector<string>{"/p/folder"});
}

TEST_F(FileCommands, SaveDialogStartsOnlyInGrantedFolders) {
  grants->add_folder("/g/plans");
  grants->add_file("/h/one.dxf");
  // start_folder is set only when the default path is absolute and granted; the suggested name is
  // the last part of any non-empty path.
  struct Case {
    json default_path;
    std::optional<string> start_folder;
    std::optional<string> suggested_name;
  } cases[] = {
      {"/g/plans/a.dxf", "/g/plans", "a.dxf"},
      {"/g/plans/sub/b.dxf", "/g/plans/sub", "b.dxf"},
      {"/h/one.dxf", "/h", "one.dxf"},
      {"/etc/passwd", std::nullopt, "passwd"},
      {"/g/plans2/a.dxf", std::nullopt, "a.dxf"},
      {"/g/plans/../../etc/x", std::nullopt, "x"},
      {"g/plans/a.dxf", std::nullopt, "a.dxf"},
      {"/g/plans", "/g", "plans"},
      {"", std::nullopt, std::nullopt},
      {nullptr, std::nullopt, std::nullopt},
  };
  // No answers are queued, so each dialog cancels; only the recorded request matters here.
  for (const Case& c : cases) {
    dialogs.asked.clear();
    call("ov_save_dialog", {{"opts", {{"defaultPath", c.default_path}}}});
    ASSERT_EQ(dialogs.asked.size(), 1u);
    EXPECT_EQ(dialogs.asked[0].start_folder, c.start_folder) << c.default_path;
    EXPECT_EQ(dialogs.asked[0].suggested_name, c.suggested_name) << c.default_path;
  }

  // The chosen file is granted alone: no sheet-set folder.
  dialogs.answers = {std::vector<string>{"/s/new.ovsheets"}};
  // add_file grants the saved file alone; a sibling in the same folder stays refused.
  EXPECT_EQ(json_of(call("ov_save_dialog", {{"opts", json::object()}})), R"("/s/new.ovsheets")");
  EXPECT_TRUE(grants->allows("/s/new.ovsheets"));
  EXPECT_FALSE(grants->allows("/s/other.dxf"));
}

// The page's text for a folder that is not UTF-8 starts the dialog there; the
// name field shows what text can (U+FFFD), and the answer is text again.
TEST_F(FileCommands, SaveDialogTakesAndGivesPageText) {
  grants->add_file("/g/d\xE9/caf\xE9.dxf");
  dialogs.answers = {std::vector<string>{"/g/d\xE9/new.dxf"}};
  // The default path arrives as page text; path_from_text turns it back into the bytes that match
  // the grant.
  CommandAnswer answer = call("ov_save_dialog", {{"opts", {{"defaultPath", path_to_text("/g/d\xE9/caf\xE9.dxf")}}}});
  EXPECT_EQ(json_of(answer), "\"" + path_to_text("/g/d\xE9/new.dxf") + "\"");
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].start_folder, "/g/d\xE9");
  // utf8_lossy turns the lone byte E9 into U+FFFD (EF BF BD) for the text field, while
  // start_folder keeps the raw byte.
  EXPECT_EQ(dialogs.asked[0].suggested_name, "caf\xEF\xBF\xBD.dxf");
  EXPECT_TRUE(grants->allows("/g/d\xE9/new.dxf"));

  // The same folder written with U+FFFD is another folder, never granted.
  dialogs.asked.clear();
  // U+FFFD written out is three real bytes, not E9, so the path matches no grant and no folder is
  // lent.
  call("ov_save_dialog", {{"opts", {{"defaultPath", "/g/d\xEF\xBF\xBD/" + path_to_text("caf\xE9.dxf")}}}});
  ASSERT_EQ(dialogs.asked.size(), 1u);
  EXPECT_EQ(dialogs.asked[0].start_folder, std::nullopt);

  // Escapes that spell text are refused before any dialog shows.
  dialogs.asked.clear();
  // Two escapes that together would make valid UTF-8 are refused by path_from_text, and
  // CommandAnswer::fail returns before dialogs.ask runs.
  answer = call("ov_save_dialog", {{"opts", {{"defaultPath", "/g/" + path_to_text("\xC3") + path_to_text("\xA9")}}}});
  EXPECT_EQ(answer.error, path_text_error);
  EXPECT_TRUE(dialogs.asked.empty());
}

TEST_F(FileCommands, MalformedOptionsAreArgumentErrors) {
  struct Case {
    const char* command;
    json args;
    string error;
  } cases[] = {
      {"ov_open_dialog", json::object(), "invalid args `opts` for command `ov_open_dialog`: missing required key opts"},
      {"ov_open_dialog", {{"opts", nullptr}},
       "invalid args `opts` for command `ov_open_dialog`: invalid type: null, expected an object"},
      {"ov_open_dialog", {{"opts", {{"filters", json::array({{{"extensions", json::array({"dxf"})}}})}}}},
       "invalid args `opts` for command `ov_open_dialog`: filters[0]: missing required key name"},
      {"ov_save_dialog", {{"opts", {{"filters", json::array({{{"name", "A"}}})}}}},
       "invalid args `opts` for command `ov_save_dialog`: filters[0]: missing required key extensions"},
      {"ov_open_dialog", {{"opts", {{"filters", json::array({{{"name", 1}, {"extensions", json::array()}}})}}}},
       "invalid args `opts` for command `ov_open_dialog`: filters[0].name: invalid type: a number, expected a string"},
      {"ov_open_dialog",
       {{"opts", {{"filters", json::array({{{"name", "A"}, {"extensions", json::array({"a"})}}, {{"name", "B"}, {"extensions", {"b", 2}}}})}}}},
       "invalid args `opts` for command `ov_open_dialog`: filters[1].extensions[1]: invalid type: a number, expected a string"},
      {"ov_open_dialog", {{"opts", {{"filters", "dxf"}}}},
       "invalid args `opts` for command `ov_open_dialog`: filters: invalid type: a string, expected an array"},
      {"ov_open_folder_dialog", {{"opts", {{"filters", json::array({"dxf"})}}}},
       "invalid args `opts` for command `ov_open_folder_dialog`: filters[0]: invalid type: a string, expected an object"},
      {"ov_open_dialog", {{"opts", {{"multiple", "yes"}}}},
       "invalid args `opts` for command `ov_open_dialog`: multiple: invalid type: a string, expected a boolean"},
      {"ov_open_folder_dialog", {{"opts", {{"title", 5}}}},
       "invalid args `opts` for command `ov_open_folder_dialog`: title: invalid type: a number, expected a string"},
      {"ov_save_dialog", {{"opts", {{"defaultPath", true}}}},
       "invalid args `opts` for command `ov_save_dialog`: defaultPath: invalid type: a boolean, expected a string"},
  };
  // dialog_opts runs while the command is prepared, before any Job exists, so no dialog is ever
  // asked.
  for (const Case& c : cases) {
    CommandAnswer answer = call(c.command, c.args);
    EXPECT_EQ(answer.kind, CommandAnswer::Kind::error);
    EXPECT_EQ(answer.error, c.error);
  }
  EXPECT_TRUE(dialogs.asked.empty());
}

// ---- grants guard every file command, before the file system

TEST_F(FileCommands, UngrantedPathsAreRefusedUntouched) {
  files_test::write_bytes(root / "secret.txt", "secret");
  mkdir((root / "granted").c_str(), 0755);
  grants->add_folder(root / "granted");
  // Each path below is refused by check_text before open, stat or opendir runs: a "..", a name
  // that only shares a prefix with the grant, a doubled slash, a relative path and an embedded
  // NUL.
  const string paths[] = {
      root / "secret.txt",
      root / "granted/../secret.txt",
      root / "granted2",
      root.path() + "//granted/x",
      "granted/x",
      string(root / "granted/x") + string("\0", 1) + "/../../secret.txt",
  };
  for (const string& path : paths) {
    EXPECT_EQ(call("ov_read_file", {{"path", path}}).error, not_allowed) << path;
    EXPECT_EQ(call("ov_stat", {{"path", path}}).error, not_allowed) << path;
    EXPECT_EQ(call("ov_list_dir", {{"path", path}}).error, not_allowed) << path;
  }
  EXPECT_EQ(write(root / "secret.txt", "new").error, not_allowed);
  // Percent-encoded separators and ".." decode into a path that leaves the granted folder, and it
  // is refused like the plain form. A decoded NUL is refused too.
  EXPECT_EQ(write(root / "granted%2F..%2Fsecret.txt", "new").error, not_allowed);
  EXPECT_EQ(write(root / "granted%2Fx%00", "new").error, not_allowed);
  EXPECT_EQ(files_test::read_bytes(root / "secret.txt"), "secret");
  EXPECT_EQ(files_test::names_in(root / "granted").size(), 0u);
  // Root still holds just secret.txt and the granted folder: nothing was created.
  EXPECT_EQ(files_test::names_in(root.path()).size(), 2u);
}

// ---- read

// The whole of a byte answer, as one pass over its source sends it.
string whole(const CommandAnswer& answer) {
  if (!answer.rest) return answer.bytes;
  Result<std::uint64_t> size = answer.rest->begin_pass();
  string out;
  while (size && out.size() < *size) {
    Result<string> piece = read_piece(*answer.rest, out.size(), 1 << 20);
    if (!piece || piece->empty()) break;
    out += *piece;
  }
  answer.rest->end_pass();
  return out;
}

int bind_socket(const string& path) {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The address is zeroed and at most size − 1 bytes are copied, so sun_path stays NUL-terminated.
  path.copy(address.sun_path, sizeof(address.sun_path) - 1);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0) << path;
  return fd;
}

// Reading a pipe would wait for a writer, and a device may never end: only
// regular files are read, and never past the size they had when opened.
TEST_F(FileCommands, ReadTakesRegularFilesOnly) {
  grants->add_folder(root.path());
  const string binary("a\0b\xFF\n", 5);
  files_test::write_bytes(root / "binary", binary);
  files_test::write_bytes(root / "empty", "");
  // Opened with O_NONBLOCK, the pipe opens at once without a writer; fstat then shows a FIFO.
  ASSERT_EQ(::mkfifo((root / "pipe").c_str(), 0600), 0);
  // open follows the link to a character device; not_regular_text names anything that is not a
  // pipe or socket "a device".
  ASSERT_EQ(::symlink("/dev/zero", (root / "zero").c_str()), 0);
  ASSERT_EQ(::mkdir((root / "folder").c_str(), 0700), 0);
  // A socket's path must be short: it lives in a folder of its own under /tmp.
  char socket_folder[] = "/tmp/ov-sock-XXXXXX";
  ASSERT_NE(::mkdtemp(socket_folder), nullptr);
  const string socket_path = string(socket_folder) + "/s";
  // Opening a socket fails with ENXIO; open_for_reading then uses stat to tell the socket apart
  // from other ENXIO failures.
  int socket_fd = bind_socket(socket_path);
  grants->add_folder(socket_folder);

  struct Case {
    string path;
    std::optional<string> bytes;
    string error;
  } cases[] = {
      {root / "binary", binary, ""},
      {root / "empty", "", ""},
      {root / "pipe", std::nullopt, "only regular files can be read, and this is a named pipe"},
      {root / "zero", std::nullopt, "only regular files can be read, and this is a device"},
      {socket_path, std::nullopt, "only regular files can be read, and this is a socket"},
      {root / "folder", std::nullopt, "Is a directory (os error 21)"},
      {root / "missing", std::nullopt, "not_found: No such file or directory (os error 2)"},
  };
  for (const Case& c : cases) {
    CommandAnswer answer = call("ov_read_file", {{"path", c.path}});
    if (c.bytes) {
      EXPECT_EQ(answer.kind, CommandAnswer::Kind::bytes) << c.path << ": " << answer.error;
      EXPECT_EQ(whole(answer), *c.bytes) << c.path;
    } else {
      EXPECT_EQ(answer.error, c.error) << c.path;
    }
  }
  ::close(socket_fd);
  ::unlink(socket_path.c_str());
  ::rmdir(socket_folder);

  // A wrong type for path is caught by Args.string while the command is prepared, before any grant
  // check.
  EXPECT_EQ(call("ov_read_file", {{"path", 7}}).error,
            "invalid args `path` for command `ov_read_file`: invalid type: a number, expected a string");
  // Only the read command was registered with raw_answer set.
  EXPECT_EQ(table.raw_answer_commands(), std::vector<string>{"ov_read_file"});
}

TEST_F(FileCommands, AReadIsAnOpenFileReadOnlyAsItIsSent) {
  grants->add_folder(root.path());
  // Three full 1 MiB pieces plus a 17-byte tail, so whole() needs four reads.
  string big(3 * (1 << 20) + 17, '\0');
  // Bytes that change with the offset, so a piece read from the wrong place shows up.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 4096);
  files_test::write_bytes(root / "big", big);
  CommandAnswer answer = call("ov_read_file", {{"path", root / "big"}});
  ASSERT_EQ(answer.kind, CommandAnswer::Kind::bytes) << answer.error;
  // A streamed answer carries no inline bytes; everything comes through rest.
  EXPECT_TRUE(answer.bytes.empty());
  ASSERT_NE(answer.rest, nullptr);
  EXPECT_TRUE(whole(answer) == big);
  // A file rewritten after the call answered is sent as it is when it is read.
  files_test::write_bytes(root / "big", "later");
  EXPECT_EQ(whole(call("ov_read_file", {{"path", root / "big"}})), "later");
}

// A pass over an open file says whether it changed meanwhile, and a writer that
// opens it during the pass waits for the pass to end where leases are had.
TEST_F(FileCommands, APassOverAFileKnowsWhetherItChanged) {
  const string path = root / "changing";
  files_test::write_bytes(path, "version one");
  auto file = open_for_reading(path);
  ASSERT_TRUE(file) << file.error();
  // 11 is the length of "version one", from fstat in begin_pass.
  ASSERT_EQ(*(*file)->begin_pass(), 11u);
  EXPECT_TRUE((*file)->end_pass());

  ASSERT_EQ(*(*file)->begin_pass(), 11u);
  std::atomic<bool> opened{false};
  // While the read lease is held, this open with O_TRUNC blocks in the kernel until end_pass
  // releases it. Without a lease it goes straight through and truncates.
  std::thread writer([&] {
    int fd = ::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
    opened = true;
    if (fd >= 0) {
      EXPECT_EQ(::write(fd, "v2", 2), 2);
      ::close(fd);
    }
  });
  // 200 ms: long enough for an unblocked open to finish, so opened tells whether a lease held the
  // writer off.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  const bool held_off = !opened;
  if (held_off) {
    // Under the lease, the truncation cannot have happened, so the old bytes are still read.
    EXPECT_EQ(*read_piece(**file, 0, 100), "version one");
  }
  // end_pass compares size, inode, mtime and ctime with those from begin_pass and then releases
  // the lease, which lets the writer in.
  bool unchanged = (*file)->end_pass();
  writer.join();
  // Held off, the writer changed nothing during the pass; let in, it did.
  EXPECT_EQ(unchanged, held_off);
  // The next pass stats again and sees the two bytes the writer left.
  EXPECT_EQ(*(*file)->begin_pass(), 2u);
  EXPECT_EQ(*read_piece(**file, 0, 100), "v2");
  EXPECT_TRUE((*file)->end_pass());
}

// No pass is begun here, so size_ stays as the constructor took it from the stat made at open.
TEST_F(FileCommands, AFileThatChangesWhileReadGivesAtMostItsSizeWhenOpened) {
  const string path = root / "changing";
  files_test::write_bytes(path, "abcdef");
  auto growing = open_for_reading(path);
  ASSERT_TRUE(growing) << growing.error();
  {
    std::ofstream more(path, std::ios::binary | std::ios::app);
    more << "ghijkl";
  }
  EXPECT_EQ((*growing)->size(), 6u);
  // The count is clipped to size_ − offset = 6, so the appended "ghijkl" is never read.
  EXPECT_EQ(*read_piece(**growing, 0, 100), "abcdef");

  auto shrinking = open_for_reading(path);
  ASSERT_TRUE(shrinking) << shrinking.error();
  // size_ stays 6, but pread returns 2 bytes and then 0, which ends the loop with what was there.
  ASSERT_EQ(::truncate(path.c_str(), 2), 0);
  EXPECT_EQ(*read_piece(**shrinking, 0, 100), "ab");
  // Offset 4 is below size_ 6, so pread is tried and finds nothing.
  EXPECT_EQ(*read_piece(**shrinking, 4, 100), "");

  // Straight into the caller's memory: the same bytes, the same limits.
  char into[16] = {};
  auto opened = open_for_reading(path);
  ASSERT_TRUE(opened) << opened.error();
  // Opened after the truncation, size_ is 2: offset 1 gives min(16, 2 − 1) = 1 byte.
  EXPECT_EQ(*(*opened)->read_into(1, into, sizeof into), 1u);
  EXPECT_EQ(into[0], 'b');
  // Offset 2 is not below size_ 2, so 0 is returned without a read.
  EXPECT_EQ(*(*opened)->read_into(2, into, sizeof into), 0u);
  EXPECT_EQ(*(*opened)->read_into(0, into, 1), 1u);
  EXPECT_EQ(into[0], 'a');
}

// These files report st_size 0, so open_for_reading runs a pass at once: read_to_end fills held_,
// and later reads are copied from memory.
TEST_F(FileCommands, AFileThatGivesNoLengthIsReadToItsEnd) {
  // /proc files say 0 bytes and have content; an empty file stays empty.
  for (const string path : {"/proc/self/status", "/proc/version"}) {
    auto file = open_for_reading(path);
    ASSERT_TRUE(file) << file.error();
    // 1 << 24 is 16 MiB, the same as unsized_file_limit, so the whole held content fits in one
    // piece.
    Result<string> bytes = read_piece(**file, 0, 1 << 24);
    ASSERT_TRUE(bytes) << bytes.error();
    EXPECT_GT(bytes->size(), 0u) << path;
    EXPECT_EQ((*file)->size(), bytes->size()) << path;
  }
  files_test::write_bytes(root / "empty", "");
  auto empty = open_for_reading(root / "empty");
  ASSERT_TRUE(empty) << empty.error();
  // An empty regular file goes through read_to_end too and holds 0 bytes.
  EXPECT_EQ((*empty)->size(), 0u);
}

// ---- write

TEST_F(FileCommands, WriteHeaderMustBeAPercentEncodedUtf8Path) {
  grants->add_folder(root.path());
  struct Case {
    std::optional<string> header;
    string error;
  } cases[] = {
      {std::nullopt, "missing path"},
      {root / "a%ZZ", "missing path"},
      {root / "a%2", "missing path"},
      {root / "a%", "missing path"},
      {root / "100%", "missing path"},
      {root / "a%FF", "missing path"},        // decodes to invalid UTF-8
      {root / "a%C3", "missing path"},        // a truncated sequence
      {root / "\xC3\xA4", "missing path"},    // raw bytes above 0x7E
      {root / "a\nb", "missing path"},
      {root / "a\x7F", "missing path"},
  };
  for (const Case& c : cases) EXPECT_EQ(write(c.header, "x").error, c.error) << c.header.value_or("(none)");

  // JSON arguments instead of raw bytes: the header is looked at first, then
  // the body; nothing is written either way.
  struct JsonCase {
    std::optional<string> header;
    string error;
  } json_cases[] = {
      {std::nullopt, "missing path"},  // what the relay sends: it has no headers
      {root / "a%ZZ", "missing path"},
      {root / "a", "expected raw bytes"},
      {"/not/granted", "expected raw bytes"},  // before the grant
  };
  for (const JsonCase& c : json_cases) {
    CommandRequest request{"ov_write_file", "main", {{"path", root / "a"}}, std::nullopt};
    if (c.header) request.headers["x-ov-path"] = *c.header;
    EXPECT_EQ(files_test::run_command(table, std::move(request)).error, c.error) << c.header.value_or("(none)");
  }
  EXPECT_EQ(files_test::names_in(root.path()).size(), 0u);

  // Encoded separators, spaces and UTF-8 decode; a tab is allowed as it stands.
  string encoded = root.path();
  // The inserted "%2F" holds no '/', so going on from the next index cannot loop.
  for (std::size_t i = 0; i < encoded.size(); ++i)
    if (encoded[i] == '/') encoded.replace(i, 1, "%2F");
  // %C3%A4 decodes to ä, %20 to a space, %2e to '.' and %74 to 't', which gives "ä b.txt" in root.
  EXPECT_EQ(json_of(write(encoded + "%2F%C3%A4%20b%2e%74xt", "umlaut")), "null");
  EXPECT_EQ(files_test::read_bytes(root / "\xC3\xA4 b.txt"), "umlaut");
  EXPECT_EQ(json_of(write(root / "tab\tname", "tab")), "null");
  EXPECT_EQ(files_test::read_bytes(root / "tab\tname"), "tab");
}

TEST_F(FileCommands, WriteCreatesOrReplacesTheWholeFile) {
  grants->add_file(root / "new.dxf");
  grants->add_file(root / "old.dxf");
  // The link is granted but its target is not; the write replaces the link's own entry.
  grants->add_file(root / "link.dxf");
  grants->add_folder(root / "plans");
  mkdir((root / "plans").c_str(), 0755);
  files_test::write_bytes(root / "old.dxf", "old content that is longer than the new");
  // 0600 becomes the create mode of the temporary, and take_over sets it again with fchmod.
  chmod((root / "old.dxf").c_str(), 0600);
  files_test::write_bytes(root / "target.dxf", "target");
  symlink((root / "target.dxf").c_str(), (root / "link.dxf").c_str());
  // With umask 022, the new files come out 0666 & ~022 = 0644.
  mode_t previous = umask(022);

  EXPECT_EQ(json_of(write(root / "new.dxf", "fresh")), "null");
  EXPECT_EQ(json_of(write(root / "old.dxf", "new")), "null");
  EXPECT_EQ(json_of(write(root / "link.dxf", "instead of the link")), "null");
  EXPECT_EQ(json_of(write(root / "plans/empty", "")), "null");
  umask(previous);

  EXPECT_EQ(files_test::read_bytes(root / "new.dxf"), "fresh");
  EXPECT_EQ(files_test::read_bytes(root / "old.dxf"), "new");
  EXPECT_TRUE(files_test::exists(root / "plans/empty"));
  EXPECT_EQ(files_test::read_bytes(root / "plans/empty"), "");
  struct stat info {};
  ASSERT_EQ(stat((root / "old.dxf").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 0777, 0600u);  // the replaced file's permissions
  ASSERT_EQ(lstat((root / "link.dxf").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));  // the link is replaced, not followed
  EXPECT_EQ(files_test::read_bytes(root / "target.dxf"), "target");
  // No temporary files are left behind.
  EXPECT_EQ(files_test::names_in(root.path()).size(), 5u);
  EXPECT_EQ(files_test::names_in(root / "plans").size(), 1u);
}

TEST_F(FileCommands, WriteTakesTheLongestNamesTheFolderTakes) {
  // With a tail such as ".ov-12345-123456789.tmp" (23 bytes) and 255 allowed, the budget is 255 −
  // 23 − 1 = 231, so the temporary name is 1 + 231 + 23 = 255 bytes.
  const string accented = "\xC3\xA9";  // two bytes a character
  const string wide = "\xE6\xBC\xA2";    // three
  struct Case {
    string name;
  } cases[] = {
      {string(255, 'a')},
      {string(231, 'b')},
      {string(250, 'c') + ".dxf"},
      {[&] { string n; for (int i = 0; i < 127; ++i) n += accented; return n; }()},
      {[&] { string n; for (int i = 0; i < 85; ++i) n += wide; return n; }()},
      {string(254, 'd') + "\xFF"},  // not UTF-8: its temporary's name is shown text
  };
  for (const Case& c : cases) {
    ASSERT_LE(c.name.size(), 255u);
    Status written = write_file_atomically(root / c.name, "long");
    EXPECT_TRUE(written) << c.name.size() << ": " << (written ? "" : written.error());
    EXPECT_EQ(files_test::read_bytes(root / c.name), "long") << c.name.size();
  }
  // Each name was written and no temporary was left, so there are exactly six entries.
  EXPECT_EQ(files_test::names_in(root.path()).size(), std::size(cases));
  // A name too long for the folder is still the file system's error.
  Status too_long = write_file_atomically(root / string(256, 'e'), "x");
  ASSERT_FALSE(too_long);
  EXPECT_EQ(too_long.error(), "File name too long (os error 36)");
}

TEST_F(FileCommands, WriteFailuresReportTheFileSystemError) {
  grants->add_folder(root.path());
  mkdir((root / "folder").c_str(), 0755);
  files_test::write_bytes(root / "folder/inside", "kept");
  files_test::write_bytes(root / "plain", "plain");

  // Creating the temporary in a missing folder fails with ENOENT, which io_error_text prefixes
  // with not_found.
  string missing = write(root / "sub/a.dxf", "x").error;
  EXPECT_EQ(missing, "not_found: No such file or directory (os error 2)");
  EXPECT_EQ(write(root / "plain/a.dxf", "x").error, "Not a directory (os error 20)");
  // The rename fails over a folder: the temporary file goes, the folder stays.
  EXPECT_EQ(write(root / "folder", "x").error, "Is a directory (os error 21)");
  EXPECT_EQ(files_test::read_bytes(root / "folder/inside"), "kept");
  EXPECT_EQ(files_test::names_in(root.path()).size(), 2u);
}

TEST(WriteFileAtomically, TheReplacementKeepsThePermissionsAndReadOnlyIsRefused) {
  const string refused = "permission_denied: Permission denied (os error 13)";
  struct Case {
    string name;
    std::optional<mode_t> existing;  // none: no file yet
    mode_t umask;
    // Checked against 07777, so no set-id or sticky bit may appear either.
    mode_t mode;        // of the file afterwards
    string error;       // empty: written
  } cases[] = {
      {"new", std::nullopt, 022, 0644, ""},
      {"new-private-umask", std::nullopt, 077, 0600, ""},
      {"private", 0600, 022, 0600, ""},
      {"group", 0640, 022, 0640, ""},
      {"executable", 0755, 022, 0755, ""},
      {"wider-than-umask", 0666, 077, 0666, ""},
      {"write-only", 0200, 022, 0200, ""},
      {"read-only", 0444, 022, 0444, refused},
      {"read-only-executable", 0555, 022, 0555, refused},
      {"others-may-write", 0466, 022, 0466, refused},
  };
  TempFolder folder;
  for (const Case& c : cases) {
    const string path = folder / c.name;
    if (c.existing) {
      files_test::write_bytes(path, "old");
      ASSERT_EQ(chmod(path.c_str(), *c.existing), 0);
    }
    mode_t previous = umask(c.umask);
    Status written = write_file_atomically(path, "new");
    umask(previous);
    EXPECT_EQ(written ? string() : written.error(), c.error) << c.name;
    // A refused write leaves the old content.
    EXPECT_EQ(files_test::read_bytes(path), c.error.empty() ? "new" : "old") << c.name;
    struct stat info {};
    ASSERT_EQ(stat(path.c_str(), &info), 0) << c.name;
    EXPECT_EQ(info.st_mode & 07777, c.mode) << c.name;
  }
  // Nothing but the files themselves: no temporary left by a refusal.
  EXPECT_EQ(files_test::names_in(folder.path()).size(), std::size(cases));
}

TEST(WriteFileAtomically, ALinkIsReplacedWithThePermissionsOfWhatItNamed) {
  TempFolder folder;
  files_test::write_bytes(folder / "private", "secret");
  chmod((folder / "private").c_str(), 0600);
  symlink("private", (folder / "link").c_str());
  symlink("nowhere", (folder / "dangling").c_str());
  mode_t previous = umask(022);
  // stat follows the link and finds 0600, so rename puts a regular 0600 file in the link's place
  // and the target is untouched.
  ASSERT_TRUE(write_file_atomically(folder / "link", "via the link"));
  // stat fails on a dangling link, so there is nothing to take over: a new file.
  ASSERT_TRUE(write_file_atomically(folder / "dangling", "new"));
  umask(previous);

  struct stat info {};
  ASSERT_EQ(lstat((folder / "link").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0600u);
  EXPECT_EQ(files_test::read_bytes(folder / "private"), "secret");
  ASSERT_EQ(lstat((folder / "dangling").c_str(), &info), 0);
  EXPECT_TRUE(S_ISREG(info.st_mode));
  EXPECT_EQ(info.st_mode & 0777, 0644u);  // nothing to take over: a new file's

  // A link to a read-only file is refused like the file.
  chmod((folder / "private").c_str(), 0400);
  symlink("private", (folder / "link2").c_str());
  EXPECT_EQ(write_file_atomically(folder / "link2", "x").error(), "permission_denied: Permission denied (os error 13)");
  ASSERT_EQ(lstat((folder / "link2").c_str(), &info), 0);
  EXPECT_TRUE(S_ISLNK(info.st_mode));
}

TEST(WriteFileAtomically, OnlyOurOwnTemporaryNamesAreRecognised) {
  struct Case {
    string name;
    std::optional<long> writer;
  } cases[] = {
      {".a.txt.ov-123-456.tmp", 123},
      {".a.ov-1-0.tmp", 1},
      {".a.ov-4194304-999999999.tmp", 4194304},
      {".\xC3\xA4 b.ov-7-1.tmp", 7},
      {".a.ov-1-2.ov-3-4.tmp", 3},  // the name itself may hold the marker
      {".x.ov-.ov-5-6.tmp", 5},
      {"..ov-1-1.tmp", std::nullopt},  // no name
      {"a.ov-1-1.tmp", std::nullopt},  // not hidden
      {".a.ov-0-1.tmp", std::nullopt},
      {".a.ov-01-1.tmp", std::nullopt},
      {".a.ov-1-01.tmp", std::nullopt},
      {".a.ov-1-1000000000.tmp", std::nullopt},
      {".a.ov-1--5.tmp", std::nullopt},
      {".a.ov--1-5.tmp", std::nullopt},
      {".a.ov-+1-5.tmp", std::nullopt},
      {".a.ov-1-+5.tmp", std::nullopt},
      {".a.ov-1-5-6.tmp", std::nullopt},
      {".a.ov-99999999999999999999-1.tmp", std::nullopt},
      {".a.ov-2147483648-1.tmp", std::nullopt},
      {".a.ov-1.tmp", std::nullopt},
      {".a.ov-1-.tmp", std::nullopt},
      {".a.ov--.tmp", std::nullopt},
      {".a.ov-1-1.tmp.x", std::nullopt},
      {".a.ov-1-1.TMP", std::nullopt},
      {".a.ov-1-1tmp", std::nullopt},
      {".a.OV-1-1.tmp", std::nullopt},
      {".a.ov-1 -1.tmp", std::nullopt},
      {".a-1-1.tmp", std::nullopt},
      {".tmp", std::nullopt},
      {"", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(temporary_writer(c.name), c.writer) << c.name;
}

TEST(WriteFileAtomically, PathsWithoutFolderOrName) {
  // path_parent gives none for "/" and for "" alike, so both answer "no folder".
  EXPECT_EQ(write_file_atomically("/", "x").error(), "no folder");
  EXPECT_EQ(write_file_atomically("", "x").error(), "no folder");
  EXPECT_EQ(write_file_atomically("/tmp/..", "x").error(), "no file name");
  // The NUL is caught first, as EINVAL, before the path is split.
  EXPECT_EQ(write_file_atomically(string("/tmp/a\0b", 8), "x").error(), "Invalid argument (os error 22)");
}

// ---- stat

TEST_F(FileCommands, StatIsNullForAnythingButARegularFile) {
  grants->add_folder(root.path());
  files_test::write_bytes(root / "file", "12345");
  files_test::write_bytes(root / "old", "1");
  mkdir((root / "folder").c_str(), 0755);
  symlink((root / "file").c_str(), (root / "link").c_str());
  symlink((root / "gone").c_str(), (root / "dangling").c_str());
  mkfifo((root / "pipe").c_str(), 0644);

  // 1700000000 s and 123999999 ns give 1700000000 · 1000 + 123 = 1700000000123 ms, since the
  // nanoseconds are cut, not rounded.
  const timespec recent[2] = {{0, UTIME_OMIT}, {1700000000, 123999999}};
  utimensat(AT_FDCWD, (root / "file").c_str(), recent, 0);
  // A negative tv_sec gives a null mtime, though the size is still given.
  const timespec before_1970[2] = {{0, UTIME_OMIT}, {-86400, 500000000}};
  utimensat(AT_FDCWD, (root / "old").c_str(), before_1970, 0);

  struct Case {
    string name;
    string answer;
  } cases[] = {
      {"file", R"({"size":5,"mtime":1700000000123})"},
      {"link", R"({"size":5,"mtime":1700000000123})"},  // links are followed
      {"old", R"({"size":1,"mtime":null})"},
      {"folder", "null"},
      {"missing", "null"},
      {"dangling", "null"},
      {"pipe", "null"},
      {"file/x", "null"},
  };
  for (const Case& c : cases) EXPECT_EQ(json_of(call("ov_stat", {{"path", root / c.name}})), c.answer) << c.name;
}

// ---- list

TEST_F(FileCommands, ListPutsFoldersFirstThenLowerCasedNames) {
  grants->add_folder(root.path());
  // Besides the names in the loop, there are two folders and a link to a folder, which is not a
  // folder in the listing.
  for (const char* name : {"b.txt", "A.txt", ".hidden", "ab", "abc", "zebra", "Zed", "\xC3\x84" "b", "\xC3\xA4" "a"})
    files_test::write_bytes(root / name, "");
  mkdir((root / "sub").c_str(), 0755);
  mkdir((root / "Zdir").c_str(), 0755);
  symlink((root / "sub").c_str(), (root / "link-to-sub").c_str());

  // Folders come first: "sub" before "zdir". Then keys in unsigned byte order: '.' (0x2E) before
  // letters, "a.txt" before "ab" since '.' < 'b', and both ä names last because their lead byte
  // 0xC3 is above ASCII. "Äb" lowercases to "äb", so it follows "äa".
  EXPECT_EQ(json_of(call("ov_list_dir", {{"path", root.path()}})),
            R"([{"name":"sub","dir":true},{"name":"Zdir","dir":true},)"
            R"({"name":".hidden","dir":false},{"name":"A.txt","dir":false},{"name":"ab","dir":false},)"
            R"({"name":"abc","dir":false},{"name":"b.txt","dir":false},{"name":"link-to-sub","dir":false},)"
            R"({"name":"zebra","dir":false},{"name":"Zed","dir":false},)"
            "{\"name\":\"\xC3\xA4" "a\",\"dir\":false},{\"name\":\"\xC3\x84" "b\",\"dir\":false}]");
}

// A folder holding names that look alike to a person: each listed name, joined
// to the folder's text, reaches its own file in every command.
TEST_F(FileCommands, ListedNamesThatAreNotTextReachTheirOwnFiles) {
  const string folder = root / "d\xE9";
  mkdir(folder.c_str(), 0755);
  grants->add_folder(folder);
  // Four different files that a person may see as alike: bytes E9 and E8, a real U+FFFD, and UTF-8
  // é.
  const string names[] = {"caf\xE9.txt", "caf\xE8.txt", "caf\xEF\xBF\xBD.txt", "caf\xC3\xA9.txt"};
  for (const string& name : names) files_test::write_bytes(folder + "/" + name, "was " + name);
  mkdir((folder + "/sub\xE9").c_str(), 0755);

  const string folder_text = path_to_text(folder);
  CommandAnswer listed = call("ov_list_dir", {{"path", folder_text}});
  ASSERT_EQ(listed.kind, CommandAnswer::Kind::json) << listed.error;
  // Four files plus the folder, which is sorted first.
  ASSERT_EQ(listed.value.size(), std::size(names) + 1);
  EXPECT_EQ(listed.value[0].dump(), "{\"name\":\"sub" + path_to_text("\xE9") + "\",\"dir\":true}");

  // Every byte but letters, digits and '.' is escaped, '/' included, so the header is plain ASCII
  // whatever the path holds.
  auto percent_encoded = [](const string& text) {
    string out;
    for (unsigned char c : text) {
      char hex[4];
      std::snprintf(hex, sizeof hex, "%%%02X", c);
      out += std::isalnum(c) || c == '.' ? string(1, static_cast<char>(c)) : string(hex);
    }
    return out;
  };
  // Starts at 1 to skip the folder entry; each name is read, stat-ed and rewritten through its
  // listed text.
  for (std::size_t i = 1; i < listed.value.size(); ++i) {
    const string text = folder_text + "/" + listed.value[i]["name"].get<string>();
    Result<string> path = path_from_text(text);
    ASSERT_TRUE(path) << text;
    // The raw name is the decoded path after the folder and its '/', and it tells which file's
    // content to expect.
    const string name = path->substr(folder.size() + 1);
    EXPECT_EQ(whole(call("ov_read_file", {{"path", text}})), "was " + name);
    EXPECT_EQ(call("ov_stat", {{"path", text}}).value["size"], ("was " + name).size());
    EXPECT_EQ(json_of(write(percent_encoded(text), "now " + name)), "null");
  }
  // Each file got its own new content, so no two listed names led to the same file.
  for (const string& name : names) EXPECT_EQ(files_test::read_bytes(folder + "/" + name), "now " + name) << name;
  EXPECT_EQ(json_of(write(percent_encoded(folder_text + "/sub" + path_to_text("\xE9") + "/new.txt"), "new")), "null");
  EXPECT_EQ(files_test::read_bytes(folder + "/sub\xE9/new.txt"), "new");
  // new.txt went into the subfolder, so the folder still holds its five entries.
  EXPECT_EQ(files_test::names_in(folder).size(), std::size(names) + 1);

  // The name a person sees (U+FFFD) is the real U+FFFD file only, and text
  // whose escapes spell a character is refused in every command.
  EXPECT_EQ(whole(call("ov_read_file", {{"path", folder_text + "/caf\xEF\xBF\xBD.txt"}})), "now caf\xEF\xBF\xBD.txt");
  // The escapes for C3 and A9 would together make valid UTF-8 é, so path_from_text refuses them
  // wherever a path is taken.
  const string spelled = folder_text + "/caf" + path_to_text("\xC3") + path_to_text("\xA9") + ".txt";
  EXPECT_EQ(call("ov_read_file", {{"path", spelled}}).error, path_text_error);
  EXPECT_EQ(call("ov_stat", {{"path", spelled}}).error, path_text_error);
  EXPECT_EQ(call("ov_list_dir", {{"path", spelled}}).error, path_text_error);
  EXPECT_EQ(write(percent_encoded(spelled), "x").error, path_text_error);
  EXPECT_EQ(files_test::read_bytes(folder + "/caf\xC3\xA9.txt"), "now caf\xC3\xA9.txt");
}

TEST_F(FileCommands, ListTheFolderOfTheExample) {
  grants->add_folder(root / "plans");
  mkdir((root / "plans").c_str(), 0755);
  for (const char* name : {"b.txt", "A.txt", ".hidden"}) files_test::write_bytes(root / (string("plans/") + name), "");
  mkdir((root / "plans/sub").c_str(), 0755);
  // The trailing slash opens the same folder; an empty subfolder lists as "[]".
  EXPECT_EQ(json_of(call("ov_list_dir", {{"path", root / "plans/"}})),
            R"([{"name":"sub","dir":true},{"name":".hidden","dir":false},)"
            R"({"name":"A.txt","dir":false},{"name":"b.txt","dir":false}])");
  EXPECT_EQ(json_of(call("ov_list_dir", {{"path", root / "plans/sub"}})), "[]");
}

TEST_F(FileCommands, ListErrors) {
  grants->add_folder(root.path());
  files_test::write_bytes(root / "file", "");
  EXPECT_EQ(call("ov_list_dir", {{"path", root / "missing"}}).error, "not_found: No such file or directory (os error 2)");
  // ENOENT carries the not_found prefix, while ENOTDIR has none.
  EXPECT_EQ(call("ov_list_dir", {{"path", root / "file"}}).error, "Not a directory (os error 20)");
}

TEST(FileCommandsWithoutState, ReportTheMissingState) {
  CommandTable table;
  FakeDialogs dialogs;
  register_file_commands(table, std::make_shared<States>(), dialogs);
  for (const char* name : {"ov_open_dialog", "ov_save_dialog", "ov_open_folder_dialog", "ov_read_file", "ov_write_file",
                           "ov_stat", "ov_list_dir"}) {
    // Both path and opts are supplied, so nothing but the missing grants can fail.
    CommandRequest request{name, "main", {{"path", "/a"}, {"opts", json::object()}}, std::nullopt};
    // prepare finds each command and runs its handler, whose first step, the grants lookup, gives
    // the error before options or path are read.
    auto prepared = table.prepare(request);
    ASSERT_TRUE(prepared) << name;
    EXPECT_EQ(prepared->error(), "state not managed") << name;
  }
}

}  // namespace

/*
 * Tests grant keys, the Grants store and the grants.json format. Most tests use a Grants with no
 * file to check which byte paths it covers. Tests that pass a TempFolder to Grants::load also read
 * the written file back, either byte for byte or by reloading it, to check the saved layout,
 * whole-file replacement and the limits. Many paths are built from raw bytes that are not UTF-8,
 * to show that keys compare as bytes and survive a save and a reload.
 */
#include "files/grants.h"

#include <unistd.h>

#include <thread>

#include <gtest/gtest.h>

#include "files/path_text.h"
#include "files/test_support.h"

namespace {

using files_test::TempFolder;
using std::nullopt;
using std::optional;
using std::string;

// Used to build names that look alike on display but must stay distinct from names holding bytes
// that are not text.
const char* const replacement = "\xEF\xBF\xBD";

// Each case pairs a path with its expected key or none. Trailing "/" is stripped and nothing else
// in the text is normalised. Only a ".." component, a NUL, a relative path or the root is refused.
TEST(GrantKey, TextRule) {
  struct Case {
    string path;
    optional<string> key;
  } cases[] = {
      {"/home/user/plans", "/home/user/plans"},
      {"/home/user/plans/", "/home/user/plans"},
      {"/home/user/plans//", "/home/user/plans"},
      // "\\" is an ordinary byte of a name.
      {"/a\\", "/a\\"},
      {"/a\\/", "/a\\"},
      {"/a/\\/\\", "/a/\\/\\"},
      {"/\\", "/\\"},
      // The text as written: "//" and "." stay inside the key.
      {"/a//b/", "/a//b"},
      {"/a/./b", "/a/./b"},
      {"/a/.", "/a/."},
      {"/a/..b", "/a/..b"},
      {"/a/...", "/a/..."},
      {"/a/../b", nullopt},
      {"/a/..", nullopt},
      {"/..", nullopt},
      {"/a/../", nullopt},
      {"/", nullopt},
      {"//", nullopt},
      {"", nullopt},
      {"plans/a.dxf", nullopt},
      {"./a", nullopt},
      {"a/../b", nullopt},
      {"\\a", nullopt},
      {string("/a\0/b", 5), nullopt},
      {string("/a\0", 3), nullopt},
      // Bytes that are not UTF-8 are the name's like any other.
      {"/a/\xFF.dxf", "/a/\xFF.dxf"},
      {"/\xE2\x82", "/\xE2\x82"},
      {"/\xE2\x82x", "/\xE2\x82x"},
      {"/\xED\xA0\x80", "/\xED\xA0\x80"},  // a surrogate
      {"/\xC0\xAF", "/\xC0\xAF"},          // an overlong "/" is no separator
      {"/a/\xFF/", "/a/\xFF"},
      {"/a\xFF/../b", nullopt},
      {"/\xF0\x9F\x98\x80", "/\xF0\x9F\x98\x80"},
      {string("/a/") + replacement, string("/a/") + replacement},  // U+FFFD itself is text
  };
  // The path is streamed with each failure so the case that broke is named.
  for (const Case& c : cases) EXPECT_EQ(grant_key(c.path), c.key) << c.path;
}

TEST(Grants, AllowsByFileOrByFolderOnText) {
  // No file, so this store never writes.
  Grants grants(nullopt);
  grants.add_folder("/home/user/plans");
  grants.add_file("/home/user/notes.txt");
  struct Case {
    string path;
    bool allowed;
  } cases[] = {
      {"/home/user/plans", true},
      {"/home/user/plans/", true},
      {"/home/user/plans\\", false},  // a sibling of the folder
      {"/home/user/plans/x/y.dxf", true},
      {"/home/user/plans/.hidden", true},
      {"/home/user/notes.txt", true},
      {"/home/user/notes.txt/", true},
      {"/home/user/notes.txt\\", false},  // another file
      {"/home/user/plans\\/a.dxf", false},
      {"/home/user/plans2/a.dxf", false},
      {"/home/user/plansa", false},
      {"/home/user/plans/../plans/a.dxf", false},
      {"/home/user/plans/x/..", false},
      {"/home/user//plans/a.dxf", false},
      {"/home/user/./plans/a.dxf", false},
      {"/home/user/notes.txt/x", false},
      {"/home/user", false},
      {"/home", false},
      {"/", false},
      {"plans/a.dxf", false},
      {"home/user/plans/a.dxf", false},
      {"", false},
      {string("/home/user/plans/a.dxf\0/etc/passwd", 34), false},
      {string("/home/user/notes.txt\0", 21), false},
  };
  // Each path goes through both allows and check, which must agree.
  for (const Case& c : cases) {
    EXPECT_EQ(grants.allows(c.path), c.allowed) << c.path;
    Result<string> checked = grants.check(c.path);
    if (c.allowed) {
      // check succeeds for every allowed case, including those with a trailing slash.
      ASSERT_TRUE(checked) << c.path;
      EXPECT_EQ(*checked, c.path);  // unchanged, not the key
    } else {
      // The text is spelled out in full so a change to not_allowed_text shows up here.
      EXPECT_EQ(checked.error(), "not_allowed: the app can reach only files you opened or saved, or folders you chose");
    }
  }
}

// Two different byte paths never share a grant, however alike they look.
TEST(Grants, NamesThatAreNotTextAreGrantedAsTheirOwnBytes) {
  // Keys holding bytes that are not UTF-8 are stored and matched as those bytes.
  Grants grants(nullopt);
  grants.add_opened("/h/\xFF.dxf");
  grants.add_folder("/h/\xFE");
  grants.add_opened("/h/set\xFF/a.ovsheets");  // its folder too
  // Most recently granted first: the sheet set was opened after the first file.
  EXPECT_EQ(grants.list().files, (std::vector<string>{"/h/set\xFF/a.ovsheets", "/h/\xFF.dxf"}));
  // The set's folder comes from add_opened and sits in front of the folder added before it.
  EXPECT_EQ(grants.list().dirs, (std::vector<string>{"/h/set\xFF", "/h/\xFE"}));
  struct Case {
    string path;
    bool allowed;
  } cases[] = {
      {"/h/\xFF.dxf", true},
      {"/h/\xFE.dxf", false},
      {string("/h/") + replacement + ".dxf", false},
      {"/h/\xFE/a", true},
      {"/h/\xFE\xFE/a", false},
      {"/h/\xFF/a", false},
      {string("/h/") + replacement + "/a", false},
      {"/h/set\xFF/other.dxf", true},
      {"/h/set\xFE/other.dxf", false},
  };
  // A path one byte off, or holding the replacement bytes where the granted name has another byte,
  // is refused.
  for (const Case& c : cases) EXPECT_EQ(grants.allows(c.path), c.allowed) << c.path;

  // A name that really holds U+FFFD is text like any other, and only itself.
  grants.add_file(string("/h/") + replacement + ".dxf");
  // Granting the name with the replacement character covers that name alone. The byte name it
  // resembles stays refused.
  EXPECT_TRUE(grants.allows(string("/h/") + replacement + ".dxf"));
  EXPECT_FALSE(grants.allows("/h/\xFE.dxf"));
}

// The page names a path by its text; text no path is given as is refused.
TEST(Grants, CheckTextTakesThePagesText) {
  Grants grants(nullopt);
  grants.add_folder("/h/d\xE9");
  grants.add_file("/h/\xC3\xA9");
  // check_text turns the page text back into bytes and returns those bytes, not the text it was
  // given.
  EXPECT_EQ(*grants.check_text(path_to_text("/h/d\xE9/x\xE8")), "/h/d\xE9/x\xE8");
  // A UTF-8 path is its own page text.
  EXPECT_EQ(*grants.check_text("/h/\xC3\xA9"), "/h/\xC3\xA9");
  // A folder that differs in one byte of its name is refused with not_allowed, not with a
  // conversion error.
  EXPECT_EQ(grants.check_text(path_to_text("/h/d\xE8/x")).error(), not_allowed_text);
  // The bytes of "é" as two escapes name no path the shell gives.
  EXPECT_EQ(grants.check_text(path_to_text("/h/\xC3") + path_to_text("\xA9")).error(), path_text_error);
}

// A folder whose name ends in "\\" is granted as itself, not as its sibling.
TEST(Grants, BackslashIsPartOfTheName) {
  Grants grants(nullopt);
  // The folder's key keeps its trailing backslash.
  grants.add_folder("/h/x\\");
  grants.add_file("/h/notes.txt");
  EXPECT_EQ(grants.list().dirs, std::vector<string>{"/h/x\\"});
  // Only a "/" after the backslash leads into the folder.
  EXPECT_TRUE(grants.allows("/h/x\\/a.dxf"));
  EXPECT_TRUE(grants.allows("/h/x\\"));
  // The name without the backslash is a sibling, not the folder.
  EXPECT_FALSE(grants.allows("/h/x/a.dxf"));
  EXPECT_FALSE(grants.allows("/h/x"));
  EXPECT_FALSE(grants.allows("/h/notes.txt\\"));
  // Two backslashes make yet another name.
  EXPECT_FALSE(grants.allows("/h/x\\\\"));
}

TEST(Grants, PathsWithoutKeyAreNeverGrantedNorWritten) {
  // A real data folder, so any save would create grants.json.
  TempFolder data;
  auto grants = Grants::load(data.path());
  // None of these paths has a key: the root forms, relative paths, a ".." component and the empty
  // path.
  for (const char* path : {"/", "//", "plans/a.dxf", "/a/../b.ovsheets", "x.ovsheets", ""}) {
    grants->add_file(path);
    grants->add_folder(path);
    grants->add_opened(path);
  }
  EXPECT_TRUE(grants->list().files.empty());
  EXPECT_TRUE(grants->list().dirs.empty());
  // No add ever reached save, so the file was never created.
  EXPECT_FALSE(files_test::exists(data / "grants.json"));
}

TEST(Grants, RegrantMovesToFront) {
  Grants grants(nullopt);
  grants.add_file("/a");
  grants.add_file("/b");
  grants.add_file("/c");
  // Moves "/a" to the front while the list stays at three entries.
  grants.add_file("/a/");  // same key as /a
  grants.add_folder("/d1");
  grants.add_folder("/d2");
  grants.add_folder("/d1");
  EXPECT_EQ(grants.list().files, (std::vector<string>{"/a", "/c", "/b"}));
  EXPECT_EQ(grants.list().dirs, (std::vector<string>{"/d1", "/d2"}));
}

// One past each limit, so the first of each series, the least recently granted, falls off.
TEST(Grants, LimitsDropTheLeastRecent) {
  TempFolder data;
  auto grants = Grants::load(data.path());
  // 1001 distinct files and 101 distinct folders, numbered from 0.
  for (int i = 0; i <= 1000; ++i) grants->add_file("/f/" + std::to_string(i));
  for (int i = 0; i <= 100; ++i) grants->add_folder("/d/" + std::to_string(i));

  GrantList list = grants->list();
  ASSERT_EQ(list.files.size(), 1000u);
  ASSERT_EQ(list.dirs.size(), 100u);
  // The front is the newest. The back is "/f/1" because "/f/0" was dropped.
  EXPECT_EQ(list.files.front(), "/f/1000");
  EXPECT_EQ(list.files.back(), "/f/1");
  EXPECT_EQ(list.dirs.back(), "/d/1");
  // A dropped file is no longer allowed.
  EXPECT_FALSE(grants->allows("/f/0"));
  EXPECT_TRUE(grants->allows("/f/1"));
  // A dropped folder no longer covers its contents.
  EXPECT_FALSE(grants->allows("/d/0/x"));
  EXPECT_TRUE(grants->allows("/d/1/x"));

  // A folder grant still covers a file that fell off the file list.
  grants->add_folder("/f");
  EXPECT_TRUE(grants->allows("/f/0"));

  // Reloading reads the file saved after the last add, so it must match the lists in memory, order
  // included.
  auto reloaded = Grants::load(data.path());
  EXPECT_EQ(reloaded->list().files, grants->list().files);
  EXPECT_EQ(reloaded->list().dirs, grants->list().dirs);
}

TEST(Grants, SavedCompactInOrderCreatingFolders) {
  TempFolder base;
  // Two levels that do not exist yet, so save must create them.
  std::string data = base / "share/com.orvane.draxel";
  auto grants = Grants::load(data);
  // A quote in the name tests JSON escaping.
  grants->add_file("/home/user/a \"q\".dxf");
  grants->add_folder("/home/user/plans");
  grants->add_file("/home/user/\xC3\xA4.dxf");
  // Compact, files before dirs, newest file first, with quotes escaped and UTF-8 bytes written as
  // they are.
  EXPECT_EQ(files_test::read_bytes(data + "/grants.json"),
            "{\"files\":[\"/home/user/\xC3\xA4.dxf\",\"/home/user/a \\\"q\\\".dxf\"],\"dirs\":[\"/home/user/plans\"]}");
}

// Keys that are not UTF-8 are stored as U+0000 and their page text: an older
// version reads them as paths holding NUL, which it never matches.
TEST(Grants, KeysThatAreNotTextAreSavedBehindNulAndComeBack) {
  TempFolder base;
  std::string data = base / "data";
  auto grants = Grants::load(data);
  // The first file and the folder hold a byte that is not UTF-8. The last file is UTF-8.
  grants->add_file("/h/caf\xE9.txt");
  grants->add_folder("/h/d\xE9");
  grants->add_file("/h/caf\xC3\xA9.txt");
  const string saved = files_test::read_bytes(data + "/grants.json");
  EXPECT_EQ(saved, "{\"files\":[\"/h/caf\xC3\xA9.txt\",\"\\u0000/h/caf" + path_to_text("\xE9") +
                       ".txt\"],\"dirs\":[\"\\u0000/h/d" + path_to_text("\xE9") + "\"]}");

  // Reloading turns each escaped entry back into its bytes.
  auto reloaded = Grants::load(data);
  EXPECT_EQ(reloaded->list().files, grants->list().files);
  EXPECT_EQ(reloaded->list().dirs, grants->list().dirs);
  EXPECT_TRUE(reloaded->allows("/h/caf\xE9.txt"));
  EXPECT_TRUE(reloaded->allows("/h/d\xE9/plan.dxf"));
  // A different byte in the same place is still refused after the reload.
  EXPECT_FALSE(reloaded->allows("/h/caf\xE8.txt"));
  EXPECT_FALSE(reloaded->allows("/h/d\xE8/plan.dxf"));
  // Nor does the entry's own text name a path.
  EXPECT_FALSE(reloaded->allows(string("\0/h/caf", 7) + path_to_text("\xE9") + ".txt"));
  // The unescaped page text is a different byte path and is refused as well.
  EXPECT_FALSE(reloaded->allows("/h/caf" + path_to_text("\xE9") + ".txt"));
}

TEST(Grants, SavedByReplacingTheFileNeverRewritingItInPlace) {
  TempFolder base;
  std::string data = base / "data";
  auto grants = Grants::load(data);
  // The first save creates grants.json.
  grants->add_file("/a");
  // A second name for the old file keeps the old bytes only if the new ones
  // went to a new file renamed over it.
  ASSERT_EQ(::link((data + "/grants.json").c_str(), (base / "before.json").c_str()), 0);
  // This save must go to a new file renamed over the old one.
  grants->add_file("/b");
  // The linked name still shows the first save, so the old file was not rewritten. The current
  // name shows both grants.
  EXPECT_EQ(files_test::read_bytes(base / "before.json"), "{\"files\":[\"/a\"],\"dirs\":[]}");
  EXPECT_EQ(files_test::read_bytes(data + "/grants.json"), "{\"files\":[\"/b\",\"/a\"],\"dirs\":[]}");
}

TEST(Grants, SaveFailuresAreIgnored) {
  TempFolder base;
  files_test::write_bytes(base / "file", "x");
  // The data folder cannot be made: a file stands where a folder should be.
  auto grants = Grants::load(base / "file/data");
  // The grant holds in memory even though saving failed.
  grants->add_file("/a");
  EXPECT_TRUE(grants->allows("/a"));
}

TEST(Grants, WithoutDataFolderLiveInMemory) {
  // No data folder, so nothing is saved.
  auto grants = Grants::load(nullopt);
  grants->add_opened("/home/user/set/x.ovsheets");
  // The sheet set granted its folder, so another file in that folder is allowed.
  EXPECT_TRUE(grants->allows("/home/user/set/other.dxf"));
}

TEST(Grants, SheetSetGrantsItsFolder) {
  struct Case {
    string opened;
    std::vector<string> dirs;
  } cases[] = {
      {"/home/user/set/A.OVSHEETS", {"/home/user/set"}},
      {"/home/user/set/b.OvSheets", {"/home/user/set"}},
      {"/home/user/set/..ovsheets", {"/home/user/set"}},
      {"/home/user/set/./c.ovsheets", {"/home/user/set"}},
      {"/home/user/set//d.ovsheets/", {"/home/user/set"}},
      {"/home/user/set/.ovsheets", {}},
      {"/home/user/set/a.ovsheet", {}},
      {"/home/user/set/a.ovsheetsx", {}},
      {"/home/user/set/a.ovsheets.bak", {}},
      {"/home/user/set/ovsheets", {}},
      {"/home/user/set/a.ov\xFFheets", {}},  // 8 bytes, not UTF-8
      {"/a.ovsheets", {}},                   // the root is never granted
  };
  // A fresh store for each case, so grants never carry over from one case to the next.
  for (const Case& c : cases) {
    Grants grants(nullopt);
    grants.add_opened(c.opened);
    std::vector<string> files;
    // The expected file list is the opened path's key, so a trailing "/" is expected to be gone.
    if (auto key = grant_key(c.opened)) files.push_back(*key);
    EXPECT_EQ(grants.list().files, files) << c.opened;
    // The folder is granted only when the last dot is not leading and is followed by exactly
    // "ovsheets" in any ASCII case.
    EXPECT_EQ(grants.list().dirs, c.dirs) << c.opened;
  }
  // Saving a sheet set grants only the file.
  Grants grants(nullopt);
  // add_file never grants a folder, even for a sheet set.
  grants.add_file("/home/user/set/x.ovsheets");
  EXPECT_TRUE(grants.list().dirs.empty());
}

// Covers the object form and the array form, then many malformed texts, each of which must give
// none rather than a partial list. The deeply nested case is also expected to give none.
TEST(ParseGrants, AcceptedAndRefusedFiles) {
  using List = std::vector<string>;
  struct Case {
    string text;
    optional<std::pair<List, List>> lists;
  } cases[] = {
      {R"({"files":["/a"],"dirs":["/d"]})", {{{"/a"}, {"/d"}}}},
      {R"({"dirs":["/d"],"files":["/a"]})", {{{"/a"}, {"/d"}}}},
      {" \n{\"files\":[],\"extra\":{\"x\":[1,{}]},\"dirs\":[\"/d\"]}\r\n\t ", {{{}, {"/d"}}}},
      {R"([["/a","/b"],["/d"]])", {{{"/a", "/b"}, {"/d"}}}},
      // Taken as they stand: not validated, normalised or de-duplicated.
      {R"({"files":["/a","/a","rel/x",""],"dirs":["/d/"]})", {{{"/a", "/a", "rel/x", ""}, {"/d/"}}}},
      {R"({"files":["/a"],"files":["/b"],"dirs":[]})", nullopt},
      {R"({"files":[],"dirs":[],"x":1,"x":2})", nullopt},
      {R"({"files":[],"dirs":[],"x":{"y":1,"y":2}})", nullopt},
      {R"({"files":["/a",1],"dirs":[]})", nullopt},
      {R"({"files":[],"dirs":[null]})", nullopt},
      {R"({"files":[["/a"]],"dirs":[]})", nullopt},
      {R"({"files":["/a"]})", nullopt},
      {R"({"dirs":[]})", nullopt},
      {R"({"files":null,"dirs":[]})", nullopt},
      {R"({"files":"/a","dirs":[]})", nullopt},
      {R"({"files":[],"dirs":[]} x)", nullopt},
      {R"({"files":[],"dirs":[]}{})", nullopt},
      {R"({"files":[],"dirs":[]},)", nullopt},
      {R"([["/a"]])", nullopt},
      {R"([["/a"],[],[]])", nullopt},
      {R"([["/a"],{}])", nullopt},
      {R"("files")", nullopt},
      {"null", nullopt},
      {"", nullopt},
      {R"({"files":["/a"],"dirs":[])", nullopt},
      {R"({"files":['/a'],"dirs":[]})", nullopt},
      {"{\"files\":[\"/\xFF\"],\"dirs\":[]}", nullopt},
      // U+0000 leads the page text of a path that is not UTF-8; an entry whose
      // text names no path is left out, one that is UTF-8 after all is taken.
      {"{\"files\":[\"\\u0000/a" + path_to_text("\xFF") + "\",\"/b\"],\"dirs\":[\"\\u0000/d" +
           path_to_text("\xE9") + "\"]}",
       {{{"/a\xFF", "/b"}, {"/d\xE9"}}}},
      {"{\"files\":[\"\\u0000/a" + path_to_text("\xC3") + path_to_text("\xA9") + "\",\"/b\"],\"dirs\":[]}",
       {{{"/b"}, {}}}},
      {R"({"files":["\u0000/plain","\u0000\u0000/x"],"dirs":[]})", {{{"/plain", string("\0/x", 3)}, {}}}},
      {R"({"files":["/a\u0000b"],"dirs":[]})", {{{string("/a\0b", 4)}, {}}}},
      {R"({"files":["/a"],"dirs":[],"x":)" + string(200000, '[') + string(200000, ']') + "}", nullopt},
  };
  // Presence is asserted first, so the lists are compared only when both sides have them.
  for (const Case& c : cases) {
    optional<GrantList> parsed = parse_grants(c.text);
    ASSERT_EQ(parsed.has_value(), c.lists.has_value()) << c.text;
    if (!parsed) continue;
    EXPECT_EQ(parsed->files, c.lists->first) << c.text;
    EXPECT_EQ(parsed->dirs, c.lists->second) << c.text;
  }
}

TEST(Grants, MalformedFileStartsEmptyAndIsRewrittenWhole) {
  TempFolder data;
  // Duplicate "files" members make the text malformed, so neither listed grant may apply.
  files_test::write_bytes(data / "grants.json", R"({"files":["/old"],"files":["/older"],"dirs":["/d"]})");
  auto grants = Grants::load(data.path());
  EXPECT_FALSE(grants->allows("/old"));
  EXPECT_FALSE(grants->allows("/d/x"));
  // The first add replaces the malformed file whole with the current lists.
  grants->add_file("/new");
  EXPECT_EQ(files_test::read_bytes(data / "grants.json"), R"({"files":["/new"],"dirs":[]})");

  // The array form is read as well.
  files_test::write_bytes(data / "grants.json", R"([["/a"],["/d"]])");
  EXPECT_TRUE(Grants::load(data.path())->allows("/d/x"));
  // A folder without grants.json gives empty lists.
  EXPECT_TRUE(Grants::load(data / "missing")->list().files.empty());
}

// Four threads each add 100 distinct files, 400 in all, which stays under the limit, so none are
// dropped.
TEST(Grants, ConcurrentGrantsAllLandAndTheFileStaysWhole) {
  TempFolder data;
  auto grants = Grants::load(data.path());
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < 100; ++i) {
        grants->add_file("/t" + std::to_string(t) + "/" + std::to_string(i));
        // A read between writes, so allows contends for the same lock.
        grants->allows("/t0/0");
      }
    });
  for (std::thread& thread : threads) thread.join();
  // Every add landed.
  EXPECT_EQ(grants->list().files.size(), 400u);
  // The file parses and matches memory, order included, because the last save ran after the last
  // add, under the lock.
  auto saved = parse_grants(files_test::read_bytes(data / "grants.json"));
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->files, grants->list().files);
}

}  // namespace

// Versions, signatures made by the real minisign tool, and packages unpacked and
// swapped into place on a real file system.

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>

#include <gtest/gtest.h>
#include <sodium.h>

#include "core/program.h"
#include "updates/minisign.h"
#include "updates/package.h"
#include "updates/testing/support.h"
#include "updates/version.h"

namespace {

using namespace updates_test;

// Each adjacent pair is parsed and compared both ways. The list covers numeric identifiers below
// alphanumeric ones, numbers compared by value (beta.2 < beta.11), and a shorter identifier list
// below a longer one with the same start. It also covers any pre-release below its release and
// core fields compared as numbers (1.2.0 < 1.10.0). The last entry is the largest value that fits
// in 64 bits.
TEST(Version, OrdersAsSemanticVersions) {
  // Each is below the next.
  const char* ascending[] = {"0.9.9",       "1.0.0-0.3.7",  "1.0.0-alpha", "1.0.0-alpha.1", "1.0.0-alpha.beta",
                             "1.0.0-beta",  "1.0.0-beta.2", "1.0.0-beta.11", "1.0.0-rc.1",  "1.0.0",
                             "1.0.1",       "1.2.0",        "1.10.0",      "2.0.0",         "18446744073709551615.0.0"};
  for (std::size_t i = 0; i + 1 < std::size(ascending); ++i) {
    auto low = parse_version(ascending[i]), high = parse_version(ascending[i + 1]);
    ASSERT_TRUE(low && high) << ascending[i] << " / " << ascending[i + 1];
    EXPECT_LT(*low, *high) << ascending[i] << " < " << ascending[i + 1];
    EXPECT_GT(*high, *low);
  }
  // Build metadata after + takes no part in ordering or equality.
  EXPECT_EQ(*parse_version("1.0.0+build.5"), *parse_version("1.0.0"));
}

TEST(Version, RefusesWhatIsNotOne) {
  // Each text must be refused: too few or too many fields, a prefix or surrounding spaces, or
  // leading zeros in a number or numeric pre-release identifier. So must empty pre-release or
  // build parts, non-ASCII identifiers, a minus sign, letters in a number field, and a major one
  // past the 64-bit maximum or far beyond it.
  for (const char* text : {"", "1", "1.0", "1.0.0.0", "v1.0.0", " 1.0.0", "1.0.0 ", "01.0.0", "1.00.0", "1.0.0-",
                           "1.0.0-01", "1.0.0-a..b", "1.0.0+", "1.0.0-é", "-1.0.0", "1.0.x",
                           "18446744073709551616.0.0", "99999999999999999999999999.0.0", "latest"})
    EXPECT_FALSE(parse_version(text)) << text;
}

// A token counts only when it is exactly version:<text>, separated by tab or space, so
// "myversion:" and "versions:" do not match. A repeated identical value is no conflict. Differing
// values set `conflicting`, with the last one found reported. An empty value still counts as a
// version.
TEST(VersionBinding, TheTrustedCommentNamesAtMostOneVersion) {
  struct Case {
    const char* comment;
    std::optional<std::string> version;
    bool conflicting;
  } cases[] = {
      {"timestamp:1700000000\tfile:draxel.tar.gz\thashed", std::nullopt, false},
      {"version:0.5.0", "0.5.0", false},
      {"timestamp:1\tversion:0.5.0 file:x", "0.5.0", false},
      {"version:0.5.0 version:0.5.0", "0.5.0", false},
      {"version:0.5.0\tversion:0.3.0", "0.3.0", true},
      {"myversion:0.3.0 versions:1", std::nullopt, false},
      {"version:", "", false},
  };
  for (const Case& c : cases) {
    CommentVersion found = comment_version(c.comment);
    EXPECT_EQ(found.version, c.version) << c.comment;
    EXPECT_EQ(found.conflicting, c.conflicting) << c.comment;
  }
}

// The claims are, in order, the offered version, the running one, the package's version file text
// and the signed trusted comment. The package text must equal the offered text exactly, so
// 0.5.0+b2 is refused for 0.5.0+b1 though the two rank equal. It must also rank above the running
// version. A version named in the comment must match the offered one, and a running version that
// does not parse is refused.
TEST(VersionBinding, ThePackageMustHoldTheOfferedNewerVersion) {
  struct Case {
    const char* what;
    VersionClaims claims;
    std::optional<std::string> error;
  } cases[] = {
      {"bound", {"0.5.0", "0.4.0", "0.5.0", "timestamp:1\tversion:0.5.0"}, std::nullopt},
      {"comment without a version", {"0.5.0", "0.4.0", "0.5.0", "timestamp:1\tfile:x"}, std::nullopt},
      {"pre-release over its predecessor", {"0.5.0-rc.1", "0.4.0", "0.5.0-rc.1", ""}, std::nullopt},
      {"old package offered as new", {"9.9.9", "0.4.0", "0.3.0", ""},
       "the package holds version 0.3.0, not the offered 9.9.9"},
      {"running package offered as new", {"0.5.0", "0.4.0", "0.4.0", ""},
       "the package holds version 0.4.0, not the offered 0.5.0"},
      {"no version file", {"0.5.0", "0.4.0", std::nullopt, ""}, "the package does not say its version"},
      {"empty version file", {"0.5.0", "0.4.0", "", ""}, "the package holds version , not the offered 0.5.0"},
      {"same text, other build", {"0.5.0+b1", "0.4.0", "0.5.0+b2", ""}, "the package holds version 0.5.0+b2, not the offered 0.5.0+b1"},
      {"downgrade, honestly offered", {"0.3.0", "0.4.0", "0.3.0", "version:0.3.0"},
       "the package's version 0.3.0 is not newer than the running 0.4.0"},
      {"reinstall", {"0.4.0", "0.4.0", "0.4.0", ""}, "the package's version 0.4.0 is not newer than the running 0.4.0"},
      {"signed for another version", {"0.5.0", "0.4.0", "0.5.0", "timestamp:1\tversion:0.3.0"},
       "the signature is for version 0.3.0, not the offered 0.5.0"},
      {"signed for two versions", {"0.5.0", "0.4.0", "0.5.0", "version:0.5.0 version:0.3.0"},
       "the signature names more than one version"},
      {"running version unreadable", {"0.5.0", "dev", "0.5.0", ""}, "the running version dev is not a version"},
  };
  for (const Case& c : cases) EXPECT_EQ(version_mismatch(c.claims), c.error) << c.what;
}

// Both key pairs are made once for the whole suite by running the minisign tool. The folder sits
// behind a static pointer because suite set-up and tear-down are static. Key b serves to show that
// a signature under another key is refused.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    folder_ = new TempFolder;
    ASSERT_TRUE((Signer{folder_->path(), "a"}.make())) << "minisign could not make a key";
    ASSERT_TRUE((Signer{folder_->path(), "b"}.make()));
  }
  static void TearDownTestSuite() { delete folder_; }
  Signer a() const { return Signer{folder_->path(), "a"}; }
  Signer b() const { return Signer{folder_->path(), "b"}; }
  static TempFolder* folder_;
};
TempFolder* Signatures::folder_ = nullptr;

// The same key and id must come from the bare base64 line and from the whole .pub file with its
// untrusted-comment line. The refused inputs are empty or blank text, non-base64 text, the line
// missing its first four characters, and the file followed by an extra line.
TEST_F(Signatures, KeyIsTheBase64LineOrTheWholeFile) {
  auto line = parse_signing_key(a().public_line());
  auto file = parse_signing_key(read_file(a().pub()));
  ASSERT_TRUE(line) << line.error();
  ASSERT_TRUE(file) << file.error();
  EXPECT_EQ(line->key, file->key);
  EXPECT_EQ(line->id, file->id);
  for (std::string bad : {std::string(), std::string("   "), std::string("not base64!"), a().public_line().substr(4),
                          std::string("untrusted comment: x\n") + a().public_line() + "\nextra"})
    EXPECT_EQ(parse_signing_key(bad).error(), "the public key is not a minisign public key") << bad;
}

// Both minisign modes are covered: the default, which signs a hash of the package, and legacy,
// which signs the bytes themselves.
TEST_F(Signatures, HoldOnlyForTheSignedBytesAndKey) {
  const std::string package = make_package({file("orvane-desktop", "#!/bin/sh\n", 0755)});
  const SigningKey key_a = *parse_signing_key(a().public_line());
  const SigningKey key_b = *parse_signing_key(b().public_line());
  const std::string hashed = a().sign(package);
  const std::string legacy = a().sign(package, /*legacy=*/true);
  ASSERT_FALSE(hashed.empty());

  EXPECT_TRUE(verify_signature(key_a, hashed, package));
  EXPECT_TRUE(verify_signature(key_a, legacy, package));
  // The trusted comment comes back once it is proven.
  auto named = verify_signature(key_a, a().sign(package, false, "timestamp:1\tversion:0.5.0"), package);
  ASSERT_TRUE(named) << named.error();
  EXPECT_EQ(*named, "timestamp:1\tversion:0.5.0");
  // Feeds may carry the file's text base64-encoded.
  std::string wrapped(sodium_base64_ENCODED_LEN(hashed.size(), sodium_base64_VARIANT_ORIGINAL), '\0');
  sodium_bin2base64(wrapped.data(), wrapped.size(), reinterpret_cast<const unsigned char*>(hashed.data()),
                    hashed.size(), sodium_base64_VARIANT_ORIGINAL);
  wrapped.resize(wrapped.size() - 1);
  EXPECT_TRUE(verify_signature(key_a, wrapped, package));

  std::string tampered = package;
  // Flipping the low bit of one byte in the middle is enough to break the package signature.
  tampered[tampered.size() / 2] ^= 1;
  std::string comment_changed = hashed;
  // 18 is the length of "\ntrusted comment: ", so this hits the comment's first character, and XOR
  // with 0x20 toggles its ASCII case. The package's own signature is untouched, so this checks
  // that the comment is verified separately.
  comment_changed[comment_changed.find("\ntrusted comment: ") + 18] ^= 0x20;  // timestamp -> Timestamp
  struct Case {
    const char* what;
    // A reference, bound to `key_a` or `key_b` above, both of which outlive the loop.
    const SigningKey& key;
    std::string signature;
    std::string data;
    const char* error;
  } cases[] = {
      {"tampered package", key_a, hashed, tampered, "the signature does not match the package"},
      {"truncated package", key_a, hashed, package.substr(0, package.size() - 10), "the signature does not match the package"},
      {"legacy, tampered", key_a, legacy, tampered, "the signature does not match the package"},
      {"another key", key_b, hashed, package, "the package was signed with another key"},
      {"trusted comment changed", key_a, comment_changed, package, "the signature's trusted comment does not match"},
      {"empty", key_a, "", package, "the signature is not in minisign's format"},
      {"two lines", key_a, hashed.substr(0, hashed.find("trusted comment")), package, "the signature is not in minisign's format"},
      {"garbage", key_a, "untrusted comment: x\n!!!\ntrusted comment: y\n!!!\n", package, "the signature is not in minisign's format"},
  };
  // Every case must fail with exactly its own message. A wrong key, a changed package and a
  // changed comment are told apart, and malformed text is kept distinct from all three.
  for (const Case& c : cases) {
    auto verdict = verify_signature(c.key, c.signature, c.data);
    ASSERT_FALSE(verdict) << c.what;
    EXPECT_EQ(verdict.error(), c.error) << c.what;
  }
}

class Unpacking : public ::testing::Test {
 protected:
  // Each test gets a fresh temporary folder, and every call returns the same "into" subfolder
  // inside it.
  fs::path into() {
    fs::path p = folder_.path() / "into";
    fs::create_directories(p);
    return p;
  }
  TempFolder folder_;
};

TEST_F(Unpacking, WritesFilesFoldersAndInnerLinks) {
  // The entries include the ./ top entry, a set-user-id program, and a folder and file open to all
  // writers. Two links stay inside. app/sub/current has no entry for its parent folder, and its
  // ../index.html resolves from app/sub to app/index.html. app/same reaches the same file through
  // ./.
  std::string package = make_package({Entry{"./", AE_IFDIR, {}, {}, 0755},
                                      file("./orvane-desktop", "program", 04755),
                                      Entry{"app/", AE_IFDIR, {}, {}, 0777},
                                      file("app/index.html", "<p>hi</p>", 0666),
                                      Entry{"app/sub/current", AE_IFLNK, {}, "../index.html", 0777},
                                      Entry{"app/same", AE_IFLNK, {}, "./index.html", 0777}});
  fs::path target = into();
  Status s = unpack_package(package, target, {});
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ(read_file(target / "app/index.html"), "<p>hi</p>");
  EXPECT_EQ(read_file(target / "app/sub/current"), "<p>hi</p>");
  struct stat program {};
  ASSERT_EQ(::stat((target / "orvane-desktop").c_str(), &program), 0);
  // Runnable, but never set-user-id nor writable by others.
  EXPECT_EQ(program.st_mode & 07777, 0755u);
  struct stat index {};
  ASSERT_EQ(::stat((target / "app/index.html").c_str(), &index), 0);
  // Mode 0666 in the package comes out with neither group nor other write bits.
  EXPECT_EQ(index.st_mode & 0022, 0u);
}

// Names are judged by their components, so app/../evil is refused even though it would land
// inside. The hard link is a regular entry with link text, which `make_package` writes as a hard
// link. The device is a character device entry.
TEST_F(Unpacking, RefusesEntriesThatReachOutside) {
  struct Case {
    const char* what;
    std::vector<Entry> entries;
    std::string error;
  };
  std::vector<Case> cases = {
      {"absolute name", {file("/tmp/evil", "x")}, "the package entry \"/tmp/evil\" points outside the program folder"},
      {"dot-dot", {file("app/../../evil", "x")}, "the package entry \"app/../../evil\" points outside the program folder"},
      {"dot-dot inside", {file("app/../evil", "x")}, "the package entry \"app/../evil\" points outside the program folder"},
      {"absolute link", {Entry{"l", AE_IFLNK, {}, "/etc/passwd", 0777}}, "the package entry \"l\" links outside the program folder"},
      {"climbing link", {Entry{"app/l", AE_IFLNK, {}, "../../x", 0777}}, "the package entry \"app/l\" links outside the program folder"},
      {"hard link", {file("a", "x"), Entry{"b", AE_IFREG, {}, "a", 0644}}, "the package entry \"b\" is a hard link"},
      {"device", {Entry{"null", AE_IFCHR, {}, {}, 0644}}, "the package entry \"null\" is not a file, folder or link"},
      {"fifo", {Entry{"pipe", AE_IFIFO, {}, {}, 0644}}, "the package entry \"pipe\" is not a file, folder or link"},
  };
  for (const Case& c : cases) {
    // Each case unpacks into its own fresh folder named after it, since `unpack_package` expects
    // an empty target.
    fs::path target = folder_.path() / c.what;
    fs::create_directories(target);
    EXPECT_EQ(unpack_package(make_package(c.entries), target, {}).error(), c.error) << c.what;
  }
  // After all the refusals, no file named evil may exist at these outside spots.
  EXPECT_FALSE(fs::exists(folder_.path().parent_path() / "evil"));
  EXPECT_FALSE(fs::exists("/tmp/evil"));
}

// A path shaped .<name>.update-<digits>/program/<exe> maps to <name>/<exe> in the same parent, and
// a trailing " (deleted)" is dropped. Without the leading dot, with no digits after update-, or
// outside such an area, the path is returned unchanged.
TEST(InstalledPath, AProgramRunningFromAReplacedFolderNamesTheInstalledOne) {
  struct Case {
    const char* running;
    const char* installed;
  } cases[] = {
      {"/usr/lib/orvane-desktop/orvane-desktop", "/usr/lib/orvane-desktop/orvane-desktop"},
      {"/usr/lib/.orvane-desktop.update-4242/program/orvane-desktop", "/usr/lib/orvane-desktop/orvane-desktop"},
      {"/usr/lib/.orvane-desktop.update-4242/program/orvane-desktop (deleted)", "/usr/lib/orvane-desktop/orvane-desktop"},
      {"/usr/lib/orvane-desktop/orvane-desktop (deleted)", "/usr/lib/orvane-desktop/orvane-desktop"},
      {"/home/a/build/program/orvane-desktop", "/home/a/build/program/orvane-desktop"},
      {"/home/a/.x.update-/program/orvane-desktop", "/home/a/.x.update-/program/orvane-desktop"},
      {"/home/a/x.update-1/program/orvane-desktop", "/home/a/x.update-1/program/orvane-desktop"},
  };
  for (const Case& c : cases) EXPECT_EQ(installed_path(c.running), fs::path(c.installed)) << c.running;
}

// Links are followed through one another, as the system would follow them. In the deep-folder
// case, d/sub is ".", so d/sub/../.. becomes d/../.. and climbs above the top, though the text
// alone stays inside. Dangling targets inside are accepted. A link that leads back to itself,
// directly or through another, is reported as a loop under the first name.
TEST(LinkResolution, EveryLinkIsFollowedThroughTheOthers) {
  using Links = std::map<std::string, std::string>;
  struct Case {
    const char* what;
    Links links;
    std::optional<std::string> error;
  } cases[] = {
      {"plain inner links", {{"app/current", "../index.html"}, {"lib/libx.so", "libx.so.1"}, {"lib/libx.so.1", "libx.so.1.2"}},
       std::nullopt},
      {"a link to a folder link", {{"a", "b"}, {"b", "app"}, {"c", "a/sub/../x"}}, std::nullopt},
      {"dangling but inside", {{"app/l", "missing/file"}}, std::nullopt},
      {"a chain through a dot link", {{"app/a", "."}, {"app/x", "a/a/a/../../../etc/hostname"}},
       "the package entry \"app/x\" links outside the program folder"},
      {"climbing after a link to a deep folder", {{"d/sub", "."}, {"x", "d/sub/../.."}},
       "the package entry \"x\" links outside the program folder"},
      {"through a link that climbs to the top", {{"app/up", ".."}, {"app/x", "up/../y"}},
       "the package entry \"app/x\" links outside the program folder"},
      {"a link that names itself", {{"a", "a"}}, "the package entry \"a\" is a loop of links"},
      {"two links that name each other", {{"a", "b/x"}, {"b", "a/y"}}, "the package entry \"a\" is a loop of links"},
      {"absolute", {{"l", "/etc"}}, "the package entry \"l\" links outside the program folder"},
  };
  for (const Case& c : cases) EXPECT_EQ(escaping_link(c.links), c.error) << c.what;
}

// Worked through: app/a is ".", so app/a is app, and a/a/a from app is still app; the four ".."
// then climb from app to the top and out. As plain text, three ".." cancel the three a's and the
// path ends at etc/hostname inside. Swapping the entries shows the result does not depend on
// archive order.
TEST_F(Unpacking, RefusesLinksThatLeadOutThroughOtherLinks) {
  // Each link alone stays inside; together, in either order, they climb out.
  for (bool dot_first : {true, false}) {
    std::vector<Entry> entries = {Entry{"app/a", AE_IFLNK, {}, ".", 0777},
                                  Entry{"app/x", AE_IFLNK, {}, "a/a/a/../../../../etc/hostname", 0777}};
    if (!dot_first) std::swap(entries[0], entries[1]);
    fs::path target = folder_.path() / (dot_first ? "dot-first" : "dot-last");
    fs::create_directories(target);
    EXPECT_EQ(unpack_package(make_package(entries), target, {}).error(),
              "the package entry \"app/x\" links outside the program folder");
  }
}

// Text that is no archive must give this fixed message, not a library's errno text. The later
// cases show `max_bytes` weighs the unpacked 100000 bytes against 1000, and `max_entries` of 2
// refuses a package of three files.
TEST_F(Unpacking, RefusesBrokenPackagesAndBombs) {
  std::string good = make_package({file("a", std::string(100000, 'a'))});
  // Signed data that is no archive says so, not what the reader's errno means.
  EXPECT_EQ(unpack_package("not a package at all", into(), {}).error(), "the package is not a readable archive");
  EXPECT_EQ(unpack_package(std::string(4096, 'x'), into(), {}).error(), "the package is not a readable archive");
  fs::create_directories(folder_.path() / "cut");
  Status cut = unpack_package(good.substr(0, good.size() / 2), folder_.path() / "cut", {});
  // Cut before its first entry ends, it is no archive yet.
  EXPECT_TRUE(cut.error().starts_with("the package cannot be read: ") ||
              cut.error() == "the package is not a readable archive")
      << cut.error();
  UnpackLimits small;
  small.max_bytes = 1000;
  EXPECT_EQ(unpack_package(good, into(), small).error(), "the package unpacks to more than the program may take");
  small = {};
  small.max_entries = 2;
  EXPECT_EQ(unpack_package(make_package({file("a", ""), file("b", ""), file("c", "")}), into(), small).error(),
            "the package holds too many files");
}

// `entries()` counts what lies beside the program folder: 1 means only the program, 2 means a
// staging area is there as well. `starts` is a probe that always passes, so swapping is tested
// apart from starting programs. Each block ends with its Staging going out of scope, which removes
// the area.
TEST_F(Unpacking, StagingSwapsTheWholeFolderKeepsTheOldUntilItGoesAndSwapsBack) {
  fs::path lib = folder_.path() / "lib";
  fs::path program = lib / "orvane-desktop";
  write_file(program / "orvane-desktop", "old");
  write_file(program / "app/old.html", "old");
  fs::permissions(program / "orvane-desktop", fs::perms(0755));
  auto entries = [&] { return std::distance(fs::directory_iterator(lib), fs::directory_iterator()); };
  auto starts = [](const fs::path&) { return ok_status(); };
  const std::string new_package = make_package({file("orvane-desktop", "new", 0755), file("app/index.html", "new")});

  {
    // Never swapped in: the staging area goes, the program stays.
    auto staging = Staging::make(program);
    ASSERT_TRUE(staging) << staging.error();
    ASSERT_TRUE(unpack_package(make_package({file("app/index.html", "new")}), staging->path(), {}));
    // The unpacked folder lacks orvane-desktop, so `swap_in` refuses before anything is exchanged.
    EXPECT_EQ(staging->swap_in("orvane-desktop", starts).error(), "the package holds no program named orvane-desktop");
  }
  EXPECT_EQ(read_file(program / "orvane-desktop"), "old");
  EXPECT_EQ(entries(), 1);

  {
    // A program that does not start is never swapped in.
    auto staging = Staging::make(program);
    ASSERT_TRUE(unpack_package(new_package, staging->path(), {}));
    Status refused = staging->swap_in("orvane-desktop", [](const fs::path& p) {
      return probe_program(p, std::chrono::seconds(5));
    });
    // The unpacked orvane-desktop holds only the text "new", with no #! line, so exec fails with
    // ENOEXEC, and the probe's error carries that.
    EXPECT_EQ(refused.error(), "the new version does not start: Exec format error (os error 8)");
  }
  EXPECT_EQ(read_file(program / "orvane-desktop"), "old");
  EXPECT_EQ(entries(), 1);

  {
    // Swapped in, then back, as when the new version's exec fails.
    auto staging = Staging::make(program);
    ASSERT_TRUE(unpack_package(new_package, staging->path(), {}));
    ASSERT_TRUE(staging->swap_in("orvane-desktop", starts));
    EXPECT_EQ(read_file(program / "orvane-desktop"), "new");
    // After the swap, `path()` names the old folder, which still holds the old app files.
    EXPECT_EQ(read_file(staging->path() / "app/old.html"), "old");
    ASSERT_TRUE(staging->swap_back());
    EXPECT_EQ(read_file(program / "orvane-desktop"), "old");
  }
  EXPECT_EQ(read_file(program / "app/old.html"), "old");
  EXPECT_EQ(entries(), 1);

  {
    auto staging = Staging::make(program);
    ASSERT_TRUE(unpack_package(new_package, staging->path(), {}));
    Status swapped = staging->swap_in("orvane-desktop", starts);
    ASSERT_TRUE(swapped) << swapped.error();
    // The old version stays beside it until the Staging goes.
    EXPECT_EQ(entries(), 2);
  }
  // Once a kept swap's Staging is gone, the old version goes with it and only the new folder
  // remains.
  EXPECT_EQ(read_file(program / "orvane-desktop"), "new");
  EXPECT_FALSE(fs::exists(program / "app/old.html"));
  EXPECT_EQ(entries(), 1);
}

TEST_F(Unpacking, LeftoversOfGoneProcessesAndOfThisOneAreRemovedOthersKept) {
  fs::path lib = folder_.path() / "lib";
  write_file(lib / "orvane-desktop/version", "0.4.0\n");
  // The child exits at once and is reaped, so its pid names a gone process, while the parent's pid
  // names a live one. Areas for the gone pid and for this process are removed. The live one's
  // area, another program's area and unrelated folders stay.
  pid_t gone = ::fork();
  if (gone == 0) ::_exit(0);
  ::waitpid(gone, nullptr, 0);
  pid_t alive = ::getppid();
  for (pid_t pid : {gone, alive, ::getpid()}) write_file(lib / (".orvane-desktop.update-" + std::to_string(pid)) / "program/x", "x");
  write_file(lib / ".other.update-1/program/x", "x");
  write_file(lib / "unrelated/x", "x");
  remove_update_leftovers(lib / "orvane-desktop");
  std::set<std::string> left;
  for (auto& e : fs::directory_iterator(lib)) left.insert(e.path().filename().string());
  EXPECT_EQ(left, (std::set<std::string>{"orvane-desktop", ".orvane-desktop.update-" + std::to_string(alive),
                                         ".other.update-1", "unrelated"}));
}

// Only a program that prints "ready" when the variable is 1 passes; ending with status 0 without
// answering still fails. Each failure keeps its own message: an exec error with its errno, an exit
// status, a signal, or no answer within the 1500 ms limit.
TEST_F(Unpacking, AProbeTellsAProgramThatStartsFromOneThatDoesNot) {
  struct Case {
    const char* what;
    std::string body;
    std::string error;
  } cases[] = {
      {"answers", "#!/bin/sh\n[ \"$ORVANE_DESKTOP_UPDATE_PROBE\" = 1 ] && echo ready\n", ""},
      {"not a program", "MZ this is not one", "the new version does not start: Exec format error (os error 8)"},
      {"no interpreter", "#!/nonexistent/sh\necho ready\n",
       "the new version does not start: No such file or directory (os error 2)"},
      {"fails", "#!/bin/sh\nexit 3\n", "the new version does not start: it ended with status 3"},
      {"says nothing", "#!/bin/sh\nexit 0\n", "the new version does not start: it ended with status 0"},
      {"crashes", "#!/bin/sh\nkill -SEGV $$\n", "the new version does not start: it ended with signal 11"},
      {"hangs", "#!/bin/sh\nexec sleep 30\n", "the new version does not start: it did not answer in time"},
  };
  for (const Case& c : cases) {
    fs::path program = folder_.path() / "probe" / c.what;
    write_file(program, c.body);
    fs::permissions(program, fs::perms(0755));
    Status s = probe_program(program, std::chrono::milliseconds(1500));
    EXPECT_EQ(s ? std::string() : s.error(), c.error) << c.what;
  }
}

TEST_F(Unpacking, AFolderThisUserCannotReplaceIsRefusedAtOnce) {
  if (::geteuid() == 0) GTEST_SKIP() << "root writes anywhere; the end-to-end test drops that power instead";
  fs::path program = folder_.path() / "lib" / "orvane-desktop";
  write_file(program / "orvane-desktop", "old");
  // With write permission off lib, `Staging::make` fails, since the area is created beside the
  // program folder. The permission is restored before the asserts so the temporary folder can
  // still be removed if they fail.
  fs::permissions(folder_.path() / "lib", fs::perms(0555));
  auto staging = Staging::make(program);
  fs::permissions(folder_.path() / "lib", fs::perms(0755));
  ASSERT_FALSE(staging);
  EXPECT_EQ(staging.error(), "cannot write in " + (folder_.path() / "lib").string() + ": Permission denied (os error 13)");
}

}  // namespace

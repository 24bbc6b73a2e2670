/*
 * Tests for the protocol layer: mapping request paths into a content folder, choosing media types,
 * recognising and canonicalising app addresses, filtering configured headers, parsing byte ranges,
 * and answering whole requests through handle_request. The ContentFolder fixture builds a
 * temporary root that holds the content folder plus a secret and shell.json beside it, along with
 * awkward names and symlinks, so that any escape from the folder would find a real file. Request
 * tests go through get(), which builds site() on each call and hands a Request to handle_request.
 * A Response carries its bytes either in its body or as an open file slice, and body_of reads
 * whichever is present so both forms compare the same way.
 */
#include "protocol/content.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <optional>
#include <utility>
#include <fstream>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "core/embedded.h"

namespace protocol {
namespace {

namespace fs = std::filesystem;

// The bytes a response sends, whether held or read from its file.
std::string body_of(const Response& response) {
  // A file-backed response must leave body empty. read_slice returning none becomes a marker
  // string, so a failed read shows up as a body mismatch rather than a crash.
  if (!response.file) return response.body;
  EXPECT_TRUE(response.body.empty());
  return read_slice(*response.file).value_or("<unreadable>");
}

// ASSERT_TRUE inside a void helper returns only from this helper, so a failed write surfaces as a
// test failure and the caller goes on.
void write_file(const fs::path& file, std::string_view bytes) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  ASSERT_TRUE(out.good()) << file;
}

// A throwaway root holding `shell.json` and a secret beside the content folder,
// so that escaping the content folder would find something.
class ContentFolder : public testing::Test {
 protected:
  // mkdtemp replaces the trailing XXXXXX in the writable buffer it is given, so after the call
  // pattern holds the name of the folder it created.
  void SetUp() override {
    std::error_code ec;
    std::string pattern = (fs::temp_directory_path(ec) / "orvane-content-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    content_ = root_ / "content";

    // The "" entry creates the content folder itself. create_directories returns false without an
    // error when the folder already exists, and the `|| !ec` accepts that case.
    for (const char* folder : {"", "sub", "empty", "a", ".shell"}) {
      ASSERT_TRUE(fs::create_directories(content_ / folder, ec) || !ec) << folder;
    }
    // These two files sit outside the content folder, so a resolver that let "../" through would
    // find an actual file instead of failing for lack of one.
    write_file(root_ / "shell.json", "{}");
    write_file(root_ / "secret.txt", "secret");
    write_file(content_ / "index.html", "<p>home</p>");
    write_file(content_ / "sub" / "index.html", "<p>sub</p>");
    write_file(content_ / "a" / "x.txt", "x");
    write_file(content_ / "b", "b");
    write_file(content_ / "a b.css", "body{}");
    write_file(content_ / "x+y.txt", "plus");
    write_file(content_ / "LOGO.PNG", "png");
    write_file(content_ / ".shell" / "account.html", "<p>folder copy</p>");
    // Names the resolver must refuse to reach even though they exist.
    write_file(content_ / "C:stuff", "colon");
    write_file(content_ / "a\\b", "backslash");
    // These names exist on disk, so the refusals of their escaped forms come from the resolver's
    // UTF-8 check and not from a missing file. The last name is the one the resolve test reaches
    // through its escaped form.
    write_file(content_ / "\xFF.txt", "latin-1");
    write_file(content_ / "\xC0\xAF.txt", "overlong");
    write_file(content_ / "\xED\xA0\x80.txt", "surrogate");
    write_file(content_ / "\xC3\xA9.txt", "e-acute");
    // link.txt points outside the content folder, yet the resolve cases expect it to resolve to
    // content_/"link.txt", so the resolver does not refuse a symlink by its target.
    fs::create_symlink(root_ / "secret.txt", content_ / "link.txt", ec);
    ASSERT_FALSE(ec);
    // dangling points at a name that is never created; the refusal cases expect it to name
    // nothing.
    fs::create_symlink(content_ / "missing", content_ / "dangling", ec);
    ASSERT_FALSE(ec);
    // linkdir points at sub, and "/linkdir/" is expected to resolve to linkdir/index.html through
    // it.
    fs::create_directory_symlink(content_ / "sub", content_ / "linkdir", ec);
    ASSERT_FALSE(ec);
  }

  // Each call takes an error_code, so TearDown never throws when locked.txt does not exist (most
  // tests never create it) or when removal fails.
  void TearDown() override {
    std::error_code ec;
    fs::permissions(content_ / "locked.txt", fs::perms::owner_all, ec);
    fs::remove_all(root_, ec);
  }

  // Two of the four headers cannot be sent: one has a space in its name and one has CR LF in its
  // value. configured() lists the two that survive, in name order.
  Site site() const {
    return Site(content_, {{"Cache-Control", "max-age=60"},
                           {"X-Frame-Options", "DENY"},
                           {"Bad Name", "dropped"},
                           {"X-Split", "a\r\nInjected: yes"}});
  }

  // What every answer starts with for site(): the sendable configured headers.
  static HeaderList configured() { return {{"Cache-Control", "max-age=60"}, {"X-Frame-Options", "DENY"}}; }

  // Order of the headers on a served file: the configured ones first, then the file's own.
  // Cache-Control appears twice, first as max-age=60 from the site and then as no-cache.
  static HeaderList file_headers(std::string_view type, std::size_t length) {
    HeaderList headers = configured();
    headers.emplace_back("Content-Type", type);
    headers.emplace_back("X-Content-Type-Options", "nosniff");
    headers.emplace_back("Cache-Control", "no-cache");
    headers.emplace_back("Accept-Ranges", "bytes");
    headers.emplace_back("Content-Length", std::to_string(length));
    return headers;
  }

  // A fresh Site is built on every call, and the method defaults to GET.
  Response get(std::string_view uri, std::string method = "GET", HeaderList headers = {}) const {
    return handle_request(site(), Request{std::move(method), std::string(uri), std::move(headers)});
  }

  fs::path root_;
  fs::path content_;
};

// Empty paths, doubled slashes and inner "." segments all collapse. Escapes decode in either case,
// an escaped slash (%2F) acts as a separator, and "+" stays literal. A folder resolves to its
// index.html.
TEST_F(ContentFolder, ResolvesRequestPathsToFilesInsideTheFolder) {
  struct Case {
    std::string_view request;
    fs::path expected;
  };
  const Case cases[] = {
      {"/", "index.html"},
      {"", "index.html"},
      {"//index.html", "index.html"},
      {"///sub//index.html", "sub/index.html"},
      {"/sub/", "sub/index.html"},
      {"/sub", "sub/index.html"},
      {"/sub/./index.html", "sub/index.html"},
      {"/sub/.", "sub/index.html"},
      {"/a%20b.css", "a b.css"},
      {"/x+y.txt", "x+y.txt"},
      {"/%C3%A9.txt", "\xC3\xA9.txt"},
      {"/%c3%a9.txt", "\xC3\xA9.txt"},
      {"/sub%2Findex.html", "sub/index.html"},
      {"/.shell/account.html", ".shell/account.html"},
      {"/LOGO.PNG", "LOGO.PNG"},
      {"/link.txt", "link.txt"},
      {"/linkdir/", "linkdir/index.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<fs::path> resolved = resolve_content_path(content_, c.request);
    // ASSERT stops the test at the first case that fails to resolve, and SCOPED_TRACE names that
    // case.
    ASSERT_TRUE(resolved.has_value());
    EXPECT_EQ(*resolved, content_ / c.expected);
  }
}

// "/sub/." resolves but "/sub/.." does not, and a leading "." segment is refused while an inner
// one is accepted. Each refusal returns none instead of a path.
TEST_F(ContentFolder, RefusesPathsThatNameNothingServable) {
  const std::string_view cases[] = {
      // leaving the folder, literally or once decoded
      "/../shell.json",
      "/..%2Fshell.json",
      "/a/%2E%2E/b",
      "/a/%2e%2e/b",
      "/a/../b",
      "/sub/..",
      // a leading "." segment
      "/./index.html",
      "/.",
      "/./",
      // bad escapes
      "/%2",
      "/%",
      "/%zz",
      "/%g0",
      "/index%2.html",
      // forbidden characters, raw or escaped
      "/C:stuff",
      "/C%3Astuff",
      "/a%5Cb",
      "/a\\b",
      "/index.html%00",
      // decoded bytes that are not UTF-8
      "/%FF.txt",
      "/%C0%AF.txt",
      "/%ED%A0%80.txt",
      // nothing there, or nothing regular
      "/missing.html",
      "/empty",
      "/empty/",
      "/dangling",
      "/a/x.txt/",
  };
  for (std::string_view request : cases) {
    SCOPED_TRACE(request);
    EXPECT_EQ(resolve_content_path(content_, request), std::nullopt);
  }
}

// Only the text after the last dot of the final name is looked up, and case does not matter. A
// name that begins with its only dot (".html") or ends with a dot counts as having no extension,
// and everything unlisted gets application/octet-stream.
TEST(MediaType, FollowsTheExtensionTable) {
  struct Case {
    std::string_view name;
    std::string_view type;
  };
  const Case cases[] = {
      {"a.html", "text/html; charset=utf-8"},
      {"a.htm", "text/html; charset=utf-8"},
      {"a.js", "text/javascript; charset=utf-8"},
      {"a.mjs", "text/javascript; charset=utf-8"},
      {"a.cjs", "text/javascript; charset=utf-8"},
      {"a.css", "text/css; charset=utf-8"},
      {"a.json", "application/json; charset=utf-8"},
      {"a.map", "application/json; charset=utf-8"},
      {"a.txt", "text/plain; charset=utf-8"},
      {"a.md", "text/plain; charset=utf-8"},
      {"a.svg", "image/svg+xml"},
      {"a.png", "image/png"},
      {"a.jpg", "image/jpeg"},
      {"a.jpeg", "image/jpeg"},
      {"a.gif", "image/gif"},
      {"a.webp", "image/webp"},
      {"a.ico", "image/x-icon"},
      {"a.woff", "font/woff"},
      {"a.woff2", "font/woff2"},
      {"a.ttf", "font/ttf"},
      {"a.otf", "font/otf"},
      {"a.wasm", "application/wasm"},
      {"a.xml", "application/xml"},
      {"a.xsd", "application/xml"},
      {"a.pdf", "application/pdf"},
      {"a.zip", "application/zip"},
      // case of the extension does not matter
      {"LOGO.PNG", "image/png"},
      {"Data.Json", "application/json; charset=utf-8"},
      {"x.WOFF2", "font/woff2"},
      // only the text after the last dot of the final name counts
      {"archive.tar.gz", "application/octet-stream"},
      {"bundle.min.js", "text/javascript; charset=utf-8"},
      {".hidden.js", "text/javascript; charset=utf-8"},
      {"dir.html/readme", "application/octet-stream"},
      {"/srv/site/page.html", "text/html; charset=utf-8"},
      // names longer than a short string's inline buffer
      {"main-stylesheet.css", "text/css; charset=utf-8"},
      {"/srv/site/app-settings-v2.mjs", "text/javascript; charset=utf-8"},
      // no extension, or one outside the table
      {"Makefile", "application/octet-stream"},
      {".html", "application/octet-stream"},
      {"name.", "application/octet-stream"},
      {"font.bcmap", "application/octet-stream"},
      {"font.pfb", "application/octet-stream"},
      {"profile.icc", "application/octet-stream"},
      {"page.xhtml", "application/octet-stream"},
      {"page.html5", "application/octet-stream"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(media_type(c.name), c.type);
  }
}

// The scheme matches in any case, the opaque form "scheme:rest" counts, and so does a blob URL
// whose inner origin is the app's.
TEST(IsAppUrl, AcceptsTheAppsOwnSchemesAndHost) {
  const std::string_view cases[] = {
      "orvane://localhost/index.html",
      "ORVANE://localhost/",
      "orvane:anything",
      "blob:orvane://localhost/5c1d",
  };
  for (std::string_view url : cases) {
    SCOPED_TRACE(url);
    EXPECT_TRUE(is_app_url(url));
  }
}

// A loopback http host is refused even with ports, userinfo or trailing dots, and so is a blob
// nested inside another blob. A string with no scheme at all is refused too.
TEST(IsAppUrl, RefusesForeignAddresses) {
  const std::string_view cases[] = {
      // made by whoever made them: not the app's by their address
      "about:blank",
      "About:srcdoc",
      "blob:https://evil.example/5c1d",
      "blob:null/5c1d",
      "blob:blob:orvane://localhost/1",
      "data:text/html,<p>hi</p>",
      "https://example.com/",
      "http://localhost/",
      // another server on the loopback interface, not the app
      "http://orvane.localhost/",
      "https://orvane.localhost:8443/a?b#c",
      "HTTPS://ORVANE.Localhost/",
      "http://evil.example@orvane.localhost/",
      "http://sub.orvane.localhost/",
      "http://orvane.localhost.evil.example/",
      "http://orvane.localhost./",
      "http://orvane.localhost@evil.example/",
      "http://orvane.localhost:1@evil.example/",
      // browsers read a backslash as the end of the host here
      "http://evil.example\\@orvane.localhost/",
      "http://evil.example/orvane.localhost",
      "http://evil.example/?orvane.localhost",
      "http://orvane.localhost:99999/",
      "http://orvane.localhost:80x/",
      "http://[::1]/",
      "ftp://orvane.localhost/",
      "file:///index.html",
      "javascript:alert(1)",
      "orvanex://localhost/",
      "xorvane://localhost/",
      "blobby:x",
      "orvane",
      "/index.html",
      "//orvane.localhost/",
      "",
  };
  for (std::string_view url : cases) {
    SCOPED_TRACE(url);
    EXPECT_FALSE(is_app_url(url));
  }
}

// none means the address is already canonical or is not the app scheme. Otherwise the host becomes
// localhost, the scheme is lowercased, the port is dropped, a bare host gets "/" ahead of its
// query, and the opaque form gains "//localhost/".
TEST(CanonicalAppAddress, GivesTheOneOriginForEveryFormServed) {
  struct Case {
    std::string_view url;
    std::optional<std::string_view> canonical;
  };
  const Case cases[] = {
      {"orvane://localhost/index.html", std::nullopt},
      {"orvane://localhost/", std::nullopt},
      {"orvane://localhost/a?b#c", std::nullopt},
      {"orvane://localhost", "orvane://localhost/"},
      {"orvane://localhost?q#f", "orvane://localhost/?q#f"},
      {"orvane://LOCALHOST/index.html", "orvane://localhost/index.html"},
      {"ORVANE://localhost/index.html", "orvane://localhost/index.html"},
      {"orvane://elsewhere/sub/x.html?y", "orvane://localhost/sub/x.html?y"},
      {"orvane://localhost:80/", "orvane://localhost/"},
      {"orvane:index.html", "orvane://localhost/index.html"},
      {"https://localhost/", std::nullopt},
      {"about:blank", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    std::optional<std::string> got = canonical_app_address(c.url);
    // Presence is compared first, and the values only when both sides hold one.
    EXPECT_EQ(got.has_value(), c.canonical.has_value());
    if (got && c.canonical) {
      EXPECT_EQ(*got, *c.canonical);
    }
  }
}

// Dot segments are resolved, and ".." stops at the root, so "../../a" gives "/a". Spaces,
// non-ASCII bytes and a stray % are escaped while existing %xx escapes stay: in "100%.html" the
// "%.h" is no valid escape, so the % becomes %25.
TEST(AppUrl, ResolvesAgainstTheAppRoot) {
  struct Case {
    std::string_view path;
    std::string_view url;
  };
  const Case cases[] = {
      {"index.html", "orvane://localhost/index.html"},
      {".shell/account.html", "orvane://localhost/.shell/account.html"},
      {"apps/sheet/index.html", "orvane://localhost/apps/sheet/index.html"},
      {"/index.html", "orvane://localhost/index.html"},
      {"", "orvane://localhost/"},
      {"./a", "orvane://localhost/a"},
      {"a/./b/../c", "orvane://localhost/a/c"},
      {"../../a", "orvane://localhost/a"},
      {"..", "orvane://localhost/"},
      {"sub/", "orvane://localhost/sub/"},
      {"a?x=1#top", "orvane://localhost/a?x=1#top"},
      {"?q", "orvane://localhost/?q"},
      {"#f", "orvane://localhost/#f"},
      // what may not stand in an address is escaped; escapes already there stay
      {"a b.html", "orvane://localhost/a%20b.html"},
      {"\xC3\xA9.html", "orvane://localhost/%C3%A9.html"},
      {"a%20b.html", "orvane://localhost/a%20b.html"},
      {"100%.html", "orvane://localhost/100%25.html"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(app_url(c.path), c.url);
  }
}

// Every address app_url builds must pass is_app_url.
TEST(AppUrl, GivesAddressesTheAppRecognises) {
  for (std::string_view path : {"index.html", ".shell/account.html", "apps/sheet/index.html"}) {
    SCOPED_TRACE(path);
    EXPECT_TRUE(is_app_url(app_url(path)));
  }
}

// A name must be non-empty and made only of token characters. A value may be empty or hold a tab
// but no CR, LF or NUL. The survivors are sorted by name bytes, so "!..." comes before
// "Cache-Control".
TEST(SiteHeaders, KeepsOnlySendableHeadersInNameOrder) {
  const Site site("/srv", {{"X-B", "2"},
                           {"X-A", "1"},
                           {"Cache-Control", "max-age=5"},
                           {"Empty-Value", ""},
                           {"Tabbed", "a\tb"},
                           {"", "no name"},
                           {"Bad Name", "x"},
                           {"Bad:Name", "x"},
                           {"Bad\nName", "x"},
                           {"N\xC3\xA9", "x"},
                           {"X-CR", "a\rb"},
                           {"X-LF", "a\nb"},
                           {"X-NUL", std::string("a\0b", 3)},
                           {"!#$%&'*+-.^_`|~09az", "token"}});
  const HeaderList expected = {
      {"!#$%&'*+-.^_`|~09az", "token"},
      {"Cache-Control", "max-age=5"},
      {"Empty-Value", ""},
      {"Tabbed", "a\tb"},
      {"X-A", "1"},
      {"X-B", "2"},
  };
  EXPECT_EQ(site.headers, expected);
  EXPECT_EQ(site.content_folder, fs::path("/srv"));
}

// The query and fragment never take part in resolution, so "?x=/sub/" still serves the home page.
// The escaped "account%2Ehtml" reaches the folder's copy, while the literal name in the built-in
// page test gets the embedded page.
TEST_F(ContentFolder, ServesFilesWithConfiguredHeadersFirst) {
  struct Case {
    std::string_view uri;
    std::string_view body;
    std::string_view type;
  };
  const Case cases[] = {
      {"orvane://localhost/", "<p>home</p>", "text/html; charset=utf-8"},
      {"orvane://localhost", "<p>home</p>", "text/html; charset=utf-8"},
      {"orvane://localhost//index.html", "<p>home</p>", "text/html; charset=utf-8"},
      {"orvane://localhost/index.html?x=1", "<p>home</p>", "text/html; charset=utf-8"},
      {"orvane://localhost/index.html#top", "<p>home</p>", "text/html; charset=utf-8"},
      {"orvane://localhost?x=/sub/", "<p>home</p>", "text/html; charset=utf-8"},
      {"orvane://localhost/sub/", "<p>sub</p>", "text/html; charset=utf-8"},
      {"orvane://localhost/sub", "<p>sub</p>", "text/html; charset=utf-8"},
      {"orvane://localhost/a%20b.css", "body{}", "text/css; charset=utf-8"},
      {"orvane://localhost/LOGO.PNG", "png", "image/png"},
      {"orvane://localhost/.shell/account%2Ehtml", "<p>folder copy</p>", "text/html; charset=utf-8"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.uri);
    const Response response = get(c.uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, file_headers(c.type, c.body.size()));
    EXPECT_EQ(body_of(response), c.body);
  }
}

// 300000 bytes of i*7%256 cover every byte value. "blob.bin" has no listed extension, so it is
// served as octet-stream.
TEST_F(ContentFolder, ServesBytesExactly) {
  std::string bytes;
  for (int i = 0; i < 300000; ++i) bytes.push_back(static_cast<char>(i * 7 % 256));
  write_file(content_ / "blob.bin", bytes);

  const Response response = get("orvane://localhost/blob.bin");
  EXPECT_EQ(response.status, 200);
  // Comparing with == inside EXPECT_TRUE avoids printing both 300000-byte strings when the bodies
  // differ.
  EXPECT_TRUE(body_of(response) == bytes);
  EXPECT_EQ(response.headers, file_headers("application/octet-stream", bytes.size()));
}

// Every refusal becomes the same 404: the configured headers, plain text, and Content-Length 9,
// the length of "Not found".
TEST_F(ContentFolder, AnswersNotFoundAsPlainText) {
  HeaderList expected = configured();
  expected.emplace_back("Content-Type", "text/plain; charset=utf-8");
  expected.emplace_back("Content-Length", "9");
  for (std::string_view uri : {"orvane://localhost/missing.html", "orvane://localhost/../shell.json",
                               "orvane://localhost/a/%2E%2E/b", "orvane://localhost/%2", "orvane://localhost/%zz",
                               "orvane://localhost/C:stuff", "orvane://localhost/a%5Cb", "orvane://localhost/empty/"}) {
    SCOPED_TRACE(uri);
    const Response response = get(uri);
    EXPECT_EQ(response.status, 404);
    EXPECT_EQ(response.headers, expected);
    EXPECT_EQ(response.body, "Not found");
  }
}

// The built-in page is served from memory. Compared with file_headers, its expected list has no
// nosniff, no no-cache and no Accept-Ranges, and the query is ignored.
TEST_F(ContentFolder, ServesTheBuiltInSignInPageOverTheFolder) {
  const std::string_view page = embedded::text("account.html");
  ASSERT_FALSE(page.empty());
  ASSERT_NE(page, "<p>folder copy</p>");
  HeaderList expected = configured();
  expected.emplace_back("Content-Type", "text/html; charset=utf-8");
  expected.emplace_back("Content-Length", std::to_string(page.size()));
  for (std::string_view uri : {"orvane://localhost/.shell/account.html", "orvane://localhost/.shell/account.html?x=1"}) {
    SCOPED_TRACE(uri);
    const Response response = get(uri);
    EXPECT_EQ(response.status, 200);
    EXPECT_EQ(response.headers, expected);
    EXPECT_EQ(response.body, page);
  }
}

// HEAD keeps the full response's Content-Length and other headers but carries neither a body nor
// an open file.
TEST_F(ContentFolder, HeadKeepsTheHeadersAndDropsTheBody) {
  for (std::string_view uri : {"orvane://localhost/index.html", "orvane://localhost/a%20b.css"}) {
    SCOPED_TRACE(uri);
    const Response full = get(uri);
    const Response head = get(uri, "HEAD");
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.headers, full.headers);
    EXPECT_FALSE(body_of(full).empty());
    EXPECT_TRUE(head.body.empty());
    EXPECT_FALSE(head.file);
  }
}

// Only an exact "HEAD" drops the body: lowercase "head", an empty method and every other verb get
// the same answer as GET.
TEST_F(ContentFolder, OtherMethodsAreAnsweredLikeGet) {
  const Response expected = get("orvane://localhost/sub/");
  for (const char* method : {"POST", "PUT", "DELETE", "OPTIONS", "head", ""}) {
    SCOPED_TRACE(method);
    const Response response = get("orvane://localhost/sub/", method);
    EXPECT_EQ(response.status, expected.status);
    EXPECT_EQ(response.headers, expected.headers);
    EXPECT_EQ(body_of(response), body_of(expected));
  }
}

// Content-Length has to come from the bytes actually read, since the stat size of a /proc file is
// 0. It is checked as the last header.
TEST_F(ContentFolder, ReadsFilesWhoseSizeIsOnlyAHint) {
  // Kernel files report a size of 0 yet have content.
  const fs::path status = "/proc/self/status";
  std::error_code ec;
  if (!fs::is_regular_file(status, ec)) GTEST_SKIP() << "no /proc here";
  fs::create_symlink(status, content_ / "status.txt", ec);
  ASSERT_FALSE(ec);

  const Response response = get("orvane://localhost/status.txt");
  EXPECT_EQ(response.status, 200);
  const std::string body = body_of(response);
  EXPECT_TRUE(body.starts_with("Name:")) << body;
  EXPECT_GT(body.size(), 100u);
  EXPECT_EQ(response.headers.back(), (std::pair<std::string, std::string>("Content-Length", std::to_string(body.size()))));
}

// A one-byte read that returns 0 (end of file) still counts as readable; only a read error makes
// this false.
bool readable(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char byte = 0;
  const ssize_t n = ::read(fd, &byte, 1);
  ::close(fd);
  return n >= 0;
}

TEST_F(ContentFolder, FileThatCannotBeReadIsAServerError) {
  // Even root cannot read the start of its own address space: a regular file
  // by stat whose first read fails.
  const fs::path unreadable = "/proc/self/mem";
  std::error_code ec;
  // Skipped unless the file is regular by stat and its first read actually fails here.
  if (!fs::is_regular_file(unreadable, ec) || readable(unreadable)) {
    GTEST_SKIP() << "no regular file here that fails to read";
  }
  fs::create_symlink(unreadable, content_ / "broken.bin", ec);
  ASSERT_FALSE(ec);

  // A read failure gives 500 with only the configured headers and an empty body, not the 404 a
  // missing file gets.
  const Response response = get("orvane://localhost/broken.bin");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers, configured());
  EXPECT_TRUE(response.body.empty());
}

TEST_F(ContentFolder, FileWithoutReadPermissionIsAServerError) {
  // Root ignores mode bits, so the open would succeed there and the test would prove nothing.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files regardless of their mode";
  write_file(content_ / "locked.txt", "locked");
  std::error_code ec;
  fs::permissions(content_ / "locked.txt", fs::perms::none, ec);
  ASSERT_FALSE(ec);

  const Response response = get("orvane://localhost/locked.txt");
  EXPECT_EQ(response.status, 500);
  EXPECT_EQ(response.headers, configured());
  EXPECT_TRUE(response.body.empty());
}

// A redirect is given only for app-scheme localhost addresses whose path names a folder with an
// index.html and lacks the trailing slash. The slash goes before the query and fragment, and
// escapes stay as sent ("s%75b"). A path with ".." in it, another host or another scheme gets
// none.
TEST_F(ContentFolder, FolderAddressesGetTheirSlash) {
  const Site here = site();
  struct Case {
    std::string_view url;
    std::optional<std::string_view> redirect;
  };
  const Case cases[] = {
      {"orvane://localhost/sub", "orvane://localhost/sub/"},
      {"orvane://localhost/sub?x=1#top", "orvane://localhost/sub/?x=1#top"},
      {"orvane://localhost/linkdir", "orvane://localhost/linkdir/"},
      {"orvane://localhost/s%75b", "orvane://localhost/s%75b/"},
      {"orvane://localhost/sub/", std::nullopt},
      {"orvane://localhost/sub/index.html", std::nullopt},
      {"orvane://localhost/", std::nullopt},
      {"orvane://localhost/index.html", std::nullopt},
      {"orvane://localhost/empty", std::nullopt},  // no index.html: not found either way
      {"orvane://localhost/missing", std::nullopt},
      {"orvane://localhost/a/../sub", std::nullopt},
      {"orvane://other/sub", std::nullopt},
      {"https://localhost/sub", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(folder_address(here, c.url), c.redirect);
  }
}

// For example, "bytes=-10" of 100 gives first 90 and length 10, and "90-1000" is clamped to 90 and
// 10, as is an end too large for 64 bits. A start at or past the size is unsatisfiable, even at
// size 0, but "-5" of 0 is whole. Several ranges or a malformed header give whole, while the unit
// and "=" tolerate case and spaces.
TEST(AnswerRange, HonoursOneRangeOfBytes) {
  using Kind = RangeAnswer::Kind;
  struct Case {
    std::optional<std::string_view> header;
    std::uint64_t size;
    Kind kind;
    std::uint64_t first = 0;
    std::uint64_t length = 0;
  };
  const Case cases[] = {
      {std::nullopt, 100, Kind::whole},
      {"bytes=0-9", 100, Kind::partial, 0, 10},
      {"bytes=10-", 100, Kind::partial, 10, 90},
      {"bytes=-10", 100, Kind::partial, 90, 10},
      {"bytes=-1000", 100, Kind::partial, 0, 100},
      {"bytes=90-1000", 100, Kind::partial, 90, 10},
      {"bytes=99-99", 100, Kind::partial, 99, 1},
      {"bytes=0-18446744073709551615", 100, Kind::partial, 0, 100},
      {"bytes=0-99999999999999999999999", 100, Kind::partial, 0, 100},
      {"Bytes = 5-6 ", 100, Kind::partial, 5, 2},
      {"bytes=100-", 100, Kind::unsatisfiable},
      {"bytes=100-200", 100, Kind::unsatisfiable},
      {"bytes=99999999999999999999999-", 100, Kind::unsatisfiable},
      {"bytes=-0", 100, Kind::unsatisfiable},
      {"bytes=0-", 0, Kind::unsatisfiable},
      {"bytes=-5", 0, Kind::whole},
      // Not a single byte range: the whole body.
      {"bytes=0-1,5-6", 100, Kind::whole},
      {"bytes=0-1,", 100, Kind::whole},
      {"bytes=9-5", 100, Kind::whole},
      {"bytes=-", 100, Kind::whole},
      {"bytes=", 100, Kind::whole},
      {"bytes=a-b", 100, Kind::whole},
      {"bytes=+1-2", 100, Kind::whole},
      {"bytes=1--2", 100, Kind::whole},
      {"bytes 0-9", 100, Kind::whole},
      {"items=0-9", 100, Kind::whole},
      {"", 100, Kind::whole},
  };
  for (const Case& c : cases) {
    // The trace shows the header, or "(none)" when there is none, along with the size, because
    // several cases share a header.
    SCOPED_TRACE(std::string(c.header.value_or("(none)")) + " of " + std::to_string(c.size));
    const RangeAnswer answer = answer_range(c.header, c.size);
    EXPECT_EQ(answer.kind, c.kind);
    if (c.kind == Kind::partial) {
      EXPECT_EQ(answer.range.first, c.first);
      EXPECT_EQ(answer.range.length, c.length);
    }
  }
}

// A partial answer has Content-Length equal to the part and Content-Range appended after it. The
// request header name matches in any case ("range" and "Range").
TEST_F(ContentFolder, AnswersARangeWithItsPart) {
  std::string bytes;
  for (int i = 0; i < 1000; ++i) bytes.push_back(static_cast<char>(i * 13 % 256));
  write_file(content_ / "data.zip", bytes);

  HeaderList partial = file_headers("application/zip", 100);
  partial.emplace_back("Content-Range", "bytes 900-999/1000");
  const Response tail = get("orvane://localhost/data.zip", "GET", {{"range", "bytes=-100"}});
  EXPECT_EQ(tail.status, 206);
  EXPECT_EQ(tail.headers, partial);
  EXPECT_TRUE(body_of(tail) == bytes.substr(900));

  const Response middle = get("orvane://localhost/data.zip", "GET", {{"Range", "bytes=10-19"}});
  EXPECT_EQ(middle.status, 206);
  EXPECT_TRUE(body_of(middle) == bytes.substr(10, 10));

  HeaderList refused = file_headers("application/zip", 0);
  refused.emplace_back("Content-Range", "bytes */1000");
  const Response beyond = get("orvane://localhost/data.zip", "GET", {{"Range", "bytes=1000-"}});
  EXPECT_EQ(beyond.status, 416);
  EXPECT_EQ(beyond.headers, refused);
  EXPECT_TRUE(body_of(beyond).empty());

  // The whole file: several ranges, a range the file's version may not match,
  // and HEAD, for which ranges mean nothing.
  for (const auto& [method, headers] : std::vector<std::pair<std::string, HeaderList>>{
           {"GET", {{"Range", "bytes=0-1,5-6"}}},
           {"GET", {{"Range", "bytes=0-1"}, {"If-Range", "\"v1\""}}},
           {"HEAD", {{"Range", "bytes=0-1"}}},
       }) {
    SCOPED_TRACE(method + " " + headers.front().second);
    const Response whole = get("orvane://localhost/data.zip", method, headers);
    EXPECT_EQ(whole.status, 200);
    EXPECT_EQ(whole.headers, file_headers("application/zip", 1000));
    EXPECT_TRUE(body_of(whole) == (method == "HEAD" ? "" : bytes));
  }

  // Files held in memory (their size said nothing) take ranges too.
  std::error_code ec;
  // A /proc file is read whole into memory because its stat size is 0, and it is still cut to the
  // requested range.
  if (fs::is_regular_file("/proc/self/status", ec)) {
    fs::create_symlink("/proc/self/status", content_ / "status.txt", ec);
    const Response kernel = get("orvane://localhost/status.txt", "GET", {{"Range", "bytes=0-4"}});
    EXPECT_EQ(kernel.status, 206);
    EXPECT_EQ(body_of(kernel), "Name:");
  }
}

// The response holds an open file and a length fixed at 10 when it was made. Appending adds
// nothing to what is sent, and truncating below 10 makes read_slice return none.
TEST_F(ContentFolder, FileChangingWhileServedSendsNoMoreThanItsLength) {
  write_file(content_ / "log.txt", "0123456789");
  const Response response = get("orvane://localhost/log.txt");
  ASSERT_TRUE(response.file);
  EXPECT_EQ(response.file->length, 10u);

  {
    std::ofstream grow(content_ / "log.txt", std::ios::binary | std::ios::app);
    grow << "more";
  }
  EXPECT_EQ(read_slice(*response.file), "0123456789");

  fs::resize_file(content_ / "log.txt", 4);
  EXPECT_EQ(read_slice(*response.file), std::nullopt);

  // Replaced by a new file under the same name: the open one is still served.
  write_file(content_ / "log2.txt", "abcdefghij");
  const Response before = get("orvane://localhost/log2.txt");
  // The rename swaps the directory entry only; before already holds the earlier file open, so its
  // original bytes are still read.
  fs::rename(content_ / "index.html", content_ / "log2.txt");
  ASSERT_TRUE(before.file);
  EXPECT_EQ(read_slice(*before.file), "abcdefghij");
}

}  // namespace
}  // namespace protocol

/*
 * Checks page_trust's decisions against tables of facts. origin_of and requester_of are compared
 * directly, and the address predicates are checked against one list that must pass and one that
 * must fail. Each decide_ function goes through check, which turns a Row into a Move and compares
 * both fields of the Answer. Each row states the requester, gesture and followed flags the
 * decision sees, so the rows trace which of these change the outcome.
 */
#include "core/page_trust.h"

#include <gtest/gtest.h>

namespace {

using namespace page_trust;

// Short names keep the rows below to one line each.
constexpr Requester app = Requester::app;
constexpr Requester foreign = Requester::foreign;

TEST(PageTrust, OriginsAndWhoAsked) {
  struct Case {
    std::string_view url;
    std::optional<std::string> origin;
  } cases[] = {
      {"orvane://localhost/index.html", "orvane://localhost"},
      {"ORVANE://LocalHost/x?y#z", "orvane://localhost"},
      {"orvane://localhost", "orvane://localhost"},
      {"blob:orvane://localhost/5f0c-11", "orvane://localhost"},
      {"blob:http://127.0.0.1:4100/5f0c", "http://127.0.0.1:4100"},
      {"https://user@example.org:8443/a", "https://example.org:8443"},
      {"http://orvane.localhost:4100/map.html", "http://orvane.localhost:4100"},
      {"orvane://localhost.evil.example/", "orvane://localhost.evil.example"},
      {"orvane://localhost:1/", "orvane://localhost:1"},
      {"data:text/html,<p>", std::nullopt},
      {"about:blank", std::nullopt},
      {"about:srcdoc", std::nullopt},
      {"mailto:a@example.org", std::nullopt},
      {"file:///etc/hostname", std::nullopt},
      {"blob:null/5f0c", std::nullopt},
      {"", std::nullopt},
      {"not an address", std::nullopt},
  };
  for (const Case& c : cases) EXPECT_EQ(origin_of(c.url), c.origin) << c.url;

  struct Asked {
    std::string_view url;
    std::optional<std::string_view> referrer;
    bool foreign_frames;
    Requester requester;
  } asked[] = {
      // A blob is its maker's, whatever else is in the page.
      {"blob:orvane://localhost/1", std::nullopt, true, app},
      {"blob:http://127.0.0.1:4100/1", std::nullopt, false, foreign},
      {"blob:null/1", std::nullopt, false, foreign},  // a sandboxed frame's
      // A web document names itself (the default referrer policy).
      {"https://example.org/", "http://orvane.localhost:4100/", false, foreign},
      {"mailto:a@example.org", "http://127.0.0.1:4100/map.html", false, foreign},
      {"https://example.org/", "orvane://localhost/index.html", true, app},
      // Nothing names the asker (app documents, or no-referrer pages): the app,
      // unless foreign content is in the page.
      {"https://example.org/", "", false, app},
      {"https://example.org/", std::nullopt, false, app},
      {"https://example.org/", "", true, foreign},
      {"mailto:a@example.org", std::nullopt, true, foreign},
      {"orvane://localhost/popup.html", std::nullopt, true, foreign},
      {"about:blank", std::nullopt, false, app},
  };
  // An empty referrer counts as none, so the rows with "" and std::nullopt differ only through
  // foreign_frames.
  for (const Asked& a : asked)
    EXPECT_EQ(requester_of(a.url, a.referrer, a.foreign_frames), a.requester)
        << a.url << " " << a.referrer.value_or("(none)") << " " << a.foreign_frames;

  // A data: frame has no origin and is not about:, so it counts as foreign.
  for (std::string_view url : {"http://orvane.localhost:4100/map.html", "https://maps.example/", "data:text/html,x",
                               "blob:http://127.0.0.1:4100/1", "orvane://localhost.evil.example/"})
    EXPECT_TRUE(is_foreign_frame(url)) << url;
  // about:srcdoc is never foreign, whoever made it, since the about scheme is exempted by address
  // alone.
  for (std::string_view url : {"orvane://localhost/frame.html", "blob:orvane://localhost/1", "about:srcdoc"})
    EXPECT_FALSE(is_foreign_frame(url)) << url;

  // Scheme comparison ignores case: "HTTPS" is lower-cased to https.
  for (std::string_view url : {"http://a.example/", "HTTPS://a.example/", "mailto:a@b", "tel:+1555"})
    EXPECT_TRUE(desktop_opens(url)) << url;
  // "https" on its own has no colon, so it has no scheme and is refused just like the empty text.
  for (std::string_view url : {"file:///etc/hostname", "file:///home/", "smb://host/share", "ftp://a.example/",
                               "javascript:alert(1)", "data:text/html,x", "orvane://localhost/", "x-unknown:1",
                               "ghelp:gnome", "apt:evil", "", "https"})
    EXPECT_FALSE(desktop_opens(url)) << url;
}

// One expected outcome: the four Move facts, then the proceed and hand_off values the decision
// must give.
struct Row {
  std::string_view url;
  Requester requester;
  bool gesture;
  bool followed;
  bool proceed;
  bool hand_off;
};

// Each failure message spells out the row's facts, since many rows share one address.
void check(const char* what, Answer (*decide)(const Move&), std::initializer_list<Row> rows) {
  for (const Row& r : rows) {
    // Move is aggregate-initialised in field order: url, requester, gesture, followed.
    Answer answer = decide(Move{r.url, r.requester, r.gesture, r.followed});
    std::string name = std::string(what) + " " + std::string(r.url) + (r.requester == app ? " by the app" : " by foreign") +
                       (r.gesture ? " with a gesture" : "") + (r.followed ? " followed" : "");
    EXPECT_EQ(answer.proceed, r.proceed) << name;
    EXPECT_EQ(answer.hand_off, r.hand_off) << name;
  }
}

TEST(PageTrust, Navigations) {
  // decide_navigation lets the orvane, about, blob and data schemes proceed before it looks at the
  // followed flag, which is why the followed orvane row still loads; tel: never loads, and it
  // reaches the desktop only for the app or with a gesture.
  check("navigation", decide_navigation,
        {
            // The app's own links: out to the browser and the desktop's handlers.
            {"https://example.org/", app, false, true, false, true},
            {"mailto:a@example.org", app, false, true, false, true},
            {"tel:+15550100", app, false, false, false, true},
            // A script or a frame's address loads; the top is checked at the answer.
            {"https://example.org/", app, false, false, true, false},
            {"https://example.org/", foreign, false, false, true, false},
            // Foreign links and forms reach the desktop only with the person.
            {"https://example.org/", foreign, false, true, false, false},
            {"https://example.org/", foreign, true, true, false, true},
            {"mailto:a@example.org", foreign, false, false, false, false},
            {"mailto:a@example.org", foreign, false, true, false, false},
            {"mailto:a@example.org", foreign, true, false, false, true},
            {"tel:+15550100", foreign, true, true, false, true},
            // Never to the desktop, from anyone.
            {"file:///etc/hostname", app, true, true, false, false},
            {"file:///home/", foreign, true, true, false, false},
            {"x-unknown:thing", app, true, true, false, false},
            {"ghelp:anything", foreign, false, false, false, false},
            // Frames may show these.
            {"orvane://localhost/page.html", app, false, true, true, false},
            {"about:blank", foreign, false, false, true, false},
            {"about:srcdoc", foreign, false, false, true, false},
            {"blob:http://127.0.0.1:4100/1", foreign, false, true, true, false},
            {"data:text/html,x", foreign, false, false, true, false},
        });
}

TEST(PageTrust, TopDocuments) {
  check("top document", decide_top_document,
        {
            {"orvane://localhost/index.html", foreign, false, false, true, false},
            {"blob:orvane://localhost/1", app, false, true, true, false},
            {"about:blank", app, false, false, true, false},
            // Anything else is refused at the top; web addresses go to the
            // browser only when the app or the person sent them.
            {"blob:http://127.0.0.1:4100/1", foreign, false, true, false, false},
            {"blob:http://127.0.0.1:4100/1", foreign, true, true, false, false},
            {"data:text/html,<title>Sign in", app, false, false, false, false},
            {"about:blank", foreign, false, false, false, false},
            {"https://example.org/", app, false, false, false, true},
            {"https://example.org/", foreign, false, false, false, false},
            {"https://example.org/", foreign, true, false, false, true},
            {"http://orvane.localhost:4100/", foreign, false, false, false, false},
            {"orvane://localhost.evil.example/", app, false, false, false, false},
        });
}

TEST(PageTrust, NewWindows) {
  check("new window", decide_new_window,
        {
            // The app's popups, script-opened without a gesture too.
            {"orvane://localhost/popup.html", app, false, false, true, false},
            {"about:blank", app, false, false, true, false},
            {"blob:orvane://localhost/1", app, false, false, true, false},
            // Foreign content gets no shell window, whatever it asks for.
            {"orvane://localhost/popup.html", foreign, true, true, false, false},
            {"about:blank", foreign, true, false, false, false},
            {"blob:http://127.0.0.1:4100/1", foreign, true, true, false, false},
            {"blob:http://127.0.0.1:4100/1", app, false, false, false, false},
            {"data:text/html,x", app, false, false, false, false},
            // Outside addresses: the browser, for the app or with the person.
            {"https://example.org/", app, false, false, false, true},
            {"https://example.org/", foreign, false, false, false, false},
            {"https://example.org/", foreign, true, true, false, true},
            {"mailto:a@example.org", foreign, false, false, false, false},
            {"mailto:a@example.org", foreign, true, false, false, true},
            {"file:///etc/hostname", app, true, false, false, false},
            {"file:///home/", foreign, true, false, false, false},
        });
}

TEST(PageTrust, Downloads) {
  // decide_download looks only at who asked and at the gesture, never at the address, and its
  // hand_off is always false.
  check("download", decide_download,
        {
            {"blob:orvane://localhost/1", app, false, true, true, false},
            {"blob:http://127.0.0.1:4100/1", foreign, false, true, false, false},
            {"blob:http://127.0.0.1:4100/1", foreign, true, true, true, false},
            {"http://127.0.0.1:4100/a.bin", foreign, false, false, false, false},
        });
  EXPECT_EQ(download_site("http://127.0.0.1:4100/map.html", "blob:http://127.0.0.1:4100/1"), "127.0.0.1:4100");
  // Without a referrer, the download's own address gives the host.
  EXPECT_EQ(download_site(std::nullopt, "https://files.example.org/a.bin"), "files.example.org");
  // data: has no origin, so the fixed wording is used.
  EXPECT_EQ(download_site(std::nullopt, "data:application/octet-stream,x"), "an unknown site");
}

}  // namespace

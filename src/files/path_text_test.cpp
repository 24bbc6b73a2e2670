#include "files/path_text.h"

#include <set>

#include <gtest/gtest.h>

namespace {

using std::string;

// The page's character for a byte that is not text: U+10FC00 plus the byte.
string escape_of(unsigned char byte) {
  return string{static_cast<char>(0xF4), static_cast<char>(0x8F), static_cast<char>(0xB0 | (byte >> 6)),
                static_cast<char>(0x80 | (byte & 0x3F))};
}

const string real_fffd = "\xEF\xBF\xBD";

TEST(PathText, BytesToTextAndBack) {
  struct Case {
    const char* what;
    string path;
    string text;
  } cases[] = {
      {"plain", "/home/user/plans/a.dxf", "/home/user/plans/a.dxf"},
      {"UTF-8", "/h/\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80", "/h/\xC3\xA9t\xC3\xA9 \xE6\xBC\xA2 \xF0\x9F\x98\x80"},
      {"a real U+FFFD is itself", "/h/caf" + real_fffd, "/h/caf" + real_fffd},
      {"Latin-1", "/h/caf\xE9.txt", "/h/caf" + escape_of(0xE9) + ".txt"},
      {"Latin-1 folder and name", "/h/d\xE9/\xE9t\xE9", "/h/d" + escape_of(0xE9) + "/" + escape_of(0xE9) + "t" + escape_of(0xE9)},
      {"bytes never in UTF-8", "/\xFF\xFE\xC0\xC1\xF5",
       "/" + escape_of(0xFF) + escape_of(0xFE) + escape_of(0xC0) + escape_of(0xC1) + escape_of(0xF5)},
      {"an overlong '/'", "/\xC0\xAF", "/" + escape_of(0xC0) + escape_of(0xAF)},
      {"an overlong three-byte form", "/\xE0\x80\xAF", "/" + escape_of(0xE0) + escape_of(0x80) + escape_of(0xAF)},
      {"an overlong four-byte form", "/\xF0\x82\x82\xAC",
       "/" + escape_of(0xF0) + escape_of(0x82) + escape_of(0x82) + escape_of(0xAC)},
      {"a surrogate", "/\xED\xA0\x80", "/" + escape_of(0xED) + escape_of(0xA0) + escape_of(0x80)},
      {"past U+10FFFF", "/\xF4\x90\x80\x80", "/" + escape_of(0xF4) + escape_of(0x90) + escape_of(0x80) + escape_of(0x80)},
      {"lone continuation bytes", "/\x80" "a\xBF", "/" + escape_of(0x80) + "a" + escape_of(0xBF)},
      {"a sequence cut short", "/\xE2\x82", "/" + escape_of(0xE2) + escape_of(0x82)},
      {"a sequence cut short by text", "/\xE2\x82x\xC3", "/" + escape_of(0xE2) + escape_of(0x82) + "x" + escape_of(0xC3)},
      {"a lead byte before a valid character", "/\xC3\xC3\xA9", "/" + escape_of(0xC3) + "\xC3\xA9"},
      {"a valid character before a stray byte", "/\xC3\xA9\xA9", "/\xC3\xA9" + escape_of(0xA9)},
      // A name that really holds a reserved character is escaped byte by byte:
      // its text would otherwise be that of the byte the character stands for.
      {"a reserved character, first", "/\xF4\x8F\xB2\x80", "/" + escape_of(0xF4) + escape_of(0x8F) + escape_of(0xB2) + escape_of(0x80)},
      {"a reserved character, last", "/\xF4\x8F\xB3\xBF", "/" + escape_of(0xF4) + escape_of(0x8F) + escape_of(0xB3) + escape_of(0xBF)},
      {"just below the reserved range", "/\xF4\x8F\xB1\xBF", "/\xF4\x8F\xB1\xBF"},
      {"just above the reserved range", "/\xF4\x8F\xB4\x80", "/\xF4\x8F\xB4\x80"},
      {"relative and empty", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(path_to_text(c.path), c.text) << c.what;
    EXPECT_TRUE(is_valid_utf8(path_to_text(c.path))) << c.what;
    Result<string> back = path_from_text(c.text);
    ASSERT_TRUE(back) << c.what << ": " << back.error();
    EXPECT_EQ(*back, c.path) << c.what;
  }
}

// Names a person sees alike (U+FFFD where the bytes are not text) stay apart.
TEST(PathText, NamesThatLookAlikeKeepTextsOfTheirOwn) {
  const string names[] = {"/h/caf\xE9", "/h/caf\xE8", "/h/caf" + real_fffd, "/h/caf\xE9\xE9", "/h/caf\xC3",
                          "/h/caf\xE9\xA9"};
  std::set<string> texts;
  for (const string& name : names) {
    texts.insert(path_to_text(name));
    EXPECT_EQ(*path_from_text(path_to_text(name)), name);
  }
  EXPECT_EQ(texts.size(), std::size(names));
  EXPECT_EQ(utf8_lossy(names[0]), utf8_lossy(names[1]));  // what a person would see
}

TEST(PathText, TextsNoPathIsGivenAsAreRefused) {
  struct Case {
    const char* what;
    string text;
  } cases[] = {
      {"escapes that spell a two-byte character", "/h/" + escape_of(0xC3) + escape_of(0xA9)},
      {"escapes that spell a three-byte character", "/" + escape_of(0xE2) + escape_of(0x82) + escape_of(0xAC)},
      {"escapes that spell U+FFFD", "/" + escape_of(0xEF) + escape_of(0xBF) + escape_of(0xBD)},
      {"escapes that spell an emoji", "/" + escape_of(0xF0) + escape_of(0x9F) + escape_of(0x98) + escape_of(0x80)},
      {"text that is not UTF-8", "/h/caf\xE9"},
      {"a surrogate written as UTF-8", "/\xED\xB3\xA9"},
  };
  for (const Case& c : cases) {
    Result<string> path = path_from_text(c.text);
    ASSERT_FALSE(path) << c.what;
    EXPECT_EQ(path.error(), path_text_error) << c.what;
  }
  // Escapes that spell a reserved character are how a name holding one is written.
  EXPECT_EQ(*path_from_text("/" + escape_of(0xF4) + escape_of(0x8F) + escape_of(0xB3) + escape_of(0xA9)), "/\xF4\x8F\xB3\xA9");
  // U+10FC00 to U+10FC7F stand for no byte: they are characters like any other.
  EXPECT_EQ(*path_from_text("/\xF4\x8F\xB1\x81"), "/\xF4\x8F\xB1\x81");
}

// Every path of one or two bytes, and every four bytes around the reserved
// range: the text is UTF-8 and names that path alone.
TEST(PathText, EveryShortPathComesBack) {
  auto round_trip = [](const string& path) {
    string text = path_to_text(path);
    if (!is_valid_utf8(text)) return false;
    Result<string> back = path_from_text(text);
    return back && *back == path;
  };
  for (int a = 0; a < 256; ++a) {
    ASSERT_TRUE(round_trip(string(1, static_cast<char>(a)))) << a;
    for (int b = 0; b < 256; ++b) {
      ASSERT_TRUE(round_trip(string{static_cast<char>(a), static_cast<char>(b)})) << a << " " << b;
      ASSERT_TRUE(round_trip(string{'\xF4', '\x8F', static_cast<char>(a), static_cast<char>(b)})) << a << " " << b;
    }
  }
}

TEST(PathText, ComponentsThatGoUp) {
  struct Case {
    const char* path;
    bool up;
  } cases[] = {{"/a/../b", true}, {"/..", true},     {"..", true},     {"a/..", true},
               {"/a/..b", false}, {"/a/...", false}, {"/a/./b", false}, {"/a\xE9/b", false}};
  for (const Case& c : cases) EXPECT_EQ(path_goes_up(c.path), c.up) << c.path;
}

}  // namespace

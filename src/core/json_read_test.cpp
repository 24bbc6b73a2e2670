/*
 * Checks read_json through tables of inputs, each pairing text with the value expected, or with
 * none where the text must be refused; the loops compare presence first and then the value. The
 * helper builders make deep or wide inputs sized from max_json_depth. Readable values in the
 * nesting test are also copied, compared and written back out. The last test reads each case
 * twice: once plainly, and once under DuplicateMembers::refuse.
 */
#include "core/json_read.h"

#include <string>

#include <gtest/gtest.h>

namespace {

using nlohmann::json;
using std::string;

// Depth 3 gives "[[[]]]": each bracket pair adds one level of nesting, and the innermost array is
// empty.
string nested_arrays(std::size_t depth) { return string(depth, '[') + string(depth, ']'); }

// Depth 2 gives {"a":{"a":1}}: each level is a one-member object, so depth counts objects, and the
// innermost value is the number 1.
string nested_objects(std::size_t depth) {
  string text;
  for (std::size_t i = 0; i < depth; ++i) text += "{\"a\":";
  text += "1";
  return text + string(depth, '}');
}

// Length 3 gives [[],[],[]]: many sibling arrays at depth two, so the text grows long while the
// nesting stays shallow.
string wide_array(std::size_t length) {
  string text = "[";
  for (std::size_t i = 0; i < length; ++i) text += i ? ",[]" : "[]";
  return text + "]";
}

TEST(ReadJson, OneValueOrNothing) {
  struct Case {
    string text;
    std::optional<json> value;
  } cases[] = {
      {"null", json(nullptr)},
      {" \t\r\n 12 \n", json(12)},
      {"-1.5e3", json(-1500.0)},
      {"18446744073709551615", json(18446744073709551615ull)},
      {"\"\\u00e4\xC3\xA4\"", json("\xC3\xA4\xC3\xA4")},
      {R"([1,"two",{"three":[true,false,null]}])", json::array({1, "two", {{"three", {true, false, nullptr}}}})},
      {R"({"b":1,"a":{}})", json{{"a", json::object()}, {"b", 1}}},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {"[1,", std::nullopt},
      {"[1]]", std::nullopt},
      {"{\"a\":1} x", std::nullopt},  // only white space may follow
      {"1 2", std::nullopt},
      {"{\"a\":1,}", std::nullopt},
      {"[1,]", std::nullopt},
      {"NaN", std::nullopt},
      {"'a'", std::nullopt},
      {"/* c */ 1", std::nullopt},
      {"\"\xFF\"", std::nullopt},  // not UTF-8
      {"\"a\nb\"", std::nullopt},  // a raw control character in a string
      {string("\"a\0b\"", 5), std::nullopt},
  };
  for (const Case& c : cases) {
    std::optional<json> read = read_json(c.text);
    // ASSERT rather than EXPECT: if presence differs, the dereference below would touch an empty
    // optional, so the case stops here.
    ASSERT_EQ(read.has_value(), c.value.has_value()) << c.text;
    if (read) {
      EXPECT_EQ(*read, *c.value) << c.text;
    }
  }
}

TEST(ReadJson, NestingPastTheLimitIsRefusedWhileReading) {
  struct Case {
    string name;
    string text;
    bool readable;
  } cases[] = {
      {"arrays at the limit", nested_arrays(max_json_depth), true},
      {"arrays one past", nested_arrays(max_json_depth + 1), false},
      {"objects at the limit", nested_objects(max_json_depth), true},
      {"objects one past", nested_objects(max_json_depth + 1), false},
      {"mixed one past", "{\"x\":" + nested_arrays(max_json_depth) + "}", false},
      {"deep inside a member", "{\"ok\":1,\"args\":" + nested_arrays(200000) + "}", false},
      {"200,000 arrays", nested_arrays(200000), false},
      {"200,000 objects", nested_objects(200000), false},
      // Never closed: refused at the limit, not at the missing end.
      {"200,000 open arrays", string(200000, '['), false},
      {"wide but shallow", wide_array(100000), true},
  };
  for (const Case& c : cases) {
    std::optional<json> read = read_json(c.text);
    EXPECT_EQ(read.has_value(), c.readable) << c.name;
    if (read) {
      // What the rest of the shell does with a value: copy, compare, write it.
      json copy = *read;
      EXPECT_EQ(copy, *read) << c.name;
      // dump writes the value back as text, and reading that text must give an equal value, so
      // values at the depth limit survive being written out too.
      EXPECT_EQ(read_json(copy.dump()), copy) << c.name;
    }
  }
}

TEST(ReadJson, DuplicateMembers) {
  struct Case {
    string text;
    bool refused;  // under DuplicateMembers::refuse
  } cases[] = {
      {R"({"a":1,"a":2})", true},
      {R"({"a":1,"b":{"c":1,"c":1}})", true},
      {R"([{"a":1},{"a":1}])", false},  // one name in two objects
      {R"({"a":{"a":1}})", false},
      {R"({"a":1,"A":2})", false},
      {R"({"\u0061":1,"a":2})", true},  // the same name, written two ways
  };
  for (const Case& c : cases) {
    // Every case reads under the default handling, so only DuplicateMembers::refuse tells
    // duplicates apart; a refused case expects no value there.
    EXPECT_TRUE(read_json(c.text).has_value()) << c.text;
    EXPECT_EQ(read_json(c.text, DuplicateMembers::refuse).has_value(), !c.refused) << c.text;
  }
  // Otherwise the last one counts, as usual.
  EXPECT_EQ(read_json(R"({"a":1,"a":2})"), json({{"a", 2}}));
}

}  // namespace

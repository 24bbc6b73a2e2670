/*
 * Checks sandbox::plan against a table of facts and pins down the failure record's exact text,
 * which only an exact file match remembers. It also checks the one-line reason made from what the
 * sandbox check said.
 */
#include "core/sandbox_plan.h"

#include <gtest/gtest.h>

namespace {

using sandbox::Facts;
using sandbox::Program;
using sandbox::Way;

const Program bwrap{"/usr/bin/bwrap", 2049, 1234, 72080, 1723600000123456789};
const std::string boot = "7ba0f27c-7e64-45a6-8a22-a9919d1922e6";

// The cases show the order of plan's checks: a failure before the restart wins over everything,
// then a missing bwrap, then a missing proxy, and only then does a remembered failure ask for a
// check.
TEST(SandboxPlan, Table) {
  struct Case {
    const char* what;
    Facts facts;
    Way way;
    std::string why;
  } cases[] = {
      {"installed, nothing remembered: trusted without a look", {bwrap, true, std::nullopt, false}, Way::trust, ""},
      {"a remembered failure is looked at again", {bwrap, true, std::nullopt, true}, Way::check, ""},
      {"no bubblewrap", {std::nullopt, true, std::nullopt, false}, Way::off, "bubblewrap (bwrap) is not installed"},
      {"no bubblewrap weighs more than a remembered failure", {std::nullopt, true, std::nullopt, true}, Way::off,
       "bubblewrap (bwrap) is not installed"},
      {"no proxy", {bwrap, false, std::nullopt, false}, Way::off, "xdg-dbus-proxy is not installed"},
      {"the image before found it failing", {bwrap, true, std::string("it failed"), false}, Way::off, "it failed"},
      {"and that weighs more than anything found now", {std::nullopt, false, std::string("it failed"), true},
       Way::off, "it failed"},
  };
  for (const Case& c : cases) {
    sandbox::Plan got = sandbox::plan(c.facts);
    EXPECT_EQ(got.way, c.way) << c.what;
    EXPECT_EQ(got.why, c.why) << c.what;
  }
}

TEST(SandboxPlan, TheRecordNamesTheBootAndTheProgramAsFound) {
  const std::string record = sandbox::failure_record(boot, bwrap);
  // The record is three lines: a fixed header, the boot id, and bwrap's path followed by device,
  // inode, size and modification time in nanoseconds.
  EXPECT_EQ(record, "sandbox failed\nboot " + boot + "\nbwrap /usr/bin/bwrap 2049 1234 72080 1723600000123456789\n");

  Program upgraded = bwrap;
  upgraded.modified_ns += 1;
  Program moved = bwrap;
  moved.inode += 1;
  // A change to any one of the program's fields, or to the boot, makes a different record, so a
  // file written earlier no longer matches.
  EXPECT_NE(sandbox::failure_record(boot, upgraded), record);
  EXPECT_NE(sandbox::failure_record(boot, moved), record);
  EXPECT_NE(sandbox::failure_record("0ba0f27c-7e64-45a6-8a22-a9919d1922e6", bwrap), record);

  // Nothing can be remembered without a boot id that reads as one.
  for (std::string_view odd : {std::string_view(""), std::string_view("7ba0f27c\nboot x"),
                               std::string_view("../../etc"), std::string_view(std::string(65, 'a'))})
    EXPECT_EQ(sandbox::failure_record(odd, bwrap), "") << odd;
  // A path with a newline would add a line of its own to the record, so the record comes back
  // empty.
  Program odd_path = bwrap;
  odd_path.path = "/usr/bin/bwrap\nboot x";
  EXPECT_EQ(sandbox::failure_record(boot, odd_path), "");
}

TEST(SandboxPlan, OnlyTheExactRecordRemembersAFailure) {
  const std::string record = sandbox::failure_record(boot, bwrap);
  const std::string other_boot = sandbox::failure_record("0ba0f27c-7e64-45a6-8a22-a9919d1922e6", bwrap);
  struct Case {
    const char* what;
    std::string file;
    bool remembered;
  } cases[] = {
      {"the record", record, true},
      {"empty", "", false},
      {"another boot's", other_boot, false},
      {"cut short", record.substr(0, record.size() - 1), false},
      {"with more after it", record + "sandbox failed\n", false},
      {"with a NUL inside", record.substr(0, 10) + std::string(1, '\0') + record.substr(11), false},
      {"bytes of no text", std::string("\xff\xfe\x00\x01", 4), false},
      {"a word", "works", false},
  };
  // The comparison is of whole bytes: a prefix, a longer file, or one byte changed to NUL does not
  // match.
  for (const Case& c : cases) EXPECT_EQ(sandbox::remembers_failure(c.file, record), c.remembered) << c.what;
  // Without a record nothing is remembered, not even an empty file.
  EXPECT_FALSE(sandbox::remembers_failure("", ""));
}

TEST(SandboxPlan, WhatTheCheckSaidBecomesOneLine) {
  const std::string lead = "bubblewrap cannot make a sandbox on this machine";
  EXPECT_EQ(sandbox::check_failure_text(""), lead);
  // Whitespace only becomes a space between words, so whitespace alone leaves the text empty and
  // no colon is added.
  EXPECT_EQ(sandbox::check_failure_text("\n  \n"), lead);
  EXPECT_EQ(sandbox::check_failure_text("bwrap: No permissions to creating new namespace\n"),
            lead + ": bwrap: No permissions to creating new namespace");
  EXPECT_EQ(sandbox::check_failure_text("bwrap: one\n\tbwrap: two\r\n"), lead + ": bwrap: one bwrap: two");
  // Control bytes are dropped, not replaced: the escape and bell bytes go, but "[31m" stays.
  EXPECT_EQ(sandbox::check_failure_text("a\x1b[31mred\x07"), lead + ": a[31mred");

  // A long text is cut, and never inside a character.
  std::string long_text(399, 'x');
  // Trace: the x's fill 399 bytes. The first é's lead byte goes in at size 399, and its
  // continuation byte at size 400 is never a cut point. The second é's lead byte, at size 401,
  // stops the loop.
  long_text += "\xc3\xa9\xc3\xa9";  // é é, the first one straddling the limit
  std::string got = sandbox::check_failure_text(long_text);
  EXPECT_EQ(got, lead + ": " + std::string(399, 'x') + "\xc3\xa9");
}

}  // namespace

#include "platform/regex.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/error.h"

namespace qb::re {
namespace {

struct SearchCase {
  const char* pattern;
  uint32_t flags;
  std::string subject;
  bool found;
  const char* text;  // the whole match when found
};

// The Unicode behaviours the intake patterns depend on, with Python's re as the
// reference.
TEST(RegexTest, UnicodeClassesAndCaseFolding) {
  const SearchCase cases[] = {
      {R"(\d+)", kNone, "数量：１２３个", true, "１２３"},  // full-width digits are digits
      {R"(\w+)", kNone, "电容 x", true, "电容"},            // Chinese is a word character
      {R"(a\sb)", kNone, "a\u3000b", true, "a\u3000b"},     // ideographic space is white space
      {R"(\bled\b)", kNone, "灯led", false, ""},            // no boundary after a Chinese char
      {R"(\bled\b)", kNone, "灯 led", true, "led"},
      {"µf", kIgnoreCase, "10μF", true, "μF"},  // micro sign folds to Greek mu
      {"UF", kIgnoreCase, "10uf", true, "uf"},
      {"UF", kNone, "10uf", false, ""},
      {R"((?<=R)\d+)", kNone, "R12", true, "12"},                      // look-behind
      {R"(\d+(?=k))", kNone, "10k 20", true, "10"},                    // look-ahead
      {R"(\d+)", kNone, std::string("\xff\xfe 42 \xc3"), true, "42"},  // invalid UTF-8 subject
      {R"(x)", kNone, std::string("\xff\xfe"), false, ""},
  };
  for (const auto& c : cases) {
    Regex re(c.pattern, c.flags);
    auto m = re.search(c.subject);
    EXPECT_EQ(m.has_value(), c.found) << c.pattern << " on " << c.subject;
    if (m && c.found) {
      EXPECT_EQ(m->group(), c.text) << c.pattern;
    }
  }
}

TEST(RegexTest, MatchIsAnchoredAtStartAndFullMatchCoversAll) {
  Regex re("a|ab");
  EXPECT_FALSE(re.match("xab"));
  ASSERT_TRUE(re.match("abc"));
  EXPECT_EQ(re.match("abc")->group(), "a");
  // A full match backtracks into the longer alternative, as Python's fullmatch
  // does.
  ASSERT_TRUE(re.full_match("ab"));
  EXPECT_EQ(re.full_match("ab")->group(), "ab");
  EXPECT_FALSE(re.full_match("abc"));
}

TEST(RegexTest, GroupsReportUnmatchedOnes) {
  Regex re(R"((\d+)(k)?)");
  auto m = re.search("ab 47 x");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->group(1), "47");
  EXPECT_EQ(m->start(1), 3u);
  EXPECT_EQ(m->end(1), 5u);
  EXPECT_FALSE(m->matched(2));
  EXPECT_EQ(m->group(2), "");
}

TEST(RegexTest, FindAllAndReplaceFollowPythonEmptyMatchRules) {
  Regex digits(R"(\d+)");
  auto all = digits.find_all("1a22b333");
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[2].group(), "333");

  // Python: re.sub('x*', '-', 'abxd') == '-a-b--d-'
  EXPECT_EQ(Regex("x*").replace("abxd", "-"), "-a-b--d-");
  // Empty matches step over whole code points, never into a UTF-8 sequence.
  EXPECT_EQ(Regex("").replace("电容", "|"), "|电|容|");

  EXPECT_EQ(Regex(R"((\d+)([a-z]))").replace("1a 2b", R"(\2\1)"), "a1 b2");
  EXPECT_EQ(Regex(R"((\d+))").replace("7", R"(\g<1>0\\)"), "70\\");
  EXPECT_EQ(Regex("(a)|b").replace("ab", R"([\1])"), "[a][]");

  auto [text, n] = Regex("o").replace_n("foo boo", "0", 3);
  EXPECT_EQ(text, "f00 b0o");
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(Regex("o").replace_n("xyz", "0").second, 0u);
}

TEST(RegexTest, BadPatternThrows) { EXPECT_THROW(Regex("(unclosed"), qb::Error); }

}  // namespace
}  // namespace qb::re

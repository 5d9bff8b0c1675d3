// Quantities: the lenient reading of stored cells, the whole-number reader,
// the rule every writer applies to a quantity before it is written, and sums
// that stop at a number the page still shows exactly.

#include "warehouse/store/quantity.h"

#include <gtest/gtest.h>

#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace qb::warehouse {
namespace {

// Pairs a raw JSON cell with the text it must become. The result is text, not a number, so a case
// can pin the exact spelling, such as "0.5" for ".5".
struct QtyCase {
  Json in;
  std::string want;
};

// The lenient reader has no error result: refused input comes back as "0", the same text a real
// zero gives. Zero and negatives land there too, so any other text stands for a positive quantity.
// Fractions are kept, so 2.5 stays "2.5".
TEST(QuantityTest, StoredCellsReadLenientlyAsTheirQuantityText) {
  const std::vector<QtyCase> cases = {
      // accepted, normalised
      {12.0, "12"},
      {" 7 ", "7"},
      {2.5, "2.5"},
      {"１２", "12"},           // full-width digits
      {"\u3000８\u3000", "8"},  // ideographic spaces trimmed
      {"١٢", "12"},             // Arabic-Indic digits
      {"1e3", "1000"},
      {"12.0", "12"},
      {"1_000", "1000"},  // single underscore between digits
      {"+3", "3"},
      {".5", "0.5"},
      {"0.1", "0.1"},  // shortest round trip, not 0.1000000000000000055
      {7, "7"},
      // refused
      {0, "0"},
      {"", "0"},
      {"   ", "0"},
      {-3, "0"},
      {"-3", "0"},
      {"-0", "0"},
      {"abc", "0"},
      {"10个", "0"},
      {"1,000", "0"},
      {"inf", "0"},
      {"nan", "0"},
      {"1e400", "0"},  // overflows to infinity
      {"1__000", "0"},
      {"_1", "0"},
      {"1_", "0"},
      {"1.2.3", "0"},
      {".", "0"},
      {"=2*3", "0"},  // a formula read as text
      {nullptr, "0"},
      {false, "0"},
      {true, "0"},
      {Json::object({{"n", 5}}), "0"},
      {Json::array({5}), "0"},
  };
  for (const auto& c : cases) {
    // The dumped input is printed on failure because many rows share the expected "0", which alone
    // would not tell which one broke.
    EXPECT_EQ(quantity::sanitize_qty(c.in), c.want) << "input " << c.in.dump();
  }
}

// Unlike sanitize_qty, this reader keeps the sign and drops the fraction. Cutting toward zero
// differs from rounding down for negatives: -2.5 gives -2, not -3.
TEST(QuantityTest, ParseQtyCutsTowardZero) {
  struct Case {
    Json value;
    long long qty;
  };
  // A result of 0 is ambiguous here: "abc", null and true give it because they cannot be read,
  // while ".5" gives it because the fraction is cut.
  const std::vector<Case> cases = {
      {7.9, 7},        {-2.5, -2},   {"abc", 0},   {"7.9", 7},  {" -2.5 ", -2}, {"1e3", 1000},
      {"1_000", 1000}, {"１２", 12}, {"1__0", 0},  {"10个", 0}, {"1,000", 0},   {"inf", 0},
      {"nan", 0},      {"1e400", 0}, {nullptr, 0}, {true, 0},   {"", 0},        {".5", 0},
      {"5.", 5},       {"+3", 3},    {12, 12},     {"0x10", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json(c.value));
    EXPECT_EQ(quantity::parse_qty(c.value), c.qty);
  }
}

// A JSON number and text are treated differently. The number -3.9 is cut to -3, but the text "2.5"
// is refused. Refusal is nullopt rather than 0, so a caller can tell it from a real zero.
TEST(QuantityTest, ReadWholeAcceptsNumbersAndIntegerText) {
  EXPECT_EQ(quantity::read_whole(3), 3);
  EXPECT_EQ(quantity::read_whole(-3.9), -3);
  EXPECT_EQ(quantity::read_whole(" 12 "), 12);
  EXPECT_EQ(quantity::read_whole("-4"), -4);
  EXPECT_EQ(quantity::read_whole("2.5"), std::nullopt);
  EXPECT_EQ(quantity::read_whole("x"), std::nullopt);
  EXPECT_EQ(quantity::read_whole(nullptr), std::nullopt);
}

// The strict rule refuses instead of repairing and names one reason for each refusal. Zero is
// accepted, and the limit of 1000000000000 is itself still allowed.
TEST(QuantityTest, WrittenQuantitiesAreWholeNumbersUpToTheLimit) {
  using quantity::Problem;
  struct Case {
    Json in;
    // Holds nullopt in exactly those rows whose problem is not kNone.
    std::optional<long long> value;
    Problem problem;
  };
  // Where several reasons could apply, the rows fix which one is reported. "-0.5" is a fraction
  // before it is a negative. The text "1E30" is refused for its exponent, while the number 1e30
  // has no written form to object to and is too large. "12.0" passes because only a non-zero
  // fraction counts.
  const std::vector<Case> cases = {
      {0, 0, Problem::kNone},
      {12, 12, Problem::kNone},
      {"12", 12, Problem::kNone},
      {" 7 ", 7, Problem::kNone},
      {"１２", 12, Problem::kNone},  // full-width digits
      {"1_000", 1000, Problem::kNone},
      {"12.0", 12, Problem::kNone},  // whole, however written
      {12.0, 12, Problem::kNone},
      {"+3", 3, Problem::kNone},
      {"-0", 0, Problem::kNone},
      {"0000000000000012", 12, Problem::kNone},  // leading zeros are no size
      {"1000000000000", 1000000000000LL, Problem::kNone},
      {1000000000000LL, 1000000000000LL, Problem::kNone},
      {"1e3", std::nullopt, Problem::kExponent},
      {"1E30", std::nullopt, Problem::kExponent},
      {"1e-2", std::nullopt, Problem::kExponent},
      {"1000000000001", std::nullopt, Problem::kTooLarge},
      {"99999999999999999999999", std::nullopt, Problem::kTooLarge},
      {1e30, std::nullopt, Problem::kTooLarge},
      {1e308, std::nullopt, Problem::kTooLarge},
      {std::numeric_limits<unsigned long long>::max(), std::nullopt, Problem::kTooLarge},
      {"2.5", std::nullopt, Problem::kFraction},
      {1.5, std::nullopt, Problem::kFraction},
      {"-0.5", std::nullopt, Problem::kFraction},
      {"-3", std::nullopt, Problem::kNegative},
      {-3, std::nullopt, Problem::kNegative},
      {-100000, std::nullopt, Problem::kNegative},
      {"abc", std::nullopt, Problem::kNotNumber},
      {"10个", std::nullopt, Problem::kNotNumber},
      {"1,000", std::nullopt, Problem::kNotNumber},
      {"inf", std::nullopt, Problem::kNotNumber},
      {"0x10", std::nullopt, Problem::kNotNumber},
      {"=A1*2", std::nullopt, Problem::kNotNumber},
      {true, std::nullopt, Problem::kNotNumber},
      {Json::array({5}), std::nullopt, Problem::kNotNumber},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(dump_json(c.in));
    quantity::Checked got = quantity::check(c.in);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.kind, c.problem);
    // Refused input is still not empty; that flag is kept for blank cells, tested below.
    EXPECT_FALSE(got.empty);
    EXPECT_EQ(got.problem.empty(), c.problem == Problem::kNone);
  }
  // Null, empty text and text of nothing but spaces, the ideographic one included, all count as
  // blank. They set the flag and carry no value, so a caller must look at the flag to tell blank
  // from zero.
  for (const Json& blank : {Json(nullptr), Json(""), Json(" \u3000 ")}) {
    quantity::Checked got = quantity::check(blank);
    EXPECT_TRUE(got.empty) << dump_json(blank);
    EXPECT_FALSE(got.value) << dump_json(blank);
  }
  // The problem text is only the end of a sentence, without place or input. The refusal call below
  // puts both in front of it, so new wording must still read on after the quoted input.
  EXPECT_EQ(quantity::check("1e30").problem, "不能用科学计数法书写");
  EXPECT_EQ(quantity::check("1000000000001").problem, "超过上限 1000000000000");
  EXPECT_EQ(quantity::refusal("第 2 行", "1e30", quantity::check("1e30").problem),
            "第 2 行的数量「1e30」不能用科学计数法书写");
}

// Differs from check in two ways: a fraction such as "2.5" passes, and zero is refused. Exponents,
// negatives and the upper limit are treated as before, so "1000000000000.5" fails for being just
// over the limit.
TEST(QuantityTest, CopiedCellsKeepOldFractionsButNothingElseOutsideTheRule) {
  struct Case {
    Json in;
    std::string text;  // "" when refused
  };
  const std::vector<Case> cases = {
      {12, "12"},
      {"12.0", "12"},
      {"2.5", "2.5"},
      {2.5, "2.5"},
      {"１２", "12"},
      {0, ""},
      {"0", ""},
      {"-1", ""},
      {"-100000", ""},
      {"1e3", ""},
      {"1.5e0", ""},
      {1e30, ""},
      {"abc", ""},
      {"1000000000000.5", ""},
      {"1000000000000", "1000000000000"},
  };
  for (const Case& c : cases) {
    quantity::CheckedStored got = quantity::check_stored(c.in);
    EXPECT_EQ(got.text, c.text) << dump_json(c.in);
    // Text and problem exclude each other: each row yields exactly one of them.
    EXPECT_EQ(got.problem.empty(), !c.text.empty()) << dump_json(c.in);
  }
  EXPECT_TRUE(quantity::check_stored("").empty);
  EXPECT_TRUE(quantity::check_stored(nullptr).empty);
}

// Results are held within plus or minus SUM_LIMIT. Beyond 2^53 a double can no longer tell
// neighbouring whole numbers apart: 2^53 + 1 rounds to 2^53.
TEST(QuantityTest, SumsStopAtTheLargestNumberThePageShowsExactly) {
  const long long max = std::numeric_limits<long long>::max();
  const long long min = std::numeric_limits<long long>::min();
  EXPECT_EQ(quantity::SUM_LIMIT, 9007199254740991LL);  // 2^53 - 1
  EXPECT_EQ(quantity::add(3, -5), -2);
  EXPECT_EQ(quantity::add(quantity::SUM_LIMIT, 1), quantity::SUM_LIMIT);
  // The plain sum would overflow long long, which is undefined for signed types, so the limit has
  // to hold for operands far outside it as well.
  EXPECT_EQ(quantity::add(max, max), quantity::SUM_LIMIT);
  EXPECT_EQ(quantity::add(min, -1), -quantity::SUM_LIMIT);
  EXPECT_EQ(quantity::add(-quantity::SUM_LIMIT, -5), -quantity::SUM_LIMIT);
  // The smallest long long has no positive counterpart, so subtraction cannot be done by negating
  // the second operand and adding.
  EXPECT_EQ(quantity::sub(5, min), quantity::SUM_LIMIT);
  EXPECT_EQ(quantity::sub(5, 7), -2);
}

// The quantity is the fourth cell, index 3, cut toward zero: "12.9" gives 12. A row too short to
// have that cell counts as 0, as does a null in it.
TEST(QuantityTest, RowQuantityIsItsQuantityCell) {
  EXPECT_EQ(quantity::of_row({"a", "b", "c", "12.9"}), 12);
  EXPECT_EQ(quantity::of_row({"a", "b", "c"}), 0);
  EXPECT_EQ(quantity::of_row({"a", "b", "c", nullptr}), 0);
}

}  // namespace
}  // namespace qb::warehouse

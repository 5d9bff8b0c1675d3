// Uploaded text and delimited tables: encodings, the refusal of bytes that are
// no text, RFC 4180 quoting with the stray quotes real files carry, and the
// delimiter sniffing.

#include "warehouse/intake/table_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "platform/error.h"
#include "support/test_support.h"

namespace qb {
namespace {

namespace fs = std::filesystem;
using namespace warehouse::intake;

// Cells of rows as text, null as "<null>".
std::vector<std::vector<std::string>> cells(const DelimitedTable& t) {
  std::vector<std::vector<std::string>> out;
  for (const auto& row : t.rows) {
    std::vector<std::string> r;
    // A cell is expected to be null or text; get throws on any other type, so a number slipping
    // into a row fails the test.
    for (const Json& c : row) r.push_back(c.is_null() ? "<null>" : c.get<std::string>());
    out.push_back(r);
  }
  return out;
}

// Bytes that no text file holds: a fixed pseudo-random sequence.
std::string noise(size_t n) {
  std::string out;
  // The state must not start at zero: shifting and xoring zero gives zero again, and the output
  // would be nothing but NULs. The fixed start and the 32-bit type make the bytes the same on
  // every run and platform.
  uint32_t x = 2463534242u;
  for (size_t i = 0; i < n; ++i) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    out += static_cast<char>(x & 0xFF);
  }
  return out;
}

TEST(DecodeTextTest, ReadsTheEncodingsWindowsAndEdaToolsWrite) {
  // 电容 100nF: 电 is U+7535, 容 U+5BB9; UTF-8 E7 94 B5 E5 AE B9; GBK B5 E7 C8 DD.
  const std::string want = "电容 100nF\r\n";
  // The UTF-16 texts need their length given because they contain NULs: two bytes of mark and ten
  // units of two bytes make 22. Their literals are split before digits because "\01" would be read
  // as one octal escape instead of a NUL followed by "1".
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"UTF-8", "\xE7\x94\xB5\xE5\xAE\xB9 100nF\r\n"},
      {"UTF-8 with BOM", "\xEF\xBB\xBF\xE7\x94\xB5\xE5\xAE\xB9 100nF\r\n"},
      {"UTF-16LE with BOM", std::string("\xFF\xFE\x35\x75\xB9\x5B \0"
                                        "1\0"
                                        "0\0"
                                        "0\0"
                                        "n\0"
                                        "F\0\r\0\n\0",
                                        22)},
      {"UTF-16BE with BOM", std::string("\xFE\xFF\x75\x35\x5B\xB9\0 \0"
                                        "1\0"
                                        "0\0"
                                        "0\0"
                                        "n\0"
                                        "F\0\r\0\n",
                                        22)},
      {"GBK", "\xB5\xE7\xC8\xDD 100nF\r\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_text(c.bytes), want) << c.why;
  }
}

TEST(DecodeTextTest, RefusesBytesThatAreNoText) {
  const std::string png = test::slurp(fs::path(QB_TEST_FIXTURES) / "images" / "pic_7x5.png");
  // Several cases are well formed byte by byte. UTF-16 without a mark is plain ASCII apart from
  // its NULs, and the last case is valid UTF-8 with seven control characters among its 19 bytes.
  // In the surrogate case, 00 D8 is the high surrogate U+D800, but 41 00 after it is the letter A
  // and not the low half it needs.
  struct Case {
    const char* why;
    std::string bytes;
  } cases[] = {
      {"a picture", png},
      {"random bytes", noise(4096)},
      {"a short run of random bytes", noise(64)},
      {"ASCII with NULs (UTF-16 without a BOM)", std::string("R\0"
                                                             "1\0,\0"
                                                             "1\0"
                                                             "0\0k\0",
                                                             12)},
      {"UTF-16 with a BOM and a broken surrogate", std::string("\xFF\xFE\x00\xD8\x41\x00", 6)},
      {"text sprinkled with control characters", "R1\x01\x02,10k\x03\x04\x05,0603\x06\x07\n"},
  };
  for (const Case& c : cases) {
    try {
      decode_text(c.bytes);
      // ADD_FAILURE records the failure and carries on, where FAIL would leave the test and hide
      // the cases after this one.
      ADD_FAILURE() << c.why << ": decoded";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput) << c.why;
      EXPECT_EQ(std::string(e.what()), NOT_TEXT_MESSAGE) << c.why;
    }
  }
}

TEST(DecodeTextTest, KeepsTextWithAFewOddBytes) {
  // A DOS end-of-file mark and a form feed are no reason to refuse a list.
  EXPECT_EQ(decode_text("R1,10k\n\fR2,4k7\n"), "R1,10k\n\fR2,4k7\n");
  // The mark is passed through unchanged, not stripped, so code that reads the decoded text can
  // still meet it.
  EXPECT_EQ(decode_text("R1,10k\n\x1A"), "R1,10k\n\x1A");
}

TEST(ReadDelimitedTest, QuotingAsProgramsWriteIt) {
  using Rows = std::vector<std::vector<std::string>>;
  struct Case {
    const char* why;
    std::string text;
    char sep;
    // A quote opens a quoted field only at the field's start, and closes it only if a delimiter or
    // line end follows, blanks aside. Thus the inner quote of "1/4" plug" is text. Decimal commas
    // become points only under semicolons: 4,7k turns into 4.7k while C1,C2 stays, and under tabs
    // 0,1uF stays too.
    Rows rows;
    std::vector<size_t> lines;
    // Lines whose opening quote never closes. The quote is then kept as text and the line is split
    // as usual, so the lines after it remain rows of their own.
    std::vector<size_t> repaired;
  } cases[] = {
      {"plain", "a,b\nc,d\n", ',', {{"a", "b"}, {"c", "d"}}, {1, 2}, {}},
      {"CRLF and a last line without a break",
       "a,b\r\nc,d",
       ',',
       {{"a", "b"}, {"c", "d"}},
       {1, 2},
       {}},
      {"empty fields are null", "a,,\n", ',', {{"a", "<null>", "<null>"}}, {1}, {}},
      {"delimiter inside quotes", "\"C1,C2\",100nF\n", ',', {{"C1,C2", "100nF"}}, {1}, {}},
      {"doubled quote", "\"say \"\"hi\"\"\",x\n", ',', {{"say \"hi\"", "x"}}, {1}, {}},
      {"line break inside quotes",
       "\"two\nlines\",x\ny,z\n",
       ',',
       {{"two\nlines", "x"}, {"y", "z"}},
       {1, 3},
       {}},
      {"inch mark in an unquoted field",
       "CONN 16PS.1\" DL GOLD,2\nNEXT,3\n",
       ',',
       {{"CONN 16PS.1\" DL GOLD", "2"}, {"NEXT", "3"}},
       {1, 2},
       {}},
      {"inch mark inside a quoted field",
       "\"1/4\" plug\",3\nNEXT,4\n",
       ',',
       {{"1/4\" plug", "3"}, {"NEXT", "4"}},
       {1, 2},
       {}},
      {"a quote that never closes keeps its line",
       "\"abc,1\nx,2\ny,3\n",
       ',',
       {{"\"abc", "1"}, {"x", "2"}, {"y", "3"}},
       {1, 2, 3},
       {1}},
      {"blanks after a closing quote", "\"a\" ,b\n", ',', {{"a", "b"}}, {1}, {}},
      {"semicolons with decimal commas",
       "\"R1\";\"4,7k\";0,1;\"C1,C2\"\n",
       ';',
       {{"R1", "4.7k", "0.1", "C1,C2"}},
       {1},
       {}},
      {"tabs keep commas", "C1,C2\t0,1uF\n", '\t', {{"C1,C2", "0,1uF"}}, {1}, {}},
      {"byte-order mark", "\xEF\xBB\xBFRef,Qty\n", ',', {{"Ref", "Qty"}}, {1}, {}},
  };
  for (const Case& c : cases) {
    // The separator is passed in, so these cases test quoting without depending on the sniffing.
    DelimitedTable t = read_delimited(c.text, c.sep);
    EXPECT_EQ(cells(t), c.rows) << c.why;
    EXPECT_EQ(t.lines, c.lines) << c.why;
    EXPECT_EQ(t.repaired_lines, c.repaired) << c.why;
  }
}

// The fault this reader replaces: a quote in the middle of an unquoted field
// opened a quoted field that ran to the next quote, many lines further down.
TEST(ReadDelimitedTest, AStrayInchMarkLosesNoLine) {
  std::string text = "Mfr. #,Description,Qty\n";
  text += "TSW-108-07-G-D,CONN HEADER VERT 16PS.1\" DL GOLD,2\n";
  for (int i = 0; i < 48; ++i) text += "PN" + std::to_string(i) + ",RES 10K 0603,1\n";
  // This second stray quote, 49 lines below the first, is the partner that a reader pairing quotes
  // blindly would run to.
  text += "LAST,CONN 2.54mm 1\" long,1\n";
  DelimitedTable t = read_delimited(text);
  // The header, the inch mark line, 48 filler lines and the last line make 51. With rows_at_width
  // also 51, no row was merged with another or cut into a different number of cells.
  ASSERT_EQ(t.rows.size(), 51u);
  EXPECT_EQ(t.width, 3u);
  EXPECT_EQ(t.rows_at_width, 51u);
  EXPECT_EQ(t.rows[1][1], "CONN HEADER VERT 16PS.1\" DL GOLD");
  EXPECT_EQ(t.rows[50][0], "LAST");
  EXPECT_EQ(t.lines[50], 51u);
}

TEST(SniffDelimiterTest, TakesTheSplitThatGivesOneWidth) {
  // Agreement between lines decides, not the mere presence of a character. In the quoted
  // descriptions, semicolons give three cells on each line, while cutting at every comma would
  // give 1, 3 and 2. Text that no delimiter splits falls back to the comma.
  struct Case {
    const char* why;
    std::string text;
    char sep;
  } cases[] = {
      {"comma CSV", "Reference,Value,Qty\nR1,10k,1\nC1,100nF,1\n", ','},
      {"semicolons with decimal commas",
       "\"Id\";\"Designator\";\"Designation\";\n1;\"C1,C2\";\"0,1uF\";\n2;\"R1\";\"4,7k\";\n", ';'},
      {"cells pasted from a spreadsheet", "型号\t数量\n0603 10k\t100\nSS34\t20\n", '\t'},
      {"commas inside quoted descriptions",
       "Part;Description;Qty\nR1;\"RES, 10k, 1%\";5\nR2;\"RES, 1k\";3\n", ';'},
      {"no delimiter at all", "10k 0603 100个\n100nF 0402 50个\n", ','},
  };
  for (const Case& c : cases) EXPECT_EQ(sniff_delimiter(c.text), c.sep) << c.why;
}

TEST(LooksTabularTest, TablesAreTablesAndProseIsNot) {
  // A table needs more than one row and a shared width above one. The title block has two rows of
  // two cells, but the four rows of three below outweigh them. The last text splits at its commas
  // into 2, 1 and 4 cells, so no width is shared, and the free text lines have only one cell each.
  struct Case {
    const char* why;
    std::string text;
    bool tabular;
  } cases[] = {
      {"pasted cells", "型号\t数量\nSS34\t20\nAMS1117-3.3\t5\n", true},
      {"CSV with a title block",
       "Title,Board\nRev,2\n\nRef,Value,Qty\nR1,10k,1\nR2,1k,1\nC1,1uF,2\n", true},
      {"free text lines", "100 贴片电容 10uF 0603\n5 STM32F103C8T6 LQFP-48\n", false},
      {"one line", "R1,10k,1\n", false},
      {"lines with commas here and there",
       "电阻 10k, 0603\n电容 100nF 0402 50个\nSTM32F103C8T6, LQFP-48, 5个, 拆机\n", false},
  };
  for (const Case& c : cases) EXPECT_EQ(looks_tabular(read_delimited(c.text)), c.tabular) << c.why;
}

}  // namespace
}  // namespace qb

// The .xls adapter: libfreexl runs in the helper program, so a file that
// makes the library overrun its buffers is refused like any damaged file.

#include "platform/xls.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "platform/error.h"
#include "support/test_support.h"

namespace qb::xls {
namespace {

const fs::path FIXTURES = QB_TEST_FIXTURES;

std::optional<ErrorKind> kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const Error& e) {
    return e.kind();
  }
  return std::nullopt;
}

TEST(XlsTest, HelperReadsWhatTheLibraryReads) {
  const fs::path book = FIXTURES / "intake" / "parts.xls";
  std::vector<Sheet> here = read_workbook_in_process(book, 200'000, 4'000'000);
  std::vector<Sheet> helper = read_workbook(book);
  ASSERT_EQ(helper.size(), here.size());
  ASSERT_FALSE(here.empty());
  for (size_t i = 0; i < here.size(); ++i) {
    EXPECT_EQ(helper[i].title, here[i].title);
    EXPECT_EQ(helper[i].rows, here[i].rows);
  }
}

// Found by the xls fuzz target: a damaged sector table sends freexl_open
// into an iconv call that reads far past a stack buffer. In process that
// ended the service (under the sanitizers at once, without them by chance).
TEST(XlsTest, FileThatOverrunsTheLibraryIsRefusedNotFatal) {
  EXPECT_EQ(kind_of([] { read_workbook(FIXTURES / "fuzz" / "xls_freexl_overrun.xls"); }),
            ErrorKind::kFailure);
}

TEST(XlsTest, RefusalsKeepTheirKindAcrossTheHelper) {
  const fs::path book = FIXTURES / "intake" / "parts.xls";
  EXPECT_EQ(kind_of([&] { read_workbook(book, 2, 4'000'000); }), ErrorKind::kBadInput);
  EXPECT_EQ(kind_of([] { read_workbook("/nonexistent/parts.xls"); }), ErrorKind::kFailure);
  // Whatever the helper prints that is not its answer is a damaged file.
  for (const char* out : {"", "{", "[]", "{\"sheets\": 3}", "{\"sheets\": [{\"title\": 1}]}",
                          "{\"sheets\": [{\"title\": \"a\", \"rows\": [3]}]}"}) {
    EXPECT_EQ(kind_of([&] { decode_result(out, "x.xls"); }), ErrorKind::kFailure) << out;
  }
}

}  // namespace
}  // namespace qb::xls

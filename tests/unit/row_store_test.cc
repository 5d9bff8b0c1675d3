// The statistics cache's compact rows: every kind of cell a workbook or a
// caller can give must read back as the JSON rows would show and carry it.

#include "warehouse/store/row_store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qb::warehouse {
namespace {

TEST(RowStoreTest, EveryKindOfCellReadsBackAsShownTextAndAsItsValue) {
  const std::vector<Row> rows = {
      // empty, text, Unicode text, empty text, text of a number and of zero
      Row{nullptr, "STM32F103", "贴片电容 4.7µF ±10% Ω 🔧", "", "12", "0"},
      // integers: zero, negative, the int64 limits, a value past 2^53
      Row{0, -3, std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min(),
          9007199254740993LL},
      // unsigned, including zero and the largest
      Row{Json(std::uint64_t{0}), Json(std::uint64_t{7}),
          Json(std::numeric_limits<std::uint64_t>::max())},
      // doubles: zero of both signs, fractions, large and tiny, past 2^53
      Row{0.0, -0.0, 2.5, -0.1, 1e300, 1.2345678901234568e20, 5e-324, 9007199254740994.0},
      Row{},  // a row without cells between others
      Row{true, false, Json::object({{"a", 1}}), Json::array({1, "x"})},
  };
  RowStore store(rows);
  ASSERT_EQ(store.size(), rows.size());
  size_t seen = 0;
  for (RowView view : store) {
    const Row& row = rows[seen];
    ASSERT_EQ(view.size(), row.size());
    for (size_t c = 0; c < row.size(); ++c) {
      const Json& want = row[c];
      SCOPED_TRACE(want.dump() + " at " + std::to_string(seen) + "," + std::to_string(c));
      EXPECT_EQ(store.text(seen, c), shown_text(want));
      Json got = store.cell(seen, c);
      EXPECT_EQ(got.type(), want.type());
      EXPECT_EQ(got.dump(), want.dump());
      if (want.is_number_float()) {
        EXPECT_EQ(std::signbit(got.get<double>()), std::signbit(want.get<double>()));
      }
      EXPECT_EQ(view[c], want);
    }
    // Past the row's end: nothing, as the readers' own cell lookups gave.
    EXPECT_EQ(store.kind(seen, row.size()), CellKind::kEmpty);
    EXPECT_EQ(store.text(seen, row.size() + 3), "");
    EXPECT_TRUE(store.cell(seen, row.size()).is_null());
    EXPECT_EQ(view.row(), row);
    ++seen;
  }
  EXPECT_EQ(seen, rows.size());

  EXPECT_TRUE(RowStore().empty());
  EXPECT_TRUE(RowStore(std::vector<Row>{}).empty());
  // A number that is not finite has no JSON text of its own: null, as an
  // answer would write it.
  RowStore odd(std::vector<Row>{Row{std::nan(""), INFINITY}});
  EXPECT_TRUE(odd.cell(0, 0).is_null());
  EXPECT_TRUE(odd.cell(0, 1).is_null());
}

}  // namespace
}  // namespace qb::warehouse

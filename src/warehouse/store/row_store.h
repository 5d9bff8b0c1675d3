#pragma once
// One table's rows held compactly for the statistics cache: every cell's text
// in one block, with an offset and a kind per cell. A JSON value per cell
// costs 16 bytes plus a heap string; this costs the text and five bytes.
// Readers take a cell as text (what shown_text would give) or, where an
// answer carries the cell itself, as the JSON value it was read as.
//
// Thread safety: immutable once built; any thread may read.
// Failures: a table whose text passes 4 GiB throws qb::Error (kFailure).

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse {

// What a cell was read as; a cell past a row's end is kEmpty.
enum class CellKind : std::uint8_t {
  kEmpty,     // null
  kText,      // a string
  kInteger,   // a signed integer
  kUnsigned,  // an unsigned integer
  kDouble,    // a floating-point number
  kBoolean,
  kOther,  // an object or array (a client may send one); kept as its JSON text
};

class RowStore;

// One row of a store by position; valid while the store lives.
class RowView {
 public:
  RowView(const RowStore& store, size_t row) : store_(&store), row_(row) {}
  size_t size() const;
  CellKind kind(size_t c) const;
  std::string_view text(size_t c) const;
  Json operator[](size_t c) const;
  Row row() const;

 private:
  const RowStore* store_;
  size_t row_;
};

class RowStore {
 public:
  RowStore() = default;
  explicit RowStore(const std::vector<Row>& rows);

  size_t size() const { return row_cells_.size() - 1; }
  bool empty() const { return size() == 0; }
  // Cells in row `r`, as many as the row had.
  size_t width(size_t r) const { return row_cells_[r + 1] - row_cells_[r]; }
  CellKind kind(size_t r, size_t c) const;
  // The cell as shown_text shows it ("" for an empty, false or zero cell,
  // "true", numbers as JSON text), without a copy.
  std::string_view text(size_t r, size_t c) const;
  // The cell as it was read; null past the row's end. A number that is not
  // finite comes back null, as JSON would write it.
  Json cell(size_t r, size_t c) const;
  Row row(size_t r) const;
  RowView operator[](size_t r) const { return RowView(*this, r); }

  class iterator {
   public:
    using iterator_category = std::input_iterator_tag;
    using value_type = RowView;
    using difference_type = std::ptrdiff_t;
    iterator(const RowStore& store, size_t row) : store_(&store), row_(row) {}
    RowView operator*() const { return RowView(*store_, row_); }
    iterator& operator++() {
      ++row_;
      return *this;
    }
    bool operator==(const iterator& other) const { return row_ == other.row_; }

   private:
    const RowStore* store_;
    size_t row_;
  };
  iterator begin() const { return iterator(*this, 0); }
  iterator end() const { return iterator(*this, size()); }

 private:
  size_t index(size_t r, size_t c) const { return row_cells_[r] + c; }
  std::string_view raw(size_t i) const {
    return {text_.data() + offsets_[i], offsets_[i + 1] - offsets_[i]};
  }

  // Cells of every row one after another; the text of cell i is
  // text_[offsets_[i], offsets_[i + 1]): the string, or the value's JSON text.
  std::string text_;
  std::vector<std::uint32_t> offsets_{0};
  // CellKind, plus kBlank when the cell shows as nothing.
  std::vector<std::uint8_t> kinds_;
  // First cell of each row, then the number of cells.
  std::vector<std::uint32_t> row_cells_{0};
};

inline size_t RowView::size() const { return store_->width(row_); }
inline CellKind RowView::kind(size_t c) const { return store_->kind(row_, c); }
inline std::string_view RowView::text(size_t c) const { return store_->text(row_, c); }
inline Json RowView::operator[](size_t c) const { return store_->cell(row_, c); }
inline Row RowView::row() const { return store_->row(row_); }

}  // namespace qb::warehouse

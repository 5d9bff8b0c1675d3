/*
 * Packs a table of JSON cells into a few flat arrays instead of one JSON object per cell. The
 * constructor appends each cell's text to one shared buffer and records its end offset, a byte
 * with its kind and a blank flag, and the running cell count at the end of each row. The readers
 * find a cell through those arrays, and either hand out its text as a view or rebuild the JSON
 * value from text and kind. Offsets and counts are 32-bit, so the constructor refuses tables that
 * would not fit.
 */
#include "warehouse/store/row_store.h"

#include <charconv>
#include <limits>

#include "platform/error.h"

namespace qb::warehouse {
namespace {

// Shares a byte with the CellKind, which must therefore fit in the low seven bits.
constexpr std::uint8_t kBlank = 0x80;  // shows as nothing: null, false, zero, ""
constexpr std::uint8_t kKindMask = 0x7f;

CellKind kind_of(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return CellKind::kText;
    case Json::value_t::number_integer:
      return CellKind::kInteger;
    case Json::value_t::number_unsigned:
      return CellKind::kUnsigned;
    case Json::value_t::number_float:
      return CellKind::kDouble;
    case Json::value_t::boolean:
      return CellKind::kBoolean;
    case Json::value_t::object:
    case Json::value_t::array:
    case Json::value_t::binary:
      return CellKind::kOther;
    default:
      return CellKind::kEmpty;
  }
}

template <class T>
Json number_from(std::string_view s) {
  T v{};
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must parse; anything else, such as the "null" dumped for a non-finite double,
  // reads back as null.
  if (ec != std::errc() || end != s.data() + s.size()) return Json(nullptr);
  return Json(v);
}

}  // namespace

RowStore::RowStore(const std::vector<Row>& rows) {
  // The first pass only counts, so the arrays can be reserved once; 8 bytes per non-text cell is
  // an estimate, and the spare room is given back at the end.
  size_t cells = 0, guess = 0;
  for (const Row& row : rows) {
    cells += row.size();
    for (const Json& v : row) guess += v.is_string() ? v.get_ref<const std::string&>().size() : 8;
  }
  if (cells >= std::numeric_limits<std::uint32_t>::max()) throw failure("表格单元格过多，无法统计");
  text_.reserve(guess);
  offsets_.reserve(cells + 1);
  kinds_.reserve(cells);
  row_cells_.reserve(rows.size() + 1);
  for (const Row& row : rows) {
    for (const Json& v : row) {
      CellKind kind = kind_of(v);
      std::uint8_t flags = 0;
      switch (kind) {
        case CellKind::kEmpty:
          flags = kBlank;
          break;
        case CellKind::kText: {
          const std::string& s = v.get_ref<const std::string&>();
          if (s.empty()) flags = kBlank;
          text_ += s;
          break;
        }
        default:
          // The same text shown_text gives (a dump), which reads back as the
          // same value.
          if ((kind == CellKind::kBoolean && !v.get<bool>()) ||
              (v.is_number() && v.get<double>() == 0.0)) {
            flags = kBlank;
          }
          text_ += v.dump();
          break;
      }
      // Tested before the cast below, which would otherwise wrap and point cells at the wrong
      // text.
      if (text_.size() > std::numeric_limits<std::uint32_t>::max()) {
        throw failure("表格文字超过 4 GiB，无法统计");
      }
      // Cells "ab", 0 and null leave the buffer as "ab0" with ends 2, 3 and 3.
      offsets_.push_back(static_cast<std::uint32_t>(text_.size()));
      kinds_.push_back(static_cast<std::uint8_t>(kind) | flags);
    }
    // Rows may differ in width: rows of 3 and 2 cells record 3 and 5.
    row_cells_.push_back(static_cast<std::uint32_t>(kinds_.size()));
  }
  text_.shrink_to_fit();
}

CellKind RowStore::kind(size_t r, size_t c) const {
  if (c >= width(r)) return CellKind::kEmpty;
  return static_cast<CellKind>(kinds_[index(r, c)] & kKindMask);
}

// Blank cells give no text even where the buffer holds some: a 0 shows as "" here, while cell()
// still returns 0. The view points into the store and must not outlive it.
std::string_view RowStore::text(size_t r, size_t c) const {
  if (c >= width(r)) return {};
  const size_t i = index(r, c);
  if (kinds_[i] & kBlank) return {};
  return raw(i);
}

// The kind decides how the text is read, so the text "12" and the number 12 stay distinct.
Json RowStore::cell(size_t r, size_t c) const {
  if (c >= width(r)) return Json(nullptr);
  const size_t i = index(r, c);
  const std::string_view s = raw(i);
  switch (static_cast<CellKind>(kinds_[i] & kKindMask)) {
    case CellKind::kEmpty:
      return Json(nullptr);
    case CellKind::kText:
      return Json(std::string(s));
    case CellKind::kInteger:
      return number_from<std::int64_t>(s);
    case CellKind::kUnsigned:
      return number_from<std::uint64_t>(s);
    case CellKind::kDouble:
      return number_from<double>(s);  // "null" for a value that was not finite
    case CellKind::kBoolean:
      return Json(s == "true");
    case CellKind::kOther:
      return Json::parse(s);
  }
  return Json(nullptr);
}

// Keeps the row's own width; short rows are not padded.
Row RowStore::row(size_t r) const {
  Row out;
  out.reserve(width(r));
  for (size_t c = 0; c < width(r); ++c) out.push_back(cell(r, c));
  return out;
}

}  // namespace qb::warehouse

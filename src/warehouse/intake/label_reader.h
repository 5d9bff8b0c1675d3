#pragma once
// One photographed bag or reel label read into one item with no chat service:
// the fixed label heuristics of ocr_labels.h where they apply; otherwise the
// label's fields as printed, in Chinese and English ("型号:", "P/N:", "MFR:",
// "封装:", "QTY:", "DESC:", the "(1P)"/"(Q)" data identifiers of reel
// labels), with the unlabelled lines read by the shared line readers. Order
// numbers, lots and date codes are tracking only and never become a name.
// The bag code still wins over all of it (apply_bag_codes).
//
// Pure functions over text; the tables are immutable, so any number of
// threads may call them.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "warehouse/intake/normalize.h"

namespace qb::warehouse::intake {

// Where each field of an offline item came from: field name ("name",
// "brand", "package", "qty", "spec", "cat_key") to one of the FROM_* words.
using FieldSources = std::map<std::string, std::string>;

// Where a field of an offline item came from.
inline constexpr std::string_view FROM_RULES = "rules";  // the fixed label heuristics
inline constexpr std::string_view FROM_LABEL = "label";  // a labelled field
inline constexpr std::string_view FROM_LINES = "lines";  // the unlabelled lines
inline constexpr std::string_view FROM_CODE = "code";    // the bag code

// What a label's field holds.
enum class LabelField {
  kModel,         // 型号, P/N, MPN, Part No., Mfr. Part, (1P)
  kMaker,         // 品牌, 厂家, MFR, Manufacturer
  kPackage,       // 封装, Package, Case
  kQty,           // 数量, QTY, Quantity, (Q)
  kDescription,   // 参数, 商品名称, DESC, Description
  kSupplierPart,  // 商品编号, 编号, LCSC, Customer PN, (P)
  kTracking,      // 订单号, 批次, 日期, LOT, D/C, Date Code, (1T), (9D)
};

struct LabelledValue {
  LabelField field;
  std::string value;  // trimmed, never empty
};

// The labelled fields of one photo's lines in reading order, and the text
// outside any label (a line before its first label, and lines without one).
// A label counts after a colon (or "#") anywhere in a line; with only a
// space after it, at the start of a line; a data identifier "(1P)" even
// with nothing after it. A label whose value is on the next line ("型号:"
// alone) takes that line. A field whose value cannot be one (a quantity
// without a digit, "LCSC 立创商城") is no label but text.
struct PrintedFields {
  std::vector<LabelledValue> fields;
  std::vector<std::string> unlabelled;
};
PrintedFields read_label_fields(const std::vector<std::string>& lines);

// The one item of one photo (its tag, "图3", and its recognised lines), and
// in `read_from` (when given) where each of its fields came from; nullopt
// when the lines name no part. The quantity defaults to "10" (qty_guessed)
// when none is given.
std::optional<ParsedItem> read_label_offline(std::string_view tag,
                                             const std::vector<std::string>& lines,
                                             FieldSources* read_from = nullptr);

// The items of a marked text read offline, at most one per photo, after the
// shared clean-up passes, with each photo's bag codes applied (`codes` maps
// tags to decoded texts; codes of tags the text does not have are ignored).
// A text without any "【图N】" marker is one photo, 图1.
struct OfflineParse {
  std::vector<ParsedItem> items;
  // Where the fields of each photo's item came from, by tag (the bag code's
  // fields as FROM_CODE).
  std::map<std::string, FieldSources> read_from;
  std::vector<std::string> unread;  // tags of photos that gave no item, in marker order
  int dropped_nc = 0;
};
OfflineParse parse_ocr_offline(std::string_view text,
                               const std::map<std::string, std::vector<std::string>>& codes);

}  // namespace qb::warehouse::intake

#pragma once
// The parsed-item record shared by every intake parser, the clean-up passes
// each parser runs over its list before returning it (fix_part_ref_name, then
// normalize_capacitor, then drop_nc_items), the four-key row merge used by the
// import commit, and the matchers that map free-text category names onto the
// taxonomy.
//
// Everything here is a pure function of its arguments: no files, no shared
// mutable state; safe from any number of threads.

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/json.h"
#include "warehouse/store/excel_store.h"

namespace qb::warehouse::intake {

// A designator such as C12 or LED1 (matched case-insensitively, whole text).
inline constexpr std::string_view PART_REF_RE =
    R"(^(C|R|L|D|U|Q|F|J|P|SW|LED|EC|FB|T|CN|XTAL|BZ|LS|BT|RN|JK|X|Y|Z|K)\d+$)";
// Order numbers, codes, batches, dates and similar labels with their value.
inline constexpr std::string_view NON_COMPONENT_SPEC_RE =
    R"((?:订单(?:编号|号)?|订单号|商品编码|物料编码|条码|二维码|批次(?:号)?|流水(?:号)?|序列(?:号)?|SN|S/N|LOT|DATE|日期|库位|货位|店铺|地址)\s*[:：#号]?\s*[A-Za-z0-9._/\\-]+)";
// A not-fitted marker standing as a token of its own.
inline constexpr std::string_view NC_TOKEN_RE =
    R"((^|[/,\s(（])\s*(NC|DNP|N/C|不贴装|不贴|空贴)\s*([/,\s)）]|$))";
inline constexpr std::string_view CAP_VALUE_RE = R"((\d+(?:\.\d+)?)\s*(u|µ|n|p|m)?F)";
inline constexpr std::string_view OCR_FALLBACK_CATEGORIES[] = {
    "capacitor", "resistor", "inductor", "diode", "transistor", "power_mgmt"};

struct CategoryHint {
  std::string_view key;
  std::string_view pattern;  // matched case-insensitively against lower-cased text
};

// Keyword hints per category, in the order they are counted.
extern const std::vector<CategoryHint> CATEGORY_HINTS;
// Hints that alone decide the category of an OCR label.
extern const std::vector<CategoryHint> OCR_EXCLUSIVE_CATEGORY_HINTS;

// One parsed component. All fields are text except cat_key (null when no
// category was found). source_image is present only on OCR items.
struct ParsedItem {
  std::string name;
  std::string brand;
  std::string package;
  std::string qty = "10";
  // The source named no quantity and `qty` is the default: the page asks the
  // user to check it. Answered only when true; never read back from the page.
  bool qty_guessed = false;
  std::string spec;
  std::optional<std::string> cat_key;
  std::string subcat;
  std::string raw;
  // Where the source keeps it and what it says beside the part (a table's
  // location column; supplier part numbers and designators): written into
  // the location and note cells of a new row. Answered only when not empty.
  std::string location;
  std::string note;
  std::optional<std::string> source_image;
  // Fields of an OCR item taken from the bag's bar code rather than its text
  // ("name", "spec", "qty"). Answered only when not empty.
  std::vector<std::string> from_code;
};

// Reads an item sent back by the page: missing keys take the defaults (text
// fields empty, qty "10", cat_key null); non-text values are taken as text.
ParsedItem parsed_item_from_json(const Json& j);
// A loose JSON value as text, as the intake reads it: null empty, booleans
// "True"/"False", numbers their usual text ("100", "2.5", "100.0").
std::string value_text(const Json& v);
// The item as a JSON object (source_image, qty_guessed and from_code only
// when present).
Json to_json(const ParsedItem& item);

// A name that is only a designator is replaced by the spec, else by the first
// 40 characters of the raw text, when that is not a designator itself.
std::vector<ParsedItem>& fix_part_ref_name(std::vector<ParsedItem>& items);

// An AI-structured OCR spec without order/bar-code/batch/... labels, separators
// turned into spaces, and separator characters stripped from both ends.
// Null counts as empty text.
std::string clean_ocr_spec(const Json& value);

// A new list without the items marked as not fitted (NC, DNP, N/C, 不贴装,
// 不贴, 空贴 as a token in name, spec or raw). Order is kept.
std::vector<ParsedItem> drop_nc_items(const std::vector<ParsedItem>& items);

// The three passes every parser runs over its list, in order:
// fix_part_ref_name, normalize_capacitor, drop_nc_items. Answers the number
// of items the last pass removed.
int apply_cleanup_passes(std::vector<ParsedItem>& items);

// The whole-number text of the first number in `value` ("1,000 pcs" -> "1000",
// "2.50" -> "2.5"), or `default_value` when there is none, it is negative, or
// the value is null, false, numeric zero or empty.
std::string normalize_quantity(const Json& value, std::string_view default_value = "10");

// A capacitor's name keeps only its value ("4.7UF/16V" -> "4.7uF"); the rest of
// the name moves in front of the spec unless the spec already holds it.
std::vector<ParsedItem>& normalize_capacitor(std::vector<ParsedItem>& items);

// Old rows followed by the new items (as rows of `subcat`, with their location
// and note), merged by the four keys name, brand, package and spec:
// quantities add up, notes are joined with " / ", everything else stays as
// first seen. Order of first appearance is
// kept.
std::vector<Row> merge_rows(const std::vector<Row>& old_rows,
                            const std::vector<ParsedItem>& new_items, std::string_view subcat);

// One line per category ("label: sub1, sub2" or "label: (无子分类)") for the
// given keys, or for all categories when `keys` is null or empty. Unknown keys
// are skipped.
std::string category_tree_text(const std::optional<std::vector<std::string>>& keys = std::nullopt);

// The categories an OCR label text most likely belongs to, best first, padded
// with the fallback categories, at most `limit` keys.
std::vector<std::string> ocr_candidate_categories(std::string_view text, int limit = 10);

// Ratcliff/Obershelp similarity of two texts over code points (no junk): twice
// the matched length over the total length; 1.0 when both are empty.
double similarity_ratio(std::string_view a, std::string_view b);

// The label most similar to `name` (case-insensitive; first of equal bests) if
// its ratio is at least 0.5, else empty text.
std::string match_subcat(std::string_view name, const std::vector<std::string>& labels);

// The category named `cat_name` (exactly, else by similarity >= 0.4) and the
// subcategory of it best matching `subcat_name` (empty when none reaches 0.5).
// nullopt stands for (null, null): no category matched.
std::optional<std::pair<std::string, std::string>> match_cat_subcat(std::string_view cat_name,
                                                                    std::string_view subcat_name);

}  // namespace qb::warehouse::intake

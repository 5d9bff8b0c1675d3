#pragma once
// The built-in stock taxonomy (category -> subcategory labels) and the nine
// fields every item has. All data is compiled in and constant-initialised, so
// it may be used from other static initialisers and from any thread.
//
// A subcategory is identified by its label alone: a label listed under several
// categories is one subcategory, owned by the first category (in table order)
// that lists it. Labels match exactly, byte for byte; no trimming, case folding
// or space normalisation.

#include <array>
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace qb::warehouse {

struct Field {
  std::string_view key;
  std::string_view label;
};

// The item columns in workbook order; other modules address a row's cells by
// the positions in `col`.
inline constexpr std::array<Field, 9> COMMON_FIELDS = {{
    {"name", "名称/型号"},
    {"brand", "品牌"},
    {"package", "封装"},
    {"qty", "数量"},
    {"location", "库位"},
    {"subcat", "子分类"},
    {"spec", "规格参数"},
    {"datasheet", "数据手册链接"},
    {"note", "备注"},
}};

namespace col {
enum : size_t { NAME, BRAND, PACKAGE, QTY, LOCATION, SUBCAT, SPEC, DATASHEET, NOTE };
}  // namespace col

struct Category {
  std::string_view key;    // lower-case ASCII identifier
  std::string_view label;  // shown to the user; safe_filename(label) names its folder
  std::span<const std::string_view> subcats;  // display order
};

// The 36 categories in display order (which is also ownership order).
extern const std::array<Category, 36> CATEGORIES;

// A fresh copy of COMMON_FIELDS. The argument (a category key or subcategory
// label) is ignored: every category and subcategory has the same fields.
std::vector<Field> fields_for(std::string_view key_or_label = {});

// The category with this key, or nullptr when there is none.
const Category *find_category(std::string_view key);

// The category's subcategory labels in display order; empty for an unknown key.
std::vector<std::string> subcats(std::string_view key);

// The keys of every category listing exactly `label`, in table order; empty
// when none does.
std::vector<std::string> subcat_owners(std::string_view label);

// The first of subcat_owners(label), or nullopt when `label` is not a known
// subcategory. This is the test of whether a name is a subcategory.
std::optional<std::string> primary_owner(std::string_view label);

// `text` with each of \ / : * ? " < > | replaced by "-"; everything else is
// kept. No two taxonomy labels map to the same result.
std::string safe_filename(std::string_view text);

// All distinct subcategory labels sorted by code point (UTF-8 byte order).
// Built once on first use; safe to call from several threads.
const std::vector<std::string> &all_subcat_labels();

// The nine field labels in column order (a workbook's header row).
std::vector<std::string> header_labels();

}  // namespace qb::warehouse

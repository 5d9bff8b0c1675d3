#include "warehouse/bom/withdraw_match.h"

#include <algorithm>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include "platform/jsonl.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/bom/bom_line.h"
#include "warehouse/store/component_value.h"
#include "warehouse/store/config.h"
#include "warehouse/views/stats_internal.h"

namespace qb::warehouse {

namespace {

// Cells the matcher reads, by position in an item row.
constexpr size_t NAME_CELL = 0;
constexpr size_t BRAND_CELL = 1;
constexpr size_t PACKAGE_CELL = 2;
constexpr size_t QTY_CELL = 3;
constexpr size_t SPEC_CELL = 6;

// What makers and distributors append to a part number for the same part:
// tape and reel, lead-free and RoHS marks. A name that differs from another
// only by one of these is the same part in other packing; any other
// difference (BSS84 / BSS138, AO3400 / AO3401, SMBJ5.0A / SMBJ5.0CA,
// AMS1117-3.3 / AMS1117-5.0, STM32F103C8T6 / STM32F103CBT6) may change
// polarity, voltage or function, so it is not offered.
constexpr std::string_view PACKING_TAILS[] = {"tr",  "r",     "rl", "rl7", "r7",  "tr1", "ct",
                                              "pbf", "trpbf", "g",  "gt",  "lf",  "e3",  "nopb",
                                              "tp",  "13f",   "7f", "f",   "reel"};
// The shorter name of such a pair must itself look like a part number.
constexpr size_t MIN_PART_NUMBER = 4;

struct ShownCells {
  std::string_view name, brand, package, qty, spec;
};

Json candidate_json(std::string_view subcat, size_t row, const ShownCells& c, std::string_view type,
                    std::string_view note) {
  return Json{{"subcat", subcat}, {"row", row},           {"name", c.name},
              {"brand", c.brand}, {"package", c.package}, {"qty", c.qty},
              {"spec", c.spec},   {"match_type", type},   {"pkg_note", note}};
}

bool has_digit(std::string_view key) {
  return std::any_of(key.begin(), key.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// A name key that is a value, not a part number: digits with at most three
// letters after them ("100", "10k", "100nf", "47p", "8mhz"), or a letter in
// place of the point ("4k7", "0r1", "2u2"). Such a name says nothing without
// its kind, so it is never matched by name.
bool value_shaped(std::string_view key) {
  static const re::Regex shape(R"(^\d+(?:[a-z]{0,3}|[a-z]\d{1,2}[a-z]{0,2})$)");
  return shape.full_match(key).has_value();
}

}  // namespace

struct MatchIndex {
  struct Entry {
    uint32_t label;
    uint32_t row;
    // shown_text of the cells, viewed in the stock rows the index holds
    std::string_view name, brand, package, qty, spec;
    std::string pkg_key;
  };
  struct Name {
    std::vector<uint32_t> entries;  // stock order
  };

  RowsByLabel rows;  // shared with the statistics cache; the entries view into it
  std::vector<std::string> labels;
  std::vector<std::string> owners;  // category key of each label
  std::vector<Entry> entries;       // stock order
  std::vector<Name> names;
  std::unordered_map<std::string, uint32_t> name_ids;
  // value -> entries in stock order; only rows of a category with values.
  std::map<ComponentValue, std::vector<uint32_t>> by_value;
};

std::shared_ptr<const MatchIndex> build_match_index(const RowsByLabel& rows) {
  auto index = std::make_shared<MatchIndex>();
  index->rows.reserve(rows.size());
  for (const LabelRows& l : rows) index->rows.push_back(l);
  for (const auto& [label, label_rows] : index->rows) {
    if (label_rows.empty()) continue;
    auto label_id = static_cast<uint32_t>(index->labels.size());
    index->labels.push_back(label);
    std::string owner = primary_owner(label).value_or("");
    index->owners.push_back(owner);
    std::optional<ValueKind> kind = value_kind_of_stock(label, owner);
    for (size_t r = 0; r < label_rows.size(); ++r) {
      MatchIndex::Entry e{label_id,
                          static_cast<uint32_t>(r),
                          label_rows.text(r, NAME_CELL),
                          label_rows.text(r, BRAND_CELL),
                          label_rows.text(r, PACKAGE_CELL),
                          label_rows.text(r, QTY_CELL),
                          label_rows.text(r, SPEC_CELL),
                          {}};
      e.pkg_key = norm_pkg(e.package);
      auto id = static_cast<uint32_t>(index->entries.size());
      if (kind) {
        if (auto value = read_part_value(*kind, std::string(e.name) + " " + std::string(e.spec))) {
          index->by_value[*value].push_back(id);
        }
      }
      std::string key = alnum_key(e.name);
      if (!key.empty()) {
        auto [it, fresh] = index->name_ids.emplace(key, static_cast<uint32_t>(index->names.size()));
        if (fresh) index->names.push_back(MatchIndex::Name{});
        index->names[it->second].entries.push_back(id);
      }
      index->entries.push_back(std::move(e));
    }
  }
  return index;
}

namespace {

// An item's member as text: missing or null give "", other values their text.
std::string member_text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : jsonl::text_of(*it);
}

std::string package_note(std::string_view wanted, std::string_view stocked) {
  return "封装不同: BOM " + std::string(wanted) + " / 库存 " + std::string(stocked);
}

// A rating written in a line or a row: the rated voltage (millivolts) and
// the tolerance (in hundredths of a percent).
struct Ratings {
  std::optional<long long> volts;
  std::optional<long long> tolerance;
  std::string volts_text, tolerance_text;
};

Ratings ratings_in(std::string_view text) {
  static const re::Regex volts(R"((?<![A-Za-z0-9.])(\d+(?:\.\d+)?)\s*(k)?V(?:DC)?(?![A-Za-z0-9]))",
                               re::kIgnoreCase);
  static const re::Regex tolerance(R"((?:±|\+/-)?\s*(\d+(?:\.\d+)?)\s*%)");
  Ratings r;
  std::string plain = text::ascii_digits(text);
  if (auto m = volts.search(plain)) {
    std::string number = m->group(1);
    size_t dot = number.find('.');
    std::string whole = number.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
    frac.resize(m->matched(2) ? 6 : 3, '0');
    if (whole.size() + frac.size() <= 18) {
      r.volts = std::stoll(whole + frac);
      r.volts_text = text::trim(m->group());
    }
  }
  if (auto m = tolerance.search(plain)) {
    std::string number = m->group(1);
    size_t dot = number.find('.');
    std::string whole = number.substr(0, dot);
    std::string frac = dot == std::string::npos ? "" : number.substr(dot + 1);
    frac.resize(2, '0');
    if (whole.size() <= 12) {
      r.tolerance = std::stoll(whole + frac);
      r.tolerance_text = text::trim(m->group());
    }
  }
  return r;
}

// What the stock row falls short of in the line's ratings (notes that make a
// value match a substitute), and what it does not state (warnings).
void compare_ratings(const Ratings& wanted, const Ratings& stocked, std::vector<std::string>& notes,
                     std::vector<std::string>& warnings) {
  if (wanted.volts) {
    if (!stocked.volts) {
      warnings.push_back("库存未注明耐压，BOM 要求 " + wanted.volts_text);
    } else if (*stocked.volts < *wanted.volts) {
      notes.push_back("耐压不足: BOM " + wanted.volts_text + " / 库存 " + stocked.volts_text);
    }
  }
  if (wanted.tolerance) {
    if (!stocked.tolerance) {
      warnings.push_back("库存未注明精度，BOM 要求 " + wanted.tolerance_text);
    } else if (*stocked.tolerance > *wanted.tolerance) {
      notes.push_back("精度不足: BOM " + wanted.tolerance_text + " / 库存 " +
                      stocked.tolerance_text);
    }
  }
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (const std::string& p : parts) {
    if (!out.empty()) out += "; ";
    out += p;
  }
  return out;
}

// The stock names that are `key` in other packing (see PACKING_TAILS).
std::vector<uint32_t> packing_variants(const MatchIndex& index, const std::string& key) {
  std::vector<uint32_t> out;
  if (value_shaped(key) || !has_digit(key)) return out;
  auto add = [&](const std::string& other) {
    auto found = index.name_ids.find(other);
    if (found == index.name_ids.end()) return;
    if (std::find(out.begin(), out.end(), found->second) == out.end()) out.push_back(found->second);
  };
  for (std::string_view tail : PACKING_TAILS) {
    if (key.size() >= MIN_PART_NUMBER) add(key + std::string(tail));
    if (key.size() >= tail.size() + MIN_PART_NUMBER && key.ends_with(tail)) {
      std::string shorter = key.substr(0, key.size() - tail.size());
      if (has_digit(shorter) && !value_shaped(shorter)) add(shorter);
    }
  }
  return out;
}

struct Found {
  uint32_t id;
  std::string note;
  std::string reason;
  std::vector<std::string> warnings;
};

Json candidates_for(const Json& item, const MatchIndex& index, const BomLine& line) {
  Json out = Json::array();
  if (!item.is_object()) return out;
  std::string name = member_text(item, "name");
  std::string package = member_text(item, "package");
  std::string pkg_key = norm_pkg(package);
  std::string text = name + " " + member_text(item, "spec");

  std::vector<Found> exact, similar;
  std::vector<uint32_t> offered;
  auto takes = [&](uint32_t id) {
    const MatchIndex::Entry& e = index.entries[id];
    if (std::find(offered.begin(), offered.end(), id) != offered.end()) return false;
    return kind_takes_category(line.kind, index.owners[e.label]) &&
           line_takes_subcat(line, index.labels[e.label]);
  };
  // Sorts a candidate by its package and the differences found so far.
  auto place = [&](uint32_t id, std::vector<std::string> notes, std::string reason,
                   std::vector<std::string> warnings) {
    const MatchIndex::Entry& e = index.entries[id];
    bool same_package = pkg_keys_match(pkg_key, e.pkg_key);
    if (!same_package) notes.push_back(package_note(package, e.package));
    reason += same_package ? "，封装相同" : "";
    offered.push_back(id);
    Found f{id, joined(notes), std::move(reason), std::move(warnings)};
    (notes.empty() ? exact : similar).push_back(std::move(f));
  };

  std::optional<ValueKind> value_kind = value_kind_of_part(line.kind);
  std::optional<ComponentValue> value =
      value_kind ? read_part_value(*value_kind, text) : std::nullopt;
  std::string key = alnum_key(name);
  std::string mpn_key = alnum_key(line.mpn);
  // A maker part number the line gives beside its value names the part as
  // surely as the value does.
  if (!mpn_key.empty() && mpn_key != key && !value_shaped(mpn_key)) {
    auto equal = index.name_ids.find(mpn_key);
    if (equal != index.name_ids.end()) {
      for (uint32_t id : index.names[equal->second].entries) {
        if (takes(id)) place(id, {}, "厂家型号相同", {});
      }
    }
  }
  if (value) {
    Ratings wanted = ratings_in(text);
    auto found = index.by_value.find(*value);
    if (found != index.by_value.end()) {
      for (uint32_t id : found->second) {
        if (!takes(id)) continue;
        const MatchIndex::Entry& e = index.entries[id];
        std::vector<std::string> notes, warnings;
        // Most lines state no rating: then no stock row is read for one.
        if (wanted.volts || wanted.tolerance) {
          compare_ratings(wanted, ratings_in(std::string(e.name) + " " + std::string(e.spec)),
                          notes, warnings);
        }
        place(id, std::move(notes), "值相同", std::move(warnings));
      }
    }
  } else if (!key.empty() && !value_shaped(key)) {
    auto equal = index.name_ids.find(key);
    if (equal != index.name_ids.end()) {
      for (uint32_t id : index.names[equal->second].entries) {
        if (takes(id)) place(id, {}, "型号相同", {});
      }
    }
    for (uint32_t name_id : packing_variants(index, key)) {
      for (uint32_t id : index.names[name_id].entries) {
        if (!takes(id)) continue;
        place(id, {"型号不同: BOM " + name + " / 库存 " + std::string(index.entries[id].name)},
              "型号仅差包装后缀", {});
      }
    }
  }

  for (auto* group : {&exact, &similar}) {
    std::sort(group->begin(), group->end(),
              [](const Found& a, const Found& b) { return a.id < b.id; });
    for (Found& f : *group) {
      const MatchIndex::Entry& e = index.entries[f.id];
      Json c =
          candidate_json(index.labels[e.label], e.row, {e.name, e.brand, e.package, e.qty, e.spec},
                         group == &exact ? "exact" : "similar", f.note);
      c["reason"] = std::move(f.reason);
      c["warnings"] = std::move(f.warnings);
      out.push_back(std::move(c));
    }
  }
  return out;
}

}  // namespace

Json match_items(const Json& items, const MatchIndex& index) {
  Json results = Json::array();
  if (!items.is_array()) return results;
  for (const Json& item : items) {
    BomLine line = read_bom_line(item);
    results.push_back(Json{{"item", item},
                           {"candidates", candidates_for(item, index, line)},
                           {"line", bom_line_json(line)}});
  }
  return results;
}

std::shared_ptr<const MatchIndex> cached_match_index(const ExcelStore& store) {
  return std::static_pointer_cast<const MatchIndex>(
      cached_from_rows(store, "match_index", [](const RowsByLabel& rows) {
        return std::static_pointer_cast<const void>(build_match_index(rows));
      }));
}

Json match_items(const Json& items, const ExcelStore& store) {
  return match_items(items, *cached_match_index(store));
}

Json stock_candidate(std::string_view subcat, size_t row, const RowView& cells,
                     std::string_view match_type, std::string_view pkg_note) {
  return candidate_json(subcat, row,
                        {cells.text(NAME_CELL), cells.text(BRAND_CELL), cells.text(PACKAGE_CELL),
                         cells.text(QTY_CELL), cells.text(SPEC_CELL)},
                        match_type, pkg_note);
}

}  // namespace qb::warehouse

#include "warehouse/withdraw_match.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "platform/jsonl.h"
#include "warehouse/batch_import/normalize.h"
#include "warehouse/component_value.h"
#include "warehouse/config.h"
#include "warehouse/stats_internal.h"

namespace qb::warehouse {

using batch_import::similarity_ratio;

namespace {

constexpr double MIN_NAME_RATIO = 0.72;
constexpr size_t MIN_CONTAINED = 3;

// Cells the matcher reads, by position in an item row.
constexpr size_t NAME_CELL = 0;
constexpr size_t BRAND_CELL = 1;
constexpr size_t PACKAGE_CELL = 2;
constexpr size_t QTY_CELL = 3;
constexpr size_t SPEC_CELL = 6;

// Counts of a-z and 0-9 in a key: their overlap bounds the length of the
// blocks two names can have in common, which rules most names out before the
// costly ratio. Padded to three 16-byte lanes so that the overlap of one pair
// is a handful of vector instructions: the near-miss rule compares every BOM
// name with every stock name of a fitting length.
struct alignas(16) Histogram {
  std::array<uint8_t, 48> count{};
};

Histogram histogram_of(std::string_view key) {
  Histogram h;
  for (char c : key) {
    size_t slot = c >= 'a' ? static_cast<size_t>(c - 'a') + 10 : static_cast<size_t>(c - '0');
    if (h.count[slot] < UINT8_MAX) ++h.count[slot];
  }
  return h;
}

bool saturated(const Histogram& h) {
  return std::find(h.count.begin(), h.count.end(), UINT8_MAX) != h.count.end();
}

// Sum over the characters of the smaller of the two counts.
size_t shared_count(const Histogram& a, const Histogram& b) {
#if defined(__SSE2__)
  __m128i sum = _mm_setzero_si128();
  for (size_t i = 0; i < a.count.size(); i += 16) {
    __m128i x = _mm_load_si128(reinterpret_cast<const __m128i*>(a.count.data() + i));
    __m128i y = _mm_load_si128(reinterpret_cast<const __m128i*>(b.count.data() + i));
    sum = _mm_add_epi64(sum, _mm_sad_epu8(_mm_min_epu8(x, y), _mm_setzero_si128()));
  }
  return static_cast<size_t>(_mm_cvtsi128_si32(sum)) +
         static_cast<size_t>(_mm_extract_epi16(sum, 4));
#else
  size_t shared = 0;
  for (size_t i = 0; i < a.count.size(); ++i) shared += std::min(a.count[i], b.count[i]);
  return shared;
#endif
}

struct ShownCells {
  std::string_view name, brand, package, qty, spec;
};

Json candidate_json(std::string_view subcat, size_t row, const ShownCells& c, std::string_view type,
                    std::string_view note) {
  return Json{{"subcat", subcat}, {"row", row},           {"name", c.name},
              {"brand", c.brand}, {"package", c.package}, {"qty", c.qty},
              {"spec", c.spec},   {"match_type", type},   {"pkg_note", note}};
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
    std::string key;
    std::vector<uint32_t> entries;  // stock order
  };
  // The names of one key length, with their histograms side by side so that
  // the scan over them reads memory in order.
  struct LengthBucket {
    std::vector<uint32_t> names;
    std::vector<Histogram> histograms;
    std::vector<bool> saturated;  // a letter occurs 255 times or more: no histogram bound
  };

  RowsByLabel rows;  // shared with the statistics cache; the entries view into it
  std::vector<std::string> labels;
  std::vector<Entry> entries;  // stock order
  std::vector<Name> names;
  std::unordered_map<std::string, uint32_t> name_ids;
  // Names by key length, for the lengths a similar name can have.
  std::vector<LengthBucket> names_by_length;
  // Names holding each three-character run, for "one contains the other".
  std::unordered_map<std::string, std::vector<uint32_t>> names_by_trigram;
  // (value, owner category key) -> entries in stock order.
  std::map<std::pair<ComponentValue, std::string>, std::vector<uint32_t>> by_value;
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
    std::optional<ValueKind> kind = value_kind_of(owner);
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
        if (auto value = read_value(*kind, std::string(e.name) + " " + std::string(e.spec))) {
          index->by_value[{*value, owner}].push_back(id);
        }
      }
      std::string key = alnum_key(e.name);
      if (!key.empty()) {
        auto [it, fresh] = index->name_ids.emplace(key, static_cast<uint32_t>(index->names.size()));
        if (fresh) index->names.push_back(MatchIndex::Name{key, {}});
        index->names[it->second].entries.push_back(id);
      }
      index->entries.push_back(std::move(e));
    }
  }
  for (uint32_t id = 0; id < index->names.size(); ++id) {
    const std::string& key = index->names[id].key;
    if (index->names_by_length.size() <= key.size()) index->names_by_length.resize(key.size() + 1);
    MatchIndex::LengthBucket& bucket = index->names_by_length[key.size()];
    Histogram h = histogram_of(key);
    bucket.names.push_back(id);
    bucket.histograms.push_back(h);
    bucket.saturated.push_back(saturated(h));
    for (size_t i = 0; i + MIN_CONTAINED <= key.size(); ++i) {
      std::vector<uint32_t>& posting = index->names_by_trigram[key.substr(i, MIN_CONTAINED)];
      if (posting.empty() || posting.back() != id) posting.push_back(id);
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

Json candidate_of(const MatchIndex& index, const MatchIndex::Entry& e, std::string_view type,
                  std::string_view note) {
  return candidate_json(index.labels[e.label], e.row, {e.name, e.brand, e.package, e.qty, e.spec},
                        type, note);
}

bool ratio_possible(size_t la, size_t lb) {
  // The matched blocks are at most as long as the shorter name.
  return 2.0 * static_cast<double>(std::min(la, lb)) / static_cast<double>(la + lb) >=
         MIN_NAME_RATIO;
}

// The stock names similar to `key` (but not equal to it): one contains the
// other (both at least 3 characters), or their similarity ratio reaches
// MIN_NAME_RATIO. Ids in no particular order.
std::vector<uint32_t> similar_names(const MatchIndex& index, const std::string& key) {
  std::vector<uint32_t> out;
  std::unordered_map<uint32_t, bool> seen;
  auto add = [&](uint32_t id) {
    if (seen.emplace(id, true).second) out.push_back(id);
  };
  const size_t la = key.size();
  if (la >= MIN_CONTAINED) {
    // Longer names holding the key hold its rarest three-character run.
    const std::vector<uint32_t>* rarest = nullptr;
    for (size_t i = 0; i + MIN_CONTAINED <= la; ++i) {
      auto found = index.names_by_trigram.find(key.substr(i, MIN_CONTAINED));
      if (found == index.names_by_trigram.end()) {
        rarest = nullptr;
        break;
      }
      if (!rarest || found->second.size() < rarest->size()) rarest = &found->second;
    }
    if (rarest) {
      for (uint32_t id : *rarest) {
        const std::string& other = index.names[id].key;
        if (other.size() > la && other.find(key) != std::string::npos) add(id);
      }
    }
    // Shorter names held by the key are among its substrings.
    for (size_t len = MIN_CONTAINED; len < la; ++len) {
      for (size_t i = 0; i + len <= la; ++i) {
        auto found = index.name_ids.find(key.substr(i, len));
        if (found != index.name_ids.end()) add(found->second);
      }
    }
  }
  const Histogram h = histogram_of(key);
  for (size_t lb = 1; lb < index.names_by_length.size(); ++lb) {
    if (!ratio_possible(la, lb)) continue;
    const MatchIndex::LengthBucket& bucket = index.names_by_length[lb];
    // Fewer shared characters than this cannot reach the ratio.
    double needed = MIN_NAME_RATIO * static_cast<double>(la + lb) / 2.0;
    for (size_t i = 0; i < bucket.names.size(); ++i) {
      if (!bucket.saturated[i] &&
          static_cast<double>(shared_count(h, bucket.histograms[i])) < needed) {
        continue;
      }
      uint32_t id = bucket.names[i];
      const std::string& stock = index.names[id].key;
      if (stock == key || seen.count(id)) continue;
      if (similarity_ratio(key, stock) >= MIN_NAME_RATIO) add(id);
    }
  }
  return out;
}

Json candidates_for(const Json& item, const MatchIndex& index) {
  Json out = Json::array();
  if (!item.is_object()) return out;
  std::string cat_key = member_text(item, "cat_key");
  std::string name = member_text(item, "name");
  std::string package = member_text(item, "package");
  std::string pkg_key = norm_pkg(package);

  // (entry, note) of each group, sorted into stock order at the end.
  std::vector<std::pair<uint32_t, std::string>> exact, similar;
  auto by_package = [&](uint32_t id, std::string prefix) {
    const MatchIndex::Entry& e = index.entries[id];
    if (pkg_keys_match(pkg_key, e.pkg_key)) {
      if (prefix.empty()) {
        exact.emplace_back(id, "");
      } else {
        similar.emplace_back(id, std::move(prefix));
      }
    } else {
      std::string note = package_note(package, e.package);
      similar.emplace_back(id, prefix.empty() ? note : prefix + "; " + note);
    }
  };

  std::optional<ComponentValue> value = norm_value(cat_key, name + " " + member_text(item, "spec"));
  std::string key = alnum_key(name);
  if (value) {
    auto found = index.by_value.find({*value, cat_key});
    if (found != index.by_value.end()) {
      for (uint32_t id : found->second) by_package(id, "");
    }
  } else if (!key.empty()) {
    auto equal = index.name_ids.find(key);
    if (equal != index.name_ids.end()) {
      for (uint32_t id : index.names[equal->second].entries) by_package(id, "");
    }
    for (uint32_t name_id : similar_names(index, key)) {
      for (uint32_t id : index.names[name_id].entries) {
        by_package(id, "型号不同: BOM " + name + " / 库存 " + std::string(index.entries[id].name));
      }
    }
  }

  for (auto* group : {&exact, &similar}) {
    std::sort(group->begin(), group->end(),
              [](const auto& a, const auto& b) { return a.first < b.first; });
    for (const auto& [id, note] : *group) {
      out.push_back(
          candidate_of(index, index.entries[id], group == &exact ? "exact" : "similar", note));
    }
  }
  return out;
}

}  // namespace

Json match_items(const Json& items, const MatchIndex& index) {
  Json results = Json::array();
  if (!items.is_array()) return results;
  for (const Json& item : items) {
    results.push_back(Json{{"item", item}, {"candidates", candidates_for(item, index)}});
  }
  return results;
}

Json match_items(const Json& items, const ExcelStore& store) {
  std::shared_ptr<const MatchIndex> index = _cached_match_index(store);
  return match_items(items, *index);
}

Json stock_candidate(std::string_view subcat, size_t row, const RowView& cells,
                     std::string_view match_type, std::string_view pkg_note) {
  return candidate_json(subcat, row,
                        {cells.text(NAME_CELL), cells.text(BRAND_CELL), cells.text(PACKAGE_CELL),
                         cells.text(QTY_CELL), cells.text(SPEC_CELL)},
                        match_type, pkg_note);
}

}  // namespace qb::warehouse

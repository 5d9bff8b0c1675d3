/*
 * Turns the brand column of the cached stock rows into a list of brands with counts, quantities
 * and sample names. A scan tallies each distinct brand text, folds purely Chinese texts into a
 * variant that names them, groups what is left by key and sorts the entries by quantity. Folding
 * must come before grouping because it rewrites the key map that grouping, and later the detail
 * lookup, rely on. One finished scan per data directory is shared through a mutex-guarded map and
 * reused while the statistics cache hands out the same rows object. The two workbook writers
 * format the scan's JSON, while the detail lookup walks the scanned rows again.
 */
#include "warehouse/views/brands.h"

#include <algorithm>
#include <chrono>
#include <limits>
#include <map>
#include <memory>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/regex.h"
#include "platform/text.h"
#include "platform/xlsx.h"
#include "warehouse/views/brands_internal.h"
#include "warehouse/store/config.h"
#include "warehouse/store/quantity.h"
#include "warehouse/views/stats.h"
#include "warehouse/views/stats_internal.h"

namespace qb::warehouse::brands {

// Looked up by exact text in business_of, so the spelling matters: a brand whose main variant is
// plain "FOJAN" does not find the "FOJAN(富捷)" entry and gets a text made from its owners instead.
const std::vector<BrandProfile> BRAND_PROFILES = {
    {"FOJAN(富捷)", "贴片电阻、电流采样电阻/分流器、排阻、贴片电容(MLCC)"},
    {"村田(Murata)", "片式电容(MLCC)、电感、磁珠、滤波器"},
    {"KOA", "贴片电阻、合金/采样电阻"},
    {"SAMSUNG(三星)", "片式电容(MLCC)"},
    {"厚声(UniOhm)", "贴片电阻、排阻(昆山厚声, Uniroyal/UniOhm)"},
    {"GOODWORK(固得沃克)", "二极管、MOS管"},
    {"FENGHUA", "片式电阻、片式电容(MLCC)(广东风华)"},
    {"YAGEO(国巨)", "贴片电阻、片式电容"},
    {"MDD(辰达半导体)", "整流/肖特基二极管、TVS保护器件"},
    {"R+O(宏嘉诚)", "二极管"},
    {"创基CBI", "二极管"},
    {"合科泰Hottech", "二极管、三极管、MOS管"},
    {"JIERR(捷而瑞)", "电流采样电阻/合金电阻"},
    {"台舟TECH PUBLIC", "二极管、MOS管"},
    {"JSMSEMI(杰盛微)", "二极管"},
    {"长江微电", "功率电感、NTC热敏电阻(东莞长江微电)"},
    {"YSUNK", "叠层高频电感(永胜电子)"},
    {"HXY MOSFET(华轩阳电子)", "MOSFET、电源管理芯片"},
    {"ST(意法半导体)", "单片机MCU、传感器、功率器件"},
    {"Torex", "LDO、DC-DC电源芯片(日本特瑞仕)"},
    {"SIkor(萨科微)", "二极管、MOS管"},
    {"BHFUSE(佰宏)", "自恢复/一次性保险丝"},
    {"乐山无线电LRC", "二极管、三极管"},
    {"东沃DOWO", "TVS/ESD保护二极管"},
    {"江苏长电(JCET)", "二极管、三极管、封装测试(长电科技)"},
    {"IDCHIP(英锐芯)", "运算放大器、接口芯片"},
    {"友台半导体UMW", "二极管、三极管"},
    {"静芯ElecSuper", "二极管、MOS管"},
    {"Econd(米朗电子)", "铝电解电容"},
    {"TKD(泰晶)", "石英晶振/谐振器(湖北泰晶科技)"},
    {"Coilank(驰兴)", "电感、磁珠(驰兴电感)"},
    {"华灿天禄", "IPEX/射频连接器"},
    {"TI(德州仪器)", "模拟芯片、电源管理、单片机MCU"},
    {"MaxLinear", "接口芯片(RS-485/收发器, 原Exar)"},
    {"瑞森半导体", "MOSFET功率器件"},
    {"国连", "FPC/FFC柔性连接器"},
    {"顾邦半导体GOSEMICON", "MOSFET功率器件"},
    {"SIT(芯力特)", "CAN/LIN收发器芯片(纳芯微旗下)"},
    {"XNRUSEMI(新锐)", "MOSFET功率器件"},
    {"捷茂微", "CAN接口芯片"},
    {"YXC扬兴科技", "石英晶振(扬兴科技)"},
    {"MagnTek(麦歌恩)", "磁性传感器(角度/电流/开关)"},
    {"WCH", "USB/以太网接口芯片、RISC-V单片机(沁恒微)"},
    {"Infineon", "功率半导体、MOSFET、传感器(英飞凌)"},
    {"MPS(芯源)", "电源管理芯片"},
    {"HI-LINK(海凌科)", "WiFi/蓝牙通信模块"},
};

namespace {

// This limit applies while samples are collected, so later names are dropped at once. The other
// two apply only when a finished tally is read, because a key's rank is not known before all rows
// are counted.
constexpr size_t MAX_SAMPLES = 8;
constexpr size_t MAX_OWNERS = 6;
constexpr size_t MAX_SUBCATS = 8;

// Sheet rows may be shorter than the column asked for. The shared null stands in for the absent
// cell, so a reference can be returned in both cases.
const Json& cell_at(const Row& row, size_t i) {
  static const Json kMissing;
  return i < row.size() ? row[i] : kMissing;
}

// Empty, missing, zero and false cells show as nothing.
std::string shown_text(const Json& v) {
  if (v.is_null() || (v.is_boolean() && !v.get<bool>())) return "";
  // Only numeric zeros vanish, whether integer or floating point; the text "0" is a string and
  // goes on to text_of.
  if (v.is_number() && v.get<double>() == 0.0) return "";
  return jsonl::text_of(v);
}

// A stored cell as shown_text above shows it: text as it is, other values
// (true, numbers) through the rule itself, which differs from the store's.
std::string shown_cell(const RowStore& rows, size_t r, size_t c) {
  CellKind kind = rows.kind(r, c);
  // Text and empty cells take this short way without a Json value being built for them.
  if (kind == CellKind::kText || kind == CellKind::kEmpty) return std::string(rows.text(r, c));
  return shown_text(rows.cell(r, c));
}

// The trimmed text is a variant's identity: the scan stores brand keys under it and detail looks
// them up by it, so both must read the brand cell through this function.
std::string trimmed_cell(const RowStore& rows, size_t r, size_t c) {
  return text::trim(shown_cell(rows, r, c));
}

// Counts per key, keys in order of first sight.
class Tally {
 public:
  void add(const std::string& key, long long n) {
    // The size before the append is the position the new item will get. For a known key
    // try_emplace changes nothing and yields the position stored earlier.
    auto [it, fresh] = index_.try_emplace(key, items_.size());
    if (fresh) items_.emplace_back(key, 0);
    items_[it->second].second += n;
  }
  void add_all(const Tally& other) {
    for (const auto& [key, n] : other.items_) add(key, n);
  }
  // The `limit` keys with the highest counts; ties keep first-seen order.
  Json top(size_t limit) const {
    // Sorts a copy, since index_ holds positions into items_ that reordering would make wrong.
    std::vector<std::pair<std::string, long long>> sorted = items_;
    std::stable_sort(sorted.begin(), sorted.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    Json out = Json::array();
    for (size_t i = 0; i < sorted.size() && i < limit; ++i) out.push_back(sorted[i].first);
    return out;
  }

 private:
  std::vector<std::pair<std::string, long long>> items_;
  std::unordered_map<std::string, size_t> index_;
};

void add_sample(std::vector<std::string>& samples, const std::string& name) {
  // Names already collected keep their places, so the earliest distinct names win. The linear
  // search below runs over fewer than MAX_SAMPLES entries.
  if (name.empty() || samples.size() >= MAX_SAMPLES) return;
  if (std::find(samples.begin(), samples.end(), name) != samples.end()) return;
  samples.push_back(name);
}

// Serves two purposes: the tally of one distinct brand text, and in run_scan the running sum of a
// whole group, where brand stays empty.
struct Variant {
  std::string brand;
  long long count = 0;
  long long total_qty = 0;
  Tally owners;
  Tally subcats;
  std::vector<std::string> samples;
  bool folded = false;  // merged into another variant by the comment rule
};

// The source keeps its own figures. Owners, subcategories and samples new to the target are
// appended in the source's order, so the order of merging decides ties and which samples fit.
void add_variant(Variant& target, const Variant& source) {
  target.count += source.count;
  target.total_qty = quantity::add(target.total_qty, source.total_qty);
  target.owners.add_all(source.owners);
  target.subcats.add_all(source.subcats);
  for (const std::string& s : source.samples) add_sample(target.samples, s);
}

void fold_into(Variant& target, Variant& source) {
  add_variant(target, source);
  // The rows now count in the target as well, so group_by_key must skip this variant or they would
  // be counted twice. Skipping it also keeps its text out of the entry's aliases.
  source.folded = true;
}

// A known maker gets its fixed text. Otherwise the owners are strung together: "电阻" and "电容" give
// "电阻、电容(按库存归集)". With no owner at all, a placeholder says that the details are still to be
// checked.
std::string business_of(const std::string& main_variant, const Json& owners) {
  for (const BrandProfile& p : BRAND_PROFILES) {
    if (p.brand == main_variant) return std::string(p.business);
  }
  if (owners.empty()) return "(资料待核)";
  std::string out;
  for (const Json& o : owners) out += (out.empty() ? "" : "、") + o.get<std::string>();
  return out + "(按库存归集)";
}

// One scan of a data directory's rows, published whole and never changed.
struct Scan {
  // Holding the rows keeps their address in use, so the pointer comparison in cached_scan cannot
  // mistake a newer object for this one.
  std::shared_ptr<const RowsByLabel> rows;  // the statistics cache's snapshot; also the cache key
  std::vector<std::string> owner_labels;    // category label per entry of *rows
  Json data;
  // Maps every trimmed brand text in the rows to its brand key, folded texts included; two texts
  // belong to one brand exactly when their keys are equal.
  std::unordered_map<std::string, std::string> bkey;
  double scanned_at = 0;
  long long scan_ms = 0;
};

// Gives "" when the subcategory has no primary owner or the owner no category; collect_variants
// then leaves the row out of the owner tally.
std::string category_label_of(const std::string& subcat) {
  std::optional<std::string> owner = primary_owner(subcat);
  const Category* c = owner ? find_category(*owner) : nullptr;
  return c ? std::string(c->label) : "";
}

// One variant per distinct brand text, in order of first sight; fills the
// scan's owner labels and brand keys. Answers the count of rows with no brand.
long long collect_variants(Scan& scan, std::vector<Variant>& variants) {
  std::unordered_map<std::string, size_t> by_text;
  long long no_brand = 0;
  for (const auto& [subcat, label_rows] : *scan.rows) {
    // Pushed even for a table without rows, so that positions stay parallel to *rows, as detail
    // relies on.
    scan.owner_labels.push_back(category_label_of(subcat));
    const std::string& owner = scan.owner_labels.back();
    for (size_t r = 0; r < label_rows.size(); ++r) {
      std::string brand = trimmed_cell(label_rows, r, col::BRAND);
      if (brand.empty()) {
        ++no_brand;
        continue;
      }
      auto [it, fresh] = by_text.try_emplace(brand, variants.size());
      if (fresh) {
        variants.emplace_back();
        variants.back().brand = brand;
        std::string key = key_rules::norm_key(brand);
        // A text without ASCII letters or digits serves as its own key. It cannot collide with a
        // normalised key, which holds nothing else: "FOJAN(富捷)" gets "fojan", while "富捷" stays
        // "富捷" until it is folded.
        scan.bkey[brand] = key.empty() ? brand : key;
      }
      // Taken after the possible emplace_back above, which may move the vector's elements and
      // would leave an earlier reference dangling.
      Variant& v = variants[it->second];
      ++v.count;
      // Parses the stored cell, not its shown text, with the same function the statistics use, so
      // both views count a quantity alike.
      v.total_qty = quantity::add(v.total_qty, quantity::parse_qty(label_rows.cell(r, col::QTY)));
      if (!owner.empty()) v.owners.add(owner, 1);
      v.subcats.add(subcat, 1);
      add_sample(v.samples, trimmed_cell(label_rows, r, col::NAME));
    }
  }
  return no_brand;
}

// A purely Chinese variant joins the variant that names it in parentheses
// ("FOJAN(富捷)") or before parentheses holding the Latin name ("国巨(Yageo)"),
// the most counted one when several do. Answers each variant's comment.
std::vector<std::string> fold_chinese_variants(std::vector<Variant>& variants,
                                               std::unordered_map<std::string, std::string>& bkey) {
  std::vector<std::string> comments(variants.size());
  std::map<std::string, std::vector<size_t>> by_comment;
  for (size_t i = 0; i < variants.size(); ++i) {
    comments[i] = key_rules::zh_comment(variants[i].brand);
    // Only variants with a Latin key are registered as targets, and only those without one are
    // folded below. A target is therefore never folded itself, and no chains can arise.
    if (key_rules::norm_key(variants[i].brand).empty()) continue;
    if (!comments[i].empty()) by_comment[comments[i]].push_back(i);
    // Files "国巨(Yageo)" under "国巨". The comparison with the comment keeps a variant from being
    // listed twice under one name.
    if (std::string name = key_rules::zh_name(variants[i].brand); !name.empty() && name != comments[i]) {
      by_comment[name].push_back(i);
    }
  }
  for (size_t i = 0; i < variants.size(); ++i) {
    if (!key_rules::norm_key(variants[i].brand).empty()) continue;
    auto found = by_comment.find(variants[i].brand);
    if (found == by_comment.end()) continue;
    size_t best = found->second.front();
    for (size_t candidate : found->second) {
      // The counts include rows folded in earlier in this loop. The strict comparison leaves a tie
      // with the variant seen first.
      if (variants[candidate].count > variants[best].count) best = candidate;
    }
    fold_into(variants[best], variants[i]);
    // Redirects the folded text to its target's key, for example "富捷" from "富捷" to "fojan", so
    // that detail finds the rows of both spellings from either one.
    bkey[variants[i].brand] = bkey[variants[best].brand];
  }
  return comments;
}

// Unfolded variants grouped by brand key, in order of their first variant.
std::vector<std::vector<size_t>> group_by_key(
    const std::vector<Variant>& variants,
    const std::unordered_map<std::string, std::string>& bkey) {
  std::vector<std::vector<size_t>> groups;
  std::unordered_map<std::string, size_t> group_of;
  for (size_t i = 0; i < variants.size(); ++i) {
    if (variants[i].folded) continue;
    // Every variant got a key in collect_variants, so at() finds one. As in Tally, the size before
    // the append is the new group's index.
    auto [it, fresh] = group_of.try_emplace(bkey.at(variants[i].brand), groups.size());
    if (fresh) groups.emplace_back();
    groups[it->second].push_back(i);
  }
  return groups;
}

// The brand entry of one group. The group is reordered so that its main
// variant, the one the entry is named after, comes first: most rows, then one
// with a Chinese comment, then by text.
Json brand_entry(const std::vector<Variant>& variants, const std::vector<std::string>& comments,
                 std::vector<size_t>& group, Variant& merged) {
  // With 5 rows each, "FOJAN(富捷)" comes before "FOJAN" because it carries a comment. Counts
  // include folded rows, and the final comparison by text makes the choice independent of row
  // order.
  std::stable_sort(group.begin(), group.end(), [&](size_t a, size_t b) {
    if (variants[a].count != variants[b].count) return variants[a].count > variants[b].count;
    bool ca = !comments[a].empty(), cb = !comments[b].empty();
    if (ca != cb) return ca;
    return variants[a].brand < variants[b].brand;
  });
  Json aliases = Json::array();
  for (size_t i : group) {
    if (i != group.front()) aliases.push_back(variants[i].brand);
    // Merging in sorted order lets the main variant's samples fill the limited list first.
    add_variant(merged, variants[i]);
  }
  const std::string& main = variants[group.front()].brand;
  // Already cut to MAX_OWNERS here, so a business text built from owners names no more than the
  // entry lists.
  Json owners = merged.owners.top(MAX_OWNERS);
  Json entry = Json::object();
  entry["brand"] = main;
  entry["aliases"] = std::move(aliases);
  entry["count"] = merged.count;
  entry["total_qty"] = merged.total_qty;
  entry["owners"] = owners;
  entry["subcats"] = merged.subcats.top(MAX_SUBCATS);
  entry["samples"] = merged.samples;
  entry["business"] = business_of(main, owners);
  return entry;
}

// Does the whole computation without touching the cache or its mutex. The result is filled in
// through a non-const pointer and becomes read-only to others on return.
std::shared_ptr<const Scan> run_scan(std::shared_ptr<const RowsByLabel> rows) {
  auto started = std::chrono::steady_clock::now();
  auto scan = std::make_shared<Scan>();
  scan->rows = std::move(rows);
  std::vector<Variant> variants;
  long long no_brand = collect_variants(*scan, variants);
  std::vector<std::string> comments = fold_chinese_variants(variants, scan->bkey);

  Json entries = Json::array();
  long long item_count = 0, total_qty = 0;
  // The groups live until the loop ends; brand_entry reorders each one in place.
  for (std::vector<size_t>& group : group_by_key(variants, scan->bkey)) {
    Variant merged;
    entries.push_back(brand_entry(variants, comments, group, merged));
    // Rows without a brand are not in any group, so this sum and no_brand together make up all
    // rows scanned.
    item_count += merged.count;
    total_qty = quantity::add(total_qty, merged.total_qty);
  }
  // Entries equal in both quantity and count keep the order in which their brands first appeared.
  std::stable_sort(entries.begin(), entries.end(), [](const Json& a, const Json& b) {
    long long qa = a["total_qty"].get<long long>(), qb = b["total_qty"].get<long long>();
    if (qa != qb) return qa > qb;
    return a["count"].get<long long>() > b["count"].get<long long>();
  });

  Json stats = Json::object();
  // Must be read before entries is moved into the result below.
  stats["brand_count"] = entries.size();
  stats["item_count"] = item_count;
  stats["total_qty"] = total_qty;
  stats["no_brand"] = no_brand;
  scan->data = Json{{"brands", std::move(entries)}, {"stats", std::move(stats)}};
  scan->scanned_at =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Measured on the steady clock, so that setting the system time during a scan cannot distort it;
  // scanned_at needs the system clock because it is reported as a point in time.
  scan->scan_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                      std::chrono::steady_clock::now() - started)
                      .count();
  return scan;
}

// Guards the map alone. The scans in it are immutable and shared, so a caller may go on using one
// after its entry was replaced or erased.
std::mutex g_cache_mutex;
std::map<std::string, std::shared_ptr<const Scan>> g_cache;

// Makes relative and dotted spellings of a directory meet in one entry; storing, invalidating and
// querying must all go through it. It works on the text of the path and does not resolve symbolic
// links.
std::string cache_key(const fs::path& data_dir) {
  return fs::absolute(data_dir).lexically_normal().string();
}

std::shared_ptr<const Scan> cached_scan(const ExcelStore& store) {
  // The statistics cache answers the same rows object while no workbook
  // changed, so its identity stands for the fingerprint.
  std::shared_ptr<const RowsByLabel> rows = cached_stats_rows(store);
  const std::string key = cache_key(store.data_dir());
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto found = g_cache.find(key);
    // Compares the pointers, not the contents, so a hit costs no walk over the rows.
    if (found != g_cache.end() && found->second->rows == rows) return found->second;
  }
  // Runs unlocked so that a long scan does not hold up other directories. Two threads that miss
  // together may both scan, and the later one to finish replaces the entry. Should that be the
  // scan of older rows, the next call sees a different rows object and scans again.
  std::shared_ptr<const Scan> scan = run_scan(std::move(rows));
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache[key] = scan;
  return scan;
}

std::string joined(const Json& list, std::string_view sep) {
  std::string out;
  for (const Json& v : list) {
    if (!out.empty()) out += sep;
    out += v.get<std::string>();
  }
  return out;
}

// Brand -> business text of an existing catalogue; empty when there is none
// or it cannot be read.
std::map<std::string, std::string> remembered_business(const fs::path& path) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  // With the error_code form, a path that cannot be examined counts as no catalogue and does not
  // throw.
  if (!fs::exists(path, ec)) return out;
  try {
    xlsx::ReadOptions options;
    options.formulas_as_text = false;
    xlsx::SheetData sheet = xlsx::read_sheet(path, options);
    // Starts at 1 to pass over the heading row. Columns 0 and 1 are the brand and business columns
    // in the order build_catalog writes them, so the two functions must change together.
    for (size_t r = 1; r < sheet.rows.size(); ++r) {
      const Row& row = sheet.rows[r];
      std::string brand = text::trim(jsonl::text_of(cell_at(row, 0)));
      if (brand.empty()) continue;
      // If a brand is listed twice, the lower row wins.
      out[brand] = text::trim(jsonl::text_of(cell_at(row, 1)));
    }
  } catch (const std::exception&) {
    // Drops rows gathered before the failure, so the caller gets either the full catalogue or
    // nothing.
    out.clear();
  }
  return out;
}

}  // namespace

std::string key_rules::norm_key(std::string_view variant) {
  std::string lowered = text::lower(variant);
  std::string out;
  for (char c : lowered) {
    // Works byte by byte: in UTF-8 the bytes of a Chinese character lie outside both ranges and
    // fall away. "R+O(宏嘉诚)" gives "ro" and "台舟TECH PUBLIC" gives "techpublic".
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) out.push_back(c);
  }
  return out;
}

std::string key_rules::zh_comment(std::string_view variant) {
  // The character classes exclude parentheses, so a match cannot span two pairs. In "X(SMD)(富捷)"
  // the first pair has no ideograph and the search moves on to "富捷".
  static const re::Regex kComment(R"([（(]([^（）()]*[\x{4e00}-\x{9fff}][^（）()]*)[）)])");
  std::optional<re::Match> m = kComment.search(variant);
  return m ? m->group(1) : "";
}

std::string key_rules::zh_name(std::string_view variant) {
  static const re::Regex kName(
      R"(^\s*([^（）()]*[\x{4e00}-\x{9fff}][^（）()]*?)\s*[（(]([^（）()]*)[）)]\s*$)");
  std::optional<re::Match> m = kName.search(variant);
  // The pattern asks only for an ideograph before the parentheses; the Latin conditions are
  // checked here. "厚声(UniOhm)" passes and gives "厚声", while "台舟TECH(PUBLIC)" fails because Latin
  // letters precede the parentheses.
  if (!m || !key_rules::norm_key(m->group(1)).empty() || key_rules::norm_key(m->group(2)).empty()) return "";
  return m->group(1);
}

// Returns a copy, so callers may change the JSON without touching the shared scan.
Json aggregate(const ExcelStore& store) { return cached_scan(store)->data; }

Json detail(const ExcelStore& store, std::string_view brand) {
  Json out{{"items", Json::array()}, {"aliases", Json::array()}};
  std::string wanted = text::trim(brand);
  if (wanted.empty()) return out;
  std::shared_ptr<const Scan> scan = cached_scan(store);
  // Any spelling in stock will do, not just the main one: "富捷" leads to the key "fojan" and so to
  // every row of that brand.
  auto key = scan->bkey.find(wanted);
  if (key == scan->bkey.end()) return out;

  std::vector<std::pair<std::string, long long>> per_variant;  // first-appearance order
  // Walks the scan's own rows and does not fetch them anew, because owner_labels and bkey fit
  // exactly this snapshot.
  for (size_t l = 0; l < scan->rows->size(); ++l) {
    const auto& [subcat, label_rows] = (*scan->rows)[l];
    for (size_t r = 0; r < label_rows.size(); ++r) {
      std::string variant = trimmed_cell(label_rows, r, col::BRAND);
      if (variant.empty()) continue;
      auto k = scan->bkey.find(variant);
      if (k == scan->bkey.end() || k->second != key->second) continue;
      auto seen = std::find_if(per_variant.begin(), per_variant.end(),
                               [&](const auto& p) { return p.first == variant; });
      if (seen == per_variant.end())
        per_variant.emplace_back(variant, 1);
      else
        ++seen->second;
      Json item = Json::object();
      item["subcat"] = subcat;
      item["owner"] = scan->owner_labels[l];
      // The list's size before the append is the item's zero-based position in it; table_row below
      // is the position in the subcategory's table.
      item["row"] = out["items"].size();
      item["name"] = shown_cell(label_rows, r, col::NAME);
      item["brand"] = variant;
      item["package"] = shown_cell(label_rows, r, col::PACKAGE);
      item["qty"] = shown_cell(label_rows, r, col::QTY);
      item["location"] = shown_cell(label_rows, r, col::LOCATION);
      item["spec"] = shown_cell(label_rows, r, col::SPEC);
      item["datasheet"] = shown_cell(label_rows, r, col::DATASHEET);
      item["note"] = shown_cell(label_rows, r, col::NOTE);
      item["table_row"] = r;
      out["items"].push_back(std::move(item));
    }
  }
  size_t main = 0;
  for (size_t i = 1; i < per_variant.size(); ++i) {
    // A strict comparison, so the variant seen first wins a tie.
    if (per_variant[i].second > per_variant[main].second) main = i;
  }
  for (size_t i = 0; i < per_variant.size(); ++i) {
    if (i != main) out["aliases"].push_back(per_variant[i].first);
  }
  return out;
}

std::string export_xlsx(const ExcelStore& store) {
  Json data = aggregate(store);
  xlsx::SheetSpec sheet;
  sheet.title = "品牌汇总";
  sheet.rows.push_back(
      Row{"品牌", "别名", "种类数(条目)", "总数量(件)", "覆盖一级分类", "覆盖子分类", "型号示例"});
  for (const Json& b : data["brands"]) {
    // The cells must follow the order of the headings above and of the column widths below.
    sheet.rows.push_back(Row{b["brand"], joined(b["aliases"], " / "), b["count"], b["total_qty"],
                             joined(b["owners"], " / "), joined(b["subcats"], " / "),
                             joined(b["samples"], " / ")});
  }
  sheet.col_widths = {26, 30, 12, 12, 40, 52, 70};
  // The xlsx writer can only write to a path.
  fs::path temp = fs::temp_directory_path() / ("qb-brands-" + uuid4_hex() + ".xlsx");
  try {
    xlsx::write_workbook(temp, {sheet});
  } catch (...) {
    // The error_code form keeps a failed removal from throwing in place of the write error passed
    // on below.
    std::error_code ec;
    fs::remove(temp, ec);
    throw;
  }
  std::optional<std::string> bytes = read_file(temp);
  std::error_code ec;
  // Removed before the result is checked, so the file also goes when it could not be read back.
  fs::remove(temp, ec);
  if (!bytes) throw failure("无法读取生成的汇总表");
  return *bytes;
}

fs::path build_catalog(const ExcelStore& store) {
  // Done before the directory lock is taken, so a scan does not make other holders of the lock
  // wait.
  Json data = aggregate(store);
  const fs::path path = store.data_dir() / fs::path(std::string(CATALOG_FILE));
  DataDirLock lock(store.data_dir());
  // Has to be read before the file is overwritten, and under the same lock as the write, so that
  // another build cannot replace the catalogue in between.
  std::map<std::string, std::string> remembered = remembered_business(path);
  xlsx::SheetSpec sheet;
  sheet.title = "品牌库";
  sheet.rows.push_back(
      Row{"品牌", "业务", "已购种类", "总件数", "别名", "覆盖一级分类", "覆盖子分类", "型号示例"});
  // Only brands now in stock are written; a remembered text whose brand has left the stock, or is
  // now named after another variant, is not carried over.
  for (const Json& b : data["brands"]) {
    const std::string& brand = b["brand"].get_ref<const std::string&>();
    auto kept = remembered.find(brand);
    // Any non-empty text in the old catalogue wins, including one an earlier build generated.
    // Clearing the cell brings the computed text back at the next build.
    std::string business = kept != remembered.end() && !kept->second.empty()
                               ? kept->second
                               : b["business"].get<std::string>();
    sheet.rows.push_back(Row{brand, business, b["count"], b["total_qty"],
                             joined(b["aliases"], " / "), joined(b["owners"], " / "),
                             joined(b["subcats"], " / "), joined(b["samples"], " / ")});
  }
  sheet.col_widths = {26, 46, 10, 10, 30, 30, 44, 60};
  sheet.freeze_rows = 1;
  // The catalogue lies outside the folders covered by the statistics fingerprint, so writing it
  // does not cause a rescan.
  xlsx::write_workbook(path, {sheet});
  return path;
}

// Affects the brand scan only, not the statistics cache beneath it. A scan already running may
// still store its result afterwards.
void invalidate(const fs::path& data_dir) {
  std::lock_guard<std::mutex> lock(g_cache_mutex);
  g_cache.erase(cache_key(data_dir));
}

// Reports what is stored without scanning, and does not check whether the workbooks have changed
// since.
Json cache_info(const fs::path& data_dir) {
  std::shared_ptr<const Scan> scan;
  {
    std::lock_guard<std::mutex> lock(g_cache_mutex);
    auto found = g_cache.find(cache_key(data_dir));
    // Copying the pointer keeps the scan alive once the lock is released, even if the entry is
    // erased meanwhile.
    if (found != g_cache.end()) scan = found->second;
  }
  if (!scan) return Json{{"cached", false}};
  return Json{{"cached", true}, {"scanned_at", scan->scanned_at}, {"scan_ms", scan->scan_ms}};
}

}  // namespace qb::warehouse::brands

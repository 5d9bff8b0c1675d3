/*
 * Turns loosely typed intake data into uniform items, stock rows and category guesses. JSON
 * becomes a ParsedItem through as_text, the cleanup passes then rewrite the item list in a fixed
 * order, and merge_rows folds such items into existing table rows. Beside that path, OCR text is
 * ranked against regex hint tables to shortlist categories, and free-form category names are
 * matched to the taxonomy by similarity_ratio. Regexes are built on first use and kept in function
 * statics; otherwise no function keeps state between calls.
 */
#include "warehouse/intake/normalize.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <map>
#include <string>
#include <system_error>

#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/store/config.h"

namespace qb::warehouse::intake {

// Patterns counted by ocr_candidate_categories, which runs them over lowercased text. One text may
// hit several rows, as "led" does in both diode and opto. The \b around short Latin words stops
// hits inside longer ones, such as "led" in "sealed". Row order does not rank categories: the
// number of matches does, then the position in CATEGORIES.
const std::vector<CategoryHint> CATEGORY_HINTS = {
    {"capacitor", R"(电容|capacitor|\d+(?:\.\d+)?\s*(?:p|n|u|µ|m)?f\b)"},
    {"resistor", R"(电阻|resistor|\d+(?:\.\d+)?\s*(?:k|m)?(?:Ω|ohm)\b)"},
    {"inductor", R"(电感|inductor|磁珠|ferrite|\d+(?:\.\d+)?\s*(?:n|u|µ|m)h\b)"},
    {"mcu", R"(单片机|微控制器|\b(?:stm32|gd32|esp32|atsam|nrf\d|rp2040))"},
    {"diode", R"(二极管|diode|肖特基|schottky|整流桥|\bled\b)"},
    {"transistor", R"(mosfet|场效应|三极管|transistor|\bigbt\b|\bbjt\b)"},
    {"power_mgmt", R"(电源管理|稳压|\b(?:ldo|buck|boost|dc[ -]?dc|pmic)\b)"},
    {"comm_ic", R"(收发器|\b(?:can|rs[ -]?(?:232|485|422)|uart|usb|ethernet)\b)"},
    {"connector", R"(连接器|接插件|排针|排母|针座|端子|\b(?:header|connector|fpc|ffc|rj45)\b)"},
    {"switch", R"(开关|按键|button|switch|拨码|编码器)"},
    {"oscillator", R"(晶振|谐振|oscillator|crystal|\d+(?:\.\d+)?\s*(?:mhz|khz)\b)"},
    {"opto", R"(光电|发光管|红外|\bled\b)"},
    {"sensor", R"(传感器|sensor|陀螺仪|加速度计|温湿度|霍尔)"},
    {"relay", R"(继电器|relay)"},
    {"optocoupler", R"(光耦|optocoupler)"},
    {"memory", R"(\b(?:flash|eeprom|nand|nor|ddr|sdram|emmc)\b|存储器)"},
};

// Phrases strong enough to settle the category alone, without counting hints. 贴片电容 qualifies only
// when (MLCC) follows it, in ASCII or full-width brackets, while 贴片电阻 is enough by itself.
const std::vector<CategoryHint> OCR_EXCLUSIVE_CATEGORY_HINTS = {
    {"capacitor", R"(贴片电容\s*(?:\(\s*mlcc\s*\)|（\s*mlcc\s*）)|贴片电容\(MLCC\))"},
    {"resistor", R"(贴片电阻)"},
    {"inductor", R"((?:贴片|功率)电感)"},
};

namespace {

const re::Regex& part_ref_re() {
  static const re::Regex r(PART_REF_RE, re::kIgnoreCase);
  return r;
}

// A float as stored item text: shortest round-trip digits, a ".0" kept on
// whole numbers, fixed notation for decimal exponents -4..15 and scientific
// with a two-digit signed exponent ("1e-05", "1e+16") otherwise.
std::string float_text(double v) {
  // These must return before the parsing below, which needs the 'e' that to_chars writes for
  // finite numbers in scientific form.
  if (std::isnan(v)) return "nan";
  if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
  char buf[64];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string s(buf, r.ptr);
  std::string sign;
  if (!s.empty() && s[0] == '-') {
    sign = "-";
    s.erase(0, 1);
  }
  size_t e_pos = s.find('e');
  std::string mant = s.substr(0, e_pos);
  int exp = std::stoi(s.substr(e_pos + 1));
  std::string digits;
  for (char c : mant)
    if (c != '.') digits += c;
  // The digits are laid out again around the decimal point. 1234.5 arrives as digits "12345" with
  // exponent 3 and is split after four digits; 1000 arrives as "1" with exponent 3, so three zeros
  // and ".0" are added; 0.00012 arrives as "12" with exponent -4 and gets "0." and three zeros in
  // front.
  if (exp >= -4 && exp < 16) {
    std::string out;
    if (exp < 0) {
      out = "0." + std::string(static_cast<size_t>(-exp - 1), '0') + digits;
    } else if (static_cast<size_t>(exp) + 1 >= digits.size()) {
      out = digits + std::string(static_cast<size_t>(exp) + 1 - digits.size(), '0') + ".0";
    } else {
      out = digits.substr(0, static_cast<size_t>(exp) + 1) + "." +
            digits.substr(static_cast<size_t>(exp) + 1);
    }
    return sign + out;
  }
  std::string out = digits.substr(0, 1);
  if (digits.size() > 1) out += "." + digits.substr(1);
  std::string e = std::to_string(exp < 0 ? -exp : exp);
  if (e.size() < 2) e = "0" + e;
  return sign + out + "e" + (exp < 0 ? "-" : "+") + e;
}

// A JSON value as text the way the intake reads loose values: null is empty,
// booleans "True"/"False", numbers their usual text.
std::string as_text(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  // Integers are dumped directly, since float_text would turn 10 into "10.0".
  if (v.is_number_integer()) return v.dump();
  if (v.is_number_float()) return float_text(v.get<double>());
  return dump_json(v);
}

// A cell past the end of a short row reads as empty, so merge_rows treats a missing cell and a
// blank one as equal.
std::string cell_text(const Row& row, size_t i) { return i < row.size() ? as_text(row[i]) : ""; }

// The integer text of a whole double (exact digits, no exponent).
std::string whole_text(double v) {
  // Covers negative zero too, which to_chars would write as "-0".
  if (v == 0) return "0";
  // The largest double has 309 digits in fixed notation, so the buffer holds any finite value with
  // its sign.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, 0);
  return std::string(buf, r.ptr);
}

// A cell read as a decimal number and truncated toward zero; anything that is
// not a finite number counts as 0.
double truncated_number(const Json& cell) {
  if (cell.is_number()) {
    double d = cell.get<double>();
    return std::isfinite(d) ? std::trunc(d) : 0.0;
  }
  if (!cell.is_string()) return 0.0;
  std::string s = text::trim(cell.get<std::string>());
  std::string_view sv = s;
  // std::from_chars rejects a leading plus, so one is removed. A second sign after it is left in
  // place and makes the parse fail, so "+-5" counts as 0.
  if (sv.size() > 1 && sv[0] == '+' && sv[1] != '-' && sv[1] != '+') sv.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), d);
  // The whole string must be consumed, so "10pcs" counts as 0 rather than 10. The finite check is
  // needed because from_chars also accepts "inf" and "nan".
  if (ec != std::errc() || ptr != sv.data() + sv.size() || !std::isfinite(d)) return 0.0;
  return std::trunc(d);
}

std::string sum_text(double a, double b) {
  // With both operands below 4.0e18 in size, the sum stays below 8.0e18 and fits an int64_t, so
  // the addition is exact. Larger values are added as doubles.
  constexpr double kLimit = 4.0e18;
  if (std::fabs(a) < kLimit && std::fabs(b) < kLimit) {
    return std::to_string(static_cast<int64_t>(a) + static_cast<int64_t>(b));
  }
  return whole_text(a + b);
}

std::u32string code_points(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  int32_t len = static_cast<int32_t>(s.size());
  int32_t i = 0;
  while (i < len) {
    int32_t at = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // Each invalid byte stands for itself, distinct from every real character.
    out += c < 0 ? static_cast<char32_t>(0x110000 + p[at]) : static_cast<char32_t>(c);
  }
  return out;
}

// Counts the characters two ranges share in order: it finds the longest common block, then
// recurses on what lies left and right of it. For "abcd" and "bcde" the block is "bcd", nothing
// matches on either side, and the result is 3. Ties go to the earliest block, so swapping the
// arguments can change the count.
size_t matched_length(const std::u32string& a, size_t alo, size_t ahi, const std::u32string& b,
                      size_t blo, size_t bhi) {
  if (alo >= ahi || blo >= bhi) return 0;
  // Longest common block; strict > keeps the earliest start in a, then in b.
  size_t best_i = alo, best_j = blo, best = 0;
  std::vector<size_t> prev(bhi - blo + 1, 0), cur(bhi - blo + 1, 0);
  for (size_t i = alo; i < ahi; ++i) {
    for (size_t j = blo; j < bhi; ++j) {
      // prev[j - blo] is the length of the common run ending just before a[i] and b[j]. The tables
      // are shifted by one so that the first column reads a zero instead of needing a special
      // case.
      size_t k = a[i] == b[j] ? prev[j - blo] + 1 : 0;
      cur[j - blo + 1] = k;
      if (k > best) {
        best = k;
        best_i = i + 1 - k;
        best_j = j + 1 - k;
      }
    }
    std::swap(prev, cur);
    std::fill(cur.begin(), cur.end(), 0);
  }
  if (best == 0) return 0;
  return best + matched_length(a, alo, best_i, b, blo, best_j) +
         matched_length(a, best_i + best, ahi, b, best_j + best, bhi);
}

// `s` without any of the code points in `set` (given as UTF-8 strings) at
// either end.
std::string strip_chars(std::string s, const std::vector<std::string_view>& set) {
  // Passes repeat until one removes nothing, because taking off one entry can expose another that
  // was already tried. Entries of the set must not be empty: an empty one would match each time
  // and the loop would not end.
  bool changed = true;
  while (changed && !s.empty()) {
    changed = false;
    for (std::string_view c : set) {
      if (s.size() >= c.size() && s.compare(0, c.size(), c) == 0) {
        s.erase(0, c.size());
        changed = true;
      }
      if (s.size() >= c.size() && s.compare(s.size() - c.size(), c.size(), c) == 0) {
        s.erase(s.size() - c.size());
        changed = true;
      }
    }
  }
  return s;
}

// Position in the taxonomy, used to break ties. Unknown keys get the size of the table and so sort
// last.
int category_index(std::string_view key) {
  for (size_t i = 0; i < CATEGORIES.size(); ++i)
    if (CATEGORIES[i].key == key) return static_cast<int>(i);
  return static_cast<int>(CATEGORIES.size());
}

}  // namespace

// Missing and null keys leave the field at its default, and a value that is not an object gives a
// default item. Scalars of other types are accepted through as_text, so a numeric qty of 10
// becomes "10".
ParsedItem parsed_item_from_json(const Json& j) {
  ParsedItem item;
  if (!j.is_object()) return item;
  auto text_of = [&](const char* key, std::string& field) {
    auto it = j.find(key);
    if (it != j.end() && !it->is_null()) field = as_text(*it);
  };
  text_of("name", item.name);
  text_of("brand", item.brand);
  text_of("package", item.package);
  text_of("qty", item.qty);
  text_of("spec", item.spec);
  text_of("subcat", item.subcat);
  text_of("raw", item.raw);
  text_of("location", item.location);
  text_of("note", item.note);
  // The two optional fields are set only for a non-null value, which keeps "not given" apart from
  // an empty string.
  if (auto it = j.find("cat_key"); it != j.end() && !it->is_null()) item.cat_key = as_text(*it);
  if (auto it = j.find("source_image"); it != j.end() && !it->is_null())
    item.source_image = as_text(*it);
  return item;
}

std::string value_text(const Json& v) { return as_text(v); }

// Runs the passes in place and returns how many items were dropped. Names are repaired first, so
// that a name just taken from the spec can still be reduced to its capacitance by
// normalize_capacitor. The list is reassigned, so references to its elements do not survive the
// call.
int apply_cleanup_passes(std::vector<ParsedItem>& items) {
  fix_part_ref_name(items);
  normalize_capacitor(items);
  size_t before = items.size();
  items = drop_nc_items(items);
  return static_cast<int>(before - items.size());
}

// The main fields are always written, with cat_key as null when unset. The remaining ones appear
// only when they hold something; parsed_item_from_json reads an absent location or note back as
// its default.
Json to_json(const ParsedItem& item) {
  Json j = Json::object();
  j["name"] = item.name;
  j["brand"] = item.brand;
  j["package"] = item.package;
  j["qty"] = item.qty;
  j["spec"] = item.spec;
  j["cat_key"] = item.cat_key ? Json(*item.cat_key) : Json(nullptr);
  j["subcat"] = item.subcat;
  j["raw"] = item.raw;
  if (!item.location.empty()) j["location"] = item.location;
  if (!item.note.empty()) j["note"] = item.note;
  if (item.source_image) j["source_image"] = *item.source_image;
  if (item.qty_guessed) j["qty_guessed"] = true;
  if (!item.from_code.empty()) j["from_code"] = item.from_code;
  return j;
}

// Replaces a name that is nothing but a part reference, preferring the spec and then the raw text.
// A candidate that is itself a reference is refused, and with no usable candidate the name stays.
// The spec is copied, not moved, so it still holds the same text afterwards.
std::vector<ParsedItem>& fix_part_ref_name(std::vector<ParsedItem>& items) {
  const re::Regex& ref = part_ref_re();
  for (ParsedItem& item : items) {
    std::string name = text::trim(item.name);
    if (name.empty() || !ref.full_match(name)) continue;
    std::string spec = text::trim(item.spec);
    std::string raw = text::trim(item.raw);
    if (!spec.empty() && !ref.full_match(spec)) {
      item.name = spec;
    } else if (!raw.empty() && !ref.full_match(raw)) {
      item.name = text::take(raw, 40);
    }
  }
  return items;
}

// Unwanted text goes first, then separator runs become single spaces, then the ends are trimmed of
// what those steps left behind. "X7R；50V /" becomes "X7R 50V" this way. Hyphens and underscores
// are removed only at the ends, since they can belong to a value.
std::string clean_ocr_spec(const Json& value) {
  static const re::Regex non_component(NON_COMPONENT_SPEC_RE, re::kIgnoreCase);
  static const re::Regex separators(R"(\s*[;,，；|/]+\s*)");
  std::string s = non_component.replace(as_text(value), "");
  s = separators.replace(s, " ");
  return strip_chars(std::move(s), {" ", "-", "_", ",", "，", "；", ";", "|", "/"});
}

std::vector<ParsedItem> drop_nc_items(const std::vector<ParsedItem>& items) {
  static const re::Regex nc(NC_TOKEN_RE, re::kIgnoreCase);
  std::vector<ParsedItem> kept;
  for (const ParsedItem& item : items) {
    // The spaces keep the end of one field from fusing with the start of the next into a false
    // match, or hiding a real one.
    if (!nc.search(item.name + " " + item.spec + " " + item.raw)) kept.push_back(item);
  }
  return kept;
}

std::string normalize_quantity(const Json& value, std::string_view default_value) {
  static const re::Regex number(R"([-+]?\d+(?:\.\d+)?)");
  // Null, false and a numeric zero count as "no quantity" and give the default. The string "0"
  // does not, and comes back as "0".
  bool falsy = value.is_null() || (value.is_boolean() && !value.get<bool>()) ||
               (value.is_number() && value.get<double>() == 0);
  std::string s = falsy ? std::string() : text::trim(as_text(value));
  if (s.empty()) return std::string(default_value);
  // Commas go before the search, otherwise "3,000" would be read as 3.
  s.erase(std::remove(s.begin(), s.end(), ','), s.end());
  auto m = number.search(s);
  if (!m) return std::string(default_value);
  // The match may hold any Unicode decimal digits; read them as ASCII.
  std::string ascii;
  for (char32_t c : code_points(m->group())) {
    if (c == '+' || c == '-' || c == '.') {
      ascii += static_cast<char>(c);
    } else {
      ascii += static_cast<char>('0' + u_charDigitValue(static_cast<UChar32>(c)));
    }
  }
  std::string_view sv = ascii;
  if (!sv.empty() && sv[0] == '+') sv.remove_prefix(1);
  double d = 0;
  auto [ptr, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), d);
  // A number too large for a double is no usable quantity.
  if (ec != std::errc() || !std::isfinite(d) || d < 0) return std::string(default_value);
  // Whole values lose their fraction, so "2.0" gives "2" while "2.5" stays "2.5".
  if (d == std::trunc(d)) return whole_text(d);
  return float_text(d);
}

// Reduces a capacitor's name to its capacitance and moves the rest in front of the spec. If
// CAP_VALUE_RE matches the "100nF" in "100nF/50V X7R" and the spec is "10%", the name becomes
// "100nF" and the spec "50V X7R 10%". Items that are not capacitors, or whose name has no match,
// are left alone.
std::vector<ParsedItem>& normalize_capacitor(std::vector<ParsedItem>& items) {
  static const re::Regex cap(CAP_VALUE_RE, re::kIgnoreCase);
  static const re::Regex upper_unit("([uUnNpPmM])F$");
  static const re::Regex separators(R"([/@|,;（）()\s]+)");
  for (ParsedItem& item : items) {
    bool qualifies = (item.cat_key && *item.cat_key == "capacitor") ||
                     item.subcat.find("电容") != std::string::npos;
    if (!qualifies) continue;
    std::string name = text::trim(item.name);
    auto m = cap.search(name);
    if (!m) continue;
    std::string value = m->group();
    constexpr std::string_view kMicro = "µ";
    for (size_t p; (p = value.find(kMicro)) != std::string::npos;)
      value.replace(p, kMicro.size(), "u");
    // Lowers the prefix before a final F, so "100NF" and "100nF" end up with the same name.
    value = upper_unit.replace_fn(value,
                                  [](const re::Match& u) { return text::lower(u.group(1)) + "F"; });
    std::string rest = text::trim(name.substr(0, m->start()) + " " + name.substr(m->end()));
    rest = text::trim(separators.replace(rest, " "));
    item.name = value;
    if (!rest.empty()) {
      std::string spec = text::trim(item.spec);
      // The caseless check avoids repeating text the spec already has, as happens when
      // fix_part_ref_name copied the name from that spec.
      if (text::lower(spec).find(text::lower(rest)) == std::string::npos) {
        item.spec = spec.empty() ? rest : rest + " " + spec;
      }
    }
  }
  return items;
}

// Rows are the same part when name, brand, package and spec (columns 0, 1, 2 and 6) agree after
// trimming; case counts. Old rows go in first, so an existing row keeps its place, location and
// subcategory, and a matching new item adds only quantity and note. Duplicates among the old rows
// are merged as well.
std::vector<Row> merge_rows(const std::vector<Row>& old_rows,
                            const std::vector<ParsedItem>& new_items, std::string_view subcat) {
  using Key = std::array<std::string, 4>;
  std::map<Key, size_t> index;
  std::vector<Row> merged;
  auto feed = [&](Row row) {
    Key key = {text::trim(cell_text(row, 0)), text::trim(cell_text(row, 1)),
               text::trim(cell_text(row, 2)), text::trim(cell_text(row, 6))};
    auto it = index.find(key);
    if (it == index.end()) {
      // The index holds positions, not pointers, because push_back may move the rows. The size is
      // taken before the push, so it is the new row's position.
      index.emplace(std::move(key), merged.size());
      merged.push_back(std::move(row));
      return;
    }
    Row& stored = merged[it->second];
    Json null_cell;
    // Fractions are cut from each quantity before adding: 100 and 50.7 give "150". A row that
    // meets no duplicate keeps its quantity cell as it was.
    double a = truncated_number(stored.size() > 3 ? stored[3] : null_cell);
    double b = truncated_number(row.size() > 3 ? row[3] : null_cell);
    // A short stored row gets a quantity cell rather than losing the sum.
    if (stored.size() < 4) stored.resize(4, Json(""));
    stored[3] = sum_text(a, b);
    // Notes are joined only when both rows reach column 8. Equal notes are not filtered, so the
    // same note can appear twice.
    if (stored.size() > 8 && row.size() > 8) {
      std::string incoming = as_text(row[8]);
      if (!incoming.empty()) {
        std::string current = as_text(stored[8]);
        stored[8] = current.empty() ? incoming : current + " / " + incoming;
      }
    }
  };
  for (const Row& row : old_rows) feed(row);
  for (const ParsedItem& item : new_items) {
    // This order fixes the column numbers used in feed: quantity is 3, spec 6 and note 8. Changing
    // it means changing those indexes too.
    feed(Row{item.name, item.brand, item.package, item.qty, item.location, std::string(subcat),
             item.spec, "", item.note});
  }
  return merged;
}

// One line per category, "label: a, b", with no trailing newline. No keys, or an empty list, means
// the whole taxonomy; unknown keys are skipped, so a list of only unknown keys gives an empty
// string.
std::string category_tree_text(const std::optional<std::vector<std::string>>& keys) {
  std::vector<const Category*> cats;
  if (!keys || keys->empty()) {
    for (const Category& c : CATEGORIES) cats.push_back(&c);
  } else {
    for (const std::string& k : *keys)
      if (const Category* c = find_category(k)) cats.push_back(c);
  }
  std::string out;
  for (const Category* c : cats) {
    if (!out.empty()) out += "\n";
    out += std::string(c->label) + ": ";
    if (c->subcats.empty()) {
      out += "(无子分类)";
      continue;
    }
    for (size_t i = 0; i < c->subcats.size(); ++i) {
      if (i) out += ", ";
      out += c->subcats[i];
    }
  }
  return out;
}

// Shortlists categories in two stages. A single exclusive hit is the answer; otherwise hint
// matches are counted and ranked, and fallback categories fill the list up to the limit. "电容 100nF
// 电阻" has two capacitor matches and one resistor match, so capacitor leads.
std::vector<std::string> ocr_candidate_categories(std::string_view text, int limit) {
  static const std::vector<std::pair<std::string_view, re::Regex>> exclusive = [] {
    std::vector<std::pair<std::string_view, re::Regex>> v;
    for (const auto& h : OCR_EXCLUSIVE_CATEGORY_HINTS)
      v.emplace_back(h.key, re::Regex(h.pattern, re::kIgnoreCase));
    return v;
  }();
  static const std::vector<std::pair<std::string_view, re::Regex>> hints = [] {
    std::vector<std::pair<std::string_view, re::Regex>> v;
    for (const auto& h : CATEGORY_HINTS)
      v.emplace_back(h.key, re::Regex(h.pattern, re::kIgnoreCase));
    return v;
  }();
  size_t cap = limit > 0 ? static_cast<size_t>(limit) : 0;
  std::string low = text::lower(text);

  std::vector<std::string> hit;
  for (const auto& [key, rx] : exclusive)
    if (rx.search(low)) hit.emplace_back(key);
  // Two or more exclusive hits contradict each other, so they are discarded and counting decides.
  // A single hit is returned whatever the limit, even 0.
  if (hit.size() == 1) return hit;

  std::vector<std::pair<std::string, size_t>> counted;
  for (const auto& [key, rx] : hints) {
    size_t n = rx.find_all(low).size();
    if (n > 0) counted.emplace_back(key, n);
  }
  std::stable_sort(counted.begin(), counted.end(), [](const auto& x, const auto& y) {
    if (x.second != y.second) return x.second > y.second;
    return category_index(x.first) < category_index(y.first);
  });
  std::vector<std::string> out;
  for (auto& [key, n] : counted) out.push_back(std::move(key));
  for (std::string_view key : OCR_FALLBACK_CATEGORIES) {
    if (out.size() >= cap) break;
    if (std::find(out.begin(), out.end(), key) == out.end()) out.emplace_back(key);
  }
  if (out.size() > cap) out.resize(cap);
  return out;
}

// Twice the matched characters over the total length, from 0 to 1: "abcd" and "bcde" give 2 * 3 /
// 8 = 0.75. It works on code points, so a Chinese character weighs the same as a Latin letter.
// Case counts, which is why the callers here lowercase both sides.
double similarity_ratio(std::string_view a, std::string_view b) {
  std::u32string ca = code_points(a), cb = code_points(b);
  size_t total = ca.size() + cb.size();
  if (total == 0) return 1.0;
  size_t m = matched_length(ca, 0, ca.size(), cb, 0, cb.size());
  return 2.0 * static_cast<double>(m) / static_cast<double>(total);
}

// Returns the most similar label, or an empty string when none reaches 0.5. "贴片电容" against a label
// "电容" scores 4 / 6, about 0.67, and is accepted. On a tie the earlier label wins.
std::string match_subcat(std::string_view name, const std::vector<std::string>& labels) {
  std::string low = text::lower(name);
  double best = 0;
  const std::string* best_label = nullptr;
  for (const std::string& label : labels) {
    double r = similarity_ratio(low, text::lower(label));
    if (r > best) {
      best = r;
      best_label = &label;
    }
  }
  return best_label && best >= 0.5 ? *best_label : std::string();
}

// Picks the category by exact label, else by similarity, and then looks for the subcategory only
// within that category. nullopt means no category was found; a subcategory that matches nothing
// comes back as an empty string beside a valid key.
std::optional<std::pair<std::string, std::string>> match_cat_subcat(std::string_view cat_name,
                                                                    std::string_view subcat_name) {
  const Category* found = nullptr;
  for (const Category& c : CATEGORIES) {
    if (c.label == cat_name) {
      found = &c;
      break;
    }
  }
  if (!found) {
    std::string low = text::lower(cat_name);
    double best = 0;
    const Category* best_cat = nullptr;
    for (const Category& c : CATEGORIES) {
      double r = similarity_ratio(low, text::lower(c.label));
      if (r > best) {
        best = r;
        best_cat = &c;
      }
    }
    // The bar is lower than the 0.5 that match_subcat asks for a subcategory.
    if (best_cat && best >= 0.4) found = best_cat;
  }
  if (!found) return std::nullopt;
  std::string sub;
  if (!found->subcats.empty()) {
    std::vector<std::string> labels(found->subcats.begin(), found->subcats.end());
    sub = match_subcat(subcat_name, labels);
  }
  return std::make_pair(std::string(found->key), sub);
}

}  // namespace qb::warehouse::intake

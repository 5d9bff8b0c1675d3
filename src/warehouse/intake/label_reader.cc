#include "warehouse/intake/label_reader.h"

#include <algorithm>
#include <iterator>
#include <set>
#include <utility>

#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/intake/line_readers.h"
#include "warehouse/intake/ocr_labels.h"
#include "warehouse/intake/rules.h"

namespace qb::warehouse::intake {
namespace {

struct LabelRow {
  LabelField field;
  std::string_view pattern;  // caseless; a label's spellings as labels print them
};

// At one position the first row that matches wins, so a longer label comes
// before the shorter one it starts with ("MFR P/N" before "MFR", "Date Code"
// before "Date", "规格型号" before "规格").
constexpr LabelRow LABELS[] = {
    {LabelField::kModel, R"(Manufacturer\s*Part\s*(?:Number|No\.?)?)"},
    {LabelField::kModel, R"(Mfr\.?\s*Part\s*(?:Number|No\.?)?)"},
    {LabelField::kModel, R"(Mf[rg]\.?\s*P/?N)"},
    {LabelField::kModel, R"(Part\s*(?:Number|No\.?))"},
    {LabelField::kModel, R"(P/N|MPN|PN)"},
    {LabelField::kModel, R"(厂家型号|原厂型号|规格型号|物料型号|型号|原厂料号|料号|\(1P\))"},
    {LabelField::kSupplierPart, R"(LCSC\s*(?:Part\s*(?:No\.?)?|P/?N)?)"},
    {LabelField::kSupplierPart, R"(Customer\s*(?:Part\s*(?:No\.?)?|P/?N))"},
    {LabelField::kSupplierPart, R"(CPN|商品编号|商品编码|物料编码|编号|\(P\))"},
    {LabelField::kMaker, R"(Manufacturer|Mf[rg]\.?|Brand|Vendor)"},
    {LabelField::kMaker, R"(生产厂家|生产商|制造商|厂商|厂家|品牌)"},
    {LabelField::kPackage, R"(Package|PKG|Case|封装规格|封装)"},
    // "TY": a QTY whose Q the recogniser lost, as it often does at a label's edge.
    {LabelField::kQty, R"(Quantity|Q?ty|订购数量|数量|\(Q\))"},
    {LabelField::kDescription, R"(Description|DESC|商品名称|商品描述|品名|名称|描述|参数|规格)"},
    {LabelField::kTracking,
     R"(Date\s*Code|D/C|DC|Lot\s*(?:No\.?|Number)?|Batch|Order\s*(?:No\.?|Number)?)"},
    {LabelField::kTracking,
     R"(PO|SO|Reel\s*ID|S/N|SN|Serial\s*No\.?|COO|Country\s*of\s*Origin|Date)"},
    {LabelField::kTracking,
     R"(订单编号|订单号|批次号|批次|批号|生产日期|日期码|日期|周期|流水号|库位|产地)"},
    {LabelField::kTracking, R"(\((?:1T|9D|10D|4L|K|S|3S|T)\))"},
};

struct LabelPattern {
  re::Regex any;  // group i+1 is row i; the last group is the separator
  size_t separator_group;
  LabelPattern() : any(build(), re::kIgnoreCase), separator_group(std::size(LABELS) + 1) {}
  static std::string build() {
    std::string p = R"((?<![A-Za-z0-9])(?:)";
    for (size_t i = 0; i < std::size(LABELS); ++i) {
      p += (i ? "|(" : "(") + std::string(LABELS[i].pattern) + ")";
    }
    // A colon (after an optional "#"; the recogniser reads a colon as a
    // semicolon too), a lone "#", spaces, the line's end, or nothing after a
    // data identifier's parenthesis.
    p += ")";
    p += R"((\s*(?:#\s*)?[:：;；]\s*|\s*#\s*|\s+|$|(?<=\))))";
    return p;
  }
};

const LabelPattern& label_pattern() {
  static const LabelPattern p;
  return p;
}

bool has_digit(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}
bool has_alnum(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](unsigned char c) {
    return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
}

// A label found in a line: its field, where it starts, where its value starts.
struct LabelAt {
  LabelField field;
  size_t begin;
  size_t value_begin;
};

// The labels of one line, left to right.
std::vector<LabelAt> labels_in(const std::string& line) {
  const LabelPattern& lp = label_pattern();
  std::vector<LabelAt> out;
  size_t pos = 0;
  while (pos < line.size()) {
    auto m = lp.any.search(line, pos);
    if (!m) break;
    size_t row = 0;
    while (row < std::size(LABELS) && m->start(row + 1) == std::string::npos) ++row;
    std::string sep = m->group(lp.separator_group);
    bool colon = sep.find_first_of(":#;") != std::string::npos ||
                 sep.find("：") != std::string::npos || sep.find("；") != std::string::npos;
    bool identifier = LABELS[row].pattern.starts_with(R"(\()") ||
                      (m->end(row + 1) > 0 && line[m->end(row + 1) - 1] == ')');
    // Without a colon a word is a label only where a label stands: first on
    // its line ("QTY 5000"), so that "Case" or "Date" inside a description
    // stay words; and never a two-letter one ("DC 12V" is a voltage).
    bool first_word = m->start() == 0 && m->end(row + 1) - m->start(row + 1) >= 3;
    if (colon || identifier || first_word) {
      out.push_back({LABELS[row].field, m->start(), m->end()});
      pos = std::max(m->end(), m->start() + 1);
    } else {
      pos = m->start() + 1;
    }
  }
  return out;
}

// Whether `value` can be what a label of `field` holds.
bool fits(LabelField field, std::string_view value) {
  switch (field) {
    case LabelField::kQty:
    case LabelField::kSupplierPart:
      return has_digit(value);
    case LabelField::kModel:
      return has_alnum(value);
    case LabelField::kTracking:
      return true;
    default:
      return !value.empty();
  }
}

std::string trimmed_value(std::string_view v) {
  std::string s = text::trim(v);
  // Separators a label layout puts between fields on one line.
  while (!s.empty() && (s.back() == ',' || s.back() == ';' || s.back() == '|')) s.pop_back();
  while (!s.empty() && (s.front() == ',' || s.front() == ';' || s.front() == '|')) s.erase(0, 1);
  return text::trim(s);
}

}  // namespace

PrintedFields read_label_fields(const std::vector<std::string>& lines) {
  PrintedFields out;
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& line = lines[i];
    std::vector<LabelAt> labels = labels_in(line);
    // Labels whose value cannot be theirs are text: found again without them.
    std::vector<LabelAt> kept;
    for (size_t k = 0; k < labels.size(); ++k) {
      size_t end = k + 1 < labels.size() ? labels[k + 1].begin : line.size();
      std::string value = trimmed_value(
          std::string_view(line).substr(labels[k].value_begin, end - labels[k].value_begin));
      bool last = k + 1 == labels.size();
      if (value.empty() && last) {
        kept.push_back(labels[k]);  // may take the next line
      } else if (fits(labels[k].field, value)) {
        kept.push_back(labels[k]);
      }
    }
    if (kept.empty()) {
      out.unlabelled.push_back(line);
      continue;
    }
    std::string before = trimmed_value(std::string_view(line).substr(0, kept[0].begin));
    if (!before.empty()) out.unlabelled.push_back(before);
    for (size_t k = 0; k < kept.size(); ++k) {
      size_t end = k + 1 < kept.size() ? kept[k + 1].begin : line.size();
      std::string value = trimmed_value(
          std::string_view(line).substr(kept[k].value_begin, end - kept[k].value_begin));
      if (value.empty() && k + 1 == kept.size() && i + 1 < lines.size() &&
          labels_in(lines[i + 1]).empty() && fits(kept[k].field, lines[i + 1])) {
        value = trimmed_value(lines[++i]);
      }
      if (!value.empty()) out.fields.push_back({kept[k].field, std::move(value)});
    }
  }
  return out;
}

namespace {

// A name read from unlabelled text must look like a part number: a blurred
// label's fragments ("ot t:30(") are no part, and neither is a package
// ("SOD-123FL" beside a part number the recogniser could not read).
bool part_like(std::string_view name) {
  bool letter = std::any_of(name.begin(), name.end(), [](unsigned char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
  });
  if (auto package = find_package(name);
      package && package->span.begin == 0 && package->span.end == name.size()) {
    return false;
  }
  return name.size() >= 3 && letter && has_digit(name) &&
         name.find_first_of(":()") == std::string_view::npos;
}

// Whether a package's canonical name keeps the pin count printed after the
// package's number: "SOIC-8" is "SOP-8", but the five pins of "TO-263-5"
// make another package than "TO-263(D2PAK)", so a label that prints them
// keeps its own name.
bool keeps_pins(std::string_view printed, std::string_view canonical) {
  static const re::Regex pins(R"(\d-(\d{1,2})$)");
  auto m = pins.search(printed);
  return !m || canonical.ends_with("-" + m->group(1));
}

// A part number has no space between two digits; the recogniser puts one
// where a narrow gap falls ("ME621 1C33M5G-N").
std::string model_of(std::string printed) {
  static const re::Regex gap(R"((?<=\d) (?=\d))");
  return gap.replace(printed, "");
}

// An inductance as the item names it: English labels and the recogniser
// put its prefix in capitals ("10UH", "47NH"); no inductor is in megahenries,
// so an M is milli.
std::string inductance_name(const std::string& name) {
  static const re::Regex upper(R"(^(\d+(?:\.\d+)?)([UNM])H$)");
  auto m = upper.full_match(name);
  if (!m) return name;
  return m->group(1) + static_cast<char>(m->group(2)[0] - 'A' + 'a') + "H";
}

bool passive(const std::optional<std::string>& cat_key) {
  return cat_key && (*cat_key == "capacitor" || *cat_key == "resistor" || *cat_key == "inductor");
}

// The first value of `field`, or empty text.
std::string first_of(const PrintedFields& f, LabelField field) {
  for (const LabelledValue& v : f.fields) {
    if (v.field == field) return v.value;
  }
  return "";
}

std::vector<std::string> all_of(const PrintedFields& f, LabelField field) {
  std::vector<std::string> out;
  for (const LabelledValue& v : f.fields) {
    if (v.field == field) out.push_back(v.value);
  }
  return out;
}

// A maker as the brand column writes it: the label heuristics' standard
// names first, then the shared maker table; an unknown maker as printed.
std::string brand_of_maker(const std::string& maker) {
  std::string brand = fast_ocr_brand(maker);
  if (!brand.empty()) return brand;
  if (auto known = find_maker(maker)) return *known;
  if (auto misread = find_maker_misread(maker)) return *misread;
  return maker;
}

// The maker named anywhere in the label: a labelled one, else a standard or
// known maker in the unlabelled lines or the description.
std::pair<std::string, std::string_view> brand_of(const PrintedFields& f,
                                                  const std::string& unlabelled,
                                                  const std::string& description) {
  std::string maker = first_of(f, LabelField::kMaker);
  if (!maker.empty()) return {brand_of_maker(maker), FROM_LABEL};
  if (std::string b = fast_ocr_brand(unlabelled); !b.empty()) return {b, FROM_LINES};
  if (auto m = find_maker(unlabelled)) return {*m, FROM_LINES};
  if (std::string b = fast_ocr_brand(description); !b.empty()) return {b, FROM_LABEL};
  if (auto m = find_maker(description)) return {*m, FROM_LABEL};
  return {"", ""};
}

void note_source(FieldSources& sources, const char* field, std::string_view from) {
  if (!from.empty()) sources[field] = std::string(from);
}

// The item of the fixed heuristics, completed by what they do not read.
ParsedItem from_heuristics(ParsedItem item, const PrintedFields& f, const std::string& unlabelled,
                           const std::string& description, FieldSources& sources) {
  const std::pair<const char*, const std::string*> fields[] = {{"name", &item.name},
                                                               {"brand", &item.brand},
                                                               {"package", &item.package},
                                                               {"qty", &item.qty},
                                                               {"spec", &item.spec}};
  for (const auto& [field, value] : fields) {
    if (!value->empty()) note_source(sources, field, FROM_RULES);
  }
  if (item.cat_key) note_source(sources, "cat_key", FROM_RULES);
  if (item.cat_key == "inductor") item.name = inductance_name(item.name);
  if (item.brand.empty()) {
    auto [brand, from] = brand_of(f, unlabelled, description);
    item.brand = brand;
    if (!brand.empty()) note_source(sources, "brand", from);
  }
  return item;
}

}  // namespace

namespace {

std::optional<ParsedItem> read_item(std::string_view tag, const std::vector<std::string>& lines,
                                    FieldSources& sources) {
  std::vector<std::string> clean;
  for (const std::string& line : lines) {
    std::string c = text::trim(repair_ocr(fold_compatible(line)));
    if (!c.empty()) clean.push_back(std::move(c));
  }
  if (clean.empty()) return std::nullopt;
  const std::string raw = "【" + std::string(tag) + "】 " + join(lines, "\n");

  PrintedFields f = read_label_fields(clean);
  const std::string unlabelled = join(f.unlabelled, " ");
  const std::string description = join(all_of(f, LabelField::kDescription), " ");
  const std::string model = model_of(first_of(f, LabelField::kModel));
  const std::string supplier = first_of(f, LabelField::kSupplierPart);

  // The standard labels the heuristics know are read as they always were,
  // on the whole text: their quantity needs its "QTY:" label.
  std::string whole = join(clean, "\n");
  std::optional<ParsedItem> fast = fast_ocr_passive_item(tag, whole);
  if (!fast) fast = fast_ocr_semiconductor_item(tag, whole);
  if (fast) {
    ParsedItem item = from_heuristics(std::move(*fast), f, unlabelled, description, sources);
    item.raw = raw;
    item.note = supplier;
    return item;
  }

  ParsedItem item;
  item.raw = raw;
  item.source_image = std::string(tag);
  item.note = supplier;

  // Quantity: labelled, else a number with its unit in the unlabelled lines.
  if (std::string q = first_of(f, LabelField::kQty); !q.empty()) {
    item.qty = normalize_quantity(Json(q));
    note_source(sources, "qty", FROM_LABEL);
  } else if (auto found = find_quantity(unlabelled)) {
    item.qty = found->qty;
    note_source(sources, "qty", FROM_LINES);
  } else {
    item.qty_guessed = true;
  }

  // Package: labelled (canonical when the table knows it), else in the
  // description, else in the unlabelled lines.
  if (std::string p = first_of(f, LabelField::kPackage); !p.empty()) {
    auto known = find_package(p);
    item.package = known && keeps_pins(p, known->name) ? known->name : p;
    note_source(sources, "package", FROM_LABEL);
  } else if (auto in_desc = find_package(description)) {
    item.package = in_desc->name;
    note_source(sources, "package", FROM_LABEL);
  } else if (auto in_lines = find_package(unlabelled)) {
    item.package = in_lines->name;
    note_source(sources, "package", FROM_LINES);
  }

  auto [brand, brand_from] = brand_of(f, unlabelled, description);
  item.brand = brand;
  note_source(sources, "brand", brand_from);

  // Name, category and spec through the rule parser, on the label's text less
  // its quantity, tracking and distributor fields: a passive part is named by
  // its value, anything else by its maker's part number.
  // The model first: a number leading the line would be read as a quantity.
  std::string line = join({model, description, unlabelled}, " ");
  RuleParser parser;
  std::optional<ParsedItem> rule = parser.parse_line(line);
  bool rule_passive = rule && passive(rule->cat_key);
  std::string_view value_from =
      !description.empty() && find_value(description) ? FROM_LABEL : FROM_LINES;
  if (rule_passive) {
    item.name = *rule->cat_key == "inductor" ? inductance_name(rule->name) : rule->name;
    note_source(sources, "name", value_from);
  } else if (!model.empty()) {
    item.name = model;
    note_source(sources, "name", FROM_LABEL);
  } else if (rule && part_like(rule->name)) {
    item.name = rule->name;
    bool in_desc = description.find(rule->name) != std::string::npos;
    note_source(sources, "name", in_desc ? FROM_LABEL : FROM_LINES);
  }
  if (item.name.empty()) return std::nullopt;

  if (rule && rule->cat_key) {
    item.cat_key = rule->cat_key;
    item.subcat = rule->subcat;
    note_source(sources, "cat_key",
                rule_passive          ? value_from
                : description.empty() ? FROM_LINES
                                      : FROM_LABEL);
  } else if (auto shape = category_by_shape(item.name)) {
    item.cat_key = std::string(shape->cat_key);
    item.subcat = std::string(shape->subcat);
    note_source(sources, "cat_key", sources["name"]);
  }

  std::string spec = rule ? rule->spec : description;
  if (rule && !rule_passive && !model.empty() && rule->name != model) {
    // The rule parser named another token: the model is the name, so that
    // token goes back to the spec instead of the model.
    size_t at = spec.find(model);
    if (at != std::string::npos) spec.erase(at, model.size());
    spec = join({rule->name, text::trim(spec)}, " ");
  }
  if (rule_passive && !model.empty() && spec.find(model) == std::string::npos) {
    spec = join({text::trim(spec), model}, " ");
  }
  item.spec = text::trim(spec);
  if (!item.spec.empty())
    note_source(sources, "spec", description.empty() ? FROM_LINES : FROM_LABEL);
  return item;
}

}  // namespace

std::optional<ParsedItem> read_label_offline(std::string_view tag,
                                             const std::vector<std::string>& lines,
                                             FieldSources* read_from) {
  FieldSources sources;
  std::optional<ParsedItem> item = read_item(tag, lines, sources);
  if (item && read_from) *read_from = std::move(sources);
  return item;
}

OfflineParse parse_ocr_offline(std::string_view text,
                               const std::map<std::string, std::vector<std::string>>& codes) {
  std::vector<ImageText> images;
  if (auto marked = split_marked_text(text)) {
    images = std::move(*marked);
  } else {
    ImageText one{"图1", {}};
    for (std::string_view line : text::split_lines(text)) {
      std::string t = text::trim(line);
      if (!t.empty()) one.lines.push_back(std::move(t));
    }
    images.push_back(std::move(one));
  }

  OfflineParse out;
  for (const ImageText& image : images) {
    FieldSources sources;
    if (auto item = read_label_offline(image.tag, image.lines, &sources)) {
      out.items.push_back(std::move(*item));
      out.read_from[image.tag] = std::move(sources);
    }
  }
  out.dropped_nc = apply_cleanup_passes(out.items);

  std::map<std::string, std::vector<std::string>> own_codes;
  for (const ImageText& image : images) {
    if (auto it = codes.find(image.tag); it != codes.end()) own_codes[image.tag] = it->second;
  }
  apply_bag_codes(out.items, own_codes);
  std::set<std::string> read;
  for (const ParsedItem& item : out.items) {
    if (!item.source_image) continue;
    read.insert(*item.source_image);
    for (const std::string& field : item.from_code) {
      out.read_from[*item.source_image][field] = std::string(FROM_CODE);
    }
  }
  // An item the clean-up passes dropped leaves no sources behind.
  std::erase_if(out.read_from, [&](const auto& entry) { return !read.count(entry.first); });
  for (const ImageText& image : images) {
    if (!read.count(image.tag)) out.unread.push_back(image.tag);
  }
  return out;
}

}  // namespace qb::warehouse::intake

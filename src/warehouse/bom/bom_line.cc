#include "warehouse/bom/bom_line.h"

#include <algorithm>
#include <array>
#include <utility>

#include "platform/jsonl.h"
#include "platform/regex.h"
#include "platform/text.h"

namespace qb::warehouse {
namespace {

struct DesignatorKind {
  std::string_view letters;
  PartKind kind;
};

constexpr DesignatorKind DESIGNATOR_KINDS[] = {
    {"R", PartKind::kResistor},     {"RN", PartKind::kResistor},    {"RV", PartKind::kResistor},
    {"VR", PartKind::kResistor},    {"C", PartKind::kCapacitor},    {"EC", PartKind::kCapacitor},
    {"CE", PartKind::kCapacitor},   {"CP", PartKind::kCapacitor},   {"L", PartKind::kInductor},
    {"FB", PartKind::kFerriteBead}, {"D", PartKind::kDiode},        {"ZD", PartKind::kDiode},
    {"VD", PartKind::kDiode},       {"TVS", PartKind::kDiode},      {"LED", PartKind::kLed},
    {"DS", PartKind::kLed},         {"Q", PartKind::kTransistor},   {"VT", PartKind::kTransistor},
    {"U", PartKind::kChip},         {"IC", PartKind::kChip},        {"J", PartKind::kConnector},
    {"P", PartKind::kConnector},    {"CN", PartKind::kConnector},   {"JP", PartKind::kConnector},
    {"CON", PartKind::kConnector},  {"X", PartKind::kCrystal},      {"Y", PartKind::kCrystal},
    {"XT", PartKind::kCrystal},     {"XTAL", PartKind::kCrystal},   {"OSC", PartKind::kCrystal},
    {"SW", PartKind::kSwitch},      {"S", PartKind::kSwitch},       {"KEY", PartKind::kSwitch},
    {"F", PartKind::kFuse},         {"FU", PartKind::kFuse},        {"K", PartKind::kRelay},
    {"RL", PartKind::kRelay},       {"RLY", PartKind::kRelay},      {"TP", PartKind::kTestPoint},
    {"BZ", PartKind::kSounder},     {"LS", PartKind::kSounder},     {"SP", PartKind::kSounder},
    {"T", PartKind::kTransformer},  {"TR", PartKind::kTransformer}, {"BT", PartKind::kBattery},
    {"BAT", PartKind::kBattery},
};

struct KindName {
  PartKind kind;
  std::string_view key, label;
};
constexpr KindName KIND_NAMES[] = {
    {PartKind::kUnknown, "", "未知"},
    {PartKind::kResistor, "resistor", "电阻"},
    {PartKind::kCapacitor, "capacitor", "电容"},
    {PartKind::kInductor, "inductor", "电感"},
    {PartKind::kFerriteBead, "ferrite_bead", "磁珠"},
    {PartKind::kDiode, "diode", "二极管"},
    {PartKind::kLed, "led", "LED"},
    {PartKind::kTransistor, "transistor", "晶体管"},
    {PartKind::kChip, "chip", "芯片"},
    {PartKind::kConnector, "connector", "连接器"},
    {PartKind::kCrystal, "crystal", "晶振"},
    {PartKind::kSwitch, "switch", "开关"},
    {PartKind::kFuse, "fuse", "保险丝"},
    {PartKind::kRelay, "relay", "继电器"},
    {PartKind::kTestPoint, "test_point", "测试点"},
    {PartKind::kSounder, "sounder", "蜂鸣器/扬声器"},
    {PartKind::kTransformer, "transformer", "变压器"},
    {PartKind::kBattery, "battery", "电池"},
};

// Categories whose parts are chips or discrete semiconductors: what a U or IC
// designator may be.
constexpr std::string_view CHIP_CATEGORIES[] = {
    "mcu",        "logic",      "diode",       "transistor", "sic",       "gan",
    "protection", "power_mgmt", "comm_ic",     "clock",      "adc_dac",   "rf",
    "opto",       "led_driver", "optocoupler", "display",    "memory",    "sensor",
    "isolator",   "module",     "iot_module",  "opamp",      "oscillator"};

struct KindCategories {
  PartKind kind;
  std::vector<std::string_view> categories;
};

const std::vector<KindCategories>& kind_categories() {
  static const std::vector<KindCategories> table = {
      {PartKind::kResistor, {"resistor"}},
      {PartKind::kCapacitor, {"capacitor"}},
      {PartKind::kInductor, {"inductor", "emi"}},
      {PartKind::kFerriteBead, {"emi", "inductor"}},
      {PartKind::kDiode, {"diode", "protection", "transistor", "opto", "sic", "gan"}},
      {PartKind::kLed, {"opto", "diode"}},
      {PartKind::kTransistor, {"transistor", "sic", "gan"}},
      {PartKind::kChip, {std::begin(CHIP_CATEGORIES), std::end(CHIP_CATEGORIES)}},
      {PartKind::kConnector, {"connector", "terminal"}},
      {PartKind::kCrystal, {"oscillator"}},
      {PartKind::kSwitch, {"switch"}},
      {PartKind::kFuse, {"protection"}},
      {PartKind::kRelay, {"relay"}},
      {PartKind::kTestPoint, {"connector"}},
      {PartKind::kSounder, {"audio"}},
      {PartKind::kTransformer, {"inductor"}},
      {PartKind::kBattery, {"connector", "consumable"}},
  };
  return table;
}

std::string member_text(const Json& item, const char* key) {
  auto it = item.find(key);
  if (it == item.end() || it->is_null()) return "";
  return it->is_string() ? it->get<std::string>() : jsonl::text_of(*it);
}

// The first of `keys` the item carries as non-blank text (or a list of texts,
// joined by ",").
std::string first_member(const Json& item, std::initializer_list<const char*> keys) {
  for (const char* key : keys) {
    auto it = item.find(key);
    if (it == item.end()) continue;
    std::string text;
    if (it->is_array()) {
      for (const Json& v : *it) {
        std::string part = text::trim(v.is_string() ? v.get<std::string>() : jsonl::text_of(v));
        if (part.empty()) continue;
        if (!text.empty()) text += ",";
        text += part;
      }
    } else if (!it->is_null()) {
      text = text::trim(it->is_string() ? it->get<std::string>() : jsonl::text_of(*it));
    }
    if (!text.empty()) return text;
  }
  return "";
}

// One designator or a range of them ("R1", "R1-R4", "C10~C12"): letters and
// at most three digits without a leading zero, so that package codes
// ("C0603") and supplier numbers ("C25804") are not taken for designators.
const re::Regex& designator_token() {
  static const re::Regex r(
      R"(^([A-Za-z]{1,4})([1-9]\d{0,2})(?:[-~]([A-Za-z]{0,4})([1-9]\d{0,2}))?$)");
  return r;
}

bool is_designator(std::string_view token) {
  std::optional<re::Match> m = designator_token().full_match(token);
  if (!m) return false;
  if (kind_of_designator(m->group(1)) == PartKind::kUnknown) return false;
  return !m->matched(3) || m->group(3).empty() ||
         text::ascii_upper(m->group(3)) == text::ascii_upper(m->group(1));
}

bool separator(char c) {
  return c == ' ' || c == '\t' || c == ',' || c == ';' || c == '"' || c == '\'' || c == '(' ||
         c == ')' || c == '|';
}

// The first run of designators in `text`, as written between its first and
// last designator ("R1,R2, R5").
std::string designators_in(std::string_view text) {
  size_t first = std::string_view::npos, last = 0;
  size_t i = 0;
  while (i < text.size()) {
    // Full-width commas and semicolons separate as well.
    if (text.substr(i).starts_with("，") || text.substr(i).starts_with("；")) {
      i += 3;
      continue;
    }
    if (separator(text[i])) {
      ++i;
      continue;
    }
    size_t start = i;
    while (i < text.size() && !separator(text[i]) && !text.substr(i).starts_with("，") &&
           !text.substr(i).starts_with("；")) {
      ++i;
    }
    std::string_view token = text.substr(start, i - start);
    if (is_designator(token)) {
      if (first == std::string_view::npos) first = start;
      last = i;
    } else if (first != std::string_view::npos) {
      break;
    }
  }
  if (first == std::string_view::npos) return "";
  return std::string(text.substr(first, last - first));
}

PartKind kind_of_designators(std::string_view designators) {
  static const re::Regex letters(R"(^[A-Za-z]+)");
  std::optional<re::Match> m = letters.search(designators);
  return m ? kind_of_designator(m->group()) : PartKind::kUnknown;
}

struct PatternKind {
  const char* pattern;
  PartKind kind;
};

// Footprint libraries and the names EDA tools give chip footprints.
constexpr PatternKind FOOTPRINT_KINDS[] = {
    {R"((?<![A-Za-z])(?:Resistor_|R_\d|RES[-_]|R\d{4}(?![0-9])))", PartKind::kResistor},
    {R"((?<![A-Za-z])(?:Capacitor_|CP_Elec|C_\d|CAP[-_]|C\d{4}(?![0-9])))", PartKind::kCapacitor},
    {R"((?<![A-Za-z])(?:Inductor_|L_\d|IND[-_]|L\d{4}(?![0-9])))", PartKind::kInductor},
    {R"((?<![A-Za-z])LED[-_])", PartKind::kLed},
    {R"((?<![A-Za-z])(?:Crystal|XTAL|OSC[-_]|HC-?49))", PartKind::kCrystal},
    {R"((?<![A-Za-z])Diode_)", PartKind::kDiode},
    {R"((?<![A-Za-z])(?:Connector_|PinHeader|PinSocket|HDR[-_]))", PartKind::kConnector},
    {R"((?<![A-Za-z])(?:Button_Switch|SW_))", PartKind::kSwitch},
    {R"((?<![A-Za-z])Fuse)", PartKind::kFuse},
    {R"((?<![A-Za-z])Relay_)", PartKind::kRelay},
    {R"((?<![A-Za-z])TestPoint)", PartKind::kTestPoint},
    {R"((?<![A-Za-z])Buzzer)", PartKind::kSounder},
};

// Words and units of a description, in order: the first that fits names the
// kind. Beads before inductors, crystals before the units (a crystal's text
// often names its load capacitance).
constexpr PatternKind DESCRIPTION_KINDS[] = {
    // An impedance at a frequency ("600R@100MHz") is a bead's.
    {R"(磁珠|ferrite|(?<![a-z])bead|\d\s*(?:Ω|ohms?|r)\s*@\s*\d)", PartKind::kFerriteBead},
    {R"(晶振|晶体|谐振|(?<![a-z])(?:crystal|xtal|oscillator)|(?<![@\d.])\d+(?:\.\d+)?\s*[kmg]?hz(?![a-z]))",
     PartKind::kCrystal},
    {R"(发光|(?<![a-z])led(?![a-z]))", PartKind::kLed},
    {R"(电阻|(?<![a-z])(?:resistor|res)(?![a-z])|\d\s*[kmg]?\s*(?:Ω|ohm))", PartKind::kResistor},
    {R"(电容|(?<![a-z])(?:capacitor|cap)(?![a-z])|\d\s*[pnuµμm]?f(?![a-z0-9]))",
     PartKind::kCapacitor},
    {R"(电感|(?<![a-z])inductor|\d\s*[nuµμm]h(?![a-z0-9]))", PartKind::kInductor},
    {R"(二极管|肖特基|稳压管|(?<![a-z])(?:diode|schottky|zener|tvs)(?![a-z]))", PartKind::kDiode},
    {R"(三极管|场效应|mos管|(?<![a-z])(?:mosfet|transistor|npn|pnp)(?![a-z]))",
     PartKind::kTransistor},
    {R"(连接器|排针|排母|(?<![a-z])(?:connector|header)(?![a-z]))", PartKind::kConnector},
    {R"(按键|开关|(?<![a-z])(?:switch|button)(?![a-z]))", PartKind::kSwitch},
    {R"(保险丝|(?<![a-z])fuse(?![a-z]))", PartKind::kFuse},
    {R"(继电器|(?<![a-z])relay(?![a-z]))", PartKind::kRelay},
    {R"(蜂鸣器|喇叭|(?<![a-z])(?:buzzer|speaker)(?![a-z]))", PartKind::kSounder},
};

template <size_t N>
std::vector<std::pair<re::Regex, PartKind>> compile(const PatternKind (&table)[N]) {
  std::vector<std::pair<re::Regex, PartKind>> out;
  for (const PatternKind& p : table)
    out.emplace_back(re::Regex(p.pattern, re::kIgnoreCase), p.kind);
  return out;
}

PartKind first_kind(std::string_view text,
                    const std::vector<std::pair<re::Regex, PartKind>>& compiled) {
  if (text.empty()) return PartKind::kUnknown;
  for (const auto& [regex, kind] : compiled) {
    if (regex.search(text)) return kind;
  }
  return PartKind::kUnknown;
}

PartKind kind_of_footprint(std::string_view text) {
  static const auto compiled = compile(FOOTPRINT_KINDS);
  return first_kind(text, compiled);
}

// A footprint library's name ("Resistor_SMD:R_0603_1608Metric") anywhere in
// the raw line; the bare chip codes (R0603) count only in the package field,
// where an LCSC number (C1525) cannot stand.
PartKind kind_of_footprint_library(std::string_view text) {
  static const re::Regex library(
      R"((?<![A-Za-z])(Resistor|Capacitor|Inductor|LED|Crystal|Diode|Connector|Button_Switch|Fuse|Relay|TestPoint|Buzzer)(?:_[^:\s]*)?:)",
      re::kIgnoreCase);
  std::optional<re::Match> m = library.search(text);
  return m ? kind_of_footprint(m->group(1) + "_") : PartKind::kUnknown;
}

PartKind kind_of_description(std::string_view text) {
  static const auto compiled = compile(DESCRIPTION_KINDS);
  return first_kind(text, compiled);
}

// A maker part number inside a passive's description: upper-case letters and
// digits (with - . / #), at least six characters, two letters and two digits.
std::string mpn_in(std::string_view text, std::string_view designators) {
  static const re::Regex token(R"((?<![A-Za-z0-9\-./#])[A-Z0-9][A-Z0-9\-./#]{5,}(?![A-Za-z0-9]))");
  static const re::Regex value_text(R"(^\d+(?:\.\d+)?[A-Z]{0,2}(?:[-/.]|$))");
  for (const re::Match& m : token.find_all(text)) {
    std::string t = m.group();
    if (designators.find(t) != std::string_view::npos) continue;
    if (t.ends_with("-ND")) continue;   // a distributor's number
    if (value_text.match(t)) continue;  // "0.1UF/50V", "10UF-16V"
    size_t letters = std::count_if(t.begin(), t.end(), [](char c) { return c >= 'A' && c <= 'Z'; });
    size_t digits = std::count_if(t.begin(), t.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (letters < 2 || digits < 2) continue;
    if (t[0] == 'C' && letters == 1) continue;  // LCSC C25804
    return t;
  }
  return "";
}

void add_unique(std::vector<std::string>& list, std::string value) {
  if (std::find(list.begin(), list.end(), value) == list.end()) list.push_back(std::move(value));
}

std::vector<std::string> supplier_numbers_in(std::string_view text) {
  static const re::Regex lcsc(R"((?<![A-Za-z0-9])C[1-9]\d{3,7}(?![A-Za-z0-9]))");
  static const re::Regex digikey(R"((?<![A-Za-z0-9\-])[0-9A-Z][0-9A-Z\-/.#]*-ND(?![A-Za-z0-9]))");
  static const re::Regex mouser(R"(mouser[^:：#]{0,12}[:：#]\s*([0-9A-Za-z][0-9A-Za-z\-./]+))",
                                re::kIgnoreCase);
  std::vector<std::string> out;
  for (const re::Match& m : lcsc.find_all(text)) add_unique(out, "LCSC " + m.group());
  for (const re::Match& m : digikey.find_all(text)) add_unique(out, "Digi-Key " + m.group());
  for (const re::Match& m : mouser.find_all(text)) add_unique(out, "Mouser " + m.group(1));
  return out;
}

std::string_view source_key(KindSource source) {
  switch (source) {
    case KindSource::kDesignator:
      return "designator";
    case KindSource::kCategory:
      return "category";
    case KindSource::kFootprint:
      return "footprint";
    case KindSource::kDescription:
      return "description";
    case KindSource::kNone:
      break;
  }
  return "";
}

}  // namespace

PartKind kind_of_designator(std::string_view ref) {
  std::string letters;
  for (char c : ref) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) break;
    letters += static_cast<char>(c >= 'a' ? c - 'a' + 'A' : c);
  }
  for (const DesignatorKind& d : DESIGNATOR_KINDS) {
    if (d.letters == letters) return d.kind;
  }
  return PartKind::kUnknown;
}

PartKind kind_of_category(std::string_view cat_key) {
  static const std::pair<std::string_view, PartKind> table[] = {
      {"capacitor", PartKind::kCapacitor},
      {"resistor", PartKind::kResistor},
      {"inductor", PartKind::kInductor},
      {"emi", PartKind::kFerriteBead},
      {"diode", PartKind::kDiode},
      {"opto", PartKind::kLed},
      {"transistor", PartKind::kTransistor},
      {"sic", PartKind::kTransistor},
      {"gan", PartKind::kTransistor},
      {"connector", PartKind::kConnector},
      {"terminal", PartKind::kConnector},
      {"switch", PartKind::kSwitch},
      {"oscillator", PartKind::kCrystal},
      {"relay", PartKind::kRelay},
      {"audio", PartKind::kSounder},
      {"mcu", PartKind::kChip},
      {"logic", PartKind::kChip},
      {"power_mgmt", PartKind::kChip},
      {"comm_ic", PartKind::kChip},
      {"clock", PartKind::kChip},
      {"adc_dac", PartKind::kChip},
      {"rf", PartKind::kChip},
      {"led_driver", PartKind::kChip},
      {"optocoupler", PartKind::kChip},
      {"memory", PartKind::kChip},
      {"sensor", PartKind::kChip},
      {"isolator", PartKind::kChip},
      {"opamp", PartKind::kChip},
  };
  for (const auto& [key, kind] : table) {
    if (key == cat_key) return kind;
  }
  return PartKind::kUnknown;
}

std::optional<ValueKind> value_kind_of_part(PartKind kind) {
  switch (kind) {
    case PartKind::kResistor:
      return ValueKind::kResistance;
    case PartKind::kCapacitor:
      return ValueKind::kCapacitance;
    case PartKind::kInductor:
      return ValueKind::kInductance;
    case PartKind::kCrystal:
      return ValueKind::kFrequency;
    case PartKind::kFerriteBead:
      return ValueKind::kResistance;
    default:
      return std::nullopt;
  }
}

std::optional<ValueKind> value_kind_of_stock(std::string_view label, std::string_view owner) {
  if (label == "磁珠") return ValueKind::kResistance;
  if (owner == "oscillator") return ValueKind::kFrequency;
  return value_kind_of(owner);
}

bool line_takes_subcat(const BomLine& line, std::string_view label) {
  if (line.kind == PartKind::kCrystal) {
    bool passive = label.find("无源") != std::string_view::npos;
    return passive != line.active_oscillator;
  }
  if (line.kind == PartKind::kResistor || line.kind == PartKind::kCapacitor) {
    bool array = label == "排阻" || label == "排容";
    return array == line.network;
  }
  return true;
}

bool kind_takes_category(PartKind kind, std::string_view cat_key) {
  if (kind == PartKind::kUnknown) return true;
  for (const KindCategories& k : kind_categories()) {
    if (k.kind != kind) continue;
    return std::find(k.categories.begin(), k.categories.end(), cat_key) != k.categories.end();
  }
  return false;
}

std::string_view kind_key(PartKind kind) {
  for (const KindName& k : KIND_NAMES) {
    if (k.kind == kind) return k.key;
  }
  return "";
}

std::string_view kind_label(PartKind kind) {
  for (const KindName& k : KIND_NAMES) {
    if (k.kind == kind) return k.label;
  }
  return "";
}

BomLine read_bom_line(const Json& item) {
  BomLine line;
  if (!item.is_object()) return line;
  std::string name = member_text(item, "name");
  std::string spec = member_text(item, "spec");
  std::string raw = member_text(item, "raw");
  std::string package = member_text(item, "package");

  line.designators = first_member(item, {"designators", "designator", "reference"});
  if (line.designators.empty()) line.designators = designators_in(raw);
  if (line.designators.empty() && is_designator(text::trim(name)))
    line.designators = text::trim(name);

  std::string cat_key = member_text(item, "cat_key");
  std::string description = name + " " + spec;
  if (PartKind k = kind_of_designators(line.designators); k != PartKind::kUnknown) {
    line.kind = k;
    line.kind_source = KindSource::kDesignator;
  } else if (PartKind c = kind_of_category(cat_key); c != PartKind::kUnknown) {
    line.kind = c;
    line.kind_source = KindSource::kCategory;
  } else if (PartKind f = kind_of_footprint(package); f != PartKind::kUnknown) {
    line.kind = f;
    line.kind_source = KindSource::kFootprint;
  } else if (PartKind f = kind_of_footprint_library(raw); f != PartKind::kUnknown) {
    line.kind = f;
    line.kind_source = KindSource::kFootprint;
  } else if (PartKind d = kind_of_description(description); d != PartKind::kUnknown) {
    line.kind = d;
    line.kind_source = KindSource::kDescription;
  }

  if (line.kind == PartKind::kCrystal) {
    static const re::Regex active(
        R"(oscillator|(?<![a-z])osc(?![a-z])|有源|振荡器|(?<![a-z])[tvo]cxo(?![a-z]))",
        re::kIgnoreCase);
    line.active_oscillator = active.search(description + " " + package + " " + raw).has_value();
  }

  if (line.kind == PartKind::kResistor || line.kind == PartKind::kCapacitor) {
    static const re::Regex array(R"(排阻|排容|(?<![a-z])(?:network|array)(?![a-z]))",
                                 re::kIgnoreCase);
    std::string letters = text::ascii_upper(line.designators.substr(0, 2));
    line.network = letters == "RN" || array.search(description).has_value();
  }

  line.maker = first_member(item, {"manufacturer", "maker", "brand"});
  line.mpn = first_member(item, {"mpn", "manufacturer_part_number", "part_number"});
  if (line.mpn.empty()) {
    if (value_kind_of_part(line.kind)) {
      line.mpn = mpn_in(spec + " " + raw, line.designators);
    } else if (!alnum_key(name).empty() && !is_designator(text::trim(name))) {
      line.mpn = text::trim(name);
    }
  }
  std::string numbers = first_member(item, {"supplier_numbers", "supplier_pn", "lcsc"});
  if (!numbers.empty()) {
    for (std::string_view rest = numbers; !rest.empty();) {
      size_t comma = rest.find(',');
      std::string part = text::trim(rest.substr(0, comma));
      if (!part.empty()) add_unique(line.supplier_numbers, part);
      rest = comma == std::string_view::npos ? "" : rest.substr(comma + 1);
    }
  } else {
    line.supplier_numbers = supplier_numbers_in(raw + " " + spec + " " + member_text(item, "note"));
  }
  return line;
}

Json bom_line_json(const BomLine& line) {
  return Json{{"kind", kind_key(line.kind)},
              {"kind_label", kind_label(line.kind)},
              {"kind_source", source_key(line.kind_source)},
              {"designators", line.designators},
              {"mpn", line.mpn},
              {"maker", line.maker},
              {"supplier_numbers", line.supplier_numbers}};
}

}  // namespace qb::warehouse

/*
 * Reads single lines of recognised label text and turns them into typed findings: repaired text,
 * quantity, component value, frequency, package, part number, category and maker. A finder gives
 * nullopt when its line holds nothing of its kind, and the readings for quantities, values and
 * packages also carry the byte range they were read from. The regular expressions are compiled
 * once into shared constant sets, and the lookup tables are scanned from the top with the first
 * fitting row winning, so the order of rows is part of the behaviour. The readers lean on each
 * other in places: repair_ocr changes a part number only when category_by_shape knows the result,
 * and find_value falls back on find_coded_value, with value_hint supplying the kind when the
 * caller gives none.
 */
#include "warehouse/intake/line_readers.h"

#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unicode/utf8.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "platform/regex.h"
#include "platform/text.h"
#include "warehouse/intake/normalize.h"

namespace qb::warehouse::intake {

namespace {

// These tests compare plain ASCII ranges, so the bytes of a multi-byte UTF-8 character are neither
// letters nor digits, whatever the locale and whether char is signed or not. The scanners below
// rely on that to stop at Chinese text.
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_upper(char c) { return c >= 'A' && c <= 'Z'; }
bool is_lower(char c) { return c >= 'a' && c <= 'z'; }
bool is_alpha(char c) { return is_upper(c) || is_lower(c); }
bool is_alnum(char c) { return is_alpha(c) || is_digit(c); }

bool has_digit(std::string_view s) {
  for (char c : s)
    if (is_digit(c)) return true;
  return false;
}
bool has_alpha(std::string_view s) {
  for (char c : s)
    if (is_alpha(c)) return true;
  return false;
}

// Characters a token of numbers, packages and part numbers is made of; any
// other byte (white space, punctuation, every non-ASCII character) ends it.
bool token_char(char c) { return is_alnum(c) || c == '.' || c == '-'; }

// A half-open byte range into the string that was scanned. It holds no text, so that string must
// stay unchanged while the token is in use.
struct Token {
  size_t begin, end;
};

// Tokens come out from left to right, do not overlap and are never empty: "(SOP-8)," gives
// "SOP-8", and a run of only dots and hyphens is trimmed to nothing and dropped.
std::vector<Token> tokens_of(std::string_view s) {
  std::vector<Token> out;
  for (size_t i = 0; i < s.size();) {
    if (!token_char(s[i])) {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < s.size() && token_char(s[j])) ++j;
    // A dot or hyphen at either end belongs to the punctuation around it.
    size_t b = i, e = j;
    while (b < e && (s[b] == '.' || s[b] == '-')) ++b;
    while (e > b && (s[e - 1] == '.' || s[e - 1] == '-')) --e;
    if (b < e) out.push_back({b, e});
    // The scan goes on from the untrimmed end, so trailing dots and hyphens are not looked at
    // twice.
    i = j;
  }
  return out;
}

// Whole number text without leading zeros ("0100" -> "100").
std::string whole_number(std::string_view digits) {
  // Anything that is not a digit is skipped, so the thousands commas of "3,000" vanish and leave
  // "3000". Zeros alone give "0" and a text without digits gives ""; find_quantity treats both as
  // no quantity.
  std::string d;
  for (char c : digits)
    if (is_digit(c)) d += c;
  size_t nz = d.find_first_not_of('0');
  return nz == std::string::npos ? (d.empty() ? "" : "0") : d.substr(nz);
}

// Shortest decimal text of a value, at most three decimals ("4.7", "100").
std::string number_text(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f", v);
  // There are always three decimals at this point, so stripping zeros stops at the dot at the
  // latest: "100.000" becomes "100." and then "100", with the zeros of the whole part kept.
  std::string s = buf;
  while (!s.empty() && s.back() == '0') s.pop_back();
  if (!s.empty() && s.back() == '.') s.pop_back();
  return s;
}

// A value in its base unit written with the largest prefix that keeps the
// number at least 1 ("4700" pF -> "4.7nF").
std::string scaled(double base, PassiveKind kind) {
  struct Step {
    double factor;
    const char* prefix;
  };
  // Steps run from the largest factor down, as the loop takes the first one that fits. Capacitance
  // has nothing above micro, so a millifarad is written "1000uF".
  static constexpr Step CAP[] = {{1e-6, "u"}, {1e-9, "n"}, {1e-12, "p"}};
  // Resistances below 0.1 Ω read in milliohms ("10mΩ"), as shunts are sold.
  static constexpr Step RES[] = {{1e6, "M"}, {1e3, "k"}, {0.1, ""}, {1e-3, "m"}};
  static constexpr Step IND[] = {{1e-3, "m"}, {1e-6, "u"}, {1e-9, "n"}};
  const char* symbol = kind == PassiveKind::kCapacitor  ? "F"
                       : kind == PassiveKind::kResistor ? "Ω"
                                                        : "H";
  const Step* steps = kind == PassiveKind::kCapacitor  ? CAP
                      : kind == PassiveKind::kResistor ? RES
                                                       : IND;
  // The 3 is the length of both CAP and IND; a step added to either table has to be counted here,
  // or it is never reached.
  size_t n = kind == PassiveKind::kResistor ? std::size(RES) : 3;
  // Zero is below every factor and would fall through to the last step, so "0R0" would read as
  // "0mΩ" instead of "0Ω".
  if (base == 0) return std::string("0") + symbol;
  for (size_t i = 0; i < n; ++i) {
    // The 0.1 of the plain ohm row is only the threshold; the number itself is divided by 1. So
    // 0.5 stays "0.5Ω", while 0.01 misses the row and is written "10mΩ".
    double unit = kind == PassiveKind::kResistor && steps[i].factor == 0.1 ? 1 : steps[i].factor;
    double v = base / unit;
    // The small tolerance keeps a product that rounding left a hair below a factor, such as one
    // computed as 1000 × 1e-9, from dropping to the next smaller prefix. The last step takes
    // whatever is left, so half a picofarad is "0.5pF".
    if (base >= steps[i].factor * (1 - 1e-9) || i + 1 == n)
      return number_text(v) + steps[i].prefix + symbol;
  }
  return number_text(base) + symbol;
}

// Case matters for m and M, which are a factor of 1e9 apart, but not for k. R, which only marks
// the decimal point in codes such as "4R7", leaves the number as it is.
double prefix_factor(char p) {
  switch (p) {
    case 'p':
      return 1e-12;
    case 'n':
      return 1e-9;
    case 'u':
      return 1e-6;
    case 'm':
      return 1e-3;
    case 'k':
    case 'K':
      return 1e3;
    case 'M':
      return 1e6;
    case 'R':
      return 1;
    default:
      return 1;
  }
}

// ---------------------------------------------------------------------------
// OCR repair.

// Letters OCR reads in place of digits.
char digit_for(char c) {
  switch (c) {
    case 'O':
    case 'o':
      return '0';
    case 'l':
    case 'I':
      return '1';
    case 'S':
      return '5';
    case 'B':
      return '8';
    default:
      return c;
  }
}
// Defined through digit_for, so a letter added there also widens what repair_number and repair_ocr
// look at.
bool confusable(char c) { return digit_for(c) != c; }

// Unit suffixes that may follow a number token.
constexpr std::string_view NUMBER_UNITS[] = {"",   "pcs", "PCS", "Pcs", "pF",  "nF",  "uF",  "PF",
                                             "NF", "UF",  "V",   "v",   "K",   "k",   "R",   "M",
                                             "mA", "A",   "W",   "MHz", "KHz", "kHz", "MHZ", "Hz",
                                             "uH", "nH",  "mH",  "mm",  "ppm", "ea",  "EA",  "mΩ"};

// The whole tail has to equal one entry, in the same case. The empty entry lets a token without a
// tail pass as a number, while the "N4148" of "1N4148" is no unit and keeps that part number out
// of the number repair.
bool is_unit(std::string_view s) {
  for (std::string_view u : NUMBER_UNITS)
    if (s == u) return true;
  return false;
}

constexpr std::string_view PACKAGE_FAMILIES[] = {"HTSSOP", "TSSOP", "SSOP", "ESOP", "MSOP", "SOIC",
                                                 "SOP",    "SOT",   "SOD",  "LQFP", "TQFP", "QFN",
                                                 "DFN",    "DIP",   "TO",   "SO"};

// "S0IC-8" -> "SOIC-8", "SOP-l6" -> "SOP-16", "LQFP-4B" -> "LQFP-48"; the
// token unchanged when it is no package.
std::optional<std::string> repair_package(std::string_view tok) {
  // A package that was read correctly comes back as it is rather than as nullopt. repair_ocr needs
  // this difference: any value marks the token as a package and keeps the number and part-number
  // repairs away from it.
  std::string fam_fixed;
  size_t i = 0;
  // The family: letters, where a 0 stands for O.
  while (i < tok.size() && (is_upper(tok[i]) || tok[i] == '0')) ++i;
  // A token with no family letters, or with nothing after them, has no pin count to repair.
  if (i == 0 || i == tok.size()) return std::nullopt;
  fam_fixed = std::string(tok.substr(0, i));
  for (char& c : fam_fixed)
    if (c == '0') c = 'O';
  // The corrected letters must equal a whole family name. Without this, any run of capitals
  // followed by digits would have its zeros turned into O.
  bool known = false;
  for (std::string_view f : PACKAGE_FAMILIES) known = known || fam_fixed == f;
  if (!known) return std::nullopt;
  std::string rest(tok.substr(i));
  std::string hyphen;
  // The hyphen is set aside and put back as printed, so "SOP8" does not gain one.
  if (!rest.empty() && rest[0] == '-') {
    rest.erase(0, 1);
    hyphen = "-";
  }
  if (rest.empty()) return std::nullopt;
  std::string digits;
  for (size_t k = 0; k < rest.size(); ++k) {
    char c = rest[k];
    // Inner hyphens separate a pin count and stay: "SOT-23-S" becomes "SOT-23-5". One at the start
    // or end of the rest is not accepted here and fails the digit test below.
    if (c == '-' && k > 0 && k + 1 < rest.size()) {
      digits += c;
      continue;
    }
    char d = digit_for(c);
    // One character that cannot stand for a digit rejects the whole token, so "TO-220F" is left to
    // the other repairs.
    if (!is_digit(d)) return std::nullopt;
    digits += d;
  }
  return fam_fixed + hyphen + digits;
}

// "2OOO" -> "2000", "1OnF" -> "10nF", "l6V" -> "16V"; `labelled` allows a
// token of confusable letters alone ("SOOO" after "QTY:").
std::optional<std::string> repair_number(std::string_view tok, bool labelled, bool unit_after) {
  size_t i = 0;
  while (i < tok.size() && (is_digit(tok[i]) || confusable(tok[i]) || tok[i] == '.')) ++i;
  // Longest numeric head whose tail is a unit.
  for (size_t cut = i; cut > 0; --cut) {
    // The head holds digits, dots and letters that can be misread digits; the tail must be a unit.
    // "1OnF" splits into "1O" and "nF" and gives "10nF".
    std::string_view head = tok.substr(0, cut), tail = tok.substr(cut);
    if (!is_unit(tail)) continue;
    char first = head[0];
    bool real_digit = has_digit(head);
    bool starts_ok = is_digit(first) || first == 'O' || first == 'o' || first == 'l' ||
                     ((first == 'S' || first == 'B' || first == 'I') && (labelled || unit_after) &&
                      tail.empty());
    if (!starts_ok) continue;
    // A lone l before a unit is a 1 ("lOK", "l%"); other letters need a digit.
    if (!real_digit && !labelled && !(first == 'l' && (unit_after || !tail.empty()))) continue;
    std::string out;
    int dots = 0;
    for (char c : head) {
      if (c == '.') ++dots;
      out += c == '.' ? '.' : digit_for(c);
    }
    // A second decimal point, or one at either end, means the head is not a number.
    if (dots > 1 || out.front() == '.' || out.back() == '.') continue;
    // Nothing needed changing. The caller sees nullopt and leaves the token alone, just as when
    // the token is no number.
    if (out == head) return std::nullopt;
    return out + std::string(tail);
  }
  return std::nullopt;
}

// Digits read as letters inside a part number: O runs touching a digit ("1O3",
// "34OOA", "5.OCA"), an O after a letter that follows a digit ("24CO2"), and
// l or I next to digits ("4l48", "TJAlO5O"); a lower-case l among capitals is
// otherwise an I ("SSlQ").
std::string repair_part_number(std::string_view tok) {
  // Works on runs of O, o, l and I, deciding each run as a whole by the characters around it. In
  // "TJAlO5O" the run "lO" has a digit after it and the last O has one before it, which gives
  // "TJA1050".
  std::string s(tok);
  bool has_caps = false;
  for (char c : s) has_caps = has_caps || is_upper(c);
  auto digitish = [&](size_t k) { return k < s.size() && is_digit(s[k]); };
  for (size_t i = 0; i < s.size();) {
    char c = s[i];
    if (!(c == 'O' || c == 'o' || c == 'l' || c == 'I')) {
      ++i;
      continue;
    }
    size_t j = i;
    bool has_l = false;
    while (j < s.size() && (s[j] == 'O' || s[j] == 'o' || s[j] == 'l' || s[j] == 'I')) {
      has_l = has_l || s[j] == 'l' || s[j] == 'I';
      ++j;
    }
    // A decimal point between the digit and the run is looked through, so the O of "5.OCA" counts
    // as following the 5.
    bool digit_before =
        i > 0 && (is_digit(s[i - 1]) || (s[i - 1] == '.' && i > 1 && is_digit(s[i - 2])));
    bool digit_after = digitish(j);
    // Covers a letter between the digits and the O: in "24CO2" the O follows a C that follows a 4,
    // so with the 2 after it the O becomes a zero.
    bool letter_after_digit = i > 1 && is_alpha(s[i - 1]) && is_digit(s[i - 2]);
    bool all_capital_I = true;
    for (size_t k = i; k < j; ++k) all_capital_I = all_capital_I && s[k] == 'I';
    bool convert = false;
    if (all_capital_I) {
      // One digit beside it is not enough for a capital I, so "SI2302" keeps its I.
      convert = digit_before && digit_after;  // capital I is common in part numbers
    } else if (has_l) {
      convert = digit_before || digit_after;
    } else {
      // A digit after the O is not enough by itself, which keeps the O of "AO3400".
      convert = digit_before || (digit_after && letter_after_digit);
    }
    if (convert) {
      // This changes the copy in place, and byte for byte, so the positions in the loop stay
      // valid.
      for (size_t k = i; k < j; ++k) s[k] = digit_for(s[k]);
    } else if (has_caps) {
      for (size_t k = i; k < j; ++k)
        if (s[k] == 'l') s[k] = 'I';
    }
    i = j;
  }
  return s;
}

// label_spaces rejoins the two halves of a field label that were recognised with a gap, "型 号" to
// "型号", so that the label patterns find it. qty_label_before is tied to the end of its input and
// is meant for the text in front of a token.
struct OcrPatterns {
  re::Regex label_spaces{R"((型|封|数|品|规|批|单|备)[ \t\x{3000}]+(号|装|量|名|格|牌|次|价|注))"};
  re::Regex qty_label_before{R"((?:数量|Q['’]?TY|QUANTITY)\s*[:：]?\s*$)", re::kIgnoreCase};
};

// Compiled on the first call and shared from then on; the language makes other threads wait for
// that first initialisation. The other pattern sets in this file are held in the same way.
const OcrPatterns& ocr_patterns() {
  static const OcrPatterns p;
  return p;
}

// Units that follow a quantity written in Chinese.
bool quantity_unit_at(std::string_view s, size_t pos) {
  // The units are compared as whole UTF-8 strings by their byte length. `pos` may equal the length
  // of `s`, where substr gives an empty view and no unit matches, but it must not be larger.
  for (std::string_view u : {"个", "只", "片", "颗", "盘", "包"})
    if (s.substr(pos, u.size()) == u) return true;
  return false;
}

// ---------------------------------------------------------------------------
// Quantity.

struct QuantityPatterns {
  // With a label in front the unit may be missing. The check after the digits refuses a decimal as
  // a whole, so "数量:4.7" is not read as 4, and the closing bracket after the label lets "【数量】100"
  // through.
  re::Regex labelled{
      R"((?:订购数量|订货数量|采购数量|数量|Q['’]?TY|QUANTITY|\(Q\))\s*[:：】\]]?\s*(\d{1,3}(?:,\d{3})+|\d+)(?![\d.])(?:\s*(?:PCS|个|只|片|颗|盘|包|EA)(?![A-Za-z]))?)",
      re::kIgnoreCase};
  // A thousand or ten thousand written as K or 万 before the unit: "2K pcs".
  re::Regex with_unit{
      R"((?<![A-Za-z0-9.,])(\d{1,3}(?:,\d{3})+|\d+(?:\.\d+)?(?=\s*[kK万])|\d+)\s*([kK万])?\s*(?:个|只|片|颗|盘|包|PCS|pcs|ea|EA)(?![A-Za-z]))"};
  // So many per reel times so many reels: "4K/盘 ×2盘", "3000pcs/reel x 2".
  re::Regex per_reel{
      R"((?<![A-Za-z0-9.,])(\d+(?:\.\d+)?)\s*([kK万])?\s*(?:个|只|片|颗|pcs|PCS)?\s*/\s*(?:盘|卷|reel)\s*[x×*]\s*(\d+)\s*(?:盘|卷|reels?)?)",
      re::kIgnoreCase};
  // The x needs a space or the start of the line before it and no word character or dot after the
  // number. "x10" counts, while the "3x5" of a size and "x10mm" do not.
  re::Regex times{R"((?:(?<=\s)|^)[x×]\s*(\d+)(?![\w.]))"};
};

const QuantityPatterns& quantity_patterns() {
  static const QuantityPatterns p;
  return p;
}

// ---------------------------------------------------------------------------
// Values.

// The three value patterns of the rule parser: a number, an optional unit
// prefix and the symbol, standing apart from letters and digits.
constexpr std::string_view CAP_RE =
    R"((?<![A-Za-z0-9])(\d+(?:\.\d+)?)\s*(p|n|u|µ|m|k)?\s?F(?![a-zA-Z]))";
// "R" counts as the ohm sign, and only letters are refused after it, so this also matches the "4R"
// of "4R7". find_value drops that match through inside_part_number because a digit follows, and
// find_coded_value then reads the whole token as 4.7Ω.
constexpr std::string_view RES_RE =
    R"((?<![A-Za-z0-9])(\d+(?:\.\d+)?)\s*([kKmM])?\s?(?:Ω|ohm|R)(?![a-zA-Z]))";
// No letter may follow the H, which keeps "100Hz" from being read as 100 henries.
constexpr std::string_view IND_RE =
    R"((?<![A-Za-z0-9])(\d+(?:\.\d+)?)\s*(n|u|µ|m)?\s?H(?![a-zA-Z]))";

// cap, res and ind are searched in a whole line. The patterns tied to both ends, from rkm to eia,
// are for one token, and the hints and contexts only ask whether a word is there.
struct ValuePatterns {
  re::Regex cap{CAP_RE, re::kIgnoreCase};
  re::Regex res{RES_RE, re::kIgnoreCase};
  re::Regex ind{IND_RE, re::kIgnoreCase};
  // The letter stands where the decimal point belongs and gives the prefix as well: "4K7" is 4.7
  // thousand.
  re::Regex rkm{R"(^(\d+)([RKMkunp])(\d+)$)"};
  // The zero after the R is required. "R010" is 0.010 Ω, while "R100" does not match.
  re::Regex r_lead{R"(^R(0\d+)$)"};
  re::Regex bare_prefix{R"(^(\d+(?:\.\d+)?)([pnuµμ])$)"};
  re::Regex bare_k{R"(^(\d+(?:\.\d+)?)[kK]$)"};
  re::Regex bare_m{R"(^(\d+(?:\.\d+)?)M$)"};
  // Two significant digits and a power of ten, with an optional tolerance letter that is matched
  // but not used.
  re::Regex eia{R"(^(\d)(\d)(\d)[JKMjkm]?$)"};
  re::Regex ou{R"((?<![A-Za-z0-9.])(\d+(?:\.\d+)?)\s*([kKM])?\s*欧)"};
  // A number after "@" or a hyphen is refused, so the test frequency in "600R@100MHz" does not
  // turn a ferrite bead into a part with a frequency of its own.
  re::Regex frequency{R"((?<![A-Za-z0-9.\-@])(\d+(?:\.\d+)?)\s*([kKmM])[hH][zZ](?![A-Za-z0-9]))"};
  re::Regex cap_hint{
      R"((?:电容|独石|瓷片|安规|钽|CBB|(?<![A-Za-z])(?:X7R|X5R|X6S|X7S|C0G|COG|NP0|NPO|Y5V|capacitors?|CAP)(?![A-Za-z])))",
      re::kIgnoreCase};
  re::Regex res_hint{R"((?:电阻|排阻|电位器|(?<![A-Za-z])(?:RES|resistors?)(?![A-Za-z])))",
                     re::kIgnoreCase};
  re::Regex ind_hint{R"((?:电感|(?<![A-Za-z])inductors?(?![A-Za-z])))", re::kIgnoreCase};
  // A tolerance of 1 % or finer is a resistor's.
  re::Regex fine_tolerance{R"((?<![\d.])(?:0\.\d+|1)\s*%)"};
  re::Regex connector{
      R"((?:连接器|射频座|(?<![A-Za-z])(?:CONN|connectors?|jack|plug|coax|cable)(?![A-Za-z])))",
      re::kIgnoreCase};
  // Tied to the end of its input: find_value applies it to the text in front of a resistance, so a
  // DCR or ESR label counts only when it stands directly before the number.
  re::Regex res_label_before{
      R"((?:DCR|RDC|ESR|R\s*DS\s*\(?on\)?|直流电阻|内阻)\s*(?:\(?max\.?\)?|typ\.?)?\s*[=:：]?\s*[<≤]?\s*$)",
      re::kIgnoreCase};
  re::Regex crystal{
      R"((?:晶振|晶体|谐振|振荡|(?<![A-Za-z])(?:crystals?|xtal|osc)(?![A-Za-z])|HC-?49))",
      re::kIgnoreCase};
};

const ValuePatterns& value_patterns() {
  static const ValuePatterns p;
  return p;
}

// ---------------------------------------------------------------------------
// Packages: the table as data. Each row is a pattern and the canonical name;
// a row with a family instead names the package "<family>-<first digits>".

struct PackageSpelling {
  // Matched caselessly anywhere in a line. The surroundings are checked afterwards by first_row,
  // so a pattern needs no word boundaries of its own.
  std::string_view pattern;
  std::string_view name;    // canonical, or "" for a family row
  std::string_view family;  // family rows only
  bool crystal_only = false;
  bool can_size = false;
  std::string_view joiner = "-";  // between family and digits
  bool pins_last = false;         // family rows: the last run of digits ("DFN2x2-6")
};

// first_row takes the first row that matches, not the longest spelling, so narrow rows must stand
// above wide ones. With "SOT-23" above "SOT-23-5", the line "SOT-23-5" would match its first six
// characters, followed by a hyphen, and lose its pin count. Metric chip codes lead to the inch
// name: "1608" gives "0603".
constexpr PackageSpelling PACKAGE_TABLE[] = {
    // Chip sizes, with the C/R/L prefix distributors write and the metric
    // code in brackets or KiCad footprints.
    {R"([CRL]?0402)", "0402", ""},
    {R"([CRL]?0603)", "0603", ""},
    {R"([CRL]?0805)", "0805", ""},
    {R"([CRL]?1206)", "1206", ""},
    {R"([CRL]?1210)", "1210", ""},
    {R"([CRL]?2512)", "2512", ""},
    {R"([CRL]?0201)", "0201", ""},
    {R"([CRL]?1005)", "0402", ""},
    {R"([CRL]?1608)", "0603", ""},
    {R"([CRL]?2012)", "0805", ""},
    {R"([CRL]?3216)", "1206", ""},
    {R"([CRL]?3225)", "1210", ""},
    {R"([CRL]?1812)", "1812", ""},
    {R"([CRL]?2010)", "2010", ""},
    // Pin counts make different packages: SOT-23-5 is no SOT-23.
    {R"(TSOT-?23-?6)", "TSOT-23-6", ""},
    {R"(TSOT-?23-?5)", "TSOT-23-5", ""},
    {R"(TSOT-?23(?:-3)?)", "TSOT-23", ""},
    {R"(SOT-?23-5)", "SOT-23-5", ""},
    {R"(SOT-?23-6)", "SOT-23-6", ""},
    {R"(SOT-?23-8)", "SOT-23-8", ""},
    {R"(SOT-?23(?:-3)?)", "SOT-23", ""},
    {R"(SOT-?89(?:-\d)?)", "SOT-89", ""},
    {R"(SOT-?223(?:-\d)?)", "SOT-223", ""},
    {R"(SOT-?363)", "SOT-363", ""},
    {R"(SOT-?323)", "SOT-323", ""},
    {R"(SOT-?143)", "SOT-143", ""},
    {R"(SC-?70-5)", "SC-70-5", ""},
    {R"(SC-?70-6)", "SC-70-6", ""},
    {R"(SC-?70(?:-3)?)", "SC-70", ""},
    // The flat-lead outline has its own footprint.
    {R"(SOD-?123FL)", "SOD-123FL", ""},
    {R"(SOD-?123F?)", "SOD-123", ""},
    {R"(SOD-?323F?)", "SOD-323", ""},
    {R"(SOD-?523)", "SOD-523", ""},
    {R"(SOD-?882)", "SOD-882", ""},
    {R"(SOD-?923)", "SOD-923", ""},
    {R"(LL-?34)", "LL-34", ""},
    {R"(MBF)", "MBF", ""},
    {R"(SMA\(DO-214AC\)|DO-214AC(?:\s*\(SMA\))?|SMA)", "SMA(DO-214AC)", ""},
    {R"(SMB\(DO-214AA\)|DO-214AA(?:\s*\(SMB\))?|SMB)", "SMB(DO-214AA)", ""},
    {R"(SMC\(DO-214AB\)|DO-214AB(?:\s*\(SMC\))?|SMC)", "SMC(DO-214AB)", ""},
    {R"([VWU]?QFN\d+(?:\.\d+)?[xX*]\d+(?:\.\d+)?-\d+L?)", "", "QFN", false, false, "-", true},
    {R"([UXW]?DFN\d+(?:\.\d+)?[xX*]\d+(?:\.\d+)?-\d+L?)", "", "DFN", false, false, "-", true},
    {R"(LQFN-?\d+)", "", "QFN"},
    {R"(LQFP-?\d+)", "", "LQFP"},
    {R"(TQFP-?\d+)", "", "TQFP"},
    {R"((?:UF|V)?QFPN-?\d+)", "", "QFN"},
    {R"([VWU]?QFN-?\d+)", "", "QFN"},
    {R"(HTSSOP-?\d+)", "", "HTSSOP"},
    {R"(TSSOP-?\d+)", "", "TSSOP"},
    {R"(TSOP-?\d+)", "", "TSOP"},
    {R"(VSSOP-?\d+)", "", "VSSOP"},
    {R"(MSOP-?\d+)", "", "MSOP"},
    {R"(SSOP-?\d+)", "", "SSOP"},
    {R"(ESOP-?\d+)", "", "ESOP"},
    {R"(HSOP-?\d+)", "", "HSOP"},
    // An exposed pad makes an ESOP: "SOIC-8-EP".
    {R"((?:SOIC|SOP|SO)-?\d+-?EP)", "", "ESOP"},
    {R"(SOIC-?\d+W?|SOP-?\d+|SO-\d+)", "", "SOP"},
    {R"([VWUX]?SON-?\d+)", "", "*"},
    {R"(DFN-?\d+)", "", "DFN"},
    {R"(\d+-?(?:SOIC|SOP))", "", "SOP"},
    {R"(\d+-?LQFP)", "", "LQFP"},
    {R"(\d+-?TQFP)", "", "TQFP"},
    {R"(\d+-?TSSOP)", "", "TSSOP"},
    {R"(TO-?92)", "TO-92", ""},
    {R"(TO-?220)", "TO-220", ""},
    {R"(TO-?252)", "TO-252(DPAK)", ""},
    {R"(TO-?263)", "TO-263(D2PAK)", ""},
    {R"(TO-?247)", "TO-247", ""},
    {R"(DO-?41)", "DO-41", ""},
    {R"(DO-?35)", "DO-35", ""},
    {R"(DO-?15)", "DO-15", ""},
    {R"(DIP-?\d+)", "", "DIP"},
    // Digi-Key writes the pin count first: "8-DIP", "8-VSSOP", "10-MSOP".
    {R"(\d+-?(?:P?DIP))", "", "DIP"},
    {R"(\d+-?VSSOP)", "", "VSSOP"},
    {R"(\d+-?MSOP)", "", "MSOP"},
    {R"(HC-?49/?US)", "HC-49/US", ""},
    {R"(HC-?49S(?:MD)?)", "HC-49S", ""},
    {R"(插件)", "插件", ""},
    {R"(贴片)", "贴片", ""},
    {R"(BGA-?\d+)", "", "BGA"},
    {R"(LGA-?\d+)", "", "LGA"},
    // Power-inductor sizes.
    {R"(0630)", "0630", ""},
    {R"(4030)", "4030", ""},
    {R"(QFP-?\d+)", "", "QFP"},
    {R"(PLCC)", "PLCC", ""},
    {R"(CD\d\d)", "", "CD", false, false, ""},
    {R"(B\(3528\)|3528-21|B\s*case)", "B(3528)", ""},
};

// Crystal cans share digits with chip sizes; on a crystal line they keep
// their own name. "L3.2-W2.5" is how EasyEDA footprints write 3225.
constexpr PackageSpelling CRYSTAL_TABLE[] = {
    {R"((?:SMD-?)?3225|L3\.2-W2\.5)", "3225", "", true},
    {R"(2520|L2\.5-W2\.0)", "2520", "", true},
    {R"(5032|L5\.0-W3\.2)", "5032", "", true},
    {R"(3215|L3\.2-W1\.5)", "3215", "", true},
    {R"(2016)", "2016", "", true},
};

// Tantalum cases by letter and by metric size; on a tantalum line the size
// is the case, not the chip size it shares digits with (3216 is case A).
#define QB_TANTALUM_CASE(L, S)                                                                \
  R"(Case\s*)" L R"((?:\s*\()" S R"((?:-\d+)?\))?|)" L R"(\s*[/(]\s*)" S R"((?:-\d+)?\)?|)" S \
  R"((?:-\d+)?|)" L R"(\s*case|)" L "型"
// Each row accepts the letter, the size or both: "Case A", "A(3216)", "3216-18", "A case" and "A型"
// all give "A(3216)". As the patterns are made of alternatives, they have no needle, and every row
// is tried on a tantalum line.
constexpr PackageSpelling TANTALUM_TABLE[] = {
    {QB_TANTALUM_CASE("A", "3216"), "A(3216)", ""},
    {QB_TANTALUM_CASE("B", "3528"), "B(3528)", ""},
    {QB_TANTALUM_CASE("C", "6032"), "C(6032)", ""},
    {QB_TANTALUM_CASE("D", "7343"), "D(7343)", ""},
};
#undef QB_TANTALUM_CASE

// LED sizes that read as years or counts elsewhere.
constexpr PackageSpelling LED_TABLE[] = {
    {R"(2020)", "2020", ""},
    {R"(3030)", "3030", ""},
    {R"(5050)", "5050", ""},
};

// The longest run of letters or digits a pattern needs wherever it matches,
// lower-cased; "" when the pattern has alternatives or no such run. Groups,
// classes and escapes are passed over.
std::string needle_of(std::string_view pattern) {
  // The result is used to skip a row without running its pattern, so it must be text that no match
  // can lack. Between alternatives no run is certain, and "" means that the row is always tried.
  // "SOT-?23-5" gives "sot", its longest run.
  if (pattern.find('|') != std::string_view::npos) return "";
  std::string best, run;
  int depth = 0;
  bool in_class = false;
  for (size_t i = 0; i < pattern.size(); ++i) {
    char c = pattern[i];
    bool literal = false;
    if (c == '\\') {
      // Steps over the escaped character, so the d of "\d" is not taken for a letter of the
      // spelling.
      ++i;
    } else if (in_class) {
      in_class = c != ']';
    } else if (c == '[') {
      in_class = true;
    } else if (c == '(') {
      ++depth;
    } else if (c == ')') {
      --depth;
    } else if (depth == 0 && is_alnum(c)) {
      // A character that may be missing cannot be part of the needle. Only "?" and "*" are
      // recognised here, so a table row must not make a letter optional with a count such as
      // "{0,1}".
      bool optional = i + 1 < pattern.size() && (pattern[i + 1] == '?' || pattern[i + 1] == '*');
      literal = !optional;
    }
    if (literal) {
      run += static_cast<char>(is_upper(c) ? c - 'A' + 'a' : c);
    } else {
      // Whatever is not a sure literal ends the run. The text on its two sides need not be
      // adjacent in a match, so the runs must not be joined.
      if (run.size() > best.size()) best = run;
      run.clear();
    }
  }
  if (run.size() > best.size()) best = run;
  // A single character would be found in nearly every line and save nothing.
  return best.size() >= 2 ? best : "";
}

// For each table the patterns and needles are parallel vectors: entry i of both belongs to row i
// of the table. first_row depends on this, so they may only be filled together and in table order.
struct PackagePatterns {
  std::vector<re::Regex> rows;
  std::vector<re::Regex> crystal_rows;
  std::vector<std::string> needles;
  std::vector<std::string> crystal_needles;
  std::vector<re::Regex> tantalum_rows;
  std::vector<std::string> tantalum_needles;
  std::vector<re::Regex> led_rows;
  std::vector<std::string> led_needles;
  // Two sizes joined by x, * or ×, with an optional diameter sign. This fits many things besides
  // capacitor cans, so find_package uses it only on an electrolytic line and after the tables.
  re::Regex can{R"((?:Φ|φ|ф)?\s*(\d{1,2}(?:\.\d)?)\s*[*xX×]\s*(\d{1,2}(?:\.\d)?)(?![\d.]))"};
  re::Regex digits{R"(\d+)"};
  PackagePatterns() {
    for (const auto& row : PACKAGE_TABLE) {
      rows.emplace_back(row.pattern, re::kIgnoreCase);
      needles.push_back(needle_of(row.pattern));
    }
    for (const auto& row : CRYSTAL_TABLE) {
      crystal_rows.emplace_back(row.pattern, re::kIgnoreCase);
      crystal_needles.push_back(needle_of(row.pattern));
    }
    for (const auto& row : TANTALUM_TABLE) {
      tantalum_rows.emplace_back(row.pattern, re::kIgnoreCase);
      tantalum_needles.push_back(needle_of(row.pattern));
    }
    for (const auto& row : LED_TABLE) {
      led_rows.emplace_back(row.pattern, re::kIgnoreCase);
      led_needles.push_back(needle_of(row.pattern));
    }
  }
};

const PackagePatterns& package_patterns() {
  static const PackagePatterns p;
  return p;
}

// A spelling found inside a longer part number is none: "SMA" in
// "SMAJ5.0CA", "0603" in "0603WAF1002T5E" or "CC0603KRX7R".
bool stands_alone(std::string_view line, size_t b, size_t e) {
  // Only an ASCII letter or digit next to the match spoils it. Hyphens, brackets and Chinese
  // characters are boundaries, so the size in "0603贴片" counts.
  if (b > 0 && is_alnum(line[b - 1])) return false;
  if (e < line.size() && is_alnum(line[e])) return false;
  return true;
}

std::optional<PackageReading> first_row(std::string_view line, std::string_view lowered,
                                        const PackageSpelling* table,
                                        const std::vector<re::Regex>& rows,
                                        const std::vector<std::string>& needles) {
  for (size_t i = 0; i < rows.size(); ++i) {
    // `lowered` must be the same line in lower case, since the needles are lower-case. This test
    // spares most rows the cost of a pattern search.
    if (!needles[i].empty() && lowered.find(needles[i]) == std::string_view::npos) continue;
    // All matches of a row are tried, not just the first. In "CC0603KRX7R 0603" the first hit lies
    // inside a part number and is passed over, and the second gives the package.
    for (const re::Match& m : rows[i].find_all(line)) {
      size_t b = m.start(), e = m.end();
      // A spelling with no ASCII letter or digit at either end, such as "插件", is not checked for
      // neighbours, as Chinese words are written without spaces.
      bool ascii_edge = is_alnum(line[b]) || is_alnum(line[e - 1]);
      if (ascii_edge && !stands_alone(line, b, e)) continue;
      PackageReading out;
      out.span = {b, e};
      if (!table[i].name.empty()) {
        out.name = table[i].name;
      } else {
        auto all = package_patterns().digits.find_all(m.group());
        std::optional<re::Match> d;
        // The first run of digits is the pin count for most families, "SOIC-8" or "8-DIP". Where
        // body sizes come first it is the last run: "QFN3x3-16" has 3, 3 and 16 and becomes
        // "QFN-16".
        if (!all.empty()) d = table[i].pins_last ? all.back() : all.front();
        // "*": the family is the letters as written ("VSON-14", "WSON-8").
        std::string family(table[i].family);
        if (family == "*") {
          family.clear();
          for (char c : m.group())
            if (is_alpha(c)) family += static_cast<char>(is_lower(c) ? c - 'a' + 'A' : c);
        }
        out.name = family + std::string(table[i].joiner) + (d ? d->group() : "");
      }
      return out;
    }
  }
  return std::nullopt;
}

// ---------------------------------------------------------------------------
// Part numbers.

struct PartPatterns {
  // The captured text only shows where the number starts. find_part_number measures its end again
  // with part_token_end, whose rules for brackets, commas and slashes are stricter.
  re::Regex label{
      R"((?:型号|料号|PART\s*NO\.?|P/N|MPN|MFR\.?\s*P/N|Mfr\.?\s*No\.?|Manufacturer\s+Part(?:\s+Number)?|\(1?P\)|【型号】)\s*[:：#]?\s*([A-Za-z0-9][^\s,，;；【]*))",
      re::kIgnoreCase};
  re::Regex lcsc{R"(^C\d{3,8}$)"};
  // Order numbers ("SO2408261555") and the code after a lot, date or order
  // label: never a part.
  re::Regex order_number{R"(^SO\d{8,}$)"};
  // With a colon or "#" any of these labels counts; with only a space after it, just LOT, D/C and
  // DATE. The match includes the code, so replacing it removes both label and code from the line.
  re::Regex labelled_code{
      R"((?<![A-Za-z])(?:LOT\s*(?:NO\.?)?|BATCH|D/C|DC|DATE\s*CODE|DATE|批号|批次号?|生产日期|日期|订单号|订单编号|ORDER\s*(?:NO\.?|#)?)\s*[:：#]\s*[A-Za-z0-9._/+\-]+|(?<![A-Za-z])(?:LOT|D/C|DATE)\s+[A-Za-z0-9._/+\-]+)",
      re::kIgnoreCase};
  // Tied to the start only: two or three digits, a hyphen and a capital or digit. It says nothing
  // about the rest, which find_part_number examines separately.
  re::Regex mouser{R"(^\d{2,3}-[A-Z0-9])"};
  // Meant for a full match on one token, so "50V" is a parameter, while a longer part number that
  // contains it is not.
  re::Regex parameter{
      R"(\d+(?:\.\d+)?(?:V|KV|kV|mV|A|mA|MA|uA|W|mW|Hz|kHz|KHz|MHz|ppm|mm|mil|P|Pin|PIN|%|Ω|OHM|ohm|Ohm)|\d{4}Metric)"};
  re::Regex dimension{R"((?:^|-)[LWP]\d+\.\d+(?:-|mm|$)|\d(?:\.\d+)?[xX*]\d+(?:\.\d+)?mm)"};
};

const PartPatterns& part_patterns() {
  static const PartPatterns p;
  return p;
}

// Characters a part number may hold inside it.
bool part_inner(char c) {
  // part_tokens does not begin a token right after one of these characters. part_token_end has its
  // own, narrower conditions for carrying on past them.
  return c == '.' || c == '+' || c == '#' || c == '&' || c == '/' || c == ',' || c == '-';
}

// The part-number token that starts at `b`: letters, digits and hyphens, with
// ".", "#", "&" between alphanumerics, "/" after a letter-and-digit head,
// "+" before a letter or at the end, and an NXP reel suffix ",118".
size_t part_token_end(std::string_view s, size_t b) {
  // Reads forward from `b`, which the callers place on a letter or digit, and returns the position
  // after the token. Each punctuation mark has its own condition, mostly on what has been read so
  // far, and the first one that fails ends the token.
  size_t i = b;
  while (i < s.size()) {
    char c = s[i];
    if (is_alnum(c) || c == '-') {
      ++i;
      continue;
    }
    bool next_alnum = i + 1 < s.size() && is_alnum(s[i + 1]);
    std::string_view head = s.substr(b, i - b);
    if ((c == '.' || c == '#' || c == '&') && i > b && is_alnum(s[i - 1]) && next_alnum) {
      ++i;
      continue;
    }
    // The head must already look like a part number, so "LM358/NOPB" is read whole, while "N/A"
    // stops at the slash.
    if (c == '/' && next_alnum && head.size() >= 4 && has_alpha(head) && has_digit(head)) {
      ++i;
      continue;
    }
    // Maker suffixes in brackets: "B2B-XH-A(LF)(SN)", "EL357N(C)(TA)-G".
    if (c == '(' && i > b && (is_alnum(s[i - 1]) || s[i - 1] == ')') && has_alpha(head) &&
        has_digit(head)) {
      // At most three letters or digits may stand between the brackets, and the bracket must
      // close. Longer or mixed contents are taken as a remark and end the token.
      size_t close = s.find(')', i);
      bool suffix = close != std::string_view::npos && close > i + 1 && close - i <= 4;
      for (size_t k = i + 1; suffix && k < close; ++k) suffix = is_alnum(s[k]);
      if (suffix) {
        i = close + 1;
        continue;
      }
    }
    // A plus sign before a digit joins two numbers, as in "5V+12V", and ends the token; in
    // "MAX485ESA+" it belongs to the name.
    if (c == '+' && i > b && is_alnum(s[i - 1]) && (i + 1 == s.size() || !is_digit(s[i + 1]))) {
      ++i;
      continue;
    }
    // Exactly three digits must follow the comma, with no letter or digit after them, and the head
    // must have five characters or more including a letter and a digit. "74HC595D,118" is one
    // token, while ordinary lists break at the comma. The length test comes first and keeps the
    // reads within the line.
    if (c == ',' && i + 4 <= s.size() && is_digit(s[i + 1]) && is_digit(s[i + 2]) &&
        is_digit(s[i + 3]) && (i + 4 == s.size() || !is_alnum(s[i + 4])) && has_alpha(head) &&
        has_digit(head) && head.size() >= 5) {
      i += 4;
      continue;
    }
    break;
  }
  while (i > b && (s[i - 1] == '-' || s[i - 1] == '.' || s[i - 1] == '/')) --i;
  // Trailing hyphens and dots have been removed, but trimming stops at a letter or digit, so a
  // token that began with one is never empty.
  return i;
}

std::vector<std::string> part_tokens(std::string_view s) {
  std::vector<std::string> out;
  for (size_t i = 0; i < s.size();) {
    // A token may start only where nothing of a part number stands before it. What follows a slash
    // or comma that ended a token is therefore not read on its own: from "10/16V" comes "10" but
    // no "16V".
    if (!is_alnum(s[i]) || (i > 0 && (is_alnum(s[i - 1]) || part_inner(s[i - 1])))) {
      ++i;
      continue;
    }
    size_t e = part_token_end(s, i);
    if (e > i) out.emplace_back(s.substr(i, e - i));
    i = e > i ? e : i + 1;
  }
  return out;
}

// Electrical parameters and footprint dimensions: "50V", "220MA", "1.5A",
// "3.9x4.9mm", "W7.62mm", "L6.5-W3.4-P2.30".
bool parameter_like(std::string_view t) {
  // A parameter must fill the whole token, but a dimension may be anywhere in it, since footprint
  // names string several together.
  return part_patterns().parameter.full_match(t).has_value() ||
         part_patterns().dimension.search(t).has_value();
}

// Recognises a "-ND" ending, a C with three to eight digits, and a short numeric prefix with a
// hyphen. Such a number identifies an article in a shop rather than the maker's part.
bool distributor_number(std::string_view t) {
  const PartPatterns& pt = part_patterns();
  if (t.size() > 3 && t.substr(t.size() - 3) == "-ND") return true;
  return pt.lcsc.full_match(t).has_value() || pt.mouser.search(t).has_value();
}

// ---------------------------------------------------------------------------
// Part-number shapes.

struct Shape {
  // Written in capitals, because category_by_shape compares it with the upper-cased part number; a
  // prefix with a small letter would never match.
  std::string_view prefix;  // the part number starts with it
  std::string_view cat_key;
  std::string_view subcat;
};

// These names are shared by many rows below, so changing one here changes the subcategory of all
// of them.
constexpr std::string_view MCU = "单片机(MCU / MPU / SOC)";
constexpr std::string_view LDO = "线性稳压器(LDO)";
constexpr std::string_view DCDC = "DC-DC电源芯片";
constexpr std::string_view OPAMP = "运算放大器";
constexpr std::string_view TVS = "静电和浪涌保护(TVS / ESD)";

// Longer prefixes stand before shorter ones that share their start.
constexpr Shape SHAPES[] = {
    {"ESP32-WROOM", "iot_module", "WiFi模块"},
    {"ESP32-WROVER", "iot_module", "WiFi模块"},
    {"ESP32-S3-WROOM", "iot_module", "WiFi模块"},
    {"ESP32-C3-MINI", "iot_module", "WiFi模块"},
    {"ESP32-C3-WROOM", "iot_module", "WiFi模块"},
    {"ESP-", "iot_module", "WiFi模块"},
    {"HC-05", "iot_module", "蓝牙模块"},
    {"HC-06", "iot_module", "蓝牙模块"},
    {"NRF24L01", "iot_module", "射频模块"},
    {"STM32", "mcu", MCU},
    {"STM8", "mcu", MCU},
    {"GD32", "mcu", MCU},
    {"AT32", "mcu", MCU},
    {"CH32", "mcu", MCU},
    {"ESP32", "mcu", MCU},
    {"ESP8266", "mcu", MCU},
    {"ATMEGA", "mcu", MCU},
    {"ATTINY", "mcu", MCU},
    {"ATSAM", "mcu", MCU},
    {"PIC1", "mcu", MCU},
    {"MSP430", "mcu", MCU},
    {"RP2040", "mcu", MCU},
    {"STC8", "mcu", MCU},
    {"STC89", "mcu", MCU},
    {"STC15", "mcu", MCU},
    {"N76E", "mcu", MCU},
    {"HC32", "mcu", MCU},
    {"APM32", "mcu", MCU},
    {"MM32", "mcu", MCU},
    {"PY32", "mcu", MCU},
    {"EFM32", "mcu", MCU},
    {"LPC", "mcu", MCU},
    {"NRF52", "rf", "无线收发芯片"},
    {"NRF51", "rf", "无线收发芯片"},
    {"SX127", "rf", "无线收发芯片"},
    {"CC1101", "rf", "无线收发芯片"},
    {"AMS1117", "power_mgmt", LDO},
    {"LM1117", "power_mgmt", LDO},
    {"LD1117", "power_mgmt", LDO},
    {"NCP1117", "power_mgmt", LDO},
    {"TLV1117", "power_mgmt", LDO},
    {"TLV700", "power_mgmt", LDO},
    {"TLV733", "power_mgmt", LDO},
    {"XC6206", "power_mgmt", LDO},
    {"XC6220", "power_mgmt", LDO},
    {"ME6211", "power_mgmt", LDO},
    {"ME62", "power_mgmt", LDO},
    {"RT9013", "power_mgmt", LDO},
    {"RT9193", "power_mgmt", LDO},
    {"LP2985", "power_mgmt", LDO},
    {"LP5907", "power_mgmt", LDO},
    {"MCP1700", "power_mgmt", LDO},
    {"MCP1702", "power_mgmt", LDO},
    {"HT73", "power_mgmt", LDO},
    {"SGM20", "power_mgmt", LDO},
    {"LM78", "power_mgmt", LDO},
    {"L78", "power_mgmt", LDO},
    {"78L", "power_mgmt", LDO},
    {"78M", "power_mgmt", LDO},
    {"LM317", "power_mgmt", LDO},
    {"TL431", "power_mgmt", "电压基准芯片"},
    {"LM4040", "power_mgmt", "电压基准芯片"},
    {"REF30", "power_mgmt", "电压基准芯片"},
    {"TP4056", "power_mgmt", "电池管理"},
    {"MCP7383", "power_mgmt", "电池管理"},
    {"MP1584", "power_mgmt", DCDC},
    {"MP2", "power_mgmt", DCDC},
    {"LM2596", "power_mgmt", DCDC},
    {"LM2576", "power_mgmt", DCDC},
    {"TPS5", "power_mgmt", DCDC},
    {"TPS6", "power_mgmt", DCDC},
    {"SY8", "power_mgmt", DCDC},
    {"MT36", "power_mgmt", DCDC},
    {"XL40", "power_mgmt", DCDC},
    {"XL60", "power_mgmt", DCDC},
    {"XL70", "power_mgmt", DCDC},
    {"DRV8", "power_mgmt", "电机驱动芯片"},
    {"LM358", "opamp", OPAMP},
    {"LM324", "opamp", OPAMP},
    {"LM2904", "opamp", OPAMP},
    {"LM393", "opamp", "比较器"},
    {"LM339", "opamp", "比较器"},
    {"LM2903", "opamp", "比较器"},
    {"OPA", "opamp", OPAMP},
    {"TL07", "opamp", OPAMP},
    {"TL08", "opamp", OPAMP},
    {"TLV90", "opamp", OPAMP},
    {"TLV27", "opamp", OPAMP},
    {"AD86", "opamp", OPAMP},
    {"AD82", "opamp", OPAMP},
    {"MCP60", "opamp", OPAMP},
    {"NE5532", "opamp", OPAMP},
    {"LMV3", "opamp", OPAMP},
    {"SGM8", "opamp", OPAMP},
    {"TP15", "opamp", OPAMP},
    {"INA1", "opamp", "仪表放大器"},
    {"INA219", "sensor", "电流传感器"},
    {"INA226", "sensor", "电流传感器"},
    {"MAX485", "comm_ic", "RS-485 / RS-422芯片"},
    {"MAX3485", "comm_ic", "RS-485 / RS-422芯片"},
    {"SP3485", "comm_ic", "RS-485 / RS-422芯片"},
    {"SP485", "comm_ic", "RS-485 / RS-422芯片"},
    {"SN65HVD7", "comm_ic", "RS-485 / RS-422芯片"},
    {"MAX232", "comm_ic", "RS232芯片"},
    {"MAX3232", "comm_ic", "RS232芯片"},
    {"SP3232", "comm_ic", "RS232芯片"},
    {"TJA10", "comm_ic", "CAN收发器"},
    {"SN65HVD23", "comm_ic", "CAN收发器"},
    {"MCP2551", "comm_ic", "CAN收发器"},
    {"MCP2515", "comm_ic", "CAN控制器"},
    {"CH340", "comm_ic", "USB转换芯片"},
    {"CH341", "comm_ic", "USB转换芯片"},
    {"CH343", "comm_ic", "USB转换芯片"},
    {"CH9329", "comm_ic", "USB转换芯片"},
    {"CP210", "comm_ic", "USB转换芯片"},
    {"FT232", "comm_ic", "USB转换芯片"},
    {"PL2303", "comm_ic", "USB转换芯片"},
    {"W5500", "comm_ic", "以太网控制器"},
    {"ENC28J60", "comm_ic", "以太网控制器"},
    {"W25Q", "memory", "NOR FLASH"},
    {"GD25Q", "memory", "NOR FLASH"},
    {"MX25", "memory", "NOR FLASH"},
    {"AT24C", "memory", "EEPROM"},
    {"24LC", "memory", "EEPROM"},
    {"24AA", "memory", "EEPROM"},
    {"24C", "memory", "EEPROM"},
    {"NE555", "clock", "555定时器 / 计时器"},
    {"DS1302", "clock", "实时时钟(RTC)"},
    {"DS1307", "clock", "实时时钟(RTC)"},
    {"DS3231", "clock", "实时时钟(RTC)"},
    {"PCF8563", "clock", "实时时钟(RTC)"},
    {"SMAJ", "transistor", TVS},
    {"SMBJ", "transistor", TVS},
    {"SMCJ", "transistor", TVS},
    {"SMF", "transistor", TVS},
    {"P6KE", "transistor", TVS},
    {"PESD", "transistor", TVS},
    {"USBLC6", "transistor", TVS},
    {"TPD", "transistor", TVS},
    {"SP05", "transistor", TVS},
    {"SRV05", "transistor", TVS},
    {"ESD", "transistor", TVS},
    {"SS8050", "transistor", "三极管(BJT)"},
    {"SS8550", "transistor", "三极管(BJT)"},
    {"S8050", "transistor", "三极管(BJT)"},
    {"S8550", "transistor", "三极管(BJT)"},
    {"S9013", "transistor", "三极管(BJT)"},
    {"S9014", "transistor", "三极管(BJT)"},
    {"MMBT", "transistor", "三极管(BJT)"},
    {"2N2222", "transistor", "三极管(BJT)"},
    {"2N3904", "transistor", "三极管(BJT)"},
    {"2N3906", "transistor", "三极管(BJT)"},
    {"BC8", "transistor", "三极管(BJT)"},
    {"2N7002", "transistor", "场效应管(MOSFET)"},
    {"AO34", "transistor", "场效应管(MOSFET)"},
    {"SI23", "transistor", "场效应管(MOSFET)"},
    {"DMG", "transistor", "场效应管(MOSFET)"},
    {"BSS", "transistor", "场效应管(MOSFET)"},
    {"IRF", "transistor", "场效应管(MOSFET)"},
    {"IRLML", "transistor", "场效应管(MOSFET)"},
    {"ULN2003", "transistor", "达林顿晶体管阵列"},
    {"1N4148", "diode", "开关二极管"},
    {"1N400", "diode", "通用二极管"},
    {"1N58", "diode", "肖特基二极管"},
    {"B5819", "diode", "肖特基二极管"},
    {"BAT54", "diode", "肖特基二极管"},
    {"MBRS", "diode", "肖特基二极管"},
    {"SS1", "diode", "肖特基二极管"},
    {"SS2", "diode", "肖特基二极管"},
    {"SS3", "diode", "肖特基二极管"},
    {"SS5", "diode", "肖特基二极管"},
    {"BAV99", "diode", "开关二极管"},
    {"BZT52", "diode", "稳压二极管"},
    {"MM1Z", "diode", "稳压二极管"},
    {"KBP", "diode", "整流桥"},
    {"MB10", "diode", "整流桥"},
    {"74HC595", "logic", "移位寄存器"},
    {"SN74HC595", "logic", "移位寄存器"},
    {"74HC", "logic", "逻辑门"},
    {"74LVC", "logic", "逻辑门"},
    {"SN74", "logic", "逻辑门"},
    {"CD40", "logic", "逻辑门"},
    {"TXS01", "logic", "转换器 / 电平移位器"},
    {"TXB01", "logic", "转换器 / 电平移位器"},
    {"PC817", "optocoupler", "晶体管输出光耦"},
    {"EL817", "optocoupler", "晶体管输出光耦"},
    {"TLP", "optocoupler", "晶体管输出光耦"},
    {"DHT", "sensor", "温湿度传感器"},
    {"AHT", "sensor", "温湿度传感器"},
    {"SHT", "sensor", "温湿度传感器"},
    {"DS18B20", "sensor", "温度传感器"},
    {"ADS1", "adc_dac", "模数转换芯片ADC"},
    {"MCP3", "adc_dac", "模数转换芯片ADC"},
    {"MF-MSMF", "protection", "自恢复保险丝"},
    {"SMD1206P", "protection", "自恢复保险丝"},
};

// ---------------------------------------------------------------------------
// Makers.

struct Maker {
  // Has to be usable in a pattern: MakerPatterns turns spaces into any white space and escapes
  // only hyphens and dots.
  std::string_view alias;  // matched caselessly as a whole word
  std::string_view name;
};

// Several aliases may lead to one name. When a line names two makers, the row that stands higher
// here wins, not the name that comes first in the line. Row i belongs to entry i of the vectors in
// MakerPatterns.
constexpr Maker MAKERS[] = {
    {"Texas Instruments", "德州仪器(TI)"},
    {"德州仪器", "德州仪器(TI)"},
    {"STMicroelectronics", "意法半导体(ST)"},
    {"意法半导体", "意法半导体(ST)"},
    {"onsemi", "安森美(onsemi)"},
    {"ON Semiconductor", "安森美(onsemi)"},
    {"安森美", "安森美(onsemi)"},
    {"Analog Devices", "亚德诺(ADI)"},
    {"Maxim", "美信(Maxim)"},
    {"美信", "美信(Maxim)"},
    {"Microchip", "微芯(Microchip)"},
    {"Nexperia", "安世(Nexperia)"},
    {"安世", "安世(Nexperia)"},
    {"NXP", "恩智浦(NXP)"},
    {"Diodes Incorporated", "美台(Diodes)"},
    {"Diodes Inc", "美台(Diodes)"},
    {"美台", "美台(Diodes)"},
    {"Vishay", "威世(Vishay)"},
    {"Littelfuse", "力特(Littelfuse)"},
    {"Bourns", "伯恩斯(Bourns)"},
    {"Murata", "村田(Murata)"},
    {"Samsung", "三星(Samsung)"},
    {"YAGEO", "国巨(Yageo)"},
    {"UNI-ROYAL", "厚声(UniOhm)"},
    {"Uniroyal", "厚声(UniOhm)"},
    {"Taiyo Yuden", "太阳诱电(Taiyo Yuden)"},
    {"太阳诱电", "太阳诱电(Taiyo Yuden)"},
    {"Panasonic", "松下(Panasonic)"},
    {"KEMET", "KEMET"},
    {"Nichicon", "尼吉康(Nichicon)"},
    {"Epson", "爱普生(Epson)"},
    {"Abracon", "Abracon"},
    {"YXC", "扬兴(YXC)"},
    {"扬兴", "扬兴(YXC)"},
    {"Espressif", "乐鑫(Espressif)"},
    {"乐鑫", "乐鑫(Espressif)"},
    {"WCH", "沁恒(WCH)"},
    {"沁恒", "沁恒(WCH)"},
    {"GigaDevice", "兆易创新(GigaDevice)"},
    {"兆易", "兆易创新(GigaDevice)"},
    {"Winbond", "华邦(Winbond)"},
    {"华邦", "华邦(Winbond)"},
    {"AOS", "万代(AOS)"},
    {"万代", "万代(AOS)"},
    {"Toshiba", "东芝(Toshiba)"},
    {"东芝", "东芝(Toshiba)"},
    {"ROHM", "罗姆(ROHM)"},
    {"罗姆", "罗姆(ROHM)"},
    {"Infineon", "英飞凌(Infineon)"},
    {"Renesas", "瑞萨(Renesas)"},
    {"Silergy", "矽力杰(Silergy)"},
    {"Richtek", "立锜(Richtek)"},
    {"立锜", "立锜(Richtek)"},
    {"MPS", "芯源(MPS)"},
    {"TOREX", "特瑞仕(TOREX)"},
    {"特瑞仕", "特瑞仕(TOREX)"},
    {"TOPPOWER", "拓微(TOPPOWER)"},
    {"拓微", "拓微(TOPPOWER)"},
    {"MaxLinear", "MaxLinear"},
    {"Nordic", "Nordic"},
    {"Raspberry Pi", "树莓派(Raspberry Pi)"},
    {"Sunlord", "顺络(Sunlord)"},
    {"顺络", "顺络(Sunlord)"},
    {"MDD", "辰达(MDD)"},
    {"辰达", "辰达(MDD)"},
    {"Slkor", "萨科微(Slkor)"},
    {"萨科微", "萨科微(Slkor)"},
    {"JCET", "长电(JCET)"},
    {"长电", "长电(JCET)"},
    {"Sharp", "夏普(Sharp)"},
    {"夏普", "夏普(Sharp)"},
    {"Everlight", "亿光(Everlight)"},
    {"亿光", "亿光(Everlight)"},
    {"Songle", "松乐(Songle)"},
    {"松乐", "松乐(Songle)"},
    {"Hongfa", "宏发(Hongfa)"},
    {"宏发", "宏发(Hongfa)"},
    {"XKB", "星坤(XKB)"},
    {"星坤", "星坤(XKB)"},
    {"韩荣", "韩荣(Korean Hroparts)"},
    {"STC", "宏晶(STC)"},
    {"宏晶", "宏晶(STC)"},
    {"SGMICRO", "圣邦微(SGMICRO)"},
    {"圣邦微", "圣邦微(SGMICRO)"},
    {"3PEAK", "思瑞浦(3PEAK)"},
    {"KENTO", "KENTO"},
    {"Multicomp", "Multicomp"},
    {"Hroparts", "韩荣(Korean Hroparts)"},
    {"江海", "江海(Jianghai)"},
    {"村田", "村田(Murata)"},
    {"三星", "三星(Samsung)"},
    {"国巨", "国巨(Yageo)"},
    {"厚声", "厚声(UniOhm)"},
    {"风华", "风华(FH)"},
    {"TDK", "TDK"},
};

struct MakerPatterns {
  std::vector<re::Regex> rows;
  std::vector<std::string> needles;  // the alias's first word, lower case
  // For makers that are not in the table. The value ends at the first space, comma or semicolon,
  // so only the first word of a longer name is captured.
  re::Regex label{R"((?:品牌|厂家|厂商|制造商|Manufacturer|Mfr|Brand)\s*[:：]\s*([^\s,，;；]+))",
                  re::kIgnoreCase};
  MakerPatterns() {
    for (const auto& m : MAKERS) {
      std::string p;
      for (char c : m.alias) {
        if (c == ' ') {
          p += R"(\s+)";
        } else {
          // No other special character of the pattern syntax is escaped, so an alias with a
          // bracket or a plus sign would need its escape added here.
          if (c == '-' || c == '.') p += '\\';
          p += c;
        }
      }
      // Only letters are refused at the sides, so "MPS" is not found in "MPSA42", but a digit or a
      // Chinese character may touch the name.
      rows.emplace_back("(?<![A-Za-z])" + p + "(?![A-Za-z])", re::kIgnoreCase);
      std::string_view alias = m.alias;
      // The needle is only the first word, because the pattern allows any white space between
      // words while the needle is searched literally. For a one-word alias find gives npos, and
      // substr then takes all of it.
      needles.push_back(text::ascii_lower(alias.substr(0, alias.find(' '))));
    }
  }
};

const MakerPatterns& maker_patterns() {
  static const MakerPatterns p;
  return p;
}

}  // namespace

// ---------------------------------------------------------------------------

std::string fold_compatible(std::string_view line) {
  // Compatibility folding leaves ASCII as it is, so such lines are returned without touching ICU.
  // Others are folded to NFKC, which turns full-width "ＳＯＰ－８" into "SOP-8" for the ASCII-only
  // scanners.
  bool ascii = true;
  for (char c : line) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (ascii) return std::string(line);
  UErrorCode status = U_ZERO_ERROR;
  const icu::Normalizer2* nfkc = icu::Normalizer2::getNFKCInstance(status);
  // Without the normaliser the line is returned unfolded rather than lost.
  if (U_FAILURE(status)) return std::string(line);
  std::string out;
  auto fold_run = [&](std::string_view run) {
    if (run.empty()) return;
    UErrorCode st = U_ZERO_ERROR;
    icu::UnicodeString u = icu::UnicodeString::fromUTF8(
        icu::StringPiece(run.data(), static_cast<int32_t>(run.size())));
    icu::UnicodeString folded = nfkc->normalize(u, st);
    if (U_FAILURE(st)) {
      // A run that cannot be folded is kept as it came, so a failure costs the folding of that run
      // but none of its text.
      out.append(run);
      return;
    }
    folded.toUTF8String(out);
  };
  const auto* p = reinterpret_cast<const uint8_t*>(line.data());
  int32_t len = static_cast<int32_t>(line.size());
  int32_t run_start = 0;
  for (int32_t i = 0; i < len;) {
    int32_t at = i;
    UChar32 c;
    // U8_NEXT moves `i` past the character and gives a negative value for an ill-formed sequence;
    // `at` remembers where the character began.
    U8_NEXT(p, i, len, c);
    // Circled numbers number list entries; folded they would read as a
    // quantity. Invalid bytes pass through untouched.
    if ((c >= 0x2460 && c <= 0x2473) || c < 0) {
      // Folds what has gathered before the character, copies the character's own bytes and starts
      // a new run after it. The order of these steps keeps the output in the order of the line.
      fold_run(line.substr(static_cast<size_t>(run_start), static_cast<size_t>(at - run_start)));
      out.append(line.substr(static_cast<size_t>(at), static_cast<size_t>(i - at)));
      run_start = i;
    }
  }
  fold_run(line.substr(static_cast<size_t>(run_start)));
  return out;
}

// Checks each token for a misread "PCS", then a package, then a number, then a part number, and
// takes the first repair that applies. The order matters: a package such as "SOP-8" must be
// recognised before the looser repairs see its letters.
std::string repair_ocr(std::string_view input) {
  const OcrPatterns& pt = ocr_patterns();
  std::string line = pt.label_spaces.replace(input, R"(\1\2)");
  std::string out;
  // Everything in `line` before this position is already in `out`. Token positions refer to
  // `line`, which is not modified, so a repair that changes the length does not shift later
  // tokens.
  size_t copied = 0;
  bool after_number = false;  // the token before was a number, as repaired
  for (const Token& t : tokens_of(line)) {
    std::string_view tok = std::string_view(line).substr(t.begin, t.end - t.begin);
    std::optional<std::string> fixed;
    bool letters_digits = has_alpha(tok) && has_digit(tok);
    bool was_after_number = after_number;
    after_number = false;
    // Only after a number is this the unit: "100 PC5" becomes "100 PCS", while elsewhere it may be
    // a name.
    if (was_after_number && (tok == "PC5" || tok == "pc5" || tok == "Pc5")) {
      fixed = "PCS";
    } else if (auto p = repair_package(tok)) {
      // An unchanged package leaves `fixed` empty but has still taken this branch, so no other
      // repair is tried on it.
      if (*p != tok) fixed = p;
    } else {
      // The position may be the end of the line; both tests then compare with nothing and give
      // false.
      bool unit_after = quantity_unit_at(line, t.end) || line.compare(t.end, 1, "%") == 0;
      fixed = repair_number(tok, false, unit_after);
      // The search for a quantity label is needed only for a token without a real digit, such as
      // "SOOO"; tokens with one have had their chance in the call above.
      if (!fixed && !has_digit(tok) && confusable(tok[0])) {
        bool labelled =
            pt.qty_label_before.search(std::string_view(line).substr(0, t.begin)).has_value();
        if (labelled) fixed = repair_number(tok, true, unit_after);
      }
      // A part number is only repaired into one whose shape is known: an
      // unknown one may be read right and be meant as it stands.
      if (!fixed && letters_digits) {
        std::string pn = repair_part_number(tok);
        // "TJAlO5O" becomes "TJA1050", which starts with the known "TJA10", and is replaced.
        if (pn != tok && category_by_shape(pn)) fixed = pn;
      }
    }
    // Judged on the repaired text, so after "1OO" became "100" a following "PC5" is still taken as
    // its unit.
    after_number = !has_alpha(fixed ? std::string_view(*fixed) : tok);
    if (!fixed) continue;
    out.append(line, copied, t.begin - copied).append(*fixed);
    copied = t.end;
  }
  out.append(line, copied);
  return out;
}

std::optional<QuantityReading> find_quantity(std::string_view line) {
  const QuantityPatterns& pt = quantity_patterns();
  // The order decides between readings. "4K/盘 ×2盘" must go to per_reel first, which gives 4 × 1000
  // × 2 = 8000; with_unit would find only the "2盘".
  for (const re::Regex* r : {&pt.per_reel, &pt.labelled, &pt.with_unit, &pt.times}) {
    if (auto m = r->search(line)) {
      std::string q;
      // Only per_reel and with_unit have a multiplier in group 2; the other two patterns have a
      // single group.
      std::string mult = r == &pt.labelled || r == &pt.times ? "" : m->group(2);
      if (mult.empty() && r != &pt.per_reel) {
        q = whole_number(m->group(1));
      } else {
        double n = std::stod(text::ascii_digits(m->group(1)));
        if (mult == "k" || mult == "K") n *= 1000;
        if (mult == "万") n *= 10000;
        if (r == &pt.per_reel) n *= std::stod(text::ascii_digits(m->group(3)));
        // Too small or too large a result passes the turn to the next pattern. The upper bound
        // also keeps the text within the buffer of number_text.
        if (!(n >= 1 && n < 1e15)) continue;
        q = number_text(std::round(n));
      }
      // A printed zero is no quantity, and the remaining patterns still get their try.
      if (q.empty() || q == "0") continue;
      // The range covers the whole match, with label, multiplier and unit, not just the digits.
      return QuantityReading{q, {m->start(), m->end()}};
    }
  }
  return std::nullopt;
}

// Counts the parts named by a list of reference designators: "R1-R4,R7" is 4 + 1 = 5, and "R1-4"
// is 4. The field must be such a list from end to end; anything else gives 0, not a partial count.
int designator_count(std::string_view field) {
  std::string f = text::trim(field);
  if (f.empty()) return 0;
  std::string letters;
  int count = 0;
  size_t i = 0;
  // Reads one reference at `i`, one to three capitals and one to three digits, and moves `i` past
  // it. After a failure `i` may have moved, which does no harm as the callers then give up.
  auto read_ref = [&](std::string& lt, long& num) {
    size_t b = i;
    while (i < f.size() && is_upper(f[i])) ++i;
    size_t nl = i - b;
    if (nl == 0 || nl > 3) return false;
    lt = f.substr(b, nl);
    size_t d = i;
    while (i < f.size() && is_digit(f[i])) ++i;
    if (i == d || i - d > 3) return false;
    num = std::stol(f.substr(d, i - d));
    return true;
  };
  while (i < f.size()) {
    std::string lt;
    long a = 0;
    if (!read_ref(lt, a)) return 0;
    if (letters.empty()) letters = lt;
    // One list names one kind of part, so "R1,C2" gives 0.
    if (lt != letters) return 0;
    if (i < f.size() && f[i] == '-') {
      ++i;
      std::string lt2;
      long z = 0;
      // The second half of a range may leave out the letters; if it has them, they must be the
      // same as before the hyphen.
      if (i < f.size() && is_digit(f[i])) {
        size_t d = i;
        while (i < f.size() && is_digit(f[i])) ++i;
        z = std::stol(f.substr(d, i - d));
      } else if (!read_ref(lt2, z) || lt2 != letters) {
        return 0;
      }
      // A range that runs backwards or spans more than 501 parts is not believed.
      if (z < a || z - a > 500) return 0;
      count += static_cast<int>(z - a + 1);
    } else {
      ++count;
    }
    while (i < f.size() && (f[i] == ',' || f[i] == ';' || f[i] == ' ')) ++i;
  }
  return count;
}

// Names a kind only when the line's words agree on one. A line that mentions both 电阻 and 电容 gives
// kNone, since choosing either would decode its numbers wrongly half the time.
ValueHint value_hint(std::string_view line) {
  const ValuePatterns& pt = value_patterns();
  bool c = pt.cap_hint.search(line).has_value();
  bool r = pt.res_hint.search(line).has_value();
  bool l = pt.ind_hint.search(line).has_value();
  // The tolerance is weaker evidence than a word and is asked only when there is no word at all.
  if (c + r + l == 0 && pt.fine_tolerance.search(line)) return ValueHint::kResistor;
  if (c + r + l != 1) return ValueHint::kNone;
  return c ? ValueHint::kCapacitor : r ? ValueHint::kResistor : ValueHint::kInductor;
}

// `begin` and `end` bound a value match, with `end` just past it. The value patterns refuse
// letters and digits directly before and letters directly after; this catches the cases they let
// through.
bool inside_part_number(std::string_view line, size_t begin, size_t end) {
  // A hyphen joining letters before the value: "ESP-12F".
  if (begin >= 2 && line[begin - 1] == '-' && is_alpha(line[begin - 2])) return true;
  // Digits or a hyphenated tail running on: "12F675", "MF-MSMF050".
  if (end < line.size() && is_digit(line[end])) return true;
  if (end + 1 < line.size() && line[end] == '-' && is_alpha(line[end + 1])) return true;
  return false;
}

std::optional<ValueReading> find_coded_value(std::string_view line, ValueHint hint) {
  // Reads values written without a unit symbol. The Chinese ohm sign is looked for first in the
  // whole line; after that the tokens are taken from left to right, and the first that fits any
  // notation wins.
  const ValuePatterns& pt = value_patterns();
  if (auto m = pt.ou.search(line)) {
    std::string unit = m->group(2);
    return ValueReading{PassiveKind::kResistor,
                        m->group(1) + (unit == "K" ? "k" : unit) + "Ω",
                        {m->start(), m->end()}};
  }
  for (const Token& t : tokens_of(line)) {
    std::string_view tok = line.substr(t.begin, t.end - t.begin);
    // Longer tokens, and those starting with any letter but R, are part numbers or words and are
    // not tried.
    if (tok.size() > 8 || (!is_digit(tok[0]) && tok[0] != 'R')) continue;
    // The token must stand apart from the next one ("4K7" yes, "4K7-" no).
    TextSpan span{t.begin, t.end};
    if (auto m = pt.rkm.full_match(tok)) {
      char p = m->group(2)[0];
      PassiveKind kind = PassiveKind::kResistor;
      // The letters u, n and p do not tell a capacitor from an inductor. "4n7" is 4.7nF unless the
      // hint says inductor, when it is 4.7nH.
      if (p == 'u' || p == 'n' || p == 'p')
        kind = hint == ValueHint::kInductor ? PassiveKind::kInductor : PassiveKind::kCapacitor;
      double v = std::stod(m->group(1) + "." + m->group(3));
      double base = v * prefix_factor(p);
      // On an inductor "4R7" is 4.7 µH: the R marks the point of microhenries.
      if (p == 'R' && hint == ValueHint::kInductor) {
        kind = PassiveKind::kInductor;
        base = v * 1e-6;
      }
      return ValueReading{kind, scaled(base, kind), span};
    }
    if (auto m = pt.r_lead.full_match(tok)) {
      // "R010" gives "0." + "010", which is 0.01 Ω and is written "10mΩ".
      double base = std::stod("0." + m->group(1));
      return ValueReading{PassiveKind::kResistor, scaled(base, PassiveKind::kResistor), span};
    }
    if (auto m = pt.bare_prefix.full_match(tok)) {
      std::string p = m->group(2);
      PassiveKind kind =
          hint == ValueHint::kInductor ? PassiveKind::kInductor : PassiveKind::kCapacitor;
      // These prefixes make no sense for a resistor, so on a resistor line the token is skipped
      // and the next one tried.
      if (hint == ValueHint::kResistor) continue;
      std::string unit = (p == "n" || p == "p") ? p : "u";
      return ValueReading{kind, m->group(1) + unit + (kind == PassiveKind::kCapacitor ? "F" : "H"),
                          span};
    }
    // On a capacitor line the K is a tolerance letter, not a thousand: "104K" has to reach the
    // three-digit code below and become 100nF. Elsewhere "10K" is a resistance and is returned as
    // printed, without the ohm sign.
    if (hint != ValueHint::kCapacitor && pt.bare_k.full_match(tok))
      return ValueReading{PassiveKind::kResistor, std::string(tok), span};
    // A bare M is accepted only where the line is known to be about a resistor, since it has too
    // many other meanings.
    if (hint == ValueHint::kResistor) {
      if (auto m = pt.bare_m.full_match(tok))
        return ValueReading{PassiveKind::kResistor, m->group(1) + "MΩ", span};
    }
    // Three digits alone could be a count or a size, so they are decoded only when the kind is
    // known.
    if (hint != ValueHint::kNone) {
      if (auto m = pt.eia.full_match(tok)) {
        // "104" gives 10 and the exponent 4. The base unit depends on the kind: 10 × 10^4 pF is
        // "100nF" for a capacitor, "101" is 10 × 10 µH or "100uH" for an inductor, and "103" is
        // "10kΩ" for a resistor.
        double mant = (m->group(1)[0] - '0') * 10 + (m->group(2)[0] - '0');
        int exp = m->group(3)[0] - '0';
        // A last digit of 7 to 9 is not taken as an exponent; the search goes on with the next
        // token.
        if (exp > 6) continue;
        if (hint == ValueHint::kInductor) {
          return ValueReading{PassiveKind::kInductor,
                              scaled(mant * std::pow(10.0, exp) * 1e-6, PassiveKind::kInductor),
                              span};
        }
        if (hint == ValueHint::kCapacitor) {
          return ValueReading{PassiveKind::kCapacitor,
                              scaled(mant * std::pow(10.0, exp) * 1e-12, PassiveKind::kCapacitor),
                              span};
        }
        return ValueReading{PassiveKind::kResistor,
                            scaled(mant * std::pow(10.0, exp), PassiveKind::kResistor), span};
      }
    }
  }
  return std::nullopt;
}

std::optional<ValueReading> find_value(std::string_view line, bool bead, ValueHint designator) {
  const ValuePatterns& pt = value_patterns();
  // Filled on first use, so the connector pattern runs at most once in a call and not at all for a
  // line that gives a capacitance.
  std::optional<bool> connector_line;
  auto connector = [&] {
    if (!connector_line) connector_line = pt.connector.search(line).has_value();
    return *connector_line;
  };
  // A resistance after a DCR/ESR label, or a connector's impedance, is a
  // parameter of another part.
  auto parameter = [&](const re::Regex& r, const re::Match& m) {
    // Compares addresses to learn which pattern made the match, so callers must pass the member of
    // the shared set itself and not a copy. Only resistances can be set aside as parameters.
    if (&r != &pt.res) return false;
    if (connector()) return true;
    return pt.res_label_before.search(line.substr(0, m.start())).has_value();
  };
  auto standalone = [&](const re::Regex& r) -> std::optional<re::Match> {
    // Tries every match, so one that belongs to a part number or a condition does not hide a real
    // value later in the line.
    for (re::Match& m : r.find_all(line)) {
      if (inside_part_number(line, m.start(), m.end())) continue;
      if (parameter(r, m)) continue;
      // A value before "@" is a condition of another part ("26.5mΩ@10V" of a
      // MOSFET), except a bead's impedance at its frequency.
      if (!bead && m.end() < line.size() && line[m.end()] == '@') continue;
      return std::move(m);
    }
    return std::nullopt;
  };
  auto named = [](PassiveKind kind, const re::Match& m) {
    std::string unit = m.group(2);
    // The micro sign and the Greek mu look the same but are different characters; both are written
    // u.
    if (kind != PassiveKind::kResistor && (unit == "µ" || unit == "μ")) unit = "u";
    const char* symbol = kind == PassiveKind::kCapacitor  ? "F"
                         : kind == PassiveKind::kResistor ? "Ω"
                                                          : "H";
    return ValueReading{kind, m.group(1) + unit + symbol, {m.start(), m.end()}};
  };
  // Capacitance comes first, so a capacitor line that also gives a resistance is read as a
  // capacitor.
  if (auto m = standalone(pt.cap)) return named(PassiveKind::kCapacitor, *m);
  auto res = standalone(pt.res);
  auto ind = standalone(pt.ind);
  // An inductor's line carries its DC resistance after the inductance
  // ("47UH 86 MOHM"); a resistance before it is the value.
  if (res && !(ind && ind->start() < res->start())) return named(PassiveKind::kResistor, *res);
  if (ind) return named(PassiveKind::kInductor, *ind);
  // A connector's bare numbers are not decoded as values, so the fallback below is skipped.
  if (connector()) return std::nullopt;
  // The kind known from the designator goes before what the line's own words suggest.
  return find_coded_value(line, designator != ValueHint::kNone ? designator : value_hint(line));
}

std::optional<ValueReading> find_frequency(std::string_view line) {
  auto m = value_patterns().frequency.search(line);
  if (!m) return std::nullopt;
  char p = m->group(2)[0];
  // Either case of m means mega, so "16mhz" is also 16 MHz.
  std::string unit = (p == 'k' || p == 'K') ? "kHz" : "MHz";
  std::string num = m->group(1);
  // "16.000MHz" is 16 MHz; "32.768" keeps its digits.
  if (num.find('.') != std::string::npos) {
    while (num.back() == '0') num.pop_back();
    // The loop above stops at the dot at the latest, and only a number with a dot gets here, so
    // "100MHz" keeps its zeros.
    if (num.back() == '.') num.pop_back();
  }
  // The kind is the same for every frequency and tells nothing about the part; only the text and
  // the range are the reading.
  return ValueReading{PassiveKind::kCapacitor, num + unit, {m->start(), m->end()}};
}

bool crystal_context(std::string_view line) {
  return value_patterns().crystal.search(line).has_value();
}

std::optional<PackageReading> find_package(std::string_view line, bool crystal, bool electrolytic) {
  // The two flags go in by position, so crystal and electrolytic must stay the first two members
  // of PackageContext, in this order.
  return find_package(line, PackageContext{crystal, electrolytic});
}

// Crystal and tantalum tables come before the general one because they share digits with chip
// sizes: "3225" is "3225" on a crystal line and "1210" elsewhere. LED sizes and can sizes come
// after it, so that a clear package name beats a bare number.
std::optional<PackageReading> find_package(std::string_view line, PackageContext context) {
  const PackagePatterns& pt = package_patterns();
  std::string lowered = text::ascii_lower(line);
  if (context.crystal) {
    if (auto p = first_row(line, lowered, CRYSTAL_TABLE, pt.crystal_rows, pt.crystal_needles))
      return p;
  }
  if (context.tantalum) {
    if (auto p = first_row(line, lowered, TANTALUM_TABLE, pt.tantalum_rows, pt.tantalum_needles))
      return p;
  }
  auto p = first_row(line, lowered, PACKAGE_TABLE, pt.rows, pt.needles);
  if (p) return p;
  if (context.led) {
    if (auto l = first_row(line, lowered, LED_TABLE, pt.led_rows, pt.led_needles)) return l;
  }
  if (context.electrolytic) {
    if (auto m = pt.can.search(line))
      return PackageReading{m->group(1) + "x" + m->group(2) + "mm", {m->start(), m->end()}};
  }
  return std::nullopt;
}

// Lists the names that the general table can give, in table order and with repeats where several
// rows share a name. Names from the crystal, tantalum and LED tables and can sizes are not in it.
const std::vector<std::string>& canonical_packages() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& row : PACKAGE_TABLE) {
      if (!row.name.empty()) {
        out.emplace_back(row.name);
      } else {
        std::string family = row.family == "*" ? "WSON" : std::string(row.family);
        // A family row has no fixed digits, so 54 stands in their place: "SOP-54", or "CD54" where
        // the joiner is empty.
        out.push_back(family + std::string(row.joiner) + "54");
      }
    }
    return out;
  }();
  return names;
}

std::optional<std::string> find_part_number(std::string_view input) {
  const PartPatterns& pt = part_patterns();
  // Only a line with a label's colon or word can hold a labelled code.
  std::string lowered_input = text::ascii_lower(input);
  // Spares most lines the costly labelled_code pattern. The words here are those it accepts
  // without a colon or "#"; another such word added to the pattern must be added here too.
  bool may_hold_code = input.find_first_of(":#") != std::string_view::npos ||
                       input.find("：") != std::string_view::npos ||
                       lowered_input.find("lot") != std::string::npos ||
                       lowered_input.find("d/c") != std::string::npos ||
                       lowered_input.find("date") != std::string::npos;
  // Codes are replaced with a space, not with nothing, so the text on both sides does not grow
  // together into one token.
  std::string without_codes =
      may_hold_code ? pt.labelled_code.replace(input, " ") : std::string(input);
  std::string_view line = without_codes;
  if (auto m = pt.label.search(line)) {
    std::string_view rest = line.substr(m->start(1));
    size_t e = part_token_end(rest, 0);
    std::string t(rest.substr(0, e));
    // A labelled number wins at once, even over longer tokens. If it lacks a letter or a digit,
    // the line is searched as though it had no label.
    if (has_alpha(t) && has_digit(t)) return t;
  }
  // Three candidates kept by rank: the longest ordinary number, the longest distributor number and
  // the first short one. The later ones are used only when the earlier ones stay empty.
  std::string best, best_distributor, best_short;
  for (std::string& t : part_tokens(line)) {
    if (!has_alpha(t) || !has_digit(t)) continue;
    // A token no longer than the best so far cannot win; skip the patterns.
    if (!best.empty() && t.size() <= best.size()) continue;
    if (parameter_like(t)) continue;
    if (t.size() < 3) {
      if (best_short.empty()) best_short = t;
      continue;
    }
    // These are dropped entirely and do not even serve as a last resort.
    if (pt.lcsc.full_match(t) || pt.order_number.full_match(t)) continue;
    if (distributor_number(t)) {
      // A Mouser number carries the maker's after its prefix: "511-LD1117S33TR".
      if (auto m = pt.mouser.search(t); m && !t.ends_with("-ND")) {
        std::string tail = t.substr(t.find('-') + 1);
        // The part behind the prefix competes by length like an ordinary number, while the full
        // number is kept below in case nothing better turns up.
        if (has_alpha(tail) && has_digit(tail) && tail.size() > best.size()) best = tail;
      }
      if (t.size() > best_distributor.size()) best_distributor = t;
      continue;
    }
    // Only a longer token replaces the best, so among equals the first in the line stays. `t` is
    // not used after the move.
    if (t.size() > best.size()) best = std::move(t);
  }
  if (!best.empty()) return best;
  if (!best_distributor.empty()) return best_distributor;
  if (!best_short.empty()) return best_short;
  return std::nullopt;
}

// The comparison ignores case by raising the input to capitals, and the first fitting prefix
// decides. nullopt means an unknown shape, which repair_ocr takes as a reason to leave a doubtful
// part number alone.
std::optional<ShapeCategory> category_by_shape(std::string_view part_number) {
  std::string up = text::ascii_upper(part_number);
  for (const Shape& s : SHAPES)
    if (std::string_view(up).starts_with(s.prefix)) return ShapeCategory{s.cat_key, s.subcat};
  return std::nullopt;
}

std::optional<std::string> find_maker(std::string_view line) {
  const MakerPatterns& pt = maker_patterns();
  // Only rows whose first word the line holds can match: most lines hold none.
  std::string lowered = text::ascii_lower(line);
  // The cheap needle test comes before the pattern, and the index leads back to the canonical name
  // in MAKERS.
  for (size_t i = 0; i < pt.rows.size(); ++i)
    if (lowered.find(pt.needles[i]) != std::string::npos && pt.rows[i].search(line))
      return std::string(MAKERS[i].name);
  // An unknown maker is returned as printed, not in the canonical form that the table rows give.
  if (auto m = pt.label.search(line)) return m->group(1);
  return std::nullopt;
}

std::optional<std::string> find_maker_misread(std::string_view printed) {
  std::string low = text::ascii_lower(text::trim(printed));
  // Serves as the threshold at first and then as the best score so far, so a later alias must at
  // least equal the best one to replace it.
  double best = 0.85;
  std::optional<std::string> found;
  for (const Maker& m : MAKERS) {
    // The unsigned parameter is needed: where char is signed, the bytes of Chinese text would be
    // negative and pass as ASCII.
    bool latin =
        std::all_of(m.alias.begin(), m.alias.end(), [](unsigned char c) { return c < 0x80; });
    // Short aliases are left out because in a few letters a single difference already weighs
    // heavily, and unrelated words come close by chance.
    if (!latin || m.alias.size() < 5) continue;
    double r = similarity_ratio(low, text::ascii_lower(m.alias));
    if (r >= best) {
      best = r;
      found = std::string(m.name);
    }
  }
  return found;
}

}  // namespace qb::warehouse::intake

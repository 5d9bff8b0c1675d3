#pragma once
// Photographed bag labels: the offline heuristics that read standard labels
// of chip resistors, capacitors, inductors and a few TVS, ESD, Zener and LDO
// parts, the marked text that carries the recognised lines of several photos
// ("【图N】" marker lines), and the distributor bar codes on the bags.
//
// The heuristics give up at the first doubt (no quantity, no package, several
// categories, values or models): such a label goes to the chat service.
// Everything here is a pure function; safe from any number of threads.

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "warehouse/intake/normalize.h"

namespace qb::warehouse::intake {

// Images per chat call of the OCR path.
inline constexpr std::size_t OCR_AI_BATCH_SIZE = 16;

// The non-empty parts joined by `sep` (the label readers build texts this way).
std::string join(const std::vector<std::string>& parts, std::string_view sep);

// The value of a three-digit EIA capacitance code ("104" -> "100nF", "105" ->
// "1uF", "475" -> "4.7uF", "220" -> "22pF"); empty text for anything else.
std::string capacitor_eia_value(std::string_view code);

struct LabelFields {
  std::string qty;
  std::string package;  // upper-cased
  std::string brand;    // a standard brand name, or empty
};

// The standard brand of the label heuristics whose keyword the text holds
// (caselessly: "厚声" or "UNI-ROYAL" give "UNI-ROYAL(厚声)"), or empty text.
std::string fast_ocr_brand(std::string_view text);

// Quantity, package and brand of one label's text, or nullopt when it names
// no quantity (after "QTY:", "TY:" or "数量") or no chip size or listed
// semiconductor package.
std::optional<LabelFields> fast_ocr_common_label_fields(std::string_view text);

// The item of a TVS/ESD/Zener/LDO label with exactly one known model, or
// nullopt. `source` is the image tag ("图3"), `raw_text` its lines.
std::optional<ParsedItem> fast_ocr_semiconductor_item(std::string_view source,
                                                      std::string_view raw_text);

// The item of a resistor, capacitor or inductor label that names exactly one
// such category and one value, or nullopt.
std::optional<ParsedItem> fast_ocr_passive_item(std::string_view source, std::string_view raw_text);

// One photo's lines in a marked text.
struct ImageText {
  std::string tag;  // "图N"
  std::vector<std::string> lines;
};

// The images of a marked text in marker order (lines before the first marker
// and "(无文字)" placeholders dropped), or nullopt when it has no marker line.
std::optional<std::vector<ImageText>> split_marked_text(std::string_view text);

// The chat prompt for one batch of images with text, given the category-tree
// text of their candidate categories.
std::string ocr_batch_prompt(const std::vector<ImageText>& images, const std::string& tree);

// What a distributor's bag code tells about the part inside.
struct BagCode {
  std::string maker_part;  // the maker's part number
  std::string qty;         // whole-number text
  std::string part;        // the distributor's or customer's part number
};

// Reads a distributor QR text ("{pbn:…,pc:C…,pm:<maker part>,qty:<n>,…}") or
// an ECIA/ANSI MH10.8.2 Data Matrix ("[)>" with 1P, Q and P fields); nullopt
// for any other code or one that names neither a maker part nor a quantity.
std::optional<BagCode> read_bag_code(std::string_view code);

// Lets each image's bag code win over its OCR text: the maker part number
// replaces the model (the name of a semiconductor item, the model at the end
// of a passive item's spec) and the code's quantity the quantity; the item's
// `from_code` names the fields so taken. An image with a readable code but no
// item gains one from the code. `codes` maps image tags to decoded texts.
void apply_bag_codes(std::vector<ParsedItem>& items,
                     const std::map<std::string, std::vector<std::string>>& codes);

}  // namespace qb::warehouse::intake

#pragma once
// A pull scanner over one XML part held in memory, for the workbook reader:
// it reports start tags, end tags and text in document order without building
// a tree, so a worksheet's cells become values in one pass over its bytes.
//
// It accepts what the reader accepted when it parsed parts as a tree
// (pugixml, default options plus whitespace kept as an element's only text):
// several top-level elements, text outside them ignored, comments and
// processing instructions skipped, CDATA sections as text, and the five named
// entities and numeric character references decoded (a reference to NUL, a
// surrogate or past U+10FFFF, which would cut the text short or make it
// invalid UTF-8, as U+FFFD). Whitespace-only text is
// reported only when it is an element's whole content (<t> </t>). A DOCTYPE,
// which no workbook part carries, is refused. Parsing stops at the first NUL
// byte, as a C string would. Not thread-safe; one scanner per part.

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qb::xml {

// Malformed XML. Carries no message: the caller names the part.
struct Malformed {};

struct Attribute {
  std::string_view name;  // as written, prefix included
  std::string_view raw;   // between the quotes, entities not yet decoded
};

// The part after the first colon of a qualified name ("x:c" -> "c").
std::string_view local_name(std::string_view name);

// `s == literal`, with the length known to the compiler.
template <size_t N>
bool is(std::string_view s, const char (&literal)[N]) {
  return s.size() == N - 1 && __builtin_memcmp(s.data(), literal, N - 1) == 0;
}

// Appends an attribute's value with entities decoded and each tab, line feed,
// carriage return (or CR LF pair) turned into one space.
void append_attribute(std::string& out, std::string_view raw);

// Appends text content with entities decoded and line ends made "\n"; CDATA
// content keeps entities as written.
void append_text(std::string& out, std::string_view raw, bool cdata);

// An integer attribute as the tree parser read it: leading whitespace, a
// sign, decimal or "0x" hex digits up to the first other character, clamped
// to the type's range; 0 when there are no digits.
int attribute_int(std::string_view value);
unsigned attribute_uint(std::string_view value);

class Scanner {
 public:
  enum class Event { kStart, kEnd, kText, kDone };

  // `xml` must be followed by a NUL (xml.data()[xml.size()] == '\0', as in
  // a std::string) and stay alive and unchanged while the scanner and the
  // views it hands out are used.
  explicit Scanner(std::string_view xml);

  // The next event; throws Malformed. A self-closing tag gives kStart then
  // kEnd. After kDone every call returns kDone.
  Event next();

  // kStart / kEnd: the element's name as written and its local part.
  std::string_view name() const { return name_; }
  std::string_view local() const { return local_; }
  // kStart: its attributes in document order.
  const std::vector<Attribute>& attributes() const { return attrs_; }
  // kText: the raw text (decode with append_text) and whether it needs
  // decoding at all; `cdata` for a CDATA section.
  std::string_view text() const { return text_; }
  bool text_plain() const { return text_plain_; }
  bool cdata() const { return cdata_; }
  // Open elements: 1 inside the first top-level element's start tag event,
  // 0 after its end. For kText, the depth of the element holding the text.
  size_t depth() const { return stack_.size(); }
  // True once a '<' was seen where it starts no tag (in a comment, CDATA,
  // processing instruction or attribute value) or the scan stopped at a NUL
  // before the end of the buffer: a raw count of tags may then disagree with
  // the elements reported.
  bool hidden_angle() const { return hidden_angle_; }

 private:
  struct Open {
    std::string_view name;
    std::string_view local;
    bool has_child;
  };
  // After '<': true with *e set when the tag makes an event, false for a
  // skipped comment or processing instruction.
  bool tag(Event* e);
  Event start_tag();
  Event end_tag();
  // Moves past the next `terminator`; false when the skipped text holds a CR.
  bool skip_to(std::string_view terminator);
  bool text_run();

  const char* p_;
  const char* end_;
  std::vector<Open> stack_;
  std::vector<Attribute> attrs_;
  std::string_view name_;
  std::string_view local_;
  std::string_view text_;
  bool text_plain_ = true;
  bool cdata_ = false;
  bool pending_end_ = false;  // a self-closing tag's end is still to come
  bool pop_pending_ = false;  // the element of the last kEnd is still open
  bool saw_element_ = false;
  bool done_ = false;
  bool hidden_angle_ = false;
};

}  // namespace qb::xml

/*
 * Turns a NUL-terminated XML buffer into start, end and text events, one per call to next(), and
 * decodes raw values on request. next() hands each '<' to tag(), which picks start_tag(),
 * end_tag() or a skip, and gives other input inside an element to text_run(). They all move the
 * shared cursor p_ and work on stack_, whose top is the innermost open element. Names, attributes
 * and text are handed out as undecoded views into the buffer, so callers pass values to
 * append_text, append_attribute or the integer parsers afterwards. A syntax error that the scanner
 * detects leaves next() as Malformed.
 */
#include "platform/xml_scan.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <cstring>

#include "platform/utf8.h"

namespace qb::xml {
namespace {

enum : unsigned char { kSpace = 1, kStart = 2, kName = 4 };

// XML names as the tree parser took them: a letter, '_', ':' or any byte of
// a multi-byte character first, then digits, '-' and '.' as well.
struct CharTable {
  // NUL keeps 0, so it is in no class, and the unbounded loops over is_space or is_name stop at
  // the buffer's terminator without an end check.
  unsigned char c[256] = {};
  constexpr CharTable() {
    for (int ch : {' ', '\t', '\n', '\r'}) c[ch] = kSpace;
    for (int ch = 0; ch < 256; ++ch) {
      bool start = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || ch == '_' || ch == ':' ||
                   ch >= 0x80;
      bool name = start || (ch >= '0' && ch <= '9') || ch == '-' || ch == '.';
      if (start) c[ch] |= kStart;
      if (name) c[ch] |= kName;
    }
  }
};
constexpr CharTable CHARS;

inline bool is_space(char ch) { return CHARS.c[static_cast<unsigned char>(ch)] & kSpace; }
inline bool is_start(char ch) { return CHARS.c[static_cast<unsigned char>(ch)] & kStart; }
inline bool is_name(char ch) { return CHARS.c[static_cast<unsigned char>(ch)] & kName; }

void append_code_point(std::string& out, uint32_t cp) {
  // A reference to NUL, a surrogate or past U+10FFFF names no character.
  if (cp == 0 || (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF) cp = 0xFFFD;
  text::append_utf8(out, cp);
}

// Decodes the reference at s[i] == '&' into `out` and returns the index to go
// on from. What is not a complete reference stays as written up to the first
// character that breaks it, and scanning resumes at that character.
size_t decode_reference(std::string& out, std::string_view s, size_t i) {
  size_t j = i + 1;
  // Reads past the end give NUL, which matches no digit, ';' or entity letter, so a reference cut
  // off by the end takes the incomplete path.
  auto at = [&](size_t k) { return k < s.size() ? s[k] : '\0'; };
  if (at(j) == '#') {
    uint32_t cp = 0;
    bool hex = at(j + 1) == 'x';
    j += hex ? 2 : 1;
    // No digits at all: "&#;" and "&#x;" are copied up to the ';', which the caller then copies as
    // ordinary text.
    if (at(j) == ';') {
      out.append(s.substr(i, j - i));
      return j;
    }
    for (;; ++j) {
      char ch = at(j);
      // Past U+10FFFF it stops growing, so a long run of digits cannot wrap
      // around to a character.
      if (ch >= '0' && ch <= '9') {
        // The largest value still extended is 0x10FFFF, and 0x10FFFF * 16 + 15 fits easily in 32
        // bits. Once past the limit cp stays there, and append_code_point turns it into U+FFFD.
        if (cp <= 0x10FFFF) cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(ch - '0');
      } else if (hex && (ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
        if (cp <= 0x10FFFF) cp = cp * 16 + static_cast<uint32_t>((ch | 0x20) - 'a' + 10);
      } else if (ch == ';') {
        append_code_point(out, cp);
        return j + 1;
      } else {
        out.append(s.substr(i, j - i));
        return j;
      }
    }
  }
  struct Named {
    std::string_view rest;  // after '&', ';' included
    char ch;
  };
  static constexpr Named NAMED[] = {
      {"lt;", '<'}, {"gt;", '>'}, {"amp;", '&'}, {"apos;", '\''}, {"quot;", '"'}};
  // The longest prefix of the text after '&' that some entity name starts
  // with; a whole name decodes.
  size_t best = 0;
  for (const Named& n : NAMED) {
    size_t k = 0;
    while (k < n.rest.size() && at(j + k) == n.rest[k]) ++k;
    if (k == n.rest.size()) {
      out += n.ch;
      return j + k;
    }
    // For "&amx", "amp;" matches 2 characters and "apos;" 1, so best is 2: "&am" is copied and
    // scanning goes on at 'x'. With no match only the '&' is copied, which still moves the caller
    // forward.
    best = std::max(best, k);
  }
  out.append(s.substr(i, 1 + best));
  return j + best;
}

template <bool kAttribute>
void append_decoded(std::string& out, std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    size_t run = i;
    while (run < s.size() && s[run] != '&' && s[run] != '\r' &&
           !(kAttribute && (s[run] == '\t' || s[run] == '\n'))) {
      ++run;
    }
    out.append(s.substr(i, run - i));
    i = run;
    if (i == s.size()) break;
    char ch = s[i];
    if (ch == '&') {
      // Decoded characters go straight to `out` and are not looked at again, so in an attribute
      // "&#10;" stays a line feed while a literal one becomes a space, and "&amp;lt;" gives
      // "&lt;".
      i = decode_reference(out, s, i);
    } else if (ch == '\r') {
      out += kAttribute ? ' ' : '\n';
      i += (i + 1 < s.size() && s[i + 1] == '\n') ? 2 : 1;
    } else {
      out += ' ';
      ++i;
    }
  }
}

// Works on the magnitude in unsigned arithmetic, where wrapping is defined, and applies sign and
// clamping at the end. `min_magnitude` is the size of the lowest allowed value: 0 for unsigned, so
// "-5" gives 0.
template <typename U>
U parse_integer(std::string_view v, U min_magnitude, U max) {
  size_t i = 0;
  while (i < v.size() && is_space(v[i])) ++i;
  bool negative = i < v.size() && v[i] == '-';
  if (i < v.size() && (v[i] == '-' || v[i] == '+')) ++i;
  U result = 0;
  bool overflow = false;
  if (i + 1 < v.size() && v[i] == '0' && (v[i + 1] | 0x20) == 'x') {
    i += 2;
    while (i < v.size() && v[i] == '0') ++i;
    size_t start = i;
    for (; i < v.size(); ++i) {
      char ch = v[i];
      if (ch >= '0' && ch <= '9') {
        result = result * 16 + static_cast<U>(ch - '0');
      } else if ((ch | 0x20) >= 'a' && (ch | 0x20) <= 'f') {
        result = result * 16 + static_cast<U>((ch | 0x20) - 'a' + 10);
      } else {
        break;
      }
    }
    overflow = i - start > sizeof(U) * 2;
  } else {
    while (i < v.size() && v[i] == '0') ++i;
    size_t start = i;
    for (; i < v.size() && v[i] >= '0' && v[i] <= '9'; ++i) {
      result = result * 10 + static_cast<U>(v[i] - '0');
    }
    static_assert(sizeof(U) == 4);
    size_t digits = i - start;
    // Ten digits starting with 1 to 3 fit in 32 bits. With a leading 4, 4000000000 to 4294967295
    // have bit 31 set, while 4294967296 to 4999999999 wrap to 0 to 705032703 and have it clear, so
    // that bit tells them apart.
    overflow = digits >= 10 &&
               !(digits == 10 && (v[start] < '4' || (v[start] == '4' && (result >> 31) != 0)));
  }
  if (negative) return (overflow || result > min_magnitude) ? 0 - min_magnitude : 0 - result;
  return (overflow || result > max) ? max : result;
}

}  // namespace

std::string_view local_name(std::string_view name) {
  size_t colon = name.find(':');
  return colon == std::string_view::npos ? name : name.substr(colon + 1);
}

void append_attribute(std::string& out, std::string_view raw) { append_decoded<true>(out, raw); }

void append_text(std::string& out, std::string_view raw, bool cdata) {
  if (!cdata) {
    append_decoded<false>(out, raw);
    return;
  }
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '\r') {
      out += raw[i];
    } else {
      out += '\n';
      if (i + 1 < raw.size() && raw[i + 1] == '\n') ++i;
    }
  }
}

int attribute_int(std::string_view value) {
  // Negating INT_MIN as an int would overflow; in unsigned arithmetic it gives 2147483648, one
  // more than INT_MAX.
  unsigned min_magnitude = 0u - static_cast<unsigned>(INT_MIN);
  return static_cast<int>(parse_integer<unsigned>(value, min_magnitude, INT_MAX));
}

unsigned attribute_uint(std::string_view value) {
  return parse_integer<unsigned>(value, 0, UINT_MAX);
}

Scanner::Scanner(std::string_view xml) : p_(xml.data()), end_(xml.data() + xml.size()) {
  if (xml.starts_with("\xEF\xBB\xBF")) p_ += 3;
  stack_.reserve(16);
}

Scanner::Event Scanner::next() {
  // A self-closing tag left its element on the stack, so its kEnd is made from there without
  // reading any input.
  if (pending_end_) {
    pending_end_ = false;
    pop_pending_ = true;
    name_ = stack_.back().name;
    local_ = stack_.back().local;
    return Event::kEnd;
  }
  // The pop waits for the call after kEnd, so during that event depth() still counts the ending
  // element.
  if (pop_pending_) {
    pop_pending_ = false;
    stack_.pop_back();
  }
  while (!done_) {
    if (*p_ == '\0') {
      if (p_ != end_) hidden_angle_ = true;
      // The end of input is accepted only with no element open and at least one seen, so an empty
      // part is malformed.
      if (!stack_.empty() || !saw_element_) throw Malformed{};
      done_ = true;
      break;
    }
    if (*p_ == '<') {
      ++p_;
      Event e;
      if (tag(&e)) return e;
      continue;
    }
    if (stack_.empty()) {
      // Text between top-level elements is not part of the document.
      while (*p_ != '\0' && *p_ != '<') ++p_;
      continue;
    }
    if (text_run()) return Event::kText;
  }
  return Event::kDone;
}

// Consumes up to the next '<' or NUL and reports whether the run is an event. Needs an open
// element, since it uses stack_.back(). In "<row> <c/> </row>" both blanks are dropped: the first
// is not followed by "</", the second comes after a child.
bool Scanner::text_run() {
  const char* start = p_;
  bool blank = true;
  bool plain = true;
  for (;; ++p_) {
    char ch = *p_;
    if (ch == '<' || ch == '\0') break;
    if (ch == '&' || ch == '\r') plain = false;
    if (blank && !is_space(ch)) blank = false;
  }
  // Whitespace between tags is layout, unless it is all an element holds.
  if (blank && !(p_[0] == '<' && p_[1] == '/' && !stack_.back().has_child)) return false;
  stack_.back().has_child = true;
  text_ = std::string_view(start, static_cast<size_t>(p_ - start));
  text_plain_ = plain;
  cdata_ = false;
  return true;
}

bool Scanner::tag(Event* e) {
  char ch = *p_;
  if (is_start(ch)) {
    *e = start_tag();
    return true;
  }
  if (ch == '/') {
    *e = end_tag();
    return true;
  }
  if (ch == '?') {
    ++p_;
    if (!is_start(*p_)) throw Malformed{};
    while (is_name(*p_)) ++p_;
    if (*p_ == '\0') throw Malformed{};
    skip_to("?>");
    return false;
  }
  if (ch != '!') throw Malformed{};
  if (p_[1] == '-' && p_[2] == '-') {
    p_ += 3;
    skip_to("-->");
    return false;
  }
  if (std::strncmp(p_ + 1, "[CDATA[", 7) == 0) {
    p_ += 8;
    const char* start = p_;
    bool plain = skip_to("]]>");
    if (stack_.empty()) return false;
    stack_.back().has_child = true;
    // p_ is already past "]]>", hence the 3. An empty section still gives kText, with an empty
    // view.
    text_ = std::string_view(start, static_cast<size_t>(p_ - 3 - start));
    text_plain_ = plain;
    cdata_ = true;
    *e = Event::kText;
    return true;
  }
  // DOCTYPE and the rest: no workbook part declares a document type.
  throw Malformed{};
}

bool Scanner::skip_to(std::string_view terminator) {
  bool plain = true;
  for (;; ++p_) {
    char ch = *p_;
    if (ch == '\0') throw Malformed{};
    if (ch == terminator[0] && std::strncmp(p_, terminator.data(), terminator.size()) == 0) break;
    if (ch == '<') hidden_angle_ = true;
    if (ch == '\r') plain = false;
  }
  p_ += terminator.size();
  return plain;
}

Scanner::Event Scanner::start_tag() {
  const char* start = p_;
  const char* local = start;
  for (; is_name(*p_); ++p_) {
    // Only the first colon moves `local`, as in local_name(): "a:b:c" gives "b:c".
    if (*p_ == ':' && local == start) local = p_ + 1;
  }
  name_ = std::string_view(start, static_cast<size_t>(p_ - start));
  local_ = std::string_view(local, static_cast<size_t>(p_ - local));
  attrs_.clear();
  bool self_closing = false;
  for (;;) {
    while (is_space(*p_)) ++p_;
    char ch = *p_;
    if (ch == '>') {
      ++p_;
      break;
    }
    if (ch == '/') {
      if (p_[1] != '>') throw Malformed{};
      p_ += 2;
      self_closing = true;
      break;
    }
    // An attribute must be set off from the name or the value before it.
    if (!is_start(ch) || !is_space(p_[-1])) throw Malformed{};
    const char* name = p_;
    while (is_name(*p_)) ++p_;
    std::string_view attr_name(name, static_cast<size_t>(p_ - name));
    while (is_space(*p_)) ++p_;
    if (*p_ != '=') throw Malformed{};
    ++p_;
    while (is_space(*p_)) ++p_;
    char quote = *p_;
    if (quote != '"' && quote != '\'') throw Malformed{};
    const char* value = ++p_;
    while (*p_ != quote) {
      if (*p_ == '\0') throw Malformed{};
      if (*p_ == '<') hidden_angle_ = true;
      ++p_;
    }
    attrs_.push_back({attr_name, std::string_view(value, static_cast<size_t>(p_ - value))});
    ++p_;
    if (is_start(*p_)) throw Malformed{};
  }
  // Must come before the push, while back() is still the parent; from here on blank text in the
  // parent is layout.
  if (!stack_.empty()) stack_.back().has_child = true;
  saw_element_ = true;
  stack_.push_back({name_, local_, false});
  pending_end_ = self_closing;
  return Event::kStart;
}

Scanner::Event Scanner::end_tag() {
  ++p_;
  const char* start = p_;
  while (is_name(*p_)) ++p_;
  std::string_view name(start, static_cast<size_t>(p_ - start));
  // Names are compared as written, prefix included: "</c>" does not close "<x:c>".
  if (stack_.empty() || name != stack_.back().name) throw Malformed{};
  while (is_space(*p_)) ++p_;
  if (*p_ != '>') throw Malformed{};
  ++p_;
  name_ = name;
  local_ = stack_.back().local;
  pop_pending_ = true;
  return Event::kEnd;
}

}  // namespace qb::xml

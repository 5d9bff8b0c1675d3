/*
 * Wraps the 8-bit PCRE2 library for searching and rewriting UTF-8 text. The constructor compiles a
 * pattern once; search, match and full_match differ only in the start offset and anchoring options
 * they hand to run(), which copies PCRE2's offsets into a Match. find_all() calls run()
 * repeatedly, replace_fn() stitches output from its matches, and replace_n() and replace() add
 * template expansion on top. Offsets are in bytes, and a pattern that fails to compile or a failed
 * match throws, while no match is an empty optional.
 */
#include "platform/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include "platform/error.h"

namespace qb::re {

// Tells a group that took no part from one that matched empty text, since group() answers "" for
// both.
bool Match::matched(size_t i) const {
  return i < spans_.size() && spans_[i].first != std::string_view::npos;
}

std::string Match::group(size_t i) const { return i < texts_.size() ? texts_[i] : std::string(); }

size_t Match::start(size_t i) const {
  return i < spans_.size() ? spans_[i].first : std::string_view::npos;
}

size_t Match::end(size_t i) const {
  return i < spans_.size() ? spans_[i].second : std::string_view::npos;
}

struct Regex::Impl {
  pcre2_code* code = nullptr;
  // Also runs when the constructor throws after a failed compile; freeing a null code does
  // nothing.
  ~Impl() { pcre2_code_free(code); }
};

Regex::Regex(std::string_view pattern, uint32_t flags) : impl_(std::make_unique<Impl>()) {
  // UCP makes classes such as \w and \d follow Unicode properties. MATCH_INVALID_UTF lets a
  // subject with broken bytes be searched instead of ending in a UTF error, which run() would
  // throw.
  uint32_t options = PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF;
  if (flags & kIgnoreCase) options |= PCRE2_CASELESS;
  int error = 0;
  PCRE2_SIZE offset = 0;
  impl_->code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options,
                              &error, &offset, nullptr);
  if (impl_->code == nullptr) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(error, msg, sizeof msg);
    throw failure("正则表达式错误: " + std::string(reinterpret_cast<char*>(msg)) + " @" +
                  std::to_string(offset));
  }
  // JIT is an optimisation only: without it the interpreter gives the same
  // results.
  pcre2_jit_compile(impl_->code, PCRE2_JIT_COMPLETE);
}

// These are defaulted here because destroying impl_ needs the complete Impl type.
Regex::~Regex() = default;
Regex::Regex(Regex&&) noexcept = default;
Regex& Regex::operator=(Regex&&) noexcept = default;

std::optional<Match> Regex::run(std::string_view subject, size_t pos, uint32_t options) const {
  // An offset equal to the size is allowed, as an empty match can sit at the very end.
  if (pos > subject.size()) return std::nullopt;
  // Match data per call keeps one Regex usable from many threads.
  std::unique_ptr<pcre2_match_data, decltype(&pcre2_match_data_free)> data(
      pcre2_match_data_create_from_pattern(impl_->code, nullptr), &pcre2_match_data_free);
  if (!data) throw failure("正则匹配内存不足");
  int rc = pcre2_match(impl_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(),
                       pos, options, data.get(), nullptr);
  if (rc == PCRE2_ERROR_NOMATCH) return std::nullopt;
  if (rc < 0) {
    PCRE2_UCHAR msg[256];
    pcre2_get_error_message(rc, msg, sizeof msg);
    throw failure("正则匹配失败: " + std::string(reinterpret_cast<char*>(msg)));
  }
  // The count covers group 0 and every group in the pattern, so group numbers stay valid indexes
  // even when some took no part.
  uint32_t count = pcre2_get_ovector_count(data.get());
  PCRE2_SIZE* ov = pcre2_get_ovector_pointer(data.get());
  Match m;
  m.subject_ = subject;
  m.spans_.reserve(count);
  m.texts_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    size_t s = ov[2 * i], e = ov[2 * i + 1];
    // rc is one more than the highest group that matched. For (a)|(b), the subject "a" gives rc 2,
    // so group 2 is blank; "b" gives rc 3 with group 1 unset.
    if (s == PCRE2_UNSET || i >= static_cast<uint32_t>(rc)) {
      m.spans_.emplace_back(std::string_view::npos, std::string_view::npos);
      m.texts_.emplace_back();
    } else {
      m.spans_.emplace_back(s, e);
      m.texts_.emplace_back(subject.substr(s, e - s));
    }
  }
  return m;
}

std::optional<Match> Regex::search(std::string_view subject, size_t pos) const {
  return run(subject, pos, 0);
}

std::optional<Match> Regex::match(std::string_view subject) const {
  return run(subject, 0, PCRE2_ANCHORED);
}

std::optional<Match> Regex::full_match(std::string_view subject) const {
  // Anchoring the end inside the matcher makes it try other alternatives: a|ab fully matches "ab",
  // whereas match() would stop after "a".
  return run(subject, 0, PCRE2_ANCHORED | PCRE2_ENDANCHORED);
}

namespace {

// Byte offset of the next code point after `pos` (an invalid byte counts as
// one).
size_t next_char(std::string_view s, size_t pos) {
  ++pos;
  while (pos < s.size() && (static_cast<unsigned char>(s[pos]) & 0xC0) == 0x80) ++pos;
  return pos;
}

// Appends repl to out with its escapes resolved. A backslash that starts no known escape, or ends
// the template, is kept as text.
void expand_template(std::string_view repl, const Match& m, std::string& out) {
  for (size_t i = 0; i < repl.size(); ++i) {
    char c = repl[i];
    if (c != '\\' || i + 1 == repl.size()) {
      out += c;
      continue;
    }
    char n = repl[i + 1];
    if (n >= '0' && n <= '9') {
      size_t g = static_cast<size_t>(n - '0');
      i += 1;
      // Takes up to two digits, so \12 means group 12; group 1 followed by a "2" is written
      // \g<1>2.
      if (i + 1 < repl.size() && repl[i + 1] >= '0' && repl[i + 1] <= '9') {
        g = g * 10 + static_cast<size_t>(repl[i + 1] - '0');
        i += 1;
      }
      out += m.group(g);
    } else if (n == 'g' && i + 2 < repl.size() && repl[i + 2] == '<') {
      size_t close = repl.find('>', i + 3);
      if (close == std::string_view::npos) {
        out += c;
        continue;
      }
      size_t g = 0;
      for (size_t k = i + 3; k < close; ++k) {
        if (repl[k] < '0' || repl[k] > '9') throw failure("正则替换模板错误");
        g = g * 10 + static_cast<size_t>(repl[k] - '0');
      }
      out += m.group(g);
      i = close;
    } else if (n == '\\') {
      out += '\\';
      i += 1;
    } else if (n == 'n') {
      out += '\n';
      i += 1;
    } else if (n == 't') {
      out += '\t';
      i += 1;
    } else {
      out += c;
    }
  }
}

}  // namespace

// Collects matches left to right without overlap. For a* on "baa" it gives "" at 0, then the retry
// at 0 fails and pos moves to 1, then "aa" at 1 to 3, then "" at 3, where the failed retry ends
// the loop.
std::vector<Match> Regex::find_all(std::string_view subject) const {
  std::vector<Match> out;
  size_t pos = 0;
  bool after_empty = false;
  while (pos <= subject.size()) {
    std::optional<Match> m;
    if (after_empty) {
      // After an empty match the next one may not be empty at the same place.
      m = run(subject, pos, PCRE2_NOTEMPTY_ATSTART | PCRE2_ANCHORED);
      if (!m) {
        if (pos >= subject.size()) break;
        pos = next_char(subject, pos);
        after_empty = false;
        continue;
      }
    } else {
      m = run(subject, pos, 0);
      if (!m) break;
    }
    pos = m->end();
    after_empty = m->start() == m->end();
    out.push_back(std::move(*m));
  }
  return out;
}

std::string Regex::replace_fn(std::string_view subject,
                              const std::function<std::string(const Match&)>& fn,
                              size_t count) const {
  std::string out;
  size_t last = 0, done = 0;
  for (const Match& m : find_all(subject)) {
    // A count of 0 means no limit.
    if (count != 0 && done == count) break;
    out.append(subject.substr(last, m.start() - last));
    out += fn(m);
    last = m.end();
    ++done;
  }
  // Adds the tail after the last replaced match, or the whole subject when nothing was replaced.
  out.append(subject.substr(last));
  return out;
}

std::pair<std::string, size_t> Regex::replace_n(std::string_view subject, std::string_view repl,
                                                size_t count) const {
  size_t done = 0;
  std::string out = replace_fn(
      subject,
      [&](const Match& m) {
        // replace_fn() calls this once per match it replaces, so done is the number of
        // replacements made.
        ++done;
        std::string r;
        expand_template(repl, m, r);
        return r;
      },
      count);
  return {std::move(out), done};
}

std::string Regex::replace(std::string_view subject, std::string_view repl, size_t count) const {
  return replace_n(subject, repl, count).first;
}

}  // namespace qb::re

#pragma once
// Regular expressions on PCRE2 with Unicode semantics: \d, \w, \s
// and \b are Unicode-aware (full-width digits are digits, Chinese characters
// are word characters, U+3000 is white space), case-insensitive matching uses
// Unicode simple case folding, and look-behind/look-ahead are supported
// (look-behind must be of fixed length). Subjects that are not valid UTF-8
// never fail: invalid bytes simply match nothing.
//
// Offsets are byte offsets into the UTF-8 subject. A Regex is compiled once and
// is immutable afterwards; one instance may be used from any number of threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qb::re {

enum Flags : uint32_t {
  kNone = 0,
  kIgnoreCase = 1,
};

// One successful match. Group 0 is the whole match; a group that did not take
// part in the match reports matched(i) == false and an empty text.
class Match {
 public:
  size_t groups() const { return spans_.size(); }  // including group 0
  bool matched(size_t i) const;
  std::string group(size_t i = 0) const;
  size_t start(size_t i = 0) const;  // npos when the group did not match
  size_t end(size_t i = 0) const;    // npos when the group did not match

 private:
  friend class Regex;
  std::string_view subject_;  // only valid while the subject lives
  std::vector<std::pair<size_t, size_t>> spans_;
  std::vector<std::string> texts_;
};

class Regex {
 public:
  // Throws qb::Error (failure) when the pattern does not compile.
  explicit Regex(std::string_view pattern, uint32_t flags = kNone);
  ~Regex();
  Regex(Regex&&) noexcept;
  Regex& operator=(Regex&&) noexcept;
  Regex(const Regex&) = delete;
  Regex& operator=(const Regex&) = delete;

  // First match anywhere at or after byte `pos`.
  std::optional<Match> search(std::string_view subject, size_t pos = 0) const;
  // A match that starts at the beginning of the subject.
  std::optional<Match> match(std::string_view subject) const;
  // A match that covers the whole subject.
  std::optional<Match> full_match(std::string_view subject) const;
  // Non-overlapping matches from left to right; an empty match may follow a
  // non-empty one directly (at the position where that one ended).
  std::vector<Match> find_all(std::string_view subject) const;

  // Replaces the first `count` matches (every match when count is 0). The
  // template may refer to groups as \1..\99 or \g<N>; \\ is a back-slash, \n
  // and \t are line feed and tab; a group that did not match inserts nothing.
  std::string replace(std::string_view subject, std::string_view repl, size_t count = 0) const;
  // As replace, also returning how many matches were replaced.
  std::pair<std::string, size_t> replace_n(std::string_view subject, std::string_view repl,
                                           size_t count = 0) const;
  // As replace, with the replacement computed from each match.
  std::string replace_fn(std::string_view subject,
                         const std::function<std::string(const Match&)>& fn,
                         size_t count = 0) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::optional<Match> run(std::string_view subject, size_t pos, uint32_t options) const;
};

}  // namespace qb::re

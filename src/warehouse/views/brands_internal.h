#pragma once
// The brand-key rules of brands.cc, here so that their tests can name them;
// not for other modules.

#include <string>
#include <string_view>

namespace qb::warehouse::brands::key_rules {

// The variant lower-cased with every character other than a-z and 0-9
// removed; "" for a variant without ASCII letters or digits.
std::string norm_key(std::string_view variant);

// The untrimmed inside of the first pair of parentheses (ASCII or full-width,
// in any mix) that holds no parenthesis and at least one CJK ideograph
// (U+4E00..U+9FFF); "" when there is none.
std::string zh_comment(std::string_view variant);

// The Chinese name a variant writes before parentheses that hold its Latin
// name: "国巨(Yageo)" and "国巨（YAGEO）" give "国巨" (trimmed). "" when the
// part before holds an ASCII letter or digit or no CJK ideograph, when the
// parentheses hold no ASCII letter or digit, or when anything follows them.
std::string zh_name(std::string_view variant);

}  // namespace qb::warehouse::brands::key_rules

#pragma once
// Arithmetic on stock quantities, which hand-edited sheets may push to the
// limits of long long.

#include <limits>

namespace qb {

// a + b, held at the nearest limit instead of overflowing.
inline long long saturating_add(long long a, long long b) {
  long long sum = 0;
  if (!__builtin_add_overflow(a, b, &sum)) return sum;
  return b < 0 ? std::numeric_limits<long long>::min() : std::numeric_limits<long long>::max();
}

}  // namespace qb

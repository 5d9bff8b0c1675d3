#pragma once
// The longest line the ledger holds.

#include <cstddef>

namespace qb::warehouse::ledger {

// No record longer than this (as one JSON line) is ever written: append and
// append_records throw qb::Error (kBadInput) and write nothing. A longer line
// found in the file is skipped by the backward readers like an unreadable one,
// without being held in memory.
inline constexpr size_t MAX_LINE_BYTES = 4 * 1024 * 1024;

}  // namespace qb::warehouse::ledger

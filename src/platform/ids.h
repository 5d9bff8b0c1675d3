#pragma once
// Record ids and timestamps shared by the journals, the snapshots and the BOM
// lists. Ids come from 16 random bytes (getrandom) laid out as a version-4
// UUID; times are the local wall clock read through the C library.

#include <ctime>
#include <optional>
#include <string>
#include <string_view>

namespace qb {

// 32 lowercase hex digits of a new version-4 UUID (no dashes). Throws
// qb::Error (kFailure) when the system cannot supply random bytes.
std::string uuid4_hex();

// `prefix` followed by the first 12 hex digits of a new version-4 UUID:
// "ledger-3f2a9c0b1d4e", "undo-…".
std::string short_id(std::string_view prefix);

// `t` as local time in a strftime format ("%Y-%m-%d %H:%M:%S").
std::string local_time_text(std::time_t t, const char* format);

// Now as local time in a strftime format.
std::string local_now_text(const char* format);

// `t` as local time with its UTC offset: "2026-03-01T14:05:09+08:00".
std::string local_iso_with_offset(std::time_t t);
std::string local_now_iso_with_offset();

// Reads `text` in a strftime-style format as local time; nullopt when the
// whole text does not match.
std::optional<std::tm> parse_local_time(std::string_view text, const char* format);

}  // namespace qb

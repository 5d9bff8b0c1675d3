#pragma once
// JSON-lines files (one object per line): reading that skips blank and
// unreadable lines, single-write appends, and whole-file rewrites that go
// through write_file_atomic. Callers serialise writers with DataDirLock.

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "platform/json.h"

namespace qb::jsonl {

namespace fs = std::filesystem;

// One non-blank line as found in the file: its text (without the newline)
// and, when the line is a JSON object, that object. `changed` tells rewrite()
// to write the line from `object` instead of keeping its text.
struct Line {
  std::string text;
  std::optional<Json> object;
  bool changed = false;
};

// Every non-blank line in file order; no file gives an empty list.
std::vector<Line> read_lines(const fs::path& path);

// The objects of read_lines, in file order (unreadable lines left out).
std::vector<Json> read_objects(const fs::path& path);

// Appends `object` as one line with one write. When the file's last line lacks
// its newline (an append cut short by a full disk), a newline goes first so
// the new record does not fuse with the broken one. Throws qb::Error on I/O.
void append(const fs::path& path, const Json& object);

// Appends every object, one line each, with one write (same newline repair).
void append_all(const fs::path& path, const std::vector<Json>& objects);

// Replaces the file with these lines, each followed by "\n": a line is written
// from `object` when `changed`, otherwise its text is kept byte for byte (so
// unreadable lines and untouched records survive as they were). Atomic: on
// failure the old file is left whole and qb::Error is thrown.
void rewrite(const fs::path& path, const std::vector<Line>& lines);

// The text form of a value as the journals compare and key it: text as is,
// null as "", whole numbers in decimal, other numbers in shortest form with a
// ".0" kept on whole floats (3.0 -> "3.0"), booleans "True"/"False", lists
// and objects as compact JSON.
std::string text_of(const Json& value);

}  // namespace qb::jsonl

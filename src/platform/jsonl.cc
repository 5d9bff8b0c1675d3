/*
 * Reads JSON-lines files into Line records and writes them back, by appending or by replacing the
 * whole file. read_lines keeps the text of lines that do not parse, so a caller can mark some
 * lines changed and hand the full list to rewrite without losing the others. read_objects drops
 * such lines, so its result is not enough for a rewrite.
 */
#include "platform/jsonl.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <cmath>

#include "platform/atomic_file.h"

namespace qb::jsonl {
namespace {

bool blank(const std::string& s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\r' && c != '\n' && c != '\f' && c != '\v') return false;
  }
  return true;
}

bool ends_without_newline(const fs::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  // A file that cannot be opened, such as one not yet created, is reported as needing no repair.
  if (fd < 0) return false;
  bool missing = false;
  off_t size = ::lseek(fd, 0, SEEK_END);
  if (size > 0) {
    char last = '\n';
    if (::pread(fd, &last, 1, size - 1) == 1) missing = last != '\n';
  }
  ::close(fd);
  return missing;
}

}  // namespace

std::vector<Line> read_lines(const fs::path& path) {
  std::vector<Line> out;
  std::optional<std::string> content = read_file(path);
  if (!content) return out;
  size_t pos = 0;
  const std::string& all = *content;
  while (pos < all.size()) {
    size_t nl = all.find('\n', pos);
    size_t end = nl == std::string::npos ? all.size() : nl;
    std::string text = all.substr(pos, end - pos);
    // Without a final newline this becomes size + 1, which ends the loop after the last piece.
    pos = end + 1;
    if (!text.empty() && text.back() == '\r') text.pop_back();
    if (blank(text)) continue;
    Line line{std::move(text), std::nullopt, false};
    try {
      // With exceptions turned off, a syntax error comes back as a discarded value, which the next
      // test filters out along with arrays and scalars.
      Json value = Json::parse(line.text, nullptr, false);
      if (!value.is_discarded() && value.is_object()) line.object = std::move(value);
    } catch (const Json::exception&) {
      // Unreadable: kept as text only.
    }
    out.push_back(std::move(line));
  }
  return out;
}

std::vector<Json> read_objects(const fs::path& path) {
  std::vector<Json> out;
  for (Line& line : read_lines(path)) {
    if (line.object) out.push_back(std::move(*line.object));
  }
  return out;
}

void append(const fs::path& path, const Json& object) { append_all(path, {object}); }

void append_all(const fs::path& path, const std::vector<Json>& objects) {
  if (objects.empty()) return;
  std::string lines = ends_without_newline(path) ? "\n" : "";
  for (const Json& object : objects) {
    // Compares addresses, not values, so two equal records still get a newline between them.
    if (&object != &objects.front()) lines += '\n';
    lines += dump_json(object);
  }
  append_line(path, lines);
}

void rewrite(const fs::path& path, const std::vector<Line>& lines) {
  std::string content;
  for (const Line& line : lines) {
    // A line marked changed but holding no object falls back to its text.
    if (line.changed && line.object) {
      content += dump_json(*line.object);
    } else {
      content += line.text;
    }
    content += '\n';
  }
  write_file_atomic(path, content);
}

std::string text_of(const Json& value) {
  switch (value.type()) {
    case Json::value_t::string:
      return value.get<std::string>();
    case Json::value_t::null:
    case Json::value_t::discarded:
      return "";
    case Json::value_t::boolean:
      return value.get<bool>() ? "True" : "False";
    case Json::value_t::number_integer:
      return std::to_string(value.get<long long>());
    case Json::value_t::number_unsigned:
      // Kept apart from the signed case so that values above the long long maximum print
      // correctly.
      return std::to_string(value.get<unsigned long long>());
    case Json::value_t::number_float: {
      double d = value.get<double>();
      char buf[64];
      auto res = std::to_chars(buf, buf + sizeof buf, d);
      std::string out(buf, res.ptr);
      // The shortest form of 3.0 is "3", which gains ".0"; "1e+30" already shows it is a float,
      // and infinities and NaN are left as they are.
      if (std::isfinite(d) && out.find_first_of(".eE") == std::string::npos) out += ".0";
      return out;
    }
    default:
      return dump_json(value);
  }
}

}  // namespace qb::jsonl

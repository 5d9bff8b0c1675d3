/*
 * Reads legacy workbooks by running a helper program and decoding the JSON it prints.
 * read_workbook finds the helper, passes it the file and both caps, and gives its output to
 * decode_result. The encode functions produce the two shapes decode_result accepts, sheets or an
 * error, so both sides must change together.
 */
#include "platform/xls.h"

#include <chrono>
#include <system_error>

#include "platform/error.h"
#include "platform/subprocess.h"

namespace qb::xls {
namespace {

Error unreadable(const fs::path& path, int code) {
  return failure("无法读取 xls 文件（错误 " + std::to_string(code) + "）: " + path.string());
}

}  // namespace

// A program at /usr/bin/app looks for /usr/bin/quillbin-xls first, then
// /usr/libexec/quillbin/quillbin-xls. The fallback is returned without a check; read_workbook
// tests that it exists.
fs::path helper_path() {
  std::error_code ec;
  const fs::path exe_dir = fs::read_symlink("/proc/self/exe", ec).parent_path();
  const fs::path beside = exe_dir / "quillbin-xls";
  if (fs::exists(beside, ec)) return beside;
  return exe_dir.parent_path() / "libexec" / "quillbin" / "quillbin-xls";
}

std::string encode_result(const std::vector<Sheet>& sheets) {
  Json out = Json::array();
  for (const Sheet& sheet : sheets)
    out.push_back(Json{{"title", sheet.title}, {"rows", sheet.rows}});
  return dump_json(Json{{"sheets", std::move(out)}});
}

// Only the message and whether the kind is kBadInput survive; decode_result turns every other kind
// into a plain failure.
std::string encode_error(const Error& error) {
  return dump_json(
      Json{{"error", error.what()}, {"bad_input", error.kind() == ErrorKind::kBadInput}});
}

std::vector<Sheet> decode_result(const std::string& out, const fs::path& path) {
  // With exceptions off, broken JSON yields a discarded value, which is no object and so ends as
  // unreadable.
  Json answer = Json::parse(out, nullptr, false);
  if (!answer.is_object()) throw unreadable(path, -1);
  if (answer.contains("error") && answer["error"].is_string()) {
    std::string message = answer["error"].get<std::string>();
    bool bad = answer.value("bad_input", false);
    throw bad ? bad_input(message) : failure(message);
  }
  if (!answer.contains("sheets") || !answer["sheets"].is_array()) throw unreadable(path, -1);
  std::vector<Sheet> sheets;
  for (const Json& s : answer["sheets"]) {
    if (!s.is_object() || !s.contains("title") || !s["title"].is_string() || !s.contains("rows") ||
        !s["rows"].is_array()) {
      throw unreadable(path, -1);
    }
    Sheet sheet;
    sheet.title = s["title"].get<std::string>();
    for (const Json& row : s["rows"]) {
      if (!row.is_array()) throw unreadable(path, -1);
      sheet.rows.emplace_back(row.begin(), row.end());
    }
    sheets.push_back(std::move(sheet));
  }
  return sheets;
}

std::vector<Sheet> read_workbook(const fs::path& path, size_t max_rows, size_t max_cells) {
  const fs::path helper = helper_path();
  std::error_code ec;
  if (!fs::exists(helper, ec)) throw failure("缺少 xls 读取程序: " + helper.string());
  RunOptions options;
  options.time_limit = std::chrono::seconds(60);
  RunResult run = run_process({helper.string(), fs::absolute(path).string(),
                               std::to_string(max_rows), std::to_string(max_cells)},
                              options);
  // A crash (or a sanitizer's report) inside the library ends the helper,
  // not us: the file is then as unreadable as any damaged one.
  if (run.timed_out || run.exit_code != 0) throw unreadable(path, -1);
  return decode_result(run.out, path);
}

}  // namespace qb::xls

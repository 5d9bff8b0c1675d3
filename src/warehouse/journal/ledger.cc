#include "warehouse/journal/ledger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <set>

#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/ids.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "warehouse/journal/ledger_cap.h"
#include "warehouse/store/quantity.h"

namespace qb::warehouse::ledger {
namespace {

Json status_of_details(const Json& details) {
  size_t total = 0, undone = 0;
  if (details.is_array()) {
    for (const Json& d : details) {
      ++total;
      if (d.is_object() && d.contains("status") && d["status"] == STATUS_UNDONE) ++undone;
    }
  }
  if (total > 0 && undone == total) return STATUS_UNDONE;
  if (undone > 0) return STATUS_PARTIAL;
  return STATUS_NORMAL;
}

// Reads the file, lets `change` edit matching records, rewrites when any
// changed. Returns whether a record matched and `change` reported a change.
template <typename Change>
bool update_records(const fs::path& data_dir, std::string_view record_id, Change change) {
  DataDirLock lock(data_dir);
  fs::path path = ledger_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  std::vector<jsonl::Line> lines = jsonl::read_lines(path);
  bool any = false;
  for (jsonl::Line& line : lines) {
    if (!line.object) continue;
    auto id = line.object->find("record_id");
    if (id == line.object->end() || !id->is_string() || id->get<std::string>() != record_id) {
      continue;
    }
    if (change(*line.object)) {
      line.changed = true;
      any = true;
    }
  }
  if (any) jsonl::rewrite(path, lines);
  return any;
}

std::string day_of(const Json& record) {
  auto it = record.find("time");
  if (it == record.end()) return "";
  std::string t = jsonl::text_of(*it);
  // The first ten characters are ASCII for every time we write.
  return text::take(t, 10);
}

bool looks_like_day(const std::string& day) {
  if (day.size() != 10 || day[4] != '-' || day[7] != '-') return false;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (day[i] < '0' || day[i] > '9') return false;
  }
  return true;
}

// Lines of a file from a given offset backwards, newest first, reading the
// file in blocks so that the cost follows the lines taken, not the file size.
// A line is put together once from the blocks it spans, so a long line costs
// its length, not its length times its blocks. A line longer than
// MAX_LINE_BYTES is given as "" (readers skip it) without being held.
class ReverseLines {
 public:
  ReverseLines(int fd, off_t end) : fd_(fd), buf_off_(end) {}

  // The next line going backwards (without its newline) and the offset where
  // it starts; false once the start of the file is passed.
  bool next(std::string& line, off_t& start) {
    for (;;) {
      size_t content_end = buf_.size();
      if (trailing_newline_ && content_end > 0 && buf_.back() == '\n') --content_end;
      size_t nl = content_end == 0 ? std::string::npos : buf_.rfind('\n', content_end - 1);
      if (nl != std::string::npos) {
        take(line, nl + 1, content_end);
        start = buf_off_ + static_cast<off_t>(nl + 1);
        buf_.resize(nl + 1);
        trailing_newline_ = true;
        return true;
      }
      if (buf_off_ == 0) {
        if (done_) return false;
        done_ = true;
        take(line, 0, content_end);
        start = 0;
        buf_.clear();
        return true;
      }
      // No line start in what is left of this block: keep it as a piece of
      // the line and read the block before it.
      keep_piece(0, content_end);
      // The block before ends right where this line (or its separator) starts.
      if (!buf_.empty()) trailing_newline_ = false;
      off_t chunk = std::min<off_t>(kBlock, buf_off_);
      buf_.assign(static_cast<size_t>(chunk), '\0');
      ssize_t got = ::pread(fd_, buf_.data(), buf_.size(), buf_off_ - chunk);
      if (got != chunk) {
        // The file shrank under us (a rewrite replaced it): stop here.
        buf_off_ = 0;
        done_ = true;
        return false;
      }
      buf_off_ -= chunk;
    }
  }

 private:
  void keep_piece(size_t from, size_t to) {
    if (to == from) return;
    piece_bytes_ += to - from;
    if (oversized_ || piece_bytes_ > MAX_LINE_BYTES) {
      oversized_ = true;
      pieces_.clear();
      return;
    }
    pieces_.emplace_back(buf_, from, to - from);
  }

  // The line made of buf_[from, to) followed by the kept pieces, newest last.
  void take(std::string& line, size_t from, size_t to) {
    if (oversized_ || piece_bytes_ + (to - from) > MAX_LINE_BYTES) {
      line.clear();
    } else {
      line.assign(buf_, from, to - from);
      for (auto it = pieces_.rbegin(); it != pieces_.rend(); ++it) line += *it;
    }
    pieces_.clear();
    piece_bytes_ = 0;
    oversized_ = false;
  }

  static constexpr off_t kBlock = 64 * 1024;
  int fd_;
  off_t buf_off_;                    // file offset of buf_[0]
  std::string buf_;                  // bytes [buf_off_, start of the kept pieces)
  std::vector<std::string> pieces_;  // later parts of the current line, newest first
  size_t piece_bytes_ = 0;
  bool oversized_ = false;
  bool trailing_newline_ = true;
  bool done_ = false;
};

class FileHandle {
 public:
  explicit FileHandle(const fs::path& path) : fd_(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {}
  ~FileHandle() {
    if (fd_ >= 0) ::close(fd_);
  }
  FileHandle(const FileHandle&) = delete;
  FileHandle& operator=(const FileHandle&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

std::string record_id_of(const Json& record) {
  auto it = record.find("record_id");
  return it != record.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Where the line of the record named by a page cursor starts: "{offset}:{id}"
// as load_page hands it out, checked against the file (a rewrite may have
// moved the line), or a bare record id, looked for from the end.
std::optional<off_t> cursor_offset(int fd, off_t size, std::string_view cursor) {
  std::string id(cursor);
  size_t colon = cursor.find(':');
  if (colon != std::string_view::npos) {
    id = std::string(cursor.substr(colon + 1));
    long long offset = -1;
    auto [p, ec] = std::from_chars(cursor.data(), cursor.data() + colon, offset);
    if (ec == std::errc() && p == cursor.data() + colon && offset >= 0 && offset < size) {
      std::string expected = "{\"record_id\":\"" + id + "\"";
      std::string head(expected.size(), '\0');
      if (::pread(fd, head.data(), head.size(), offset) == static_cast<ssize_t>(head.size()) &&
          head == expected && (offset == 0 || [&] {
            char before = 0;
            return ::pread(fd, &before, 1, offset - 1) == 1 && before == '\n';
          }())) {
        return static_cast<off_t>(offset);
      }
    }
  }
  if (id.empty()) return std::nullopt;
  std::string needle = "\"record_id\":\"" + id + "\"";
  ReverseLines lines(fd, size);
  std::string line;
  off_t start = 0;
  while (lines.next(line, start)) {
    if (line.find(needle) == std::string::npos) continue;
    Json value = Json::parse(line, nullptr, false);
    if (!value.is_discarded() && value.is_object() && record_id_of(value) == id) return start;
  }
  return std::nullopt;
}

}  // namespace

fs::path ledger_path(const fs::path& data_dir) { return data_dir / LEDGER_NAME; }

Json make_record(std::string_view action, const Json& details, const AppendOptions& options) {
  long long total = 0;
  if (details.is_array()) {
    for (const Json& d : details) {
      if (!d.is_object()) continue;
      auto it = d.find("delta");
      if (it != d.end()) total = quantity::add(total, quantity::read_whole(*it).value_or(0));
    }
  }
  bool local = options.origin == "local";
  Json record = Json::object();
  record["record_id"] = short_id("ledger-");
  record["time"] = local_now_iso_with_offset();
  record["action"] = std::string(action);
  record["operator"] = options.operator_name;
  record["reason"] = options.reason;
  record["source"] = options.source;
  record["undo_id"] = options.undo_id;
  record["event_id"] = jsonl::text_of(options.event_id);
  record["origin"] = local ? "local" : "remote";
  record["sync_status"] = local ? "pending" : "remote";
  record["total_delta"] = total;
  record["details"] = details.is_null() ? Json::array() : details;
  return record;
}

void append_record(const fs::path& data_dir, const Json& record) {
  append_records(data_dir, {record});
}

void append_records(const fs::path& data_dir, const std::vector<Json>& records) {
  for (const Json& record : records) {
    // A line this long would make every later read of the history slow.
    if (dump_json(record).size() > MAX_LINE_BYTES) {
      throw bad_input("账本记录过大（超过 " + std::to_string(MAX_LINE_BYTES / (1024 * 1024)) +
                      " MB），未写入账本");
    }
  }
  DataDirLock lock(data_dir);
  fs::create_directories(data_dir);
  jsonl::append_all(ledger_path(data_dir), records);
}

Json append(const fs::path& data_dir, std::string_view action, const Json& details,
            const AppendOptions& options) {
  // Stamped under the lock so that file order stays time order.
  DataDirLock lock(data_dir);
  Json record = make_record(action, details, options);
  append_record(data_dir, record);
  return record;
}

namespace {

AppendOptions local_options(std::string_view reason, std::string_view source,
                            std::string_view undo_id) {
  AppendOptions options;
  options.reason = reason;
  options.source = source;
  options.undo_id = undo_id;
  return options;
}

}  // namespace

Json make_record(std::string_view action, const Json& details, std::string_view reason,
                 std::string_view source, std::string_view undo_id) {
  return make_record(action, details, local_options(reason, source, undo_id));
}

Json append(const fs::path& data_dir, std::string_view action, const Json& details,
            std::string_view reason, std::string_view source, std::string_view undo_id) {
  return append(data_dir, action, details, local_options(reason, source, undo_id));
}

Page load_page(const fs::path& data_dir, const PageQuery& query) {
  Page page;
  if (query.limit == 0) return page;
  FileHandle file(ledger_path(data_dir));
  if (file.fd() < 0) return page;
  struct stat st {};
  if (::fstat(file.fd(), &st) != 0) return page;
  off_t from = st.st_size;
  if (!query.before.empty()) {
    std::optional<off_t> at = cursor_offset(file.fd(), st.st_size, query.before);
    if (!at) return page;
    from = *at;
  }
  ReverseLines lines(file.fd(), from);
  std::string text;
  off_t start = 0;
  off_t last_start = 0;
  bool full = false;
  while (lines.next(text, start)) {
    Json rec = Json::parse(text, nullptr, false);
    if (rec.is_discarded() || !rec.is_object()) continue;
    std::string day = day_of(rec);
    // File order is time order: once a dated record lies before the range,
    // every older one does too.
    if (!query.start.empty() && day < query.start && looks_like_day(day)) break;
    if (!query.start.empty() && day < query.start) continue;
    if (!query.end.empty() && day > query.end) continue;
    if (!query.action.empty() || !query.hide_action.empty()) {
      auto it = rec.find("action");
      std::string action = it == rec.end() ? std::string() : jsonl::text_of(*it);
      if (!query.action.empty() && action != query.action) continue;
      if (!query.hide_action.empty() && it != rec.end() && action == query.hide_action) continue;
    }
    page.records.push_back(std::move(rec));
    last_start = start;
    if (page.records.size() >= query.limit) {
      full = true;
      break;
    }
  }
  if (full && last_start > 0) {
    page.next = std::to_string(last_start) + ":" + record_id_of(page.records.back());
  }
  return page;
}

std::vector<Json> load(const fs::path& data_dir, std::string_view start, std::string_view end,
                       std::string_view action, size_t limit) {
  PageQuery query;
  query.start = start;
  query.end = end;
  query.action = action;
  query.limit = limit;
  return load_page(data_dir, query).records;
}

namespace {

// Sets the submission keys of one record; `now` is the submission time.
void mark_record_submitted(Json& rec, const std::vector<std::string>& event_ids,
                           const std::string& now) {
  std::vector<std::string> ids;
  std::set<std::string> seen;
  auto add = [&](const std::string& id) {
    if (seen.insert(id).second) ids.push_back(id);
  };
  auto it = rec.find("event_ids");
  if (it != rec.end() && it->is_array()) {
    for (const Json& id : *it) add(jsonl::text_of(id));
  }
  for (const std::string& id : event_ids) add(id);
  rec["sync_status"] = "submitted";
  rec["submitted_at"] = now;
  rec["event_ids"] = ids;
}

}  // namespace

bool mark_submitted(const fs::path& data_dir, std::string_view record_id,
                    const std::vector<std::string>& event_ids) {
  return mark_submitted_many(data_dir, {{std::string(record_id), event_ids}}) > 0;
}

size_t mark_submitted_many(const fs::path& data_dir,
                           const std::map<std::string, std::vector<std::string>>& ids) {
  if (ids.empty()) return 0;
  std::string now = local_now_iso_with_offset();
  DataDirLock lock(data_dir);
  fs::path path = ledger_path(data_dir);
  std::error_code ec;
  if (!fs::exists(path, ec)) return 0;
  std::vector<jsonl::Line> lines = jsonl::read_lines(path);
  std::set<std::string> marked;
  for (jsonl::Line& line : lines) {
    if (!line.object) continue;
    auto id = line.object->find("record_id");
    if (id == line.object->end() || !id->is_string()) continue;
    auto wanted = ids.find(id->get<std::string>());
    if (wanted == ids.end()) continue;
    mark_record_submitted(*line.object, wanted->second, now);
    line.changed = true;
    marked.insert(wanted->first);
  }
  if (!marked.empty()) jsonl::rewrite(path, lines);
  return marked.size();
}

bool has_event_id(const fs::path& data_dir, std::string_view event_id) {
  std::string wanted = text::trim(event_id);
  if (wanted.empty()) return false;
  for (const Json& rec : load(data_dir, {}, {}, {}, 100000)) {
    auto it = rec.find("event_id");
    if (it != rec.end() && text::trim(jsonl::text_of(*it)) == wanted) return true;
  }
  return false;
}

std::vector<Json> pending_local(const fs::path& data_dir) {
  std::vector<Json> out;
  std::vector<Json> recs = load(data_dir);
  for (size_t i = recs.size(); i > 0; --i) {
    Json& rec = recs[i - 1];
    std::string origin = rec.contains("origin") ? jsonl::text_of(rec["origin"]) : "local";
    std::string sync = rec.contains("sync_status") ? jsonl::text_of(rec["sync_status"]) : "pending";
    if (origin == "local" && sync != "submitted") out.push_back(std::move(rec));
  }
  return out;
}

bool mark_status(const fs::path& data_dir, std::string_view record_id, std::string_view status) {
  return update_records(data_dir, record_id, [&](Json& rec) {
    rec["status"] = std::string(status);
    return true;
  });
}

bool update_details(const fs::path& data_dir, std::string_view record_id, const Json& updates) {
  if (!updates.is_object() || updates.empty()) return false;
  return update_records(data_dir, record_id, [&](Json& rec) {
    auto dit = rec.find("details");
    if (dit == rec.end() || !dit->is_array()) return false;
    bool changed = false;
    for (size_t i = 0; i < dit->size(); ++i) {
      Json& detail = (*dit)[i];
      if (!detail.is_object()) continue;
      auto u = updates.find("index:" + std::to_string(i));
      if (u == updates.end()) {
        std::string subcat = detail.contains("subcat") ? jsonl::text_of(detail["subcat"]) : "";
        std::string row = detail.contains("row") ? jsonl::text_of(detail["row"]) : "";
        u = updates.find(subcat + ":" + row);
      }
      if (u == updates.end() || !u->is_object()) continue;
      for (auto f = u->begin(); f != u->end(); ++f) detail[f.key()] = f.value();
      changed = true;
    }
    if (changed) rec["status"] = status_of_details(*dit);
    return changed;
  });
}

}  // namespace qb::warehouse::ledger

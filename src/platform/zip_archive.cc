/*
 * Checks ZIP archives held in memory, unpacks them below a folder, and builds new ones through
 * libzip. Constructing a ZipReader does the checks that need no inflating: open_archive() opens
 * the bytes, read_entry() vets each entry and its path, and Layout looks for clashes between
 * paths. extract_to() then uses the stored paths and sizes and counts the bytes again as they are
 * inflated. ZipWriter only collects items until write(), which builds a temporary file and hands
 * it over to the target's path as the last step. Refused archives surface as ZipRefused, file
 * system trouble as failure().
 */
#include "platform/zip_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <set>

#include "platform/atomic_file.h"
#include "platform/error.h"

namespace qb::zipfile {
namespace {

constexpr size_t CHUNK = 64 * 1024;

// Copies the text before zip_error_fini(), which may free it; `err` must not be used afterwards
// without a new init.
std::string libzip_error(zip_error_t* err) {
  std::string why = zip_error_strerror(err);
  zip_error_fini(err);
  return why;
}

bool is_drive_qualified(std::string_view segment) {
  return segment.size() >= 2 && segment[1] == ':' &&
         ((segment[0] >= 'A' && segment[0] <= 'Z') || (segment[0] >= 'a' && segment[0] <= 'z'));
}

// The entry's path below the target, without "." or empty segments; throws
// for names that could land anywhere else.
std::string checked_path(const std::string& name) {
  if (name.empty()) throw ZipRefused(Refusal::kUnsafeName, "数据包包含非法路径: (空名称)");
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) throw ZipRefused(Refusal::kUnsafeName, "数据包包含非法路径: " + name);
  }
  if (name.front() == '/') throw ZipRefused(Refusal::kUnsafeName, "数据包包含非法路径: " + name);
  std::string out;
  size_t start = 0;
  bool first = true;
  while (start <= name.size()) {
    size_t slash = name.find('/', start);
    if (slash == std::string::npos) slash = name.size();
    std::string_view segment(name.data() + start, slash - start);
    if (segment == "..") throw ZipRefused(Refusal::kUnsafeName, "数据包包含非法路径: " + name);
    // `first` stays set across "." and empty segments, so "./C:/x" is refused just like "C:/x",
    // while "a/C:/x" passes as an ordinary path below the target.
    if (first && is_drive_qualified(segment)) {
      throw ZipRefused(Refusal::kOutside, "数据包路径越界: " + name);
    }
    if (!segment.empty() && segment != ".") {
      if (!out.empty()) out += '/';
      out += segment;
      first = false;
    }
    start = slash + 1;
  }
  return out;
}

const std::string NOT_ZIP = "文件不是有效的 ZIP 数据包";

zip_t* open_archive(std::string_view bytes) {
  // libzip reads zero bytes as an empty archive; even that has its 22-byte
  // end record.
  constexpr size_t MIN_ARCHIVE = 22;
  if (bytes.size() < MIN_ARCHIVE) throw ZipRefused(Refusal::kNotZip, NOT_ZIP);
  zip_error_t err;
  zip_error_init(&err);
  // The 0 means libzip does not take ownership of the bytes or free them, so they must outlive the
  // archive.
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &err);
  if (source == nullptr) throw ZipRefused(Refusal::kNotZip, NOT_ZIP + ": " + libzip_error(&err));
  zip_t* zip = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &err);
  if (zip == nullptr) {
    // A failed open does not take over the source, so it is freed here; after success the archive
    // owns it.
    zip_source_free(source);
    throw ZipRefused(Refusal::kNotZip, NOT_ZIP + ": " + libzip_error(&err));
  }
  zip_error_fini(&err);
  return zip;
}

// Entry `i` with its checked path (see checked_path); throws for an entry
// that is encrypted, a link or special file, or compressed in a way libzip
// cannot read.
Entry read_entry(zip_t* zip, zip_uint64_t i, std::string& path) {
  zip_stat_t st;
  zip_stat_init(&st);
  const char* raw = zip_get_name(zip, i, ZIP_FL_ENC_GUESS);
  if (raw == nullptr || zip_stat_index(zip, i, 0, &st) != 0 || !(st.valid & ZIP_STAT_SIZE)) {
    throw ZipRefused(Refusal::kNotZip, NOT_ZIP);
  }
  Entry entry;
  entry.name = raw;
  // Done before checked_path(), so "..\x" is seen as "../x" and refused.
  for (char& c : entry.name) {
    if (c == '\\') c = '/';
  }
  path = checked_path(entry.name);
  entry.is_dir = entry.name.back() == '/';
  entry.size = st.size;

  if ((st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE) {
    throw ZipRefused(Refusal::kEncrypted, "数据包中的条目已加密: " + entry.name);
  }
  zip_uint8_t opsys = 0;
  zip_uint32_t attributes = 0;
  if (zip_file_get_external_attributes(zip, i, 0, &opsys, &attributes) == 0 &&
      opsys == ZIP_OPSYS_UNIX) {
    // The upper 16 bits hold the Unix mode: 0xA1FF0000 gives 0120777, whose type bits 0120000 mark
    // a symbolic link. A type of 0 means none was recorded and is let through.
    mode_t type = static_cast<mode_t>(attributes >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) {
      throw ZipRefused(Refusal::kSpecialFile, "数据包包含链接或特殊文件: " + entry.name);
    }
    if (type == S_IFDIR) entry.is_dir = true;
  }
  if (!entry.is_dir && (st.valid & ZIP_STAT_COMP_METHOD) &&
      !zip_compression_method_supported(static_cast<zip_int32_t>(st.comp_method), 0)) {
    throw ZipRefused(Refusal::kNotZip, "数据包使用了不支持的压缩方式: " + entry.name);
  }
  return entry;
}

// The files and folders the entries make, so that no path is given twice and
// no file stands where a folder must be.
class Layout {
 public:
  void add(const std::string& path, const Entry& entry) {
    if (path.empty()) {
      if (!entry.is_dir) {
        throw ZipRefused(Refusal::kUnsafeName, "数据包包含非法路径: " + entry.name);
      }
    } else if (entry.is_dir) {
      dirs_.insert(path);
    } else if (!files_.insert(path).second) {
      throw ZipRefused(Refusal::kConflict, "数据包包含重复的条目: " + entry.name);
    }
    // Every parent becomes a folder: "a/b/c.txt" adds "a" and "a/b", whether or not the archive
    // lists them.
    for (size_t slash = path.find('/'); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
      dirs_.insert(path.substr(0, slash));
    }
  }
  // Runs after the last add(), because the clash can arrive in either order: file "a" may come
  // before or after "a/b".
  void check() const {
    for (const std::string& file : files_) {
      if (dirs_.count(file)) throw ZipRefused(Refusal::kConflict, "数据包路径冲突: " + file);
    }
  }

 private:
  std::set<std::string> files_, dirs_;
};

struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

struct ZipReader::Impl {
  zip_t* zip = nullptr;
  std::vector<std::string> paths;  // checked path of each entry, parallel to entries_
  // Also runs when the ZipReader constructor throws after opening, as impl_ is complete by then;
  // zip_discard() closes without writing.
  ~Impl() {
    if (zip != nullptr) zip_discard(zip);
  }
};

ZipReader::ZipReader(std::string_view bytes, const Limits& limits)
    : impl_(std::make_unique<Impl>()), limits_(limits) {
  impl_->zip = open_archive(bytes);
  zip_int64_t count = zip_get_num_entries(impl_->zip, 0);
  if (count < 0) throw ZipRefused(Refusal::kNotZip, NOT_ZIP);
  if (static_cast<std::uint64_t>(count) > limits_.max_entries) {
    throw ZipRefused(Refusal::kTooLarge, "数据包条目过多: " + std::to_string(count) + " 个（上限 " +
                                             std::to_string(limits_.max_entries) + " 个）");
  }
  std::uint64_t total = 0;
  Layout layout;
  for (zip_uint64_t i = 0; i < static_cast<zip_uint64_t>(count); ++i) {
    std::string path;
    Entry entry = read_entry(impl_->zip, i, path);
    // `total` never exceeds the limit, so the subtraction cannot wrap, whereas total + size could.
    // With a limit of 100 and 60 used, a size of 50 is over the remaining 40.
    if (entry.size > limits_.max_total_bytes - total) {
      throw ZipRefused(Refusal::kTooLarge, "数据包解压后过大（上限 " +
                                               std::to_string(limits_.max_total_bytes >> 20) +
                                               " MB）: " + entry.name);
    }
    total += entry.size;
    layout.add(path, entry);
    // Pushed together with entries_ for each index, so position i in both vectors is also libzip's
    // index, which extract_to() relies on.
    impl_->paths.push_back(std::move(path));
    entries_.push_back(std::move(entry));
  }
  layout.check();
}

ZipReader::~ZipReader() = default;

void ZipReader::extract_to(const fs::path& target) const {
  std::uint64_t budget = limits_.max_total_bytes;
  std::vector<char> buffer(CHUNK);
  for (size_t i = 0; i < entries_.size(); ++i) {
    const Entry& entry = entries_[i];
    const std::string& rel = impl_->paths[i];
    if (rel.empty()) continue;
    fs::path out = target / fs::u8path(rel);
    std::error_code ec;
    if (entry.is_dir) {
      fs::create_directories(out, ec);
      if (ec) throw failure("无法创建文件夹: " + out.string() + ": " + ec.message());
      continue;
    }
    // A file may come before its folder's entry or have none at all, so its parents are made
    // first.
    fs::create_directories(out.parent_path(), ec);
    if (ec) throw failure("无法创建文件夹: " + out.parent_path().string() + ": " + ec.message());
    std::unique_ptr<zip_file_t, decltype(&zip_fclose)> file(
        zip_fopen_index(impl_->zip, static_cast<zip_uint64_t>(i), 0), &zip_fclose);
    if (!file) throw ZipRefused(Refusal::kNotZip, "数据包已损坏: " + entry.name);
    // Never follow or reuse anything already there: every path is new.
    FdCloser fd{::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644)};
    if (fd.fd < 0) throw failure("无法写入文件: " + out.string() + ": " + std::strerror(errno));
    std::uint64_t written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(file.get(), buffer.data(), buffer.size());
      if (n < 0) throw ZipRefused(Refusal::kNotZip, "数据包已损坏: " + entry.name);
      if (n == 0) break;
      written += static_cast<std::uint64_t>(n);
      // The declared size may lie: stop at what it promised or the budget.
      if (written > entry.size || static_cast<std::uint64_t>(n) > budget) {
        throw ZipRefused(Refusal::kTooLarge, "数据包条目解压后超过声明的大小: " + entry.name);
      }
      // Checked above before subtracting, so the budget cannot wrap below zero; the check also
      // precedes the write, so an oversized chunk never reaches the disk.
      budget -= static_cast<std::uint64_t>(n);
      const char* p = buffer.data();
      size_t left = static_cast<size_t>(n);
      while (left > 0) {
        ssize_t w = ::write(fd.fd, p, left);
        if (w < 0) {
          if (errno == EINTR) continue;
          throw failure("无法写入文件: " + out.string() + ": " + std::strerror(errno));
        }
        p += w;
        left -= static_cast<size_t>(w);
      }
    }
    // Too many bytes were caught in the loop, so a difference here means the data ended early.
    if (written != entry.size) throw ZipRefused(Refusal::kNotZip, "数据包已损坏: " + entry.name);
  }
}

ZipWriter::ZipWriter() = default;
ZipWriter::~ZipWriter() = default;

void ZipWriter::add_file(const std::string& name, const fs::path& source) {
  items_.push_back(Item{name, source, "", true});
}

void ZipWriter::add_bytes(const std::string& name, std::string bytes) {
  items_.push_back(Item{name, {}, std::move(bytes), false});
}

void ZipWriter::write(const fs::path& target) {
  fs::path temp = temp_path_beside(target);
  int err = 0;
  zip_t* zip = zip_open(temp.c_str(), ZIP_CREATE | ZIP_EXCL, &err);
  if (zip == nullptr) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    throw failure("无法创建数据包: " + target.string() + ": " + libzip_error(&ze));
  }
  // Callers pass the reason as a string built before zip_discard(), since the text from
  // zip_strerror() belongs to the archive. Always throws, so code after a call to it does not run.
  auto fail = [&](const std::string& why) {
    zip_discard(zip);
    std::error_code ec;
    fs::remove(temp, ec);
    throw failure("无法写入数据包: " + why);
  };
  for (const Item& item : items_) {
    // The sources refer to the items' data without copying it, so items_ must stay unchanged until
    // zip_close(), which does the actual reading.
    zip_source_t* source =
        item.from_file ? zip_source_file(zip, item.source.c_str(), 0, -1)
                       : zip_source_buffer(zip, item.bytes.data(), item.bytes.size(), 0);
    if (source == nullptr) fail(item.name + ": " + zip_strerror(zip));
    zip_int64_t index = zip_file_add(zip, item.name.c_str(), source, ZIP_FL_ENC_UTF_8);
    if (index < 0) {
      zip_source_free(source);
      fail(item.name + ": " + zip_strerror(zip));
    }
    zip_set_file_compression(zip, static_cast<zip_uint64_t>(index), ZIP_CM_DEFLATE, 0);
  }
  if (zip_close(zip) != 0) fail(zip_strerror(zip));
  // An archive without entries is not written by libzip at all.
  if (items_.empty()) write_file_atomic(temp, std::string("PK\x05\x06", 4) + std::string(18, '\0'));
  // Reached only when the temporary file is complete; with no items that is a 22-byte end record,
  // 4 + 18 bytes, the smallest size open_archive() accepts.
  commit_temp_file(temp, target);
}

}  // namespace qb::zipfile

#pragma once
// Reading and writing ZIP archives (libzip) for data packages. The reader
// refuses, before anything is extracted, every archive a hostile or damaged
// package could use to write outside the target folder or to exhaust memory
// and disk: unsafe entry names, links and other special files, encrypted
// entries, too many entries or too many uncompressed bytes. The sizes are
// checked against the central directory first and again while inflating, so
// an entry whose header understates its size is caught too.
//
// Thread safety: instances are not shared; any number may be used at once.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace qb::zipfile {

namespace fs = std::filesystem;

struct Limits {
  size_t max_entries = 10000;
  std::uint64_t max_total_bytes = std::uint64_t{1} << 30;  // uncompressed, all entries
};

struct Entry {
  std::string name;  // as stored, with backslashes turned into slashes
  bool is_dir = false;
  std::uint64_t size = 0;  // uncompressed, as the central directory declares
};

// Why an archive was refused; `message` is Chinese and names the entry.
enum class Refusal {
  kNotZip,       // not a ZIP archive, truncated or damaged
  kUnsafeName,   // absolute, "..", empty or control characters
  kOutside,      // would land outside the target (drive-qualified names)
  kConflict,     // a file where a folder is needed, or the other way round
  kSpecialFile,  // symbolic link, device or other non-regular entry
  kEncrypted,
  kTooLarge,     // entry count or uncompressed size over the limits
};

class ZipRefused : public std::runtime_error {
 public:
  ZipRefused(Refusal why, const std::string& message) : std::runtime_error(message), why_(why) {}
  Refusal why() const { return why_; }

 private:
  Refusal why_;
};

class ZipReader {
 public:
  // Opens the archive held in `bytes` (which must outlive the reader) and
  // checks every entry as described above. Throws ZipRefused.
  explicit ZipReader(std::string_view bytes, const Limits& limits = {});
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  // In archive order.
  const std::vector<Entry>& entries() const { return entries_; }

  // Writes every entry below `target` (an existing, empty folder), folders
  // first as they come. Throws ZipRefused (kTooLarge, kNotZip) when inflating
  // gives more or fewer bytes than declared or breaks the budget, qb::Error
  // (kFailure) on I/O. What was written stays; the caller owns the folder.
  void extract_to(const fs::path& target) const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::vector<Entry> entries_;
  Limits limits_;
};

// Builds an archive entry by entry, then writes it atomically (temp file
// beside the target, fsync, rename). Entries are deflated.
class ZipWriter {
 public:
  ZipWriter();
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  void add_file(const std::string& name, const fs::path& source);
  void add_bytes(const std::string& name, std::string bytes);
  // Throws qb::Error (kFailure) when a source cannot be read or the archive
  // cannot be written; the old target is then left as it was.
  void write(const fs::path& target);

 private:
  struct Item {
    std::string name;
    fs::path source;
    std::string bytes;
    bool from_file = false;
  };
  std::vector<Item> items_;
};

}  // namespace qb::zipfile

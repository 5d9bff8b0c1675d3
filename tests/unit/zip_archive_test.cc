// The ZIP adapter: a written archive reads back, and every archive a hostile
// or damaged package could use is refused before anything is extracted, or,
// for sizes the headers hide, while inflating.

#include "platform/zip_archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstring>

#include "support/test_support.h"

namespace qb::zipfile {
namespace {

using test::ZipSpec;
using test::zip_bytes;

Refusal refusal_of(const std::string& bytes, const Limits& limits = {}) {
  try {
    ZipReader reader(bytes, limits);
  } catch (const ZipRefused& e) {
    return e.why();
  }
  ADD_FAILURE() << "archive was accepted";
  return Refusal::kNotZip;
}

// Offsets of every local (PK\3\4) and central (PK\1\2) header.
std::vector<size_t> headers(const std::string& bytes, const char* signature) {
  std::vector<size_t> out;
  for (size_t at = bytes.find(signature, 0, 4); at != std::string::npos;
       at = bytes.find(signature, at + 4, 4)) {
    out.push_back(at);
  }
  return out;
}

void put_u32(std::string& bytes, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) bytes[at + i] = static_cast<char>((v >> (8 * i)) & 0xff);
}

class ZipArchiveTest : public test::TempDirTest {};

TEST_F(ZipArchiveTest, WrittenArchiveReadsBackAndExtracts) {
  test::spit(dir() / "src.bin", std::string(3000, 'x'));
  ZipWriter writer;
  writer.add_file("电容/贴片电容.xlsx", dir() / "src.bin");
  writer.add_bytes("manifest.json", "{}");
  fs::path out = dir() / "pkg.zip";
  writer.write(out);

  std::string bytes = test::slurp(out);
  ZipReader reader(bytes);
  ASSERT_EQ(reader.entries().size(), 2u);
  EXPECT_EQ(reader.entries()[0].name, "电容/贴片电容.xlsx");
  EXPECT_EQ(reader.entries()[0].size, 3000u);
  fs::create_directory(dir() / "x");
  reader.extract_to(dir() / "x");
  EXPECT_EQ(test::slurp(dir() / "x" / "电容" / "贴片电容.xlsx"), std::string(3000, 'x'));
  EXPECT_EQ(test::slurp(dir() / "x" / "manifest.json"), "{}");
}

TEST_F(ZipArchiveTest, UnsafeNamesAreRefused) {
  struct Case {
    const char* name;
    Refusal why;
  };
  const Case cases[] = {
      {"../evil.xlsx", Refusal::kUnsafeName},
      {"/etc/evil.xlsx", Refusal::kUnsafeName},
      {"a/../../evil.xlsx", Refusal::kUnsafeName},
      {"a\\..\\..\\evil.xlsx", Refusal::kUnsafeName},  // backslashes count as slashes
      {"..\\evil.xlsx", Refusal::kUnsafeName},
      {"C:/evil.xlsx", Refusal::kOutside},
      {"c:\\Windows\\evil.xlsx", Refusal::kOutside},
  };
  for (const Case& c : cases) {
    std::string bytes = zip_bytes({{"ok.xlsx", "1"}, {c.name, "2"}});
    EXPECT_EQ(refusal_of(bytes), c.why) << c.name;
    try {
      ZipReader reader(bytes);
    } catch (const ZipRefused& e) {
      std::string expected = c.name;
      for (char& ch : expected) ch = ch == '\\' ? '/' : ch;
      EXPECT_NE(std::string(e.what()).find(expected), std::string::npos) << e.what();
    }
  }
  // A harmless "." segment is no escape.
  EXPECT_NO_THROW(ZipReader(zip_bytes({{"./a/./b.xlsx", "1"}})));
}

TEST_F(ZipArchiveTest, LinksSpecialFilesAndFolderClashesAreRefused) {
  EXPECT_EQ(refusal_of(zip_bytes({{"link.xlsx", "/etc/passwd", S_IFLNK | 0777}})),
            Refusal::kSpecialFile);
  EXPECT_EQ(refusal_of(zip_bytes({{"fifo", "", S_IFIFO | 0644}})), Refusal::kSpecialFile);
  EXPECT_NO_THROW(ZipReader(zip_bytes({{"plain.xlsx", "1", S_IFREG | 0644}})));
  // A file where a folder is needed, in either order, and a file given twice.
  EXPECT_EQ(refusal_of(zip_bytes({{"a", "1"}, {"a/b.xlsx", "2"}})), Refusal::kConflict);
  EXPECT_EQ(refusal_of(zip_bytes({{"a/", "", 0, true}, {"a", "1"}})), Refusal::kConflict);
  std::string twice = zip_bytes({{"a.xlsx", "1"}, {"b.xlsx", "2"}});
  for (size_t at = twice.find("b.xlsx"); at != std::string::npos; at = twice.find("b.xlsx")) {
    twice[at] = 'a';
  }
  EXPECT_THROW(ZipReader{twice}, ZipRefused);
}

TEST_F(ZipArchiveTest, DamagedEncryptedAndOversizedArchivesAreRefused) {
  std::string good = zip_bytes({{"a.xlsx", std::string(5000, 'a')}, {"b.xlsx", "b"}});
  for (size_t cut : {size_t{0}, size_t{10}, good.size() / 2, good.size() - 5}) {
    EXPECT_EQ(refusal_of(good.substr(0, cut)), Refusal::kNotZip) << cut;
  }
  EXPECT_EQ(refusal_of("just some text that is long enough"), Refusal::kNotZip);

  // The "encrypted" flag (bit 0 of the general-purpose flags) in both headers.
  std::string encrypted = zip_bytes({{"a.xlsx", "secret"}});
  encrypted[headers(encrypted, "PK\x03\x04")[0] + 6] |= 1;
  encrypted[headers(encrypted, "PK\x01\x02")[0] + 8] |= 1;
  EXPECT_EQ(refusal_of(encrypted), Refusal::kEncrypted);

  // Declared sizes over the budget, and more entries than allowed.
  Limits small;
  small.max_total_bytes = 4000;
  EXPECT_EQ(refusal_of(good, small), Refusal::kTooLarge);
  small.max_total_bytes = 1 << 20;
  small.max_entries = 1;
  EXPECT_EQ(refusal_of(good, small), Refusal::kTooLarge);
}

TEST_F(ZipArchiveTest, FiftyThousandTinyEntriesAreRefused) {
  std::vector<ZipSpec> entries;
  for (int i = 0; i < 50000; ++i) entries.push_back({"f/" + std::to_string(i), "x"});
  EXPECT_EQ(refusal_of(zip_bytes(entries)), Refusal::kTooLarge);
}

TEST_F(ZipArchiveTest, AnEntryThatInflatesBeyondItsDeclaredSizeIsStopped) {
  // 1 MB of zeros deflates to about 1 KB; the headers then claim 100 bytes.
  std::string bytes = zip_bytes({{"bomb.xlsx", std::string(1 << 20, '\0')}});
  put_u32(bytes, headers(bytes, "PK\x03\x04")[0] + 22, 100);
  put_u32(bytes, headers(bytes, "PK\x01\x02")[0] + 24, 100);
  ZipReader reader(bytes);  // the central directory looks harmless
  ASSERT_EQ(reader.entries()[0].size, 100u);
  fs::create_directory(dir() / "x");
  EXPECT_THROW(reader.extract_to(dir() / "x"), ZipRefused);
  // Nothing beyond the declared size reached the disk.
  std::error_code ec;
  EXPECT_LE(fs::file_size(dir() / "x" / "bomb.xlsx", ec), 100u);
}

}  // namespace
}  // namespace qb::zipfile

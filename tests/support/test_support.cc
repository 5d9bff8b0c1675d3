/*
 * Implements the file, ZIP and port helpers that tests build their inputs with. Archives are
 * assembled with libzip in a file on disk, and zip_bytes reads its file back through slurp before
 * its temporary folder disappears. Set-up errors in the archive writers and TempDir throw, while
 * free_port reports a test failure and read_member returns an empty string for a missing file or
 * member.
 */
#include "support/test_support.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <utility>
#include <vector>

namespace qb::test {

TempDir::TempDir() {
  std::string tmpl = (fs::temp_directory_path() / "qbtest-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so it needs a writable buffer, and creates the
  // folder in the same step, so that two tests running at once cannot get the same one.
  char* made = mkdtemp(tmpl.data());
  if (made == nullptr) throw std::runtime_error("mkdtemp failed");
  path_ = made;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  fs::remove_all(path_, ec);
}

std::string slurp(const fs::path& path) {
  // Binary mode keeps the bytes as they are. A file that cannot be opened reads as an empty
  // string, so callers that care must check for that.
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

bool has_shape(const std::string& s, const std::string& pattern) {
  // Lengths are compared in bytes, so a non-ASCII character counts as several. With equal lengths,
  // "+0f" fits "~%%", while "+0F" does not because hex digits must be lowercase.
  if (s.size() != pattern.size()) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i], p = pattern[i];
    bool ok = p == '#'   ? (c >= '0' && c <= '9')
              : p == '%' ? ((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))
              : p == '~' ? (c == '+' || c == '-')
                         : c == p;
    if (!ok) return false;
  }
  return true;
}

void spit(const fs::path& path, const std::string& content) {
  // Missing parent folders are created first, and an existing file is replaced, not appended to.
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << content;
}

void write_minimal_workbook(const fs::path& path, const std::string& sheet_name,
                            const std::string& sheet_xml) {
  // A reader follows these parts as a chain: _rels/.rels names the workbook, whose sheet entry
  // carries rId1, which the workbook's own relationships resolve to sheet1.xml. Changing a part's
  // name means changing its references and its content type too. The sheet name goes into an XML
  // attribute as it is, so characters such as & or a double quote must arrive already escaped.
  const std::vector<std::pair<std::string, std::string>> parts = {
      {"[Content_Types].xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
       R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
       R"(<Default Extension="xml" ContentType="application/xml"/>)"
       R"(<Override PartName="/xl/workbook.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.sheet.main+xml"/>)"
       R"(<Override PartName="/xl/worksheets/sheet1.xml" ContentType="application/vnd.openxmlformats-officedocument.spreadsheetml.worksheet+xml"/>)"
       R"(</Types>)"},
      {"_rels/.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="xl/workbook.xml"/>)"
       R"(</Relationships>)"},
      {"xl/workbook.xml",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<workbook xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" )"
       R"(xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships">)"
       R"(<sheets><sheet name=")" + sheet_name + R"(" sheetId="1" r:id="rId1"/></sheets></workbook>)"},
      {"xl/_rels/workbook.xml.rels",
       R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)"
       R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)"
       R"(<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/worksheet" Target="worksheets/sheet1.xml"/>)"
       R"(</Relationships>)"},
      {"xl/worksheets/sheet1.xml", sheet_xml},
  };
  fs::create_directories(path.parent_path());
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed: " + path.string());
  for (const auto& [name, body] : parts) {
    // libzip does not copy this buffer, and the final 0 tells it not to free it. The data is read
    // when the archive is closed, so parts has to live until then.
    zip_source_t* src = zip_source_buffer(za, body.data(), body.size(), 0);
    if (src == nullptr || zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8) < 0) {
      // Discarding drops the pending changes without writing an archive.
      zip_discard(za);
      throw std::runtime_error("zip_file_add failed: " + name);
    }
  }
  // The archive is written here, so an error such as a full disk shows up in this call and not in
  // the adds above.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed: " + path.string());
}

std::string zip_bytes(const std::vector<ZipSpec>& entries) {
  // The folder is removed when the function returns, after the bytes have been read into the
  // result.
  TempDir tmp;
  fs::path path = tmp / "a.zip";
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open failed: " + path.string());
  for (const ZipSpec& e : entries) {
    // Starting at -1 sends a source that could not be created down the same error path as a failed
    // add.
    zip_int64_t index = -1;
    if (e.dir) {
      index = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The entry data is borrowed until zip_close, which holds because entries belongs to the
      // caller for the whole call.
      zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
      if (src != nullptr) index = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8);
    }
    if (index < 0) {
      zip_discard(za);
      throw std::runtime_error("zip add failed: " + e.name);
    }
    if (e.unix_mode != 0) {
      // For Unix entries the mode sits in the upper 16 bits of the attributes: 0100644 is 0x81A4
      // and is stored as 0x81A40000. A mode of 0 skips this and leaves libzip's default.
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(index), 0, ZIP_OPSYS_UNIX,
                                       static_cast<zip_uint32_t>(e.unix_mode) << 16);
    }
  }
  if (zip_close(za) != 0) throw std::runtime_error("zip_close failed: " + path.string());
  // The file is complete only after zip_close, so it cannot be read any earlier.
  return slurp(path);
}

std::string read_member(const fs::path& path, const std::string& name) {
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY, &err);
  if (z == nullptr) return {};
  std::string out;
  if (zip_file_t* f = zip_fopen(z, name.c_str(), 0)) {
    char buf[4096];
    zip_int64_t n;
    while ((n = zip_fread(f, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    zip_fclose(f);
  }
  // Nothing was changed, so the handle is released without the write step of zip_close.
  zip_discard(z);
  return out;
}

int free_port() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) {
    ADD_FAILURE() << "socket: " << std::strerror(errno);
    return 0;
  }
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // The port is left at 0, which asks the system to pick a free one; getsockname then tells which.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ADD_FAILURE() << "no free loopback port: " << std::strerror(errno);
  } else {
    port = ntohs(addr.sin_port);
  }
  ::close(fd);
  // The socket is already closed, so the port is not reserved. Callers should bind it soon, before
  // another process takes it.
  return port;
}

}  // namespace qb::test

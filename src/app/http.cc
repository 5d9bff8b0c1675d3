/*
 * Looks up values in a parsed Request and builds the Response a handler returns. Lookups report a
 * missing header, query value or upload through their return value, while a body that does not
 * parse throws BadJsonBody. Error answers go through the JSON builder, and both ways of sending a
 * file share one helper for the download name.
 */
#include "app/http.h"

#include <strings.h>

#include <algorithm>
#include <cctype>

#include "platform/atomic_file.h"

namespace qb::app {

bool HeaderLess::operator()(const std::string& a, const std::string& b) const {
  // Equal ignoring case means neither name sorts first, so "Content-Type" and "content-type" are
  // one key.
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

std::string Request::header(const std::string& name) const {
  // An absent header and an empty one both give ""; has_header tells them apart.
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

bool Request::has_header(const std::string& name) const { return headers.count(name) > 0; }

std::optional<std::string> Request::query_value(const std::string& name) const {
  auto it = query.find(name);
  // Absent is nullopt, while a parameter sent without a value can still come back as "".
  if (it == query.end()) return std::nullopt;
  return it->second;
}

const UploadedFile* Request::file(const std::string& name) const {
  auto it = files.find(name);
  // The pointer refers into this Request, so it must not outlive it.
  return it == files.end() ? nullptr : &it->second;
}

Json Request::json_body() const {
  try {
    return Json::parse(body);
  } catch (const std::exception&) {
    // An empty body is not valid JSON either, so it also ends here.
    throw BadJsonBody();
  }
}

Response Response::json(const Json& value, int status) {
  Response r;
  r.status = status;
  r.body = dump_json(value);
  return r;
}

Response Response::error(const std::string& message, int status) {
  return json(Json{{"error", message}}, status);
}

namespace {

// A header value may carry only ASCII: every byte outside the unreserved
// characters is sent as %XX.
std::string attachment_header(const std::string& filename) {
  static const char* kHex = "0123456789ABCDEF";
  std::string encoded;
  // Unsigned matters: a negative char would break isalnum and index kHex out of range. A space
  // (0x20) becomes %20, and the three UTF-8 bytes E6 B1 87 become %E6%B1%87.
  for (unsigned char c : filename) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      encoded += static_cast<char>(c);
    } else {
      encoded += '%';
      encoded += kHex[c >> 4];
      encoded += kHex[c & 15];
    }
  }
  return "attachment; filename*=UTF-8''" + encoded;
}

}  // namespace

Response Response::file(const fs::path& path, const std::string& download_name) {
  auto content = read_file(path);
  if (!content) return error("文件不存在", 404);
  Response r;
  // The type follows the path on disk, not download_name.
  r.content_type = mime_type_for(path);
  r.body = std::move(*content);
  if (!download_name.empty()) r.headers.emplace_back("Content-Disposition", attachment_header(download_name));
  return r;
}

Response Response::download(std::string bytes, const std::string& filename,
                            const std::string& content_type) {
  Response r;
  r.content_type = content_type;
  r.body = std::move(bytes);
  r.headers.emplace_back("Content-Disposition", attachment_header(filename));
  return r;
}

// Unlike the request's version, a parse error passes through unchanged.
Json Response::json_body() const { return Json::parse(body); }

std::string mime_type_for(const fs::path& path) {
  std::string ext = path.extension().string();
  // Lowercasing lets "A.JPG" match ".jpg"; a name without an extension falls through to the
  // octet-stream default.
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".webp", "image/webp"},
      {".bmp", "image/bmp"},
      {".gif", "image/gif"},
      {".ico", "image/x-icon"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".zip", "application/zip"},
      {".csv", "text/csv; charset=utf-8"},
  };
  for (const auto& [e, t] : kTypes) {
    if (ext == e) return t;
  }
  return "application/octet-stream";
}

}  // namespace qb::app

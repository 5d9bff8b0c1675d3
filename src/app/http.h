#pragma once
// Transport-neutral request and answer types. The socket server fills a
// Request and sends the Response; in-process tests build them directly.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/json.h"

namespace qb::app {

namespace fs = std::filesystem;

struct UploadedFile {
  std::string name;          // form field name
  std::string filename;      // client's file name, "" when none
  std::string content_type;
  std::string content;
};

// Case-insensitive header names, as HTTP wants them.
struct HeaderLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
using Headers = std::multimap<std::string, std::string, HeaderLess>;

struct Request {
  std::string method = "GET";
  std::string path = "/";                           // decoded, without query
  Headers headers;
  std::multimap<std::string, std::string> query;
  std::map<std::string, std::string> params;        // filled by the router
  std::string body;
  std::multimap<std::string, UploadedFile> files;   // multipart parts

  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const;
  std::optional<std::string> query_value(const std::string& name) const;
  const UploadedFile* file(const std::string& name) const;

  // The body as JSON whatever content type was declared. Invalid JSON throws
  // BadJsonBody, which the service answers with its default 400.
  Json json_body() const;
};

struct BadJsonBody : std::runtime_error {
  BadJsonBody() : std::runtime_error("bad json body") {}
};

struct Response {
  int status = 200;
  std::string content_type = "application/json; charset=utf-8";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(const Json& value, int status = 200);
  static Response error(const std::string& message, int status);
  // Whole file as the body; 404 JSON when it cannot be read.
  static Response file(const fs::path& path, const std::string& download_name = "");
  // `bytes` as a download saved under `filename` (any characters; sent
  // percent-encoded as RFC 6266 wants).
  static Response download(std::string bytes, const std::string& filename,
                           const std::string& content_type);
  Json json_body() const;  // for tests
};

// Content type by file extension, for static and data files.
std::string mime_type_for(const fs::path& path);

}  // namespace qb::app

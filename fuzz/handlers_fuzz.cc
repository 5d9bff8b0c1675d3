// Request bodies into the service's handlers, in process, through its own
// Request and Response types. An input is "<M><path>?<query>\n<body>" with
// M = G(ET), P(OST) or D(ELETE). Routes that reach outside the process (AI,
// Ollama, release check, git, camera, OCR engine) or write large files are
// left out. The data directory lives on from run to run, so later inputs meet
// the stock earlier ones left.

#include <string>

#include "fuzz_service.h"

namespace {

bool reaches_outside(const std::string& path) {
  static const char* const kPrefixes[] = {
      "/api/ai",         "/api/ollama",        "/api/update",       "/api/git-sync",
      "/api/sync",       "/api/camera",        "/api/ocr/batch",    "/api/import_parse_text",
      "/api/data/export", "/api/data/import",  "/api/import_parse_excel",
  };
  for (const char* p : kPrefixes) {
    if (path.rfind(p, 0) == 0) return true;
  }
  return path == "/api/ocr" || path == "/api/settings";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  std::string_view in = fuzz::as_text(data, size);
  if (in.empty()) return 0;
  const char* method = in[0] == 'P' ? "POST" : in[0] == 'D' ? "DELETE" : "GET";
  in.remove_prefix(1);
  size_t nl = in.find('\n');
  std::string target(in.substr(0, nl));
  size_t q = target.find('?');
  app::Request req = fuzz::local_request(method, target.substr(0, q), "application/json");
  if (nl != std::string_view::npos) req.body = std::string(in.substr(nl + 1));
  if (reaches_outside(req.path)) return 0;
  if (q != std::string::npos) {
    std::string query = target.substr(q + 1);
    size_t start = 0;
    while (start <= query.size()) {
      size_t amp = query.find('&', start);
      std::string pair = query.substr(start, amp == std::string::npos ? std::string::npos : amp - start);
      size_t eq = pair.find('=');
      req.query.emplace(pair.substr(0, eq), eq == std::string::npos ? "" : pair.substr(eq + 1));
      if (amp == std::string::npos) break;
      start = amp + 1;
    }
  }
  app::Response res = fuzz::service().handle(std::move(req));
  // Every answer is a JSON object, a page or a file; a status outside the
  // service's own set means a failure escaped its mapping.
  if (res.status != 200 && res.status != 400 && res.status != 403 && res.status != 404 &&
      res.status != 405 && res.status != 409 && res.status != 413 && res.status != 500) {
    __builtin_trap();
  }
  return 0;
}

// Uploaded files into the handlers that take them, in process: spreadsheets
// and text for the rule intake, images for the background. The first byte
// picks the route and the file name the client claims; the rest is the file.

#include <string>

#include "fuzz_service.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace qb;
  if (size == 0) return 0;
  struct Target {
    const char* path;
    const char* filename;
  };
  static const Target kTargets[] = {
      {"/api/import_parse_rules", "parts.xlsx"}, {"/api/import_parse_rules", "parts.xls"},
      {"/api/import_parse_rules", "parts.csv"},  {"/api/import_parse_rules", "parts.txt"},
      {"/api/settings/background", "bg.png"},    {"/api/settings/background", "bg.jpg"},
  };
  const Target& t = kTargets[data[0] % (sizeof kTargets / sizeof kTargets[0])];
  app::Request req = fuzz::local_request("POST", t.path, "multipart/form-data; boundary=x");
  req.files.emplace("file", app::UploadedFile{"file", t.filename, "application/octet-stream",
                                              std::string(fuzz::as_text(data + 1, size - 1))});
  app::Response res = fuzz::service().handle(std::move(req));
  if (res.status != 200 && res.status != 400 && res.status != 413 && res.status != 500) {
    __builtin_trap();
  }
  return 0;
}

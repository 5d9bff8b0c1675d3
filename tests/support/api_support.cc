/*
 * Runs the service in-process for API tests, with credentials kept in a map. The fixture shares
 * one store with the service, so a test can change its entries or `reachable` and the service
 * meets the change. A request is built from a path with its query and handed straight to the
 * service.
 */
#include "support/api_support.h"

#include "platform/error.h"

namespace qb::test {

std::optional<std::string> MemoryCredentialStore::get(const std::string& entry) {
  // Checked before the lookup: an unreachable store throws, while a missing entry is only nullopt.
  if (!reachable) throw failure("无法访问系统凭据存储");
  auto it = entries.find(entry);
  if (it == entries.end()) return std::nullopt;
  return it->second;
}

void MemoryCredentialStore::set(const std::string& entry, const std::string& secret) {
  if (!reachable) throw failure("无法访问系统凭据存储");
  entries[entry] = secret;
}

void MemoryCredentialStore::remove(const std::string& entry) {
  if (!reachable) throw failure("无法访问系统凭据存储");
  entries.erase(entry);
}

ApiTest::ApiTest() : creds_(std::make_shared<MemoryCredentialStore>()) {
  fs::create_directories(app_dir());
  app::ServiceConfig config;
  config.app_dir = app_dir();
  config.res_dir = QB_SOURCE_RESOURCES;
  config.port = kPort;
  config.credentials = creds_;
  config.git.askpass = fs::path(QB_BUILD_DIR) / "quillbin-askpass";
  service_ = std::make_unique<app::Service>(config);
}

app::Request ApiTest::request(const std::string& method, const std::string& path,
                              const std::string& body) const {
  app::Request r;
  r.method = method;
  size_t q = path.find('?');
  r.path = path.substr(0, q);
  if (q != std::string::npos) {
    std::string rest = path.substr(q + 1);
    size_t start = 0;
    while (start <= rest.size()) {
      size_t amp = rest.find('&', start);
      if (amp == std::string::npos) amp = rest.size();
      std::string kv = rest.substr(start, amp - start);
      size_t eq = kv.find('=');
      if (!kv.empty()) {
        // Values are taken literally, without percent-decoding. "a=1&b" gives a = "1" and b = "".
        r.query.emplace(kv.substr(0, eq), eq == std::string::npos ? "" : kv.substr(eq + 1));
      }
      start = amp + 1;
    }
  }
  r.headers.emplace("Host", "127.0.0.1:" + std::to_string(kPort));
  r.body = body;
  return r;
}

app::Response ApiTest::call(app::Request req) { return service_->handle(std::move(req)); }

}  // namespace qb::test

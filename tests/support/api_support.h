#pragma once
// In-process service for API tests: JSON in, JSON out, no sockets.

#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/service.h"
#include "platform/credential_store.h"
#include "support/test_support.h"

namespace qb::test {

// Credential store in memory; `reachable = false` makes every call fail the
// way an absent Secret Service does.
class MemoryCredentialStore : public CredentialStore {
 public:
  std::optional<std::string> get(const std::string& entry) override;
  void set(const std::string& entry, const std::string& secret) override;
  void remove(const std::string& entry) override;
  std::map<std::string, std::string> entries;
  bool reachable = true;
};

class ApiTest : public TempDirTest {
 protected:
  ApiTest();
  fs::path app_dir() const { return dir() / "app"; }
  fs::path data_dir() const { return app_dir() / "data"; }

  app::Request request(const std::string& method, const std::string& path,
                       const std::string& body = "") const;
  app::Response call(app::Request req);
  app::Response get(const std::string& path) { return call(request("GET", path)); }
  app::Response post(const std::string& path, const Json& body) {
    return call(request("POST", path, dump_json(body)));
  }

  std::shared_ptr<MemoryCredentialStore> creds_;
  std::unique_ptr<app::Service> service_;
  static constexpr int kPort = 5000;
};

}  // namespace qb::test

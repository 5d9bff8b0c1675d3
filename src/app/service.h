#pragma once
// The HTTP service: folders fixed at start, the route table, the checks that
// keep other web pages out, and the one place where a failure becomes a status.

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <thread>
#include <string>
#include <vector>

#include "app/http.h"
#include "platform/camera.h"
#include "platform/credential_store.h"
#include "platform/json.h"
#include "warehouse/exchange/git_sync.h"

namespace httplib {
class Server;
}

namespace qb::warehouse {
class ExcelStore;
class CameraHub;
}

namespace qb::app {

namespace fs = std::filesystem;
class BodyDeadlines;

struct ServiceConfig {
  fs::path app_dir;
  fs::path res_dir;
  int port = 5000;
  std::shared_ptr<CredentialStore> credentials;  // null: secrets cannot be stored
  // Root of the local Ollama server (its model list, its default chat root).
  std::string ollama_root = "http://127.0.0.1:11434";
  // How the sync runs git: the program, the askpass helper beside the
  // executables, the time limits.
  warehouse::git_sync::GitTools git;
  // The time any request body may take to arrive, plus a second per MiB;
  // a connection still sending after that is cut off.
  std::chrono::milliseconds body_grace{10000};
  // The cameras; null: none can be opened (every index absent).
  std::shared_ptr<Camera> camera;
};

// The service's folders from the environment: BINHOLD_APP_DIR (else
// `fallback_app_dir`) and BINHOLD_RES_DIR (else the app directory, or the
// source tree's resources when the app directory holds no templates).
// QB_OLLAMA_ROOT, when set, replaces the local Ollama root (tests run a
// stand-in server on a free port).
ServiceConfig config_from_environment(const fs::path& fallback_app_dir);

class Service;
using Handler = std::function<Response(Service&, const Request&)>;

// Largest request body a route takes: JSON bodies are small; file uploads
// (spreadsheets, images) say so in the route table.
inline constexpr size_t JSON_BODY_MAX = size_t{8} << 20;
inline constexpr size_t UPLOAD_BODY_MAX = size_t{64} << 20;

struct Route {
  std::string method;
  std::string pattern;  // "/api/category/<key>", "/static/<path:filename>"
  Handler handler;
  size_t max_body = JSON_BODY_MAX;
};

// Every route of the service, in one table (routes.cc).
const std::vector<Route>& route_table();

class Service {
 public:
  explicit Service(ServiceConfig config);
  ~Service();

  // Host and Origin checks, the route's body cap, routing, JSON errors.
  // Thread-safe.
  Response handle(Request request);

  // The refusal a request gets from its head alone (Host, Origin, a
  // compressed or over-long body, a body of unknown length), or nullopt. The
  // socket server asks before it reads the body, so a refused body is never
  // held in memory.
  std::optional<Response> refuse_by_head(const Request& head) const;

  // Binds 127.0.0.1:port (SO_REUSEADDR only, so a taken port fails) and
  // serves until stop(); one thread per connection. Throws qb::Error with the
  // system's reason when the port cannot be bound.
  void listen();
  // Binds now and serves on a background thread; for tests and benchmarks.
  void start_background();
  void stop();
  bool wait_until_listening(int timeout_ms) const;

  const ServiceConfig& config() const { return config_; }
  fs::path get_data_dir() const;
  std::string activity_path(const fs::path& file) const;
  Json get_ai_cfg() const;
  std::shared_ptr<warehouse::ExcelStore> get_store() const;
  CredentialStore* credentials() const { return config_.credentials.get(); }
  // The camera list and capture runs of this service.
  warehouse::CameraHub& cameras() const { return *cameras_; }

 private:
  bool host_allowed(const Request& request) const;
  bool origin_allowed(const Request& request) const;
  const Route* find_route(const Request& request, bool* path_known,
                          std::map<std::string, std::string>* params) const;
  void bind_or_throw();

  ServiceConfig config_;
  std::unique_ptr<BodyDeadlines> body_deadlines_;
  std::unique_ptr<warehouse::CameraHub> cameras_;
  std::unique_ptr<httplib::Server> server_;
  std::unique_ptr<std::thread> background_;
  std::atomic<bool> listening_{false};
};

}  // namespace qb::app

#include "app/service.h"

#include <httplib.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/intent.h"
#include "warehouse/settings.h"

#ifndef QB_SOURCE_RESOURCES
#define QB_SOURCE_RESOURCES ""
#endif

namespace qb::app {
namespace {

// One thread per connection: a request that blocks for minutes (AI, camera)
// never starves the others, and idle keep-alive connections cost a thread each.
class ThreadPerConnection : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard<std::mutex> g(m_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> g(m_);
      --active_;
      cv_.notify_all();
    }).detach();
  }
  void shutdown() override {
    std::unique_lock<std::mutex> lk(m_);
    cv_.wait(lk, [&] { return active_ == 0; });
  }

 private:
  std::mutex m_;
  std::condition_variable cv_;
  int active_ = 0;
};

std::string env_or_empty(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

// Splits "/a/b/" into {"a","b"}; keeps empty inner segments so that "//" does
// not match a one-segment pattern.
std::vector<std::string> segments(const std::string& path) {
  std::vector<std::string> out;
  size_t i = 0;
  if (!path.empty() && path[0] == '/') i = 1;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  if (!out.empty() && out.back().empty()) out.pop_back();
  return out;
}

bool match_route(const std::string& pattern, const std::string& path,
                 std::map<std::string, std::string>& params) {
  std::vector<std::string> pat = segments(pattern);
  std::vector<std::string> got = segments(path);
  params.clear();
  size_t i = 0;
  for (; i < pat.size(); ++i) {
    const std::string& p = pat[i];
    if (p.size() > 2 && p.front() == '<' && p.back() == '>') {
      std::string name = p.substr(1, p.size() - 2);
      if (name.rfind("path:", 0) == 0) {
        if (i >= got.size()) return false;
        std::string rest;
        for (size_t k = i; k < got.size(); ++k) rest += (k > i ? "/" : "") + got[k];
        if (rest.empty()) return false;
        params[name.substr(5)] = rest;
        return true;
      }
      if (i >= got.size() || got[i].empty()) return false;
      params[name] = got[i];
    } else if (i >= got.size() || got[i] != p) {
      return false;
    }
  }
  return i == got.size();
}

Request from_httplib(const httplib::Request& req) {
  Request r;
  r.method = req.method;
  r.path = req.path;
  for (const auto& [k, v] : req.headers) r.headers.emplace(k, v);
  for (const auto& [k, v] : req.params) r.query.emplace(k, v);
  r.body = req.body;
  for (const auto& [k, f] : req.files) {
    r.files.emplace(k, UploadedFile{f.name, f.filename, f.content_type, f.content});
  }
  return r;
}

}  // namespace

ServiceConfig config_from_environment(const fs::path& fallback_app_dir) {
  ServiceConfig c;
  std::string app = env_or_empty("BINHOLD_APP_DIR");
  c.app_dir = fs::absolute(app.empty() ? fallback_app_dir : fs::path(app));
  if (std::string ollama = env_or_empty("QB_OLLAMA_ROOT"); !ollama.empty()) c.ollama_root = ollama;
  std::string res = env_or_empty("BINHOLD_RES_DIR");
  if (!res.empty()) {
    c.res_dir = fs::absolute(res);
  } else if (std::error_code ec; fs::exists(c.app_dir / "templates" / "index.html", ec)) {
    c.res_dir = c.app_dir;
  } else if (fs::exists(c.app_dir / "resources" / "templates" / "index.html", ec)) {
    c.res_dir = c.app_dir / "resources";
  } else {
    c.res_dir = QB_SOURCE_RESOURCES;
  }
  return c;
}

Service::Service(ServiceConfig config) : config_(std::move(config)) {}

Service::~Service() { stop(); }

fs::path Service::get_data_dir() const { return warehouse::resolve_data_dir(config_.app_dir); }

std::string Service::activity_path(const fs::path& file) const {
  std::error_code ec;
  fs::path rel = fs::relative(fs::absolute(file), config_.app_dir, ec);
  if (ec || rel.empty()) return fs::absolute(file).string();
  return rel.string();
}

Json Service::get_ai_cfg() const {
  Json settings = warehouse::load_settings(config_.app_dir, credentials());
  Json ai = settings["ai"].is_object() ? settings["ai"] : Json::object();
  std::string provider =
      ai.contains("provider") && ai["provider"].is_string() ? ai["provider"].get<std::string>()
                                                            : "online";
  auto str = [&](const char* k) {
    return ai.contains(k) && ai[k].is_string() ? ai[k].get<std::string>() : std::string();
  };
  if (provider == "ollama") {
    Json out = ai;
    std::string base = text::trim(str("base_url"));
    out["base_url"] = base.empty() ? config_.ollama_root + "/v1" : base;
    out["api_key"] = "ollama";
    std::string model = str("model");
    out["model"] = model.empty() ? "qwen2.5:7b" : model;
    return out;
  }
  if (str("api_key").empty()) return nullptr;
  return ai;
}

bool Service::host_allowed(const Request& request) const {
  std::string host = request.header("Host");
  const std::string port = std::to_string(config_.port);
  for (const char* name : {"127.0.0.1", "localhost"}) {
    if (host == std::string(name) + ":" + port) return true;
    if (config_.port == 80 && host == name) return true;
  }
  return false;
}

bool Service::origin_allowed(const Request& request) const {
  if (request.method != "POST" && request.method != "DELETE" && request.method != "PUT" &&
      request.method != "PATCH") {
    return true;
  }
  if (!request.has_header("Origin")) return true;
  std::string origin = request.header("Origin");
  const std::string port = std::to_string(config_.port);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

Response Service::handle(Request request) {
  if (!host_allowed(request) || !origin_allowed(request)) {
    return Response::error("拒绝访问：只接受本机页面的请求", 403);
  }
  bool path_known = false;
  const Route* found = nullptr;
  for (const Route& route : route_table()) {
    std::map<std::string, std::string> params;
    if (!match_route(route.pattern, request.path, params)) continue;
    path_known = true;
    bool method_ok = route.method == request.method ||
                     (request.method == "HEAD" && route.method == "GET");
    if (!method_ok) continue;
    found = &route;
    request.params = std::move(params);
    break;
  }
  if (!found) {
    return path_known ? Response::error("不支持的请求方法", 405) : Response::error("未找到", 404);
  }
  try {
    return found->handler(*this, request);
  } catch (const BadJsonBody&) {
    return Response::error("请求内容不是有效的 JSON", 400);
  } catch (const Error& e) {
    int status = e.kind() == ErrorKind::kBadInput   ? 400
                 : e.kind() == ErrorKind::kNotFound ? 404
                 : e.kind() == ErrorKind::kConflict ? 409
                                                    : 500;
    return Response::error(e.what(), status);
  } catch (const std::exception& e) {
    return Response::error(std::string("服务器内部错误: ") + text::take(e.what(), 300), 500);
  }
}

void Service::bind_or_throw() {
  // A change cut short by the end of an earlier process is finished or undone
  // before anything is served. A failure here is not fatal: the first change
  // on the directory tries again and reports it.
  try {
    warehouse::intent::prepare(get_data_dir());
  } catch (const std::exception&) {
  }
  server_ = std::make_unique<httplib::Server>();
  httplib::Server& s = *server_;
  // SO_REUSEADDR only: the library's default SO_REUSEPORT would let a second
  // process bind a port that is already taken.
  s.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  s.set_payload_max_length(size_t{1} << 30);
  s.set_keep_alive_timeout(5);
  // Without it small answers wait on delayed ACKs (~40 ms per request).
  s.set_tcp_nodelay(true);
  auto dispatch = [this](const httplib::Request& req, httplib::Response& res) {
    Response r = handle(from_httplib(req));
    res.status = r.status;
    for (const auto& [k, v] : r.headers) res.set_header(k, v);
    res.set_content(std::move(r.body), r.content_type);
  };
  s.Get(".*", dispatch);
  s.Post(".*", dispatch);
  s.Put(".*", dispatch);
  s.Delete(".*", dispatch);
  s.Patch(".*", dispatch);
  s.Options(".*", dispatch);
  s.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "未知错误";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    res.status = 500;
    res.set_content(dump_json(Json{{"error", "服务器内部错误: " + text::take(what, 300)}}),
                    "application/json; charset=utf-8");
  });
  errno = 0;
  if (!s.bind_to_port("127.0.0.1", config_.port)) {
    int err = errno;
    std::string reason = err ? std::strerror(err) : "未知原因";
    throw failure("无法在 127.0.0.1:" + std::to_string(config_.port) + " 启动服务: " + reason);
  }
}

void Service::listen() {
  bind_or_throw();
  listening_ = true;
  bool ok = server_->listen_after_bind();
  listening_ = false;
  if (!ok) throw failure("服务意外停止");
}

void Service::start_background() {
  bind_or_throw();
  listening_ = true;
  background_ = std::make_unique<std::thread>([this] { server_->listen_after_bind(); });
}

void Service::stop() {
  if (server_) server_->stop();
  if (background_ && background_->joinable()) background_->join();
  background_.reset();
  listening_ = false;
}

bool Service::wait_until_listening(int timeout_ms) const {
  for (int waited = 0; waited < timeout_ms * 10; ++waited) {
    if (server_ && server_->is_running()) return true;
    std::this_thread::sleep_for(std::chrono::microseconds(100));
  }
  return server_ && server_->is_running();
}

}  // namespace qb::app

#include "warehouse/excel_store.h"

namespace qb::app {

std::shared_ptr<warehouse::ExcelStore> Service::get_store() const {
  if (config_.store) return config_.store;
  return std::make_shared<warehouse::ExcelStore>(get_data_dir());
}

}  // namespace qb::app

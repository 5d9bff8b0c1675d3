#include "app/service.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "app/body_deadline.h"
#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/services/camera.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/journal/intent.h"
#include "warehouse/store/settings.h"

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

Response too_large(size_t cap) {
  return Response::error("请求内容过大（上限 " + std::to_string(cap >> 20) + " MB）", 413);
}

// The largest body any route takes: the library's own cap, behind the
// per-route check made from the request head.
size_t largest_body_cap() {
  size_t cap = JSON_BODY_MAX;
  for (const Route& route : route_table()) cap = std::max(cap, route.max_body);
  return cap;
}

// For answers the library makes itself without a body (a request line or
// multipart body it cannot parse, a body over its cap).
std::string library_error_message(int status) {
  switch (status) {
    case 400: return "请求格式无效";
    case 413: return "请求内容过大";
    case 414: return "请求地址过长";
    case 416: return "请求的范围无效";
    default: return "请求失败（HTTP " + std::to_string(status) + "）";
  }
}

// The socket of this process's connection from (peer_addr, peer_port) to the
// listening port, or -1. The library does not hand it to handlers; one
// connection is served per thread, so this is only looked up for refusals.
int connection_socket(int local_port, const std::string& peer_addr, int peer_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    int fd = std::atoi(entry->d_name);
    if (fd <= 2 || fd == dirfd(dir)) continue;
    sockaddr_storage self{}, peer{};
    socklen_t self_len = sizeof self, peer_len = sizeof peer;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&self), &self_len) != 0 ||
        getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_len) != 0 ||
        self.ss_family != AF_INET || peer.ss_family != AF_INET) {
      continue;
    }
    const auto& s4 = reinterpret_cast<const sockaddr_in&>(self);
    const auto& p4 = reinterpret_cast<const sockaddr_in&>(peer);
    char addr[INET_ADDRSTRLEN] = {};
    inet_ntop(AF_INET, &p4.sin_addr, addr, sizeof addr);
    if (ntohs(s4.sin_port) == local_port && ntohs(p4.sin_port) == peer_port && peer_addr == addr) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}

// The library never reads the body of a request refused by its head, and
// would parse that body as the next request (one long line of it grows
// without bound). So what the client sends of the body (at most `declared`
// bytes; part of it may already sit in the library's buffer) is read here and
// thrown away, a buffer at a time, until it is all read or the client goes
// quiet; the answer then goes out as usual. A client still sending when the
// time is up is cut off: the connection stops reading and closes.
void drop_unread_body(int fd, std::optional<unsigned long long> declared) {
  constexpr auto LIMIT = std::chrono::seconds(30);
  constexpr int QUIET_MS = 200;
  auto deadline = std::chrono::steady_clock::now() + LIMIT;
  std::vector<char> sink(size_t{64} << 10);
  unsigned long long left = declared.value_or(ULLONG_MAX);
  pollfd p{fd, POLLIN, 0};
  while (left > 0) {
    if (std::chrono::steady_clock::now() >= deadline) {
      shutdown(fd, SHUT_RD);
      return;
    }
    if (poll(&p, 1, QUIET_MS) <= 0) return;
    ssize_t n = recv(fd, sink.data(), std::min<unsigned long long>(sink.size(), left), MSG_DONTWAIT);
    if (n <= 0) return;
    left -= static_cast<unsigned long long>(n);
  }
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
  // QUILLBIN_ is the prefix of every setting by environment; QB_ is the older name.
  std::string ollama = env_or_empty("QUILLBIN_OLLAMA_ROOT");
  if (ollama.empty()) ollama = env_or_empty("QB_OLLAMA_ROOT");
  if (!ollama.empty()) c.ollama_root = ollama;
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

namespace {

// Stands in when the service was given no cameras: nothing to list or open.
class NoCamera : public Camera {
 public:
  std::vector<std::string> names() override { return {}; }
  bool probe(int) override { return false; }
  std::vector<CameraPhoto> capture(const CaptureSpec&) override { return {}; }
};

}  // namespace

Service::Service(ServiceConfig config)
    : config_(std::move(config)),
      cameras_(std::make_unique<warehouse::CameraHub>(
          config_.camera ? config_.camera : std::make_shared<NoCamera>())) {}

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
  size_t origins = request.headers.count("Origin");
  if (origins == 0) return true;
  // Only one could be checked; a second may be the one a browser honours.
  if (origins > 1) return false;
  std::string origin = request.header("Origin");
  const std::string port = std::to_string(config_.port);
  return origin == "http://127.0.0.1:" + port || origin == "http://localhost:" + port;
}

const Route* Service::find_route(const Request& request, bool* path_known,
                                 std::map<std::string, std::string>* params) const {
  *path_known = false;
  for (const Route& route : route_table()) {
    if (!match_route(route.pattern, request.path, *params)) continue;
    *path_known = true;
    if (route.method == request.method || (request.method == "HEAD" && route.method == "GET")) {
      return &route;
    }
  }
  params->clear();
  return nullptr;
}

std::optional<Response> Service::refuse_by_head(const Request& head) const {
  if (!host_allowed(head) || !origin_allowed(head)) {
    return Response::error("拒绝访问：只接受本机页面的请求", 403);
  }
  // A compressed body could inflate far beyond any cap.
  if (head.has_header("Content-Encoding") &&
      text::lower(text::trim(head.header("Content-Encoding"))) != "identity") {
    return Response::error("不接受压缩的请求内容", 415);
  }
  // Without a declared length the cap could only be checked after reading.
  if (head.has_header("Transfer-Encoding")) {
    return Response::error("请求须注明内容长度（Content-Length）", 411);
  }
  bool path_known = false;
  std::map<std::string, std::string> params;
  const Route* route = find_route(head, &path_known, &params);
  size_t cap = route ? route->max_body : JSON_BODY_MAX;
  if (head.has_header("Content-Length")) {
    std::string declared = text::trim(head.header("Content-Length"));
    unsigned long long length = 0;
    auto [end, ec] = std::from_chars(declared.data(), declared.data() + declared.size(), length);
    if (ec == std::errc::result_out_of_range) length = ULLONG_MAX;
    else if (ec != std::errc() || end != declared.data() + declared.size()) {
      return Response::error("请求格式无效：Content-Length 不是数字", 400);
    }
    if (length > cap) return too_large(cap);
  }
  return std::nullopt;
}

Response Service::handle(Request request) {
  if (auto refusal = refuse_by_head(request)) return *refusal;
  bool path_known = false;
  std::map<std::string, std::string> params;
  const Route* found = find_route(request, &path_known, &params);
  if (!found) {
    return path_known ? Response::error("不支持的请求方法", 405) : Response::error("未找到", 404);
  }
  if (request.body.size() > found->max_body) return too_large(found->max_body);
  request.params = std::move(params);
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

namespace {

// Answers a request that the service refuses by its head, dropping the body
// the library has not read; starts the arrival clock of any other body.
httplib::Server::HandlerResponse check_head(const Service& service, int port,
                                            BodyDeadlines& deadlines, const httplib::Request& req,
                                            httplib::Response& res) {
  Request head;
  head.method = req.method;
  head.path = req.path;
  for (const auto& [k, v] : req.headers) head.headers.emplace(k, v);
  std::optional<Response> refusal = service.refuse_by_head(head);
  if (!refusal) {
    if (unsigned long long length =
            std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10)) {
      int fd = connection_socket(port, req.remote_addr, req.remote_port);
      if (fd >= 0) deadlines.watch(fd, req.remote_addr, req.remote_port, length);
    }
    return httplib::Server::HandlerResponse::Unhandled;
  }
  bool chunked = req.has_header("Transfer-Encoding");
  std::optional<unsigned long long> declared;
  if (!chunked) {
    declared = std::strtoull(req.get_header_value("Content-Length").c_str(), nullptr, 10);
  }
  if (chunked || *declared > 0) {
    int fd = connection_socket(port, req.remote_addr, req.remote_port);
    if (fd >= 0) drop_unread_body(fd, declared);
  }
  res.status = refusal->status;
  res.set_content(std::move(refusal->body), refusal->content_type);
  return httplib::Server::HandlerResponse::Handled;
}

// What the library answers itself (a bad request line, a body over the cap)
// and an exception that escapes a handler answer in the service's JSON error
// form.
void answer_library_failures(httplib::Server& s) {
  s.set_error_handler(
      httplib::Server::HandlerWithResponse([](const httplib::Request&, httplib::Response& res) {
        if (!res.body.empty()) return httplib::Server::HandlerResponse::Unhandled;
        res.set_content(dump_json(Json{{"error", library_error_message(res.status)}}),
                        "application/json; charset=utf-8");
        return httplib::Server::HandlerResponse::Handled;
      }));
  s.set_exception_handler(
      [](const httplib::Request&, httplib::Response& res, std::exception_ptr ep) {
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
}

}  // namespace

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
  auto listener = std::make_shared<socket_t>(INVALID_SOCKET);
  s.set_socket_options([listener](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    *listener = sock;
  });
  s.new_task_queue = [] { return new ThreadPerConnection(); };
  body_deadlines_ = std::make_unique<BodyDeadlines>(config_.port, config_.body_grace);
  BodyDeadlines* deadlines = body_deadlines_.get();
  // A body that failed to arrive whole never reaches a handler: its clock
  // stops with the library's answer.
  s.set_post_routing_handler([deadlines](const httplib::Request& req, httplib::Response&) {
    deadlines->finish(req.remote_addr, req.remote_port);
  });
  s.set_payload_max_length(largest_body_cap());
  // Refusals by head come before the library reads the body.
  s.set_pre_routing_handler([this, deadlines](const httplib::Request& req, httplib::Response& res) {
    return check_head(*this, config_.port, *deadlines, req, res);
  });
  s.set_keep_alive_timeout(5);
  // Without it small answers wait on delayed ACKs (~40 ms per request).
  s.set_tcp_nodelay(true);
  auto dispatch = [this, deadlines](const httplib::Request& req, httplib::Response& res) {
    deadlines->finish(req.remote_addr, req.remote_port);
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
  answer_library_failures(s);
  errno = 0;
  if (!s.bind_to_port("127.0.0.1", config_.port)) {
    int err = errno;
    std::string reason = err ? std::strerror(err) : "未知原因";
    throw failure("无法在 127.0.0.1:" + std::to_string(config_.port) + " 启动服务: " + reason);
  }
  // The library listens with a backlog of 5, so a burst of connections (a
  // page load opens several at once) was reset; listening again only resizes
  // the queue.
  if (*listener != INVALID_SOCKET) ::listen(*listener, SOMAXCONN);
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

std::shared_ptr<warehouse::ExcelStore> Service::get_store() const {
  return std::make_shared<warehouse::ExcelStore>(get_data_dir());
}

}  // namespace qb::app

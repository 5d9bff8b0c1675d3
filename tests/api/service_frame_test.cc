// The service frame: who may call it, routing, error answers, file serving.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <thread>

#include "platform/error.h"
#include "support/api_support.h"

namespace qb {
namespace fs = std::filesystem;
namespace {

using test::ApiTest;
using test::spit;

class ServiceFrameTest : public ApiTest {};

TEST_F(ServiceFrameTest, RefusesForeignHostsAndOrigins) {
  struct Case {
    const char* method;
    const char* host;    // nullptr: no Host header
    const char* origin;  // nullptr: no Origin header
    int status;
  };
  const Case cases[] = {
      {"GET", "127.0.0.1:5000", nullptr, 200},
      {"GET", "localhost:5000", nullptr, 200},
      {"GET", nullptr, nullptr, 403},
      {"GET", "evil.example:5000", nullptr, 403},      // DNS rebinding
      {"GET", "127.0.0.1.evil.example:5000", nullptr, 403},
      {"GET", "127.0.0.1:5001", nullptr, 403},
      {"GET", "127.0.0.1", nullptr, 403},
      {"GET", "127.0.0.1:5000", "http://evil.example", 200},  // reads stay same-origin in the browser
      {"POST", "127.0.0.1:5000", nullptr, 200},
      {"POST", "127.0.0.1:5000", "http://127.0.0.1:5000", 200},
      {"POST", "127.0.0.1:5000", "http://localhost:5000", 200},
      {"POST", "127.0.0.1:5000", "http://evil.example", 403},
      {"POST", "127.0.0.1:5000", "null", 403},
      {"POST", "127.0.0.1:5000", "http://127.0.0.1:5001", 403},
      {"DELETE", "127.0.0.1:5000", "https://127.0.0.1:5000", 403},
  };
  for (const Case& c : cases) {
    app::Request r = request(c.method, "/api/settings", std::string(c.method) == "POST" ? "{}" : "");
    r.headers.clear();
    if (c.host) r.headers.emplace("Host", c.host);
    if (c.origin) r.headers.emplace("Origin", c.origin);
    app::Response res = call(r);
    int want = c.status;
    if (std::string(c.method) == "DELETE" && want != 403) want = 405;
    EXPECT_EQ(res.status, want) << c.method << " host=" << (c.host ? c.host : "-")
                                << " origin=" << (c.origin ? c.origin : "-");
    if (res.status == 403) {
      EXPECT_TRUE(res.json_body().contains("error"));
    }
  }
  // A refused text/plain POST changed nothing.
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json") &&
               test::slurp(data_dir() / "settings.json").find("evil") != std::string::npos);
}

TEST_F(ServiceFrameTest, ErrorsAreJson) {
  struct Case {
    const char* method;
    const char* path;
    const char* body;
    int status;
  };
  const Case cases[] = {
      {"GET", "/api/no-such-route", "", 404},
      {"DELETE", "/api/settings", "", 405},
      {"POST", "/api/settings", "{not json", 400},
      {"POST", "/api/settings", "\xff\xfe", 400},
      {"POST", "/api/settings", "{\"data_dir\": 5}", 500},  // wrong type: nothing saved
  };
  for (const Case& c : cases) {
    app::Response res = call(request(c.method, c.path, c.body));
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    Json j = res.json_body();
    ASSERT_TRUE(j.contains("error")) << res.body;
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json"));
}

TEST_F(ServiceFrameTest, ServesThePageAndStaticFiles) {
  app::Response page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  EXPECT_EQ(get("/static/../templates/index.html").status, 404);
  EXPECT_EQ(get("/static/no-such-file.js").status, 404);
}

TEST_F(ServiceFrameTest, DataFilesStayInsideTheDataDirectory) {
  fs::create_directories(data_dir() / "backgrounds");
  spit(data_dir() / "backgrounds" / "bg.png", "PNGDATA");
  spit(app_dir() / "secret.txt", "outside");
  fs::create_symlink(app_dir() / "secret.txt", data_dir() / "link.txt");
  fs::create_directory_symlink(app_dir(), data_dir() / "linkdir");
  struct Case {
    const char* path;
    int status;
  };
  const Case cases[] = {
      {"/data/backgrounds/bg.png", 200},
      {"/data/backgrounds/missing.png", 404},
      {"/data/../secret.txt", 404},
      {"/data/backgrounds/../../secret.txt", 404},
      {"/data//etc/passwd", 404},
      {"/data/link.txt", 404},            // symbolic link out of the data directory
      {"/data/linkdir/secret.txt", 404},
      {"/data/backgrounds", 404},          // a folder is not a file
  };
  for (const Case& c : cases) {
    app::Response res = get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    if (c.status == 200) {
      EXPECT_EQ(res.body, "PNGDATA");
      EXPECT_EQ(res.content_type, "image/png");
    }
  }
}

TEST_F(ServiceFrameTest, DataDirectoryFollowsTheSettingsAtOnce) {
  EXPECT_EQ(service_->get_data_dir(), fs::absolute(app_dir() / "data"));
  fs::path other = dir() / "elsewhere";
  fs::create_directories(other);
  spit(other / "x.txt", "moved");
  ASSERT_EQ(post("/api/settings", Json{{"data_dir", other.string()}}).status, 200);
  EXPECT_EQ(service_->get_data_dir(), other);
  EXPECT_EQ(get("/data/x.txt").body, "moved");
}

TEST_F(ServiceFrameTest, ActivityPathIsRelativeToTheAppDirectory) {
  EXPECT_EQ(service_->activity_path(app_dir() / "data" / "电容" / "a.xlsx"), "data/电容/a.xlsx");
  EXPECT_EQ(service_->activity_path(dir() / "other" / "b.xlsx"), "../other/b.xlsx");
}

TEST_F(ServiceFrameTest, AiConfigNeedsAKeyExceptForOllama) {
  EXPECT_TRUE(service_->get_ai_cfg().is_null());
  post("/api/settings", Json{{"ai", {{"provider", "ollama"}, {"base_url", "  "}, {"model", ""}}}});
  Json cfg = service_->get_ai_cfg();
  EXPECT_EQ(cfg["base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(cfg["model"], "qwen2.5:7b");
  EXPECT_FALSE(cfg["api_key"].get<std::string>().empty());
  post("/api/settings", Json{{"ai", {{"provider", "online"}, {"api_key", "sk-1234567890"},
                                     {"base_url", " https://x.example "}, {"model", "m"}}}});
  cfg = service_->get_ai_cfg();
  EXPECT_EQ(cfg["api_key"], "sk-1234567890");
  EXPECT_EQ(cfg["model"], "m");
}

// Socket-level checks: the real listener.
int free_port() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  close(fd);
  return ntohs(addr.sin_port);
}

class ServiceSocketTest : public test::TempDirTest {
 protected:
  app::ServiceConfig config(int port) {
    app::ServiceConfig c;
    c.app_dir = dir();
    c.res_dir = QB_SOURCE_RESOURCES;
    c.port = port;
    return c;
  }
};

TEST_F(ServiceSocketTest, ServesOverLoopbackAndRefusesATakenPort) {
  int port = free_port();
  app::Service first(config(port));
  first.start_background();
  ASSERT_TRUE(first.wait_until_listening(2000));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A second service on the same port must fail, not share it silently.
  app::Service second(config(port));
  try {
    second.listen();
    FAIL() << "second listener bound a taken port";
  } catch (const Error& e) {
    EXPECT_NE(std::string(e.what()).find(std::to_string(port)), std::string::npos);
  }
}

TEST_F(ServiceSocketTest, IdleConnectionsDoNotStarveNewRequests) {
  int port = free_port();
  app::Service svc(config(port));
  svc.start_background();
  ASSERT_TRUE(svc.wait_until_listening(2000));
  // More idle keep-alive connections than any fixed pool would hold.
  std::vector<std::unique_ptr<httplib::Client>> idle;
  for (int i = 0; i < 24; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    ASSERT_TRUE(c->Get("/api/settings"));
    idle.push_back(std::move(c));
  }
  httplib::Client fresh("127.0.0.1", port);
  fresh.set_read_timeout(3, 0);
  auto res = fresh.Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (auto& c : idle) c->stop();
}

}  // namespace
}  // namespace qb

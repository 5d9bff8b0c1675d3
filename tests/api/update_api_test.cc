// The release check against a local stand-in for the release service: newer,
// equal and older tags, a tag that is no version, asset and link filtering,
// the error statuses, garbage, a service that never answers in time or cannot
// be reached, and a build that names no release address.

#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>

#include "platform/error.h"
#include "platform/subprocess.h"
#include "support/api_support.h"
#include "warehouse/services/app_version.h"
#include "warehouse/services/app_version_internal.h"

namespace qb {
namespace {

namespace av = warehouse::app_version;

class ReleaseDouble {
 public:
  ReleaseDouble() {
    server_.Get("/repos/o/r/releases/latest",
                [this](const httplib::Request&, httplib::Response& res) {
                  ++calls;
                  if (delay_ms > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(delay_ms));
                  res.status = status;
                  res.set_content(body, "application/json");
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() before the loop runs would be lost and the join would hang.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    setenv(av::RELEASES_URL_ENV, url().c_str(), 1);
  }
  ~ReleaseDouble() {
    unsetenv(av::RELEASES_URL_ENV);
    server_.stop();
    thread_.join();
  }
  std::string url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/repos/o/r/releases/latest";
  }

  int status = 200;
  std::string body;
  int delay_ms = 0;
  std::atomic<int> calls{0};

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

// Links of a release answer are shown only when they are https links on the
// release address's host; the stand-in listens on 127.0.0.1.
const std::string PAGE = "https://127.0.0.1/o/r/releases/tag/v4.0.3";

std::string release(const std::string& tag, Json assets = Json::array(),
                    const std::string& page = PAGE) {
  return dump_json(Json{{"tag_name", tag},
                        {"published_at", "2026-12-01T10:00:00Z"},
                        {"html_url", page},
                        {"body", "notes"},
                        {"assets", assets}});
}

class UpdateCheckTest : public test::ApiTest {
 protected:
  ReleaseDouble double_;
};

TEST_F(UpdateCheckTest, VersionTuplesAndComparison) {
  EXPECT_EQ(av::detail::version_tuple(" v4.0.10 "), (std::vector<unsigned long long>{4, 0, 10}));
  for (const char* bad : {"", "V4.0.2", "4.0.2-rc1", "4..0", "v", "4.0.", "latest"}) {
    EXPECT_THROW(av::detail::version_tuple(bad), Error) << bad;
  }
  EXPECT_EQ(av::detail::compare({4, 0}, {4, 0, 0}), 0);
  EXPECT_EQ(av::detail::compare({4, 0, 10}, {4, 0, 9}), 1);
  EXPECT_EQ(av::detail::compare({3, 9}, {4}), -1);
}

TEST_F(UpdateCheckTest, NewerEqualAndOlderReleases) {
  struct Case {
    const char* tag;
    const char* latest;
    bool has_update;
    bool ahead;
  };
  const Case cases[] = {
      {"v4.0.3", "4.0.3", true, false},
      {"v4.0.2", "4.0.2", false, false},
      {"4.0.2.0", "4.0.2.0", false, false},
      {"v4.0.1", "4.0.1", false, true},
  };
  for (const Case& c : cases) {
    double_.body = release(c.tag);
    app::Response r = get("/api/update/check");
    ASSERT_EQ(r.status, 200) << r.body;
    Json j = r.json_body();
    EXPECT_EQ(j["ok"], true);
    EXPECT_EQ(j["current_version"], "4.0.2");
    EXPECT_EQ(j["latest_version"], c.latest) << c.tag;
    EXPECT_EQ(j["has_update"], c.has_update) << c.tag;
    EXPECT_EQ(j["is_newer_than_release"], c.ahead) << c.tag;
    EXPECT_EQ(j["release_url"], PAGE);
  }
}

TEST_F(UpdateCheckTest, OnlyExeAndZipAssetsAreListed) {
  double_.body = release(
      "v4.0.3",
      Json::array({
          {{"name", "Quillbin-4.0.3.EXE"},
           {"browser_download_url", "https://127.0.0.1/d/1"},
           {"size", 123},
           {"digest", "sha256:abc"}},
          {{"name", "notes.txt"}, {"browser_download_url", "https://127.0.0.1/d/2"}, {"size", 1}},
          {{"name", "Quillbin-4.0.3.zip"}, {"browser_download_url", "https://127.0.0.1/d/3"}},
      }));
  Json assets = get("/api/update/check").json_body()["assets"];
  EXPECT_EQ(assets, (Json::array({
                        {{"name", "Quillbin-4.0.3.EXE"},
                         {"url", "https://127.0.0.1/d/1"},
                         {"size", 123},
                         {"sha256", "abc"}},
                        {{"name", "Quillbin-4.0.3.zip"},
                         {"url", "https://127.0.0.1/d/3"},
                         {"size", 0},
                         {"sha256", ""}},
                    })));
}

// Whoever answers for the release service chooses the links the settings page
// shows: only https links on the release host get through.
TEST_F(UpdateCheckTest, OnlyHttpsLinksOnTheReleaseHostAreShown) {
  struct Case {
    const char* link;
    bool shown;
  };
  const Case cases[] = {
      {"https://127.0.0.1/o/r/releases/download/v4.0.3/a.zip", true},
      {"HTTPS://127.0.0.1:8443/a.zip", true},
      {"javascript:alert(document.cookie)//a.zip", false},
      {"http://127.0.0.1/a.zip", false},
      {"https://evil.example/a.zip", false},
      {"https://127.0.0.1.evil.example/a.zip", false},
      {"https://evil.example\\@127.0.0.1/a.zip", false},
      {"https://127.0.0.1@evil.example/a.zip", false},
      {"data:text/html,<script>alert(1)</script>.zip", false},
      {"//127.0.0.1/a.zip", false},
      {"", false},
  };
  for (const Case& c : cases) {
    double_.body = release(
        "v4.0.3", Json::array({{{"name", "a.zip"}, {"browser_download_url", c.link}}}), c.link);
    Json j = get("/api/update/check").json_body();
    EXPECT_EQ(j["release_url"], c.shown ? Json(c.link) : Json("")) << c.link;
    EXPECT_EQ(j["assets"].size(), c.shown ? 1u : 0u) << c.link;
  }
  // GitHub answers from its API host with links on the site itself.
  const std::string api = "https://api.github.com/repos/o/r/releases/latest";
  EXPECT_TRUE(av::is_release_link("https://github.com/o/r/releases/download/v1/a.zip", api));
  EXPECT_TRUE(av::is_release_link("https://api.github.com/x", api));
  EXPECT_FALSE(av::is_release_link("https://gist.github.com/x", api));
  EXPECT_FALSE(av::is_release_link("https://github.com.evil.example/x", api));
  EXPECT_FALSE(av::is_release_link("http://github.com/o/r/releases/download/v1/a.zip", api));
}

TEST_F(UpdateCheckTest, FailuresAnswer503) {
  struct Case {
    int status;
    std::string body;
    const char* says;
  };
  const Case cases[] = {
      {200, release("v4.0.3-rc1"), "GitHub 返回的版本标签格式无效"},
      {403, R"({"message":"API rate limit exceeded"})", "HTTP 403"},
      {404, R"({"message":"Not Found"})", "HTTP 404"},
      {200, "<html>not json", "JSON"},
      {200, "[1, 2]", "JSON"},
      {200, release("v4.0.3", Json::array({{{"name", "a.zip"}, {"size", "big"}}})), "大小"},
  };
  for (const Case& c : cases) {
    double_.status = c.status;
    double_.body = c.body;
    app::Response r = get("/api/update/check");
    EXPECT_EQ(r.status, 503) << c.body;
    Json j = r.json_body();
    EXPECT_EQ(j["ok"], false);
    EXPECT_EQ(j["current_version"], "4.0.2");
    std::string error = j["error"].get<std::string>();
    EXPECT_EQ(error.rfind("无法连接 GitHub Release: ", 0), 0u) << error;
    EXPECT_NE(error.find(c.says), std::string::npos) << error;
  }
}

TEST_F(UpdateCheckTest, ASilentServiceTimesOutInsteadOfHanging) {
  double_.body = release("v4.0.3");
  double_.delay_ms = 1500;
  // The double would answer a valid release after 1.5 s: a throw is the time-out.
  EXPECT_THROW(av::check_latest_release(http::default_client(), 0.3), av::Unreachable);
}

// Without a network the user reads that, in Chinese; the transport's own text
// (which names the host) is there for whoever unfolds it.
TEST_F(UpdateCheckTest, AnUnreachableServiceIsSaidPlainly) {
  setenv(av::RELEASES_URL_ENV, "http://127.0.0.1:9/repos/o/r/releases/latest",
         1);  // nothing listens
  app::Response r = get("/api/update/check");
  EXPECT_EQ(r.status, 503);
  Json j = r.json_body();
  EXPECT_EQ(j["ok"], false);
  EXPECT_EQ(j["current_version"], "4.0.2");
  EXPECT_EQ(j["error"], "无法连接更新服务器（网络不可用）");
  EXPECT_FALSE(j["detail"].get<std::string>().empty());
}

// A build that names no release address asks nobody: the answer comes at once
// and a listening service sees no call.
TEST_F(UpdateCheckTest, NoReleaseAddressMeansNoCall) {
  if (!av::RELEASES_URL.empty()) GTEST_SKIP() << "built with QB_RELEASES_URL";
  double_.body = release("v4.0.3");
  unsetenv(av::RELEASES_URL_ENV);
  app::Response r = get("/api/update/check");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.json_body(), (Json{{"ok", false},
                                 {"current_version", "4.0.2"},
                                 {"configured", false},
                                 {"error", "未配置更新地址：此版本不检查更新"}}));
  EXPECT_THROW(av::check_latest_release(http::default_client()), Error);
  EXPECT_EQ(double_.calls, 0);
  // The run-time override still reaches the service.
  setenv(av::RELEASES_URL_ENV, double_.url().c_str(), 1);
  EXPECT_EQ(get("/api/update/check").status, 200);
  EXPECT_EQ(double_.calls, 1);
}

// The address compiled in must be https (or empty): anything else stops the
// build's configuration.
TEST(ReleaseAddressSettingTest, OnlyHttpsAddressesAreAcceptedAtConfigureTime) {
  const std::filesystem::path script =
      std::filesystem::path(QB_TEST_FIXTURES) / ".." / ".." / "scripts" / "releases_url.cmake";
  struct Case {
    const char* url;
    bool accepted;
  };
  const Case cases[] = {
      {"", true},
      {"https://api.github.com/repos/o/r/releases/latest", true},
      {"https://git.example.com:8443/api/v1/repos/o/r/releases/latest", true},
      {"http://api.github.com/repos/o/r/releases/latest", false},
      {"ftp://example.com/latest", false},
      {"https://", false},
      {"https://example.com/a b", false},
      {"https://example.com/\"a", false},
      {"javascript:alert(1)", false},
  };
  for (const Case& c : cases) {
    RunResult r = run_process(
        {"cmake", std::string("-DQB_RELEASES_URL=") + c.url, "-P", script.string()}, {});
    EXPECT_EQ(r.exit_code == 0, c.accepted) << c.url << "\n" << r.err;
  }
}

}  // namespace
}  // namespace qb

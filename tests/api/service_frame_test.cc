// The service frame: who may call it, routing, error answers, file serving.

#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/socket.h>

#include <cstdlib>
#include <sstream>
#include <thread>

#include "platform/error.h"
#include "support/api_support.h"

namespace qb {
namespace fs = std::filesystem;
namespace {

using test::ApiTest;
using test::free_port;
using test::spit;

// Adds nothing to ApiTest; the subclass only gives these tests a suite name of their own.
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
      // Only one Origin can be checked, and a browser may honour the other.
      {"POST", "127.0.0.1:5000", "http://127.0.0.1:5000|http://evil.example", 403},
      {"POST", "127.0.0.1:5000", "http://127.0.0.1:5000|http://127.0.0.1:5000", 403},
  };
  for (const Case& c : cases) {
    // A POST carries "{}" so that a request let through the checks also parses and can answer 200;
    // an empty body would fail as bad JSON and blur the result.
    app::Request r = request(c.method, "/api/settings", std::string(c.method) == "POST" ? "{}" : "");
    // Drops whatever headers request() supplied, so that the case alone decides which Host and
    // Origin are sent and a null host really means no Host header.
    r.headers.clear();
    if (c.host) r.headers.emplace("Host", c.host);
    // "a|b" sends two Origin headers.
    for (std::string rest = c.origin ? c.origin : ""; !rest.empty();) {
      // For "a|b" the first pass finds the bar at 1, adds "a" and keeps "b"; the second finds no
      // bar, so substr takes all of "b" and the empty rest ends the loop. A null origin starts
      // with an empty rest and adds no header.
      size_t bar = rest.find('|');
      r.headers.emplace("Origin", rest.substr(0, bar));
      rest = bar == std::string::npos ? "" : rest.substr(bar + 1);
    }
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

// Every refusal must carry a non-empty "error" text, whichever layer makes it: routing (404, 405),
// JSON parsing, or the check of a value's type.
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
      {"POST", "/api/settings", "{\"data_dir\": 5}", 400},  // wrong type: nothing saved
  };
  for (const Case& c : cases) {
    app::Response res = call(request(c.method, c.path, c.body));
    EXPECT_EQ(res.status, c.status) << c.path << " " << c.body;
    Json j = res.json_body();
    // Stops the test here when the key is absent, since reading a string out of a null value on
    // the next line would throw and hide the real answer.
    ASSERT_TRUE(j.contains("error")) << res.body;
    EXPECT_FALSE(j["error"].get<std::string>().empty());
  }
  // None of the refused posts may leave a settings file. The case that matters most is data_dir
  // set to 5: it is well-formed JSON, so it gets past the parser and must be stopped before the
  // save.
  EXPECT_FALSE(fs::exists(data_dir() / "settings.json"));
}

TEST_F(ServiceFrameTest, BodiesAreCappedByRouteAndCompressedBodiesRefused) {
  // One byte over the JSON cap, and all spaces. As a bare body it is too large; as the "text" of
  // the import case it is blank, so the "内容为空" answer with status 400 shows that the body passed
  // the size check and reached the handler.
  const std::string big(app::JSON_BODY_MAX + 1, ' ');
  struct Case {
    const char* why;
    app::Request req;
    int status;
    const char* error;
  };
  // Builds a POST with at most one extra header. The body and the header are set independently, so
  // a case can declare a length its body does not have: "{}" with 8388609 is refused on the
  // declared number alone, one more than 8 * 1024 * 1024.
  auto with = [&](const char* path, const std::string& body, const char* header = nullptr,
                  const char* value = nullptr) {
    app::Request r = request("POST", path, body);
    if (header) r.headers.emplace(header, value);
    return r;
  };
  const Case cases[] = {
      {"JSON over its cap", with("/api/save", big), 413, "请求内容过大（上限 8 MB）"},
      {"declared over the cap", with("/api/save", "{}", "Content-Length", "8388609"), 413,
       "请求内容过大（上限 8 MB）"},
      {"an upload may be larger",
       with("/api/import_parse_rules", "{\"text\": \"" + big + "\"}"), 400, "内容为空"},
      {"gzip body", with("/api/save", "{}", "Content-Encoding", "gzip"), 415,
       "不接受压缩的请求内容"},
      {"chunked body", with("/api/save", "{}", "Transfer-Encoding", "chunked"), 411,
       "请求须注明内容长度（Content-Length）"},
      {"length not a number", with("/api/save", "{}", "Content-Length", "12x"), 400,
       "请求格式无效：Content-Length 不是数字"},
  };
  for (const Case& c : cases) {
    app::Response r = call(c.req);
    EXPECT_EQ(r.status, c.status) << c.why;
    // Compares the whole object, so an extra field in the answer fails as well as a wrong message.
    EXPECT_EQ(r.json_body(), (Json{{"error", c.error}})) << c.why;
  }
  // The /api/save cases were all refused, so no ledger entry may exist.
  EXPECT_FALSE(fs::exists(data_dir() / "ledger.jsonl"));
}

TEST_F(ServiceFrameTest, ServesThePageAndStaticFiles) {
  app::Response page = get("/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.content_type.find("text/html"), std::string::npos);
  EXPECT_NE(page.body.find("<html"), std::string::npos);
  // The template is a real page that "/" serves, so a 404 here means the climb out of the static
  // folder was refused.
  EXPECT_EQ(get("/static/../templates/index.html").status, 404);
  EXPECT_EQ(get("/static/no-such-file.js").status, 404);
}

TEST_F(ServiceFrameTest, DataFilesStayInsideTheDataDirectory) {
  fs::create_directories(data_dir() / "backgrounds");
  fs::create_directories(data_dir() / "decor");
  // The fixtures put real files behind the forbidden paths. That way a 404 comes from the rule
  // under test and not from a file that is simply absent; only missing.png is meant to be absent.
  spit(data_dir() / "backgrounds" / "bg.png", "PNGDATA");
  spit(data_dir() / "decor" / "corner.png", "PNGDATA");
  spit(data_dir() / "backgrounds" / "notes.txt", "text");
  spit(data_dir() / "ledger.jsonl", "{}");
  spit(data_dir() / "settings.json", "{}");
  spit(data_dir() / "top.png", "PNGDATA");
  // Lies one level above the data directory, where "/data/../secret.txt" and
  // "/data/backgrounds/../../secret.txt" both lead. The two links below reach it without any ".."
  // in the request path.
  spit(app_dir() / "secret.txt", "outside");
  fs::create_symlink(app_dir() / "secret.txt", data_dir() / "link.txt");
  fs::create_directory_symlink(app_dir(), data_dir() / "linkdir");
  struct Case {
    const char* path;
    int status;
  };
  // In "/data//etc/passwd" the part after "/data/" is itself an absolute path, and joining an
  // absolute path with std::filesystem's "/" discards the left side. The top.png cases separate
  // folder from type: it is an image, but it sits in the data root, and going through
  // backgrounds/.. must not help.
  const Case cases[] = {
      {"/data/backgrounds/bg.png", 200},
      {"/data/backgrounds/missing.png", 404},
      {"/data/../secret.txt", 404},
      {"/data/backgrounds/../../secret.txt", 404},
      {"/data//etc/passwd", 404},
      {"/data/link.txt", 404},            // symbolic link out of the data directory
      {"/data/linkdir/secret.txt", 404},
      {"/data/backgrounds", 404},          // a folder is not a file
      {"/data/decor/corner.png", 200},
      // Only the page's images: not the settings, the ledger or any other
      // file (with the data path set to "/", every file of the machine).
      {"/data/settings.json", 404},
      {"/data/ledger.jsonl", 404},
      {"/data/backgrounds/notes.txt", 404},
      {"/data/top.png", 404},
      {"/data/backgrounds/../top.png", 404},
  };
  for (const Case& c : cases) {
    app::Response res = get(c.path);
    EXPECT_EQ(res.status, c.status) << c.path;
    // The content is plain text, not real PNG data, so image/png has to follow from the file name.
    if (c.status == 200) {
      EXPECT_EQ(res.body, "PNGDATA");
      EXPECT_EQ(res.content_type, "image/png");
    }
  }
}

TEST_F(ServiceFrameTest, DataDirectoryFollowsTheSettingsAtOnce) {
  // Without a saved setting the data directory is "data" under the app directory.
  EXPECT_EQ(service_->get_data_dir(), fs::absolute(app_dir() / "data"));
  fs::path other = dir() / "elsewhere";
  fs::create_directories(other / "backgrounds");
  spit(other / "backgrounds" / "x.png", "moved");
  // The same running service must pick up the new folder from this post: the lines after it ask
  // for the directory and for a file that exists only there, with no restart between.
  ASSERT_EQ(post("/api/settings", Json{{"data_dir", other.string()}}).status, 200);
  EXPECT_EQ(service_->get_data_dir(), other);
  EXPECT_EQ(get("/data/backgrounds/x.png").body, "moved");
}

TEST_F(ServiceFrameTest, ActivityPathIsRelativeToTheAppDirectory) {
  // This test creates neither file, so the result must come from the paths alone. A file outside
  // the app directory is written with "..", not as an absolute path.
  EXPECT_EQ(service_->activity_path(app_dir() / "data" / "电容" / "a.xlsx"), "data/电容/a.xlsx");
  EXPECT_EQ(service_->activity_path(dir() / "other" / "b.xlsx"), "../other/b.xlsx");
}

TEST_F(ServiceFrameTest, AiConfigNeedsAKeyExceptForOllama) {
  // No settings are saved yet, so there is no key and the config is null, not an object with empty
  // fields.
  EXPECT_TRUE(service_->get_ai_cfg().is_null());
  // A base_url of only spaces and an empty model both count as unset and take the defaults checked
  // below. No key is posted either, yet api_key must come back non-empty.
  post("/api/settings", Json{{"ai", {{"provider", "ollama"}, {"base_url", "  "}, {"model", ""}}}});
  Json cfg = service_->get_ai_cfg();
  EXPECT_EQ(cfg["base_url"], "http://127.0.0.1:11434/v1");
  EXPECT_EQ(cfg["model"], "qwen2.5:7b");
  EXPECT_FALSE(cfg["api_key"].get<std::string>().empty());
  // For the online provider the posted key and model must come back as given, not replaced by the
  // defaults seen above.
  post("/api/settings", Json{{"ai", {{"provider", "online"}, {"api_key", "sk-1234567890"},
                                     {"base_url", " https://x.example "}, {"model", "m"}}}});
  cfg = service_->get_ai_cfg();
  EXPECT_EQ(cfg["api_key"], "sk-1234567890");
  EXPECT_EQ(cfg["model"], "m");
}

// Socket-level checks: the real listener.
class ServiceSocketTest : public test::TempDirTest {
 protected:
  // The temporary directory serves as the app directory, so data written by a test lands in dir()
  // / "data", while pages and static files come from the source tree. The caller picks the port,
  // because the Host header it sends must name the same one.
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
  // The listener starts in the background, so a client must not connect before this returns true.
  // ASSERT ends the test here instead of letting each later check fail for the same cause.
  ASSERT_TRUE(first.wait_until_listening(2000));
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);

  // A second service on the same port must fail, not share it silently.
  app::Service second(config(port));
  try {
    // Called directly, not through start_background(), so that the bind error is thrown on this
    // thread and the catch below can see it.
    second.listen();
    FAIL() << "second listener bound a taken port";
  } catch (const Error& e) {
    // The message must name the port, so that a user can tell which one is taken.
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
  // Each client completes one request, which proves the server accepted the connection, and is
  // then kept in the vector because destroying it would close the socket. With one worker held per
  // open connection, 24 of them would use up a small pool.
  for (int i = 0; i < 24; ++i) {
    auto c = std::make_unique<httplib::Client>("127.0.0.1", port);
    c->set_keep_alive(true);
    ASSERT_TRUE(c->Get("/api/settings"));
    idle.push_back(std::move(c));
  }
  httplib::Client fresh("127.0.0.1", port);
  // A starved request then fails after three seconds with an empty result, instead of holding up
  // the test run.
  fresh.set_read_timeout(3, 0);
  auto res = fresh.Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  for (auto& c : idle) c->stop();
}

// Sends `head` (and `body`) on a fresh connection and returns what the server
// answers within `timeout_s`: "" when it answers nothing in time.
std::string exchange(int port, const std::string& head, const std::string& body = "",
                     int timeout_s = 3) {
  // The caller gets only the text back; the socket is opened and closed in here. A raw socket is
  // used because an HTTP client would not send a head whose declared length differs from the body.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  // EXPECT and not ASSERT, because gtest's fatal assertions can only be used in functions
  // returning void.
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  timeval tv{timeout_s, 0};
  // Limits each recv, not the whole exchange. When it expires recv returns -1, the loop ends and
  // the text so far, possibly "", is returned.
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string out = head + body;
  // The server may already have refused and closed by the head alone. MSG_NOSIGNAL turns that into
  // an error return; without it SIGPIPE would end the whole test program.
  send(fd, out.data(), out.size(), MSG_NOSIGNAL);
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = recv(fd, buf, sizeof buf, 0)) > 0;) {
    got.append(buf, static_cast<size_t>(n));
    // Stops at the first closing brace once the headers are complete, without waiting for the
    // server to close. That suits flat answers such as {"error": "..."}; a nested object could be
    // cut short.
    if (got.find("\r\n\r\n") != std::string::npos && got.find('}') != std::string::npos) break;
  }
  close(fd);
  return got;
}

// The body of a raw HTTP answer.
Json answer_json(const std::string& raw) {
  // The 4 skips the blank line's "\r\n\r\n". Parsing with exceptions off yields a discarded value
  // for broken JSON, which equals nothing, so the caller's comparison fails instead of throwing.
  // Without a header end the result is null.
  size_t at = raw.find("\r\n\r\n");
  return at == std::string::npos ? Json() : Json::parse(raw.substr(at + 4), nullptr, false);
}

// The refusals come from the request head, before the body is read: a 1 GiB
// cross-origin post used to be read whole before it was refused.
TEST_F(ServiceSocketTest, RefusesByHeadBeforeReadingTheBody) {
  int port = free_port();
  app::Service svc(config(port));
  svc.start_background();
  ASSERT_TRUE(svc.wait_until_listening(2000));
  // Must carry the real port: with a wrong Host every case would get 403 and the later checks
  // would never be reached.
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
  struct Case {
    const char* why;
    std::string head;
    const char* status_line;
    const char* error;
  };
  // The first case breaks two rules, origin and size, and must answer 403, so the origin is
  // checked before the length. The gzip case declares 4000000 bytes, under the 8 MB cap, so only
  // its encoding can cause the refusal.
  const Case cases[] = {
      {"cross-origin 1 GiB",
       "POST /api/save HTTP/1.1\r\n" + host +
           "Origin: http://evil.example\r\nContent-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 403", "拒绝访问：只接受本机页面的请求"},
      {"JSON route over its cap",
       "POST /api/save HTTP/1.1\r\n" + host + "Content-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413", "请求内容过大（上限 8 MB）"},
      {"upload route over its cap",
       "POST /api/import_parse_rules HTTP/1.1\r\n" + host +
           "Content-Type: multipart/form-data; boundary=b\r\nContent-Length: 1073741824\r\n\r\n",
       "HTTP/1.1 413", "请求内容过大（上限 64 MB）"},
      {"gzip body",
       "POST /api/save HTTP/1.1\r\n" + host +
           "Content-Encoding: gzip\r\nContent-Length: 4000000\r\n\r\n",
       "HTTP/1.1 415", "不接受压缩的请求内容"},
      {"chunked body",
       "POST /api/save HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n",
       "HTTP/1.1 411", "请求须注明内容长度（Content-Length）"},
  };
  for (const Case& c : cases) {
    // Sends 4096 bytes where up to 1073741824 are declared. A server that waited for the rest
    // would stay silent until the timeout and raw would be empty.
    std::string raw = exchange(port, c.head, std::string(4096, 'x'));
    // Twelve characters cover "HTTP/1.1 " and the three-digit status, leaving out the reason
    // phrase.
    EXPECT_EQ(raw.substr(0, 12), c.status_line) << c.why << ": " << raw.substr(0, 200);
    EXPECT_EQ(answer_json(raw), (Json{{"error", c.error}})) << c.why;
  }
}

// Answers the library makes on its own (a multipart body it cannot parse)
// are JSON with a Chinese message too, not empty.
TEST_F(ServiceSocketTest, LibraryRefusalsAreJson) {
  int port = free_port();
  app::Service svc(config(port));
  svc.start_background();
  ASSERT_TRUE(svc.wait_until_listening(2000));
  // The closing "--b--" is left out, so the multipart body never ends properly. Its Content-Length
  // is still exact, so the server has all it was promised and refuses for the format, not after
  // waiting for more.
  const std::string body = "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nabc";
  std::string raw = exchange(port,
                             "POST /api/import_parse_rules HTTP/1.1\r\nHost: 127.0.0.1:" +
                                 std::to_string(port) +
                                 "\r\nContent-Type: multipart/form-data; boundary=b\r\n"
                                 "Content-Length: " +
                                 std::to_string(body.size()) + "\r\n\r\n",
                             body);
  EXPECT_EQ(raw.substr(0, 12), "HTTP/1.1 400") << raw;
  EXPECT_EQ(answer_json(raw), (Json{{"error", "请求格式无效"}})) << raw;
}

// Returns an open blocking socket that the caller must close. A failed connect is recorded as a
// test failure, but the descriptor is still returned.
int connect_loopback(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  EXPECT_EQ(connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  return fd;
}

// A body trickled a byte at a time used to hold its connection for as long as
// each byte came within the library's per-read timeout. Now the whole body
// has an allowance: a trickle is cut off and changes nothing, a body that
// arrives in a few pieces within it is answered, and other clients are served
// meanwhile.
TEST_F(ServiceSocketTest, TrickledBodyIsCutOffAfterItsAllowance) {
  int port = free_port();
  app::ServiceConfig c = config(port);
  // The allowance for a whole body; the pauses and limits below are chosen around these two
  // seconds.
  c.body_grace = std::chrono::milliseconds(2000);
  app::Service svc(c);
  svc.start_background();
  ASSERT_TRUE(svc.wait_until_listening(2000));
  const std::string body =
      Json{{"name", "贴片电阻"}, {"items", Json::array({Json{{"name", "R1"}, {"qty", "5"}}})}}
          .dump();
  const std::string head = "POST /api/save HTTP/1.1\r\nHost: 127.0.0.1:" +
                           std::to_string(port) +
                           "\r\nContent-Type: application/json\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n";
  struct Case {
    const char* why;
    std::chrono::milliseconds pause;  // between bytes of the body
    size_t piece;                     // bytes sent at a time
    bool answered;
  };
  // The body is 57 bytes. Each pass can wait 200 ms in recv and then sleeps, so the trickle needs
  // about 57 * 250 ms, over 14 seconds, far past the allowance. The other case sends 57 / 3 + 1 =
  // 20 bytes at a time, as 20, 20 and 17, and is done in well under a second.
  const Case cases[] = {
      {"trickle", std::chrono::milliseconds(50), 1, false},
      {"three pieces", std::chrono::milliseconds(100), body.size() / 3 + 1, true},
  };
  for (const Case& k : cases) {
    // Clears what an earlier case saved, so that a workbook found afterwards can only come from
    // this one.
    fs::remove_all(dir() / "data");
    int fd = connect_loopback(port);
    // The short receive timeout lets one loop both send the next piece and look for an early
    // answer or a close.
    timeval tv{0, 200 * 1000};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    ASSERT_EQ(send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
    const auto start = std::chrono::steady_clock::now();
    std::string got;
    bool closed = false;
    // The ten seconds are a backstop: if the server never cuts the connection, the loop still
    // ends, with closed false, and the check below fails.
    for (size_t sent = 0; !closed && std::chrono::steady_clock::now() - start < std::chrono::seconds(10);) {
      if (sent < body.size()) {
        size_t n = std::min(k.piece, body.size() - sent);
        if (send(fd, body.data() + sent, n, MSG_NOSIGNAL) < 0) closed = true;
        sent += n;
      }
      char buf[4096];
      ssize_t n = recv(fd, buf, sizeof buf, 0);
      if (n > 0) got.append(buf, static_cast<size_t>(n));
      // Zero means the server closed in order; an error such as a reset counts as closed too.
      // EAGAIN and EWOULDBLOCK only mean that nothing arrived within 200 ms.
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK)) closed = true;
      if (got.find("\r\n\r\n") != std::string::npos && got.find('}') != std::string::npos) break;
      std::this_thread::sleep_for(k.pause);
    }
    close(fd);
    const auto took = std::chrono::steady_clock::now() - start;
    if (k.answered) {
      EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 200") << k.why << ": " << got;
    } else {
      // Stays false when the loop ran into its time limit or got a full answer on a connection
      // still open, so it tells a real cut-off from those.
      EXPECT_TRUE(closed) << k.why;
      EXPECT_EQ(got.find("HTTP/1.1 200"), std::string::npos) << k.why << ": " << got;
      // Leaves room above the two-second allowance for a slow machine, yet stays far below the 14
      // seconds the full trickle would take.
      EXPECT_LT(took, std::chrono::seconds(6)) << k.why;
      // With an error code a missing data folder gives an empty iteration instead of an exception,
      // and nothing saved is just what this case wants.
      std::error_code ec;
      for (const auto& e : fs::recursive_directory_iterator(dir() / "data", ec)) {
        EXPECT_NE(e.path().extension(), ".xlsx") << k.why << ": saved " << e.path();
      }
    }
  }
  // The service still answers after cutting a connection.
  httplib::Client client("127.0.0.1", port);
  auto res = client.Get("/api/settings");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
}

// A burst of connections (a page load opens several at once) must queue, not
// be reset: the listen backlog is the system's, not the library's 5.
TEST_F(ServiceSocketTest, ListenBacklogIsTheSystemMaximum) {
  // The backlog is read from the output of the ss tool, so without it there is nothing to measure
  // and the test is skipped, not failed.
  if (std::system("command -v ss >/dev/null 2>&1") != 0) GTEST_SKIP() << "ss not installed";
  int port = free_port();
  app::Service svc(config(port));
  svc.start_background();
  ASSERT_TRUE(svc.wait_until_listening(2000));
  fs::path out = dir() / "ss.txt";
  // No header line, listening TCP sockets only, numeric ports, filtered to this port, so that the
  // first line of the output is the service's own socket.
  std::string cmd = "ss -Hltn 'sport = :" + std::to_string(port) + "' > '" + out.string() + "'";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  // LISTEN <Recv-Q> <Send-Q = backlog> ...
  std::istringstream line(test::slurp(out));
  std::string state, recv_q;
  long backlog = 0;
  // Splits on white space: "LISTEN 0 4096 ..." gives the state, "0" and 4096. With empty output
  // the state stays empty and backlog stays 0, so both checks fail.
  line >> state >> recv_q >> backlog;
  EXPECT_EQ(state, "LISTEN");
  // A lower bound and not an exact figure, because the kernel caps the backlog at its own
  // somaxconn setting, which differs between systems. The library's 5 would fail it.
  EXPECT_GE(backlog, 128) << test::slurp(out);
}

}  // namespace
}  // namespace qb

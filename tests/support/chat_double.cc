/*
 * Runs an HTTP server on its own thread that records requests and plays back scripted replies. A
 * POST is parsed into a Recorded, passed through next_reply to the current script, delayed, and
 * then answered in the way the reply's mode asks. One mutex guards the script, the recorded
 * requests, the counters and the stop flag, because handlers run on pool threads while the test
 * calls in from outside. The static helpers build reply bodies and take batch prompts apart, for
 * use inside scripts.
 */
#include "support/chat_double.h"

#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <stdexcept>

namespace qb::test {
namespace {

constexpr int kPieces = 8;

}  // namespace

ChatDouble::ChatDouble() : server_(std::make_unique<httplib::Server>()) {
  script_ = [](const Recorded&) { return content("OK"); };
  httplib::Server& s = *server_;
  // Enough threads for a parse pool and a test's own calls at once.
  s.new_task_queue = [] { return new httplib::ThreadPool(16); };
  // Without it every small answer waits on a delayed ACK (~40 ms).
  s.set_tcp_nodelay(true);

  // The pattern matches a POST to any path, so a test can check from the recorded path which one
  // the client chose.
  s.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
    Recorded r;
    r.path = req.path;
    r.authorization = req.get_header_value("Authorization");
    r.content_type = req.get_header_value("Content-Type");
    // With exceptions off, a malformed body parses to a discarded value, which is stored as null
    // so that the request is still recorded.
    r.body = Json::parse(req.body, nullptr, false);
    if (r.body.is_discarded()) r.body = nullptr;
    if (r.body.is_object() && r.body.contains("messages") && r.body["messages"].is_array() &&
        !r.body["messages"].empty() && r.body["messages"][0].contains("content") &&
        r.body["messages"][0]["content"].is_string()) {
      r.prompt = r.body["messages"][0]["content"].get<std::string>();
    }
    Reply reply = next_reply(r);
    {
      std::lock_guard<std::mutex> g(m_);
      // A call counts as active only while its delay_ms runs, not while a reply is held or
      // streamed. Scripts that measure overlap should therefore set a delay long enough for the
      // calls to meet.
      peak_ = std::max(peak_, ++active_);
    }
    auto wait = [&](int ms) {
      std::unique_lock<std::mutex> lk(m_);
      // The predicate makes the wait end early on shutdown, and return at once if stopping_ was
      // already set.
      stopping_cv_.wait_for(lk, std::chrono::milliseconds(ms), [&] { return stopping_; });
    };
    if (reply.delay_ms > 0) wait(reply.delay_ms);
    {
      std::lock_guard<std::mutex> g(m_);
      --active_;
    }
    res.status = reply.status;
    // The content providers run after this handler has returned, so they share ownership of the
    // body instead of referring to the local reply.
    auto body = std::make_shared<std::string>(reply.body);
    switch (reply.mode) {
      case Mode::kAnswer:
        res.set_content(*body, "application/json");
        break;
      case Mode::kNever:
        // Held until the double stops, or for two minutes at most; then a 503 goes out.
        wait(120000);
        res.status = 503;
        break;
      case Mode::kDrop:
        // The full size is announced, but the provider gives up after half of it, so the client
        // sees the connection end early.
        res.set_content_provider(body->size(), "application/json",
                                 [body](size_t, size_t, httplib::DataSink& sink) {
                                   sink.write(body->data(), body->size() / 2);
                                   return false;
                                 });
        break;
      case Mode::kTrickle: {
        // Rounding up keeps the count at eight pieces or fewer: 16 bytes go out as eight pieces of
        // 2, while 20 bytes give pieces of 3 and finish in seven, the last one holding 2.
        size_t piece = (body->size() + kPieces - 1) / kPieces;
        int pause = reply.trickle_ms;
        res.set_content_provider(
            body->size(), "application/json",
            [this, body, piece, pause](size_t offset, size_t, httplib::DataSink& sink) {
              {
                std::unique_lock<std::mutex> lk(m_);
                // The pause comes before each piece, the first included, and the lock is released
                // before writing so that other calls are not held up.
                if (stopping_cv_.wait_for(lk, std::chrono::milliseconds(pause),
                                          [&] { return stopping_; })) {
                  return false;
                }
              }
              sink.write(body->data() + offset, std::min(piece, body->size() - offset));
              return true;
            });
        break;
      }
    }
  });

  s.Get("/api/tags", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> g(m_);
    // Only the path is kept for this call, and it joins the same list as the chat calls.
    Recorded r;
    r.path = req.path;
    requests_.push_back(r);
    res.status = tags_status_;
    res.set_content(tags_body_, "application/json");
  });

  // Binding before the thread starts makes port_ known, and a failure throwable, in the
  // constructor. The loop below then waits until the server is running, so a finished double can
  // be called at once.
  port_ = s.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("chat double: no free loopback port");
  thread_ = std::thread([this] { server_->listen_after_bind(); });
  while (!server_->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

ChatDouble::~ChatDouble() {
  {
    std::lock_guard<std::mutex> g(m_);
    // The flag is set and announced before the server stops, since a handler still sleeping in a
    // held or slow reply would keep the join waiting.
    stopping_ = true;
  }
  stopping_cv_.notify_all();
  server_->stop();
  if (thread_.joinable()) thread_.join();
}

std::string ChatDouble::root() const { return "http://127.0.0.1:" + std::to_string(port_); }

void ChatDouble::script(Script script) {
  std::lock_guard<std::mutex> g(m_);
  script_ = std::move(script);
}

void ChatDouble::tags(int status, std::string body) {
  std::lock_guard<std::mutex> g(m_);
  tags_status_ = status;
  tags_body_ = std::move(body);
}

std::vector<ChatDouble::Recorded> ChatDouble::requests() const {
  std::lock_guard<std::mutex> g(m_);
  return requests_;
}

int ChatDouble::peak_concurrency() const {
  std::lock_guard<std::mutex> g(m_);
  return peak_;
}

// The script is copied under the lock but called outside it, so it may itself call requests() and
// a slow one does not block other calls. Scripts can run on several threads at once and must guard
// any state they share.
ChatDouble::Reply ChatDouble::next_reply(const Recorded& recorded) {
  Script script;
  {
    std::lock_guard<std::mutex> g(m_);
    requests_.push_back(recorded);
    script = script_;
  }
  return script(recorded);
}

ChatDouble::Reply ChatDouble::content(const std::string& content, int prompt_tokens,
                                      int completion_tokens) {
  Json body{{"id", "chatcmpl-test"},
            {"object", "chat.completion"},
            {"choices", Json::array({Json{{"index", 0},
                                          {"message", {{"role", "assistant"}, {"content", content}}},
                                          {"finish_reason", "stop"}}})},
            {"usage",
             {{"prompt_tokens", prompt_tokens},
              {"completion_tokens", completion_tokens},
              {"total_tokens", prompt_tokens + completion_tokens}}}};
  // Status and mode keep their defaults, so a caller can take this reply and change just its mode
  // or delays.
  Reply reply;
  reply.body = dump_json(body);
  return reply;
}

std::vector<std::string> ChatDouble::batch_lines(const std::string& prompt) {
  std::vector<std::string> lines;
  // The heading must follow a newline, so one at the very start of the prompt is not found. After
  // the heading, "[0] 10k\n[1] LED" yields "10k" and "LED".
  size_t at = prompt.find("\n用户文本:\n");
  if (at == std::string::npos) return lines;
  at = prompt.find('\n', at + 1) + 1;
  while (at > 0 && at < prompt.size()) {
    size_t end = prompt.find('\n', at);
    std::string line = prompt.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The first "] " ends the number, so "[0] a] b" keeps "a] b"; lines without this form are
    // skipped.
    size_t close = line.find("] ");
    if (line.starts_with("[") && close != std::string::npos) lines.push_back(line.substr(close + 2));
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

std::string ChatDouble::echo_items(const std::string& prompt) {
  Json items = Json::array();
  std::vector<std::string> lines = batch_lines(prompt);
  for (size_t i = 0; i < lines.size(); ++i) {
    // The index is the position in the extracted list, counted from 0, not the number printed in
    // the prompt. A prompt without the heading gives an empty array.
    items.push_back(Json{{"index", i},
                         {"name", lines[i]},
                         {"brand", ""},
                         {"package", ""},
                         {"qty", "1"},
                         {"spec", ""},
                         {"cat", "电阻"},
                         {"subcat", ""}});
  }
  return dump_json(items);
}

}  // namespace qb::test

#pragma once
// A stand-in for an OpenAI-compatible chat service and a local Ollama server,
// listening on a free loopback port, for tests and benchmarks. It records
// every request and answers each chat call as the current script says: as
// real models do (plain JSON, fenced JSON, prose around it, wrong types), with
// an error status, never, by dropping the connection, or as a slow stream.

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/json.h"

namespace httplib {
class Server;
}

namespace qb::test {

class ChatDouble {
 public:
  struct Recorded {
    std::string path;
    std::string authorization;
    std::string content_type;
    Json body;           // the request's JSON (null when it was not JSON)
    std::string prompt;  // body.messages[0].content
  };

  enum class Mode {
    kAnswer,   // status and body after delay_ms
    kNever,    // holds the request until the double stops
    kDrop,     // announces a longer body, sends half of it and hangs up
    kTrickle,  // sends the body in 8 pieces, trickle_ms apart
  };

  struct Reply {
    int status = 200;
    std::string body;
    Mode mode = Mode::kAnswer;
    int delay_ms = 0;
    int trickle_ms = 0;
  };
  using Script = std::function<Reply(const Recorded&)>;

  ChatDouble();
  ~ChatDouble();
  ChatDouble(const ChatDouble&) = delete;
  ChatDouble& operator=(const ChatDouble&) = delete;

  // "http://127.0.0.1:PORT".
  std::string root() const;
  int port() const { return port_; }

  // How chat calls are answered from now on (default: the content "OK").
  void script(Script script);
  // What GET /api/tags answers (default: 200 with no models).
  void tags(int status, std::string body);

  std::vector<Recorded> requests() const;
  // Chat calls being answered right now, and the most at any one time.
  int peak_concurrency() const;

  // A 200 completion whose first choice says `content`, with token counts.
  static Reply content(const std::string& content, int prompt_tokens = 0,
                       int completion_tokens = 0);
  // The "[i] line" entries of a text-batch prompt, in order.
  static std::vector<std::string> batch_lines(const std::string& prompt);
  // A JSON array answering every line of a text-batch prompt with an item
  // named after the line (index, name, qty "1", cat "电阻").
  static std::string echo_items(const std::string& prompt);

 private:
  Reply next_reply(const Recorded& recorded);

  std::unique_ptr<httplib::Server> server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex m_;
  std::condition_variable stopping_cv_;
  bool stopping_ = false;
  Script script_;
  std::vector<Recorded> requests_;
  int tags_status_ = 200;
  std::string tags_body_ = R"({"models": []})";
  int active_ = 0;
  int peak_ = 0;
};

}  // namespace qb::test

#pragma once
// The one client of the OpenAI-compatible chat-completions service that every
// AI feature uses: one user message in, the first choice's text out.
//
// The key travels only in the Authorization header. Every message this module
// builds, including the quoted start of a refused answer, has the key masked,
// so errors can be shown, answered and logged as they are. No call is retried.
// A ChatClient holds no mutable state; one may serve several threads.

#include <functional>
#include <string>
#include <string_view>

#include "platform/http_client.h"
#include "platform/json.h"

namespace qb::warehouse {

// Sampling and time limit of one kind of caller.
struct ChatCall {
  double temperature;
  int max_tokens;
  int timeout_s;
};

inline constexpr ChatCall AI_FILL_CALL{0.1, 1024, 60};
inline constexpr ChatCall AI_TEST_CALL{0.0, 10, 30};
inline constexpr ChatCall BATCH_PARSE_CALL{0.05, 8192, 180};
inline constexpr ChatCall OCR_FORMAT_CALL{0.1, 2048, 120};

// Answers larger than this are refused: a real answer of 8192 tokens is a few
// tens of kilobytes.
inline constexpr std::size_t MAX_CHAT_ANSWER_BYTES = std::size_t{2} << 20;

struct TokenUsage {
  long long prompt = 0;
  long long completion = 0;
  long long total = 0;
  TokenUsage& operator+=(const TokenUsage& other);
  Json to_json() const;  // {"prompt", "completion", "total"}
};

struct ChatReply {
  std::string content;
  TokenUsage usage;
};

struct ChatSettings {
  std::string api_key;
  std::string base_url;
  std::string model;
};

class ChatClient {
 public:
  explicit ChatClient(ChatSettings settings, http::Client& client = http::default_client());

  // Posts the prompt as the one user message and answers the raw exchange,
  // whatever its status. Throws bad_input for an unusable base URL or key
  // (nothing is sent) and the transport's failures (time-out, refused or
  // dropped connection, oversized answer, cancel), all with the key masked.
  http::Response exchange(std::string_view prompt, const ChatCall& call,
                          const std::function<bool()>& cancelled = {}) const;

  // exchange(), then the content of the first choice and the token counts.
  // Throws failure "AI 接口返回 HTTP {status}: {start of body}" for a status
  // outside 2xx, and failure for an answer without a text content.
  ChatReply complete(std::string_view prompt, const ChatCall& call,
                     const std::function<bool()>& cancelled = {}) const;

  // The content and usage of a 2xx answer body (throws as complete()).
  ChatReply read_answer(const std::string& body) const;

  // `message` with the key masked wherever it occurs.
  std::string mask(std::string message) const;

  const ChatSettings& settings() const { return settings_; }

 private:
  ChatSettings settings_;
  http::Client* client_;
};

// An answer trimmed, and when it starts with three back-quotes without its
// first line and without a last line that is, trimmed, three back-quotes.
std::string without_code_fence(std::string_view answer);

// A JSON value as the prompts write it: ", " between elements, ": " after
// keys, non-ASCII characters unescaped.
std::string prompt_json(const Json& value);

// Refuses (bad_input, Chinese message) a base URL that is empty, not http or
// https, holds white space or control characters, or names no host.
void check_base_url(std::string_view base_url);

// True when the base URL names this machine's loopback address (127.x,
// localhost, ::1, 0.0.0.0) on `port`, the explicit port or the scheme's
// default; calling it would send the chat request to the service itself.
bool points_at_port(std::string_view base_url, int port);

}  // namespace qb::warehouse

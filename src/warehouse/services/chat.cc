/*
 * Builds chat-completions requests, sends them through the HTTP client and reads the text and
 * token counts out of the answers. complete() is exchange(), a status check and read_answer() in
 * turn; exchange() checks the address and the key before it sends. Texts taken from transport
 * errors and answer bodies go through mask() before they are thrown. The free functions need no
 * client: the address checks share authority_of, and the others shape prompt and answer text.
 */
#include "warehouse/services/chat.h"

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "platform/text.h"
#include "warehouse/store/settings.h"

namespace qb::warehouse {
namespace {

constexpr size_t BODY_QUOTE_CHARS = 200;
// Placeholders such as the Ollama key are no secret, and masking a short word
// would garble unrelated text.
constexpr size_t MIN_MASKED_KEY_CHARS = 8;

bool has_control_or_space(std::string_view s) {
  // The bytes must be unsigned: as signed values, UTF-8 bytes above 0x7F would be negative and
  // count as control characters.
  for (unsigned char c : s) {
    if (c <= 0x20 || c == 0x7F) return true;
  }
  // Unicode white space such as U+3000 pasted from a Chinese page.
  return text::trim(s).size() != s.size() || s.find("\u3000") != std::string_view::npos ||
         s.find("\u00A0") != std::string_view::npos;
}

struct Authority {
  std::string scheme;  // lower-cased
  std::string host;    // lower-cased, without brackets
  int port = 0;        // the explicit port, else the scheme's default
};

// Scheme, host and port of an http(s) address; nullopt when it has none.
std::optional<Authority> authority_of(std::string_view url) {
  Authority a;
  size_t colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  a.scheme = text::lower(url.substr(0, colon));
  if (a.scheme != "http" && a.scheme != "https") return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  // Without this step "user:pw@host" would be split at its colon, "pw@host" taken as the port and
  // the address refused.
  if (size_t at = rest.rfind('@'); at != std::string_view::npos) rest.remove_prefix(at + 1);
  std::string_view port;
  // An IPv6 literal has colons of its own, so its port is looked for only after the bracket:
  // "[::1]:8080" gives host "::1" and port 8080.
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    a.host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (after.starts_with(':')) port = after.substr(1);
  } else {
    size_t c = rest.rfind(':');
    a.host = std::string(rest.substr(0, c));
    if (c != std::string_view::npos) port = rest.substr(c + 1);
  }
  a.host = text::lower(a.host);
  a.port = a.scheme == "https" ? 443 : 80;
  // An empty port, as in "host:", keeps the scheme's default.
  if (!port.empty()) {
    int p = 0;
    for (char ch : port) {
      // The range test before the multiplication keeps `p` at 655359 or less, so a long run of
      // digits cannot overflow the int.
      if (ch < '0' || ch > '9' || p > 65535) return std::nullopt;
      p = p * 10 + (ch - '0');
    }
    if (p < 1 || p > 65535) return std::nullopt;
    a.port = p;
  }
  return a;
}

// `missing` stands in only for an absent key; null, text and other types count as 0. Fractions are
// cut towards zero, so 12.9 gives 12.
long long count_of(const Json& usage, const char* key, long long missing) {
  auto it = usage.find(key);
  if (it == usage.end()) return missing;
  if (it->is_number_integer()) return it->get<long long>();
  if (it->is_number_float()) {
    double d = it->get<double>();
    return std::isfinite(d) ? static_cast<long long>(std::trunc(d)) : 0;
  }
  return 0;
}

}  // namespace

TokenUsage& TokenUsage::operator+=(const TokenUsage& other) {
  prompt += other.prompt;
  completion += other.completion;
  total += other.total;
  return *this;
}

Json TokenUsage::to_json() const {
  return Json{{"prompt", prompt}, {"completion", completion}, {"total", total}};
}

std::string without_code_fence(std::string_view answer) {
  std::string s = text::trim(answer);
  if (!s.starts_with("```")) return s;
  std::vector<std::string> lines;
  // The last line sets `start` to one past the size, which ends the loop.
  for (size_t start = 0; start <= s.size();) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) nl = s.size();
    lines.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  // The opening line goes as a whole, together with a language name after the back-quotes.
  lines.erase(lines.begin());
  // A closing fence may be missing, for instance when the token limit cut the answer short; the
  // last line then stays.
  if (!lines.empty() && text::trim(lines.back()) == "```") lines.pop_back();
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

// Writes the brackets and separators itself and leaves only keys and scalars to dump_json, so the
// spacing holds at every depth: an array of 1 and 2 under the key "a" gives {"a": [1, 2]}.
std::string prompt_json(const Json& value) {
  if (value.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < value.size(); ++i) {
      if (i > 0) out += ", ";
      out += prompt_json(value[i]);
    }
    return out + "]";
  }
  if (value.is_object()) {
    std::string out = "{";
    bool first = true;
    for (const auto& [k, v] : value.items()) {
      if (!first) out += ", ";
      first = false;
      out += dump_json(Json(k)) + ": " + prompt_json(v);
    }
    return out + "}";
  }
  return dump_json(value);
}

void check_base_url(std::string_view base_url) {
  std::string url = text::trim(base_url);
  if (url.empty()) throw bad_input("AI 服务地址为空，请到「设置 → AI」填写服务地址");
  std::string lowered = text::lower(url);
  if (!lowered.starts_with("http://") && !lowered.starts_with("https://")) {
    throw bad_input("AI 服务地址无效：须以 http:// 或 https:// 开头");
  }
  // Outer white space was trimmed above and does no harm; this refuses what is left inside. It
  // precedes the host check so that the user gets the more exact message.
  if (has_control_or_space(url)) throw bad_input("AI 服务地址无效：地址中不能有空格或换行");
  auto a = authority_of(url);
  if (!a || a->host.empty()) throw bad_input("AI 服务地址无效：缺少主机名或端口不正确");
}

bool points_at_port(std::string_view base_url, int port) {
  auto a = authority_of(text::trim(base_url));
  // An address that cannot be parsed answers false here; refusing it is left to check_base_url.
  if (!a || a->port != port) return false;
  const std::string& h = a->host;
  return h == "localhost" || h == "::1" || h == "0.0.0.0" || h.starts_with("127.");
}

ChatClient::ChatClient(ChatSettings settings, http::Client& client)
    : settings_(std::move(settings)), client_(&client) {}

std::string ChatClient::mask(std::string message) const {
  const std::string& key = settings_.api_key;
  // This also covers the empty key, which find() would match at every position.
  if (text::length(key) < MIN_MASKED_KEY_CHARS) return message;
  const std::string masked = mask_key(key);
  // The search resumes behind the inserted text, so the loop ends even if the masked form
  // contained the key.
  for (size_t at = message.find(key); at != std::string::npos;
       at = message.find(key, at + masked.size())) {
    message.replace(at, key.size(), masked);
  }
  return message;
}

http::Response ChatClient::exchange(std::string_view prompt, const ChatCall& call,
                                    const std::function<bool()>& cancelled) const {
  check_base_url(settings_.base_url);
  // A line break in the key would end the header and start another one.
  for (unsigned char c : settings_.api_key) {
    // Unlike in the address, a plain space (0x20) passes here.
    if (c < 0x20 || c == 0x7F) throw bad_input("API Key 含有换行等无效字符，请重新填写");
  }
  Json body{{"model", settings_.model},
            {"messages", Json::array({Json{{"role", "user"}, {"content", prompt}}})},
            {"temperature", call.temperature},
            {"max_tokens", call.max_tokens}};
  http::Request request;
  request.method = "POST";
  request.url = chat_completions_url(settings_.base_url);
  request.headers = {{"Authorization", "Bearer " + settings_.api_key},
                     {"Content-Type", "application/json"}};
  request.body = dump_json(body);
  request.timeout_ms = call.timeout_s * 1000;
  // Bounds the memory that one answer can take.
  request.max_body_bytes = MAX_CHAT_ANSWER_BYTES;
  request.cancelled = cancelled;
  try {
    return client_->send(request);
  } catch (const Error& e) {
    // Keeps the error kind, so callers can still tell the causes apart; only the text changes.
    throw Error(e.kind(), mask(e.what()));
  }
}

ChatReply ChatClient::complete(std::string_view prompt, const ChatCall& call,
                               const std::function<bool()>& cancelled) const {
  http::Response response = exchange(prompt, call, cancelled);
  // exchange() returns error statuses as ordinary responses, so they have to be sorted out before
  // the body is read as an answer.
  if (response.status < 200 || response.status >= 300) {
    throw failure(mask("AI 接口返回 HTTP " + std::to_string(response.status) + ": " +
                       text::take(response.body, BODY_QUOTE_CHARS)));
  }
  return read_answer(response.body);
}

ChatReply ChatClient::read_answer(const std::string& body) const {
  // Builds the exception and leaves the throw to the caller; each refusal thus quotes the start of
  // the body, masked.
  auto refuse = [&](const char* what) {
    return failure(mask(std::string(what) + text::take(body, BODY_QUOTE_CHARS)));
  };
  // With the last argument false, malformed JSON gives a discarded value instead of an exception.
  Json answer = Json::parse(body, nullptr, false);
  if (answer.is_discarded() || !answer.is_object()) throw refuse("AI 服务的应答不是有效的 JSON: ");
  auto choices = answer.find("choices");
  if (choices == answer.end() || !choices->is_array() || choices->empty()) {
    throw refuse("AI 服务的应答中没有任何结果 (choices 为空): ");
  }
  const Json& first = (*choices)[0];
  // Points into `answer`, so it is valid only while that lives; the text is copied into the reply
  // below. The contains() test must come first, since operator[] on a const object requires the
  // key to exist.
  const Json* content = nullptr;
  if (first.is_object() && first.contains("message") && first["message"].is_object()) {
    auto it = first["message"].find("content");
    if (it != first["message"].end() && it->is_string()) content = &*it;
  }
  if (!content) throw refuse("AI 服务的应答中没有文本内容: ");

  ChatReply reply;
  reply.content = content->get<std::string>();
  auto usage = answer.find("usage");
  if (usage != answer.end() && usage->is_object()) {
    reply.usage.prompt = count_of(*usage, "prompt_tokens", 0);
    reply.usage.completion = count_of(*usage, "completion_tokens", 0);
    // Needs the two counts above: 120 and 30 without a total give 150. A total that is present is
    // taken as reported, even if it differs from the sum.
    reply.usage.total =
        count_of(*usage, "total_tokens", reply.usage.prompt + reply.usage.completion);
  }
  return reply;
}

}  // namespace qb::warehouse

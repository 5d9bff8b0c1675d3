// The chat-completions client against a stand-in service on loopback: the
// address rule, what a request carries, reading answers and token counts, and
// every way a call can fail, with the key kept out of all messages.

#include "warehouse/services/chat.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/text.h"
#include "support/chat_double.h"
#include "support/intake_support.h"
#include "warehouse/store/settings.h"

namespace qb::warehouse {
namespace {

using test::ChatDouble;
using test::error_of;

// One value serves the whole suite, so the authorization check and the searches of error texts for
// a leaked key look for the same string.
const std::string KEY = "sk-test-0123456789abcdef";

// The suffix is pasted onto the double's root unchanged, slashes included, so a test can choose
// which form of root the address rule sees. With no suffix the root has no version and the client
// has to add /v1.
ChatClient client_of(const ChatDouble& service, const std::string& suffix = "") {
  return ChatClient(ChatSettings{KEY, service.root() + suffix, "test-model"});
}

TEST(ChatUrlTest, AddsV1UnlessTheRootEndsInAVersion) {
  struct Case {
    const char* base;
    const char* url;
  };
  // The v12 row shows that a version may have several digits. The dev2 row ends in "v2" but has no
  // slash right before the v, so it still gets /v1.
  const Case cases[] = {
      {"https://api.deepseek.com", "https://api.deepseek.com/v1/chat/completions"},
      {"https://api.deepseek.com/", "https://api.deepseek.com/v1/chat/completions"},
      {"  http://127.0.0.1:11434/v1//  ", "http://127.0.0.1:11434/v1/chat/completions"},
      {"https://ark.example.com/api/v3", "https://ark.example.com/api/v3/chat/completions"},
      {"https://x.example.com/openai/v12", "https://x.example.com/openai/v12/chat/completions"},
      // "/v" needs digits after it, and nothing but digits.
      {"https://x.example.com/v", "https://x.example.com/v/v1/chat/completions"},
      {"https://x.example.com/v1beta", "https://x.example.com/v1beta/v1/chat/completions"},
      {"https://x.example.com/dev2", "https://x.example.com/dev2/v1/chat/completions"},
  };
  for (const Case& c : cases) EXPECT_EQ(chat_completions_url(c.base), c.url) << c.base;
}

// The prompt mixes Chinese text, quotation marks and a line break, so an escaping mistake in the
// request body would change the content compared below.
TEST(ChatClientTest, RequestCarriesKeyModelPromptAndTheCallersLimits) {
  ChatDouble service;
  struct Case {
    const char* caller;
    ChatCall call;
    double temperature;
    int max_tokens;
  };
  // The callers' table: fill, test, batch parsing, OCR formatting.
  const Case cases[] = {
      {"fill", AI_FILL_CALL, 0.1, 1024},
      {"test", AI_TEST_CALL, 0.0, 10},
      {"batch", BATCH_PARSE_CALL, 0.05, 8192},
      {"ocr", OCR_FORMAT_CALL, 0.1, 2048},
  };
  // All calls go out before anything is checked, one after another, so the recorded requests can
  // be matched to the cases by index.
  for (const Case& c : cases) client_of(service, "/v1").complete("你好 \"引号\"\n第二行", c.call);

  auto seen = service.requests();
  // A fatal check, because the loop uses the index of a request to pick its case; one request too
  // many would read past the table.
  ASSERT_EQ(seen.size(), std::size(cases));
  for (size_t i = 0; i < seen.size(); ++i) {
    const auto& r = seen[i];
    EXPECT_EQ(r.path, "/v1/chat/completions");
    EXPECT_EQ(r.authorization, "Bearer " + KEY);
    EXPECT_EQ(r.content_type, "application/json");
    EXPECT_EQ(r.body["model"], "test-model");
    // In the raw string \" and \n are JSON escapes, so parsing yields the same text that the C++
    // literal passed to complete() holds. Comparing parsed values keeps key order and spacing out
    // of the test.
    EXPECT_EQ(r.body["messages"],
              Json::parse(R"([{"role": "user", "content": "你好 \"引号\"\n第二行"}])"));
    EXPECT_DOUBLE_EQ(r.body["temperature"].get<double>(), cases[i].temperature) << cases[i].caller;
    EXPECT_EQ(r.body["max_tokens"], cases[i].max_tokens) << cases[i].caller;
  }
}

// Same rule as for the bare function, but seen from the receiving end: the path that reaches the
// service is what counts, so complete() must apply the rule itself.
TEST(ChatClientTest, PathFollowsTheRootRule) {
  ChatDouble service;
  client_of(service).complete("a", AI_TEST_CALL);
  client_of(service, "/v1/").complete("a", AI_TEST_CALL);
  client_of(service, "/api/v3").complete("a", AI_TEST_CALL);
  auto seen = service.requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].path, "/v1/chat/completions");
  EXPECT_EQ(seen[1].path, "/v1/chat/completions");
  EXPECT_EQ(seen[2].path, "/api/v3/chat/completions");
}

TEST(ChatClientTest, ReadsTheFirstChoiceAndAddsUpTokenCounts) {
  struct Case {
    const char* why;
    const char* body;
    const char* content;
    TokenUsage usage;
  };
  // The first case reports a total of 11 where 7 + 3 is 10, which separates a total that was read
  // from one that was computed. A missing total is computed as 10, while an explicit null stays 0
  // even though 4 completion tokens were counted.
  const Case cases[] = {
      {"all counts",
       R"({"choices":[{"message":{"content":"甲"}},{"message":{"content":"乙"}}],
           "usage":{"prompt_tokens":7,"completion_tokens":3,"total_tokens":11}})",
       "甲", {7, 3, 11}},
      {"no total: prompt plus completion",
       R"({"choices":[{"message":{"content":"x"}}],"usage":{"prompt_tokens":7,"completion_tokens":3}})",
       "x", {7, 3, 10}},
      {"null counts add nothing",
       R"({"choices":[{"message":{"content":"x"}}],
           "usage":{"prompt_tokens":null,"completion_tokens":4,"total_tokens":null}})",
       "x", {0, 4, 0}},
      {"no usage", R"({"choices":[{"message":{"content":""}}]})", "", {0, 0, 0}},
  };
  ChatDouble service;
  for (const Case& c : cases) {
    // The script holds c by reference; that is sound because the case table outlives the loop and
    // each call ends before the next script replaces this one.
    service.script([&](const ChatDouble::Recorded&) { return ChatDouble::Reply{200, c.body}; });
    ChatReply reply = client_of(service).complete("p", BATCH_PARSE_CALL);
    EXPECT_EQ(reply.content, c.content) << c.why;
    EXPECT_EQ(reply.usage.prompt, c.usage.prompt) << c.why;
    EXPECT_EQ(reply.usage.completion, c.usage.completion) << c.why;
    EXPECT_EQ(reply.usage.total, c.usage.total) << c.why;
  }
}

TEST(ChatClientTest, RefusedAndUnreadableAnswersFailWithTheirStart) {
  // A cut at 200 keeps the 150 a's and the first 50 b's, so a cut at another length, or one that
  // kept the end of the body, would give a different text.
  const std::string long_body = std::string(150, 'a') + std::string(100, 'b');
  struct Case {
    const char* why;
    int status;
    std::string body;
    std::string message;
  };
  // With an error status the body is quoted as it came, even when it is JSON. With status 200 the
  // message depends on how far reading got: not JSON, no usable list of choices, or a first choice
  // without text. An object in place of the list is treated like an empty list.
  const Case cases[] = {
      {"401", 401, R"({"error":{"message":"Authentication Fails"}})",
       R"(AI 接口返回 HTTP 401: {"error":{"message":"Authentication Fails"}})"},
      {"429", 429, "rate limited", "AI 接口返回 HTTP 429: rate limited"},
      {"500 cut to 200 characters", 500, long_body,
       "AI 接口返回 HTTP 500: " + long_body.substr(0, 200)},
      {"empty choices", 200, R"({"choices":[]})",
       R"(AI 服务的应答中没有任何结果 (choices 为空): {"choices":[]})"},
      {"choices not a list", 200, R"({"choices":{"message":"x"}})",
       R"(AI 服务的应答中没有任何结果 (choices 为空): {"choices":{"message":"x"}})"},
      {"content not text", 200, R"({"choices":[{"message":{"content":42}}]})",
       R"(AI 服务的应答中没有文本内容: {"choices":[{"message":{"content":42}}]})"},
      {"not JSON", 200, "<html>bad gateway</html>",
       "AI 服务的应答不是有效的 JSON: <html>bad gateway</html>"},
  };
  ChatDouble service;
  for (const Case& c : cases) {
    service.script([&](const ChatDouble::Recorded&) { return ChatDouble::Reply{c.status, c.body}; });
    EXPECT_EQ(error_of([&] { client_of(service).complete("p", AI_FILL_CALL); }), c.message) << c.why;
  }
}

TEST(ChatClientTest, TransportFailuresNameWhatFailedAndWhere) {
  ChatDouble service;
  const std::string where = service.root();
  // The third value is the time-out in seconds, the "1 秒" that the expected messages quote; it
  // keeps the waiting cases short.
  const ChatCall short_call{0.1, 10, 1};
  // 3 << 20 is 3,145,728 bytes, clearly over the 2 MB limit whether a megabyte is counted as
  // 1,000,000 or 1,048,576 bytes.
  const std::string big(3 << 20, 'x');
  struct Case {
    const char* why;
    ChatDouble::Reply reply;
    std::string message;
  };
  // The trickled answer sends something every 300 ms, well inside the one second, and still times
  // out: the limit covers the whole answer and does not start again with each piece that arrives.
  const Case cases[] = {
      {"no answer in time", {200, "", ChatDouble::Mode::kNever},
       "请求超时：" + where + " 在 1 秒内没有应答"},
      {"stream slower than the time-out",
       {200, ChatDouble::content("OK").body, ChatDouble::Mode::kTrickle, 0, 300},
       "请求超时：" + where + " 在 1 秒内没有应答"},
      {"connection dropped", {200, ChatDouble::content("OK").body, ChatDouble::Mode::kDrop},
       "与 " + where + " 的连接中断，没有收到完整的应答"},
  };
  for (const Case& c : cases) {
    service.script([&](const ChatDouble::Recorded&) { return c.reply; });
    EXPECT_EQ(error_of([&] { client_of(service).complete("p", short_call); }), c.message) << c.why;
  }

  // Sent with AI_TEST_CALL and not with the one-second call, since on a slow machine a transfer of
  // 3 MB could run into that limit and report a time-out instead of the size.
  service.script([&](const ChatDouble::Recorded&) { return ChatDouble::Reply{200, big}; });
  EXPECT_EQ(error_of([&] { client_of(service).complete("p", AI_TEST_CALL); }),
            where + " 的应答超过 2 MB，已拒绝");

  std::string closed_root;
  {
    // The double lives only in this block. Its address is copied out first, so afterwards the test
    // holds a well-formed address where the service is gone.
    ChatDouble gone;
    closed_root = gone.root();
  }
  ChatClient nobody(ChatSettings{KEY, closed_root, "m"});
  EXPECT_EQ(error_of([&] { nobody.complete("p", short_call); }),
            "无法连接到 " + closed_root + "：连接被拒绝或无法到达");
}

TEST(ChatClientTest, SlowStreamWithinTheTimeOutIsRead) {
  ChatDouble service;
  // The same trickling mode that timed out above, at 50 ms a step and with a longer limit: a slow
  // answer is put together from its pieces and is no error in itself.
  service.script([](const ChatDouble::Recorded&) {
    ChatDouble::Reply reply = ChatDouble::content("慢慢来");
    reply.mode = ChatDouble::Mode::kTrickle;
    reply.trickle_ms = 50;
    return reply;
  });
  EXPECT_EQ(client_of(service).complete("p", AI_TEST_CALL).content, "慢慢来");
}

TEST(ChatClientTest, KeyNeverAppearsInAMessage) {
  ChatDouble service;
  // Some services quote the key they refuse.
  service.script([](const ChatDouble::Recorded&) {
    return ChatDouble::Reply{401, "Incorrect API key provided: " + KEY + ". Check " + KEY};
  });
  // The service repeats the key twice, so masking just the first occurrence would fail here.
  std::string message = error_of([&] { client_of(service).complete("p", AI_TEST_CALL); });
  EXPECT_EQ(message.find(KEY), std::string::npos) << message;
  // The full comparison shows that the key alone is replaced and the rest of the service's
  // explanation still reaches the user.
  EXPECT_EQ(message, "AI 接口返回 HTTP 401: Incorrect API key provided: " + mask_key(KEY) +
                         ". Check " + mask_key(KEY));

  // A key inside the address's user information stays out of messages too.
  ChatClient in_url(ChatSettings{KEY, "http://u:" + KEY + "@127.0.0.1:1/v1", "m"});
  message = error_of([&] { in_url.complete("p", ChatCall{0, 10, 1}); });
  // Without this check an empty message would pass the search for the key and prove nothing.
  EXPECT_FALSE(message.empty());
  EXPECT_EQ(message.find(KEY), std::string::npos) << message;
}

TEST(ChatClientTest, UnusableSettingsAreRefusedBeforeAnythingIsSent) {
  ChatDouble service;
  struct Case {
    std::string base_url;
    std::string key;
    const char* message;
  };
  // U+3000, the full-width space, counts as a space like the ASCII one, and 99999999 is above the
  // highest port, 65535. A line break in the key would end the Authorization header and turn the
  // rest into a header of its own.
  const Case cases[] = {
      {"", KEY, "AI 服务地址为空，请到「设置 → AI」填写服务地址"},
      {"   ", KEY, "AI 服务地址为空，请到「设置 → AI」填写服务地址"},
      {"ftp://127.0.0.1/v1", KEY, "AI 服务地址无效：须以 http:// 或 https:// 开头"},
      {"api.deepseek.com", KEY, "AI 服务地址无效：须以 http:// 或 https:// 开头"},
      {"https://api.deep seek.com", KEY, "AI 服务地址无效：地址中不能有空格或换行"},
      {"https://api.deepseek.com\u3000/v1", KEY, "AI 服务地址无效：地址中不能有空格或换行"},
      {"https://", KEY, "AI 服务地址无效：缺少主机名或端口不正确"},
      {"http://:8080/v1", KEY, "AI 服务地址无效：缺少主机名或端口不正确"},
      {"http://host:99999999/v1", KEY, "AI 服务地址无效：缺少主机名或端口不正确"},
      {service.root(), KEY + "\r\nX-Evil: 1", "API Key 含有换行等无效字符，请重新填写"},
  };
  for (const Case& c : cases) {
    // Built outside the try block: the constructor takes unusable settings without complaint, and
    // the refusal has to come from complete().
    ChatClient client(ChatSettings{c.key, c.base_url, "m"});
    try {
      client.complete("p", AI_TEST_CALL);
      ADD_FAILURE() << c.base_url << " was accepted";
    } catch (const Error& e) {
      EXPECT_EQ(e.kind(), ErrorKind::kBadInput) << c.base_url;
      EXPECT_STREQ(e.what(), c.message) << c.base_url;
    }
  }
  // Only the last case is addressed to the double, so this shows that the bad key stopped a
  // request that could otherwise have arrived.
  EXPECT_TRUE(service.requests().empty());
}

TEST(ChatClientTest, AddressOfTheServiceItselfIsRecognised) {
  struct Case {
    const char* base_url;
    bool own;
  };
  const Case cases[] = {
      {"http://127.0.0.1:5000/v1", true},    {"http://localhost:5000", true},
      {"HTTP://LOCALHOST:5000/", true},      {"http://[::1]:5000/v1", true},
      {"http://0.0.0.0:5000", true},         {"http://127.0.0.2:5000", true},
      {"http://127.0.0.1:11434/v1", false},  {"http://127.0.0.1/v1", false},
      {"https://api.deepseek.com", false},   {"http://192.168.1.5:5000", false},
      {"http://user@127.0.0.1:5000/v1", true},
  };
  for (const Case& c : cases) EXPECT_EQ(points_at_port(c.base_url, 5000), c.own) << c.base_url;
  EXPECT_TRUE(points_at_port("http://localhost", 80));
  EXPECT_TRUE(points_at_port("https://localhost", 443));
}

TEST(ChatClientTest, CancelEndsAWaitingCall) {
  ChatDouble service;
  service.script([](const ChatDouble::Recorded&) {
    return ChatDouble::Reply{200, "", ChatDouble::Mode::kNever};
  });
  // Atomic because the canceller thread writes it while the waiting call reads it through the
  // callback.
  std::atomic<bool> stop{false};
  std::thread canceller([&] {
    // The pause gives the call time to send its request and start waiting, so the flag is raised
    // during the wait and not before it.
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    stop = true;
  });
  auto started = std::chrono::steady_clock::now();
  std::string message = error_of(
      [&] { client_of(service).complete("p", BATCH_PARSE_CALL, [&] { return stop.load(); }); });
  // Joined before the checks: destroying a thread that is still joinable ends the whole program,
  // and the thread refers to the local stop flag.
  canceller.join();
  EXPECT_EQ(message, "已取消");
  // Well before the 180 s the batch call would otherwise wait.
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
}

}  // namespace
}  // namespace qb::warehouse

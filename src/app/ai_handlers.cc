// The small AI services of the interface: filling one table row from a
// description, testing the configured chat service, and listing the models of
// a local Ollama server. None of them writes anything.

#include <cmath>
#include <string>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/http_client.h"
#include "platform/text.h"
#include "warehouse/intake/ai_fill.h"
#include "warehouse/store/config.h"

namespace qb::app {
namespace {

namespace wh = warehouse;

constexpr size_t ERROR_CHARS = 300;
constexpr size_t BODY_QUOTE_CHARS = 200;
constexpr int OLLAMA_TIMEOUT_MS = 5000;
constexpr double BYTES_PER_GB = 1073741824.0;

constexpr const char* NO_AI_FILL = "未配置 AI 接口，请到「设置 → AI」填写 API Key";
constexpr const char* NO_AI_TEST = "未配置 AI 接口，请先填写 API Key";
constexpr const char* NO_OLLAMA =
    "未检测到 Ollama 服务：请先安装并启动 Ollama（https://ollama.com），再用 `ollama pull "
    "qwen2.5:7b` 拉取模型";

Json not_running(const std::string& error) {
  return Json{{"running", false}, {"models", Json::array()}, {"error", error}};
}

}  // namespace

std::optional<wh::ChatSettings> ai_chat_settings(const Service& svc) {
  Json cfg = svc.get_ai_cfg();
  if (!cfg.is_object()) return std::nullopt;
  auto field = [&](const char* key) {
    return cfg.contains(key) && cfg[key].is_string() ? cfg[key].get<std::string>() : std::string();
  };
  return wh::ChatSettings{field("api_key"), field("base_url"), field("model")};
}

void refuse_own_address(const Service& svc, const std::string& base_url) {
  if (wh::points_at_port(base_url, svc.config().port)) {
    throw bad_input("AI 服务地址指向 Quillbin 自身（端口 " + std::to_string(svc.config().port) +
                    "），请填写 AI 服务的地址");
  }
}

// POST /api/ai_fill
// Body: {subcat: subcategory label, desc: free-text description}.
// Answer: ok, item ({field key: text} of the fields the AI answered, in
// column order). 404 "未知子分类"; 400 "描述为空"; 400 when no AI service is
// configured, as the other AI routes; 400 for an unusable AI address; 500 with the failure's
// message when the call or the reading of its answer fails. Nothing is saved.
Response ai_fill(Service& svc, const Request& req) {
  Body body = Body::read(req);
  std::string subcat = body.text("subcat");
  if (subcat.empty() || !wh::primary_owner(subcat)) throw not_found("未知子分类");
  std::string desc = body.text("desc");
  if (desc.empty()) throw bad_input("描述为空");
  auto cfg = ai_chat_settings(svc);
  if (!cfg) throw bad_input(NO_AI_FILL);
  wh::AIFiller filler(cfg->api_key, cfg->base_url, cfg->model);
  refuse_own_address(svc, filler.base_url);
  Json item = filler.parse(subcat, desc, wh::COMMON_FIELDS);
  return Response::json(Json{{"ok", true}, {"item", item}});
}

// POST /api/ai_test
// No body. Sends "回复OK两个字" to the configured chat service. Always 200:
// ok true and reply (the answer, trimmed); or ok false and error: the missing
// configuration, "HTTP {status}: " with the start of the service's body, or
// the failure's message.
Response ai_test(Service& svc, const Request&) {
  auto refused = [](const std::string& error) {
    return Response::json(Json{{"ok", false}, {"error", text::take(error, ERROR_CHARS)}});
  };
  auto cfg = ai_chat_settings(svc);
  if (!cfg) return refused(NO_AI_TEST);
  try {
    refuse_own_address(svc, cfg->base_url);
    wh::ChatClient client(*cfg);
    http::Response answer = client.exchange("回复OK两个字", wh::AI_TEST_CALL);
    if (answer.status != 200) {
      return refused(client.mask("HTTP " + std::to_string(answer.status) + ": " +
                                 text::take(answer.body, BODY_QUOTE_CHARS)));
    }
    wh::ChatReply reply = client.read_answer(answer.body);
    return Response::json(Json{{"ok", true}, {"reply", text::trim(reply.content)}});
  } catch (const std::exception& e) {
    return refused(e.what());
  }
}

// GET /api/ollama/models
// Always 200: running true, models [{name, size_gb}], base_url (the local
// server's chat root); or running false, models [] and error.
Response ollama_models(Service& svc, const Request&) {
  const std::string& root = svc.config().ollama_root;
  http::Request request;
  request.url = root + "/api/tags";
  request.timeout_ms = OLLAMA_TIMEOUT_MS;
  http::Response answer;
  try {
    answer = http::default_client().send(request);
  } catch (const Error&) {
    return Response::json(not_running(NO_OLLAMA));
  }
  if (answer.status != 200) {
    return Response::json(not_running("Ollama 服务响应异常 HTTP " + std::to_string(answer.status)));
  }
  Json tags = Json::parse(answer.body, nullptr, false);
  if (!tags.is_object()) return Response::json(not_running(NO_OLLAMA));
  Json listed = tags.contains("models") ? tags["models"] : Json::array();
  if (!listed.is_array()) return Response::json(not_running(NO_OLLAMA));
  Json models = Json::array();
  for (const Json& m : listed) {
    if (!m.is_object()) continue;
    std::string name =
        m.contains("name") && m["name"].is_string() ? m["name"].get<std::string>() : std::string();
    double size = m.contains("size") && m["size"].is_number() ? m["size"].get<double>() : 0.0;
    models.push_back(
        Json{{"name", name}, {"size_gb", std::round(size / BYTES_PER_GB * 100) / 100}});
  }
  return Response::json(Json{{"running", true}, {"models", models}, {"base_url", root + "/v1"}});
}

const std::vector<Route>& ai_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/ai_fill", ai_fill},
      {"POST", "/api/ai_test", ai_test},
      {"GET", "/api/ollama/models", ollama_models},
  };
  return kRoutes;
}

}  // namespace qb::app

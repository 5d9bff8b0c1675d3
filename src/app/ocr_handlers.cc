// Photo intake: recognising label photos offline, tidying recognised text,
// and parsing the marked text of several photos into items for review.
// Nothing here writes a file; uploads live in memory for the request only.

#include <algorithm>
#include <atomic>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/error.h"
#include "platform/ordered_pool.h"
#include "platform/text.h"
#include "warehouse/intake/batch_parser.h"
#include "warehouse/intake/label_reader.h"
#include "warehouse/intake/ocr.h"
#include "warehouse/intake/ocr_labels.h"

namespace qb::app {
namespace {

namespace wh = warehouse;
namespace bi = warehouse::intake;

constexpr size_t OCR_ERROR_CHARS = 200;
constexpr size_t PARSE_ERROR_CHARS = 300;
constexpr int MAX_WORKERS = 8;
// A batch holds every upload in memory at once: bounded, so that a careless
// drop of a whole photo folder is refused rather than exhausting memory.
constexpr size_t MAX_BATCH_FILES = 32;
constexpr size_t MAX_IMAGE_BYTES = size_t{40} << 20;
// Room for a full batch of phone photos (a few MB each) in one request.
constexpr size_t BATCH_BODY_MAX = size_t{256} << 20;

constexpr const char* NO_IMAGE = "未收到图片";
constexpr const char* WRONG_TYPE = "仅支持 png/jpg/webp/bmp 图片";
constexpr const char* BAD_WORKERS = "线程数必须是 0~8 的整数";
constexpr const char* NO_AI_PARSE = "未配置 AI 接口，请到「设置 → AI」填写 API Key";

bool image_name(std::string name) {
  for (char& c : name) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  for (const char* ending : {".png", ".jpg", ".jpeg", ".webp", ".bmp"}) {
    if (name.ends_with(ending)) return true;
  }
  return false;
}

Error ocr_failed(const std::string& message) {
  return failure("OCR 识别失败: " + text::take(message, OCR_ERROR_CHARS));
}

// Refuses, before any recognition, an upload that is too large or whose
// header no recognition would accept (qb::bad_input).
void check_upload(const std::string& bytes) {
  if (bytes.size() > MAX_IMAGE_BYTES) {
    throw bad_input("图片文件过大（超过 " + std::to_string(MAX_IMAGE_BYTES >> 20) + " MB）");
  }
  usable_image_header(bytes);
}

// What is wrong with the upload stays a refusal of the input; anything else
// is a failure of recognition.
OcrResult recognize(const Service& svc, const std::string& bytes) {
  try {
    return wh::get_ocr(svc.config().res_dir)->recognize(bytes);
  } catch (const Error& e) {
    if (e.kind() == ErrorKind::kBadInput) throw;
    throw ocr_failed(e.what());
  } catch (const std::exception& e) {
    throw ocr_failed(e.what());
  }
}

// The message of a refused batch upload, naming the photo.
std::string in_batch(size_t index, const UploadedFile& file, const std::string& message) {
  return "第 " + std::to_string(index + 1) + " 张图片（" + file.filename + "）：" + message;
}

std::string joined_lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "\n") + line;
  return out;
}

int workers_auto() {
  unsigned c = std::thread::hardware_concurrency();
  if (c == 0) c = 2;
  return std::min(MAX_WORKERS, std::max(1, static_cast<int>(c / 2)));
}

int requested_workers(const Request& req) {
  const UploadedFile* field = req.file("workers");
  std::string text = field ? text::trim(field->content) : "";
  if (text.empty()) return 0;
  if (text.size() > 2 ||
      !std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    throw bad_input(BAD_WORKERS);
  }
  int n = std::stoi(text);
  if (n > MAX_WORKERS) throw bad_input(BAD_WORKERS);
  return n;
}

// {tag: [code texts]} of the page's optional `codes` member.
std::map<std::string, std::vector<std::string>> codes_by_image(const Body& body) {
  std::map<std::string, std::vector<std::string>> out;
  const Json& codes = body.get("codes");
  if (!codes.is_object()) return out;
  for (const auto& [tag, texts] : codes.items()) {
    if (!texts.is_array()) continue;
    for (const Json& t : texts) {
      if (t.is_string()) out[tag].push_back(t.get<std::string>());
    }
  }
  return out;
}

}  // namespace

// POST /api/ocr
// Multipart: part `file` (a .png/.jpg/.jpeg/.webp/.bmp image, any case).
// Answer: ok, text (lines joined with "\n"), lines (text lines in reading
// order), codes (decoded bar-code texts). 400 "未收到图片", "仅支持
// png/jpg/webp/bmp 图片", and the engine's refusal of the content (empty, no
// such image, over 60 megapixels, pixel data cut short or damaged) or of a
// file over 40 MB; 500 "OCR 识别失败: …" for engine failures.
Response ocr_recognize(Service& svc, const Request& req) {
  const UploadedFile* file = req.file("file");
  if (!file) throw bad_input(NO_IMAGE);
  if (!image_name(file->filename)) throw bad_input(WRONG_TYPE);
  check_upload(file->content);
  OcrResult result = recognize(svc, file->content);
  return Response::json(Json{{"ok", true},
                             {"text", joined_lines(result.lines)},
                             {"lines", result.lines},
                             {"codes", result.codes}});
}

// POST /api/ocr/batch
// Multipart: parts `files` (images as for /api/ocr, at most 32), optional
// field `workers` ("0".."8", empty or "0" for the automatic number).
// Answer: ok, groups (lines per image in upload order), lines (all groups'
// lines), codes (code texts per image), workers (threads used),
// workers_requested, workers_auto. 400 "未收到图片", "仅支持 png/jpg/webp/bmp
// 图片" (nothing recognised), "线程数必须是 0~8 的整数", too many files, and
// "第 N 张图片（name）：…" for a photo refused as /api/ocr refuses it (all
// headers are checked before any recognition); 500 "OCR 识别失败: …" when
// any image fails (no partial answer).
Response ocr_recognize_batch(Service& svc, const Request& req) {
  std::vector<const UploadedFile*> files;
  auto [begin, end] = req.files.equal_range("files");
  for (auto it = begin; it != end; ++it) files.push_back(&it->second);
  if (files.empty()) throw bad_input(NO_IMAGE);
  for (const UploadedFile* f : files) {
    if (!image_name(f->filename)) throw bad_input(WRONG_TYPE);
  }
  int requested = requested_workers(req);
  if (files.size() > MAX_BATCH_FILES) {
    throw bad_input("一次最多识别 " + std::to_string(MAX_BATCH_FILES) + " 张图片，请分批上传");
  }
  int automatic = workers_auto();
  size_t used = std::min(files.size(), static_cast<size_t>(requested == 0 ? automatic : requested));

  for (size_t i = 0; i < files.size(); ++i) {
    try {
      check_upload(files[i]->content);
    } catch (const Error& e) {
      throw bad_input(in_batch(i, *files[i], e.what()));
    }
  }

  std::atomic<bool> stop{false};
  auto results = run_ordered<OcrResult>(
      files.size(), used,
      [&](size_t i) {
        try {
          return recognize(svc, files[i]->content);
        } catch (const Error& e) {
          if (e.kind() != ErrorKind::kBadInput) throw;
          throw bad_input(in_batch(i, *files[i], e.what()));
        }
      },
      stop);

  Json groups = Json::array();
  Json lines = Json::array();
  Json codes = Json::array();
  for (const auto& r : results) {
    groups.push_back(r->lines);
    for (const std::string& line : r->lines) lines.push_back(line);
    codes.push_back(r->codes);
  }
  return Response::json(Json{{"ok", true},
                             {"groups", groups},
                             {"lines", lines},
                             {"codes", codes},
                             {"workers", used},
                             {"workers_requested", requested},
                             {"workers_auto", automatic}});
}

// POST /api/ocr/format
// Body: {text}. Answer: ok, text (one line per component), source "rules"
// (the rule parser read every photo group) or "ai". 400 "没有可整理的文本",
// "未配置 AI 接口，无法自动整理" (the rules gave nothing and no AI service is
// configured); 500 "整理失败: …" when the AI call fails.
Response ocr_format(Service& svc, const Request& req) {
  std::string text = Body::read(req, BodyRule::kJsonOrBlank).text("text");
  if (text.empty()) throw bad_input("没有可整理的文本");
  std::string tidy;
  try {
    tidy = wh::format_by_rules(text);
  } catch (const std::exception&) {
    tidy.clear();  // a text the rules choke on is the AI's to tidy
  }
  if (!tidy.empty()) return Response::json(Json{{"ok", true}, {"text", tidy}, {"source", "rules"}});
  auto cfg = ai_chat_settings(svc);
  if (!cfg) throw bad_input("未配置 AI 接口，无法自动整理");
  refuse_own_address(svc, cfg->base_url);
  try {
    tidy = wh::format_text(text, *cfg);
  } catch (const std::exception& e) {
    throw failure("整理失败: " + text::take(e.what(), OCR_ERROR_CHARS));
  }
  return Response::json(Json{{"ok", true}, {"text", tidy}, {"source", "ai"}});
}

// POST /api/ocr/parse_text
// Body: {text: marked text ("【图N】" lines each followed by a photo's lines),
// codes?: {"图N": [bar-code texts]}}; a body that is not JSON counts as empty.
// Answer: ok, items (parsed items with source_image; from_code names the
// fields a bag code supplied), dropped_nc, usage. 400 "没有可解析的 OCR 文本",
// 400 when no AI service is configured; 500 with the failure's first 300
// characters (a failed call or a photo the AI left out: no item at all).
Response ocr_parse_text(Service& svc, const Request& req) {
  Body body = Body::read(req, BodyRule::kAnything);
  std::string text = body.text("text");
  if (text.empty()) throw bad_input("没有可解析的 OCR 文本");
  auto cfg = ai_chat_settings(svc);
  if (!cfg) throw bad_input(NO_AI_PARSE);
  refuse_own_address(svc, cfg->base_url);
  bi::BatchParser parser(cfg->api_key, cfg->base_url, cfg->model);
  return with_short_failures(PARSE_ERROR_CHARS, [&] {
    std::vector<bi::ParsedItem> items = parser.parse_ocr_groups(text);
    bi::apply_bag_codes(items, codes_by_image(body));
    Json out = Json::array();
    for (const bi::ParsedItem& item : items) out.push_back(bi::to_json(item));
    return Response::json(Json{{"ok", true},
                               {"items", out},
                               {"dropped_nc", parser.dropped_nc},
                               {"usage", parser.usage.to_json()}});
  });
}

// POST /api/ocr/parse_offline
// Body and refusals as /api/ocr/parse_text, but read on this machine with no
// AI service: at most one item per photo (the label heuristics, the label's
// printed fields, its other lines), each with read_from saying where its
// fields came from, the bag codes winning as there. Answer: ok, items,
// dropped_nc, usage (always zero), unread (tags of the photos that gave no
// item, so that the page can show them).
Response ocr_parse_offline(Service&, const Request& req) {
  Body body = Body::read(req, BodyRule::kAnything);
  std::string text = body.text("text");
  if (text.empty()) throw bad_input("没有可解析的 OCR 文本");
  return with_short_failures(PARSE_ERROR_CHARS, [&] {
    bi::OfflineParse parsed = bi::parse_ocr_offline(text, codes_by_image(body));
    Json out = Json::array();
    for (const bi::ParsedItem& item : parsed.items) {
      Json j = bi::to_json(item);
      auto sources = parsed.read_from.find(item.source_image.value_or(""));
      if (sources != parsed.read_from.end() && !sources->second.empty()) {
        j["read_from"] = sources->second;
      }
      out.push_back(std::move(j));
    }
    return Response::json(Json{{"ok", true},
                               {"items", out},
                               {"dropped_nc", parsed.dropped_nc},
                               {"usage", wh::TokenUsage{}.to_json()},
                               {"unread", parsed.unread}});
  });
}

const std::vector<Route>& ocr_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/ocr", ocr_recognize, UPLOAD_BODY_MAX},
      {"POST", "/api/ocr/batch", ocr_recognize_batch, BATCH_BODY_MAX},
      {"POST", "/api/ocr/format", ocr_format},
      {"POST", "/api/ocr/parse_text", ocr_parse_text},
      {"POST", "/api/ocr/parse_offline", ocr_parse_offline},
  };
  return kRoutes;
}

}  // namespace qb::app

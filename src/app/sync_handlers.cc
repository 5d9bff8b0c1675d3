// Online sync: the configuration of the chosen hosting platform, the working
// copy, reading remote events into the ledger, and submitting local ledger
// records as events. Every answer has status 200; refusals and git failures
// carry `ok` false and a `message` in which any secret is masked.

#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "app/handlers.h"
#include "app/service.h"
#include "platform/atomic_file.h"
#include "platform/jsonl.h"
#include "platform/text.h"
#include "warehouse/exchange/git_sync.h"
#include "warehouse/exchange/installation.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/store/settings.h"
#include "warehouse/exchange/sync_ledger.h"

namespace qb::app {
namespace {

namespace wh = warehouse;
namespace gs = warehouse::git_sync;

// The stored provider as written (default "gitee") and a copy of the
// configuration block it selects, with the secret put back in memory.
struct ActiveSync {
  std::string provider;
  Json cfg;
};

ActiveSync active_sync_cfg(const Service& svc) {
  Json settings = wh::load_settings(svc.config().app_dir, svc.credentials());
  ActiveSync out;
  const Json& p = settings["sync_provider"];
  out.provider = p.is_string() ? p.get<std::string>() : "gitee";
  if (out.provider.empty()) out.provider = "gitee";
  const char* key = out.provider == "git" ? "git_sync" : "gitee_sync";
  out.cfg = settings.contains(key) && settings[key].is_object() ? settings[key] : Json::object();
  return out;
}

// The host of a sync address for the platform check. Besides URLs, a file://
// address counts as filled (a repository on this machine), and git's short
// SSH form "user@host:path" is judged by its host.
std::string remote_host(const std::string& remote) {
  size_t scheme = remote.find("://");
  if (scheme != std::string::npos) {
    if (text::lower(remote.substr(0, scheme)) == "file") return "localhost";
    return wh::url_host(remote);
  }
  size_t colon = remote.find(':');
  size_t slash = remote.find('/');
  if (colon == std::string::npos || (slash != std::string::npos && slash < colon)) return "";
  size_t at = remote.rfind('@', colon);
  return text::lower(remote.substr(at == std::string::npos ? 0 : at + 1,
                                   colon - (at == std::string::npos ? 0 : at + 1)));
}

// "" when the address fits the chosen platform, else the message.
std::string sync_config_error(const ActiveSync& sync) {
  std::string remote = text::trim(jsonl::text_of(sync.cfg.value("remote_url", Json(""))));
  std::string host = remote_host(remote);
  if (host.empty()) return "当前平台尚未填写远端仓库地址";
  auto has = [&](const char* domain) { return host.find(domain) != std::string::npos; };
  if (sync.provider == "gitee" && (has("github.com") || has("githubusercontent.com"))) {
    return "当前选择 Gitee，但远端地址是 GitHub，请填写 gitee.com 仓库地址";
  }
  if (sync.provider == "git" && has("gitee.com")) {
    return "当前选择 GitHub，但远端地址是 Gitee，请填写 github.com 仓库地址";
  }
  return "";
}

// Now in UTC as "2026-12-15T09:30:00.123456Z" (no fraction when it is zero).
std::string utc_now_iso_micro() {
  auto now = std::chrono::system_clock::now();
  std::time_t t = std::chrono::system_clock::to_time_t(now);
  long long micro = std::chrono::duration_cast<std::chrono::microseconds>(
                        now - std::chrono::system_clock::from_time_t(t))
                        .count();
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (micro > 0) {
    char frac[32];
    std::snprintf(frac, sizeof frac, ".%06lld", micro);
    out += frac;
  }
  return out + "Z";
}

bool sync_enabled(const Json& cfg) { return truthy(cfg.value("enabled", Json(false))); }

Json refusal(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

Json disabled(const char* message) {
  return Json{{"ok", false}, {"message", message}, {"disabled", true}};
}

// The request's JSON object when it was sent as JSON; anything else is {}.
Body sync_body(const Request& req) {
  if (req.header("Content-Type").find("json") == std::string::npos) return Body(Json::object());
  return Body::read(req, BodyRule::kAnyJson);
}

std::string masked_remote(const Json& cfg) {
  std::string remote = text::trim(jsonl::text_of(cfg.value("remote_url", Json(""))));
  return gs::mask_secret(remote, remote);
}

// The events read with marking go into the ledger in the same step, under
// the working copy's lock, so an event is marked read and taken in once
// whatever runs beside it. The data directory's lock is taken only for the
// one write of the intake (take_in reads the ledger's ids again under it), so
// a long read never stops the other writers.
Json read_and_take_in(Service& svc, const Json& cfg, const std::string& since, bool mark_read) {
  const fs::path data_dir = svc.get_data_dir();
  DataDirLock wc_lock(gs::resolve_local_dir(cfg));
  wh::sync_ledger::KnownEvents known = wh::sync_ledger::known_events(data_dir);
  // Taken in before they are marked read: a crash in between must offer them
  // again (the ledger skips ids it holds), never lose them.
  Json read = gs::read_unread_event_files(
      cfg, svc.config().git, since, mark_read, known.submitted,
      [&](const Json& unread) { wh::sync_ledger::take_in(data_dir, unread, known); });
  if (read.value("ok", false) && mark_read && !read["events"].empty()) {
    read["ledger_applied"] = read["events"].size();
  }
  return read;
}

}  // namespace

// POST /api/git-sync/inspect — no body. Answer: the configuration check
// (`ok`, `message`, `configured`, `remote_url` masked, `local_dir`, `branch`)
// or the platform check's refusal.
Response git_sync_inspect(Service& svc, const Request&) {
  ActiveSync sync = active_sync_cfg(svc);
  if (std::string err = sync_config_error(sync); !err.empty()) return Response::json(refusal(err));
  return Response::json(gs::inspect_config(sync.cfg));
}

// POST /api/git-sync/check — no body. Clones or fetches the working copy,
// then counts unread events without marking them. Answer: the update's keys
// (`changed`, `message`, `local_dir`, `branch`, `remote_url`, `local_commit`,
// `remote_commit`) plus `event_count`, `bad_count` and `bad_events` (event
// files that cannot be used: the first few, each {path, reason}), and
// `events_error` when the events could not be read. A failure answers
// `message` and, for git's own words, `detail`.
Response git_sync_check(Service& svc, const Request&) {
  ActiveSync sync = active_sync_cfg(svc);
  if (std::string err = sync_config_error(sync); !err.empty()) return Response::json(refusal(err));
  if (!sync_enabled(sync.cfg)) return Response::json(disabled("线上同步尚未启用"));
  Json update = gs::init_or_update(sync.cfg, svc.config().git);
  if (!update.value("ok", false)) return Response::json(update);
  wh::sync_ledger::KnownEvents known = wh::sync_ledger::known_events(svc.get_data_dir());
  Json read = gs::read_unread_event_files(sync.cfg, svc.config().git, "", false, known.submitted);
  if (read.value("ok", false)) {
    update["event_count"] = read["count"];
    update["bad_count"] = read["bad_count"];
    update["bad_events"] = read["bad_events"];
  } else {
    update["event_count"] = 0;
    std::string message = read.value("message", "");
    update["events_error"] = message.empty() ? "事件读取失败" : message;
  }
  return Response::json(update);
}

// POST /api/git-sync/events — body: since_commit (optional), mark_read
// (default true). Answer: `remote_commit`, `events` (unread, each with
// `_path`), `count`, `read_event_ids`, `known_ids`, `bad_count`,
// `bad_events` (skipped files, see check), `message`; with marking,
// the events go into the ledger as remote records and `ledger_applied` says
// how many were handed over. Events this installation submitted itself are
// never offered and count as read.
Response git_sync_events(Service& svc, const Request& req) {
  Body body = sync_body(req);
  ActiveSync sync = active_sync_cfg(svc);
  if (std::string err = sync_config_error(sync); !err.empty()) return Response::json(refusal(err));
  if (!sync_enabled(sync.cfg)) return Response::json(disabled("线上同步尚未启用"));
  std::string since = text::trim(jsonl::text_of(body.get("since_commit")));
  bool mark_read = body.flag("mark_read", true);
  return Response::json(read_and_take_in(svc, sync.cfg, since, mark_read));
}

// POST /api/git-sync/upload — body: one version-1 event (event_id, part_id,
// operation, delta, …); username, event_version and created_at are filled
// when absent. Answer: `ok`, `message`, `path`, `event_id`.
Response git_sync_upload(Service& svc, const Request& req) {
  Json event = sync_body(req).json();
  ActiveSync sync = active_sync_cfg(svc);
  if (std::string err = sync_config_error(sync); !err.empty()) return Response::json(refusal(err));
  if (!sync_enabled(sync.cfg)) return Response::json(disabled("请先在设置中启用线上同步"));
  if (!event.contains("username")) event["username"] = sync.cfg.value("username", Json(""));
  if (!event.contains("event_version")) event["event_version"] = 1;
  if (!event.contains("created_at")) event["created_at"] = utc_now_iso_micro();
  return Response::json(gs::upload_event(sync.cfg, svc.config().git, event));
}

// GET /api/sync/pending — the local ledger records among the newest 5000,
// newest first, submitted ones included. Answer: `ok`, `count`,
// `detail_count`, `records`, `enabled`, `provider`, `remote_url` (masked),
// `config_error` ("" when the address fits the platform).
Response sync_pending(Service& svc, const Request&) {
  ActiveSync sync = active_sync_cfg(svc);
  Json records = Json::array();
  size_t details = 0;
  for (Json& rec : wh::ledger::load(svc.get_data_dir(), {}, {}, {}, 5000)) {
    std::string origin = rec.contains("origin") ? jsonl::text_of(rec["origin"]) : "local";
    if (origin != "local") continue;
    if (rec.contains("details") && rec["details"].is_array()) details += rec["details"].size();
    records.push_back(std::move(rec));
  }
  size_t count = records.size();
  return Response::json(Json{{"ok", true},
                             {"count", count},
                             {"detail_count", details},
                             {"records", std::move(records)},
                             {"enabled", sync_enabled(sync.cfg)},
                             {"provider", sync.provider},
                             {"remote_url", masked_remote(sync.cfg)},
                             {"config_error", sync_config_error(sync)}});
}

// POST /api/sync/submit — body: record_ids (optional list; when given, only
// those records). Turns each local ledger record into one version-2 event
// whose id follows from the installation and the record (a record sent again
// is the same event), uploads them as one batch and, once the files are in
// the pushed commit, marks the records submitted. Answer: `ok`, `message`
// ("已提交 N 条记录（M 个事件文件）"), `submitted` (records marked),
// `events`, `paths`.
Response sync_submit(Service& svc, const Request& req) {
  Body body = sync_body(req);
  ActiveSync sync = active_sync_cfg(svc);
  if (std::string err = sync_config_error(sync); !err.empty()) return Response::json(refusal(err));
  if (!sync_enabled(sync.cfg)) return Response::json(disabled("请先在设置中启用线上同步"));

  // An explicit list, even an empty one, limits the submission to it: an
  // empty selection must not send every record.
  const Json& listed = body.get("record_ids");
  bool filtered = listed.is_array();
  std::set<std::string> wanted;
  if (filtered) {
    for (const Json& id : listed) {
      std::string t = text::trim(jsonl::text_of(id));
      if (!t.empty()) wanted.insert(t);
    }
  }
  const fs::path data_dir = svc.get_data_dir();
  std::string username = text::trim(jsonl::text_of(sync.cfg.value("username", Json(""))));
  const std::string installation = wh::installation::id(svc.get_data_dir());
  Json events = Json::array();
  std::map<std::string, std::vector<std::string>> marks;
  for (const Json& rec : wh::ledger::load(data_dir, {}, {}, {}, 5000)) {
    std::string origin = rec.contains("origin") ? jsonl::text_of(rec["origin"]) : "local";
    std::string id = rec.contains("record_id") ? jsonl::text_of(rec["record_id"]) : "";
    if (origin != "local" || (filtered && !wanted.count(id))) continue;
    Json event = wh::sync_ledger::event_from_record(rec, username, installation);
    marks[id].push_back(event["event_id"].get<std::string>());
    events.push_back(std::move(event));
  }
  if (events.empty()) {
    return Response::json(
        Json{{"ok", false}, {"message", "没有待提交的本机账本记录"}, {"count", 0}});
  }
  Json batch = gs::upload_events(sync.cfg, svc.config().git, events);
  if (!batch.value("ok", false)) return Response::json(batch);
  // No marking read follows: it would mark other installations' fetched
  // events read without taking them in. The own events just pushed are
  // recognised by their ids whenever they come back.
  size_t submitted = wh::ledger::mark_submitted_many(data_dir, marks);
  std::string message = "已提交 " + std::to_string(submitted) + " 条记录（" +
                        std::to_string(batch["paths"].size()) + " 个事件文件）";
  return Response::json(Json{{"ok", true},
                             {"message", message},
                             {"submitted", submitted},
                             {"events", std::move(events)},
                             {"paths", batch["paths"]}});
}

// POST /api/git-sync/rebuild — no body. Replaces the local working copy by
// a fresh clone (the read state is kept), for a copy git can no longer work
// with. Answer: as the check's clone (`ok`, `changed`, `message`,
// `local_dir`, `branch`, `remote_url`) or the refusal with `message` and
// `detail`.
Response git_sync_rebuild(Service& svc, const Request&) {
  ActiveSync sync = active_sync_cfg(svc);
  if (std::string err = sync_config_error(sync); !err.empty()) return Response::json(refusal(err));
  if (!sync_enabled(sync.cfg)) return Response::json(disabled("线上同步尚未启用"));
  return Response::json(gs::rebuild_working_copy(sync.cfg, svc.config().git));
}

const std::vector<Route>& sync_routes() {
  static const std::vector<Route> kRoutes = {
      {"POST", "/api/git-sync/inspect", git_sync_inspect},
      {"POST", "/api/git-sync/check", git_sync_check},
      {"POST", "/api/git-sync/events", git_sync_events},
      {"POST", "/api/git-sync/upload", git_sync_upload},
      {"POST", "/api/git-sync/rebuild", git_sync_rebuild},
      {"GET", "/api/sync/pending", sync_pending},
      {"POST", "/api/sync/submit", sync_submit},
  };
  return kRoutes;
}

}  // namespace qb::app

/*
 * Shares warehouse events between installations as JSON files in a Git repository, one file per
 * event, by running the git program on a local working copy. The operations that run git or save
 * state first turn the config into a Setup and hold a DataDirLock on the working copy. Uploads
 * write files, commit, rebase onto the freshly fetched branch and push. Reads take content from
 * the tracking branch, not from the checked-out files, so init_or_update must have cloned or
 * fetched before there is anything new to see. A state file inside the working copy remembers the
 * last commit and the event ids already read.
 */
#include "warehouse/git_sync.h"

#include <pwd.h>
#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <random>
#include <thread>
#include <unordered_set>
#include <vector>

#include "platform/askpass.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/jsonl.h"
#include "platform/subprocess.h"
#include "platform/text.h"
#include "warehouse/settings.h"

namespace qb::warehouse::git_sync {
namespace {

constexpr const char* kDefaultUser = "binhold";
constexpr const char* kCommitEmail = "binhold@localhost";
constexpr size_t kGitMessageChars = 500;

// The members an uploaded single-part event may carry; pick drops the others, so extra local
// fields do not reach the repository. Part and quantity members are missing from the second list
// because there they belong to the entries of "items".
const char* const kV1Keys[] = {"event_id",   "event_version",   "part_id",        "operation",
                               "delta",      "quantity_before", "quantity_after", "username",
                               "created_at", "reason"};
const char* const kV2Keys[] = {"event_id", "event_version", "operation",
                               "username", "created_at",    "reason"};

// A missing member and a config that is not an object both give "", so setup_of can treat a
// malformed config like one left blank.
std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : jsonl::text_of(*it);
}

std::string or_default(std::string s, const char* dflt) { return s.empty() ? dflt : s; }

// Turns "p%40ss" into "p@ss". A '%' without two hex digits after it, as in "100%", is copied
// unchanged; the digit checks also keep std::stoi from throwing. A '+' is not turned into a space.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out += static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16));
      i += 2;
    } else {
      out += s[i];
    }
  }
  return out;
}

// The search goes on after the inserted text, so a replacement that contains `what` cannot loop
// forever. An empty `what` would match at every position, hence the early return.
void replace_all(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// The last `n` code points of `s`.
std::string tail_chars(const std::string& s, size_t n) {
  // Counts code points, not bytes, so Chinese text is not cut inside a character. With 600
  // characters and n = 500, the bytes of the first 100 are skipped.
  size_t total = text::length(s);
  if (total <= n) return s;
  return s.substr(text::take(s, total - n).size());
}

// Everything one operation needs to know about its configuration.
struct Setup {
  std::string remote;  // trimmed, with the secret as configured (memory only)
  RemoteParts parts;   // the address git sees, and the secret
  // Empty when local_dir is blank, which complete() treats as not configured.
  fs::path wc;         // the working copy folder
  std::string branch;
  std::string events_dir;  // as configured
  std::string username;

  std::string mask(std::string_view text) const { return mask_secret(text, remote); }
  std::string shown_remote() const { return mask(remote); }
  std::string tracking() const { return "origin/" + branch; }
  // events_dir without leading and trailing slashes or backslashes.
  std::string events_clean() const {
    // "/events/" gives "events", and "/" gives "". An empty result puts the date folders at the
    // top of the repository and makes commit_event_files stage files by name.
    size_t b = events_dir.find_first_not_of("/\\");
    if (b == std::string::npos) return "";
    size_t e = events_dir.find_last_not_of("/\\");
    return events_dir.substr(b, e - b + 1);
  }
};

// Fills in defaults so that later steps need not check for blanks: branch "main" and folder
// "events", the latter also for a folder name of spaces only. Address and local folder have no
// default; complete() tests those two.
Setup setup_of(const Json& cfg) {
  Setup s;
  s.remote = text::trim(member_text(cfg, "remote_url"));
  s.parts = split_remote_secret(s.remote);
  s.wc = resolve_local_dir(cfg);
  s.branch = or_default(text::trim(member_text(cfg, "branch")), "main");
  s.events_dir = or_default(member_text(cfg, "events_dir"), "events");
  if (text::trim(s.events_dir).empty()) s.events_dir = "events";
  s.username = text::trim(member_text(cfg, "username"));
  return s;
}

Json fail(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

// Carries the same descriptive members as inspect_config's success answer, plus "configured"
// false, so a caller can tell unfinished settings from a git failure. The address is masked before
// it leaves here.
Json incomplete(const Setup& s) {
  return Json{{"ok", false},
              {"configured", false},
              {"message", "请填写 Git 仓库地址和本地同步目录"},
              {"remote_url", s.shown_remote()},
              {"local_dir", s.wc.string()},
              {"branch", s.branch}};
}

bool complete(const Setup& s) { return !s.remote.empty() && !s.wc.empty(); }

// Accepts a .git file as well as a folder, since linked worktrees and submodules use a file. The
// error_code overload makes an unreadable path count as absent instead of throwing.
bool has_git_entry(const fs::path& wc) {
  std::error_code ec;
  return fs::exists(wc / ".git", ec);
}

// Stricter than has_git_entry: both upload operations demand a real .git folder before they write
// an event file.
bool has_git_folder(const fs::path& wc) {
  std::error_code ec;
  return fs::is_directory(wc / ".git", ec);
}

// The host an askpass prompt names: "Password for 'https://u@host': ".
std::string prompt_host(const std::string& prompt) {
  // Without a pair of quotes the result is "", which answer() never accepts as a match because it
  // compares with a non-empty host.
  size_t open = prompt.find('\'');
  size_t close = open == std::string::npos ? open : prompt.find('\'', open + 1);
  if (close == std::string::npos) return "";
  return url_host(prompt.substr(open + 1, close - open - 1));
}

// Runs git commands of one operation. Commands that reach the remote get the
// askpass channel, which answers only prompts for the configured host.
class Git {
 public:
  Git(const Setup& s, const GitTools& tools) : s_(s), tools_(tools) {}

  RunResult run(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                bool remote = false, const std::string& input = "") {
    std::vector<std::string> argv{tools_.git};
    // clone creates the working copy, so it can neither be started inside that folder nor be
    // pointed at it with -C.
    bool in_wc = args.empty() || args[0] != "clone";
    if (in_wc) {
      argv.push_back("-C");
      argv.push_back(s_.wc.string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    if (in_wc) options.cwd = s_.wc;
    options.time_limit = limit;
    options.input = input;
    options.env = {
        {"GIT_TERMINAL_PROMPT", "0"},
        // English messages: "nothing to commit" and refused pushes are told
        // apart by git's own words.
        {"LC_ALL", "C.UTF-8"},
        {"LANGUAGE", std::nullopt},
        // No credential helper may store the secret in a file, and paths come
        // back unquoted (an event id may be Chinese).
        {"GIT_CONFIG_COUNT", "2"},
        {"GIT_CONFIG_KEY_0", "credential.helper"},
        {"GIT_CONFIG_VALUE_0", ""},
        {"GIT_CONFIG_KEY_1", "core.quotepath"},
        {"GIT_CONFIG_VALUE_1", "false"},
        {"GIT_DIR", std::nullopt},
        {"GIT_WORK_TREE", std::nullopt},
        {"GIT_INDEX_FILE", std::nullopt},
        {"GIT_ASKPASS", std::nullopt},
        {"SSH_ASKPASS", std::nullopt},
    };
    // Declared outside the condition so that the channel lives until run_process has returned; git
    // may ask for the user name or password at any moment during the command.
    std::unique_ptr<AskpassChannel> channel;
    if (remote && !tools_.askpass.empty()) {
      channel = std::make_unique<AskpassChannel>(
          tools_.askpass, [this](const std::string& prompt) { return answer(prompt); });
      for (auto& [k, v] : channel->environment()) options.env[k] = v;
    }
    RunResult r;
    try {
      r = run_process(argv, options);
    } catch (const Error& e) {
      // Recognises the missing program by the opening words of run_process's error text, so a
      // change to that wording must be made here too. Other errors pass through unchanged.
      if (std::string_view(e.what()).starts_with("未找到程序")) {
        throw failure("未找到 Git 程序，请先安装 Git 并确认它在 PATH 中");
      }
      throw;
    }
    // A timeout throws, unlike a non-zero exit code, which is returned for the caller to judge.
    // The public operations therefore end with an exception here and not with an "ok": false
    // answer.
    if (r.timed_out) {
      throw failure("Git 命令超时（" + std::to_string(limit.count() / 1000) +
                    " 秒），已终止: git " + args[0]);
    }
    return r;
  }

  // Gives "" when git cannot resolve `rev`, for instance a tracking branch that does not exist
  // yet; callers use the empty string as "no such commit".
  std::string head(const std::string& rev) {
    RunResult r = run({"rev-parse", rev}, tools_.local_limit);
    return r.exit_code == 0 ? text::trim(r.out) : "";
  }

  // The last characters of git's error output, masked.
  std::string message(const RunResult& r) const {
    // git writes some refusals, such as "nothing to commit", to standard output, so that is used
    // when the error output is blank. Masking must come before the cut: cutting first could leave
    // part of a secret that mask_secret would no longer recognise.
    std::string err = text::trim(r.err);
    if (err.empty()) err = text::trim(r.out);
    return tail_chars(s_.mask(err), kGitMessageChars);
  }

  // Options for one command, to be placed before the subcommand name as git demands. They leave
  // the user's git settings untouched, let commits work where no identity is set up, and turn
  // signing off, which could otherwise wait for a passphrase.
  std::vector<std::string> identity() const {
    return {"-c", "commit.gpgsign=false",
            "-c", "user.name=" + or_default(s_.username, kDefaultUser),
            "-c", std::string("user.email=") + kCommitEmail};
  }

 private:
  // Answers only when the prompt names the configured host, so a prompt for another host, or one
  // without a quoted address, gets nothing. Secret and user name are percent-decoded because git
  // expects the plain values here, not their URL form.
  std::optional<std::string> answer(const std::string& prompt) const {
    std::string host = url_host(s_.parts.without_secret);
    if (host.empty() || prompt_host(prompt) != host) return std::nullopt;
    if (prompt.rfind("Password", 0) == 0 && s_.parts.has_secret) {
      return percent_decode(s_.parts.secret);
    }
    if (prompt.rfind("Username", 0) == 0) {
      size_t scheme = s_.parts.without_secret.find("://");
      size_t at = s_.parts.without_secret.find('@', scheme + 3);
      size_t slash = s_.parts.without_secret.find('/', scheme + 3);
      if (at != std::string::npos && at < slash) {
        return percent_decode(s_.parts.without_secret.substr(scheme + 3, at - scheme - 3));
      }
    }
    return std::nullopt;
  }

  // References, not copies: the Setup and GitTools given to the constructor must outlive this
  // object.
  const Setup& s_;
  const GitTools& tools_;
};

// Uses UTC, so installations in different time zones file the same moment under the same day. The
// text has 10 characters and fits the buffer with its terminator.
std::string utc_date_path() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

// With events_dir "/events/" and id "evt-1" the path is "events/", the date, then "/evt-1.json".
// The id goes in unchecked, so callers must run valid_event_id first.
std::string event_rel_path(const Setup& s, const std::string& date, const std::string& id) {
  std::string dir = s.events_clean();
  return (dir.empty() ? "" : dir + "/") + date + "/" + id + ".json";
}

Json pick(const Json& event, const char* const* keys, size_t n) {
  Json out = Json::object();
  for (size_t i = 0; i < n; ++i) {
    auto it = event.find(keys[i]);
    if (it != event.end()) out[keys[i]] = *it;
  }
  return out;
}

// The date folders are made on demand. Both steps throw on failure, and the upload operations let
// that exception through.
void write_event_file(const Setup& s, const std::string& rel, const Json& content) {
  fs::path path = s.wc / rel;
  fs::create_directories(path.parent_path());
  write_file_atomic(path, dump_json(content, 2) + "\n");
}

// Names of `required` that are absent, null or blank as text, joined by ", ".
std::string missing_fields(const Json& obj, std::initializer_list<const char*> required) {
  std::string out;
  for (const char* key : required) {
    // A value that is not an object has every required field reported, so a malformed event or
    // item ends in an ordinary refusal.
    auto it = obj.is_object() ? obj.find(key) : obj.end();
    if (obj.is_object() && it != obj.end() && !it->is_null() &&
        !text::trim(jsonl::text_of(*it)).empty()) {
      continue;
    }
    out += (out.empty() ? "" : ", ") + std::string(key);
  }
  return out;
}

// Brings the own commits on top of the remote branch, then pushes; a push
// refused because another installation pushed meanwhile is tried again.
// Returns "" on success, else git's masked message.
std::string integrate_and_push(Git& git, const Setup& s, const GitTools& tools) {
  std::string last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    // Fetched anew on each attempt, because a refused push means the remote branch holds commits
    // that the last rebase did not include.
    RunResult fetch = git.run({"fetch", "origin", s.branch}, tools.fetch_limit, true);
    if (fetch.exit_code != 0) return git.message(fetch);
    if (!git.head(s.tracking()).empty()) {
      // The identity is needed here as well, since a rebase writes new commits.
      std::vector<std::string> args = git.identity();
      args.insert(args.end(), {"rebase", s.tracking()});
      RunResult rebase = git.run(args, tools.local_limit);
      if (rebase.exit_code != 0) {
        // Event files are only ever added, so this should not happen; leave
        // the working copy as it was rather than half rebased.
        git.run({"rebase", "--abort"}, tools.local_limit);
        return git.message(rebase);
      }
    }
    RunResult push = git.run({"push", s.parts.without_secret, s.branch}, tools.push_limit, true);
    if (push.exit_code == 0) return "";
    last = git.message(push);
    // Refused because the branch moved meanwhile ("[rejected] … fetch
    // first", or "[remote rejected] … failed to update ref" when two pushes
    // meet): integrate again after a short, uneven pause.
    std::string all = push.err + push.out;
    // Matches both "[rejected]" and "[remote rejected]". Another failure, such as a refused login
    // or no connection, would not be cured by a new rebase, so it ends the loop and its message is
    // returned.
    if (all.find("rejected]") == std::string::npos) break;
    // Waits 50 to 299 ms. Each thread seeds its own generator, so two installations that collided
    // once are unlikely to retry in step.
    thread_local std::minstd_rand jitter{std::random_device{}()};
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + jitter() % 250));
  }
  return last;
}

// Gives every state the same shape, so read_unread_event_files can call get<std::string>() without
// checking types. Blank and repeated ids are dropped and the order is kept: ["a", "a", " ", "b"]
// becomes ["a", "b"].
Json normalise_state(const Json& state) {
  Json out{{"schema_version", 1}, {"last_remote_commit", ""}, {"read_event_ids", Json::array()}};
  if (!state.is_object()) return out;
  out["last_remote_commit"] = member_text(state, "last_remote_commit");
  auto it = state.find("read_event_ids");
  if (it != state.end() && it->is_array()) {
    std::unordered_set<std::string> seen;
    for (const Json& id : *it) {
      std::string text = jsonl::text_of(id);
      if (text::trim(text).empty() || !seen.insert(text).second) continue;
      out["read_event_ids"].push_back(text);
    }
  }
  return out;
}

// Splits `git cat-file --batch` output into the contents of each request, in
// order; nullopt for an object git reports missing.
std::vector<std::optional<std::string>> split_batch(const std::string& out, size_t count) {
  // Results are matched to requests by position alone, so each request must yield exactly one
  // entry; output that ends early is filled up with nullopt.
  std::vector<std::optional<std::string>> blobs;
  size_t pos = 0;
  while (blobs.size() < count && pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string header = out.substr(pos, nl - pos);
    pos = nl + 1;
    // The header is read from its right end, because the name in a "missing" line may itself
    // contain spaces. In "abc123 blob 5" the spaces at 11 and 6 enclose the type "blob", and the
    // size is 5.
    size_t sp2 = header.rfind(' ');
    size_t sp1 =
        sp2 == std::string::npos || sp2 == 0 ? std::string::npos : header.rfind(' ', sp2 - 1);
    if (sp1 == std::string::npos || header.compare(sp1 + 1, sp2 - sp1 - 1, "blob") != 0) {
      blobs.push_back(std::nullopt);  // "<name> missing", a tree, or similar
      continue;
    }
    // The size counts bytes, so line breaks inside the JSON do no harm. The extra 1 steps over the
    // newline git adds after each object.
    size_t size = std::stoull(header.substr(sp2 + 1));
    blobs.push_back(out.substr(pos, size));
    pos += size + 1;
  }
  while (blobs.size() < count) blobs.push_back(std::nullopt);
  return blobs;
}

// The names in git's name list that end in ".json" (any letter case).
std::vector<std::string> json_paths(const std::string& listing) {
  std::vector<std::string> paths;
  size_t pos = 0;
  while (pos < listing.size()) {
    size_t nl = listing.find('\n', pos);
    if (nl == std::string::npos) nl = listing.size();
    std::string line = listing.substr(pos, nl - pos);
    pos = nl + 1;
    // Only the comparison uses lower case; the path is kept as git wrote it, since it must name
    // the object exactly in the later cat-file request.
    std::string low = text::lower(line);
    if (low.size() >= 5 && low.compare(low.size() - 5, 5, ".json") == 0) paths.push_back(line);
  }
  return paths;
}

// The event object an event file holds; nullopt with the reason in `why` for
// a missing file or one that holds anything else.
std::optional<Json> event_of(const std::optional<std::string>& blob, std::string& why) {
  if (!blob) {
    why = "远端分支中没有该文件";
    return std::nullopt;
  }
  // Checked before parsing, so a wrongly encoded file gets its own reason instead of a JSON syntax
  // error.
  if (!text::valid_utf8(*blob)) {
    why = "不是 UTF-8 文本";
    return std::nullopt;
  }
  Json event;
  try {
    event = Json::parse(*blob);
  } catch (const std::exception& e) {
    why = std::string("不是有效的 JSON（") + e.what() + "）";
    return std::nullopt;
  }
  if (!event.is_object()) {
    why = "内容不是 JSON 对象";
    return std::nullopt;
  }
  return event;
}

}  // namespace

std::string mask_secret(std::string_view text_in, const std::string& remote_url) {
  std::string out(text_in);
  RemoteParts parts = split_remote_secret(text::trim(remote_url));
  // The secret may show up as written in the address or decoded, so both forms are replaced. The
  // empty check leaves nothing to replace for an address with a blank password.
  if (parts.has_secret && !parts.secret.empty()) {
    replace_all(out, parts.secret, "****");
    replace_all(out, percent_decode(parts.secret), "****");
  }
  // Any other address with a password in it (an older working copy's origin).
  for (size_t pos = out.find("://"); pos != std::string::npos; pos = out.find("://", pos + 3)) {
    size_t start = pos + 3;
    size_t end = out.find_first_of("/ \t\r\n'\"", start);
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) continue;
    size_t colon = out.find(':', start);
    // A colon behind the '@' starts a port, as in "bob@host:8080", and is left alone.
    if (colon == std::string::npos || colon > at) continue;
    if (out.compare(colon + 1, at - colon - 1, "****") == 0) continue;
    out.replace(colon + 1, at - colon - 1, "****");
  }
  return out;
}

fs::path resolve_local_dir(const Json& cfg) {
  std::string raw = text::trim(member_text(cfg, "local_dir"));
  if (raw.empty()) return {};
  // Expands "~" and "~/sync" only; "~bob/sync" keeps its tilde and is later taken as an ordinary
  // relative name.
  if (raw[0] == '~' && (raw.size() == 1 || raw[1] == '/')) {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    // Falls back to the user database when HOME is unset or empty.
    if (h.empty()) {
      if (passwd* pw = ::getpwuid(::getuid())) h = pw->pw_dir;
    }
    raw = h + raw.substr(1);
  }
  std::string expanded;
  for (size_t i = 0; i < raw.size(); ++i) {
    if (raw[i] != '$') {
      expanded += raw[i];
      continue;
    }
    // With DATA set to "/srv", both "$DATA/sync" and "${DATA}/sync" become "/srv/sync". Inserted
    // values are not expanded again, and a "${" without a closing brace stays as written.
    size_t start = i + 1, end = start;
    bool braced = start < raw.size() && raw[start] == '{';
    if (braced) {
      end = raw.find('}', start);
      if (end == std::string::npos) {
        expanded += raw[i];
        continue;
      }
    } else {
      while (end < raw.size() &&
             (std::isalnum(static_cast<unsigned char>(raw[end])) || raw[end] == '_'))
        ++end;
    }
    std::string name = raw.substr(start + (braced ? 1 : 0), end - start - (braced ? 1 : 0));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!value) {
      expanded += raw[i];  // unknown variables stay as written
      continue;
    }
    expanded += value;
    // Stops on the last character used, the brace or the end of the name, because the loop itself
    // adds one.
    i = braced ? end : end - 1;
  }
  // A relative folder is resolved against the process's current directory. Normalising works on
  // the text alone, so the folder need not exist yet.
  return fs::absolute(expanded).lexically_normal();
}

// Allows Unicode letters and numbers, '-' and '_', for example "evt-入库-12". As '/' and '.' are
// refused, an id always forms a single file name inside its date folder. Surrounding spaces are
// ignored in the check, so callers trim the id before using it.
bool valid_event_id(std::string_view id_in) {
  std::string id = text::trim(id_in);
  if (id.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(id.data());
  int32_t len = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // U8_NEXT gives a negative value for malformed UTF-8.
    if (c < 0) return false;
    if (c == '-' || c == '_') continue;
    int8_t type = u_charType(c);
    bool letter = type == U_UPPERCASE_LETTER || type == U_LOWERCASE_LETTER ||
                  type == U_TITLECASE_LETTER || type == U_MODIFIER_LETTER || type == U_OTHER_LETTER;
    bool numeral =
        type == U_DECIMAL_DIGIT_NUMBER || type == U_LETTER_NUMBER || type == U_OTHER_NUMBER;
    if (!letter && !numeral) return false;
  }
  return true;
}

// Looks only at whether the settings are filled in; it runs no git command and does not contact
// the remote.
Json inspect_config(const Json& cfg) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  return Json{{"ok", true},
              {"message", "Git 配置格式已填写"},
              {"configured", true},
              {"remote_url", s.shown_remote()},
              {"local_dir", s.wc.string()},
              {"branch", s.branch}};
}

// The first call clones, later ones fetch. A fetch moves only the tracking branch, while HEAD and
// the checked-out files stay put until an upload rebases, so "changed" can remain true over
// several calls.
Json init_or_update(const Json& cfg, const GitTools& tools) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  Git git(s, tools);
  std::error_code ec;
  fs::create_directories(s.wc.parent_path(), ec);
  Json base{{"local_dir", s.wc.string()}, {"branch", s.branch}, {"remote_url", s.shown_remote()}};

  if (!has_git_entry(s.wc)) {
    // git refuses to clone into a folder with content; checking first gives the user a message
    // that says what to do. An existing empty folder is accepted.
    if (fs::exists(s.wc, ec) && (!fs::is_directory(s.wc, ec) || !fs::is_empty(s.wc, ec))) {
      return fail("本地同步目录非空且不是 Git 仓库，请更换目录或清空后重试");
    }
    // The address without its secret, so the working copy's config never
    // holds it; git asks for it through the askpass channel.
    RunResult clone =
        git.run({"clone", "--branch", s.branch, s.parts.without_secret, s.wc.string()},
                tools.clone_limit, true);
    if (clone.exit_code != 0) {
      Json out = fail(git.message(clone));
      out.update(base);
      return out;
    }
    // The read state lives in the working copy and must never be committed.
    fs::create_directories(s.wc / ".git" / "info", ec);
    // Opened for appending to keep what git has already put there. The leading slash ties the
    // pattern to the top of the working copy.
    std::ofstream(s.wc / ".git" / "info" / "exclude", std::ios::app)
        << "/" << STATE_FILENAME << "\n";
    Json out{{"ok", true}, {"changed", true}, {"message", "已首次克隆 Git 仓库"}};
    out.update(base);
    return out;
  }

  // Read before the fetch, though the fetch would not move it: this is the commit the working copy
  // stands on, compared below with the fetched branch.
  std::string local = git.head("HEAD");
  RunResult fetch = git.run({"fetch", "origin", s.branch}, tools.fetch_limit, true);
  if (fetch.exit_code != 0) {
    Json out = fail(git.message(fetch));
    out["local_dir"] = s.wc.string();
    return out;
  }
  std::string remote = git.head(s.tracking());
  Json out{{"ok", true},
           {"changed", !local.empty() && !remote.empty() && local != remote},
           {"message", local != remote ? "检测到新的 Git 提交" : "Git 没有新提交"}};
  out.update(base);
  out["local_commit"] = local;
  out["remote_commit"] = remote;
  return out;
}

// Does not fetch: it reports what the last fetch brought. With an empty `since_commit` it lists
// every event file of the branch, otherwise the files that differ between that commit and the
// branch. A commit git does not know gives a failure, not an empty list.
Json read_event_files(const Json& cfg, const GitTools& tools, const std::string& since_commit) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  if (!has_git_entry(s.wc)) return fail("本地 Git 副本尚未初始化");
  Git git(s, tools);
  std::string remote = git.head(s.tracking());
  std::string since = text::trim(since_commit);
  RunResult list =
      since.empty()
          ? git.run({"ls-tree", "-r", "--name-only", s.tracking(), "--", s.events_dir},
                    tools.local_limit)
          : git.run({"diff", "--name-only", since + ".." + s.tracking(), "--", s.events_dir},
                    tools.local_limit);
  if (list.exit_code != 0) return fail(git.message(list));

  std::vector<std::string> paths = json_paths(list.out);

  // One git process reads every file, however many there are.
  std::string rev = remote.empty() ? s.tracking() : remote;
  // Each request names the resolved commit and a path, so the contents belong to the commit
  // reported as "remote_commit".
  std::string input;
  for (const auto& p : paths) input += rev + ":" + p + "\n";
  std::vector<std::optional<std::string>> blobs;
  if (!paths.empty()) {
    RunResult cat = git.run({"cat-file", "--batch"}, tools.local_limit, false, input);
    if (cat.exit_code != 0) return fail(git.message(cat));
    blobs = split_batch(cat.out, paths.size());
  }

  Json events = Json::array();
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string why;
    std::optional<Json> event = event_of(blobs[i], why);
    // One unreadable file fails the whole read. Skipping it would let the caller move its stored
    // commit past an event nobody has seen.
    if (!event) return fail("事件文件读取失败: " + paths[i] + ": " + why);
    (*event)["_path"] = paths[i];
    events.push_back(std::move(*event));
  }
  // Counted now because `events` is moved into the answer below.
  size_t n = events.size();
  return Json{{"ok", true},
              {"remote_commit", remote},
              {"events", std::move(events)},
              {"count", n},
              {"message", "读取到 " + std::to_string(n) + " 条未应用事件"}};
}

Json read_unread_event_files(const Json& cfg, const GitTools& tools,
                             const std::string& since_commit, bool mark_read,
                             const std::unordered_set<std::string>& own_ids,
                             const std::function<void(const Json& unread)>& take) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);  // the read and the marking form one step
  // The functions called from here on take the same lock again, so this relies on DataDirLock
  // admitting a holder a second time.
  Json state = load_sync_state(cfg);
  std::string since = text::trim(since_commit);
  // A commit given by the caller takes precedence over the stored one; if both are empty, the
  // whole branch is read and the known ids do the filtering.
  if (since.empty()) since = state["last_remote_commit"].get<std::string>();
  Json read = read_event_files(cfg, tools, since);
  if (!read.value("ok", false)) return read;

  std::unordered_set<std::string> known;
  for (const Json& id : state["read_event_ids"]) known.insert(id.get<std::string>());
  Json unread = Json::array();
  Json returned_ids = Json::array();
  for (Json& event : read["events"]) {
    std::string id = text::trim(member_text(event, "event_id"));
    // Returns before `take` runs and before anything is saved, so the stored state is unchanged
    // and the same events are read again next time.
    if (id.empty()) return fail("事件缺少 event_id: " + member_text(event, "_path"));
    if (known.count(id)) continue;
    known.insert(id);  // a second file with the same id is not offered twice
    if (mark_read) state["read_event_ids"].push_back(id);
    // Placed after the marking, so this installation's own events are recorded as read although
    // they are not handed out.
    if (own_ids.count(id)) continue;
    returned_ids.push_back(id);
    unread.push_back(std::move(event));
  }
  if (mark_read) {
    // Must run before the state is saved: if `take` throws, nothing is marked and the events are
    // offered again. If saving fails after it, they are offered again too, so `take` has to
    // tolerate repeats, as sync_ledger::take_in does by skipping known ids.
    if (take) take(unread);
    state["last_remote_commit"] = read["remote_commit"];
    Json saved = save_sync_state(cfg, state);
    if (!saved.value("ok", false)) return saved;
  }
  Json known_ids = Json::array();
  const Json& all = state["read_event_ids"];
  // Reports the 20 ids added last; with 25 ids it starts at index 5. The size test keeps the
  // unsigned subtraction from wrapping when there are fewer.
  for (size_t i = all.size() > 20 ? all.size() - 20 : 0; i < all.size(); ++i)
    known_ids.push_back(all[i]);
  size_t n = unread.size();
  return Json{{"ok", true},
              {"remote_commit", read["remote_commit"]},
              {"events", std::move(unread)},
              {"count", n},
              {"read_event_ids", std::move(returned_ids)},
              {"known_ids", std::move(known_ids)},
              {"message", n ? "读取到 " + std::to_string(n) + " 条未读事件" : "没有新的未读事件"}};
}

std::string state_path(const Json& cfg) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return "";
  return (s.wc / STATE_FILENAME).string();
}

// A missing, incomplete or malformed state counts as a fresh one, so the next read goes through
// the whole branch again instead of failing.
Json load_sync_state(const Json& cfg) {
  std::string path = state_path(cfg);
  if (path.empty()) return normalise_state(nullptr);
  std::optional<std::string> text = read_file(path);
  if (!text) return normalise_state(nullptr);
  try {
    return normalise_state(Json::parse(*text));
  } catch (const std::exception&) {
    return normalise_state(nullptr);
  }
}

Json save_sync_state(const Json& cfg, const Json& state) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return fail("Git 配置不完整，无法保存同步状态");
  DataDirLock lock(s.wc);
  // Cleans the caller's state before writing, and the answer returns this cleaned form, which may
  // hold fewer ids than were passed in.
  Json clean = normalise_state(state);
  fs::path path = s.wc / STATE_FILENAME;
  try {
    fs::create_directories(s.wc);
    write_file_atomic(path, dump_json(clean, 2) + "\n");
  } catch (const std::exception& e) {
    return fail(std::string("同步状态保存失败: ") + e.what());
  }
  return Json{{"ok", true}, {"path", path.string()}, {"state", clean}};
}

// Commits and pushes one single-part event. If the push fails, the commit stays in the working
// copy and goes out with the next successful push; the answer then still names the path.
Json upload_event(const Json& cfg, const GitTools& tools, const Json& event) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  if (!has_git_folder(s.wc)) return fail("本地 Git 副本尚未初始化，请先执行同步");
  std::string missing =
      missing_fields(event, {"event_id", "part_id", "operation", "delta", "username"});
  if (!missing.empty()) return fail("上传事件缺少字段: " + missing);
  std::string id = text::trim(member_text(event, "event_id"));
  if (!valid_event_id(id)) return fail("event_id 只能包含字母、数字、短横线和下划线");

  std::string rel = event_rel_path(s, utc_date_path(), id);
  Json content = pick(event, kV1Keys, std::size(kV1Keys));
  // Replaces the picked value with the trimmed id, so that content and file name agree.
  content["event_id"] = id;
  write_event_file(s, rel, content);

  Git git(s, tools);
  RunResult add = git.run({"add", "--", rel}, tools.local_limit);
  if (add.exit_code != 0) return fail(git.message(add));
  std::vector<std::string> commit = git.identity();
  commit.insert(commit.end(), {"commit", "-m", "sync: " + id});
  RunResult made = git.run(commit, tools.local_limit);
  if (made.exit_code != 0) return fail(git.message(made));
  std::string pushed = integrate_and_push(git, s, tools);
  if (!pushed.empty()) {
    Json out = fail(pushed);
    out["path"] = rel;
    return out;
  }
  return Json{{"ok", true}, {"message", "事件已上传"}, {"path", rel}, {"event_id", id}};
}

namespace {

// The items of a version-2 event (several parts in one); nullptr for a
// single-part event.
const Json* event_items(const Json& event) {
  // An empty "items" array counts as a single-part event, which must then carry its own part_id
  // and delta. The pointer refers into `event` and is valid only as long as that is.
  if (event.is_object() && event.contains("items") && event["items"].is_array() &&
      !event["items"].empty()) {
    return &event["items"];
  }
  return nullptr;
}

// Why an event to upload cannot be written (a missing field); "" when it can.
std::string event_refusal(const Json& event, const Json* items) {
  if (!items) {
    std::string missing =
        missing_fields(event, {"event_id", "part_id", "operation", "delta", "username"});
    return missing.empty() ? "" : "上传事件缺少字段: " + missing;
  }
  std::string missing = missing_fields(event, {"event_id", "operation", "username"});
  if (!missing.empty()) return "上传事件缺少字段: " + missing;
  for (const Json& item : *items) {
    std::string m = missing_fields(item, {"part_id", "delta"});
    if (!m.empty()) return "事件明细缺少字段: " + m;
  }
  return "";
}

// Stages the written event files and commits them (nothing to commit is no
// failure); git's message when either fails, else "".
std::string commit_event_files(Git& git, const Setup& s, const GitTools& tools, const Json& paths) {
  // Staging the whole folder also picks up files left by an earlier batch that was refused halfway
  // or failed before its commit.
  std::vector<std::string> add{"add", "--"};
  if (s.events_clean().empty()) {
    for (const Json& p : paths) add.push_back(p.get<std::string>());
  } else {
    add.push_back(s.events_clean());
  }
  RunResult staged = git.run(add, tools.local_limit);
  if (staged.exit_code != 0) return git.message(staged);
  std::vector<std::string> commit = git.identity();
  commit.insert(commit.end(), {"commit", "-m", "sync: batch " + std::to_string(paths.size())});
  RunResult made = git.run(commit, tools.local_limit);
  // Happens when an earlier call committed the same files but could not push them. Returning ""
  // lets upload_events go on to the push, so sending the batch again completes it. The test needs
  // the English messages set in Git::run.
  if (made.exit_code != 0 && (made.out + made.err).find("nothing to commit") == std::string::npos) {
    return git.message(made);
  }
  return "";
}

}  // namespace

Json upload_events(const Json& cfg, const GitTools& tools, const Json& events) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  if (!has_git_folder(s.wc)) return fail("本地 Git 副本尚未初始化，请先执行同步");
  // Taken once, so a batch that runs past midnight stays in one folder.
  const std::string date = utc_date_path();
  Json paths = Json::array();
  for (const Json& event : events.is_array() ? events : Json::array()) {
    const Json* items = event_items(event);
    // Stops at the first bad event, before anything is committed; files already written for
    // earlier events stay in the folder.
    if (std::string refusal = event_refusal(event, items); !refusal.empty()) return fail(refusal);
    std::string id = text::trim(member_text(event, "event_id"));
    if (!valid_event_id(id)) return fail("event_id 只能包含字母、数字、短横线和下划线: " + id);

    std::string rel = event_rel_path(s, date, id);
    std::error_code ec;
    // A file already there is not rewritten, which makes a repeated upload harmless. Only today's
    // folder is checked: the same id sent on another day gets a second file, and
    // read_unread_event_files offers just one of the two.
    if (!fs::exists(s.wc / rel, ec)) {
      Json content = items ? pick(event, kV2Keys, std::size(kV2Keys))
                           : pick(event, kV1Keys, std::size(kV1Keys));
      content["event_id"] = id;
      if (items) content["items"] = *items;
      write_event_file(s, rel, content);
    }
    paths.push_back(rel);
  }
  if (paths.empty()) return fail("没有可提交的事件");

  Git git(s, tools);
  if (std::string failed = commit_event_files(git, s, tools, paths); !failed.empty()) {
    return fail(failed);
  }
  std::string pushed = integrate_and_push(git, s, tools);
  if (!pushed.empty()) {
    Json out = fail(pushed);
    out["paths"] = paths;
    return out;
  }
  return Json{{"ok", true},
              {"message", "已上传 " + std::to_string(paths.size()) + " 条事件"},
              {"paths", paths}};
}

}  // namespace qb::warehouse::git_sync

/*
 * Shares stock events between installations through a git remote, one JSON file per event in dated
 * folders. setup_of turns the configuration into a Setup, and the Git class runs the commands with
 * it, keeping the secret out of arguments and answering login prompts itself. Reading goes from
 * fetch through a tree check to the objects of origin/<branch>; uploading writes files, commits,
 * rebases onto the remote branch, pushes and then looks for the files in HEAD. A state file in the
 * working copy remembers the last commit and the event ids already read. Operations that use the
 * copy hold a lock on its folder and expect init_or_update to have created it.
 */
#include "warehouse/exchange/git_sync.h"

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
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "platform/askpass.h"
#include "platform/atomic_file.h"
#include "platform/error.h"
#include "platform/jsonl.h"
#include "platform/subprocess.h"
#include "platform/text.h"
#include "warehouse/store/settings.h"

namespace qb::warehouse::git_sync {
namespace {

// Author name for commits when the configuration has no username.
constexpr const char* kDefaultUser = "quillbin";
constexpr const char* kCommitEmail = "quillbin@localhost";
// Counted in code points from the end of git's output, where the deciding error line usually
// stands.
constexpr size_t kGitMessageChars = 500;

// Fields copied from a single-part event into its file; whatever else the caller's object carries
// is left out.
const char* const kV1Keys[] = {"event_id",   "event_version",   "part_id",        "operation",
                               "delta",      "quantity_before", "quantity_after", "username",
                               "created_at", "reason"};
// The same for an event with several parts. `items` is not listed because upload_events adds it
// after the copy.
const char* const kV2Keys[] = {"event_id", "event_version", "operation",
                               "username", "created_at",    "reason"};

// A non-object and a missing key both read as "", so callers need one emptiness test for either.
std::string member_text(const Json& obj, const char* key) {
  if (!obj.is_object()) return "";
  auto it = obj.find(key);
  return it == obj.end() ? "" : jsonl::text_of(*it);
}

std::string or_default(std::string s, const char* dflt) { return s.empty() ? dflt : s; }

// Undoes URL escaping: in "p%40ss" the "%" at 1 is followed by "4" and "0", so "@" is added and
// the index jumps to 3. A "%" without two hex digits after it stays as written, and "+" is not
// turned into a blank.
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

// The search goes on behind the inserted text, so a replacement that contains `what` is not
// replaced again. An empty `what` would match at each position and never finish, hence the early
// return.
void replace_all(std::string& s, const std::string& what, const std::string& with) {
  if (what.empty()) return;
  for (size_t pos = s.find(what); pos != std::string::npos; pos = s.find(what, pos + with.size())) {
    s.replace(pos, what.size(), with);
  }
}

// The last `n` code points of `s`.
std::string tail_chars(const std::string& s, size_t n) {
  // Cuts on a code point boundary: with 510 code points and n = 500, the byte length of the first
  // 10 is where the tail starts. A plain byte cut could split a Chinese character.
  size_t total = text::length(s);
  if (total <= n) return s;
  return s.substr(text::take(s, total - n).size());
}

// Everything one operation needs to know about its configuration.
struct Setup {
  std::string remote;  // trimmed, with the secret as configured (memory only)
  RemoteParts parts;   // the address git sees, and the secret
  fs::path wc;         // the working copy folder
  std::string branch;
  std::string events_dir;  // as configured
  std::string username;

  std::string mask(std::string_view text) const { return mask_secret(text, remote); }
  std::string shown_remote() const { return mask(remote); }
  std::string tracking() const { return "origin/" + branch; }
  // events_dir without leading and trailing slashes or backslashes.
  std::string events_clean() const {
    // "/events/" gives b = 1 and e = 6, so "events". A value of slashes alone gives "", which
    // callers take as the top of the repository.
    size_t b = events_dir.find_first_not_of("/\\");
    if (b == std::string::npos) return "";
    size_t e = events_dir.find_last_not_of("/\\");
    return events_dir.substr(b, e - b + 1);
  }
};

// Missing values get defaults here, so later code need not test the branch or events folder for
// emptiness. The remote and folder have no default; complete() tells whether both are there.
Setup setup_of(const Json& cfg) {
  Setup s;
  s.remote = text::trim(member_text(cfg, "remote_url"));
  s.parts = split_remote_secret(s.remote);
  s.wc = resolve_local_dir(cfg);
  s.branch = or_default(text::trim(member_text(cfg, "branch")), "main");
  s.events_dir = or_default(member_text(cfg, "events_dir"), "events");
  // or_default replaces only an empty string, so a value of blanks needs this second test. Any
  // other value is kept untrimmed.
  if (text::trim(s.events_dir).empty()) s.events_dir = "events";
  s.username = text::trim(member_text(cfg, "username"));
  return s;
}

Json fail(const std::string& message) { return Json{{"ok", false}, {"message", message}}; }

// Shared refusal of the operations when the address or folder is missing. The address goes out
// masked, since a half-filled configuration can already hold a secret.
Json incomplete(const Setup& s) {
  return Json{{"ok", false},
              {"configured", false},
              {"message", "请填写 Git 仓库地址和本地同步目录"},
              {"remote_url", s.shown_remote()},
              {"local_dir", s.wc.string()},
              {"branch", s.branch}};
}

bool complete(const Setup& s) { return !s.remote.empty() && !s.wc.empty(); }

// True for a `.git` of any type, including the plain file git uses for linked worktrees. A file
// system error counts as absent.
bool has_git_entry(const fs::path& wc) {
  std::error_code ec;
  return fs::exists(wc / ".git", ec);
}

// Stricter than has_git_entry: `.git` must be a folder. Uploading and rebuilding ask for this
// form.
bool has_git_folder(const fs::path& wc) {
  std::error_code ec;
  return fs::is_directory(wc / ".git", ec);
}

// The host an askpass prompt names: "Password for 'https://u@host': ".
std::string prompt_host(const std::string& prompt) {
  // `close` becomes npos when there is no opening quote as well, so one test covers both missing
  // quotes. The empty host returned then makes answer() refuse the prompt.
  size_t open = prompt.find('\'');
  size_t close = open == std::string::npos ? open : prompt.find('\'', open + 1);
  if (close == std::string::npos) return "";
  return url_host(prompt.substr(open + 1, close - open - 1));
}

// Runs git commands of one operation. Commands that reach the remote get the
// askpass channel, which answers only prompts for the configured host.
class Git {
 public:
  // Keeps references, so the Setup and GitTools must outlive this object.
  Git(const Setup& s, const GitTools& tools) : s_(s), tools_(tools) {}

  // A command that ends with a non-zero code is returned for the caller to judge; a missing git
  // program and a timeout throw. Pass `remote` for commands that may need a login, otherwise no
  // askpass channel is opened and the login fails.
  RunResult run(const std::vector<std::string>& args, std::chrono::milliseconds limit,
                bool remote = false, const std::string& input = "") {
    std::vector<std::string> argv{tools_.git};
    // clone and ls-remote run before a working copy exists (or after a failed
    // clone removed it).
    bool in_wc = args.empty() || (args[0] != "clone" && args[0] != "ls-remote");
    if (in_wc) {
      argv.push_back("-C");
      argv.push_back(s_.wc.string());
    }
    argv.insert(argv.end(), args.begin(), args.end());
    RunOptions options;
    if (in_wc) options.cwd = s_.wc;
    options.time_limit = limit;
    options.input = input;
    // With terminal prompts off, a command that lacks a login fails instead of waiting for input.
    // Inherited GIT_DIR, GIT_WORK_TREE and GIT_INDEX_FILE would outrank the folder given by -C, so
    // they get no value here.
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
    // Declared outside the `if` so that the channel lives until the process has ended; git may ask
    // at any time while it runs. Its variables are laid over the table above and so win over the
    // entries there.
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
      // The missing program is recognised by the start of run_process's message and reported as a
      // missing Git; other errors pass on unchanged.
      if (std::string_view(e.what()).starts_with("未找到程序")) {
        throw failure("未找到 Git 程序，请先安装 Git 并确认它在 PATH 中");
      }
      throw;
    }
    if (r.timed_out) {
      // Names the first argument and not the whole command line, which can hold addresses and
      // paths. Seconds are whole: a limit of 1500 ms reads as 1.
      throw failure("Git 命令超时（" + std::to_string(limit.count() / 1000) +
                    " 秒），已终止: git " + args[0]);
    }
    return r;
  }

  // Commit hash of `rev`, or "" when it does not resolve, for example before the first fetch. The
  // exit code has to decide, because rev-parse can echo an unknown name on its standard output.
  std::string head(const std::string& rev) {
    RunResult r = run({"rev-parse", rev}, tools_.local_limit);
    return r.exit_code == 0 ? text::trim(r.out) : "";
  }

  // The last characters of git's error output, masked.
  std::string message(const RunResult& r) const {
    // Some refusals, such as "nothing to commit", go to standard output, so that is used when the
    // error output is blank. Masking comes before the cut: a secret cut in half would no longer
    // match and its rest would be shown.
    std::string err = text::trim(r.err);
    if (err.empty()) err = text::trim(r.out);
    return tail_chars(s_.mask(err), kGitMessageChars);
  }

  // The start of an argument list: git takes -c options before the subcommand, so callers append
  // "commit" or "rebase" to this. Passing them per command leaves the user's git configuration
  // untouched, and signing is off because it could ask for a key's passphrase.
  std::vector<std::string> identity() const {
    return {"-c", "commit.gpgsign=false",
            "-c", "user.name=" + or_default(s_.username, kDefaultUser),
            "-c", std::string("user.email=") + kCommitEmail};
  }

 private:
  // Answers the askpass prompt, or nullopt to decline. The host in the prompt must equal the
  // configured one, so a redirect or an older origin that leads to another host does not receive
  // the secret.
  std::optional<std::string> answer(const std::string& prompt) const {
    std::string host = url_host(s_.parts.without_secret);
    if (host.empty() || prompt_host(prompt) != host) return std::nullopt;
    if (prompt.rfind("Password", 0) == 0 && s_.parts.has_secret) {
      // The address carries the secret URL-escaped, while git expects the plain form from askpass.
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

  const Setup& s_;
  const GitTools& tools_;
};

// What went wrong, in Chinese, for a git command that failed while doing
// `doing`; git's own words go into `detail`.
Json git_failure(const Git& git, const std::string& doing, const RunResult& r) {
  // Sorts a failure by phrases in git's English output, which is why run() fixes the language. The
  // first match wins: login and network phrases are tested before the broad "not found" and
  // "rejected". With no match the message just says that the step failed, and `detail` holds git's
  // masked words.
  std::string detail = git.message(r);
  std::string all = r.err + r.out;
  std::string why;
  if (all.find("Authentication failed") != std::string::npos ||
      all.find("could not read Username") != std::string::npos ||
      all.find("could not read Password") != std::string::npos ||
      all.find("returned error: 403") != std::string::npos) {
    why = "：远端仓库拒绝了登录，请在设置中检查仓库地址和令牌";
  } else if (all.find("Could not resolve host") != std::string::npos ||
             all.find("Failed to connect") != std::string::npos ||
             all.find("Connection refused") != std::string::npos) {
    why = "：无法连接远端仓库（网络不可用或地址有误）";
  } else if (all.find("not found") != std::string::npos ||
             all.find("does not appear to be a git repository") != std::string::npos ||
             all.find("does not exist") != std::string::npos) {
    why = "：远端仓库或分支不存在，请在设置中检查仓库地址和分支";
  } else if (all.find("rejected") != std::string::npos) {
    why = "：远端仓库拒绝了推送";
  }
  return Json{{"ok", false}, {"message", doing + "失败" + why}, {"detail", detail}};
}

// UTC, so installations in different time zones file events of the same moment under the same day.
// Ten characters and the end mark fit the buffer.
std::string utc_date_path() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y/%m/%d", &tm);
  return buf;
}

// Gives "<events>/<year>/<month>/<day>/<id>.json", without a leading slash when the events folder
// is the top of the repository. The id must have passed valid_event_id, since a slash in it would
// add a folder level.
std::string event_rel_path(const Setup& s, const std::string& date, const std::string& id) {
  std::string dir = s.events_clean();
  return (dir.empty() ? "" : dir + "/") + date + "/" + id + ".json";
}

// Copies the listed keys that are present, null values included; absent ones are not filled in.
// `event` must be an object, which the required-field checks before each call ensure.
Json pick(const Json& event, const char* const* keys, size_t n) {
  Json out = Json::object();
  for (size_t i = 0; i < n; ++i) {
    auto it = event.find(keys[i]);
    if (it != event.end()) out[keys[i]] = *it;
  }
  return out;
}

// Writes below the working copy without following a link: every folder on
// the way must be a real folder (made when missing) and the file itself no
// link, so a link a peer slipped in can never send the write elsewhere.
// Throws qb::Error naming the path otherwise.
void write_event_file(const Setup& s, const std::string& rel, const Json& content) {
  // Walks `rel` one name at a time and tests each before going below it. For
  // "events/<year>/<month>/<day>/<id>.json" the first four parts must be folders, or are created,
  // and the fifth is tested for being a link before the write.
  fs::path at = s.wc;
  fs::path rel_path(rel);
  std::error_code ec;
  for (auto it = rel_path.begin(); it != rel_path.end(); ++it) {
    if (*it == ".." || *it == "." || it->empty()) throw failure("事件路径不安全: " + rel);
    at /= *it;
    // symlink_status looks at the entry itself, where status would report what a link points to. A
    // missing entry comes back as not found, which leads to create_directory below.
    fs::file_status st = fs::symlink_status(at, ec);
    bool last = std::next(it) == rel_path.end();
    if (fs::is_symlink(st)) throw failure("本地同步目录中有符号链接，已拒绝写入: " + rel);
    // Must stay behind the link test, so that the file name is tested too, and before the folder
    // handling, which would create a folder in the file's place.
    if (last) break;
    if (!fs::exists(st)) {
      fs::create_directory(at, ec);
      if (ec) throw failure("无法创建文件夹 " + at.string() + ": " + ec.message());
    } else if (!fs::is_directory(st)) {
      throw failure("本地同步目录中的路径不是文件夹，已拒绝写入: " + rel);
    }
  }
  write_file_atomic(at, dump_json(content, 2) + "\n");
}

// Names of `required` that are absent, null or blank as text, joined by ", ".
std::string missing_fields(const Json& obj, std::initializer_list<const char*> required) {
  // Returns "" when nothing is missing. Something that is not an object has none of the fields, so
  // each required name is listed for it.
  std::string out;
  for (const char* key : required) {
    auto it = obj.is_object() ? obj.find(key) : obj.end();
    if (obj.is_object() && it != obj.end() && !it->is_null() &&
        !text::trim(jsonl::text_of(*it)).empty()) {
      continue;
    }
    out += (out.empty() ? "" : ", ") + std::string(key);
  }
  return out;
}

// A name git may hold but this installation must never check out or write
// through: empty, ".", "..", any spelling of ".git", or not UTF-8.
bool unsafe_name(std::string_view name) {
  // The lower-case comparison matters on file systems that ignore case, where ".Git" would open
  // the repository's own folder.
  if (name.empty() || name == "." || name == ".." || !text::valid_utf8(name)) return true;
  return text::lower(std::string(name)) == ".git";
}

// Fetches the branch into the remote-tracking branch and checks the fetched
// tree; an unsafe tree puts the tracking branch back where it was. Returns
// the failure answer, or nullopt when the fetch stands.
std::optional<Json> fetch_checked(Git& git, const Setup& s, const GitTools& tools) {
  // Remembered before the fetch moves it, so that a refused tree can be undone below.
  std::string before = git.head(s.tracking());
  RunResult fetch = git.run({"fetch", "origin", s.branch}, tools.fetch_limit, true);
  if (fetch.exit_code != 0) return git_failure(git, "从远端仓库拉取", fetch);
  std::string after = git.head(s.tracking());
  // Without a tracking branch there is no tree to check; integrate_and_push then skips its rebase.
  if (after.empty()) return std::nullopt;
  RunResult tree = git.run({"ls-tree", "-r", "-z", after}, tools.local_limit);
  // A tree that cannot be listed is refused like a bad one, because nothing is known about its
  // entries.
  std::string refusal = tree.exit_code == 0 ? tree_refusal(tree.out) : "远端提交无法读取";
  if (refusal.empty()) return std::nullopt;
  std::string ref = "refs/remotes/" + s.tracking();
  // Readers and the rebase take their commit from the tracking branch, so leaving it on a refused
  // commit would let that commit in later. With no earlier position the ref is deleted. When the
  // fetch changed nothing there is nothing to put back, but the refusal is still returned.
  if (before.empty()) {
    git.run({"update-ref", "-d", ref}, tools.local_limit);
  } else if (before != after) {
    git.run({"update-ref", ref, before}, tools.local_limit);
  }
  Json out = fail("远端仓库的内容不安全，已拒绝本次拉取（" + refusal +
                  "）。请在远端仓库删除该条目后再点击“检查更新”");
  out["detail"] = s.mask(refusal);
  return out;
}

// Brings the own commits on top of the remote branch, then pushes; a push
// refused because another installation pushed meanwhile is tried again.
// Returns nullopt on success, else the failure answer.
std::optional<Json> integrate_and_push(Git& git, const Setup& s, const GitTools& tools) {
  // Up to three rounds of fetch, rebase and push. Each round fetches again, because a push refused
  // for a moved branch can succeed only on top of the new commits.
  std::optional<Json> last;
  for (int attempt = 0; attempt < 3; ++attempt) {
    if (auto refused = fetch_checked(git, s, tools)) return refused;
    // No tracking branch means no remote commits to build on, so the push goes out as it is.
    if (!git.head(s.tracking()).empty()) {
      std::vector<std::string> args = git.identity();
      args.insert(args.end(), {"rebase", s.tracking()});
      RunResult rebase = git.run(args, tools.local_limit);
      if (rebase.exit_code != 0) {
        // Event files are only ever added, so this should not happen; leave
        // the working copy as it was rather than half rebased.
        git.run({"rebase", "--abort"}, tools.local_limit);
        Json out = git_failure(git, "合并远端提交", rebase);
        out["message"] = out["message"].get<std::string>() + "。可点击“重建本地副本”后重新提交";
        return out;
      }
    }
    // Pushes to the configured address by name, so it goes there even when the copy's origin holds
    // another one.
    RunResult push = git.run({"push", s.parts.without_secret, s.branch}, tools.push_limit, true);
    if (push.exit_code == 0) return std::nullopt;
    last = git_failure(git, "推送到远端仓库", push);
    // Refused because the branch moved meanwhile ("[rejected] … fetch
    // first", or "[remote rejected] … failed to update ref" when two pushes
    // meet): integrate again after a short, uneven pause.
    std::string all = push.err + push.out;
    // The closing bracket lets this match "[rejected]" and "[remote rejected]" alike. Other
    // failures, such as a refused login, would not change by trying again.
    if (all.find("rejected]") == std::string::npos) break;
    thread_local std::minstd_rand jitter{std::random_device{}()};
    // Waits 50 to 299 ms. The random part keeps two installations that collided from meeting again
    // at the same moment.
    std::this_thread::sleep_for(std::chrono::milliseconds(50 + jitter() % 250));
  }
  return last;
}

// One entry of `git ls-tree -r -l -z`: mode, object type, size ("-" for
// non-blobs) and path.
struct TreeEntry {
  std::string mode;
  std::string type;
  std::string size;
  std::string path;
};

// Reads listings with and without -l; without it `size` stays empty. In "100644 blob <hash>
// 312", a tab and "events/a.json", the tab ends the header and blanks divide it into mode, type,
// hash and size.
std::vector<TreeEntry> tree_entries(std::string_view listing) {
  std::vector<TreeEntry> out;
  size_t pos = 0;
  while (pos < listing.size()) {
    // Entries end with a NUL, so a path may hold blanks or line breaks. A last entry without one
    // reaches to the end of the listing.
    size_t end = listing.find('\0', pos);
    if (end == std::string_view::npos) end = listing.size();
    std::string_view entry = listing.substr(pos, end - pos);
    pos = end + 1;
    // An entry that does not read as one keeps an empty mode, which every
    // check refuses.
    TreeEntry e;
    size_t tab = entry.find('\t');
    e.path = std::string(entry.substr(tab == std::string_view::npos ? entry.size() : tab + 1));
    std::string_view head = entry.substr(0, tab);
    size_t a = head.find(' ');
    size_t b = a == std::string_view::npos ? a : head.find(' ', a + 1);
    if (tab == std::string_view::npos || b == std::string_view::npos) {
      out.push_back(std::move(e));
      continue;
    }
    e.mode = std::string(head.substr(0, a));
    e.type = std::string(head.substr(a + 1, b - a - 1));
    std::string_view rest = head.substr(b + 1);
    // `rest` is the hash and, with -l, the size padded with blanks on its left; the blanks are
    // skipped, so "<hash>     312" yields "312".
    size_t c = rest.find_first_of(' ');
    if (c != std::string_view::npos) {
      size_t d = rest.find_first_not_of(' ', c);
      e.size = d == std::string_view::npos ? "" : std::string(rest.substr(d));
    }
    out.push_back(std::move(e));
  }
  return out;
}

// Brings anything read or passed in to the stored form, with defaults for a non-object. Blank and
// repeated ids are dropped and the order of first appearance is kept: ["a", "", "a", "b"] becomes
// ["a", "b"]. The order matters, as read_unread_event_files reports the last ids as the newest.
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
  // The result has exactly `count` entries even if the output ends early, so blobs[i] belongs to
  // the i-th request. A found object is a header "<hash> blob <size>", a line break, that many
  // bytes and one more line break.
  std::vector<std::optional<std::string>> blobs;
  size_t pos = 0;
  while (blobs.size() < count && pos < out.size()) {
    size_t nl = out.find('\n', pos);
    if (nl == std::string::npos) break;
    std::string header = out.substr(pos, nl - pos);
    pos = nl + 1;
    // Split from the right because a "missing" header repeats the requested path, which may hold
    // blanks. For "<rev>:a b.json missing" the middle word is "b.json" and not "blob", so it
    // counts as missing.
    size_t sp2 = header.rfind(' ');
    size_t sp1 =
        sp2 == std::string::npos || sp2 == 0 ? std::string::npos : header.rfind(' ', sp2 - 1);
    if (sp1 == std::string::npos || header.compare(sp1 + 1, sp2 - sp1 - 1, "blob") != 0) {
      blobs.push_back(std::nullopt);  // "<name> missing", a tree, or similar
      continue;
    }
    size_t size = std::stoull(header.substr(sp2 + 1));
    blobs.push_back(out.substr(pos, size));
    // Steps over the contents and the line break git adds after them: a size of 312 moves on by
    // 313, to the next header. The contents may hold line breaks, so the size and not a search has
    // to find the end.
    pos += size + 1;
  }
  while (blobs.size() < count) blobs.push_back(std::nullopt);
  return blobs;
}

// The event object an event file holds; nullopt with the reason in `why` for
// a missing file or one that holds anything else.
std::optional<Json> event_of(const std::optional<std::string>& blob, std::string& why) {
  // `why` is set in each case that returns nullopt. The UTF-8 test comes first, so bytes in
  // another encoding get their own reason and not a parse error.
  if (!blob) {
    why = "远端分支中没有该文件";
    return std::nullopt;
  }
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
  // Masks the secret as written in the address and also decoded, because askpass hands git the
  // decoded form and its output may show either.
  if (parts.has_secret && !parts.secret.empty()) {
    replace_all(out, parts.secret, "****");
    replace_all(out, percent_decode(parts.secret), "****");
  }
  // Any other address with a password in it (an older working copy's origin).
  for (size_t pos = out.find("://"); pos != std::string::npos; pos = out.find("://", pos + 3)) {
    size_t start = pos + 3;
    size_t end = out.find_first_of("/ \t\r\n'\"", start);
    // The user and host part ends at the first slash, blank or quote.
    if (end == std::string::npos) end = out.size();
    size_t at = out.rfind('@', end == 0 ? 0 : end - 1);
    if (at == std::string::npos || at < start) continue;
    size_t colon = out.find(':', start);
    if (colon == std::string::npos || colon > at) continue;
    if (out.compare(colon + 1, at - colon - 1, "****") == 0) continue;
    out.replace(colon + 1, at - colon - 1, "****");
  }
  return out;
}

// Expands "~", then $NAME and ${NAME}, and returns an absolute path. An empty setting returns an
// empty path, which complete() takes as not configured.
fs::path resolve_local_dir(const Json& cfg) {
  std::string raw = text::trim(member_text(cfg, "local_dir"));
  if (raw.empty()) return {};
  // Covers "~" alone and "~/..."; a form such as "~name" stays literal.
  if (raw[0] == '~' && (raw.size() == 1 || raw[1] == '/')) {
    const char* home = std::getenv("HOME");
    std::string h = home ? home : "";
    if (h.empty()) {
      // HOME can be unset for a service, so the user database supplies the folder then.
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
    size_t start = i + 1, end = start;
    bool braced = start < raw.size() && raw[start] == '{';
    if (braced) {
      end = raw.find('}', start);
      if (end == std::string::npos) {
        // Without a closing brace the "$" is kept and the following characters are copied by the
        // next rounds.
        expanded += raw[i];
        continue;
      }
    } else {
      while (end < raw.size() &&
             (std::isalnum(static_cast<unsigned char>(raw[end])) || raw[end] == '_'))
        ++end;
    }
    // For "${D}/x" start is 1 and end is 3, so the name is the single character at 2.
    std::string name = raw.substr(start + (braced ? 1 : 0), end - start - (braced ? 1 : 0));
    const char* value = name.empty() ? nullptr : std::getenv(name.c_str());
    if (!value) {
      expanded += raw[i];  // unknown variables stay as written
      continue;
    }
    expanded += value;
    // The loop adds one more step, so this stops on the closing brace or on the last character of
    // the name. The value was appended and is not expanded again, so a "$" inside it stays.
    i = braced ? end : end - 1;
  }
  // A relative setting is taken from the process's current folder; "." and ".." are resolved by
  // text, without following links.
  return fs::absolute(expanded).lexically_normal();
}

// Returns "" when each entry is acceptable, else a reason naming the first one that is not, which
// refuses the whole tree. Links and submodules get their own words; other unknown modes, including
// the empty mode of an unreadable entry, fall to the general one.
std::string tree_refusal(std::string_view listing) {
  for (const TreeEntry& e : tree_entries(listing)) {
    if (e.mode == "120000") return "符号链接 " + e.path.substr(0, 200);
    if (e.mode == "160000") return "子模块 " + e.path.substr(0, 200);
    if (e.mode != "100644" && e.mode != "100755" && e.mode != "040000") {
      return "不支持的条目 " + e.path.substr(0, 200);
    }
    std::string_view path = e.path;
    if (path.starts_with('/')) return "不安全的路径 " + e.path.substr(0, 200);
    // Tests each name between slashes. "a//b" is refused for its empty middle name, and
    // "events/.GIT/x" at its second one.
    size_t pos = 0;
    for (;;) {
      size_t slash = path.find('/', pos);
      std::string_view name =
          path.substr(pos, slash == std::string_view::npos ? std::string_view::npos : slash - pos);
      if (unsafe_name(name)) return "不安全的路径 " + e.path.substr(0, 200);
      if (slash == std::string_view::npos) break;
      pos = slash + 1;
    }
  }
  return "";
}

// The id becomes a file name, so it may hold letters and numbers of any script, "-" and "_", but
// no slash or dot that could change the path. Surrounding blanks are ignored here, so callers must
// trim before they use the id.
bool valid_event_id(std::string_view id_in) {
  std::string id = text::trim(id_in);
  if (id.empty()) return false;
  const auto* p = reinterpret_cast<const uint8_t*>(id.data());
  int32_t len = static_cast<int32_t>(id.size());
  for (int32_t i = 0; i < len;) {
    UChar32 c;
    // Moves `i` past one code point and sets `c` below zero for malformed UTF-8.
    U8_NEXT(p, i, len, c);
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

// Checks the settings alone, without running git: ok says that address and folder are filled in,
// not that the remote can be reached.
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

namespace {

// The read state must never be committed although it lives in the copy.
void exclude_state_file(const fs::path& wc) {
  // `.git/info/exclude` is git's local ignore list and is not part of commits. The leading slash
  // ties the pattern to the top folder, and appending keeps what git put there.
  std::error_code ec;
  fs::create_directories(wc / ".git" / "info", ec);
  std::ofstream(wc / ".git" / "info" / "exclude", std::ios::app) << "/" << STATE_FILENAME << "\n";
}

// A new, empty remote (no branch at all): a working copy whose first commit
// holds the events folder, pushed as the branch. nullopt on success.
std::optional<Json> set_up_empty_remote(Git& git, const Setup& s, const GitTools& tools) {
  std::error_code ec;
  fs::create_directories(s.wc, ec);
  RunResult init = git.run({"init", "-q", "-b", s.branch}, tools.local_limit);
  if (init.exit_code != 0) return git_failure(git, "创建本地副本", init);
  git.run({"remote", "add", "origin", s.parts.without_secret}, tools.local_limit);
  exclude_state_file(s.wc);
  // Git does not store empty folders, so the first commit needs a file to hold the events folder.
  std::string keep = (s.events_clean().empty() ? "" : s.events_clean() + "/") + ".gitkeep";
  fs::create_directories((s.wc / keep).parent_path(), ec);
  write_file_atomic(s.wc / keep, "");
  RunResult add = git.run({"add", "--", keep}, tools.local_limit);
  if (add.exit_code != 0) return git_failure(git, "创建首次提交", add);
  std::vector<std::string> commit = git.identity();
  commit.insert(commit.end(), {"commit", "-q", "-m", "sync: init events folder"});
  RunResult made = git.run(commit, tools.local_limit);
  if (made.exit_code != 0) return git_failure(git, "创建首次提交", made);
  RunResult push = git.run({"push", s.parts.without_secret, s.branch}, tools.push_limit, true);
  if (push.exit_code != 0) return git_failure(git, "推送首次提交到远端仓库", push);
  // Makes sure origin/<branch> exists, since read_event_files takes its commit from there.
  RunResult fetch = git.run({"fetch", "origin", s.branch}, tools.fetch_limit, true);
  if (fetch.exit_code != 0) return git_failure(git, "从远端仓库拉取", fetch);
  return std::nullopt;
}

// Clones into the (absent or empty) working copy folder, or sets up an empty
// remote; the answer of init_or_update's first branch.
Json clone_fresh(Git& git, const Setup& s, const GitTools& tools, const Json& base) {
  // The address without its secret, so the working copy's config never
  // holds it; git asks for it through the askpass channel.
  RunResult clone = git.run({"clone", "--branch", s.branch, s.parts.without_secret, s.wc.string()},
                            tools.clone_limit, true);
  std::string message = "已首次克隆 Git 仓库";
  if (clone.exit_code != 0) {
    // Built from the clone's own output before more commands run. It stays the answer unless the
    // remote turns out to be empty.
    Json out = git_failure(git, "克隆远端仓库", clone);
    // A new repository on a hosting service has no branch at all: set it up.
    std::error_code ec;
    fs::remove_all(s.wc, ec);  // a clone that failed while checking out leaves a half copy
    RunResult heads = git.run({"ls-remote", s.parts.without_secret}, tools.fetch_limit, true);
    // A remote that answers but lists no refs has no commits yet. A failed ls-remote proves
    // nothing, so the clone failure is returned in that case.
    bool empty_remote = heads.exit_code == 0 && text::trim(heads.out).empty();
    // A listed line is "<hash>", a tab, the ref and a line break. Including both ends in the
    // search keeps "main" from matching "main2" or "x/main".
    if (heads.exit_code == 0 && !empty_remote &&
        heads.out.find("\trefs/heads/" + s.branch + "\n") == std::string::npos) {
      out["message"] = "远端仓库中没有分支 " + s.branch + "，请在设置中填写仓库已有的分支";
    }
    if (!empty_remote) {
      out.update(base);
      return out;
    }
    if (auto failed = set_up_empty_remote(git, s, tools)) {
      std::error_code ec;
      fs::remove_all(s.wc, ec);
      failed->update(base);
      return *failed;
    }
    message = "远端仓库是空的，已创建事件目录并完成首次提交";
  }
  // A first clone had no earlier tracking branch to return to, so its tree is checked at HEAD.
  RunResult tree = git.run({"ls-tree", "-r", "-z", "HEAD"}, tools.local_limit);
  std::string refusal = tree.exit_code == 0 ? tree_refusal(tree.out) : "";
  if (!refusal.empty()) {
    std::error_code ec;
    // Removing the copy lets the next attempt clone again; left in place, its `.git` would pass as
    // a finished copy.
    fs::remove_all(s.wc, ec);
    Json out =
        fail("远端仓库的内容不安全，已拒绝克隆（" + refusal + "）。请在远端仓库删除该条目后重试");
    out["detail"] = s.mask(refusal);
    out.update(base);
    return out;
  }
  exclude_state_file(s.wc);
  Json out{{"ok", true}, {"changed", true}, {"message", message}};
  out.update(base);
  return out;
}

}  // namespace

Json init_or_update(const Json& cfg, const GitTools& tools) {
  // Clones when there is no copy and otherwise fetches and compares. An existing copy's files and
  // branch are left alone; events are read from origin/<branch>.
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  Git git(s, tools);
  std::error_code ec;
  fs::create_directories(s.wc.parent_path(), ec);
  Json base{{"local_dir", s.wc.string()}, {"branch", s.branch}, {"remote_url", s.shown_remote()}};

  if (!has_git_entry(s.wc)) {
    // Clones only into an absent or empty folder, so a wrong setting cannot mix a repository into
    // someone's files or have clone_fresh delete them.
    if (fs::exists(s.wc, ec) && (!fs::is_directory(s.wc, ec) || !fs::is_empty(s.wc, ec))) {
      return fail("本地同步目录非空且不是 Git 仓库，请更换目录或清空后重试");
    }
    return clone_fresh(git, s, tools, base);
  }

  std::string local = git.head("HEAD");
  if (auto refused = fetch_checked(git, s, tools)) {
    (*refused)["local_dir"] = s.wc.string();
    return *refused;
  }
  std::string remote = git.head(s.tracking());
  // `changed` needs both commits to be known and different. The fetch moves origin/<branch> and
  // not HEAD, so a difference lasts beyond this call.
  Json out{{"ok", true},
           {"changed", !local.empty() && !remote.empty() && local != remote},
           {"message", local != remote ? "检测到新的 Git 提交" : "Git 没有新提交"}};
  out.update(base);
  out["local_commit"] = local;
  out["remote_commit"] = remote;
  return out;
}

Json rebuild_working_copy(const Json& cfg, const GitTools& tools) {
  // Moves the old copy aside, clones anew and puts the old one back if that fails. On success,
  // commits that were never pushed go away with the old copy, so their events have to be submitted
  // again.
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  std::error_code ec;
  // A folder with content but no `.git` folder is not ours to move.
  if (fs::exists(s.wc, ec) && !has_git_folder(s.wc) && !fs::is_empty(s.wc, ec)) {
    return fail("本地同步目录不是 Git 副本，未作改动；请在设置中更换目录");
  }
  // Read before the move: the state is excluded from commits, so a new clone cannot bring it back.
  std::optional<std::string> state = read_file(s.wc / STATE_FILENAME);
  fs::path old = s.wc;
  old += ".rebuild-old";
  // Clears what an earlier run left under this name, as a rename cannot replace a folder with
  // content.
  fs::remove_all(old, ec);
  if (fs::exists(s.wc, ec)) {
    fs::rename(s.wc, old, ec);
    if (ec) return fail("无法移开旧的本地副本: " + ec.message());
  }
  Json base{{"local_dir", s.wc.string()}, {"branch", s.branch}, {"remote_url", s.shown_remote()}};
  Git git(s, tools);
  Json out = clone_fresh(git, s, tools, base);
  if (!out.value("ok", false)) {
    // The failed clone's remains must go first, or the rename could not put the old copy back.
    fs::remove_all(s.wc, ec);
    if (fs::exists(old, ec)) fs::rename(old, s.wc, ec);
    return out;
  }
  // Keeps the ids already read, so a rebuild does not offer old events again.
  if (state) write_file_atomic(s.wc / STATE_FILENAME, *state);
  fs::remove_all(old, ec);
  out["message"] = "已重建本地副本";
  return out;
}

Json read_event_files(const Json& cfg, const GitTools& tools, const std::string& since_commit) {
  // Reads the events folder from git's objects at origin/<branch>, not from files on disk, so the
  // local checkout need not be current. It does not fetch; the caller runs init_or_update for
  // that. An empty `since_commit` reads all event files.
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  if (!has_git_entry(s.wc)) return fail("本地 Git 副本尚未初始化，请先点击“检查更新”");
  Git git(s, tools);
  std::string remote = git.head(s.tracking());
  // When the branch is not there its name is passed on, so that ls-tree fails and git's own words
  // reach the answer.
  std::string rev = remote.empty() ? s.tracking() : remote;
  std::string since = text::trim(since_commit);
  // Modes and sizes of every file, so links and oversized files are never read.
  RunResult list =
      git.run({"ls-tree", "-r", "-l", "-z", rev, "--", s.events_dir}, tools.local_limit);
  if (list.exit_code != 0) return git_failure(git, "读取远端事件列表", list);
  std::vector<TreeEntry> entries = tree_entries(list.out);
  if (!since.empty()) {
    // Files deleted since then are not listed: a peer may tidy up.
    RunResult changed = git.run({"diff", "--name-only", "-z", "--no-renames", "--diff-filter=d",
                                 since + ".." + rev, "--", s.events_dir},
                                tools.local_limit);
    if (changed.exit_code != 0) return git_failure(git, "读取远端事件列表", changed);
    std::unordered_set<std::string> names;
    for (std::string_view rest = changed.out; !rest.empty();) {
      size_t end = rest.find('\0');
      names.emplace(rest.substr(0, end));
      rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    }
    // The diff supplies the changed names and the listing the modes and sizes; an entry stays if
    // it is in both.
    std::erase_if(entries, [&](const TreeEntry& e) { return !names.count(e.path); });
  }

  Json skipped = Json::array();
  std::vector<std::string> paths;
  for (const TreeEntry& e : entries) {
    std::string low = text::lower(e.path);
    // Files with other endings, such as .gitkeep, are passed over without being reported as
    // skipped.
    if (low.size() < 5 || low.compare(low.size() - 5, 5, ".json") != 0) continue;
    // The first branch takes links and odd types, the second sizes that are unreadable or too
    // large. Sizes over 12 digits are refused before stoull runs, so it cannot overflow.
    if (e.type != "blob" || (e.mode != "100644" && e.mode != "100755")) {
      skipped.push_back(Json{{"path", e.path}, {"reason", "不是普通文件"}});
    } else if (e.size.empty() || e.size.size() > 12 ||
               e.size.find_first_not_of("0123456789") != std::string::npos ||
               std::stoull(e.size) > MAX_EVENT_FILE_BYTES) {
      skipped.push_back(
          Json{{"path", e.path},
               {"reason", "文件超过 " + std::to_string(MAX_EVENT_FILE_BYTES / 1024) + " KB"}});
    } else {
      paths.push_back(e.path);
    }
  }

  // One git process reads every file, however many there are.
  std::string input;
  // One request per line, "<commit>:<path>", sent through standard input, where the number of
  // files is not bound by the length of a command line. The same order lets split_batch's results
  // be matched by index.
  for (const auto& p : paths) input += rev + ":" + p + "\n";
  std::vector<std::optional<std::string>> blobs;
  if (!paths.empty()) {
    RunResult cat = git.run({"cat-file", "--batch"}, tools.local_limit, false, input);
    if (cat.exit_code != 0) return git_failure(git, "读取远端事件文件", cat);
    blobs = split_batch(cat.out, paths.size());
  }

  Json events = Json::array();
  for (size_t i = 0; i < paths.size(); ++i) {
    std::string why;
    std::optional<Json> event = event_of(blobs[i], why);
    if (!event) {
      skipped.push_back(Json{{"path", paths[i]}, {"reason", why}});
      continue;
    }
    (*event)["_path"] = paths[i];
    events.push_back(std::move(*event));
  }
  // Taken before `events` is moved into the answer.
  size_t n = events.size();
  return Json{{"ok", true},
              {"remote_commit", remote},
              {"events", std::move(events)},
              {"count", n},
              {"skipped", std::move(skipped)},
              {"message", "读取到 " + std::to_string(n) + " 条未应用事件"}};
}

namespace {

// Why a parsed event cannot be taken in; "" when it can.
std::string bad_event_reason(const Json& event) {
  // Checks what later steps rely on: a usable id and, if given, a list of objects within the size
  // limit. Null or absent `items` is a single-part event. Fields such as delta are not checked
  // here.
  auto id = event.find("event_id");
  if (id == event.end() || id->is_null()) return "缺少 event_id";
  if (!id->is_string()) return "event_id 不是文本";
  std::string trimmed = text::trim(id->get<std::string>());
  if (trimmed.empty()) return "缺少 event_id";
  // Measured in bytes after trimming, before the id is walked character by character.
  if (trimmed.size() > MAX_EVENT_ID_BYTES) return "event_id 过长";
  if (!valid_event_id(trimmed)) return "event_id 含有不允许的字符";
  auto items = event.find("items");
  if (items != event.end() && !items->is_null()) {
    if (!items->is_array()) return "items 不是列表";
    if (items->size() > MAX_EVENT_ITEMS) {
      return "明细超过 " + std::to_string(MAX_EVENT_ITEMS) + " 条";
    }
    for (const Json& item : *items) {
      if (!item.is_object()) return "明细不是 JSON 对象";
    }
  }
  return "";
}

}  // namespace

Json read_unread_event_files(const Json& cfg, const GitTools& tools,
                             const std::string& since_commit, bool mark_read,
                             const std::unordered_set<std::string>& own_ids,
                             const std::function<void(const Json& unread)>& take) {
  // Returns the events whose ids are neither in the read state nor among `own_ids`. With
  // `mark_read` false nothing is stored and `take` is not called, so the same events come again
  // next time.
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  // read_event_files and save_sync_state take the same folder's lock while it is held here, so the
  // lock has to allow that.
  DataDirLock lock(s.wc);  // the read and the marking form one step
  Json state = load_sync_state(cfg);
  std::string since = text::trim(since_commit);
  // A commit passed by the caller wins over the stored one. With neither, the whole history of
  // event files is read and the known ids do the sorting out.
  if (since.empty()) since = state["last_remote_commit"].get<std::string>();
  Json read = read_event_files(cfg, tools, since);
  if (!read.value("ok", false)) return read;

  std::unordered_set<std::string> known;
  for (const Json& id : state["read_event_ids"]) known.insert(id.get<std::string>());
  Json unread = Json::array();
  Json returned_ids = Json::array();
  // Starts with the files read_event_files could not use, so both kinds of bad files are reported
  // together.
  Json bad = read["skipped"];
  for (Json& event : read["events"]) {
    if (std::string why = bad_event_reason(event); !why.empty()) {
      bad.push_back(Json{{"path", member_text(event, "_path")}, {"reason", why}});
      continue;
    }
    std::string id = text::trim(member_text(event, "event_id"));
    if (known.count(id)) continue;
    known.insert(id);  // a second file with the same id is not offered twice
    // Must come before the test for own ids: own events are marked as read too, although they are
    // not returned.
    if (mark_read) state["read_event_ids"].push_back(id);
    if (own_ids.count(id)) continue;
    returned_ids.push_back(id);
    unread.push_back(std::move(event));
  }
  if (mark_read) {
    // Runs before the state is saved. If `take` throws, the state stays as it was and the events
    // are offered again; if saving fails afterwards they are offered again too, so `take` must
    // cope with an id it has seen.
    if (take) take(unread);
    // Moves on past bad files as well, so they are not reported again until they change.
    state["last_remote_commit"] = read["remote_commit"];
    Json saved = save_sync_state(cfg, state);
    if (!saved.value("ok", false)) return saved;
  }
  Json known_ids = Json::array();
  const Json& all = state["read_event_ids"];
  // The last 20 ids: with 25 stored, the loop starts at index 5.
  for (size_t i = all.size() > 20 ? all.size() - 20 : 0; i < all.size(); ++i)
    known_ids.push_back(all[i]);
  size_t n = unread.size();
  std::string message = n ? "读取到 " + std::to_string(n) + " 条未读事件" : "没有新的未读事件";
  if (!bad.empty()) {
    message += "；跳过 " + std::to_string(bad.size()) + " 个无法使用的事件文件";
  }
  // The full number is taken first, because the list is cut to REPORTED_BAD_EVENTS next.
  size_t bad_count = bad.size();
  if (bad.size() > REPORTED_BAD_EVENTS) bad.erase(bad.begin() + REPORTED_BAD_EVENTS, bad.end());
  return Json{{"ok", true},
              {"remote_commit", read["remote_commit"]},
              {"events", std::move(unread)},
              {"count", n},
              {"read_event_ids", std::move(returned_ids)},
              {"known_ids", std::move(known_ids)},
              {"bad_count", bad_count},
              {"bad_events", std::move(bad)},
              {"message", message}};
}

// Returns "" for an incomplete configuration, which load_sync_state reads as having no state.
std::string state_path(const Json& cfg) {
  Setup s = setup_of(cfg);
  if (!complete(s)) return "";
  return (s.wc / STATE_FILENAME).string();
}

// A missing, unreadable or broken state file gives the empty state and no error; the next read
// then starts from the first event.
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
  // Stores the normalised state and returns it. Write errors become a failure answer, so callers
  // test `ok` and need no handler for them.
  Setup s = setup_of(cfg);
  if (!complete(s)) return fail("Git 配置不完整，无法保存同步状态");
  DataDirLock lock(s.wc);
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

namespace {

// After a push HEAD is the pushed commit: the failure answer unless every
// path is a plain file in it (a file that went elsewhere was never sent).
std::optional<Json> missing_from_head(Git& git, const GitTools& tools, const Json& paths) {
  // If the listing fails, `present` stays empty and the first path is reported, so an event is not
  // called sent without proof. The "--" keeps paths from being read as options or revisions.
  std::vector<std::string> args{"ls-tree", "-r", "-z", "HEAD", "--"};
  for (const Json& p : paths) args.push_back(p.get<std::string>());
  RunResult list = git.run(args, tools.local_limit);
  std::unordered_set<std::string> present;
  if (list.exit_code == 0) {
    for (const TreeEntry& e : tree_entries(list.out)) {
      if (e.mode == "100644" || e.mode == "100755") present.insert(e.path);
    }
  }
  for (const Json& p : paths) {
    if (present.count(p.get<std::string>())) continue;
    Json out = fail("事件文件没有进入推送的提交，记录未标记为已提交: " + p.get<std::string>());
    out["paths"] = paths;
    return out;
  }
  return std::nullopt;
}

}  // namespace

Json upload_event(const Json& cfg, const GitTools& tools, const Json& event) {
  // Uploads one single-part event in a commit of its own. Fields and id are checked before
  // anything is written.
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  if (!has_git_folder(s.wc)) return fail("本地 Git 副本尚未初始化，请先点击“检查更新”");
  std::string missing =
      missing_fields(event, {"event_id", "part_id", "operation", "delta", "username"});
  if (!missing.empty()) return fail("上传事件缺少字段: " + missing);
  std::string id = text::trim(member_text(event, "event_id"));
  if (!valid_event_id(id)) return fail("event_id 只能包含字母、数字、短横线和下划线");

  std::string rel = event_rel_path(s, utc_date_path(), id);
  Json content = pick(event, kV1Keys, std::size(kV1Keys));
  // Stores the trimmed id, so the content agrees with the file name.
  content["event_id"] = id;
  try {
    write_event_file(s, rel, content);
  } catch (const Error& e) {
    return fail(e.what());
  }

  Git git(s, tools);
  RunResult add = git.run({"add", "--", rel}, tools.local_limit);
  if (add.exit_code != 0) return git_failure(git, "把事件加入本地副本", add);
  std::vector<std::string> commit = git.identity();
  commit.insert(commit.end(), {"commit", "-m", "sync: " + id});
  RunResult made = git.run(commit, tools.local_limit);
  // Here a commit with nothing in it is a failure, unlike in commit_event_files.
  if (made.exit_code != 0) return git_failure(git, "在本地副本中提交事件", made);
  // If this fails the commit stays in the local copy and goes out with the next push that
  // succeeds.
  if (auto failed = integrate_and_push(git, s, tools)) {
    (*failed)["path"] = rel;
    return *failed;
  }
  if (auto missing = missing_from_head(git, tools, Json::array({rel}))) return *missing;
  return Json{{"ok", true}, {"message", "事件已上传"}, {"path", rel}, {"event_id", id}};
}

namespace {

// The items of a version-2 event (several parts in one); nullptr for a
// single-part event.
const Json* event_items(const Json& event) {
  // The pointer leads into `event` and is valid as long as that is. An empty `items` list counts
  // as a single-part event, so part_id and delta are then required at the top.
  if (event.is_object() && event.contains("items") && event["items"].is_array() &&
      !event["items"].empty()) {
    return &event["items"];
  }
  return nullptr;
}

// Why an event to upload cannot be written (a missing field); "" when it can.
std::string event_refusal(const Json& event, const Json* items) {
  // With items, part_id and delta are required in each item and no longer on the event. The first
  // incomplete item ends the check.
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
// failure); the failure answer when either fails.
std::optional<Json> commit_event_files(Git& git, const Setup& s, const GitTools& tools,
                                       const Json& paths) {
  std::vector<std::string> add{"add", "--"};
  // Naming the folder keeps the command short however many events there are, and it also stages
  // event files left over from an earlier attempt. Without an events folder each path is named, so
  // that nothing else at the top is staged.
  if (s.events_clean().empty()) {
    for (const Json& p : paths) add.push_back(p.get<std::string>());
  } else {
    add.push_back(s.events_clean());
  }
  RunResult staged = git.run(add, tools.local_limit);
  if (staged.exit_code != 0) return git_failure(git, "把事件加入本地副本", staged);
  std::vector<std::string> commit = git.identity();
  commit.insert(commit.end(), {"commit", "-m", "sync: batch " + std::to_string(paths.size())});
  RunResult made = git.run(commit, tools.local_limit);
  // Nothing to commit is what a retry meets when its files were committed before but the push
  // failed; going on lets that push happen now.
  if (made.exit_code != 0 && (made.out + made.err).find("nothing to commit") == std::string::npos) {
    return git_failure(git, "在本地副本中提交事件", made);
  }
  return std::nullopt;
}

// Where the working copy's branch already holds a file for each event id:
// a record sent again on another day keeps its first file.
std::unordered_map<std::string, std::string> existing_event_files(Git& git, const Setup& s,
                                                                  const GitTools& tools) {
  // Maps event id to path as of HEAD, so events committed here but not yet pushed are included. If
  // the listing fails the map is empty and events get a path under today's date.
  std::unordered_map<std::string, std::string> out;
  RunResult list = git.run(
      {"ls-tree", "-r", "-z", "HEAD", "--", s.events_clean().empty() ? "." : s.events_clean()},
      tools.local_limit);
  if (list.exit_code != 0) return out;
  for (const TreeEntry& e : tree_entries(list.out)) {
    if (e.mode != "100644" || !e.path.ends_with(".json")) continue;
    size_t slash = e.path.rfind('/');
    std::string id = e.path.substr(slash == std::string::npos ? 0 : slash + 1);
    // Drops ".json", which the ends_with test above has confirmed: "ab12.json" gives "ab12".
    id.resize(id.size() - 5);
    // emplace keeps the first path when two days hold the same id.
    out.emplace(id, e.path);
  }
  return out;
}

}  // namespace

Json upload_events(const Json& cfg, const GitTools& tools, const Json& events) {
  // Sends the whole batch in one commit. An event that fails its checks ends the call before the
  // commit; files already written for earlier events stay on disk and are picked up when the batch
  // is sent again.
  Setup s = setup_of(cfg);
  if (!complete(s)) return incomplete(s);
  DataDirLock lock(s.wc);
  if (!has_git_folder(s.wc)) return fail("本地 Git 副本尚未初始化，请先点击“检查更新”");
  // Taken once, so a batch that runs past midnight stays in one folder.
  const std::string date = utc_date_path();
  Git git(s, tools);
  const auto existing = existing_event_files(git, s, tools);
  Json paths = Json::array();
  for (const Json& event : events.is_array() ? events : Json::array()) {
    const Json* items = event_items(event);
    if (std::string refusal = event_refusal(event, items); !refusal.empty()) return fail(refusal);
    std::string id = text::trim(member_text(event, "event_id"));
    if (!valid_event_id(id)) return fail("event_id 只能包含字母、数字、短横线和下划线: " + id);

    auto had = existing.find(id);
    std::string rel = had != existing.end() ? had->second : event_rel_path(s, date, id);
    std::error_code ec;
    // An existing file is kept as it is and not compared with the new content, so an id must stand
    // for the same event each time.
    if (!fs::exists(s.wc / rel, ec)) {
      Json content = items ? pick(event, kV2Keys, std::size(kV2Keys))
                           : pick(event, kV1Keys, std::size(kV1Keys));
      content["event_id"] = id;
      if (items) content["items"] = *items;
      try {
        write_event_file(s, rel, content);
      } catch (const Error& e) {
        return fail(e.what());
      }
    }
    // Added for files that already existed too, so the last check confirms that each event is in
    // the pushed commit.
    paths.push_back(rel);
  }
  if (paths.empty()) return fail("没有可提交的事件");

  if (auto failed = commit_event_files(git, s, tools, paths)) return *failed;
  if (auto failed = integrate_and_push(git, s, tools)) {
    (*failed)["paths"] = paths;
    return *failed;
  }
  // Success is reported after this check, since callers may mark the records as submitted on the
  // strength of it.
  if (auto missing = missing_from_head(git, tools, paths)) return *missing;
  return Json{{"ok", true},
              {"message", "已上传 " + std::to_string(paths.size()) + " 条事件"},
              {"paths", paths}};
}

}  // namespace qb::warehouse::git_sync

#pragma once
// Online sync through a git repository: the local working copy, the event
// files (one JSON file per stock movement) and this installation's read state
// `sync_state.json`. The git command-line client runs as a child process.
//
// Every operation takes a sync configuration object (`enabled`, `remote_url`,
// `local_dir`, `branch`, `events_dir`, `username`) whose `remote_url` may
// carry a password or token in memory. That secret never reaches a command
// line, a file or a log: git gets the address without it and asks for it
// through the askpass channel; every answer shows it as "****".
//
// Operations answer objects with `ok` and, on failure, a Chinese `message`;
// a failure of git itself also carries `detail`, git's own (masked) words.
//
// The repository is another installation's input. Each fetch and clone is
// checked entry by entry (`git ls-tree` modes and names): a symbolic link, a
// submodule, or a name that is empty, ".", "..", ".git" or not UTF-8
// anywhere in the tree refuses the fetch and the remote-tracking branch stays
// where it was. Event files are written without following links.
// A git command past its time limit, and a missing git client, throw
// qb::Error (kFailure) instead. All work on one working copy is serialised by
// that folder's lock, so uploads, fetches and marking reads never interleave.

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_set>

#include "platform/json.h"

namespace qb::warehouse::git_sync {

namespace fs = std::filesystem;

inline constexpr std::string_view STATE_FILENAME = "sync_state.json";

// An event file larger than this, or an event with more item lines, is
// skipped and reported instead of read.
inline constexpr size_t MAX_EVENT_FILE_BYTES = 64 * 1024;
inline constexpr size_t MAX_EVENT_ITEMS = 500;
// An event id longer than this (in bytes) is refused like a malformed one.
inline constexpr size_t MAX_EVENT_ID_BYTES = 128;
// How many skipped event files an answer names (`bad_events`).
inline constexpr size_t REPORTED_BAD_EVENTS = 5;

// How git is run. The time limits are those of the commands that reach the
// remote (clone, fetch, push) and of the local ones.
struct GitTools {
  std::string git = "git";
  fs::path askpass;  // the quillbin-askpass helper; empty: git cannot be given a secret
  std::chrono::milliseconds clone_limit{120000};
  std::chrono::milliseconds fetch_limit{120000};
  std::chrono::milliseconds push_limit{180000};
  std::chrono::milliseconds local_limit{60000};
};

// `text` with the secret of `remote_url` (as written and percent-decoded) and
// the password part of every address in it replaced by "****".
std::string mask_secret(std::string_view text, const std::string& remote_url);

// The trimmed `local_dir` with a leading ~ and $VAR / ${VAR} expanded, made
// absolute; empty when `local_dir` is blank.
fs::path resolve_local_dir(const Json& cfg);

// Letters, digits and other numerals (any script), '-' and '_'; not blank.
bool valid_event_id(std::string_view id);

// Why the tree listed by `git ls-tree -r -z` (entries "mode type id\tpath",
// each ended by NUL) may not enter the working copy: the first symbolic link,
// submodule, other mode than a plain file (100644, 100755) or folder
// (040000), or unsafe name, as a Chinese phrase naming its path; "" when
// every entry is a plain file or folder with a safe name.
std::string tree_refusal(std::string_view listing);

// Configuration check without touching disk or network: `ok`, `message`,
// `configured`, `remote_url` (masked), `local_dir` (resolved), `branch`.
Json inspect_config(const Json& cfg);

// Clones the repository when the working copy does not exist yet, otherwise
// fetches the branch into the remote-tracking branch (working files and the
// checked-out branch stay as they are). A remote without any branch (a new,
// empty repository) is set up: a working copy with a first commit holding the
// events folder is made and pushed. Success: `changed`, `message`,
// `local_dir`, `branch`, `remote_url`; after a fetch also `local_commit` and
// `remote_commit`. A clone or fetch whose tree is unsafe (see above) is
// refused: a fresh clone is removed again, a fetch leaves the
// remote-tracking branch as it was.
Json init_or_update(const Json& cfg, const GitTools& tools);

// Replaces a working copy that git can no longer work with by a fresh clone
// (the old one is removed once the clone succeeded; on failure it stays).
// The read state is carried over. Refuses a folder that is not a working
// copy. Answers as init_or_update's clone.
Json rebuild_working_copy(const Json& cfg, const GitTools& tools);

// Every event file below `events_dir` of the fetched remote branch, or those
// changed since `since_commit`: `remote_commit`, `events` (each with `_path`),
// `count`, and `skipped` (each {`path`, `reason`}): files that are no plain
// file, larger than MAX_EVENT_FILE_BYTES, not UTF-8, not a JSON object. A
// file deleted since `since_commit` is left out without a word.
Json read_event_files(const Json& cfg, const GitTools& tools, const std::string& since_commit);

// The events not yet marked read (since `since_commit`, else since the
// stored commit). Bad events (the files read_event_files skips, and events
// whose `event_id` is not a text passing valid_event_id within
// MAX_EVENT_ID_BYTES, or whose `items` is not a list of at most
// MAX_EVENT_ITEMS objects) are left out, counted in `bad_count` and the first
// REPORTED_BAD_EVENTS named in `bad_events`; the good ones are offered. With
// `mark_read` their ids and the remote head are saved in
// the read state. Ids in `own_ids` (events this installation submitted) are
// never offered and are marked read with the others. With marking, `take`
// (when given) receives the unread events before the read state is saved, so
// a crash in between offers them again rather than losing them; when it
// throws, nothing is marked.
Json read_unread_event_files(const Json& cfg, const GitTools& tools,
                             const std::string& since_commit, bool mark_read,
                             const std::unordered_set<std::string>& own_ids = {},
                             const std::function<void(const Json& unread)>& take = {});

// The read state: `schema_version`, `last_remote_commit`, `read_event_ids`
// (normalised); the default state when the file is missing or malformed.
Json load_sync_state(const Json& cfg);
// Writes the normalised state atomically: `ok`, `path`, `state`.
Json save_sync_state(const Json& cfg, const Json& state);
// Path of sync_state.json; empty when the configuration is incomplete.
std::string state_path(const Json& cfg);

// Writes one version-1 event file, commits it and pushes: `path`, `event_id`.
Json upload_event(const Json& cfg, const GitTools& tools, const Json& event);

// Writes the event files of a batch (version 2 when an event has `items`),
// commits them in one commit and pushes: `paths`. An event whose id already
// has a file in the working copy's branch (any day) keeps that file, so
// repeating a batch writes nothing new. Succeeds only when every path is a
// plain file of the pushed commit.
Json upload_events(const Json& cfg, const GitTools& tools, const Json& events);

}  // namespace qb::warehouse::git_sync

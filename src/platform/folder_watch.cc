#include "platform/folder_watch.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

namespace qb {

namespace {

constexpr std::uint32_t kFolderMask = IN_CREATE | IN_DELETE | IN_MODIFY | IN_CLOSE_WRITE |
                                      IN_MOVED_FROM | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF |
                                      IN_MOVE_SELF | IN_ONLYDIR;
constexpr std::uint32_t kRootMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                    IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

struct FolderWatch::State {
  fs::path root;
  std::vector<std::string> folders;
  std::uint64_t generation = 0;
  // A folder appeared or a watch went away: the watches must be placed again
  // before the generation can be trusted.
  bool stale = false;
};

namespace {

struct Target {
  FolderWatch::State* state;
  bool is_root;
};

// The one descriptor of the process and which watch belongs to whom. States
// are never freed: a cache that asked for a watch keeps it for the process's
// life, and a deleted folder's watch is dropped by the kernel.
class Inotify {
 public:
  static Inotify& get() {
    static Inotify* instance = new Inotify();
    return *instance;
  }

  std::mutex mu;

  bool usable() const { return fd_ >= 0; }

  void keep(std::shared_ptr<FolderWatch::State> state) { kept_.push_back(std::move(state)); }

  // Places the watches of `state`; false when its root cannot be watched.
  bool arm(FolderWatch::State& state) {
    int root = inotify_add_watch(fd_, state.root.c_str(), kRootMask);
    if (root < 0) return false;
    add_target(root, {&state, true});
    for (const std::string& folder : state.folders) {
      int wd = inotify_add_watch(fd_, (state.root / folder).c_str(), kFolderMask);
      if (wd >= 0) add_target(wd, {&state, false});
    }
    state.stale = false;
    return true;
  }

  // Reads every queued event and counts it against its states.
  void drain() {
    alignas(inotify_event) char buffer[16384];
    for (;;) {
      ssize_t n = ::read(fd_, buffer, sizeof buffer);
      if (n <= 0) {
        if (n < 0 && errno == EINTR) continue;
        return;
      }
      for (ssize_t at = 0; at < n;) {
        const auto* event = reinterpret_cast<const inotify_event*>(buffer + at);
        take(*event);
        at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
      }
    }
  }

 private:
  Inotify() : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {}

  void add_target(int wd, Target target) {
    std::vector<Target>& list = targets_[wd];
    bool known = std::any_of(list.begin(), list.end(), [&](const Target& t) {
      return t.state == target.state && t.is_root == target.is_root;
    });
    if (!known) list.push_back(target);
  }

  void take(const inotify_event& event) {
    if (event.mask & IN_Q_OVERFLOW) {
      // Events were lost: anything may have changed anywhere.
      for (const auto& state : kept_) ++state->generation;
      return;
    }
    auto found = targets_.find(event.wd);
    if (found == targets_.end()) return;
    const std::string name = event.len > 0 ? std::string(event.name) : std::string();
    for (const Target& target : found->second) {
      FolderWatch::State& state = *target.state;
      bool gone = (event.mask & (IN_IGNORED | IN_DELETE_SELF | IN_MOVE_SELF)) != 0;
      if (target.is_root && !gone &&
          std::find(state.folders.begin(), state.folders.end(), name) == state.folders.end()) {
        continue;  // a log or settings file beside the folders
      }
      ++state.generation;
      if (gone || target.is_root) state.stale = true;
    }
    if (event.mask & IN_IGNORED) targets_.erase(found);
  }

  int fd_;
  std::map<int, std::vector<Target>> targets_;
  std::vector<std::shared_ptr<FolderWatch::State>> kept_;
};

}  // namespace

std::shared_ptr<FolderWatch> FolderWatch::open(const fs::path& root,
                                               std::vector<std::string> folders) {
  Inotify& inotify = Inotify::get();
  if (!inotify.usable()) return nullptr;
  auto state = std::make_shared<State>();
  state->root = root;
  state->folders = std::move(folders);
  std::lock_guard<std::mutex> lock(inotify.mu);
  if (!inotify.arm(*state)) return nullptr;
  inotify.keep(state);
  return std::make_shared<FolderWatch>(state);
}

std::optional<std::uint64_t> FolderWatch::generation() {
  Inotify& inotify = Inotify::get();
  std::lock_guard<std::mutex> lock(inotify.mu);
  inotify.drain();
  if (state_->stale && !inotify.arm(*state_)) return std::nullopt;
  return state_->generation;
}

}  // namespace qb

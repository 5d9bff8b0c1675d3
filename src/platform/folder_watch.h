#pragma once
// Tells a reader cheaply whether anything in a few folders may have changed
// since it last looked, so a cache over many files need not stat every file
// on every request. Backed by one inotify descriptor for the whole process
// (the per-user limit on descriptors is small; watches are plentiful).
//
// Thread safety: any function from any thread.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace qb {

namespace fs = std::filesystem;

class FolderWatch {
 public:
  // Watches the entries of `root`/`folder` for each folder (created, deleted,
  // renamed, written, attributes), and `root` for those folders appearing or
  // going. A folder missing now is picked up when it is created. Null when
  // the system cannot watch `root` (no inotify, limits reached): the caller
  // then has to look at the files itself.
  static std::shared_ptr<FolderWatch> open(const fs::path& root, std::vector<std::string> folders);

  // A number that grows whenever something watched may have changed; every
  // change that completed before the call is counted in it. Nullopt while the
  // watch cannot vouch for anything (the event queue overflowed, the root
  // went away): look at the files instead, and ask again later.
  std::optional<std::uint64_t> generation();

  struct State;  // folder_watch.cc
  explicit FolderWatch(std::shared_ptr<State> state) : state_(std::move(state)) {}

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qb

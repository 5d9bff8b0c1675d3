#pragma once
// Child processes without a shell, so no argument can change the command.

#include <string>
#include <vector>

namespace qb {

// Starts `argv[0]` (looked up in PATH) with the given arguments and does not
// wait for it. Returns false when it could not be started.
bool spawn_detached(const std::vector<std::string>& argv);

}  // namespace qb

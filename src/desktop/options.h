#pragma once
// Command-line options shared by both start points.

#include <string>

namespace qb::desktop {

struct Options {
  int port = 5000;
  bool open_browser = true;  // quillbin-server only
};

// Accepts --port N and --no-browser; throws std::invalid_argument otherwise.
Options parse_options(int argc, char** argv);

}  // namespace qb::desktop

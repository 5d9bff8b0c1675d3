#pragma once
// The start both programs share: options, folders, seeding and the service's
// configuration, up to the point where one serves a window and the other a
// browser.

#include <string>

#include "app/service.h"
#include "desktop/options.h"

namespace qb::desktop {

struct Startup {
  Options options;
  app::ServiceConfig config;
};

// Reads the command line (`usage` is printed after a bad one), works out the
// folders, seeds as prepare_start does (`seed_unpackaged` passed on) and fills
// the service configuration. Returns the process's exit status on failure,
// with the reason on stderr (2 for a bad command line, 1 otherwise), or 0.
// May re-execute the program first (ensure_single_omp_thread).
int start_up(int argc, char** argv, const char* usage, bool seed_unpackaged, Startup& out);

}  // namespace qb::desktop

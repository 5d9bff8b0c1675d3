// Desktop mode: seeds the data directory, runs the service on a thread of its
// own and shows the page in a native window; closing the window ends all.

#include <unistd.h>

#include <iostream>
#include <thread>

#include "desktop/service_log.h"
#include "desktop/startup.h"
#include "desktop/window.h"

int main(int argc, char** argv) {
  using namespace qb;
  desktop::Startup start;
  if (int rc = desktop::start_up(argc, argv, "用法: quillbin [--port N]", true, start)) return rc;
  auto* service = new app::Service(start.config);  // lives until the process ends
  std::thread([service, app_dir = start.config.app_dir] {
    desktop::start_service(*service, app_dir);
  }).detach();
  int rc = desktop::run_window("http://127.0.0.1:" + std::to_string(start.options.port) + "/",
                               argc, argv);
  // The service thread is still serving: leave without running destructors
  // under its feet.
  std::cout.flush();
  _exit(rc);
}

// Browser mode: serves the page and opens the default browser on it.

#include <chrono>
#include <iostream>
#include <thread>

#include "desktop/startup.h"
#include "platform/subprocess.h"

int main(int argc, char** argv) {
  using namespace qb;
  // On Linux the browser mode is a first-class start: a packaged one is
  // seeded like the window's. An unpackaged one leaves the app directory as
  // the environment names it.
  desktop::Startup start;
  if (int rc = desktop::start_up(argc, argv, "用法: quillbin-server [--port N] [--no-browser]",
                                 false, start)) {
    return rc;
  }
  app::Service service(start.config);
  const std::string url = "http://127.0.0.1:" + std::to_string(start.options.port) + "/";
  if (start.options.open_browser) {
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      spawn_detached({"xdg-open", url});
    }).detach();
  }
  try {
    std::cout << "Quillbin: " << url << "  (" << start.config.app_dir.string() << ")" << std::endl;
    service.listen();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// Browser mode: serves the page and opens the default browser on it.

#include <chrono>
#include <iostream>
#include <thread>

#include "app/service.h"
#include "desktop/folders.h"
#include "desktop/options.h"
#include "platform/camera.h"
#include "platform/ocr_engine.h"
#include "platform/subprocess.h"

int main(int argc, char** argv) {
  using namespace qb;
  // The OCR workers run side by side; Tesseract's own OpenMP threads would
  // fight them, and the OpenMP runtime reads its limit only at load time.
  ensure_single_omp_thread(argv);
  desktop::Options options;
  try {
    options = desktop::parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n用法: quillbin-server [--port N] [--no-browser]\n";
    return 2;
  }
  desktop::Folders folders;
  try {
    folders = desktop::work_out_folders(desktop::executable_path());
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  // On Linux the browser mode is a first-class start: a packaged one is
  // seeded like the window's. An unpackaged one leaves the app directory as
  // the environment names it.
  if (!desktop::prepare_start(folders, false)) return 1;
  app::ServiceConfig config = app::config_from_environment(folders.app_dir);
  config.port = options.port;
  config.credentials = make_secret_service_store();
  config.git.askpass = folders.askpass;
  // The capture program lives with the other helpers.
  config.camera = make_camera(camera_setup_from_environment(folders.askpass.parent_path()));
  app::Service service(config);
  const std::string url = "http://127.0.0.1:" + std::to_string(options.port) + "/";
  if (options.open_browser) {
    std::thread([url] {
      std::this_thread::sleep_for(std::chrono::milliseconds(1200));
      spawn_detached({"xdg-open", url});
    }).detach();
  }
  try {
    std::cout << "Quillbin: " << url << "  (" << config.app_dir.string() << ")" << std::endl;
    service.listen();
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  return 0;
}

// Desktop mode: seeds the data directory, runs the service on a thread of its
// own and shows the page in a native window; closing the window ends all.

#include <unistd.h>

#include <cstdlib>
#include <iostream>
#include <thread>

#include "app/service.h"
#include "desktop/folders.h"
#include "desktop/options.h"
#include "desktop/service_log.h"
#include "desktop/window.h"
#include "platform/camera.h"
#include "platform/ocr_engine.h"

int main(int argc, char** argv) {
  using namespace qb;
  // The OCR workers run side by side; Tesseract's own OpenMP threads would
  // fight them, and the OpenMP runtime reads its limit only at load time.
  ensure_single_omp_thread(argv);
  desktop::Options options;
  try {
    options = desktop::parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n用法: quillbin [--port N]\n";
    return 2;
  }
  desktop::Folders folders;
  try {
    folders = desktop::work_out_folders(desktop::executable_path());
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (!desktop::prepare_start(folders, true)) return 1;
  app::ServiceConfig config = app::config_from_environment(folders.app_dir);
  config.port = options.port;
  config.credentials = make_secret_service_store();
  config.git.askpass = folders.askpass;
  // The capture program lives with the other helpers.
  config.camera = make_camera(camera_setup_from_environment(folders.askpass.parent_path()));
  auto* service = new app::Service(config);  // lives until the process ends
  std::thread([service, app_dir = config.app_dir] {
    desktop::start_service(*service, app_dir);
  }).detach();
  int rc =
      desktop::run_window("http://127.0.0.1:" + std::to_string(options.port) + "/", argc, argv);
  // The service thread is still serving: leave without running destructors
  // under its feet.
  std::cout.flush();
  _exit(rc);
}

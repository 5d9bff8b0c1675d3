#include "desktop/startup.h"

#include <iostream>

#include "desktop/folders.h"
#include "platform/camera.h"
#include "platform/credential_store.h"
#include "platform/ocr_engine.h"
#include "warehouse/exchange/packfile.h"

namespace qb::desktop {

int start_up(int argc, char** argv, const char* usage, bool seed_unpackaged, Startup& out) {
  // The OCR workers run side by side; Tesseract's own OpenMP threads would
  // fight them, and the OpenMP runtime reads its limit only at load time.
  ensure_single_omp_thread(argv);
  try {
    out.options = parse_options(argc, argv);
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n" << usage << "\n";
    return 2;
  }
  Folders folders;
  try {
    folders = work_out_folders(executable_path());
  } catch (const std::exception& e) {
    std::cerr << e.what() << std::endl;
    return 1;
  }
  if (!prepare_start(folders, seed_unpackaged)) return 1;
  // Folders an import killed part way left behind (up to the size of the
  // data directory each); a run still filling one keeps it locked.
  warehouse::packfile::sweep_leftovers(folders.app_dir);
  out.config = app::config_from_environment(folders.app_dir);
  out.config.port = out.options.port;
  out.config.credentials = make_secret_service_store();
  out.config.git.askpass = folders.askpass;
  // The capture program lives with the other helpers.
  out.config.camera = make_camera(camera_setup_from_environment(folders.askpass.parent_path()));
  return 0;
}

}  // namespace qb::desktop

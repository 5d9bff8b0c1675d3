#pragma once
// The native window: GTK 3 with a WebKitGTK web view showing the service's
// page, and the JavaScript bridge `window.quillbin` (choose_dir).

#include <string>

namespace qb::desktop {

// Opens the window on `url` and runs the GTK loop; returns when the window
// is closed. Needs a display.
int run_window(const std::string& url, int& argc, char**& argv);

}  // namespace qb::desktop

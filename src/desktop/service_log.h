#pragma once

#include <filesystem>

namespace qb::app {
class Service;
}

namespace qb::desktop {

// Runs the service until the process ends. When it cannot start or stops
// with a failure, writes the failure to service_error.log in the app
// directory (replacing an earlier log; errors while writing are ignored).
void start_service(app::Service& service, const std::filesystem::path& app_dir);

}  // namespace qb::desktop

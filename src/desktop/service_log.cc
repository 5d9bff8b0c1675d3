/*
 * Runs the service's listen call on the caller's thread and turns an exception that leaves it into
 * a log file, so that none escapes the thread, which would end the process.
 */
#include "desktop/service_log.h"

#include <execinfo.h>

#include <ctime>
#include <fstream>

#include "app/service.h"

namespace qb::desktop {
namespace {

void write_log(const std::filesystem::path& app_dir, const std::string& what) {
  try {
    std::ofstream out(app_dir / "service_error.log", std::ios::trunc | std::ios::binary);
    std::time_t now = std::time(nullptr);
    char stamp[64];
    std::tm local{};
    localtime_r(&now, &local);
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &local);
    out << stamp << " 服务启动失败或意外停止\n" << what << "\n\n调用栈:\n";
    void* frames[64];
    int n = backtrace(frames, 64);
    char** names = backtrace_symbols(frames, n);
    // backtrace_symbols returns null when it has no memory; its strings share one block, so the
    // single free covers them.
    for (int i = 0; names && i < n; ++i) out << "  " << names[i] << "\n";
    free(names);
  } catch (...) {
  }
}

}  // namespace

void start_service(app::Service& service, const std::filesystem::path& app_dir) {
  try {
    service.listen();
  } catch (const std::exception& e) {
    write_log(app_dir, e.what());
  } catch (...) {
    write_log(app_dir, "未知错误");
  }
}

}  // namespace qb::desktop

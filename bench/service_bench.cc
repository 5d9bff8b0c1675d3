// Service start to listening, and a first page load (page, every script and
// style, the settings call) over loopback with a fresh connection each time.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=ON -DQB_TESTS=OFF
//   cmake --build build-bench --target service_bench && build-bench/service_bench

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "app/service.h"
#include "bench_dir.h"

namespace fs = std::filesystem;

namespace {

qb::app::ServiceConfig config(const fs::path& app_dir, int port) {
  qb::app::ServiceConfig c;
  c.app_dir = app_dir;
  c.res_dir = QB_SOURCE_RESOURCES;
  c.port = port;
  return c;
}

fs::path scratch() {
  fs::path p = fs::temp_directory_path() / ("qb-bench-" + std::to_string(getpid()));
  fs::create_directories(p);
  return p;
}

void BM_StartToListening(benchmark::State& state) {
  fs::path app = scratch();
  for (auto _ : state) {
    qb::app::Service svc(config(app, qb::bench::free_port()));
    svc.start_background();
    if (!svc.wait_until_listening(2000)) state.SkipWithError("not listening");
    state.PauseTiming();
    svc.stop();
    state.ResumeTiming();
  }
  fs::remove_all(app);
}
BENCHMARK(BM_StartToListening)->Unit(benchmark::kMillisecond);

// Every file the page pulls in on its first load: the page, its stylesheet,
// all ES modules, and the settings it reads at start.
std::vector<std::string> first_load_paths() {
  std::vector<std::string> paths = {"/", "/api/settings"};
  fs::path stat = fs::path(QB_SOURCE_RESOURCES) / "static";
  for (const auto& e : fs::recursive_directory_iterator(stat)) {
    if (!e.is_regular_file()) continue;
    std::string ext = e.path().extension().string();
    if (ext == ".js" || ext == ".css") {
      paths.push_back("/static/" + fs::relative(e.path(), stat).generic_string());
    }
  }
  return paths;
}

void BM_FirstPageLoad(benchmark::State& state) {
  fs::path app = scratch();
  int port = qb::bench::free_port();
  qb::app::Service svc(config(app, port));
  svc.start_background();
  svc.wait_until_listening(2000);
  auto paths = first_load_paths();
  size_t bytes = 0;
  for (auto _ : state) {
    httplib::Client client("127.0.0.1", port);
    client.set_keep_alive(true);
    client.set_tcp_nodelay(true);
    for (const auto& p : paths) {
      auto res = client.Get(p);
      if (!res || res->status != 200) state.SkipWithError(("failed: " + p).c_str());
      else bytes += res->body.size();
    }
  }
  state.counters["requests"] = static_cast<double>(paths.size());
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  svc.stop();
  fs::remove_all(app);
}
BENCHMARK(BM_FirstPageLoad)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// The inventory endpoints end to end over loopback on the 50,000-row data set:
// the figures endpoints with a warm statistics cache, the first request after
// a workbook changed (the cache is rebuilt), and a withdraw from a 2,000-row
// subcategory (load, change, save, activity, undo snapshot, ledger). CPU time
// is the whole process's (client and service threads), the fair figure on a
// shared machine.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=ON -DQB_TESTS=OFF
//   cmake --build build-bench --target inventory_bench && build-bench/inventory_bench

#include <benchmark/benchmark.h>
#include <httplib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "app/service.h"
#include "bench_dir.h"
#include "gen_data.h"
#include "platform/json.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/settings.h"
#include "warehouse/views/stats.h"

namespace fs = std::filesystem;

namespace {

// The 2,000-row subcategory the withdraw benchmark takes from.
constexpr const char* BIG_LABEL = "贴片电阻";

// One service over a generated data set, shared by every benchmark of the run.
struct Fixture {
  fs::path app_dir;
  fs::path data_dir;
  int port = 0;
  std::unique_ptr<qb::app::Service> service;

  Fixture() {
    app_dir = fs::temp_directory_path() / ("qb-inv-bench-" + std::to_string(getpid()));
    data_dir = app_dir / "data";
    fs::create_directories(data_dir);
    qb::bench::generate_data_set(data_dir);
    // A subcategory of exactly 2,000 rows with room to withdraw from.
    qb::bench::ItemGenerator gen(7);
    std::vector<qb::warehouse::Row> rows = gen.rows_for(BIG_LABEL, 2000);
    for (auto& row : rows) row[3] = "1000000";
    qb::warehouse::ExcelStore(data_dir).save(BIG_LABEL, qb::warehouse::header_labels(), rows);

    port = qb::bench::free_port();
    qb::app::ServiceConfig config;
    config.app_dir = app_dir;
    config.res_dir = QB_SOURCE_RESOURCES;
    config.port = port;
    service = std::make_unique<qb::app::Service>(config);
    service->start_background();
    service->wait_until_listening(5000);
  }
  ~Fixture() {
    service->stop();
    fs::remove_all(app_dir);
  }

  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);
    c.set_read_timeout(60, 0);
    return c;
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

size_t get_ok(benchmark::State& state, httplib::Client& c, const std::string& path) {
  auto res = c.Get(path);
  if (!res || res->status != 200) {
    state.SkipWithError(("failed: " + path).c_str());
    return 0;
  }
  return res->body.size();
}

void warm(benchmark::State& state, const std::string& path) {
  httplib::Client c = fixture().client();
  size_t bytes = get_ok(state, c, path);  // fills the cache
  for (auto _ : state) get_ok(state, c, path);
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0;
}

void BM_WarmOverview(benchmark::State& state) { warm(state, "/api/overview"); }
void BM_WarmDashboard(benchmark::State& state) { warm(state, "/api/dashboard"); }
void BM_WarmSearch(benchmark::State& state) { warm(state, "/api/search?q=STM32"); }
void BM_WarmLowStock(benchmark::State& state) { warm(state, "/api/lowstock?threshold=10"); }
// The generated quantities put a quarter of all rows below 10; a stock with
// few low rows answers a much shorter list.
void BM_WarmLowStockThreshold2(benchmark::State& state) {
  warm(state, "/api/lowstock?threshold=2");
}
// A query not asked before, so the answer is made, not reused: 20 queries in
// turn against the 16 answers an entry keeps.
void BM_WarmSearchNewQuery(benchmark::State& state) {
  httplib::Client c = fixture().client();
  get_ok(state, c, "/api/overview");
  static const char* const kQueries[] = {
      "stm32", "10k",    "0603", "tdk", "ldo", "c-7",   "100nf",  "x7r",   "usb",   "4.7uf",
      "村田",  "sot-23", "led",  "nrf", "ams", "esp32", "1n4148", "ne555", "ch340", "晶振"};
  size_t n = 0, bytes = 0;
  for (auto _ : state)
    bytes += get_ok(state, c, std::string("/api/search?q=") + kQueries[n++ % 20]);
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024.0 / static_cast<double>(n);
}

BENCHMARK(BM_WarmOverview)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WarmDashboard)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WarmSearchNewQuery)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WarmSearch)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WarmLowStockThreshold2)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();
BENCHMARK(BM_WarmLowStock)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A workbook changes (outside the timing), then the home page asks again.
void BM_FirstRequestAfterChange(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::Client c = f.client();
  qb::warehouse::ExcelStore store(f.data_dir);
  const std::string label = "磁珠";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<qb::warehouse::Row> rows = store.load(label).rows;
    rows.push_back(qb::warehouse::Row{"BLM18PG121SN1D", "村田", "0603", "5"});
    store.save(label, qb::warehouse::header_labels(), rows);
    state.ResumeTiming();
    get_ok(state, c, "/api/dashboard");
  }
}
BENCHMARK(BM_FirstRequestAfterChange)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

// The yardstick: Python's openpyxl reading every cell of the same workbooks
// (wall time of the child process; skipped without python3-openpyxl).
void BM_OpenpyxlFullRead(benchmark::State& state) {
  Fixture& f = fixture();
  if (std::system("/usr/bin/python3 -c 'import openpyxl' >/dev/null 2>&1") != 0) {
    state.SkipWithError("python3-openpyxl not installed");
    return;
  }
  const std::string cmd =
      "/usr/bin/python3 -c \"import openpyxl, pathlib, sys\n"
      "n = 0\n"
      "for p in sorted(pathlib.Path(sys.argv[1]).glob('*/*.xlsx')):\n"
      "    for row in openpyxl.load_workbook(p, read_only=True).active.iter_rows(values_only=True):\n"
      "        n += 1\n"
      "print(n)\" '" +
      f.data_dir.string() + "' >/dev/null";
  for (auto _ : state) {
    if (std::system(cmd.c_str()) != 0) state.SkipWithError("openpyxl failed");
  }
}
BENCHMARK(BM_OpenpyxlFullRead)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

void BM_Withdraw2000Rows(benchmark::State& state) {
  Fixture& f = fixture();
  httplib::Client c = f.client();
  int row = 0;
  for (auto _ : state) {
    qb::Json body = {{"name", BIG_LABEL},
                     {"items", qb::Json::array({{{"row", row}, {"qty", 1}}})}};
    row = (row + 37) % 2000;
    auto res = c.Post("/api/withdraw", qb::dump_json(body), "application/json");
    if (!res || res->status != 200) {
      state.SkipWithError(res ? res->body.c_str() : "no answer");
      break;
    }
  }
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["maxrss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}
BENCHMARK(BM_Withdraw2000Rows)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// Every workbook read and indexed, in process: the statistics cache is keyed
// by the data directory's path, so a fresh link to it finds nothing cached.
// Last, because each iteration leaves one more entry in memory.
void BM_ColdRebuild(benchmark::State& state) {
  Fixture& f = fixture();
  int n = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path link = f.app_dir / ("cold-" + std::to_string(n++));
    fs::create_directory_symlink(f.data_dir, link);
    qb::warehouse::ExcelStore store(link);
    state.ResumeTiming();
    benchmark::DoNotOptimize(qb::warehouse::global_stats(store));
  }
}
BENCHMARK(BM_ColdRebuild)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

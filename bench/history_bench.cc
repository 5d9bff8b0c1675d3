// History views against a long history: the undo list, the category overview
// and the ledger view over the same stock with three histories: none, one page
// of each view (15 snapshots, 500 ledger records: the answers are then as
// large as with the long history), 10,000 undo snapshots with a 100 MB
// ledger, and a ledger of 500 records with one 50 MB line among them (left by
// an older version that stored a huge sync event). Through the service's handlers in process (no
// sockets).
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=ON -DQB_TESTS=OFF
//   cmake --build build-bench --target history_bench && build-bench/history_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "app/service.h"
#include "gen_data.h"
#include "platform/json.h"
#include "warehouse/store/config.h"
#include "warehouse/journal/ledger.h"
#include "warehouse/journal/undo.h"

namespace fs = std::filesystem;
namespace wh = qb::warehouse;

namespace {

constexpr int kPort = 5000;
constexpr size_t kSnapshots = 10000;
constexpr size_t kLedgerBytes = size_t{100} << 20;

enum History { kNone = 0, kOnePage = 1, kLong = 2, kLongLine = 3 };

// One app folder with a stock of 5,000 rows and the given history.
struct Setup {
  fs::path app;
  std::unique_ptr<qb::app::Service> service;

  explicit Setup(History history) {
    app = fs::temp_directory_path() /
          ("qb-history-bench-" + std::to_string(getpid()) + "-" + std::to_string(history));
    fs::path data = app / "data";
    qb::bench::generate_data_set(data, 5000);
    if (history == kOnePage) {
      make_snapshots(data, 15);
      make_ledger(data, 500, 0);
    } else if (history == kLong) {
      make_snapshots(data, kSnapshots);
      make_ledger(data, 0, kLedgerBytes);
    } else if (history == kLongLine) {
      make_ledger(data, 250, 0);
      std::ofstream(wh::ledger::ledger_path(data), std::ios::binary | std::ios::app)
          << "{\"record_id\":\"ledger-0123456789ab\",\"reason\":\"" << std::string(50 << 20, 'x')
          << "\"}\n";
      make_ledger(data, 250, 0, std::ios::app);
    }
    qb::app::ServiceConfig config;
    config.app_dir = app;
    config.res_dir = QB_SOURCE_RESOURCES;
    config.port = kPort;
    service = std::make_unique<qb::app::Service>(config);
  }
  ~Setup() { fs::remove_all(app); }

  // Real snapshots of a withdraw on a 40-row table, copied under `count`
  // names spread over a year, each with its summary.
  static void make_snapshots(const fs::path& data, size_t count) {
    wh::ExcelStore store(data);
    std::string label = "贴片电阻";
    std::vector<wh::Row> rows = store.load(label).rows;
    rows.resize(std::min<size_t>(rows.size(), 40));
    std::vector<wh::Row> after = rows;
    if (!after.empty()) after[0][3] = "1";
    std::optional<qb::Json> e = wh::undo::push(data, {{label, rows, after}}, "取出");
    fs::path first = (*e)["_path"].get<std::string>();
    fs::path summary = fs::path(first).replace_extension(".json");
    for (size_t i = 0; i < count; ++i) {
      char name[96];
      std::snprintf(name, sizeof name, "undo-%012zx_取出_2026%02zu%02zu_%02zu%02zu%02zu", i,
                    1 + i % 12, 1 + i % 28, i % 24, i % 60, (i / 60) % 60);
      fs::path base = first.parent_path() / name;
      fs::copy_file(first, fs::path(base).concat(".xlsx"));
      fs::copy_file(summary, fs::path(base).concat(".json"));
    }
  }

  // Withdraw records of 20 lines each: `records` of them, or as many as
  // make `bytes`.
  static void make_ledger(const fs::path& data, size_t records, size_t bytes,
                          std::ios::openmode mode = std::ios::trunc) {
    qb::Json details = qb::Json::array();
    for (int i = 0; i < 20; ++i) {
      details.push_back({{"row", i},
                         {"name", "RC0603FR-07" + std::to_string(1000 + i) + "L"},
                         {"taken", 2},
                         {"delta", -2},
                         {"quantity_before", 100},
                         {"quantity_after", 98},
                         {"subcat", "贴片电阻"}});
    }
    std::ofstream out(wh::ledger::ledger_path(data), std::ios::binary | mode);
    size_t written = 0;
    for (size_t n = 0; records ? n < records : written < bytes; ++n) {
      std::string line = qb::dump_json(wh::ledger::make_record("取出", details, "库存取出",
                                                               "withdraw", "undo-000000000000")) +
                         "\n";
      out << line;
      written += line.size();
    }
  }

  qb::app::Response get(const std::string& path, const std::string& query = "") {
    qb::app::Request r;
    r.method = "GET";
    r.path = path;
    if (!query.empty())
      r.query.emplace(query.substr(0, query.find('=')), query.substr(query.find('=') + 1));
    r.headers.emplace("Host", "127.0.0.1:" + std::to_string(kPort));
    return service->handle(r);
  }
};

Setup& setup(History history) {
  static Setup none(kNone);
  static Setup one_page(kOnePage);
  static Setup full(kLong);
  if (history == kLongLine) {
    static Setup long_line(kLongLine);
    return long_line;
  }
  return history == kLong ? full : history == kOnePage ? one_page : none;
}

void run(benchmark::State& state, const std::string& path, const std::string& query = "") {
  Setup& s = setup(static_cast<History>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    qb::app::Response r = s.get(path, query);
    if (r.status != 200) state.SkipWithError(("status " + std::to_string(r.status)).c_str());
    bytes = r.body.size();
  }
  state.counters["answer_KiB"] = static_cast<double>(bytes) / 1024;
}

void BM_UndoList(benchmark::State& state) { run(state, "/api/undo"); }
void BM_Overview(benchmark::State& state) { run(state, "/api/overview"); }
void BM_LedgerDefault(benchmark::State& state) { run(state, "/api/ledger"); }
void BM_LedgerPage(benchmark::State& state) { run(state, "/api/ledger", "limit=100"); }

// Argument: the History (0 none, 1 one page, 2 long, 3 one 50 MB line).
BENCHMARK(BM_UndoList)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Overview)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerDefault)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LedgerPage)->DenseRange(0, 3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

// BOM work on the 50,000-row data set: matching a 300-line BOM with a warm
// statistics cache (the matcher's parsed values and name keys are kept in the
// cache entry), the first match after a workbook changed (cache and matcher
// index rebuilt), and preparing and withdrawing a saved 100-line list.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=ON -DQB_TESTS=OFF
//   cmake --build build-bench --target bom_bench && build-bench/bom_bench

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "gen_data.h"
#include "platform/json.h"
#include "warehouse/bom_lists.h"
#include "warehouse/config.h"
#include "warehouse/excel_store.h"
#include "warehouse/ledger.h"
#include "warehouse/stats.h"
#include "warehouse/stats_internal.h"
#include "warehouse/stock_moves.h"
#include "warehouse/withdraw_match.h"

namespace fs = std::filesystem;
namespace wh = qb::warehouse;
using qb::Json;

namespace {

struct Fixture {
  fs::path data_dir;
  Json bom = Json::array();  // 300 lines
  std::string list_id;       // 100 bound lines

  Fixture() {
    data_dir = fs::temp_directory_path() / ("qb-bom-bench-" + std::to_string(getpid()));
    fs::create_directories(data_dir);
    qb::bench::generate_data_set(data_dir);
    wh::ExcelStore store(data_dir);
    auto rows = wh::_cached_stats_rows(store);

    // Every 150th row as a BOM line: passives by value with their category,
    // the rest by part number; every third part number is altered so that it
    // is found only as a near miss or not at all.
    size_t seen = 0;
    for (const auto& [label, label_rows] : *rows) {
      std::string owner = wh::primary_owner(label).value_or("");
      for (wh::RowView row : label_rows) {
        if (seen++ % 150 != 0 || bom.size() == 300) continue;
        std::string name = row[0].get<std::string>();
        bool passive = owner == "capacitor" || owner == "resistor" || owner == "inductor";
        if (!passive && bom.size() % 3 == 0) name += "X";
        bom.push_back(Json{{"name", name},
                           {"package", row[2]},
                           {"qty", "2"},
                           {"cat_key", passive ? Json(owner) : Json(nullptr)}});
      }
    }

    // A 100-line list bound to rows with plenty of stock.
    Json entries = Json::array();
    for (const auto& [label, label_rows] : *rows) {
      for (size_t r = 0; r < label_rows.size() && entries.size() < 100; r += 40) {
        if (wh::ledger::parse_qty(label_rows[r][3]) < 1000) continue;
        entries.push_back(Json{{"item", {{"name", label_rows[r][0]}, {"qty", "1"}}},
                               {"selected", {{"subcat", label}, {"row", r}}}});
      }
    }
    list_id = wh::bom::save_list(
        data_dir, {{"name", "bench"}, {"items", wh::bom::bind_entries(store, entries)}})["id"];
  }
  ~Fixture() { fs::remove_all(data_dir); }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void BM_Match300LinesWarm(benchmark::State& state) {
  Fixture& f = fixture();
  wh::ExcelStore store(f.data_dir);
  wh::match_items(f.bom, store);  // warm the cache and the matcher index
  size_t matched = 0;
  for (auto _ : state) {
    Json results = wh::match_items(f.bom, store);
    matched = 0;
    for (const Json& r : results) matched += r["candidates"].empty() ? 0 : 1;
    benchmark::DoNotOptimize(results);
  }
  state.counters["lines"] = static_cast<double>(f.bom.size());
  state.counters["matched"] = static_cast<double>(matched);
}
BENCHMARK(BM_Match300LinesWarm)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

void BM_Match300LinesAfterChange(benchmark::State& state) {
  Fixture& f = fixture();
  wh::ExcelStore store(f.data_dir);
  for (auto _ : state) {
    state.PauseTiming();
    fs::path any = store.subcat_path("贴片电阻");
    fs::last_write_time(any, fs::file_time_type::clock::now());
    state.ResumeTiming();
    benchmark::DoNotOptimize(wh::match_items(f.bom, store));
  }
}
BENCHMARK(BM_Match300LinesAfterChange)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(3);

void BM_Prepare100Lines(benchmark::State& state) {
  Fixture& f = fixture();
  wh::ExcelStore store(f.data_dir);
  for (auto _ : state) {
    Json list = *wh::bom::get_list(f.data_dir, f.list_id);
    benchmark::DoNotOptimize(wh::bom::prepare(store, list, 1));
  }
}
BENCHMARK(BM_Prepare100Lines)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime();

// Prepare then the batch withdraw of every line (1 piece each): saves every
// touched workbook, activity entries, one snapshot and one ledger record.
void BM_PrepareAndWithdraw100Lines(benchmark::State& state) {
  Fixture& f = fixture();
  wh::ExcelStore store(f.data_dir);
  wh::stock::Target target{store, f.data_dir, [](const fs::path& p) { return p.string(); }};
  size_t subcats = 0;
  for (auto _ : state) {
    Json list = *wh::bom::get_list(f.data_dir, f.list_id);
    Json prepared = wh::bom::prepare(store, list, 1);
    Json groups = Json::object();
    for (const Json& r : prepared["results"]) {
      const Json& c = r["candidates"][0];
      groups[c["subcat"].get<std::string>()].push_back({{"row", c["row"]}, {"qty", 1}});
    }
    subcats = groups.size();
    benchmark::DoNotOptimize(wh::stock::withdraw_batch(target, groups));
  }
  state.counters["subcats"] = static_cast<double>(subcats);
}
BENCHMARK(BM_PrepareAndWithdraw100Lines)
    ->Unit(benchmark::kMillisecond)
    ->MeasureProcessCPUTime()
    ->UseRealTime()
    ->Iterations(10);

}  // namespace

BENCHMARK_MAIN();

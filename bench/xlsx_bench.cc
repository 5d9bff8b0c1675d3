// Load and save of a store-like workbook: rows of the nine item fields.
// Run: cmake -B build-bench -DQB_BENCH=ON && cmake --build build-bench --target
// xlsx_bench
//      && build-bench/xlsx_bench
// Measured (Release, 2 shared cores under load from other builds): save of
// 2,000 rows 37 ms CPU with libxlsxwriter, 4.7 ms with our writer (load
// average 9.6); load of 2,000 rows 5 ms; load of 13,700 rows 66 ms (113 ms at
// load average 9.6: see bench/README.md for the same files read alone).

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "bench_dir.h"
#include "gen_data.h"
#include "platform/xlsx.h"

namespace {

namespace fs = std::filesystem;
using qb::Json;
using qb::xlsx::Row;

std::vector<Row> store_rows(int n) {
  static const char* brands[] = {"村田", "TDK", "国巨", "风华高科", "ST", "TI", "兆易"};
  static const char* packages[] = {"0402", "0603", "0805", "1206", "SOT-23", "SOP-8", "LQFP-48"};
  std::vector<Row> rows;
  rows.push_back(
      {"名称/型号", "品牌", "封装", "数量", "库位", "子分类", "规格参数", "数据手册链接", "备注"});
  for (int i = 0; i < n; ++i) {
    rows.push_back(
        {"GRM188R61E" + std::to_string(100000 + i * 7), brands[i % 7], packages[i % 7],
         std::to_string(i % 500 + 1), "A-" + std::to_string(i % 40) + "-" + std::to_string(i % 12),
         "贴片电容", std::to_string(i % 100) + "uF ±10% 25V X5R",
         i % 3 == 0 ? Json("https://example.com/ds/" + std::to_string(i) + ".pdf") : Json(nullptr),
         i % 5 == 0 ? Json("第 " + std::to_string(i) + " 批入库") : Json("")});
  }
  return rows;
}

fs::path bench_path() {
  return fs::temp_directory_path() / ("qb-xlsx-bench-" + std::to_string(::getpid()) + ".xlsx");
}

qb::xlsx::SheetSpec store_sheet(int n) {
  qb::xlsx::SheetSpec sheet;
  sheet.title = "电容";
  sheet.rows = store_rows(n);
  sheet.col_widths = {14, 10, 10, 10, 10, 10, 12, 16, 10};
  sheet.freeze_rows = 1;
  return sheet;
}

void BM_SaveStoreWorkbook(benchmark::State& state) {
  std::vector<qb::xlsx::SheetSpec> sheets{store_sheet(static_cast<int>(state.range(0)))};
  fs::path path = bench_path();
  for (auto _ : state) qb::xlsx::write_workbook(path, sheets);
  fs::remove(path);
}
BENCHMARK(BM_SaveStoreWorkbook)->Arg(2000)->Unit(benchmark::kMillisecond);

void BM_LoadStoreWorkbook(benchmark::State& state) {
  fs::path path = bench_path();
  qb::xlsx::write_workbook(path, {store_sheet(static_cast<int>(state.range(0)))});
  for (auto _ : state) {
    auto sheet = qb::xlsx::read_sheet(path);
    benchmark::DoNotOptimize(sheet.rows.data());
  }
  fs::remove(path);
}
// 13,700 rows is about 123,000 cells, a sheet part of some 5 MB.
BENCHMARK(BM_LoadStoreWorkbook)->Arg(2000)->Arg(13700)->Unit(benchmark::kMillisecond);

// The reader alone over the 545 workbooks of the 50,000-row set, one after
// another on one thread: what the cold rebuild spends on reading, without the
// pool, the indexing and the cache.
void BM_ReadDataSet(benchmark::State& state) {
  static qb::bench::BenchDir dir("qb-xlsx-read");
  static const std::vector<fs::path> files = [] {
    qb::bench::generate_data_set(dir.path());
    std::vector<fs::path> found;
    for (const auto& e : fs::recursive_directory_iterator(dir.path())) {
      if (e.path().extension() == ".xlsx") found.push_back(e.path());
    }
    return found;
  }();
  size_t cells = 0;
  for (auto _ : state) {
    cells = 0;
    for (const auto& f : files) {
      for (const auto& row : qb::xlsx::read_sheet(f).rows) cells += row.size();
    }
  }
  state.counters["workbooks"] = static_cast<double>(files.size());
  state.counters["cells"] = static_cast<double>(cells);
}
BENCHMARK(BM_ReadDataSet)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();

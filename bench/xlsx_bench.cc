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

}  // namespace

BENCHMARK_MAIN();

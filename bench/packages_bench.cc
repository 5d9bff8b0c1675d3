// Brand aggregation and data packages on the 50,000-row data set: the brand
// list with a warm cache, the first brand list after a workbook changed (every
// workbook read again, then the scan), the scan alone on cached rows, and the
// export and merge-import (with its full backup) of the whole data set.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=ON -DQB_TESTS=OFF
//   cmake --build build-bench --target packages_bench && build-bench/packages_bench

#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <filesystem>
#include <string>

#include "bench_dir.h"
#include "gen_data.h"
#include "platform/atomic_file.h"
#include "warehouse/views/brands.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/exchange/packfile.h"

namespace fs = std::filesystem;
namespace wh = qb::warehouse;

namespace {

struct Fixture {
  qb::bench::BenchDir dir{"qb-pkg-bench"};
  fs::path root = dir.path();
  fs::path data_dir = root / "data";
  std::string package;  // the data set exported once

  Fixture() {
    fs::create_directories(data_dir);
    qb::bench::generate_data_set(data_dir);
    qb::Json exported = wh::packfile::export_package(data_dir, (root / "out").string());
    package = *qb::read_file(exported["path"].get<std::string>());
  }
};

Fixture& fixture() {
  static Fixture f;
  return f;
}

void report_rss(benchmark::State& state) {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  state.counters["maxrss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

void BM_BrandsWarm(benchmark::State& state) {
  wh::ExcelStore store(fixture().data_dir);
  size_t brands = wh::brands::aggregate(store)["brands"].size();
  for (auto _ : state) benchmark::DoNotOptimize(wh::brands::aggregate(store));
  state.counters["brands"] = static_cast<double>(brands);
}
BENCHMARK(BM_BrandsWarm)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

// A workbook is re-saved (untimed): the fingerprint differs, every workbook
// is read again, then the brands are scanned.
void BM_BrandsColdAfterChange(benchmark::State& state) {
  wh::ExcelStore store(fixture().data_dir);
  const std::string label = "磁珠";
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<wh::Row> rows = store.load(label).rows;
    store.save(label, wh::header_labels(), rows);
    state.ResumeTiming();
    benchmark::DoNotOptimize(wh::brands::aggregate(store));
  }
  report_rss(state);
}
BENCHMARK(BM_BrandsColdAfterChange)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(5);

// Only the brand cache is dropped: the scan over rows already in memory.
void BM_BrandsScanOnly(benchmark::State& state) {
  wh::ExcelStore store(fixture().data_dir);
  wh::brands::aggregate(store);
  for (auto _ : state) {
    wh::brands::invalidate(store.data_dir());
    benchmark::DoNotOptimize(wh::brands::aggregate(store));
  }
}
BENCHMARK(BM_BrandsScanOnly)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime();

void BM_ExportPackage(benchmark::State& state) {
  Fixture& f = fixture();
  for (auto _ : state) {
    benchmark::DoNotOptimize(wh::packfile::export_package(f.data_dir, (f.root / "out").string()));
  }
  state.counters["package_MiB"] = static_cast<double>(f.package.size()) / (1 << 20);
  report_rss(state);
}
BENCHMARK(BM_ExportPackage)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

// Into an empty data directory, so every row is new; the backup copies the
// (empty) directory. The second variant merges into a full copy of the data
// set, backup of all 545 workbooks included.
void import_into(benchmark::State& state, bool prefilled) {
  Fixture& f = fixture();
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    fs::path target = f.root / ("import-" + std::to_string(round++));
    fs::create_directories(target / "data");
    if (prefilled) fs::copy(f.data_dir, target / "data", fs::copy_options::recursive);
    state.ResumeTiming();
    benchmark::DoNotOptimize(wh::packfile::import_package(target / "data", f.package, target));
    state.PauseTiming();
    fs::remove_all(target);
    state.ResumeTiming();
  }
  report_rss(state);
}
void BM_ImportIntoEmpty(benchmark::State& state) { import_into(state, false); }
void BM_ImportMergeIntoFull(benchmark::State& state) { import_into(state, true); }
BENCHMARK(BM_ImportIntoEmpty)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);
BENCHMARK(BM_ImportMergeIntoFull)->Unit(benchmark::kMillisecond)->MeasureProcessCPUTime()->Iterations(3);

}  // namespace

BENCHMARK_MAIN();

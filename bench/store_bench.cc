// Workbook store timings: load and save of one 2,000-row subcategory, and
// reading every workbook of a 545-workbook, 50,000-row data set (the category
// pages and the statistics rebuild do that). Peak memory is reported too.
//
//   store_bench [--benchmark_filter=...]
// The data sets are generated into a temporary folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "bench_dir.h"
#include "gen_data.h"

namespace {

namespace fs = std::filesystem;
using qb::warehouse::ExcelStore;
using qb::warehouse::Row;

constexpr const char* BIG_LABEL = "贴片电阻";
constexpr size_t BIG_ROWS = 2000;

double max_rss_mib() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;  // KiB on Linux
}

using qb::bench::BenchDir;

BenchDir& bench_dir() {
  static BenchDir dir("qb-store-bench");
  return dir;
}

// One subcategory of BIG_ROWS rows, alone in its data directory.
const fs::path& single_dir() {
  static const fs::path dir = [] {
    fs::path d = bench_dir().path() / "single";
    ExcelStore store(d);
    qb::bench::ItemGenerator gen(qb::bench::DEFAULT_SEED);
    store.save(BIG_LABEL, qb::warehouse::header_labels(), gen.rows_for(BIG_LABEL, BIG_ROWS));
    return d;
  }();
  return dir;
}

// The full data set: every subcategory, 50,000 rows in all.
const fs::path& full_dir() {
  static const fs::path dir = [] {
    fs::path d = bench_dir().path() / "full";
    auto start = std::chrono::steady_clock::now();
    qb::bench::DataSetInfo info = qb::bench::generate_data_set(d);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::fprintf(stderr, "generated %zu workbooks, %zu rows (largest %zu) in %.1f s\n",
                 info.workbooks, info.rows, info.largest, secs);
    return d;
  }();
  return dir;
}

void report_memory(benchmark::State& state) { state.counters["maxrss_MiB"] = max_rss_mib(); }

void BM_Load2000Rows(benchmark::State& state) {
  ExcelStore store(single_dir());
  for (auto _ : state) {
    qb::warehouse::Table t = store.load(BIG_LABEL);
    if (t.rows.size() != BIG_ROWS) state.SkipWithError("wrong row count");
    benchmark::DoNotOptimize(t);
  }
  report_memory(state);
}
BENCHMARK(BM_Load2000Rows)->Unit(benchmark::kMillisecond);

void BM_Save2000Rows(benchmark::State& state) {
  ExcelStore store(single_dir());
  qb::warehouse::Table t = store.load(BIG_LABEL);
  for (auto _ : state) {
    store.save(BIG_LABEL, t.headers, t.rows);
  }
  report_memory(state);
}
BENCHMARK(BM_Save2000Rows)->Unit(benchmark::kMillisecond);

void BM_AllSubcatCounts(benchmark::State& state) {
  ExcelStore store(full_dir());
  for (auto _ : state) {
    auto counts = store.all_subcat_counts();
    size_t rows = 0;
    for (const auto& c : counts) rows += c.second;
    if (rows != 50000) state.SkipWithError("wrong total");
    benchmark::DoNotOptimize(counts);
  }
  report_memory(state);
}
BENCHMARK(BM_AllSubcatCounts)->Unit(benchmark::kMillisecond);

// Loading every subcategory and keeping all rows, as the statistics rebuild does.
void BM_LoadAllWorkbooks(benchmark::State& state) {
  ExcelStore store(full_dir());
  const auto& labels = qb::warehouse::all_subcat_labels();
  for (auto _ : state) {
    std::vector<std::vector<Row>> all;
    all.reserve(labels.size());
    size_t rows = 0;
    for (const std::string& label : labels) {
      all.push_back(store.load(label).rows);
      rows += all.back().size();
    }
    if (rows != 50000) state.SkipWithError("wrong total");
    benchmark::DoNotOptimize(all);
  }
  report_memory(state);
}
BENCHMARK(BM_LoadAllWorkbooks)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  std::printf("peak RSS (ru_maxrss): %.1f MiB\n", max_rss_mib());
  return 0;
}

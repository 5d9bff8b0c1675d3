// Import commit end to end: POST /api/import_commit of 1,000 reviewed items
// into 30 subcategories, handled in process by the service (JSON in, JSON
// out). Each subcategory already holds 200 rows; a third of the items match
// an existing row (their quantity is added), the rest are new rows. Every
// iteration starts from the same copy of the stock; copying is not timed.
//
//   import_bench [--benchmark_filter=...]
// The data sets are generated into a temporary folder that is removed at exit.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/service.h"
#include "bench_dir.h"
#include "gen_data.h"

namespace {

namespace fs = std::filesystem;
using qb::Json;
using qb::warehouse::ExcelStore;
using qb::warehouse::Row;

constexpr size_t SUBCATS = 30;
constexpr size_t ROWS_PER_SUBCAT = 200;
constexpr size_t ITEMS = 1000;

using qb::bench::BenchDir;

struct Fixture {
  BenchDir dir{"qb-import-bench"};
  fs::path stock;  // the stock every iteration starts from
  std::string body;
};

// The first SUBCATS labels with a category, each with ROWS_PER_SUBCAT rows,
// and the request body: items spread over those labels in turn.
const Fixture& fixture() {
  // Built in place: the fixture owns its temp folder and cannot be moved.
  static Fixture fx;
  static const bool ready = [] {
    fx.stock = fx.dir.path() / "stock";
    ExcelStore store(fx.stock);
    qb::bench::ItemGenerator gen(qb::bench::DEFAULT_SEED);
    std::vector<std::pair<std::string, std::vector<Row>>> tables;
    for (const std::string& label : qb::warehouse::all_subcat_labels()) {
      if (tables.size() == SUBCATS) break;
      tables.emplace_back(label, gen.rows_for(label, ROWS_PER_SUBCAT));
      store.save(label, qb::warehouse::header_labels(), tables.back().second);
    }
    Json items = Json::array();
    for (size_t i = 0; i < ITEMS; ++i) {
      const auto& [label, rows] = tables[i % tables.size()];
      Row row = i % 3 == 0 ? rows[(i / SUBCATS) % rows.size()] : gen.rows_for(label, 1)[0];
      items.push_back(Json{{"name", row[0]},
                           {"brand", row[1]},
                           {"package", row[2]},
                           {"qty", std::to_string(1 + i % 50)},
                           {"spec", row[6]},
                           {"cat_key", qb::warehouse::primary_owner(label).value()},
                           {"subcat", label},
                           {"raw", "bench line " + std::to_string(i)}});
    }
    fx.body = qb::dump_json(Json{{"items", items}});
    return true;
  }();
  (void)ready;
  return fx;
}

void BM_ImportCommit1000Items30Subcats(benchmark::State& state) {
  const Fixture& fx = fixture();
  fs::path app_dir = fx.dir.path() / "app";
  qb::app::ServiceConfig config;
  config.app_dir = app_dir;
  config.res_dir = app_dir;
  qb::app::Service service(config);
  for (auto _ : state) {
    state.PauseTiming();
    fs::remove_all(app_dir);
    fs::create_directories(app_dir);
    fs::copy(fx.stock, app_dir / "data", fs::copy_options::recursive);
    qb::app::Request req;
    req.method = "POST";
    req.path = "/api/import_commit";
    req.headers.emplace("Host", "127.0.0.1:5000");
    req.body = fx.body;
    state.ResumeTiming();
    qb::app::Response r = service.handle(std::move(req));
    if (r.status != 200) {
      state.SkipWithError(r.body.c_str());
      break;
    }
  }
  state.counters["items"] = ITEMS;
}
BENCHMARK(BM_ImportCommit1000Items30Subcats)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();

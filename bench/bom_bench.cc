// BOM work on the 50,000-row data set: matching a 300-line BOM with a warm
// statistics cache (the matcher's parsed values and name keys are kept in the
// cache entry), the first match after a workbook changed (cache and matcher
// index rebuilt), and preparing and withdrawing a saved 100-line list.
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=ON -DQB_TESTS=OFF
//   cmake --build build-bench --target bom_bench && build-bench/bom_bench
//
// And how right the matcher is: a BOM set written by hand in the spellings of
// EDA tools and people (bench/corpus/bom_lines.tsv) against a hand-written
// stock of common parts (bench/corpus/bom_stock.tsv), with the right row, the
// acceptable substitutes or "none" beside each line:
//   bom_bench --accuracy [--show-unseen]
// A top suggestion is wrong when it is pre-selected and not the right row, or
// when it is neither the right row nor an acceptable substitute (another kind,
// another value, another part). QB_BOM_CORPUS overrides the corpus folder.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "gen_data.h"
#include "platform/json.h"
#include "warehouse/intake/line_readers.h"
#include "warehouse/bom/bom_line.h"
#include "warehouse/bom/bom_lists.h"
#include "warehouse/store/config.h"
#include "warehouse/store/excel_store.h"
#include "warehouse/store/quantity.h"
#include "warehouse/views/stats.h"
#include "warehouse/views/stats_internal.h"
#include "warehouse/stock/stock_moves.h"
#include "warehouse/bom/withdraw_match.h"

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
    auto rows = wh::cached_stats_rows(store);

    // Every 150th stock row as a BOM line with a designator of its kind:
    // passives by value with their category, the rest by part number. Every
    // third line asks for what the stock does not hold (a value of no row,
    // 5.6 of any unit, or a part number with another ending), since lines
    // that match nothing are the matcher's longest path.
    size_t seen = 0;
    for (const auto& [label, label_rows] : *rows) {
      std::string owner = wh::primary_owner(label).value_or("");
      for (wh::RowView row : label_rows) {
        if (seen++ % 150 != 0 || bom.size() == 300) continue;
        std::string name = row[0].get<std::string>();
        bool passive = owner == "capacitor" || owner == "resistor" || owner == "inductor";
        bool missing = bom.size() % 3 == 0;
        if (missing && passive) {
          name = "5.6" + name.substr(name.find_first_not_of("0123456789."));
        } else if (missing) {
          name += "QZ";
        }
        std::string letter = owner == "capacitor"  ? "C"
                             : owner == "resistor" ? "R"
                             : owner == "inductor" ? "L"
                                                   : "U";
        std::string ref = letter + std::to_string(bom.size() + 1);
        bom.push_back(Json{{"name", name},
                           {"package", row[2]},
                           {"qty", "2"},
                           {"raw", ref + " " + name},
                           {"cat_key", passive ? Json(owner) : Json(nullptr)}});
      }
    }

    // A 100-line list bound to rows with plenty of stock.
    Json entries = Json::array();
    for (const auto& [label, label_rows] : *rows) {
      for (size_t r = 0; r < label_rows.size() && entries.size() < 100; r += 40) {
        if (wh::quantity::parse_qty(label_rows[r][3]) < 1000) continue;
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
  wh::stock::Target target{store, [](const fs::path& p) { return p.string(); }};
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

// --- accuracy on the hand-written BOM set -----------------------------------

fs::path corpus_dir() {
  if (const char* env = std::getenv("QB_BOM_CORPUS")) return env;
  return fs::path(__FILE__).parent_path() / "corpus";
}

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t pos; (pos = s.find(sep, from)) != std::string::npos; from = pos + 1) {
    out.push_back(s.substr(from, pos - from));
  }
  out.push_back(s.substr(from));
  return out;
}

// The data lines of a TSV file of the corpus (comment lines start with #).
std::vector<std::vector<std::string>> read_tsv(const std::string& name, size_t columns) {
  std::ifstream in(corpus_dir() / name);
  if (!in) {
    std::fprintf(stderr, "cannot read %s\n", (corpus_dir() / name).c_str());
    std::exit(2);
  }
  std::vector<std::vector<std::string>> out;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::vector<std::string> f = split(line, '\t');
    if (f.size() != columns) {
      std::fprintf(stderr, "%s: %zu fields, not %zu: %s\n", name.c_str(), f.size(), columns,
                   line.c_str());
      std::exit(2);
    }
    out.push_back(std::move(f));
  }
  return out;
}

struct Expectation {
  std::string row;             // the right row, "" when none is the part
  std::set<std::string> subs;  // acceptable substitutes
};

Expectation expectation_of(const std::string& text) {
  Expectation e;
  if (text == "none") return e;
  std::string rest = text;
  if (rest[0] != '~') {
    size_t semi = rest.find(';');
    e.row = rest.substr(0, semi);
    rest = semi == std::string::npos ? "" : rest.substr(semi + 1);
  }
  if (!rest.empty() && rest[0] == '~') {
    for (const std::string& id : split(rest.substr(1), ',')) e.subs.insert(id);
  }
  return e;
}

// The item the intake gives for a line of these columns: passives (by their
// designator) named by their value with the maker part number in the spec,
// other parts by the maker part number, else the value; the footprint in the
// package table's spelling, as the intake writes it; the whole line as raw.
Json item_of(const std::vector<std::string>& f) {
  const std::string &refs = f[1], &value = f[2], &footprint = f[3], &mpn = f[4], &maker = f[5],
                    &supplier = f[6], &cat = f[7];
  wh::PartKind kind = wh::kind_of_designator(refs);
  bool by_value = wh::value_kind_of_part(kind).has_value();
  bool crystal =
      kind == wh::PartKind::kCrystal || wh::intake::crystal_context(value + " " + footprint);
  std::string package = footprint;
  if (auto p = wh::intake::find_package(footprint, crystal)) package = p->name;
  std::string raw;
  for (const std::string* part : {&refs, &value, &footprint, &mpn, &maker, &supplier}) {
    if (part->empty()) continue;
    if (!raw.empty()) raw += ' ';
    raw += *part;
  }
  return Json{{"name", by_value || mpn.empty() ? value : mpn},
              {"brand", maker},
              {"package", package},
              {"qty", "1"},
              {"spec", by_value      ? mpn
                       : mpn.empty() ? ""
                                     : value},
              {"cat_key", cat.empty() ? Json(nullptr) : Json(cat)},
              {"raw", raw}};
}

struct Tally {
  size_t lines = 0, exact_expected = 0, exact_found = 0, wrong_top = 0, sub_expected = 0,
         sub_found = 0, none_expected = 0, none_clean = 0;
  void add(const Tally& t) {
    lines += t.lines;
    exact_expected += t.exact_expected;
    exact_found += t.exact_found;
    wrong_top += t.wrong_top;
    sub_expected += t.sub_expected;
    sub_found += t.sub_found;
    none_expected += t.none_expected;
    none_clean += t.none_clean;
  }
};

double percent(size_t a, size_t b) {
  return b == 0 ? 100.0 : 100.0 * static_cast<double>(a) / static_cast<double>(b);
}

int run_accuracy(bool show_unseen) {
  // The stock, filed in taxonomy order as the store lists it.
  std::map<std::string, std::vector<wh::Row>> by_label;
  std::map<std::pair<std::string, size_t>, std::string> id_of;  // (label, row) -> id
  for (const auto& f : read_tsv("bom_stock.tsv", 7)) {
    if (!wh::primary_owner(f[1])) {
      std::fprintf(stderr, "unknown subcategory %s\n", f[1].c_str());
      return 2;
    }
    std::vector<wh::Row>& rows = by_label[f[1]];
    id_of[{f[1], rows.size()}] = f[0];
    rows.push_back(wh::Row{f[2], f[3], f[4], f[5], "A1", f[1], f[6], "", ""});
  }
  wh::RowsByLabel stock;
  for (const wh::Category& category : wh::CATEGORIES) {
    for (std::string_view label : category.subcats) {
      auto found = by_label.find(std::string(label));
      if (found == by_label.end()) continue;
      stock.emplace_back(found->first, found->second);
      by_label.erase(found);  // a label shared by two categories comes once
    }
  }
  auto index = wh::build_match_index(stock);

  auto lines = read_tsv("bom_lines.tsv", 10);
  Json items = Json::array();
  for (const auto& f : lines) items.push_back(item_of(f));
  Json results = wh::match_items(items, *index);

  std::map<std::string, Tally> by_group;
  std::vector<std::string> misses;
  for (size_t i = 0; i < lines.size(); ++i) {
    const auto& f = lines[i];
    bool unseen = f[9] == "unseen";
    Expectation want = expectation_of(f[8]);
    const Json& candidates = results[i]["candidates"];
    std::string top_id, top_type;
    if (!candidates.empty()) {
      top_id =
          id_of[{candidates[0]["subcat"].get<std::string>(), candidates[0]["row"].get<size_t>()}];
      top_type = candidates[0]["match_type"].get<std::string>();
    }
    Tally t;
    t.lines = 1;
    bool wrong = false, miss = false;
    if (!top_id.empty()) {
      bool right = top_id == want.row;
      bool acceptable = want.subs.count(top_id) > 0;
      wrong = (!right && !acceptable) || (top_type == "exact" && !right);
    }
    if (!want.row.empty()) {
      t.exact_expected = 1;
      t.exact_found = top_id == want.row && top_type == "exact";
      miss = !t.exact_found;
    } else if (!want.subs.empty()) {
      t.sub_expected = 1;
      t.sub_found = want.subs.count(top_id) > 0;
    } else {
      t.none_expected = 1;
      t.none_clean = candidates.empty();
    }
    t.wrong_top = wrong;
    by_group[f[0] + (unseen ? " (unseen)" : "")].add(t);
    by_group[unseen ? "~ unseen half" : "~ seen half"].add(t);
    if ((wrong || miss) && (!unseen || show_unseen)) {
      misses.push_back(std::string(wrong ? "WRONG " : "miss  ") + f[0] + " " + f[1] + " | " + f[2] +
                       " | " + f[3] + " | " + f[4] + "  expected " + f[8] + ", top " +
                       (top_id.empty() ? "-" : top_id + " " + top_type) + "  [" +
                       results[i]["line"]["kind"].get<std::string>() +
                       "] name=" + items[i]["name"].get<std::string>() +
                       " pkg=" + items[i]["package"].get<std::string>());
    }
  }
  std::printf("%-20s %6s %16s %10s %12s %11s\n", "group", "lines", "exact found", "wrong top",
              "substitutes", "none clean");
  for (const auto& [group, t] : by_group) {
    std::printf("%-20s %6zu %4zu/%-3zu %6.1f%% %10zu %8zu/%-3zu %7zu/%-3zu\n", group.c_str(),
                t.lines, t.exact_found, t.exact_expected, percent(t.exact_found, t.exact_expected),
                t.wrong_top, t.sub_found, t.sub_expected, t.none_clean, t.none_expected);
  }
  for (const std::string& m : misses) std::printf("%s\n", m.c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    if (std::string_view(argv[i]) == "--accuracy") {
      return run_accuracy(i + 1 < argc && std::string_view(argv[i + 1]) == "--show-unseen");
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

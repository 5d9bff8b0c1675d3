// Table intake without AI: per layout of tests/fixtures/layouts, the share of
// part lines read fully right (name, package, quantity, and the maker part
// number, supplier number and designators kept visible), on the seen and the
// unseen half of expected.tsv; and the speed of reading a BOM CSV.
//
//   layouts_bench --accuracy [--show-unseen]   per layout and half, misses of
//                                              the seen half (or of both)
//   layouts_bench [--benchmark_filter=...]     rows per second: a 2,000-line
//                                              BOM CSV from bytes to items,
//                                              and each layout file
// QB_LAYOUTS overrides the corpus folder.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "warehouse/intake/table_intake.h"
#include "warehouse/intake/table_reader.h"

namespace {

namespace fs = std::filesystem;
using namespace qb::warehouse::intake;

// Without the override, the folder is found from this source file's path as the compiler recorded
// it: two parent steps lead from bench/layouts_bench.cc to the root that holds tests. If the build
// passes a relative path, the result depends on the working directory.
fs::path corpus_dir() {
  if (const char* env = std::getenv("QB_LAYOUTS")) return env;
  return fs::path(__FILE__).parent_path().parent_path() / "tests" / "fixtures" / "layouts";
}

// Binary mode hands decode_text the file's bytes unchanged, line endings included. A file that
// cannot be opened gives an empty string, not an error.
std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Empty fields are kept, so n separators always give n + 1 parts: "a;;b" becomes "a", "", "b", and
// an empty string becomes one empty part. The column count check in run_accuracy depends on this.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t pos; (pos = s.find(sep, from)) != std::string::npos; from = pos + 1)
    out.push_back(s.substr(from, pos - from));
  out.push_back(s.substr(from));
  return out;
}

// One row of expected.tsv. The line number must count as read_table's item_lines do, since the two
// are matched by equality. A name of "-" means the line must give no item.
struct Expected {
  size_t line = 0;
  std::string name, package, qty;
  std::vector<std::string> keep;
  bool unseen = false;
};

struct Tally {
  size_t lines = 0, right = 0;
  void print(const std::string& label) const {
    std::printf("| %-26s | %5zu | %6.1f |\n", label.c_str(), lines,
                lines ? 100.0 * static_cast<double>(right) / static_cast<double>(lines) : 0.0);
  }
};

// Groups the expectations by file so that each file is read once, then scores every expected line
// against the item read from that line. Items on lines that expected.tsv does not list are not
// scored.
int run_accuracy(bool show_unseen) {
  std::map<std::string, std::vector<Expected>> by_file;
  std::ifstream in(corpus_dir() / "expected.tsv");
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    auto f = split(line, '\t');
    // Columns in order: file, line, name, package, quantity, texts to keep separated by ";", half.
    // Rows with any other column count are left out of the totals.
    if (f.size() != 7) continue;
    Expected e{std::stoul(f[1]), f[2], f[3], f[4], {}, f[6] == "unseen"};
    // An empty column still splits into one empty part, which is dropped here.
    for (const auto& k : split(f[5], ';'))
      if (!k.empty()) e.keep.push_back(k);
    by_file[f[0]].push_back(e);
  }
  // Index 0 is the seen half and 1 the unseen one, so the bool e.unseen serves directly as the
  // index.
  std::map<std::string, Tally> per_layout[2];
  Tally halves[2];
  std::ostringstream misses;
  for (const auto& [file, lines] : by_file) {
    std::map<size_t, ParsedItem> items;
    // Kept apart from items being empty: in a file whose layout is not detected, a "-" line must
    // not count as right just because nothing was read.
    bool recognised = false;
    try {
      DelimitedTable table = read_delimited(decode_text(slurp(corpus_dir() / file)));
      if (auto layout = detect_layout(table.rows)) {
        recognised = true;
        TableRead read = read_table(table.rows, table.lines, *layout);
        // items and item_lines run in parallel. If two items name the same line, the later one
        // replaces the earlier.
        for (size_t i = 0; i < read.items.size(); ++i) items[read.item_lines[i]] = read.items[i];
      }
    } catch (const std::exception& e) {
      misses << "  " << file << ": " << e.what() << "\n";
    }
    for (const Expected& e : lines) {
      auto it = items.find(e.line);
      bool right;
      std::string got;
      if (e.name == "-") {
        right = recognised && it == items.end();
        if (!right) got = "want no item";
      } else if (it == items.end()) {
        right = false;
        got = recognised ? "no item" : "layout not recognised";
      } else {
        const ParsedItem& item = it->second;
        // The kept texts may turn up in any of these fields, so they are searched for in one
        // joined string. The separators stop a match from forming across two neighbouring fields.
        std::string visible = item.name + " | " + item.brand + " | " + item.spec + " | " +
                              item.note + " | " + item.location;
        // Name, package and quantity must match exactly, while each kept text need only occur
        // somewhere in the joined string.
        right = item.name == e.name && item.package == e.package && item.qty == e.qty;
        for (const auto& k : e.keep) right = right && visible.find(k) != std::string::npos;
        got = "want " + e.name + " | " + e.package + " | " + e.qty + "\n      got  " + item.name +
              " | " + item.package + " | " + item.qty + " | " + visible;
      }
      Tally& t = per_layout[e.unseen][file];
      ++t.lines;
      t.right += right;
      ++halves[e.unseen].lines;
      halves[e.unseen].right += right;
      // Hidden misses of the unseen half still count in the totals above; only their details are
      // held back.
      if (!right && (!e.unseen || show_unseen))
        misses << "  " << file << ":" << e.line << (e.unseen ? " (unseen)" : "") << "  " << got
               << "\n";
    }
  }
  std::printf("| %-26s | %5s | %6s |\n|---|---:|---:|\n", "layout", "lines", "right");
  for (int half : {0, 1}) {
    for (const auto& [file, t] : per_layout[half]) t.print(file + (half ? " (unseen)" : ""));
    halves[half].print(half ? "all unseen" : "all seen");
  }
  std::printf("\n(percent of lines fully right)\nmisses%s:\n%s",
              show_unseen ? "" : " (seen half only)", misses.str().c_str());
  return 0;
}

// A grouped EDA export of 2,000 lines, as KiCad writes it.
std::string bom_csv(size_t lines) {
  // The three tables are parallel: entry k of each describes the same part, so they must keep the
  // same length, which is also the 8 in i % 8.
  static const char* VALUES[] = {"100nF", "10k",         "4.7uF", "1k",
                                 "22pF",  "AMS1117-3.3", "SS34",  "STM32F103C8T6"};
  static const char* FOOTPRINTS[] = {"Capacitor_SMD:C_0603_1608Metric",
                                     "Resistor_SMD:R_0603_1608Metric",
                                     "Capacitor_SMD:C_0805_2012Metric",
                                     "Resistor_SMD:R_0402_1005Metric",
                                     "Capacitor_SMD:C_0402_1005Metric",
                                     "Package_TO_SOT_SMD:SOT-223-3_TabPin2",
                                     "Diode_SMD:D_SMA",
                                     "Package_QFP:LQFP-48_7x7mm_P0.5mm"};
  static const char* REFS[] = {"C", "R", "C", "R", "C", "U", "D", "U"};
  std::string out = "\"Reference\",\"Value\",\"Datasheet\",\"Footprint\",\"Qty\",\"DNP\"\n";
  for (size_t i = 0; i < lines; ++i) {
    size_t k = i % 8;
    // For i = 1 this writes "R2,R5002","10k","~","Resistor_SMD:R_0603_1608Metric","2","". The two
    // references agree with the quantity of 2, and the 5001 offset keeps them distinct up to 5,000
    // lines. Every 50th line, from the first, is marked DNP.
    out += "\"" + std::string(REFS[k]) + std::to_string(i + 1) + "," + REFS[k] +
           std::to_string(i + 5001) + "\",\"" + VALUES[k] + "\",\"~\",\"" + FOOTPRINTS[k] +
           "\",\"2\",\"" + (i % 50 == 0 ? "DNP" : "") + "\"\n";
  }
  return out;
}

void BM_BomCsv2000(benchmark::State& state) {
  const std::string bytes = bom_csv(2000);
  size_t rows = 0;
  for (auto _ : state) {
    DelimitedTable table = read_delimited(decode_text(bytes));
    auto layout = detect_layout(table.rows);
    TableRead read = read_table(table.rows, table.lines, *layout);
    benchmark::DoNotOptimize(read);
    // Summed over all iterations, because kIsRate divides the total by the measured time of the
    // whole run.
    rows += read.rows;
  }
  state.counters["rows_per_s"] =
      benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_BomCsv2000)->Unit(benchmark::kMillisecond);

// Each layout file from bytes to items, in data lines per second.
void register_layout_benchmarks() {
  std::ifstream in(corpus_dir() / "expected.tsv");
  std::vector<std::string> files;
  for (std::string line; std::getline(in, line);) {
    if (line.empty() || line[0] == '#') continue;
    std::string file = line.substr(0, line.find('\t'));
    // Only neighbouring repeats are dropped, so the rows of one file must stand together in
    // expected.tsv, or its benchmark is registered twice.
    if (files.empty() || files.back() != file) files.push_back(file);
  }
  for (const std::string& file : files) {
    // The file name is captured by value because the lambda runs later, from
    // RunSpecifiedBenchmarks, when the files vector is gone.
    benchmark::RegisterBenchmark(("BM_Layout/" + file).c_str(), [file](benchmark::State& state) {
      // Read before the loop, so disk access stays out of the timing.
      const std::string bytes = slurp(corpus_dir() / file);
      size_t rows = 0;
      for (auto _ : state) {
        DelimitedTable table = read_delimited(decode_text(bytes));
        auto layout = detect_layout(table.rows);
        if (!layout) {
          state.SkipWithError("layout not recognised");
          return;
        }
        TableRead read = read_table(table.rows, table.lines, *layout);
        benchmark::DoNotOptimize(read);
        rows += read.rows;
      }
      state.counters["lines_per_s"] =
          benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsRate);
    })->Unit(benchmark::kMicrosecond);
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Handled before benchmark::Initialize, since --accuracy is not a flag of the library and would
  // be reported as unrecognised. --show-unseen counts only directly after it.
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--accuracy")
      return run_accuracy(i + 1 < argc && std::string_view(argv[i + 1]) == "--show-unseen");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  // These benchmarks are named from expected.tsv at run time, so they must be registered before
  // the run starts for --benchmark_filter to find them.
  register_layout_benchmarks();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

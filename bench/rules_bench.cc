// Rule-parser throughput and accuracy over a corpus of real-looking label,
// BOM and OCR lines (bench/corpus/rule_lines.tsv: line, then the name,
// quantity, package and category key a careful reader expects, all four empty
// when the line must give no item; then the group and the half).
//
//   rules_bench [--benchmark_filter=...]   lines per second on one thread
//   rules_bench --accuracy                 share of lines parsed right per
//                                          group and half, with the misses of
//                                          the seen half (--show-unseen: all)
// QB_RULE_CORPUS overrides the corpus path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "warehouse/intake/rules.h"

namespace {

namespace fs = std::filesystem;
using qb::warehouse::intake::ParsedItem;
using qb::warehouse::intake::RuleParser;

struct CorpusLine {
  std::string line;
  std::string name, qty, package, cat_key;
  std::string group;    // bag, bom, order, ocr, edge
  bool unseen = false;  // kept aside while the rules were tuned
  bool expects_nothing() const {
    return name.empty() && qty.empty() && package.empty() && cat_key.empty();
  }
};

fs::path corpus_path() {
  if (const char* env = std::getenv("QB_RULE_CORPUS")) return env;
  return fs::path(__FILE__).parent_path() / "corpus" / "rule_lines.tsv";
}

std::vector<std::string> split_tabs(const std::string& s) {
  std::vector<std::string> out;
  size_t from = 0;
  for (size_t pos; (pos = s.find('\t', from)) != std::string::npos; from = pos + 1)
    out.push_back(s.substr(from, pos - from));
  out.push_back(s.substr(from));
  return out;
}

const std::vector<CorpusLine>& corpus() {
  static const std::vector<CorpusLine> lines = [] {
    std::ifstream in(corpus_path());
    if (!in) {
      std::fprintf(stderr, "cannot read %s\n", corpus_path().c_str());
      std::exit(2);
    }
    std::vector<CorpusLine> out;
    for (std::string row; std::getline(in, row);) {
      if (row.empty() || row[0] == '#') continue;
      auto f = split_tabs(row);
      f.resize(7);
      out.push_back({f[0], f[1], f[2], f[3], f[4], f[5], f[6] == "unseen"});
    }
    return out;
  }();
  return lines;
}

// Spelling differences a reader would not call a different answer: letter
// case, spaces, µ and the ohm sign for names ("10K" on a resistor is 10 kΩ); hyphens and a
// bracketed alias for packages
// ("SMA(DO-214AC)" is "SMA").
// Built in one pass: GCC 12 reports a false -Wrestrict on string::replace
// here under the sanitizers.
std::string norm_name(std::string_view s) {
  const std::string low = qb::text::lower(s);
  std::string_view in = low;
  std::string out;
  while (!in.empty()) {
    if (in.starts_with("µ")) {
      out += 'u';
      in.remove_prefix(std::string_view("µ").size());
    } else if (in.starts_with("ω") || in.starts_with("ohm")) {
      in.remove_prefix(in.starts_with("ohm") ? 3 : std::string_view("ω").size());
    } else {
      if (in.front() != ' ') out += in.front();
      in.remove_prefix(1);
    }
  }
  return out;
}

std::string norm_package(std::string_view s) {
  std::string t(s.substr(0, s.find('(')));
  std::string out;
  for (char c : t) {
    if (c == '-' || c == ' ') continue;
    out += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
  }
  return out;
}

struct Tally {
  size_t lines = 0, right = 0, name = 0, qty = 0, package = 0, category = 0;
  void add(bool n, bool q, bool p, bool k) {
    ++lines;
    right += n && q && p && k, name += n, qty += q, package += p, category += k;
  }
  void print(const std::string& label) const {
    auto pct = [&](size_t k) { return lines ? 100.0 * static_cast<double>(k) / lines : 0.0; };
    std::printf("| %-14s | %5zu | %5.1f | %5.1f | %5.1f | %5.1f | %5.1f |\n", label.c_str(), lines,
                pct(right), pct(name), pct(qty), pct(package), pct(category));
  }
};

// Misses of the unseen lines stay hidden unless asked for, so that tuning
// against the printed misses never sees them.
int run_accuracy(bool show_unseen) {
  const auto& lines = corpus();
  std::map<std::string, Tally> by_group[2];
  Tally by_half[2];
  std::ostringstream misses;
  for (const auto& c : lines) {
    RuleParser parser;
    parser.ocr = c.group == "ocr";  // as the photo path marks its text
    auto items = parser.parse_text(c.line);
    bool n, q, p, k;
    std::string got;
    if (c.expects_nothing()) {
      n = q = p = k = items.empty();
      if (!items.empty()) got = "want no item, got " + items[0].name;
    } else if (items.empty()) {
      n = q = p = k = false;
      got = "want " + c.name + " | " + c.qty + " | " + c.package + " | " + c.cat_key +
            ", got no item";
    } else {
      const ParsedItem& it = items[0];
      std::string cat = it.cat_key.value_or("");
      n = norm_name(it.name) == norm_name(c.name);
      q = it.qty == c.qty;
      p = norm_package(it.package) == norm_package(c.package);
      k = cat == c.cat_key && items.size() == 1;
      got = "want " + c.name + " | " + c.qty + " | " + c.package + " | " + c.cat_key +
            "\n      got  " + it.name + " | " + it.qty + " | " + it.package + " | " + cat +
            (items.size() > 1 ? " (+ more items)" : "");
    }
    by_group[c.unseen][c.group].add(n, q, p, k);
    by_half[c.unseen].add(n, q, p, k);
    if (!(n && q && p && k) && (!c.unseen || show_unseen))
      misses << "  [" << c.group << (c.unseen ? ", unseen" : "") << "] " << c.line << "\n      "
             << got << "\n";
  }
  std::printf("corpus: %zu lines (%s)\n\n", lines.size(), corpus_path().c_str());
  std::printf("| %-14s | %5s | %5s | %5s | %5s | %5s | %5s |\n", "group", "lines", "right", "name",
              "qty", "pkg", "cat");
  std::printf("|---|---:|---:|---:|---:|---:|---:|\n");
  for (int half : {0, 1}) {
    for (const auto& [group, t] : by_group[half]) t.print(group + (half ? " (unseen)" : ""));
    by_half[half].print(half ? "all unseen" : "all seen");
  }
  std::printf("\n(percent of lines; right = name, qty, package and category all right)\n");
  std::printf("misses%s:\n%s", show_unseen ? "" : " (seen half only)", misses.str().c_str());
  return 0;
}

// One parse_line per corpus line, as the spreadsheet reader calls it.
void BM_ParseLine(benchmark::State& state) {
  const auto& lines = corpus();
  size_t n = 0;
  for (auto _ : state) {
    RuleParser parser;
    for (const auto& c : lines) {
      parser.ocr = c.group == "ocr";
      auto item = parser.parse_line(c.line);
      benchmark::DoNotOptimize(item);
    }
    n += lines.size();
  }
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseLine)->Unit(benchmark::kMillisecond);

// The whole corpus as one pasted text, with the list passes.
void BM_ParseText(benchmark::State& state) {
  std::string text;
  for (const auto& c : corpus()) text += c.line + "\n";
  size_t n = 0;
  for (auto _ : state) {
    RuleParser parser;
    auto items = parser.parse_text(text);
    benchmark::DoNotOptimize(items);
    n += corpus().size();
  }
  state.counters["lines_per_s"] =
      benchmark::Counter(static_cast<double>(n), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ParseText)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i)
    if (std::string_view(argv[i]) == "--accuracy")
      return run_accuracy(i + 1 < argc && std::string_view(argv[i + 1]) == "--show-unseen");
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

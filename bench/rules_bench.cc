// Rule-parser throughput and accuracy over a corpus of real-looking label,
// BOM and OCR lines (bench/corpus/rule_lines.tsv: line, then the name,
// quantity, package and category key a careful reader expects; all four empty
// when the line must give no item).
//
//   rules_bench [--benchmark_filter=...]   lines per second on one thread
//   rules_bench --accuracy                 share of lines parsed fully right,
//                                          with every miss
// QB_RULE_CORPUS overrides the corpus path.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "platform/text.h"
#include "warehouse/batch_import/rules.h"

namespace {

namespace fs = std::filesystem;
using qb::warehouse::ParsedItem;
using qb::warehouse::RuleParser;

struct CorpusLine {
  std::string line;
  std::string name, qty, package, cat_key;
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
      f.resize(5);
      out.push_back({f[0], f[1], f[2], f[3], f[4]});
    }
    return out;
  }();
  return lines;
}

// Spelling differences a reader would not call a different answer: letter
// case, spaces and µ for names; hyphens and a bracketed alias for packages
// ("SMA(DO-214AC)" is "SMA").
std::string norm_name(std::string_view s) {
  std::string out;
  for (char c : qb::text::lower(s))
    if (c != ' ') out += c;
  size_t pos;
  while ((pos = out.find("µ")) != std::string::npos) out.replace(pos, std::string("µ").size(), "u");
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

int run_accuracy() {
  const auto& lines = corpus();
  size_t right = 0, name_ok = 0, qty_ok = 0, pkg_ok = 0, cat_ok = 0;
  std::ostringstream misses;
  for (const auto& c : lines) {
    RuleParser parser;
    auto items = parser.parse_text(c.line);
    if (c.expects_nothing()) {
      if (items.empty()) {
        ++right, ++name_ok, ++qty_ok, ++pkg_ok, ++cat_ok;
      } else {
        misses << "  " << c.line << "\n      want no item, got " << items[0].name << "\n";
      }
      continue;
    }
    if (items.empty()) {
      misses << "  " << c.line << "\n      want " << c.name << " | " << c.qty << " | " << c.package
             << " | " << c.cat_key << ", got no item\n";
      continue;
    }
    const ParsedItem& it = items[0];
    std::string cat = it.cat_key.value_or("");
    bool n = norm_name(it.name) == norm_name(c.name);
    bool q = it.qty == c.qty;
    bool p = norm_package(it.package) == norm_package(c.package);
    bool k = cat == c.cat_key;
    name_ok += n, qty_ok += q, pkg_ok += p, cat_ok += k;
    if (n && q && p && k && items.size() == 1) {
      ++right;
      continue;
    }
    misses << "  " << c.line << "\n      want " << c.name << " | " << c.qty << " | " << c.package
           << " | " << c.cat_key << "\n      got  " << it.name << " | " << it.qty << " | "
           << it.package << " | " << cat << (items.size() > 1 ? " (+ more items)" : "") << "  [";
    if (!n) misses << " name";
    if (!q) misses << " qty";
    if (!p) misses << " package";
    if (!k) misses << " category";
    misses << " ]\n";
  }
  auto pct = [&](size_t k) { return 100.0 * static_cast<double>(k) / lines.size(); };
  std::printf("corpus: %zu lines (%s)\n", lines.size(), corpus_path().c_str());
  std::printf("fully right: %zu (%.1f %%)\n", right, pct(right));
  std::printf(
      "name right: %zu (%.1f %%), qty: %zu (%.1f %%), package: %zu (%.1f %%), "
      "category: %zu (%.1f %%)\n",
      name_ok, pct(name_ok), qty_ok, pct(qty_ok), pkg_ok, pct(pkg_ok), cat_ok, pct(cat_ok));
  std::printf("misses:\n%s", misses.str().c_str());
  return 0;
}

// One parse_line per corpus line, as the spreadsheet reader calls it.
void BM_ParseLine(benchmark::State& state) {
  const auto& lines = corpus();
  size_t n = 0;
  for (auto _ : state) {
    RuleParser parser;
    for (const auto& c : lines) {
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
    if (std::string_view(argv[i]) == "--accuracy") return run_accuracy();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}

// Photo intake on the generated label corpus (tests/fixtures/labels/generate.sh): time per photo,
// batch throughput with 1, 2 and 4 workers, and how much of each label is read right offline
// (recognition, the offline label heuristics and the bag codes; no AI service).
//
// usage: ocr_bench CORPUS_DIR      (run with OMP_THREAD_LIMIT=1, as the program itself does)

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "platform/json.h"
#include "platform/ocr_engine.h"
#include "platform/ordered_pool.h"
#include "warehouse/intake/ocr_labels.h"

namespace {

namespace fs = std::filesystem;
using namespace qb;
using Clock = std::chrono::steady_clock;

struct Label {
  std::string id;
  std::string bytes;
  Json expected;
};

std::string slurp(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// CPU seconds of this thread: on a shared machine the fairer figure for one photo.
double thread_cpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}
double process_cpu() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds_since(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The item the offline path makes of one photo, or an empty one.
warehouse::intake::ParsedItem offline_item(const OcrResult& r) {
  std::string text;
  for (const std::string& line : r.lines) text += (text.empty() ? "" : "\n") + line;
  std::vector<warehouse::intake::ParsedItem> items;
  if (auto item = warehouse::intake::fast_ocr_passive_item("图1", text)) {
    items.push_back(*item);
  } else if (auto semi = warehouse::intake::fast_ocr_semiconductor_item("图1", text)) {
    items.push_back(*semi);
  }
  warehouse::intake::apply_bag_codes(items, {{"图1", r.codes}});
  return items.empty() ? warehouse::intake::ParsedItem{} : items[0];
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: ocr_bench CORPUS_DIR\n");
    return 2;
  }
  std::vector<Label> labels;
  for (const auto& e : fs::directory_iterator(argv[1])) {
    if (e.path().extension() != ".jpg") continue;
    fs::path json = e.path();
    json.replace_extension(".json");
    labels.push_back({e.path().stem().string(), slurp(e.path()), Json::parse(slurp(json))});
  }
  std::sort(labels.begin(), labels.end(), [](auto& a, auto& b) { return a.id < b.id; });
  if (labels.empty()) return 1;

  OcrEngine engine({fs::path()}, 4);
  engine.recognize(labels[0].bytes);  // warm: models paged in

  std::vector<double> times;
  std::vector<double> cpu_times;
  int fields_right = 0, fields_total = 0, images_right = 0, codes_in = 0, codes_read = 0;
  for (const Label& l : labels) {
    auto t0 = Clock::now();
    double c0 = thread_cpu();
    OcrResult r = engine.recognize(l.bytes);
    times.push_back(seconds_since(t0));
    cpu_times.push_back(thread_cpu() - c0);
    warehouse::intake::ParsedItem item = offline_item(r);
    const Json& want = l.expected["item"];
    std::map<std::string, std::string> got = {{"name", item.name},
                                              {"package", item.package},
                                              {"qty", item.qty},
                                              {"brand", item.brand},
                                              {"cat_key", item.cat_key.value_or("")}};
    int right = 0;
    std::string wrong;
    for (const auto& [key, value] : got) {
      bool ok = value == want[key].get<std::string>();
      right += ok;
      if (!ok) wrong += " " + key + "=" + value;
    }
    fields_right += right;
    fields_total += static_cast<int>(got.size());
    images_right += right == static_cast<int>(got.size());
    std::string code = l.expected["code"];
    if (!code.empty()) {
      ++codes_in;
      codes_read += std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end();
    }
    std::printf("%-4s %6.0f ms wall %6.0f ms cpu  %d/%zu fields%s\n", l.id.c_str(),
                times.back() * 1000, cpu_times.back() * 1000, right, got.size(), wrong.c_str());
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf("photos %zu, median %.0f ms wall / %.0f ms cpu, slowest %.0f ms wall / %.0f ms cpu\n",
              times.size(), times[times.size() / 2] * 1000, cpu_times[cpu_times.size() / 2] * 1000,
              times.back() * 1000, cpu_times.back() * 1000);
  std::printf("fields right %d/%d, fully right images %d/%zu (%.0f %%), codes read %d/%d\n",
              fields_right, fields_total, images_right, labels.size(),
              100.0 * images_right / labels.size(), codes_read, codes_in);

  // A batch of 16 photos (the corpus repeated) on 1, 2 and 4 workers.
  for (size_t workers : {1, 2, 4}) {
    std::atomic<bool> stop{false};
    auto t0 = Clock::now();
    double c0 = process_cpu();
    run_ordered<OcrResult>(
        16, workers, [&](size_t i) { return engine.recognize(labels[i % labels.size()].bytes); },
        stop);
    double s = seconds_since(t0);
    std::printf("batch of 16, %zu worker(s): %.1f s wall (%.2f photos/s), %.1f s cpu\n", workers, s,
                16 / s, process_cpu() - c0);
  }
  return 0;
}

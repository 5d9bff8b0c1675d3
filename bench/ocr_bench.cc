// Photo intake on the generated label corpus (tests/fixtures/labels/generate.sh): time per photo,
// batch throughput with 1, 2 and 4 workers, and how much of each label is read right offline
// (recognition, the offline label reader and the bag codes; no AI service).
//
// usage: ocr_bench [--show-unseen] [--no-batch] [--lines] [--steps=LIST] CORPUS_DIR
//        (run with OMP_THREAD_LIMIT=1, as the program itself does). The photos
//        whose JSON says "half": "unseen" are counted apart and their misses
//        not shown unless asked for. The photos of CORPUS_DIR/12mp (phone
//        photos of 12 megapixels) are timed apart. --steps= names the
//        recognition steps to weigh (deskew, upscale, local_threshold,
//        second_pass, orientation, or none); without it the engine's defaults.
//        --lines prints the recognised lines of each shown photo read wrong or
//        with its text under 90 % like the print.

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
#include "warehouse/intake/label_reader.h"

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

// The item the offline reader makes of one photo (its lines and bag codes), or an empty one.
warehouse::intake::ParsedItem offline_item(const OcrResult& r) {
  std::string text = "【图1】";
  for (const std::string& line : r.lines) text += "\n" + line;
  auto parsed = warehouse::intake::parse_ocr_offline(text, {{"图1", r.codes}});
  return parsed.items.empty() ? warehouse::intake::ParsedItem{} : parsed.items[0];
}

// How like the printed text the recognised text is: the similarity ratio of
// the two, each with its lines joined and its spaces left out (a space more or
// less is not a misread).
double text_similarity(const std::vector<std::string>& printed,
                       const std::vector<std::string>& read) {
  auto squeeze = [](const std::vector<std::string>& lines) {
    std::string out;
    for (const std::string& line : lines) {
      for (char c : line) {
        if (c != ' ' && c != '\t') out += c;
      }
      out += '\n';
    }
    return out;
  };
  return warehouse::intake::similarity_ratio(squeeze(printed), squeeze(read));
}

// The figures of one half of the corpus.
struct Tally {
  int photos = 0, fields_right = 0, fields_total = 0, fully_right = 0, codes_in = 0, codes_read = 0;
  double similarity = 0;
  void print(const char* half) const {
    if (photos == 0) return;
    std::printf(
        "%-6s photos %d, text similarity %.1f %%, fields right %d/%d, fully right %d/%d (%.0f %%), "
        "codes read %d/%d\n",
        half, photos, 100.0 * similarity / photos, fields_right, fields_total, fully_right, photos,
        100.0 * fully_right / photos, codes_read, codes_in);
  }
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  bool show_unseen = std::erase(args, "--show-unseen") > 0;
  bool batch = std::erase(args, "--no-batch") == 0;
  bool show_lines = std::erase(args, "--lines") > 0;
  OcrSteps steps;
  for (auto it = args.begin(); it != args.end(); ++it) {
    if (!it->starts_with("--steps=")) continue;
    std::string list = "," + it->substr(8) + ",";
    auto named = [&](const char* step) {
      return list.find("," + std::string(step) + ",") != std::string::npos;
    };
    steps.deskew = named("deskew");
    steps.upscale = named("upscale");
    steps.local_threshold = named("local_threshold");
    steps.second_pass = named("second_pass");
    steps.orientation = named("orientation");
    args.erase(it);
    break;
  }
  if (args.size() != 1) {
    std::fprintf(
        stderr,
        "usage: ocr_bench [--show-unseen] [--no-batch] [--lines] [--steps=LIST] CORPUS_DIR\n");
    return 2;
  }
  std::vector<Label> labels;
  for (const auto& e : fs::directory_iterator(args[0])) {
    if (e.path().extension() != ".jpg") continue;
    fs::path json = e.path();
    json.replace_extension(".json");
    labels.push_back({e.path().stem().string(), slurp(e.path()), Json::parse(slurp(json))});
  }
  std::sort(labels.begin(), labels.end(), [](auto& a, auto& b) { return a.id < b.id; });
  if (labels.empty()) return 1;

  OcrEngine engine({fs::path()}, 4, OCR_PIXELS_IN_FLIGHT, steps);
  std::printf("steps: deskew %d, upscale %d, local threshold %d, second pass %d, orientation %d\n",
              steps.deskew, steps.upscale, steps.local_threshold, steps.second_pass,
              steps.orientation);
  engine.recognize(labels[0].bytes);  // warm: models paged in

  std::vector<double> times;
  std::vector<double> cpu_times;
  Tally seen, unseen;
  for (const Label& l : labels) {
    auto t0 = Clock::now();
    double c0 = thread_cpu();
    OcrResult r = engine.recognize(l.bytes);
    times.push_back(seconds_since(t0));
    cpu_times.push_back(thread_cpu() - c0);
    warehouse::intake::ParsedItem item = offline_item(r);
    const Json& want = l.expected["item"];
    bool hidden = l.expected.value("half", "seen") == "unseen";
    Tally& t = hidden ? unseen : seen;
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
    ++t.photos;
    t.fields_right += right;
    t.fields_total += static_cast<int>(got.size());
    t.fully_right += right == static_cast<int>(got.size());
    double similar = text_similarity(l.expected["lines"].get<std::vector<std::string>>(), r.lines);
    t.similarity += similar;
    std::string code = l.expected["code"];
    if (!code.empty()) {
      ++t.codes_in;
      t.codes_read += std::find(r.codes.begin(), r.codes.end(), code) != r.codes.end();
    }
    if (hidden && !show_unseen) {
      std::printf("%-4s %6.0f ms wall %6.0f ms cpu  (unseen)\n", l.id.c_str(), times.back() * 1000,
                  cpu_times.back() * 1000);
    } else {
      std::printf("%-4s %6.0f ms wall %6.0f ms cpu  text %3.0f %%  %d/%zu fields%s\n", l.id.c_str(),
                  times.back() * 1000, cpu_times.back() * 1000, 100 * similar, right, got.size(),
                  wrong.c_str());
      if (show_lines && (right != static_cast<int>(got.size()) || similar < 0.9)) {
        for (const std::string& line : r.lines) std::printf("       | %s\n", line.c_str());
      }
    }
  }
  std::sort(times.begin(), times.end());
  std::sort(cpu_times.begin(), cpu_times.end());
  std::printf("photos %zu, median %.0f ms wall / %.0f ms cpu, slowest %.0f ms wall / %.0f ms cpu\n",
              times.size(), times[times.size() / 2] * 1000, cpu_times[cpu_times.size() / 2] * 1000,
              times.back() * 1000, cpu_times.back() * 1000);
  seen.print("seen");
  unseen.print("unseen");
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(fs::path(args[0]) / "12mp", ec)) {
    if (e.path().extension() != ".jpg") continue;
    std::string bytes = slurp(e.path());
    auto t0 = Clock::now();
    double c0 = thread_cpu();
    OcrResult r = engine.recognize(bytes);
    std::printf("12 MP %s: %.0f ms wall / %.0f ms cpu, %zu lines\n", e.path().filename().c_str(),
                seconds_since(t0) * 1000, (thread_cpu() - c0) * 1000, r.lines.size());
  }
  if (!batch) return 0;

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

// AI text parse of 400 lines (10 chat calls of 40 lines) against the stand-in
// chat service on loopback, which answers every call after a fixed 300 ms:
// the calls one at a time versus a pool of 4 and the parser's own pool. Each iteration
// checks that the items come back in the order of the lines.
//
//   ai_bench [--benchmark_filter=...]
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <string>

#include "support/chat_double.h"
#include "warehouse/intake/batch_parser.h"

namespace {

using qb::test::ChatDouble;
using qb::warehouse::intake::BatchParser;

constexpr int LINES = 400;
constexpr int ANSWER_DELAY_MS = 300;

const std::string& input() {
  static const std::string text = [] {
    std::string t;
    for (int i = 0; i < LINES; ++i) t += std::to_string(i) + " 0603 10k 1% 贴片电阻\n";
    return t;
  }();
  return text;
}

void BM_AiTextParse(benchmark::State& state) {
  ChatDouble service;
  service.script([](const ChatDouble::Recorded& r) {
    ChatDouble::Reply reply = ChatDouble::content(ChatDouble::echo_items(r.prompt), 2500, 1200);
    reply.delay_ms = ANSWER_DELAY_MS;
    return reply;
  });
  for (auto _ : state) {
    BatchParser parser("sk-bench", service.root(), "bench");
    parser.workers = static_cast<size_t>(state.range(0));
    auto items = parser.parse_text(input());
    if (items.size() != LINES) std::abort();
    for (int i = 0; i < LINES; ++i) {
      if (items[static_cast<size_t>(i)].raw != std::to_string(i) + " 0603 10k 1% 贴片电阻") {
        std::abort();
      }
    }
    benchmark::DoNotOptimize(items);
  }
  state.counters["calls"] = static_cast<double>(service.requests().size()) /
                            static_cast<double>(state.iterations());
  state.counters["peak_parallel"] = service.peak_concurrency();
}
BENCHMARK(BM_AiTextParse)
    ->ArgName("workers")
    ->Arg(1)
    ->Arg(4)
    ->Arg(static_cast<int64_t>(qb::warehouse::intake::AI_BATCH_WORKERS))
    ->Iterations(3)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();

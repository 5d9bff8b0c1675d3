// Writes the benchmark data set into a folder, for looking at it or for
// serving it: gen_data DIR [ROWS] [SEED]
#include "gen_data.h"

#include <cstdio>
#include <cstdlib>
#include <exception>

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DIR [ROWS=50000] [SEED=%u]\n", argv[0],
                 qb::bench::DEFAULT_SEED);
    return 2;
  }
  size_t rows = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 50000;
  auto seed = argc > 3 ? static_cast<uint32_t>(std::strtoul(argv[3], nullptr, 10))
                       : qb::bench::DEFAULT_SEED;
  try {
    qb::bench::DataSetInfo info = qb::bench::generate_data_set(argv[1], rows, seed);
    std::printf("%zu workbooks, %zu rows, largest %zu rows\n", info.workbooks, info.rows,
                info.largest);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "gen_data: %s\n", e.what());
    return 1;
  }
  return 0;
}

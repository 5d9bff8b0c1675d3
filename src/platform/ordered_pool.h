#pragma once
// A few tasks at a time on a small, bounded set of threads, with the results
// kept in task order whatever order the tasks finish in.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace qb {

// Runs task(i) for i in [0, n) on at most `workers` threads (the calling
// thread alone when workers <= 1 or n <= 1) and answers the results by index.
// After the first task that throws, no further task starts and `stop` turns
// true, so running tasks may give up early; once every started task has ended,
// that first exception is rethrown and no result is answered. `stop` may also
// be set from outside; tasks not yet started then never run, and the result
// slots of tasks that did not run are left empty (nullopt).
template <typename T, typename Task>
std::vector<std::optional<T>> run_ordered(std::size_t n, std::size_t workers, Task task,
                                          std::atomic<bool>& stop) {
  std::vector<std::optional<T>> results(n);
  std::atomic<std::size_t> next{0};
  std::mutex m;
  std::exception_ptr first_error;
  auto work = [&] {
    for (std::size_t i = next++; i < n && !stop; i = next++) {
      try {
        results[i].emplace(task(i));
      } catch (...) {
        std::lock_guard<std::mutex> g(m);
        if (!first_error) first_error = std::current_exception();
        stop = true;
      }
    }
  };
  std::size_t threads = std::min(workers, n);
  if (threads <= 1) {
    work();
  } else {
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t) pool.emplace_back(work);
  }
  if (first_error) std::rethrow_exception(first_error);
  return results;
}

}  // namespace qb

#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-14, ASan + UBSan, build dir build-fuzz)
# and runs each for the given time.
#
#   tools/fuzz.sh [SECONDS per target, default 30] [TARGET ...]
#
# TARGET is a name of fuzz/*_fuzz.cc without _fuzz.cc (xlsx_reader, xls_reader,
# rules, handlers, multipart, package, sync_events); all when none is given.
# Seeds come from fuzz/corpus/TARGET (kept in the repository, read only); what
# a run learns goes to build-fuzz/corpus/TARGET and any crash, with its input,
# to build-fuzz/findings/TARGET. Exits non-zero when a target found something.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD
SECONDS_EACH=${1:-30}
shift || true
ALL=(xlsx_reader xls_reader rules handlers multipart package sync_events)
TARGETS=("$@")
[ ${#TARGETS[@]} -gt 0 ] || TARGETS=("${ALL[@]}")
BUILD=$ROOT/build-fuzz

if [ ! -f "$BUILD/build.ninja" ]; then
  CC=clang-14 CXX=clang++-14 cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DQB_FUZZ=ON -DQB_TESTS=OFF
fi
cmake --build "$BUILD" -j2 --target "${TARGETS[@]/%/_fuzz}"

export ASAN_OPTIONS=detect_leaks=0:allocator_may_return_null=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
found=0
for t in "${TARGETS[@]}"; do
  mkdir -p "$BUILD/corpus/$t" "$BUILD/findings/$t"
  echo "== $t: ${SECONDS_EACH} s"
  if ! (cd "$BUILD/findings/$t" && "$BUILD/${t}_fuzz" -max_total_time="$SECONDS_EACH" \
      -timeout=20 -rss_limit_mb=2048 -max_len=262144 -print_final_stats=1 \
      -artifact_prefix="$BUILD/findings/$t/" "$BUILD/corpus/$t" "$ROOT/fuzz/corpus/$t" \
      >"$BUILD/findings/$t/run.log" 2>&1); then
    found=1
    echo "   FOUND: see $BUILD/findings/$t/run.log"
  fi
  grep -E '^stat::(number_of_executed_units|peak_rss_mb)|^Done|^#[0-9]+.*DONE' \
    "$BUILD/findings/$t/run.log" | sed 's/^/   /' || true
  ls "$BUILD/findings/$t" | grep -E '^(crash|leak|timeout|oom)-' | sed 's/^/   /' || true
done
exit $found

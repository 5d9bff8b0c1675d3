#!/bin/sh
# Every speed and memory figure of the stock at its limit from one run, side
# by side with its target: openpyxl's full read (the yardstick), the cold
# rebuild, the rebuild after one table changed, the warm figures over HTTP,
# the withdraw end to end, the 1,000-item import commit, and the peak memory
# of quillbin-server serving the 50,000-row set.
#
#   cmake -S . -B build-rel -G Ninja -DCMAKE_BUILD_TYPE=Release -DQB_BENCH=ON -DQB_TESTS=OFF
#   cmake --build build-rel -j2 --target inventory_bench import_bench gen_data quillbin-server
#   bench/speed_figures.sh build-rel
set -eu
build=${1:-build-rel}
tmp=$(mktemp -d)
server=
cleanup() {
  if [ -n "$server" ]; then kill "$server" 2>/dev/null || true; wait "$server" 2>/dev/null || true; fi
  rm -rf "$tmp"
}
trap cleanup EXIT INT TERM

load_before=$(cut -d' ' -f1-3 /proc/loadavg)
echo "inventory_bench ..." >&2
"$build/inventory_bench" --benchmark_out="$tmp/inventory.json" --benchmark_out_format=json >/dev/null
echo "import_bench ..." >&2
"$build/import_bench" --benchmark_min_time=1 --benchmark_out="$tmp/import.json" \
  --benchmark_out_format=json >/dev/null

# The service as the user runs it: a free port, the generated set, the figures
# asked once each so that the cache and its answers are built; then its peak
# resident set.
echo "quillbin-server ..." >&2
"$build/gen_data" "$tmp/app/data" >/dev/null
port=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])')
BINHOLD_APP_DIR="$tmp/app" "$build/quillbin-server" --no-browser --port "$port" >"$tmp/server.log" 2>&1 &
server=$!
tries=0
until curl -sf -o /dev/null "http://127.0.0.1:$port/api/settings"; do
  tries=$((tries + 1))
  [ "$tries" -lt 200 ] || { echo "server did not start" >&2; cat "$tmp/server.log" >&2; exit 1; }
  sleep 0.1
done
for path in /api/overview /api/dashboard '/api/search?q=STM32' '/api/lowstock?threshold=10' \
  '/api/category/resistor'; do
  curl -sf -o /dev/null "http://127.0.0.1:$port$path"
done
rss=$(awk '/^VmHWM/ {print $2}' "/proc/$server/status")
load_after=$(cut -d' ' -f1-3 /proc/loadavg)

python3 - "$tmp/inventory.json" "$tmp/import.json" "$rss" "$load_before" "$load_after" <<'EOF'
import json, sys
inv = {b["name"]: b for b in json.load(open(sys.argv[1]))["benchmarks"]}
imp = {b["name"]: b for b in json.load(open(sys.argv[2]))["benchmarks"]}
rss_kib, load_before, load_after = int(sys.argv[3]), sys.argv[4], sys.argv[5]

def ms(b, key):
    unit = {"ns": 1e-6, "us": 1e-3, "ms": 1.0, "s": 1e3}[b["time_unit"]]
    return b[key] * unit

def find(table, prefix):
    for name, b in table.items():
        if name.startswith(prefix):
            return b
    return None

rows = [
    ("openpyxl full read of the 545 workbooks", inv, "BM_OpenpyxlFullRead", "yardstick", None),
    ("cold rebuild (every workbook read and indexed)", inv, "BM_ColdRebuild", "<= 200 ms", 200),
    ("first /api/dashboard after one table changed", inv, "BM_FirstRequestAfterChange", "<= 20 ms", 20),
    ("warm overview", inv, "BM_WarmOverview", "<= 2 ms", 2),
    ("warm dashboard", inv, "BM_WarmDashboard", "<= 2 ms", 2),
    ("warm search STM32 (asked before)", inv, "BM_WarmSearch/", "<= 2 ms", 2),
    ("warm search, a query not asked before", inv, "BM_WarmSearchNewQuery", "<= 2 ms", 2),
    ("warm low stock, threshold 10", inv, "BM_WarmLowStock/", "<= 2 ms", 2),
    ("warm low stock, threshold 2", inv, "BM_WarmLowStockThreshold2", "(for comparison)", None),
    ("withdraw on the 2,000-row table, end to end", inv, "BM_Withdraw2000Rows", "<= 30 ms", 30),
    ("import commit, 1,000 items into 30 tables", imp, "BM_ImportCommit1000Items30Subcats", "<= 400 ms", 400),
]
print(f"load average {load_before} before, {load_after} after")
print()
print("| Figure | Wall | CPU | Target | Met (wall / CPU) |")
print("|---|---|---|---|---|")
for title, table, prefix, target, limit in rows:
    b = find(table, prefix)
    if b is None or b.get("error_occurred"):
        print(f"| {title} | – | – | {target} | not measured |")
        continue
    wall, cpu = ms(b, "real_time"), ms(b, "cpu_time")
    if prefix == "BM_OpenpyxlFullRead":  # a child process: its CPU is not ours
        print(f"| {title} | {wall:,.0f} ms | (child) | {target} | |")
        continue
    met = "" if limit is None else f"{'yes' if wall <= limit else 'no'} / {'yes' if cpu <= limit else 'no'}"
    print(f"| {title} | {wall:,.2f} ms | {cpu:,.2f} ms | {target} | {met} |")
mib = rss_kib / 1024
print(f"| peak RSS of quillbin-server with the set loaded | {mib:.1f} MiB | | <= 80 MB (76.3 MiB) | {'yes' if rss_kib * 1024 <= 80e6 else 'no'} |")
EOF

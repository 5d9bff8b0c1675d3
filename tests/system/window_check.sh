#!/usr/bin/env bash
# The desktop window end to end, from the installed layout: first-run seeding,
# the window showing the page under Xvfb, and service_error.log when the port
# is taken. Screenshots go to test-artifacts/.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QB_BUILD_DIR:-$ROOT/build-test}
ART=$ROOT/test-artifacts
mkdir -p "$ART"
WORK=$(mktemp -d)
PIDS=()
cleanup() {
  for p in "${PIDS[@]}"; do kill "$p" 2>/dev/null || true; done
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "window check FAILED: $*" >&2; exit 1; }

free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

cmake --install "$BUILD" --prefix "$WORK/inst" >/dev/null
APP=$WORK/inst
[ -x "$APP/quillbin" ] || fail "installed executable missing"
SAMPLE_ENTRIES=0
if [ -d "$APP/resources/data" ]; then
  SAMPLE_ENTRIES=$(find "$APP/resources/data" -mindepth 1 | wc -l)
fi

PORT=$(free_port)
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$1/quillbin" --port "$2" &
  win=$!
  for i in $(seq 1 100); do
    curl -sf -o /dev/null "http://127.0.0.1:$2/" && break
    sleep 0.1
  done
  # WebKit starts its web process and paints when it can; on a loaded machine
  # that takes a while, so look again until the page shows (or 30 s passed).
  for i in $(seq 1 30); do
    sleep 1
    import -window root "$3/desktop-window.png"
    mean=$(convert "$3/desktop-window.png" -colorspace Gray -format "%[fx:mean]" info:)
    python3 -c "import sys; sys.exit(0 if float(\"$mean\") > 0.35 else 1)" && break
  done
  kill $win
' _ "$APP" "$PORT" "$ART" &
PIDS+=($!)
wait "${PIDS[-1]}" || fail "window run failed"

[ -d "$APP/data" ] || fail "default data directory not created"
SEEDED=$(find "$APP/data" -mindepth 1 | wc -l)
[ "$SEEDED" -ge "$SAMPLE_ENTRIES" ] || fail "sample data not seeded ($SEEDED < $SAMPLE_ENTRIES)"
# The light theme paints the page bright over the dark window background: a
# mostly dark screenshot means the page never showed.
MEAN=$(convert "$ART/desktop-window.png" -colorspace Gray -format '%[fx:mean]' info:)
python3 -c "import sys; sys.exit(0 if float('$MEAN') > 0.35 else 1)" ||
  fail "window shows no page (mean brightness $MEAN)"

# Port taken: the service writes service_error.log and the window still opens.
PORT=$(free_port)
python3 -c "
import socket, time, sys
s = socket.socket(); s.bind(('127.0.0.1', $PORT)); s.listen(); time.sleep(30)" &
PIDS+=($!)
sleep 0.5
rm -f "$APP/service_error.log"
xvfb-run -a -s "-screen 0 1600x1000x24" bash -c '
  "$1/quillbin" --port "$2" &
  win=$!
  for i in $(seq 1 50); do [ -f "$1/service_error.log" ] && break; sleep 0.1; done
  sleep 1
  kill -0 $win || exit 3   # the window must still be running
  kill $win
' _ "$APP" "$PORT" || fail "window did not stay open with the port taken"
grep -q "$PORT" "$APP/service_error.log" || fail "service_error.log lacks the failure"
echo "window check passed (brightness $MEAN)"

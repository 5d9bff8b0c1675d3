#!/usr/bin/env bash
# The Debian package end to end, as far as a normal user can go: CPack builds
# the .deb from the (already built) test build, `dpkg-deb -x` unpacks it into a
# scratch root made read-only like /usr, and quillbin-server started from there
# with a throwaway HOME keeps its app directory in the user's data home, seeds
# the sample stock into it and serves it.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
BUILD=${QB_BUILD_DIR:-$ROOT/build-test}
WORK=$(mktemp -d)
SERVER=
cleanup() {
  [ -n "$SERVER" ] && kill "$SERVER" 2>/dev/null || true
  chmod -R u+w "$WORK" 2>/dev/null || true
  rm -rf "$WORK"
}
trap cleanup EXIT
fail() { echo "package check FAILED: $*" >&2; exit 1; }
free_port() { python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])'; }

# gzip instead of the default xz: the sanitized binaries are large and the
# compression ratio is beside the point here.
(cd "$WORK" && cpack --config "$BUILD/CPackConfig.cmake" -B "$WORK/out" \
  -D CPACK_DEBIAN_COMPRESSION_TYPE=gzip >"$WORK/cpack.log" 2>&1) ||
  { cat "$WORK/cpack.log" >&2; fail "cpack failed"; }
DEB=$(ls "$WORK"/out/quillbin_*.deb 2>/dev/null | head -1)
[ -n "$DEB" ] || fail "no .deb produced"

DEPENDS=$(dpkg-deb -f "$DEB" Depends)
for dep in libc6 libgtk-3-0 libwebkit2gtk-4.1-0 libdeflate0 libzip4 tesseract-ocr-chi-sim; do
  case "$DEPENDS" in *"$dep"*) ;; *) fail "Depends lacks $dep: $DEPENDS" ;; esac
done
CONTENTS=$(dpkg-deb -c "$DEB" | awk '{print $6}')
for f in ./usr/bin/quillbin ./usr/bin/quillbin-server ./usr/libexec/quillbin/quillbin-askpass \
  ./usr/libexec/quillbin/quillbin-xls \
  ./usr/share/quillbin/templates/index.html ./usr/share/applications/quillbin.desktop \
  ./usr/share/icons/hicolor/scalable/apps/quillbin.svg; do
  grep -qxF "$f" <<<"$CONTENTS" || fail "package lacks $f"
done
grep -q '^ *./usr/share/quillbin/data/.*\.xlsx$' <<<"$CONTENTS" || fail "package lacks the sample stock"
if command -v desktop-file-validate >/dev/null; then
  dpkg-deb --fsys-tarfile "$DEB" | tar -xO ./usr/share/applications/quillbin.desktop >"$WORK/q.desktop"
  desktop-file-validate "$WORK/q.desktop" || fail "desktop entry does not validate"
fi

dpkg-deb -x "$DEB" "$WORK/root"
chmod -R a-w "$WORK/root"

# Starts the unpacked server with the given environment and prints the total
# item count it serves.
serve_total() {
  local port
  port=$(free_port)
  # The release check goes to a closed local port: it answers its own version.
  env -u BINHOLD_APP_DIR -u BINHOLD_RES_DIR -u XDG_DATA_HOME \
    QUILLBIN_RELEASES_URL="http://127.0.0.1:9/releases/latest" "$@" \
    "$WORK/root/usr/bin/quillbin-server" --no-browser --port "$port" >"$WORK/server.log" 2>&1 &
  SERVER=$!
  local total=
  for _ in $(seq 1 300); do
    total=$(curl -sf "http://127.0.0.1:$port/api/overview" |
      python3 -c 'import json,sys; print(json.load(sys.stdin)["total"])' 2>/dev/null) && break
    kill -0 "$SERVER" 2>/dev/null || { cat "$WORK/server.log" >&2; fail "server ended"; }
    sleep 0.1
  done
  curl -s "http://127.0.0.1:$port/api/update/check" |
    python3 -c 'import json,sys; print(json.load(sys.stdin)["current_version"])' >"$WORK/version" ||
    true
  kill "$SERVER"
  wait "$SERVER" 2>/dev/null || true
  SERVER=
  [ -n "$total" ] || { cat "$WORK/server.log" >&2; fail "server did not answer"; }
  echo "$total"
}

# Default: ~/.local/share/quillbin below the throwaway home.
mkdir -p "$WORK/home"
TOTAL=$(serve_total HOME="$WORK/home")
[ "$TOTAL" -gt 0 ] || fail "the sample stock is not served (total $TOTAL)"
APPDIR=$WORK/home/.local/share/quillbin
ls "$APPDIR"/data/*/*.xlsx >/dev/null 2>&1 || fail "sample not seeded into $APPDIR/data"
# One version: the package's is the one the program reports.
PACKAGE_VERSION=$(dpkg-deb -f "$DEB" Version)
[ "$(cat "$WORK/version")" = "$PACKAGE_VERSION" ] ||
  fail "the program reports version '$(cat "$WORK/version")', the package is $PACKAGE_VERSION"

# XDG_DATA_HOME moves it; BINHOLD_APP_DIR overrides both.
TOTAL=$(serve_total HOME="$WORK/home" XDG_DATA_HOME="$WORK/xdg")
[ "$TOTAL" -gt 0 ] && [ -d "$WORK/xdg/quillbin/data" ] || fail "XDG_DATA_HOME not honoured"
TOTAL=$(serve_total HOME="$WORK/home" XDG_DATA_HOME="$WORK/xdg" BINHOLD_APP_DIR="$WORK/mine")
[ "$TOTAL" -gt 0 ] && [ -d "$WORK/mine/data" ] || fail "BINHOLD_APP_DIR not honoured"
echo "package check passed ($(basename "$DEB"), $TOTAL items)"

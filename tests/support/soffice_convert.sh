#!/bin/sh
# Converts files with LibreOffice headless, for interoperability tests and for
# regenerating fixtures:
#   soffice_convert.sh INPUT... OUTDIR FILTER      (FILTER as for --convert-to)
# One start of LibreOffice converts every input (it is the slow part). Each
# run gets a throwaway profile so parallel runs never share one, and a time
# limit so a hung soffice cannot stall the test run.
set -eu
[ $# -ge 3 ] || { echo "usage: $0 INPUT... OUTDIR FILTER" >&2; exit 2; }
n=$#
eval "outdir=\${$((n - 1))}; filter=\${$n}"
i=1
for a in "$@"; do
  [ $i -le $((n - 2)) ] || break
  set -- "$@" "$a"
  i=$((i + 1))
done
shift $n
profile=$(mktemp -d "${TMPDIR:-/tmp}/qb-soffice-XXXXXX")
trap 'rm -rf "$profile"' EXIT INT TERM
timeout -k 10 180 soffice "-env:UserInstallation=file://$profile" --headless --invisible \
  --norestore --nolockcheck --nodefault --convert-to "$filter" --outdir "$outdir" "$@" >/dev/null 2>&1

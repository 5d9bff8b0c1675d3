#!/bin/sh
# Converts one file with LibreOffice headless, for interoperability tests and
# for regenerating fixtures:
#   soffice_convert.sh INPUT OUTDIR FILTER      (FILTER as for --convert-to)
# Each run gets a throwaway profile so parallel runs never share one, and a
# time limit so a hung soffice cannot stall the test run.
set -eu
[ $# -eq 3 ] || { echo "usage: $0 INPUT OUTDIR FILTER" >&2; exit 2; }
profile=$(mktemp -d "${TMPDIR:-/tmp}/qb-soffice-XXXXXX")
trap 'rm -rf "$profile"' EXIT INT TERM
timeout -k 10 180 soffice "-env:UserInstallation=file://$profile" --headless --invisible \
  --norestore --nolockcheck --nodefault --convert-to "$3" --outdir "$2" "$1" >/dev/null 2>&1

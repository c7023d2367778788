#!/usr/bin/env bash
# Fails when two of the project's static libraries define the same strong
# symbol. The linker keeps whichever it meets first and drops the other
# silently, so two helpers with one name but different behaviour would break
# one of their callers at run time.
set -euo pipefail
build="${1:-build}"
dups="$(
  find "$build" -name 'libcorvane_*.a' -print0 | while IFS= read -r -d '' lib; do
    nm --defined-only "$lib" 2>/dev/null | awk -v lib="$(basename "$lib")" '$2 == "T" || $2 == "D" || $2 == "B" { print $3 "\t" lib }'
  done | sort -u | awk -F'\t' '{ libs[$1] = libs[$1] " " $2; n[$1]++ } END { for (s in n) if (n[s] > 1) print s ":" libs[s] }'
)"
if [[ -n "$dups" ]]; then
  echo "Symbols defined in more than one library:" >&2
  echo "$dups" | c++filt >&2
  exit 1
fi
echo "check-duplicate-symbols: no symbol is defined by two libraries"

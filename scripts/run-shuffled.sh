#!/usr/bin/env bash
# Runs every GoogleTest executable that CTest knows once as one whole process,
# its tests in a shuffled order, several executables at a time.
#
# CTest starts each test case in a process of its own, so a test that leaves
# state behind (an environment variable, a process-wide instance, a file in a
# shared folder) never disturbs another there. Here all the cases of an
# executable share one process, in an order that changes with the seed, so
# such a leak fails.
#
# Usage: scripts/run-shuffled.sh <build dir> [seed] [parallel runs]
# The seed defaults to CORVANE_SHUFFLE_SEED, else a fixed number, so a failure
# can be repeated: rerun the printed command line.
# Each executable's output goes to <build dir>/shuffled/<name>.log; the logs of
# the executables that failed are printed at the end.
set -euo pipefail

build="$(cd "${1:?usage: run-shuffled.sh <build dir> [seed] [parallel runs]}" && pwd)"
seed="${2:-${CORVANE_SHUFFLE_SEED:-7919}}"
parallel="${3:-$(nproc)}"
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
logs="$build/shuffled"
rm -rf "$logs"
mkdir -p "$logs"

# One line per executable: path, working folder and environment of its
# tests as CTest runs them, separated by tabs (the environment's entries by
# \x1f).
list="$logs/executables.tsv"
ctest --test-dir "$build" --show-only=json-v1 |
  node "$here/test-executables.js" "$build/Testing/Temporary/CTestCostData.txt" >"$list"
count="$(wc -l <"$list")"
echo "run-shuffled: $count executables, --gtest_shuffle --gtest_random_seed=$seed, $parallel at a time"

run_one() {
  local line="$1" exe workdir envs name started rc
  IFS=$'\t' read -r exe workdir envs <<<"$line"
  name="$(basename "$exe")"
  local -a env_args=()
  if [[ -n "$envs" ]]; then
    IFS=$'\x1f' read -r -a env_args <<<"$envs"
  fi
  started=$SECONDS
  rc=0
  [[ "$workdir" == "-" ]] && workdir="$RUN_BUILD"
  (cd "$workdir" &&
    env "${env_args[@]}" timeout --kill-after=30 1800 "$exe" --gtest_shuffle --gtest_random_seed="$RUN_SEED" \
      --gtest_also_run_disabled_tests --gtest_brief=1) >"$RUN_LOGS/$name.log" 2>&1 || rc=$?
  if ((rc == 0)); then
    echo "  ok    $name ($((SECONDS - started)) s)"
  else
    echo "  FAIL  $name (exit $rc, $((SECONDS - started)) s): $exe --gtest_shuffle --gtest_random_seed=$RUN_SEED"
    touch "$RUN_LOGS/$name.failed"
  fi
}
export -f run_one
export RUN_SEED="$seed" RUN_LOGS="$logs" RUN_BUILD="$build"

# Longest first, as listed (by the time CTest measured for their cases), so
# a long one does not start last.
tr '\n' '\0' <"$list" |
  xargs -0 -P "$parallel" -I{} bash -c 'run_one "$1"' _ {}

failed=("$logs"/*.failed)
if [[ -e "${failed[0]}" ]]; then
  for f in "${failed[@]}"; do
    name="$(basename "$f" .failed)"
    echo "==== $name (--gtest_shuffle --gtest_random_seed=$seed): failed tests"
    grep -E '^\[  FAILED  \]|Failure|error:' "$logs/$name.log" | head -40 || true
    echo "---- last lines of $logs/$name.log"
    tail -20 "$logs/$name.log"
  done
  echo "run-shuffled: ${#failed[@]} of $count executables failed with seed $seed"
  exit 1
fi
echo "run-shuffled: all $count executables passed with seed $seed"

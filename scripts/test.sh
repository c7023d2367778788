#!/usr/bin/env bash
# Installs what is missing, builds everything and runs every test:
#  1. the full build (warnings as errors) and every CTest suite, with the local
#     peers the suites start themselves; then every test executable once more
#     as one whole process with its tests shuffled (a fixed, printed seed);
#     then the server workloads demo;
#  2. the engine's suites again under AddressSanitizer and UBSan, and the
#     restore pages' window tests with those pages instrumented;
#  3. a short libFuzzer run of each fuzz target (clang).
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
cd "$here"
jobs="$(nproc)"
# Tests run two per core: about a third of their time is spent waiting (on
# child processes, the loopback peers, timers and the disk), which a second
# test per core fills. On a two-core machine this takes the suites from about
# 150 s to about 105 s.
test_jobs=$((jobs * 2))

# Each stage prints how long it took and the processor time (user and
# system) of the programs it ran, and the total at the end, so a slow machine
# shows where its time goes.
started=$SECONDS
stage_start=$SECONDS
stage_cpu_start=0
stage_name=""
stage() {
  children_cpu
  if [[ -n "$stage_name" ]]; then
    echo "-- $stage_name took $((SECONDS - stage_start)) s (processor time $((cpu_seconds - stage_cpu_start)) s)"
  fi
  stage_name="$1"
  stage_start=$SECONDS
  stage_cpu_start=$cpu_seconds
  [[ -n "$1" ]] && echo "== $1"
  return 0
}

# The processor time of the builds (user and system time of every compiler
# and linker they start), printed at the end beside the stage times.
build_cpu_report=()
build_cpu_total=0
# Sets cpu_seconds to the user and system time of the script's finished
# children so far. `times` must run in this shell, not in a $(...) subshell.
cpu_seconds=0
children_cpu() {
  local f
  f="$(mktemp)"
  times >"$f"
  # Its second line holds the children's times: "0m1.5s 0m0.2s".
  cpu_seconds="$(tail -1 "$f" | awk '{ t = 0; for (i = 1; i <= 2; i++) { split($i, p, "m"); t += p[1] * 60 + p[2] } printf "%d", t }')"
  rm -f "$f"
}
# timed_build <label> <command...>: runs a build and records its processor time.
timed_build() {
  local label="$1" before
  shift
  children_cpu
  before=$cpu_seconds
  "$@"
  children_cpu
  build_cpu_report+=("$label: $((cpu_seconds - before)) s")
  build_cpu_total=$((build_cpu_total + cpu_seconds - before))
}
# The sum of the build steps' own times in a build folder's .ninja_log (each
# step's wall time, as ninja records it), from line <first> on.
ninja_steps() {
  tail -n +"${2:-2}" "$1/.ninja_log" | awk -F'\t' 'NF >= 4 { t += $2 - $1 } END { printf "%d", t / 1000 }'
}

shuffle_seed="${CORVANE_SHUFFLE_SEED:-7919}"

stage "install dependencies"
bash scripts/install-deps.sh
# Every build uses clang (installed above), unless CC and CXX name another
# compiler: on this code it needs about 60 % of GCC 12's processor time, and
# the sanitizer and fuzz stages use its runtimes. A build folder keeps the
# compiler it was first configured with.
export CC="${CC:-clang}" CXX="${CXX:-clang++}"

stage "build"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_CXX_FLAGS_RELEASE="-O2 -DNDEBUG" -DCORVANE_WERROR=ON \
  -DCORVANE_SANITIZE_UI_TESTS=OFF >/dev/null
timed_build "full build" cmake --build build -j "$jobs"
main_build_steps="$(ninja_steps build)"
bash scripts/check-duplicate-symbols.sh build
stage "test"
ctest --test-dir build -j "$test_jobs" --output-on-failure --timeout 600

stage "restore pages' window tests under AddressSanitizer and UBSan (build)"
# Instrumenting the whole desktop side would compile it all once more (longer
# than the rest of this script on two cores). Instead the full build above
# gains copies of the window tests of the restore pages (file, SQL Server,
# System State, Hyper-V, bare metal) and of the helpers and bridge they run
# on, with only those libraries compiled again under the sanitizers
# (corvane_desktop/src/ui/testkit/sanitized_tests.cmake): pages closed during
# a listing, the key dialog or a run are exercised by them. The option is off
# for the stages above, so they neither build nor run the copies.
cmake -S . -B build -DCORVANE_SANITIZE_UI_TESTS=ON >/dev/null
timed_build "restore pages' window tests under the sanitizers" \
  cmake --build build -j "$jobs" --target corvane_tests_ui_asan
stage "restore pages' window tests under AddressSanitizer and UBSan (run)"
# Each copy runs all its cases in one process, shuffled with the seed of the
# stage below, which therefore does not run their originals a second time.
GTEST_SHUFFLE=1 GTEST_RANDOM_SEED="$shuffle_seed" ctest --test-dir build -j "$test_jobs" -L ui-asan --output-on-failure

stage "test executables as whole processes, shuffled"
# CTest gives every test case a process of its own; here each executable runs
# all of its cases in one process, in a shuffled order (the seed is printed;
# CORVANE_SHUFFLE_SEED picks another), so state one test leaves behind fails
# another. The executables run two per core, as the suites above do. Those
# whose copies under the sanitizers just ran whole and shuffled are skipped,
# and so are those of a single case (CTest ran it alone already).
bash scripts/run-shuffled.sh build "$shuffle_seed" "$test_jobs"

stage "server workloads demo (real executable on a simulated Windows host)"
# The demo of scripts/demo.sh --workloads over the build above: small disks
# and databases, one line per workload with its time; a difference fails.
workloads_root="$(mktemp -d -t corvane-workloads-XXXXXX)"
CORVANE_DEMO_ROOT="$workloads_root" bash scripts/demo-workloads.sh build/bin
chmod -R u+w "$workloads_root" && rm -rf "$workloads_root"

stage "engine tests under AddressSanitizer and UBSan (build)"
# Only the executables of the engine's suites (what `ctest -L core` runs) and
# what they need: the benchmarks and the stand-ins are built and checked by the
# full build above.
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCORVANE_SANITIZE=ON \
  -DCORVANE_BUILD_DESKTOP=OFF -DCORVANE_WERROR=ON >/dev/null
timed_build "engine tests under the sanitizers" cmake --build build-asan -j "$jobs" --target corvane_tests_core
stage "engine tests under AddressSanitizer and UBSan (run)"
ctest --test-dir build-asan -j "$test_jobs" -L core --output-on-failure --timeout 900

if [[ -f fuzz/CMakeLists.txt ]]; then
  stage "fuzz targets (build and short runs)"
  CC=clang CXX=clang++ cmake -S . -B build-fuzz -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVANE_FUZZ=ON \
    -DCORVANE_BUILD_TESTS=OFF -DCORVANE_BUILD_DESKTOP=OFF >/dev/null
  timed_build "fuzz targets" cmake --build build-fuzz -j "$jobs" --target corvane_fuzz_targets
  for f in build-fuzz/bin/fuzz_*; do
    [[ -x "$f" ]] || continue
    corpus="$(mktemp -d)"
    echo "-- $(basename "$f")"
    "$f" -max_total_time=5 -rss_limit_mb=2048 "$corpus" 2>&1 | tail -2
    rm -rf "$corpus"
  done
fi
stage ""
echo "== processor time of the builds: $build_cpu_total s (user and system time on $jobs cores)"
for line in "${build_cpu_report[@]}"; do
  echo "   $line"
done
echo "   the full build's steps, as .ninja_log records them: $main_build_steps s"
echo "== all tests passed in $((SECONDS - started)) s"

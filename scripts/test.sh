#!/usr/bin/env bash
# Installs everything the tests need, builds Corvex twice (normal, and with
# AddressSanitizer + UndefinedBehaviorSanitizer), runs the whole suite in each,
# then fuzzes the parsers that read outside input for a bounded time.
# Runs as root: the helper's tests use private mount namespaces and switch user ids.
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

if [ "$(id -u)" -ne 0 ]; then
  echo "The tests run the root helper and switch user ids: run this as root." >&2
  exit 1
fi

FUZZ_SECONDS=${CORVEX_FUZZ_SECONDS:-30}

step "Installing packages"
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}"
install_node_packages

# Desktop cases start real X servers, buses and keyrings in parallel; a case
# that fails is run once more so that a slow start on a loaded machine is not
# taken for a fault (a real fault fails both times). Cases that needed the
# second run are named at the end, so that flakiness is seen, not hidden.
passed_on_retry=()
# The slowest cases of a run, from the lines ctest prints for each, so that
# where the suite's time goes is seen at the end of every run. awk reads
# the whole sorted list: a head that stopped reading would end sort with
# SIGPIPE, which pipefail turns into a failed run.
slowest_cases() {
  echo "The 15 slowest cases ($(basename "$1")):"
  sed -nE 's/^ *[0-9]+\/[0-9]+ Test +#[0-9]+: (.*[^ ]) +\.+ *(\*\*\*)?[A-Za-z]+( [A-Za-z]+)? +([0-9.]+) sec$/\4 \1/p' \
    "$1/ctest-output.log" | sort -rn |
    awk 'NR <= 15 { printf "  %8.2f s  ", $1; $1 = ""; print substr($0, 2) }'
}
run_suite() {
  local dir=$1 timeout=$2 log=$1/ctest-output.log name status=0
  (cd "$dir" && ctest --output-on-failure --timeout "$timeout" -j "$(nproc)" --repeat until-pass:2) | tee "$log" \
    || status=$?
  slowest_cases "$dir"
  [ "$status" -eq 0 ] || exit "$status"
  # The suite passed, so every case that failed once passed on its retry.
  while IFS= read -r name; do
    passed_on_retry+=("$(basename "$dir"): $name")
  done < <(sed -nE 's/^.*Test +#[0-9]+: (.*[^ ]) +\.+ *\*\*\*(Failed|Timeout|Exception|Not Run).*$/\1/p' "$log" | sort -u)
}

step "Normal build"
# The benchmark programs are built (not run) so that they keep compiling.
configure_and_build build/normal -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BENCH=ON
step "Tests (normal build)"
run_suite build/normal 300

step "Sanitizer build (ASan + UBSan)"
configure_and_build build/sanitize -DCMAKE_BUILD_TYPE=Debug -DCORVEX_SANITIZE=ON
step "Tests (sanitizer build)"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  run_suite build/sanitize 600

step "Fuzzing (${FUZZ_SECONDS}s per target)"
CC=clang CXX=clang++ configure_and_build build/fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCORVEX_SANITIZE=ON -DCORVEX_FUZZ=ON -DCORVEX_TESTS=OFF --target fuzzers
fuzzed=0
for fuzzer in build/fuzz/tests/fuzz/*_fuzz; do
  [ -x "$fuzzer" ] || continue
  name=$(basename "$fuzzer")
  corpus=build/fuzz/corpus/$name
  mkdir -p "$corpus"
  seeds=()
  [ -d "tests/fuzz/seeds/$name" ] && seeds=("tests/fuzz/seeds/$name")
  echo "-- $name"
  "$fuzzer" -max_total_time="$FUZZ_SECONDS" -print_final_stats=0 "$corpus" "${seeds[@]}" 2>build/fuzz/$name.log \
    || { tail -50 "build/fuzz/$name.log"; exit 1; }
  fuzzed=$((fuzzed + 1))
done
echo "fuzzed $fuzzed targets without a finding"

step "All tests passed"
if [ ${#passed_on_retry[@]} -gt 0 ]; then
  echo "Passed only on their second run (flaky):"
  printf '  %s\n' "${passed_on_retry[@]}"
else
  echo "No case needed a second run."
fi

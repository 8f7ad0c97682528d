#!/usr/bin/env bash
# Installs what the benchmarks need, builds Corvex in release mode with the
# benchmark programs, and measures the tray client and the helper side by
# side with their baselines. Prints one table and writes it, with the
# machine's description, to bench/results/<UTC date and time>.md.
# Runs as root: the helper works on its fixed paths in a private mount namespace.
#
#   scripts/bench.sh [--repeats N] [--idle-seconds S] [--settle-seconds S]
#                    [--sections tray,helper,connect,ipv6]
set -euo pipefail
source "$(dirname "$0")/common.sh"
cd "$ROOT"

if [ "$(id -u)" -ne 0 ]; then
  echo "The benchmarks run the root helper: run this as root." >&2
  exit 1
fi

step "Installing packages"
install_packages "${BUILD_PACKAGES[@]}" "${TEST_PACKAGES[@]}" "${BENCH_PACKAGES[@]}"
install_node_packages

step "Release build"
configure_and_build build/bench -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCORVEX_BENCH=ON --target corvex-bench

step "Measuring (about 15 minutes)"
# The desktop session's own chatter (bus activations, portal warnings) goes
# to a log; the table and the progress lines to the terminal.
log=build/bench/session.log
if ! tests/support/desktop-session.sh build/bench/bench/corvex-bench "$@" bench/results 2>"$log"; then
  tail -40 "$log" >&2
  exit 1
fi

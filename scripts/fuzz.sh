#!/usr/bin/env bash
# Builds the fuzz targets with clang (AddressSanitizer, UndefinedBehaviorSanitizer, libFuzzer)
# in build-fuzz and runs each for a bounded time from its seed corpus in fuzz/corpus/<target>.
# Exits non-zero when a target finds a crash, a hang or a false OK; the input that did it is
# left in build-fuzz/findings/.
#   FUZZ_SECONDS   seconds per target (default 60)
#   FUZZ_TARGETS   the targets to run (default: all)
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/install-deps.sh clang-14 libclang-rt-14-dev cmake make pkg-config libncurses-dev nlohmann-json3-dev libssl-dev

seconds=${FUZZ_SECONDS:-60}
targets=${FUZZ_TARGETS:-"fuzz_image fuzz_drive fuzz_command_line"}
build=$root/build-fuzz
jobs=$(nproc)
[ "$jobs" -gt 8 ] && jobs=8

CC=clang-14 CXX=clang++-14 cmake -S "$root" -B "$build" -DFWDL_FUZZ=ON -DFWDL_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
# shellcheck disable=SC2086
cmake --build "$build" -j"$jobs" --target $targets

declare -A max_len=([fuzz_image]=700000 [fuzz_drive]=4096 [fuzz_command_line]=1024)
failed=()
mkdir -p "$build/findings"
for target in $targets; do
  name=${target#fuzz_}
  work=$build/corpus/$name
  mkdir -p "$work"
  log=$build/$target.log
  echo "== $target: ${seconds}s"
  # stdin from /dev/null: the front end must never take the fuzzer's terminal.
  if (cd "$build" && ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 \
      UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
      "$build/bin/$target" -max_total_time="$seconds" -timeout=30 -rss_limit_mb=2048 \
      -max_len="${max_len[$target]:-4096}" -close_fd_mask=3 -print_final_stats=1 -entropic_scale_per_exec_time=1 \
      -artifact_prefix="$build/findings/$target-" "$work" "$root/fuzz/corpus/$name" \
      </dev/null >"$log" 2>&1); then
    grep -E "^(stat::number_of_executed_units|stat::new_units_added|Done)" "$log" || true
    rate=$(awk '/^stat::average_exec_per_sec:/ { print $2 }' "$log")
    echo "$target: ${rate:-?} inputs per second"
  else
    echo "!! $target found a problem (log: $log)"
    grep -E "ERROR|SUMMARY|fuzz_drive:|Test unit written|deadly signal|timeout" "$log" | head -20 || true
    failed+=("$target")
  fi
done

if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz: findings in ${failed[*]}"
  exit 1
fi
echo "fuzz: no findings"

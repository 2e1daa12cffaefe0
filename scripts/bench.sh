#!/usr/bin/env bash
# Builds the optimised binaries (preset bench, build-bench) and prints the performance figures
# of docs/performance.md: host instructions of a whole simulated pass and per byte of the data
# path (callgrind), system calls of a pass (strace), checksum speed against memcpy (Google
# Benchmark), bytes written to the terminal, the CPU share of a long busy wait with the ESC
# reaction, and the pass-through's step 4 in a QEMU guest against sg_write_buffer
# (bench/qemu-sg-bench.sh). Figures are printed, not judged.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$(pwd)

./scripts/install-deps.sh g++ cmake make pkg-config libncurses-dev libbenchmark-dev nlohmann-json3-dev libssl-dev \
  valgrind strace jq python3 sg3-utils

build=$root/build-bench
cmake --preset bench >/dev/null
cmake --build "$build" -j"$(nproc)" --target fwdl fwimage bench_checksum >/dev/null
bin=$build/bin
work=$(mktemp -d /tmp/fwdl-bench.XXXXXX)
trap 'rm -rf "$work"' EXIT
"$bin/fwimage" make --model QV-6210 --size 65536 -o "$work/img65536.bin" >/dev/null
"$bin/fwimage" make --model QV-6210 --size 589824 -o "$work/img589824.bin" >/dev/null
pty=(python3 "$root/bench/pty_run.py")

# Standard input is no terminal here, as in CI: a terminal's keys come at any moment, so virtual
# time would not take a poll loop's rounds at once.
echo "== Host cost of a whole pass: run_main, 65,536-byte image (callgrind, --sim=QV-6210)"
valgrind --tool=callgrind --callgrind-out-file="$work/pass.out" --toggle-collect='run_main*' \
  "$bin/fwdl" --sim=QV-6210 2 "$work/img65536.bin" -S </dev/null >/dev/null 2>"$work/pass.err"
callgrind_annotate --inclusive=yes --threshold=100 "$work/pass.out" >"$work/pass.txt" 2>/dev/null
awk '
  /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
  /:delay_ms\(/ { v = $1; gsub(",", "", v); delay += v }
  /:(step_send_rom_code|step_check_rom_code)\(/ { v = $1; gsub(",", "", v); data += v }
  END {
    printf "  instructions of the pass: %d\n", total
    printf "  the three delays (800, 3000, 800 ms): %d\n", delay
    printf "  sending and checking the ROM code (with the 8 s flash-write wait): %d\n", data
  }' "$work/pass.txt"

echo "== Host cost per byte: send and check of a 589,824-byte image (callgrind, --sim=QV-6210)"
# Twice: as the drive is (its flash write takes 8 s, polled all along), and with a flash
# write of 10 ms, which leaves the data path alone.
for drive in QV-6210 QV-6210,flash=0.01; do
  valgrind --tool=callgrind --callgrind-out-file="$work/cg.out" \
    --toggle-collect='step_send_rom_code*' --toggle-collect='step_check_rom_code*' \
    "$bin/fwdl" --sim=$drive 2 "$work/img589824.bin" -S </dev/null >/dev/null 2>"$work/cg.err"
  callgrind_annotate --inclusive=yes "$work/cg.out" >"$work/cg.txt" 2>/dev/null
  echo "--sim=$drive:"
  awk -v bytes=589824 '
    /PROGRAM TOTALS/ { gsub(",", "", $1); total = $1 }
    /SimBackend::(in8|in16|out8|out16|in16_block|out16_block)\(/ { v = $1; gsub(",", "", v); sim += v }
    END {
      own = total - sim
      printf "  instructions in the two steps: %d (%.1f per byte)\n", total, total / bytes
      printf "  simulated drive (its port backend and model): %d (%.1f per byte)\n", sim, sim / bytes
      printf "  the tool'"'"'s own code: %d (%.1f per byte; goal 20)\n", own, own / bytes
    }' "$work/cg.txt"
done

echo "== System calls of a whole pass on a terminal (strace -c, --sim=QV-6210)"
declare -A calls_of words_of
for size in 65536 589824; do
  "${pty[@]}" strace -f -c -o "$work/st$size.txt" "$bin/fwdl" --sim=QV-6210 2 \
    "$work/img$size.bin" -S >/dev/null
  calls=$(awk '$NF == "total" { print $4 }' "$work/st$size.txt")
  words=$(( size / 2 + (size - 32) / 2 ))
  top=$(sort -k4 -n -r "$work/st$size.txt" | awk 'NR > 1 && NR <= 5 { printf "%s %s, ", $NF, $4 }')
  echo "image $size bytes: $calls system calls for $words data words" \
    "($(( words / calls )) words per call; bound 1,001); most: ${top%, }"
  calls_of[$size]=$calls
  words_of[$size]=$words
done
more_calls=$(( calls_of[589824] - calls_of[65536] ))
more_words=$(( words_of[589824] - words_of[65536] ))
echo "growth: $more_calls more calls for $more_words more words" \
  "(one per $(( more_words / (more_calls > 0 ? more_calls : 1) )) words)"

echo "== Checksum speed: verify_image_checksums on 589,824 bytes against memcpy (same run)"
"$bin/bench_checksum" --benchmark_min_time=0.3 --benchmark_format=json >"$work/checksum.json" \
  2>/dev/null
jq -r '(.benchmarks[] | select(.name == "memcpy") | .bytes_per_second) as $m |
  .benchmarks[] | select(.error_occurred != true) |
  "\(.name): \(.bytes_per_second / 1e6 | floor) MB/s, \(.bytes_per_second / $m * 1000 | floor / 1000) of memcpy (goal 0.25)"' \
  "$work/checksum.json"

echo "== Terminal output of a whole pass (real time, flash=2, 80x25 terminal)"
for size in 65536 589824; do
  out=$("${pty[@]}" "$bin/fwdl" --sim=QV-6210,realtime,flash=2 2 "$work/img$size.bin" -S)
  echo "image $size bytes: $(jq -r '"\(.bytes) bytes written to the terminal in \(.wall_s) s, exit \(.exit)"' <<<"$out")"
done

echo "== Waiting without burning a core: a 60-second flash write (real time), then ESC"
out=$("${pty[@]}" --cpu-window ${BENCH_WAIT_FROM:-8} ${BENCH_WAIT_TO:-68} --esc-at ${BENCH_WAIT_TO:-68} "$bin/fwdl" --sim=QV-6210,realtime,flash=90 2 \
  "$work/img65536.bin" -S)
jq -r '"CPU over \(.cpu_window_s) s of the busy wait: \(.cpu_percent) % of a core (goal 5 %)",
  "ESC to the end of the program: \(.esc_to_exit_ms) ms (goal 10 ms for the ESC test)"' <<<"$out"

# Its own heading; a guest that cannot run is reported, not a failure of the figures above.
"$root/bench/qemu-sg-bench.sh" "$build/qemu" || echo "== The QEMU pass-through benchmark did not run"

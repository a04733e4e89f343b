#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang in build-fuzz and runs each for a few
# seconds over its corpus (fuzz/corpus/<target>, plus what earlier runs found in
# build-fuzz/corpus/<target>). Any crash, failed check, hang (an input running over 10 s),
# memory over 2 GB or leak fails the step; the input is kept in build-fuzz/artifacts.
# KVR_FUZZ_SECONDS sets the time per target (5). Without clang the step says it is skipped
# and exits with 77.
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KVR_JOBS:-$(nproc)}
seconds=${KVR_FUZZ_SECONDS:-5}
targets=(fuzz_packet fuzz_rpcline fuzz_editmask)
dir=build-fuzz
export QT_QPA_PLATFORM=offscreen

say() { echo "== fuzz: $*"; }

if ! command -v clang++ >/dev/null 2>&1; then
  say "SKIPPED: clang++ is not installed (scripts/install-deps.sh installs it)"
  exit 77
fi
probe=$(mktemp -d)
printf 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }\n' >"$probe/p.cpp"
if ! clang++ -fsanitize=fuzzer,address "$probe/p.cpp" -o "$probe/p" 2>/dev/null; then
  rm -rf "$probe"
  say "SKIPPED: clang++ cannot link libFuzzer programs (libclang-rt-dev missing)"
  exit 77
fi
# LeakSanitizer needs to stop the process's threads; some containers and tracers forbid it.
leaks=0
printf '#include <cstdlib>\nvoid* volatile p;\nint main() { p = std::malloc(7); p = nullptr; }\n' >"$probe/leak.cpp"
if clang++ -fsanitize=address "$probe/leak.cpp" -o "$probe/leak" 2>/dev/null; then
  out=$(ASAN_OPTIONS=detect_leaks=1 "$probe/leak" 2>&1) || true
  [[ $out == *"detected memory leaks"* ]] && leaks=1
fi
rm -rf "$probe"
[ $leaks -eq 1 ] || say "LeakSanitizer does not work on this machine: leaks are NOT checked"

say "building $dir (clang, libFuzzer + AddressSanitizer + UndefinedBehaviorSanitizer)"
mkdir -p "$dir"
if ! CC=clang CXX=clang++ cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_FUZZ=ON >"$root/$dir/configure.log" 2>&1; then
  cat "$root/$dir/configure.log"
  say "FAILED (configure)"
  exit 1
fi
build_args=()
for t in "${targets[@]}"; do build_args+=(--target "$t"); done
if ! cmake --build "$dir" -j "$jobs" "${build_args[@]}"; then
  say "FAILED (build)"
  exit 1
fi

export ASAN_OPTIONS="halt_on_error=1:detect_leaks=$leaks"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
failed=()
for t in "${targets[@]}"; do
  work=$dir/corpus/$t
  artifacts=$dir/artifacts/$t
  mkdir -p "$work" "$artifacts"
  say "$t: ${seconds}s over fuzz/corpus/$t"
  log=$dir/$t.log
  # The first folder takes the new inputs; the repository's corpus is only read.
  if "$dir/bin/$t" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=4096 \
      -detect_leaks=$leaks -print_final_stats=1 -artifact_prefix="$artifacts/" \
      "$work" "fuzz/corpus/$t" >"$log" 2>&1; then
    say "$t: passed ($(grep -o 'stat::number_of_executed_units: [0-9]*' "$log" | grep -o '[0-9]*$') inputs)"
  else
    tail -n 60 "$log"
    say "$t: FAILED; the input is in $artifacts (replay: $dir/bin/$t <file>), the whole output in $log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi

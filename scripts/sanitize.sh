#!/usr/bin/env bash
# Builds and runs the tests under sanitizers, each in a build folder of its own:
#   build-asan  every test under AddressSanitizer + UndefinedBehaviorSanitizer (with the
#               float-to-integer overflow check, which GCC leaves out of "undefined") and
#               LeakSanitizer
#   build-tsan  the server's and the connection's tests under ThreadSanitizer
# A step fails on a failed test or on any sanitizer report, including one from a program a
# test starts (kvr-appserver, kvr-host): reports are written to <build>/sanitizer-reports.
# Usage: scripts/sanitize.sh [asan|tsan]...   (both by default)
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
jobs=${KVR_JOBS:-$(nproc)}
steps=("$@")
[ ${#steps[@]} -eq 0 ] && steps=(asan tsan)
export QT_QPA_PLATFORM=offscreen

say() { echo "== sanitize: $*"; }

# LeakSanitizer needs to stop the process's threads; some containers and tracers forbid it.
leaks_work() {
  local dir
  dir=$(mktemp -d)
  printf '#include <cstdlib>\nvoid* volatile p;\nint main() { p = std::malloc(7); p = nullptr; }\n' >"$dir/leak.cpp"
  local out="" rc=1
  g++ -fsanitize=address "$dir/leak.cpp" -o "$dir/leak" 2>/dev/null &&
    out=$(ASAN_OPTIONS=detect_leaks=1 "$dir/leak" 2>&1)
  [[ $out == *"detected memory leaks"* ]] && rc=0
  rm -rf "$dir"
  return $rc
}

# run_step NAME BUILD_DIR CMAKE_SANITIZE TARGETS CTEST_ARGS...
run_step() {
  local name=$1 dir=$2 sanitize=$3 targets=$4
  shift 4
  local reports=$root/$dir/sanitizer-reports
  say "$name: building $dir (-fsanitize=$sanitize)"
  mkdir -p "$dir"
  if ! cmake -S . -B "$dir" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DKVR_SANITIZE="$sanitize" >"$root/$dir/configure.log" 2>&1; then
    cat "$root/$dir/configure.log"
    say "$name: FAILED (configure)"
    return 1
  fi
  local build_args=()
  [ -n "$targets" ] && for t in $targets; do build_args+=(--target "$t"); done
  if ! cmake --build "$dir" -j "$jobs" "${build_args[@]}"; then
    say "$name: FAILED (build)"
    return 1
  fi
  rm -rf "$reports"
  mkdir -p "$reports"
  say "$name: running the tests"
  local rc=0
  (cd "$dir" && ctest --output-on-failure --no-tests=error -j "$jobs" "$@") || rc=1
  local found
  found=$(find "$reports" -type f | sort)
  if [ -n "$found" ]; then
    for f in $found; do
      echo "---- $f"
      cat "$f"
    done
    say "$name: FAILED: $(echo "$found" | wc -l) sanitizer report(s) above (in $reports)"
    return 1
  fi
  if [ $rc -ne 0 ]; then
    say "$name: FAILED (tests failed under the sanitizer)"
    return 1
  fi
  say "$name: passed"
}

asan() {
  local leaks=1
  if ! leaks_work; then
    leaks=0
    say "asan: LeakSanitizer does not work on this machine: leaks are NOT checked"
  fi
  local reports=$root/build-asan/sanitizer-reports
  export ASAN_OPTIONS="halt_on_error=1:abort_on_error=0:detect_leaks=$leaks:check_initialization_order=1:strict_init_order=1:log_path=$reports/asan"
  export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1:log_path=$reports/ubsan"
  export LSAN_OPTIONS="suppressions=$root/scripts/sanitizers/lsan.supp"
  run_step asan build-asan address,undefined,float-cast-overflow ""
}

tsan() {
  local reports=$root/build-tsan/sanitizer-reports
  # Qt is not built with ThreadSanitizer: its locks (futexes) and its event queues are
  # invisible to it, so every object handed between threads through Qt would be reported.
  # ignore_noninstrumented_modules leaves out the accesses made inside such libraries;
  # every access of this project's code is still checked. Qt's own event dispatcher is used
  # instead of GLib's (kvr-appserver does so by itself).
  export QT_NO_GLIB=1
  # A functor queued to another thread is handed over through Qt's queue as well: see
  # scripts/sanitizers/tsan.supp.
  export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1:history_size=7:ignore_noninstrumented_modules=1:suppressions=$root/scripts/sanitizers/tsan.supp:log_path=$reports/tsan"
  run_step tsan build-tsan thread "appserver_tests net_tests kvr-appserver" \
    -L '^(appserver_tests|net_tests)$'
}

failed=()
for s in "${steps[@]}"; do
  case $s in
    asan) (asan) || failed+=("asan (AddressSanitizer + UndefinedBehaviorSanitizer)") ;;
    tsan) (tsan) || failed+=("tsan (ThreadSanitizer)") ;;
    *) echo "unknown step: $s (asan, tsan)" >&2; exit 2 ;;
  esac
done
if [ ${#failed[@]} -gt 0 ]; then
  say "FAILED: ${failed[*]}"
  exit 1
fi

#!/usr/bin/env bash
# Installs what is missing, builds and runs every test with ctest.
#
#   scripts/test.sh           release build + all tests, then an ASan+UBSan build + all tests
#   scripts/test.sh --quick   the release build and its tests only
#   scripts/test.sh --tsan    a ThreadSanitizer build; runs the threaded tests only
#
# Build trees: build/release, build/asan, build/tsan (kept between runs; ccache when present).
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

mode=full
for arg in "$@"; do
  case "$arg" in
    --quick) mode=quick ;;
    --tsan) mode=tsan ;;
    -h|--help) sed -n '2,8p' "$0"; exit 0 ;;
    *) echo "unknown option: $arg" >&2; exit 2 ;;
  esac
done

bash scripts/deps.sh

# A full run takes about 8 GB under build/ (release ~2.5 GB, ASan ~5.5 GB) and up to
# CCACHE_MAXSIZE for the compiler cache; a disk that fills mid-build ends in a linker
# error far from the cause, so say it first.
mkdir -p build
free_kb=$(df -Pk build | awk 'NR==2 {print $4}')
echo "== $((free_kb / 1048576)) GB free for build/"
if [ "${free_kb:-0}" -lt $((10 * 1048576)) ]; then
  echo "warning: less than 10 GB free for build/; the build may fail for want of disk" >&2
fi

JOBS=${JOBS:-$(nproc)}
export CCACHE_DIR=${CCACHE_DIR:-$HOME/.cache/ccache}
export CCACHE_MAXSIZE=${CCACHE_MAXSIZE:-5G}
export QT_QPA_PLATFORM=offscreen SDL_AUDIODRIVER=dummy
export LSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/lsan.supp:print_suppressions=0"
export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
export TSAN_OPTIONS="suppressions=$ROOT/tests/sanitizers/tsan.supp:halt_on_error=1:second_deadlock_stack=1"
# The factor of the tests' waits for progress, replies and ends (tests/WaitScale.h); the
# sanitizer trees carry 3 in their ctest environment, a user may raise it (not lower it).
SCALE=${HALVEX_TEST_TIMEOUT_SCALE:-}

build() {  # build <dir> <cmake args...>
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja -DHALVEX_BUILD_TESTS=ON "$@" >/dev/null
  cmake --build "$dir" -j "$JOBS"
}

status=0
run_tests() {  # run_tests <dir> <scale> <ctest args...>
  local dir=$1 scale=$2; shift 2
  echo "== ctest in $dir (wait scale ${SCALE:-$scale})"
  if ! HALVEX_TEST_TIMEOUT_SCALE=${SCALE:-$scale} ctest --test-dir "$dir" --output-on-failure -j "$JOBS" --timeout 600 "$@"; then
    status=1
  fi
}

case "$mode" in
  tsan)
    build build/tsan -DCMAKE_BUILD_TYPE=RelWithDebInfo -DHALVEX_SANITIZE=thread
    run_tests build/tsan 3 -L threaded
    ;;
  quick|full)
    build build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo
    run_tests build/release 1
    if [ "$mode" = full ]; then
      build build/asan -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_FLAGS_DEBUG="-g -O1" -DCMAKE_C_FLAGS_DEBUG="-g -O1" \
        -DHALVEX_SANITIZE=address
      run_tests build/asan 3
    fi
    ;;
esac

exit $status

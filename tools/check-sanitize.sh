#!/usr/bin/env bash
# Runs the tests under the sanitizers and under valgrind, each part timed:
#   cpp       the C++ tests (tests/cpp) built with AddressSanitizer and
#             UndefinedBehaviorSanitizer, run through ctest, leaks checked
#   tsan      the tests of the threaded paths (test suites Workers*,
#             Parallel* and Archive*: the worker threads, frames and slices
#             coded and decoded side by side, the archive's write and read
#             pipelines) built with ThreadSanitizer; any data race or lock
#             misuse fails
#   r         the testthat suite against the package built with the same
#             sanitizers, in a library of its own, R started with the
#             sanitizer runtimes preloaded (R's own leaks are not reported)
#   valgrind  the testthat suite under valgrind against the package as R
#             builds it; fails on any invalid read or write and on errors
#             or definitely lost blocks whose stack passes through KEST
# Usage: tools/check-sanitize.sh <build folder> [part ...]   (default: all)
# VALGRIND_TESTS: a regular expression; only the test files whose names
# match it run under valgrind. By default every file runs but test-bad-input
# and test-faults: they call the package only in child R processes, which
# valgrind does not follow, and would add minutes to a run of about 25; and
# test-import-cluster, whose conversions run in worker R processes and
# Slurm jobs, also out of valgrind's sight (test-import runs the same
# conversions in the process itself).
set -uo pipefail

build=${1:?usage: tools/check-sanitize.sh <build folder> [part ...]}
shift
parts=("$@")
[ ${#parts[@]} -gt 0 ] || parts=(cpp tsan r valgrind)
jobs=${JOBS:-2}
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(mkdir -p "$build" && cd "$build" && pwd)

san_flags="-fsanitize=address,undefined -fno-omit-frame-pointer -fno-sanitize-recover=undefined"
runtimes="$(gcc -print-file-name=libasan.so) $(gcc -print-file-name=libubsan.so)"
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

part_cpp() {
  cmake -S "$root/tests/cpp" -B "$build/cpp-san" -DCMAKE_BUILD_TYPE=None \
    -DCMAKE_CXX_FLAGS="-g -O1 $san_flags" -DCMAKE_EXE_LINKER_FLAGS="$san_flags" >/dev/null &&
    cmake --build "$build/cpp-san" -j "$jobs" >/dev/null &&
    (cd "$build/cpp-san" && ASAN_OPTIONS=detect_leaks=1:strict_string_checks=1:detect_stack_use_after_return=1 \
      ctest --output-on-failure -j "$jobs")
}

# The core with the test files of the threaded paths (the workers, the
# codec's frames and slices side by side, the archive's write and read
# pipelines); the other tests run no threads, and leaving them out keeps the
# part to a few minutes. The gtest library is not instrumented.
part_tsan() {
  local flags="-fsanitize=thread -fno-omit-frame-pointer" out=$build/tsan source object objects=()
  rm -rf "$out" && mkdir -p "$out" || return 1
  shopt -s nullglob
  for source in "$root"/src/archive/*.cpp "$root"/src/ffv1/*.cpp "$root"/src/mkv/*.cpp "$root"/src/fixity/*.cpp \
                "$root"/src/parallel/*.cpp "$root"/tests/cpp/test_workers.cpp "$root"/tests/cpp/test_parallel_*.cpp \
                "$root"/tests/cpp/test_archive_*.cpp; do
    object=$out/$(basename "$(dirname "$source")")-$(basename "$source" .cpp).o
    objects+=("$object")
    g++ -std=c++17 -g -O1 $flags -I"$root/src" -c "$source" -o "$object" &
    while [ "$(jobs -rp | wc -l)" -ge "$jobs" ]; do wait -n; done
  done
  shopt -u nullglob
  wait
  # The compiler leaves no object behind when it fails.
  for object in "${objects[@]}"; do [ -f "$object" ] || return 1; done
  g++ $flags "${objects[@]}" -lgtest_main -lgtest -lcrypto -lz -pthread -o "$out/thread_tests" || return 1
  TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1 "$out/thread_tests" --gtest_filter='Workers*:Parallel*:Archive*'
}

# Copies the package without build folders and objects, as `make r-install`
# does, and installs it into `lib` with the make variables in `makevars`.
# Installing does not load the library (lazy loading stops before it), and
# the test load is left out, so the compiler runs without any preload.
install_copy() {
  local lib=$1 makevars=$2 copy=$build/pkg-$3/KEST
  # The library is this script's own: a lock left by an interrupted run goes.
  rm -rf "$copy" "$lib/00LOCK-KEST" && mkdir -p "$copy" "$lib" &&
    (cd "$root" && tar --exclude='./build*' --exclude='./.git' --exclude='*.o' --exclude='*.so' -cf - .) |
    tar -xf - -C "$copy" &&
    MAKEFLAGS=-j$jobs R_MAKEVARS_USER=$makevars R CMD INSTALL --preclean --no-multiarch --no-test-load -l "$lib" "$copy" \
      >"$build/install-$3.log" 2>&1 ||
    { tail -30 "$build/install-$3.log"; return 1; }
}

part_r() {
  # The way "Writing R Extensions" builds a package with the sanitizers: the
  # compiler named with the flags, so that the link step gets them too.
  cat >"$build/Makevars-san" <<MAKEVARS
CXX17 = g++ $san_flags
CXX17FLAGS = -g -O1 -Wall
MAKEVARS
  install_copy "$build/rlib-san" "$build/Makevars-san" san || return 1
  # Child R processes of the tests inherit the preload, as they must; the
  # media tools the tests run as readers are started without it (mediaconch
  # hangs with the ASan runtime preloaded).
  local tools=$build/san-bin tool
  mkdir -p "$tools"
  for tool in ffmpeg ffprobe mkvinfo mkvmerge mediaconch mediainfo; do
    command -v "$tool" >/dev/null || continue
    printf '#!/bin/sh\nunset LD_PRELOAD\nexec %s "$@"\n' "$(command -v "$tool")" >"$tools/$tool"
    chmod +x "$tools/$tool"
  done
  PATH="$tools:$PATH" R_LIBS="$build/rlib-san" LD_PRELOAD="$runtimes" \
    ASAN_OPTIONS=detect_leaks=0 Rscript "$root/tools/run-tests.R" "$root/tests/testthat"
}

part_valgrind() {
  : >"$build/Makevars-plain"
  install_copy "$build/rlib" "$build/Makevars-plain" plain || return 1
  local tests=$build/valgrind-tests logs=$build/valgrind wanted=${VALGRIND_TESTS:-} file
  rm -rf "$logs" "$tests" && mkdir -p "$logs" "$tests"
  cp -r "$root/tests/testthat/." "$tests/"
  for file in "$tests"/test-*.R; do
    if [ -n "$wanted" ]; then
      basename "$file" | grep -Eq "$wanted" || rm "$file"
    else
      basename "$file" | grep -Eqv '^test-(bad-input|faults|import-cluster)\.R$' || rm "$file"
    fi
  done
  echo "valgrind: $(cd "$tests" && echo test-*.R)"
  R_LIBS="$build/rlib" R -d "valgrind --leak-check=full --show-leak-kinds=definite --errors-for-leak-kinds=definite \
    --track-origins=yes --num-callers=30 --log-file=$logs/valgrind.%p.log" \
    --vanilla --no-echo -f "$root/tools/run-tests.R" --args "$tests"
  local tests_status=$?
  bash "$root/tools/valgrind-verdict.sh" "$logs"/valgrind.*.log || return 1
  return $tests_status
}

summary=()
status=0
for part in "${parts[@]}"; do
  echo "check-sanitize: $part"
  start=$(date +%s)
  "part_$part"
  rc=$?
  seconds=$(($(date +%s) - start))
  verdict=passed
  [ $rc -eq 0 ] || { verdict=FAILED; status=1; }
  summary+=("check-sanitize: $part $verdict in $((seconds / 60))m$((seconds % 60))s")
done
printf '%s\n' "${summary[@]}"
exit $status

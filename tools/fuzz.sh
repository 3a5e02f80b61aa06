#!/usr/bin/env bash
# Builds the fuzz targets of tests/fuzz with clang's libFuzzer, AddressSanitizer
# and UndefinedBehaviorSanitizer, and runs each for FUZZ_SECONDS seconds.
# Usage: tools/fuzz.sh <build folder> [target ...]   (default: all targets)
# Each target's corpus lives in <build folder>/fuzz/corpus/<target>, started
# from tests/fuzz/corpus/<target>. A crash input is copied into
# tests/fuzz/regressions/<target>/ (replayed by ctest once committed) and the
# script fails.
set -euo pipefail

build=${1:?usage: tools/fuzz.sh <build folder> [target ...]}
shift
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(roundtrip decoder ebml reader cues repair manifest seek_head archive_write archive_read)
seconds=${FUZZ_SECONDS:-60}
cxx=${FUZZ_CXX:-clang++}
root=$(cd "$(dirname "$0")/.." && pwd)
out=$(mkdir -p "$build/fuzz" && cd "$build/fuzz" && pwd)

common=(-std=c++17 -g -O1 -fno-omit-frame-pointer -fno-sanitize-recover=undefined
        -I"$root/src" -I"$root/tests/fuzz")
# The core is instrumented for coverage but gets libFuzzer's main() only
# through the targets.
mkdir -p "$out/obj"
objects=()
for source in "$root"/src/archive/*.cpp "$root"/src/ffv1/*.cpp "$root"/src/mkv/*.cpp "$root"/src/fixity/*.cpp "$root"/src/parallel/*.cpp; do
  object="$out/obj/$(basename "$(dirname "$source")")_$(basename "$source" .cpp).o"
  "$cxx" "${common[@]}" -fsanitize=fuzzer-no-link,address,undefined -c "$source" -o "$object" &
  objects+=("$object")
  [ "$(jobs -r | wc -l)" -lt "${JOBS:-2}" ] || wait -n
done
wait

status=0
for target in "${targets[@]}"; do
  "$cxx" "${common[@]}" -fsanitize=fuzzer,address,undefined "$root/tests/fuzz/fuzz_$target.cpp" "${objects[@]}" -lcrypto -lz \
    -o "$out/fuzz_$target"
  corpus="$out/corpus/$target"
  crashes="$out/crashes/$target"
  mkdir -p "$corpus" "$crashes"
  [ ! -d "$root/tests/fuzz/corpus/$target" ] || cp -n "$root/tests/fuzz/corpus/$target"/* "$corpus"/ 2>/dev/null || true
  if [ "$target" = decoder ]; then
    "$cxx" -std=c++17 -O1 -I"$root/src" "$root/tests/fuzz/make_decoder_seeds.cpp" \
      "$root"/src/ffv1/*.cpp -o "$out/make_decoder_seeds"
    "$out/make_decoder_seeds" "$corpus"
  fi
  if [ "$target" = reader ] || [ "$target" = cues ] || [ "$target" = repair ]; then
    # Small archives of our own writer, finished and not.
    "$cxx" -std=c++17 -O1 -I"$root/src" "$root/tests/fuzz/make_container_seeds.cpp" \
      "$root"/src/mkv/*.cpp -o "$out/make_container_seeds"
    "$out/make_container_seeds" "$corpus"
  fi
  if [ "$target" = archive_read ]; then
    # Small archives of real FFV1 frames, finished and not, signed and not.
    "$cxx" -std=c++17 -O1 -I"$root/src" "$root/tests/fuzz/make_archive_seeds.cpp" \
      "$root"/src/ffv1/*.cpp "$root"/src/mkv/*.cpp "$root"/src/parallel/*.cpp -o "$out/make_archive_seeds"
    "$out/make_archive_seeds" "$corpus"
  fi
  echo "fuzz: $target for ${seconds}s"
  set +e
  "$out/fuzz_$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$crashes/" "$corpus" >"$out/$target.log" 2>&1
  rc=$?
  set -e
  grep -E '^#[0-9]+.*(DONE|pulse)|^stat::' "$out/$target.log" | tail -8
  found=$(find "$crashes" -type f | wc -l)
  if [ "$rc" -ne 0 ] || [ "$found" -gt 0 ]; then
    mkdir -p "$root/tests/fuzz/regressions/$target"
    find "$crashes" -type f -exec cp {} "$root/tests/fuzz/regressions/$target/" \;
    echo "fuzz: $target FAILED (exit $rc, $found crash inputs copied to tests/fuzz/regressions/$target/); log: $out/$target.log"
    grep -E 'ERROR|SUMMARY|fuzz_|FFV1|MKV' "$out/$target.log" | head -20 || true
    status=1
  else
    echo "fuzz: $target passed; corpus of $(find "$corpus" -type f | wc -l) inputs"
  fi
done
exit $status

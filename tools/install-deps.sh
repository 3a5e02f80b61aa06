#!/usr/bin/env bash
# Installs, from Debian's packages, whatever the build, the tests and the demo
# need and this machine lacks. Nothing that is present is installed again.
# With an argument, only what one more target needs:
#   sanitize  make check-sanitize (valgrind, and gtest for the ThreadSanitizer
#             part; the sanitizer runtimes come with g++)
#   fuzz      make fuzz (clang with libFuzzer and the sanitizer runtimes)
#   bench     make bench (the alternatives a user would pick: HDF5 through
#             hdf5r, 16-bit TIFF through tiff, the zstd program; the size
#             table's peers cjxl and opj_compress, JPEG-XL and JPEG 2000;
#             JPEG-LS comes from ffmpeg, since Debian's CharLS has no
#             program; GNU time for peak memory)
#   site      make site (pkgdown, and Chromium to look at the home page)
set -euo pipefail

need=()
have_cmd() { command -v "$1" >/dev/null 2>&1; }
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q 'install ok installed'; }
have_rpkg() { Rscript -e "quit(status = !requireNamespace('$1', quietly = TRUE))" >/dev/null 2>&1; }
# Whether clang++ links a program with libFuzzer and the sanitizers.
have_libfuzzer() {
  have_cmd clang++ || return 1
  local program
  program=$(mktemp -d)
  echo 'extern "C" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long) { return 0; }' >"$program/t.cpp"
  clang++ -fsanitize=fuzzer,address,undefined "$program/t.cpp" -o "$program/t" >/dev/null 2>&1
  local status=$?
  rm -rf "$program"
  return $status
}

# What the build, the tests and the demo need.
default_needs() {
  have_cmd cmake       || need+=(cmake)
  have_cmd make        || need+=(make)
  have_cmd g++         || need+=(g++)
  have_pkg libgtest-dev || need+=(libgtest-dev)
  have_pkg libssl-dev  || need+=(libssl-dev)
  have_pkg zlib1g-dev  || need+=(zlib1g-dev)
  have_cmd ffmpeg      || need+=(ffmpeg)
  have_cmd mkvinfo     || need+=(mkvtoolnix)
  have_cmd mediaconch  || need+=(mediaconch)
  # R CMD check --as-cran looks for bashisms in configure and cleanup ...
  have_cmd checkbashisms || need+=(devscripts)
  # ... and for qpdf, to check the size of PDF files.
  have_cmd qpdf        || need+=(qpdf)
  # The vignette: knitr and rmarkdown run it, pandoc makes its HTML.
  have_cmd pandoc      || need+=(pandoc)
  have_cmd R           || need+=(r-base-core)
  [ -f "$(Rscript -e 'cat(R.home("include"))' 2>/dev/null)/R.h" ] || need+=(r-base-dev)
  if have_cmd Rscript; then
    have_rpkg testthat || need+=(r-cran-testthat)
    have_rpkg withr    || need+=(r-cran-withr)
    have_rpkg cli      || need+=(r-cran-cli)
    have_rpkg rlang    || need+=(r-cran-rlang)
    have_rpkg future.apply || need+=(r-cran-future.apply)
    have_rpkg roxygen2 || need+=(r-cran-roxygen2)
    have_rpkg knitr    || need+=(r-cran-knitr)
    have_rpkg rmarkdown || need+=(r-cran-rmarkdown)
    # The plot tests read their PNG files back.
    have_rpkg png      || need+=(r-cran-png)
  else
    need+=(r-cran-testthat r-cran-withr r-cran-cli r-cran-rlang r-cran-future.apply r-cran-roxygen2
           r-cran-knitr r-cran-rmarkdown r-cran-png)
  fi
}

case "${1:-}" in
  "") default_needs ;;
  sanitize)
    have_cmd valgrind || need+=(valgrind)
    have_cmd cmake    || need+=(cmake)
    have_cmd g++      || need+=(g++)
    have_pkg libgtest-dev || need+=(libgtest-dev)
    ;;
  fuzz)
    have_libfuzzer    || need+=(clang libclang-rt-dev)
    ;;
  site)
    have_rpkg pkgdown  || need+=(r-cran-pkgdown)
    have_cmd chromium  || need+=(chromium)
    have_cmd python3   || need+=(python3)
    ;;
  bench)
    have_cmd zstd      || need+=(zstd)
    [ -x /usr/bin/time ] || need+=(time)
    have_rpkg hdf5r    || need+=(r-cran-hdf5r)
    have_rpkg tiff     || need+=(r-cran-tiff)
    have_cmd cjxl      || need+=(libjxl-tools)
    have_cmd opj_compress || need+=(libopenjp2-tools)
    ;;
  *)
    echo "install-deps: unknown target '$1' (sanitize, fuzz, bench or site)" >&2
    exit 2
    ;;
esac

if [ ${#need[@]} -eq 0 ]; then
  echo "install-deps: everything is present"
  exit 0
fi
echo "install-deps: installing ${need[*]}"
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -qq
$sudo apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null
echo "install-deps: done"

# Cost of kest_read() into an R integer array against decoding alone: the
# same archive read by kest_read() (processor time of the call) and decoded
# by kest_decode_raw, which drops the samples (processor time of the
# process). The archives are written by kest_save() from frames of the three
# contents of compare.R. The two take turns, as in compare.R; the ratio is
# the median of the per-round ratios (7 rounds). "vector/dec" is what R and
# the system spend on an integer vector of the result's size, every page of
# it written but no sample decoded (bench/r_alloc.c), against decoding;
# "rest/dec" is read/dec less vector/dec: what kest_read() costs beyond
# decoding and its vector, plus decoding itself.
#
#   R_LIBS=<library with KEST> Rscript bench/r_read.R KEST_DECODE_RAW [side frames]

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(KEST))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/r_read.R KEST_DECODE_RAW [side frames]")
kest_decode_raw <- normalizePath(args[1], mustWork = TRUE)
side <- if (length(args) >= 2) as.integer(args[2]) else 512L
n <- if (length(args) >= 3) as.integer(args[3]) else 100L
rounds <- 7L

cpu_seconds <- function(expr) {
  times <- system.time(expr)
  times[["user.self"]] + times[["sys.self"]]
}

# What R itself spends on a result of this size, timed as kest_read() is
# (after a gc()): the vector alone, and the vector with every page written.
alloc_dir <- tempfile("r_alloc")
dir.create(alloc_dir)
invisible(file.copy(file.path(bench_dir, "r_alloc.c"), alloc_dir))
alloc_lib <- file.path(alloc_dir, paste0("r_alloc", .Platform$dynlib.ext))
status <- system2(file.path(R.home("bin"), "R"),
                  c("CMD", "SHLIB", "-o", shQuote(alloc_lib), shQuote(file.path(alloc_dir, "r_alloc.c"))),
                  stdout = FALSE)
if (status != 0) stop("R CMD SHLIB of bench/r_alloc.c failed")
dyn.load(alloc_lib)
result_seconds <- function(routine) {
  median(replicate(rounds, {
    invisible(gc())
    seconds <- cpu_seconds(.Call(routine, side * side * n))
    invisible(gc())
    seconds
  }))
}
alloc_only <- result_seconds("r_alloc")
alloc_touched <- result_seconds("r_alloc_touch")

cat(sprintf("%d frames of %dx%d, 2x2 slices, context model 1; %d rounds, processor time\n",
            n, side, side, rounds))
cat(sprintf("R's integer vector of that size, after a gc(): %.3f s; with every page written: %.3f s\n\n",
            alloc_only, alloc_touched))
cat(sprintf("%-8s %14s %14s %10s %12s %12s\n", "content", "decoding (s)", "kest_read (s)", "read/dec",
            "vector/dec", "rest/dec"))
for (content in names(megapixels_per_run)) {
  raw <- tempfile(fileext = ".raw")
  write_frames(raw, content, side, side, n)
  frames <- aperm(array(readBin(raw, integer(), side * side * n, size = 2, signed = FALSE,
                                endian = "little"), c(side, side, n)), c(2, 1, 3))
  unlink(raw)
  path <- tempfile(fileext = ".mkv")
  kest_save(frames, path, slices = c(2, 2), context_model = 1, progress = FALSE)
  stopifnot(identical(kest_read(path, progress = FALSE), frames))
  rm(frames)
  invisible(gc())
  megapixels <- side * side * n / 1e6
  speeds <- alternate(rounds, megapixels, function() run(kest_decode_raw, path), function() {
    seconds <- cpu_seconds(kest_read(path, progress = FALSE))
    invisible(gc())
    seconds
  })
  decoding <- megapixels / median(speeds$peer)
  ratio <- median(speeds$peer / speeds$kest)
  cat(sprintf("%-8s %14.3f %14.3f %10.3f %12.3f %12.3f\n", content, decoding,
              megapixels / median(speeds$kest), ratio, alloc_touched / decoding,
              ratio - alloc_touched / decoding))
  unlink(path)
}

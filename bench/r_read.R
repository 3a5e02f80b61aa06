# Cost of kest_read() into an R integer array against decoding alone: the
# same archive read by kest_read() (processor time of the call) and decoded
# by kest_decode_raw, which drops the samples (processor time of the
# process). The archives are written by kest_save() from frames of the three
# contents of compare.R. The two take turns, as in compare.R; the ratio is
# the median of the per-round ratios (7 rounds).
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

cat(sprintf("%d frames of %dx%d, 2x2 slices, context model 1; %d rounds, processor time\n\n",
            n, side, side, rounds))
cat(sprintf("%-8s %14s %14s %10s\n", "content", "decoding (s)", "kest_read (s)", "read/dec"))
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
  cat(sprintf("%-8s %14.3f %14.3f %10.3f\n", content, megapixels / median(speeds$peer),
              megapixels / median(speeds$kest), median(speeds$peer / speeds$kest)))
  unlink(path)
}

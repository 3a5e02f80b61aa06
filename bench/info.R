# kest_info() of a 200,000-frame archive (8 x 8 frames at 25 fps, 8,000
# Clusters, written by kest_save()) with this package against an older
# build of it: wall time of one call, the median of several calls in a
# child Rscript for each build, the two builds taking turns, the order
# flipping every round. The goal: this build at most 0.6 times the older
# one, which scanned every archive twice (once for the info, once more for
# the tags and times). The older build is installed from the git commit
# BASE (default f41ee76, the package before the archive reader) into a
# library of its own under WORK_FOLDER, unless BASE_LIB names a library
# that holds it already.
#
#   R_LIBS=<library with KEST> Rscript bench/info.R WORK_FOLDER [BASE [BASE_LIB]]

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(KEST))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/info.R WORK_FOLDER [BASE [BASE_LIB]]")
work <- normalizePath(args[1], mustWork = FALSE)
dir.create(work, showWarnings = FALSE, recursive = TRUE)
base <- if (length(args) >= 2) args[2] else "f41ee76"
base_lib <- if (length(args) >= 3) args[3] else file.path(work, paste0("info-base-", base))
frames <- 200000L
rounds <- 5L
calls <- 3L
new_lib <- dirname(find.package("KEST"))

# The older package, built from its commit as `make r-install` builds a copy.
if (!dir.exists(file.path(base_lib, "KEST"))) {
  source_dir <- file.path(work, paste0("info-base-src-", base))
  unlink(source_dir, recursive = TRUE)
  dir.create(source_dir, recursive = TRUE)
  dir.create(base_lib, showWarnings = FALSE, recursive = TRUE)
  root <- dirname(bench_dir)
  invisible(shell_output(sprintf("git -C %s archive %s | tar -x -C %s", shQuote(root), shQuote(base),
                                 shQuote(source_dir))))
  invisible(shell_output(sprintf("R CMD INSTALL --no-multiarch -l %s %s 2>&1", shQuote(base_lib),
                                 shQuote(source_dir))))
}

path <- file.path(work, "info-200000.mkv")
if (!file.exists(path)) {
  set.seed(1)
  kest_save(array(sample.int(4096L, 64L * frames, replace = TRUE), c(8L, 8L, frames)), path, fps = 25,
            progress = FALSE, fixity = FALSE)
}

# A child Rscript with the package of `lib`: one call to warm up, then
# `calls` timed ones; prints the median wall seconds and the frames it saw.
timing_script <- file.path(work, "info-timing.R")
writeLines(c(
  "args <- commandArgs(trailingOnly = TRUE)",
  "suppressPackageStartupMessages(library(KEST, lib.loc = args[1]))",
  "info <- kest_info(args[2])",
  "seconds <- replicate(as.integer(args[3]), system.time(kest_info(args[2]))[['elapsed']])",
  "cat(median(seconds), info$frames, '\\n')"), timing_script)
time_info <- function(lib) {
  out <- shell_output(paste(shQuote(file.path(R.home("bin"), "Rscript")), shQuote(timing_script), shQuote(lib),
                            shQuote(path), calls))
  fields <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  if (fields[2] != frames) stop("kest_info() of ", lib, " saw ", fields[2], " frames, not ", frames)
  fields[1]
}

say("info: kest_info() of %d frames of 8x8 at 25 fps; wall seconds, median of %d calls a child, %d rounds",
    frames, calls, rounds)
for (line in machine()) say("%s", line)
say("older build: commit %s, library %s", base, base_lib)
say("load average before (1, 5, 15 min): %s", sub(".*load average: ", "", shell_output("uptime")))
results <- data.frame(round = integer(), this = numeric(), older = numeric())
for (r in seq_len(rounds)) {
  if (r %% 2 == 1) {
    this <- time_info(new_lib)
    older <- time_info(base_lib)
  } else {
    older <- time_info(base_lib)
    this <- time_info(new_lib)
  }
  results[r, ] <- list(r, this, older)
  say("round %d: this %.3f s, older %.3f s, ratio %.2f", r, this, older, this / older)
}
ratio <- median(results$this / results$older)
say("median: this %.3f s, older %.3f s; ratio (median of the rounds' ratios) %.2f, goal at most 0.60",
    median(results$this), median(results$older), ratio)
say("load average after (1, 5, 15 min): %s", sub(".*load average: ", "", shell_output("uptime")))
writeLines(report_lines, file.path(work, "info-report.txt"))

# kest_info() of archives that hold many tags, as a file from another writer
# (or a hostile one) may: one 6 x 8 frame and N top-level metadata tags, half
# of them with a nested KEST_TYPE, for N from 1,000 to 100,000. Reading the
# tags once took time in proportion to the square of their number (20,000
# took 29-46 s); the goal: 100,000 in under a second, and seconds per tag
# about the same at every N. Each N is timed in a child Rscript, the median
# wall time of several calls after one to warm up.
#
#   R_LIBS=<library with KEST> Rscript bench/tags.R WORK_FOLDER

suppressPackageStartupMessages(library(KEST))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/tags.R WORK_FOLDER")
work <- normalizePath(args[1], mustWork = FALSE)
dir.create(work, showWarnings = FALSE, recursive = TRUE)
counts <- c(1000L, 10000L, 20000L, 50000L, 100000L)
calls <- 5L

# An archive whose tags are N entries "tNNNNNN", the even ones typed integer.
write_archive <- function(path, n) {
  names <- sprintf("t%06d", seq_len(n))
  typed <- seq(2L, n, by = 2L)
  tags <- list(name = c(names, rep("KEST_TYPE", length(typed))),
               value = c(as.character(seq_len(n)), rep("integer", length(typed))),
               parent = c(rep(0L, n), typed))
  archive <- kest_open(path, 8, 6, fixity = FALSE)
  KEST:::set_header(archive, tags = tags)
  kest_write(archive, matrix(1L, 6, 8))
  kest_close(archive)
}

timing_script <- file.path(work, "tags-timing.R")
writeLines(c(
  "args <- commandArgs(trailingOnly = TRUE)",
  "suppressPackageStartupMessages(library(KEST))",
  "info <- kest_info(args[1])",
  "seconds <- replicate(as.integer(args[2]), system.time(kest_info(args[1]))[['elapsed']])",
  "cat(median(seconds), length(info$metadata), '\\n')"), timing_script)

cat(sprintf("%8s %10s %14s %10s\n", "tags", "seconds", "us per tag", "entries"))
for (n in counts) {
  path <- file.path(work, sprintf("tags-%d.mkv", n))
  if (!file.exists(path)) write_archive(path, n)
  out <- system2(file.path(R.home("bin"), "Rscript"), c(shQuote(timing_script), shQuote(path), calls),
                 stdout = TRUE)
  fields <- as.numeric(strsplit(trimws(out[length(out)]), " +")[[1]])
  if (fields[2] != n) stop(sprintf("%d tags written, %d entries read", n, fields[2]))
  cat(sprintf("%8d %10.3f %14.2f %10d\n", n, fields[1], 1e6 * fields[1] / n, fields[2]))
}

# kest_save() with 1, 2 and 4 threads on 1024 x 1024 frames: wall time,
# speed-up against one thread, processor time, and the memory the save takes
# beyond the frames themselves. Then the same frames written one a call,
# kest_write(archive, frame) on an archive from kest_open(): each frame's
# four slices coded at once.
#
# Frames: 40 frames of common.R's "smooth" content (a slow 12-bit wave with
# shot noise), 1024 x 1024, given to kest_save() as an integer array
# [height, width, n]; the automatic 2 x 2 slice grid, context model 0, the
# manifest of frame checksums on (the defaults). Each thread count is timed
# in a child R process of its own, `rounds` times in turn (1, 2, 4, 1, 2,
# 4, ...), so that a burst of other work on this shared machine falls on
# all of them; the table gives the median wall time. The archives of all
# thread counts, written either way, must be the same file with the same
# manifest.
#
# Memory: in each child, the peak resident set size (VmHWM) is reset after
# the frames are made (writing 5 to /proc/self/clear_refs); the peak during
# the writing less the resident size before it is what the writing added.
#
# Usage: Rscript bench/threads_write.R WORK_DIR (with the installed package on
# R_LIBS, as `make r-install` leaves it). KEST_BENCH_ROUNDS sets the rounds
# (default 3). The table is also written to WORK_DIR/threads_write.txt; the
# script exits with status 1 when the archives differ.

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 1) stop("usage: Rscript bench/threads_write.R WORK_DIR")
work <- normalizePath(args[1], mustWork = FALSE)
dir.create(work, recursive = TRUE, showWarnings = FALSE)
rounds <- as.integer(Sys.getenv("KEST_BENCH_ROUNDS", "3"))
side <- 1024
frame_count <- 40
thread_counts <- c(1, 2, 4)

raw <- file.path(work, "threads-smooth-1024.raw")
write_frames(raw, "smooth", side, side, frame_count)

# The child: reads the raw frames into an array [height, width, n] (and, to
# write them one a call, into a list of matrices, made before the timing), then
# saves it once with `threads` ("save": kest_save(); "frame": kest_open(),
# kest_write() of each frame, kest_close()) and prints the wall and
# processor seconds of the writing, the resident size before it and the peak
# during it (kB).
child <- file.path(work, "threads_write_child.R")
writeLines(c(
  "args <- commandArgs(trailingOnly = TRUE)",
  "raw <- args[1]; side <- as.integer(args[2]); n <- as.integer(args[3])",
  "threads <- as.integer(args[4]); out <- args[5]; how <- args[6]",
  "library(KEST)",
  "samples <- readBin(raw, 'integer', n = side * side * n, size = 2, signed = FALSE, endian = 'little')",
  "frames <- aperm(array(samples, c(side, side, n)), c(2, 1, 3))",
  "rm(samples)",
  "if (how == 'frame') each <- lapply(seq_len(n), function(k) frames[, , k])",
  "invisible(gc())",
  "status_kb <- function(field) {",
  "  line <- grep(paste0('^', field, ':'), readLines('/proc/self/status'), value = TRUE)",
  "  as.numeric(gsub('[^0-9]', '', line))",
  "}",
  "writeLines('5', '/proc/self/clear_refs')",
  "before <- status_kb('VmRSS')",
  "time <- system.time(if (how == 'save') {",
  "  kest_save(frames, out, progress = FALSE, overwrite = TRUE, threads = threads)",
  "} else {",
  "  archive <- kest_open(out, width = side, height = side, overwrite = TRUE, threads = threads)",
  "  for (frame in each) kest_write(archive, frame)",
  "  kest_close(archive)",
  "})",
  "cat(time[['elapsed']], time[['user.self']] + time[['sys.self']] + time[['user.child']] + time[['sys.child']],",
  "    before, status_kb('VmHWM'), '\\n')"), child)

run_child <- function(threads, how) {
  out <- file.path(work, sprintf("threads-%s-%d.mkv", how, threads))
  line <- system2(file.path(R.home("bin"), "Rscript"),
                  shQuote(c(child, raw, side, frame_count, threads, out, how)), stdout = TRUE)
  values <- as.numeric(strsplit(trimws(tail(line, 1)), " +")[[1]])
  list(elapsed = values[1], cpu = values[2], added_kb = values[4] - values[3],
       md5 = unname(tools::md5sum(c(out, paste0(out, ".framemd5")))))
}

load_before <- readLines("/proc/loadavg")
results <- list()
for (round in seq_len(rounds)) {
  for (how in c("save", "frame")) {
    for (threads in thread_counts) {
      key <- paste(how, threads)
      results[[key]] <- c(results[[key]], list(run_child(threads, how)))
    }
  }
}
load_after <- readLines("/proc/loadavg")

say("writing with threads: %d frames of %dx%d smooth (12-bit wave with shot noise), integer array,",
    frame_count, side, side)
say("2x2 slices, context 0, manifest on; median of %d rounds, each in a child R process", rounds)
say("%s", machine()[1])
say("load average (1, 5, 15 min) before: %s; after: %s",
    paste(strsplit(load_before, " ")[[1]][1:3], collapse = " "),
    paste(strsplit(load_after, " ")[[1]][1:3], collapse = " "))
say("%-30s %8s %10s %10s %10s %12s %14s", "how", "threads", "wall s", "speed-up", "cpu s", "MP/s (wall)",
    "memory added")
hows <- c(save = "kest_save(), batches of frames", frame = "kest_write() of each frame")
for (how in names(hows)) {
  median_of <- function(threads, field) {
    median(vapply(results[[paste(how, threads)]], `[[`, 0, field))
  }
  for (threads in thread_counts) {
    wall <- median_of(threads, "elapsed")
    say("%-30s %8d %10.2f %10.2f %10.2f %12.1f %11.0f MB", hows[[how]], threads, wall,
        median_of(1, "elapsed") / wall, median_of(threads, "cpu"), frame_count * side^2 / 1e6 / wall,
        median_of(threads, "added_kb") / 1024)
  }
}
say("a frame is %.1f MB as 16-bit samples; every round's wall seconds: %s", 2 * side^2 / 2^20,
    paste(vapply(names(results), function(key) {
      sprintf("%s: %s", key, paste(sprintf("%.2f", vapply(results[[key]], `[[`, 0, "elapsed")), collapse = " "))
    }, ""), collapse = "; "))

sums <- unique(lapply(unlist(results, recursive = FALSE), `[[`, "md5"))
identical_files <- length(sums) == 1
say("archives and manifests of all thread counts and both ways identical: %s",
    if (identical_files) "yes" else "NO")
writeLines(report_lines, file.path(work, "threads_write.txt"))
unlink(c(raw, child, Sys.glob(file.path(work, "threads-*.mkv*"))))
if (!identical_files) quit(status = 1)

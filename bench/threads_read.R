# Decoding over worker threads: kest_read(), kest_verify(decode = TRUE) and
# kest_framemd5() of an archive of 1024 x 1024 frames (the smooth content of
# common.R, 2x2 slices, kest_save()) with 1, 2 and 4 threads. Wall time, the
# median of 5 rounds (the thread counts taking turns), and the speed-up over
# one thread; the processor time of all threads beside it, which shows what
# the threads cost where other work holds the processors; kest_read() of the
# same frames written by ffmpeg with a keyframe every 10 frames (decoded in
# order, slices side by side); the peak memory of kest_read() in a child
# Rscript (maximum resident set size from /usr/bin/time -v) against the
# result array it returns. The goal: 2 threads at least 1.8 times one thread
# on this 2-core machine (4 threads cannot beat 2 here). The load of the
# machine (uptime) is printed before and after, since the machine is shared.
#
#   R_LIBS=<library with KEST> Rscript bench/threads_read.R WORK_FOLDER [frames]

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(KEST))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/threads_read.R WORK_FOLDER [frames]")
work <- args[1]
dir.create(work, showWarnings = FALSE, recursive = TRUE)
n <- if (length(args) >= 2) as.integer(args[2]) else 40L
side <- 1024L
rounds <- 5L
read_threads <- c(1L, 2L, 4L)
verify_threads <- c(1L, 2L)

load_now <- function() sub(".*load average: ", "", shell_output("uptime"))

say("threads_read: %d frames of %dx%d (smooth), 2x2 slices; wall time, median of %d rounds", n, side, side, rounds)
for (line in machine()) say("%s", line)
say("load average before (1, 5, 15 min): %s", load_now())

raw <- file.path(work, "threads-read.raw")
write_frames(raw, "smooth", side, side, n)
frames <- aperm(array(readBin(raw, integer(), side * side * n, size = 2, signed = FALSE, endian = "little"),
                      c(side, side, n)), c(2, 1, 3))
# The same frames as ffmpeg writes them with a keyframe every 10 frames: the
# frames between go on from the one before, so they are decoded in order,
# their 4 slices side by side.
chained <- file.path(work, "threads-read-ffmpeg.mkv")
ffmpeg_args <- paste("-nostdin -v error -y -f rawvideo -pix_fmt gray16le -s %dx%d -r 25 -i %s",
                     "-c:v ffv1 -level 3 -coder 1 -context 1 -g 10 -slices 4 -slicecrc 1 -pix_fmt gray16le %s")
invisible(shell_output(paste("ffmpeg", sprintf(ffmpeg_args, side, side, shQuote(raw), shQuote(chained)))))
unlink(raw)
path <- file.path(work, "threads-read.mkv")
kest_save(frames, path, slices = c(2, 2), progress = FALSE, overwrite = TRUE)
for (threads in read_threads) {
  for (file in c(path, chained)) {
    if (!identical(kest_read(file, progress = FALSE, threads = threads), frames)) {
      stop("kest_read of ", file, " with ", threads, " threads does not give the frames saved")
    }
  }
}
result_mb <- as.numeric(object.size(frames)) / 2^20
rm(frames)
invisible(gc())

# The peak resident memory of a child that reads the archive with `threads`
# threads, in MiB; NA where /usr/bin/time is missing.
peak_mb <- function(threads) {
  if (!file.exists("/usr/bin/time")) return(NA_real_)
  script <- file.path(work, "threads-read-child.R")
  writeLines(c("suppressPackageStartupMessages(library(KEST))",
               sprintf("x <- kest_read(%s, progress = FALSE, threads = %dL)", deparse(path), threads)), script)
  output <- suppressWarnings(system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script),
                                     stdout = TRUE, stderr = TRUE))
  unlink(script)
  line <- grep("Maximum resident set size", output, value = TRUE)
  if (!length(line)) return(NA_real_)
  as.numeric(sub(".*:\\s*", "", line)) / 1024
}

# The medians of the wall time and of the processor time (of every thread)
# of `call(t)` for each number of threads t: a row each. The thread counts
# take turns within each round, the order flipping from round to round, so
# that a change in the machine's speed falls on all of them alike.
time_calls <- function(call, threads) {
  times <- array(0, c(length(threads), 2L, rounds))
  for (round in seq_len(rounds)) {
    order <- if (round %% 2L == 1L) seq_along(threads) else rev(seq_along(threads))
    for (i in order) {
      used <- system.time(call(threads[i]))
      invisible(gc())
      times[i, , round] <- c(used[["elapsed"]], used[["user.self"]] + used[["sys.self"]])
    }
  }
  apply(times, c(1, 2), median)
}

megapixels <- side^2 * n / 1e6
read_seconds <- time_calls(function(t) kest_read(path, progress = FALSE, threads = t), read_threads)
verify_seconds <- time_calls(function(t) kest_verify(path, decode = TRUE, progress = FALSE, threads = t),
                             verify_threads)
framemd5_seconds <- time_calls(function(t) kest_framemd5(path, progress = FALSE, threads = t), verify_threads)
chained_seconds <- time_calls(function(t) kest_read(chained, progress = FALSE, threads = t), verify_threads)
peaks <- vapply(read_threads, peak_mb, 0)

say("")
say("%-28s %8s %10s %10s %9s %10s %14s", "call", "threads", "wall (s)", "MP/s", "speed-up", "cpu (s)",
    "peak RSS (MiB)")
row <- function(call, threads, seconds, i, peak) {
  say("%-28s %8d %10.3f %10.1f %9.2f %10.3f %14s", call, threads[i], seconds[i, 1], megapixels / seconds[i, 1],
      seconds[1, 1] / seconds[i, 1], seconds[i, 2], if (is.na(peak)) "" else sprintf("%.0f", peak))
}
for (i in seq_along(read_threads)) row("kest_read", read_threads, read_seconds, i, peaks[i])
for (i in seq_along(verify_threads)) row("kest_verify(decode = TRUE)", verify_threads, verify_seconds, i, NA)
for (i in seq_along(verify_threads)) row("kest_framemd5", verify_threads, framemd5_seconds, i, NA)
for (i in seq_along(verify_threads)) row("kest_read, ffmpeg -g 10", verify_threads, chained_seconds, i, NA)
say("result array: %.0f MiB; each thread beyond the first holds one frame (%.0f MiB) and its coded bytes",
    result_mb, side^2 * 2 / 2^20)
say("load average after (1, 5, 15 min): %s", load_now())
unlink(c(path, paste0(path, ".framemd5"), chained))
writeLines(report_lines, file.path(work, "threads_read.txt"))

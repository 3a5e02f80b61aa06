# KEST's FFV1 encoder against ffmpeg's, both run as whole programs on the same
# raw gray16le frames read from disk and both writing a Matroska file:
#
#   ffmpeg -f rawvideo -pix_fmt gray16le -s WxH -r 25 -i RAW -c:v ffv1 -level 3
#          -coder 2 -context C -slices S -slicecrc 1 -g 1 -threads 1 OUT.mkv
#   kest_encode_raw RAW W H GH GV C OUT.mkv
#
# Speed is megapixels per second of processor time of the whole process. The two
# programs take turns (the order flips every round) and the ratio KEST / ffmpeg
# is the median of the per-round ratios.
#
# Two setups:
#   1 slice   256 x 256, -slices 1 against a 1 x 1 grid. Both encoders then
#             code the same bit stream, so the configuration record and every
#             frame must be byte-identical (ffmpeg's framemd5 of the packets).
#   4 slices  512 x 512 and 1024 x 1024, -slices 4 against a 2 x 2 grid. ffmpeg
#             cuts and orders its slices its own way, so the check is that both
#             files decode (by ffmpeg) to exactly the input.
# Last, the peak memory (maximum resident set size) of kest_encode_raw on 100
# and on 1000 frames, which should not depend on the number of frames.
#
# Usage: Rscript bench/compare.R KEST_ENCODE_RAW WORK_DIR
# KEST_BENCH_ROUNDS sets the number of rounds (default 3). The table is also
# written to WORK_DIR/compare.txt. Exits with status 1 when a check fails.

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript bench/compare.R KEST_ENCODE_RAW WORK_DIR")
kest_encode_raw <- normalizePath(args[1], mustWork = TRUE)
work <- args[2]
dir.create(work, recursive = TRUE, showWarnings = FALSE)
rounds <- as.integer(Sys.getenv("KEST_BENCH_ROUNDS", "3"))

report_lines <- character()
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  report_lines <<- c(report_lines, line)
}

# Frame contents, written frame by frame as little-endian 16-bit samples. The
# megapixels per content make ffmpeg run for a second or two on each.
write_frames <- function(path, content, width, height, frames) {
  set.seed(width + 7 * frames)
  x <- rep(seq_len(width) - 1, times = height)
  y <- rep(seq_len(height) - 1, each = width)
  con <- file(path, "wb")
  on.exit(close(con))
  for (f in seq_len(frames)) {
    samples <- switch(content,
      # A slow two-dimensional wave in 12 bits, drifting from frame to frame,
      # with Poisson-like shot noise whose spread is the square root of the signal.
      smooth = {
        signal <- 2048 + 1500 * sin((x + 3 * f) / 97) * cos(y / 131)
        pmin(pmax(round(signal + sqrt(signal) * rnorm(length(x))), 0), 4095)
      },
      noise = sample.int(65536L, length(x), replace = TRUE) - 1L,
      flat = rep(1000L, length(x)))
    writeBin(as.integer(samples), con, size = 2, endian = "little")
  }
}
megapixels_per_run <- c(smooth = 12, noise = 10, flat = 60)

# The processor time (user + system) of the child: both programs run on one
# thread, and on a shared machine their processor time varies far less than
# their wall time.
run <- function(command, args) {
  cpu <- function() sum(proc.time()[c("user.child", "sys.child")])
  start <- cpu()
  status <- system2(command, args, stdout = FALSE, stderr = FALSE)
  seconds <- cpu() - start
  if (status != 0) stop(command, " failed (status ", status, "): ", paste(args, collapse = " "))
  seconds
}
run_ffmpeg <- function(raw, width, height, context, slices, out) {
  run("ffmpeg", c("-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray16le",
                  "-s", sprintf("%dx%d", width, height), "-r", "25", "-i", raw,
                  "-c:v", "ffv1", "-level", "3", "-coder", "2", "-context", context,
                  "-slices", slices, "-slicecrc", "1", "-g", "1", "-threads", "1", out))
}
run_kest <- function(raw, width, height, context, grid, out) {
  run(kest_encode_raw, c(raw, width, height, grid, grid, context, out))
}

shell_output <- function(command) {
  text <- system(command, intern = TRUE)
  if (!is.null(attr(text, "status"))) stop("failed: ", command)
  text
}
# The configuration record and the frame packets as ffmpeg reads them from the
# file, without the lines that describe the container.
packet_md5s <- function(file) {
  lines <- shell_output(sprintf("ffmpeg -v error -i %s -c copy -f framemd5 -", shQuote(file)))
  lines[grepl("^#extradata", lines) | !grepl("^#", lines)]
}
decoded_md5 <- function(file) {
  sub(" .*", "", shell_output(sprintf("ffmpeg -v error -i %s -f rawvideo -pix_fmt gray16le - | md5sum",
                                      shQuote(file))))
}

machine <- function() {
  cpuinfo <- readLines("/proc/cpuinfo")
  field <- function(name) {
    line <- grep(paste0("^", name, "\\s*:"), cpuinfo, value = TRUE)
    if (length(line)) sub(".*:\\s*", "", line[1]) else "?"
  }
  c(sprintf("machine: nproc %s, CPU %s (family %s, model %s, %s MHz)", shell_output("nproc"),
            field("model name"), field("cpu family"), field("model"), field("cpu MHz")),
    sprintf("peer: %s", shell_output("ffmpeg -version")[1]))
}

for (line in machine()) say("%s", line)
say("KEST kest_encode_raw (coder_type 2) against ffmpeg ffv1 -threads 1; %d rounds, median ratio", rounds)
say("%-8s %-7s %-9s %3s %6s %10s %10s %7s %12s %12s  %s", "slices", "content", "size", "ctx", "frames",
    "ffmpeg", "KEST", "KEST/", "ffmpeg", "KEST", "check")
say("%-8s %-7s %-9s %3s %6s %10s %10s %7s %12s %12s", "", "", "", "", "", "MP/s", "MP/s", "ffmpeg",
    "bytes", "bytes")

failures <- 0
setups <- list(list(label = "1", side = 256, grid = 1, slices = 1),
               list(label = "4 (2x2)", side = 512, grid = 2, slices = 4),
               list(label = "4 (2x2)", side = 1024, grid = 2, slices = 4))
for (setup in setups) {
  for (content in names(megapixels_per_run)) {
    side <- setup$side
    frames <- ceiling(megapixels_per_run[[content]] * 1e6 / side^2)
    megapixels <- frames * side^2 / 1e6
    raw <- file.path(work, sprintf("%s-%d.raw", content, side))
    write_frames(raw, content, side, side, frames)
    input_md5 <- unname(tools::md5sum(raw))
    for (context in 0:1) {
      peer_out <- file.path(work, "ffmpeg.mkv")
      kest_out <- file.path(work, "kest.mkv")
      peer_speed <- kest_speed <- numeric(rounds)
      for (round in seq_len(rounds)) {
        # The order flips each round, so that neither program always finds the
        # page cache warmed by the other.
        if (round %% 2 == 1) {
          peer_speed[round] <- megapixels / run_ffmpeg(raw, side, side, context, setup$slices, peer_out)
          kest_speed[round] <- megapixels / run_kest(raw, side, side, context, setup$grid, kest_out)
        } else {
          kest_speed[round] <- megapixels / run_kest(raw, side, side, context, setup$grid, kest_out)
          peer_speed[round] <- megapixels / run_ffmpeg(raw, side, side, context, setup$slices, peer_out)
        }
      }
      kest_decodes <- identical(decoded_md5(kest_out), input_md5)
      if (setup$slices == 1) {
        same_bytes <- identical(packet_md5s(peer_out), packet_md5s(kest_out))
        ok <- same_bytes && kest_decodes
        check <- paste(if (same_bytes) "packets identical," else "packets DIFFERENT,",
                       if (kest_decodes) "decoded = input" else "DECODE MISMATCH")
      } else {
        peer_decodes <- identical(decoded_md5(peer_out), input_md5)
        ok <- kest_decodes && peer_decodes
        check <- sprintf("decoded = input: KEST %s, ffmpeg %s", if (kest_decodes) "yes" else "NO",
                         if (peer_decodes) "yes" else "NO")
      }
      if (!ok) failures <- failures + 1
      say("%-8s %-7s %-9s %3d %6d %10.1f %10.1f %7.2f %12.0f %12.0f  %s", setup$label, content,
          sprintf("%dx%d", side, side), context, frames, median(peer_speed), median(kest_speed),
          median(kest_speed / peer_speed), file.size(peer_out), file.size(kest_out), check)
      unlink(c(peer_out, kest_out))
    }
    unlink(raw)
  }
}

# Peak memory against session length: 100 frames, then the same frames ten times.
max_rss_kb <- function(raw, side) {
  out <- file.path(work, "kest.mkv")
  lines <- system2("/usr/bin/time", c("-v", kest_encode_raw, raw, side, side, 2, 2, 1, out),
                   stdout = TRUE, stderr = TRUE)
  unlink(out)
  as.numeric(sub(".*: ", "", grep("Maximum resident set size", lines, value = TRUE)))
}
if (file.exists("/usr/bin/time")) {
  side <- 512
  short <- file.path(work, "memory-100.raw")
  long <- file.path(work, "memory-1000.raw")
  write_frames(short, "smooth", side, side, 100)
  shell_output(sprintf("for i in 1 2 3 4 5 6 7 8 9 10; do cat %s; done > %s", shQuote(short), shQuote(long)))
  say("peak memory of kest_encode_raw, %dx%d smooth, 2x2 slices, context 1: 100 frames %.0f kB, 1000 frames %.0f kB",
      side, side, max_rss_kb(short, side), max_rss_kb(long, side))
  unlink(c(short, long))
}

writeLines(report_lines, file.path(work, "compare.txt"))
if (failures > 0) {
  cat(failures, "check(s) failed\n")
  quit(status = 1)
}

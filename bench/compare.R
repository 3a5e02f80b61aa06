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

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript bench/compare.R KEST_ENCODE_RAW WORK_DIR")
kest_encode_raw <- normalizePath(args[1], mustWork = TRUE)
work <- args[2]
dir.create(work, recursive = TRUE, showWarnings = FALSE)
rounds <- as.integer(Sys.getenv("KEST_BENCH_ROUNDS", "3"))

run_ffmpeg <- function(raw, width, height, context, slices, out) {
  run("ffmpeg", c("-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray16le",
                  "-s", sprintf("%dx%d", width, height), "-r", "25", "-i", raw,
                  "-c:v", "ffv1", "-level", "3", "-coder", "2", "-context", context,
                  "-slices", slices, "-slicecrc", "1", "-g", "1", "-threads", "1", out))
}
run_kest <- function(raw, width, height, context, grid, out) {
  run(kest_encode_raw, c(raw, width, height, grid, grid, context, out))
}

# The configuration record and the frame packets as ffmpeg reads them from the
# file, without the lines that describe the container.
packet_md5s <- function(file) {
  lines <- shell_output(sprintf("ffmpeg -v error -i %s -c copy -f framemd5 -", shQuote(file)))
  lines[grepl("^#extradata", lines) | !grepl("^#", lines)]
}
for (line in machine()) say("%s", line)
say("KEST kest_encode_raw (coder_type 2) against ffmpeg ffv1 -threads 1; %d rounds, median ratio", rounds)
say("%-8s %-7s %-9s %3s %6s %10s %10s %7s %12s %12s  %s", "slices", "content", "size", "ctx", "frames",
    "ffmpeg", "KEST", "KEST/", "ffmpeg", "KEST", "check")
say("%-8s %-7s %-9s %3s %6s %10s %10s %7s %12s %12s", "", "", "", "", "", "MP/s", "MP/s", "ffmpeg",
    "bytes", "bytes")

failures <- 0
for_each_input(work, function(input) {
  setup <- input$setup
  side <- input$side
  for (context in 0:1) {
    peer_out <- file.path(work, "ffmpeg.mkv")
    kest_out <- file.path(work, "kest.mkv")
    speeds <- alternate(rounds, input$megapixels,
                        function() run_ffmpeg(input$raw, side, side, context, setup$slices, peer_out),
                        function() run_kest(input$raw, side, side, context, setup$grid, kest_out))
    kest_decodes <- identical(decoded_md5(kest_out), input$md5)
    if (setup$slices == 1) {
      same_bytes <- identical(packet_md5s(peer_out), packet_md5s(kest_out))
      ok <- same_bytes && kest_decodes
      check <- paste(if (same_bytes) "packets identical," else "packets DIFFERENT,",
                     if (kest_decodes) "decoded = input" else "DECODE MISMATCH")
    } else {
      peer_decodes <- identical(decoded_md5(peer_out), input$md5)
      ok <- kest_decodes && peer_decodes
      check <- sprintf("decoded = input: KEST %s, ffmpeg %s", if (kest_decodes) "yes" else "NO",
                       if (peer_decodes) "yes" else "NO")
    }
    if (!ok) failures <<- failures + 1
    say("%-8s %-7s %-9s %3d %6d %10.1f %10.1f %7.2f %12.0f %12.0f  %s", setup$label, input$content,
        sprintf("%dx%d", side, side), context, input$frames, median(speeds$peer), median(speeds$kest),
        median(speeds$kest / speeds$peer), file.size(peer_out), file.size(kest_out), check)
    unlink(c(peer_out, kest_out))
  }
})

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

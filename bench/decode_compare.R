# KEST's FFV1 decoder against ffmpeg's, both run as whole programs on the same
# Matroska file, reading every frame and dropping the samples:
#
#   ffmpeg -threads 1 -i FILE.mkv -f null -
#   kest_decode_raw FILE.mkv
#
# Two kinds of file for each content, frame size, slice grid and context
# model (the setups of compare.R):
#   KEST    written by kest_encode_raw: coder_type 2, every frame a keyframe.
#   ffmpeg  written by ffmpeg -c:v ffv1 -level 3 -coder 1 -context C
#           -slices S -slicecrc 1 -g 60: coder_type 1, a keyframe every 60
#           frames, the frames between going on from the context states of
#           the frame before.
# Speed is megapixels per second of processor time of the whole process; the
# programs take turns and the ratio is the median of the per-round ratios, as
# in compare.R. The check: kest_decode_raw's samples and ffmpeg's are exactly
# the input.
#
# Usage: Rscript bench/decode_compare.R KEST_ENCODE_RAW KEST_DECODE_RAW WORK_DIR
# KEST_BENCH_ROUNDS sets the number of rounds (default 3). The table is also
# written to WORK_DIR/decode_compare.txt. Exits with status 1 when a check
# fails.

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 3) stop("usage: Rscript bench/decode_compare.R KEST_ENCODE_RAW KEST_DECODE_RAW WORK_DIR")
kest_encode_raw <- normalizePath(args[1], mustWork = TRUE)
kest_decode_raw <- normalizePath(args[2], mustWork = TRUE)
work <- args[3]
dir.create(work, recursive = TRUE, showWarnings = FALSE)
rounds <- as.integer(Sys.getenv("KEST_BENCH_ROUNDS", "3"))

encode_kest <- function(raw, side, context, grid, out) {
  run(kest_encode_raw, c(raw, side, side, grid, grid, context, out))
}
encode_ffmpeg <- function(raw, side, context, slices, out) {
  run("ffmpeg", c("-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray16le",
                  "-s", sprintf("%dx%d", side, side), "-r", "25", "-i", raw,
                  "-c:v", "ffv1", "-level", "3", "-coder", "1", "-context", context,
                  "-slices", slices, "-slicecrc", "1", "-g", "60", "-threads", "1", out))
}
decode_ffmpeg <- function(file) run("ffmpeg", c("-v", "error", "-threads", "1", "-i", file, "-f", "null", "-"))
decode_kest <- function(file) run(kest_decode_raw, file)
kest_decoded_md5 <- function(file) {
  out <- file.path(work, "decoded.raw")
  on.exit(unlink(out))
  run(kest_decode_raw, c(file, out))
  unname(tools::md5sum(out))
}

for (line in machine()) say("%s", line)
say("KEST kest_decode_raw against ffmpeg -threads 1 -f null; %d rounds, median ratio", rounds)
say("%-8s %-7s %-9s %3s %-7s %6s %10s %10s %7s  %s", "slices", "content", "size", "ctx", "file", "frames",
    "ffmpeg", "KEST", "KEST/", "check")
say("%-8s %-7s %-9s %3s %-7s %6s %10s %10s %7s", "", "", "", "", "", "", "MP/s", "MP/s", "ffmpeg")

failures <- 0
ratios <- numeric()
for_each_input(work, function(input) {
  setup <- input$setup
  side <- input$side
  for (context in 0:1) {
    files <- c(KEST = file.path(work, "kest.mkv"), ffmpeg = file.path(work, "ffmpeg.mkv"))
    encode_kest(input$raw, side, context, setup$grid, files[["KEST"]])
    encode_ffmpeg(input$raw, side, context, setup$slices, files[["ffmpeg"]])
    for (writer in names(files)) {
      file <- files[[writer]]
      speeds <- alternate(rounds, input$megapixels, function() decode_ffmpeg(file), function() decode_kest(file))
      kest_right <- identical(kest_decoded_md5(file), input$md5)
      peer_right <- identical(decoded_md5(file), input$md5)
      if (!kest_right || !peer_right) failures <<- failures + 1
      ratio <- median(speeds$kest / speeds$peer)
      ratios <<- c(ratios, ratio)
      say("%-8s %-7s %-9s %3d %-7s %6d %10.1f %10.1f %7.2f  decoded = input: KEST %s, ffmpeg %s", setup$label,
          input$content, sprintf("%dx%d", side, side), context, writer, input$frames, median(speeds$peer),
          median(speeds$kest), ratio, if (kest_right) "yes" else "NO", if (peer_right) "yes" else "NO")
    }
    unlink(files)
  }
})
say("KEST/ffmpeg: smallest %.2f, median %.2f, largest %.2f", min(ratios), median(ratios), max(ratios))

writeLines(report_lines, file.path(work, "decode_compare.txt"))
if (failures > 0) {
  cat(failures, "check(s) failed\n")
  quit(status = 1)
}

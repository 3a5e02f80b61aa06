# The size table: KEST at each effort level against the lossless codecs a
# user could pick instead, on every kind of content of bench/contents.R,
# one core, one run. Sizes are a share of the raw samples (pooled: all bytes
# over all raw bytes); speed is MB of raw samples per second of processor
# time of the whole encoding program (pooled: all raw MB over all seconds).
#
#   KEST e0..e3     kest_encode_raw at effort 0, 1, 2 and 3 (2 x 2 slices on the
#                   large frames, one slice on the small volumes)
#   ffv1            ffmpeg -c:v ffv1 -level 3 -coder 2 -context 0 -g 1 -threads 1
#   jpegls          ffmpeg -c:v jpegls (JPEG-LS, lossless), -threads 1
#   jxl e1 / e7     cjxl -d 0 -e 1 / -e 7 --num_threads 0, frame by frame (PGM in)
#   j2k             opj_compress (lossless by default), frame by frame (PGM in)
#
# The codecs whose program is not installed are left out. Every KEST file is
# decoded by ffmpeg and must give back the raw samples; the script stops if
# one does not.
#
# Usage: Rscript bench/sizes.R KEST_ENCODE_RAW WORK_DIR [SCALE]
# SCALE (default 1) scales the large frames' side (512) and their count (6).

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))
source(file.path(bench_dir, "contents.R"))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 2) stop("usage: Rscript bench/sizes.R KEST_ENCODE_RAW WORK_DIR [SCALE]")
kest_encode_raw <- normalizePath(args[1], mustWork = TRUE)
work <- args[2]
scale <- if (length(args) >= 3) as.numeric(args[3]) else 1
dir.create(work, recursive = TRUE, showWarnings = FALSE)
contents <- write_contents(file.path(work, "contents"), scale)

have <- function(tool) nzchar(Sys.which(tool))

# Frames of a raw file as 16-bit PGM files (big-endian samples), for the
# image codecs that take one picture at a time.
write_pgms <- function(content) {
  con <- file(content$raw, "rb")
  on.exit(close(con))
  paths <- character()
  for (k in seq_len(content$frames)) {
    samples <- readBin(con, "integer", n = content$width * content$height, size = 2, signed = FALSE,
                       endian = "little")
    path <- file.path(work, sprintf("%s-%03d.pgm", content$name, k))
    out <- file(path, "wb")
    writeBin(charToRaw(sprintf("P5\n%d %d\n65535\n", content$width, content$height)), out)
    writeBin(samples, out, size = 2, endian = "big")
    close(out)
    paths <- c(paths, path)
  }
  paths
}

# Each codec: list(seconds, bytes) for one content.
per_frame <- function(tool, args_for) {
  function(content, pgms) {
    seconds <- 0
    bytes <- 0
    for (pgm in pgms) {
      out <- sub("\\.pgm$", ".jxl", pgm)
      seconds <- seconds + run(tool, args_for(pgm, out))
      bytes <- bytes + file.size(out)
      unlink(out)
    }
    list(seconds = seconds, bytes = bytes)
  }
}
ffmpeg_codec <- function(codec_args) {
  function(content, pgms) {
    out <- file.path(work, "peer.mkv")
    seconds <- run("ffmpeg", c("-nostdin", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "gray16le",
                               "-s", sprintf("%dx%d", content$width, content$height), "-r", "25",
                               "-i", content$raw, codec_args, "-threads", "1", out))
    bytes <- file.size(out)
    unlink(out)
    list(seconds = seconds, bytes = bytes)
  }
}
kest_codec <- function(effort) {
  function(content, pgms) {
    out <- file.path(work, "kest.mkv")
    seconds <- run(kest_encode_raw, c(content$raw, content$width, content$height, content$slices,
                                      content$slices, 0, out, effort))
    if (!identical(decoded_md5(out), unname(tools::md5sum(content$raw)))) {
      stop("ffmpeg does not decode KEST effort ", effort, " on ", content$name, " to its samples")
    }
    bytes <- file.size(out)
    unlink(out)
    list(seconds = seconds, bytes = bytes)
  }
}

codecs <- list("KEST e0" = kest_codec(0), "KEST e1" = kest_codec(1), "KEST e2" = kest_codec(2),
               "KEST e3" = kest_codec(3),
               "ffv1" = ffmpeg_codec(c("-c:v", "ffv1", "-level", "3", "-coder", "2", "-context", "0",
                                       "-slicecrc", "1", "-g", "1")),
               "jpegls" = ffmpeg_codec(c("-c:v", "jpegls")))
if (have("cjxl")) {
  codecs[["jxl e1"]] <- per_frame("cjxl", function(i, o) c(i, o, "-d", "0", "-e", "1", "--num_threads", "0", "--quiet"))
  codecs[["jxl e7"]] <- per_frame("cjxl", function(i, o) c(i, o, "-d", "0", "-e", "7", "--num_threads", "0", "--quiet"))
}
if (have("opj_compress")) {
  # opj_compress tells the output format by the file's extension, and needs
  # fewer resolution levels than its 6 on small pictures.
  codecs[["j2k"]] <- function(content, pgms) {
    seconds <- 0
    bytes <- 0
    levels <- min(6, floor(log2(min(content$width, content$height))) + 1)
    for (pgm in pgms) {
      out <- sub("\\.pgm$", ".j2k", pgm)
      seconds <- seconds + run("opj_compress", c("-i", pgm, "-o", out, "-n", levels))
      bytes <- bytes + file.size(out)
      unlink(out)
    }
    list(seconds = seconds, bytes = bytes)
  }
}

for (line in machine()) say("%s", line)
say("sizes as %% of raw samples; encode speed in MB/s of processor time; one run, one core")
say("%-12s %9s %s", "content", "raw MB", paste(sprintf("%9s", names(codecs)), collapse = ""))
total_bytes <- setNames(numeric(length(codecs)), names(codecs))
total_seconds <- total_bytes
total_raw <- 0
for (content in contents) {
  raw_bytes <- file.size(content$raw)
  pgms <- write_pgms(content)
  cells <- character()
  for (name in names(codecs)) {
    result <- codecs[[name]](content, pgms)
    total_bytes[[name]] <- total_bytes[[name]] + result$bytes
    total_seconds[[name]] <- total_seconds[[name]] + result$seconds
    cells <- c(cells, sprintf("%8.2f%%", 100 * result$bytes / raw_bytes))
  }
  unlink(pgms)
  total_raw <- total_raw + raw_bytes
  say("%-12s %9.2f %s", content$name, raw_bytes / 1e6, paste(sprintf("%9s", cells), collapse = ""))
}
say("%-12s %9.2f %s", "pooled", total_raw / 1e6,
    paste(sprintf("%8.2f%%", 100 * total_bytes / total_raw), collapse = " "))
say("%-12s %9s %s", "MB/s", "", paste(sprintf("%9.1f", total_raw / 1e6 / total_seconds), collapse = ""))
writeLines(report_lines, file.path(work, "sizes.txt"))

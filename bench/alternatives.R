# What a user would pick instead of KEST, timed on one machine in one run:
# the same frames written from R and read back into R by each.
#
#   KEST              kest_save() / kest_read(), one thread and (where the
#                     installed KEST has `threads`) two
#   FFV1 by ffmpeg    the peer: ffmpeg -c:v ffv1 -level 3 -slicecrc 1
#                     -threads 1, fed raw frames through a pipe; read back
#                     with ffmpeg decoding to raw frames through a pipe
#   HDF5, gzip        hdf5r, one chunk per frame, gzip level 4 with shuffle
#   zstd              the zstd program (level 3) on the raw gray16le bytes
#   TIFF, deflate     tiff::writeTIFF, 16 bits, one page per frame
#   saveRDS           R's own, gzip
#
# Every reader must give back exactly the frames written. Times are wall
# seconds (the whole call, as a user waits for it), the median of
# KEST_BENCH_ROUNDS (3) rounds; sizes in bytes. The frames imitate a
# fluorescence recording (tools/demo.R): a dim background with bright spots
# and shot noise, here 512 x 512.
#
# Usage: R_LIBS=<library with KEST> Rscript bench/alternatives.R WORK_DIR [FRAMES]

suppressPackageStartupMessages(library(KEST))
args <- commandArgs(trailingOnly = TRUE)
work <- if (length(args) >= 1) args[[1]] else tempfile("kest-alternatives-")
n_frames <- if (length(args) >= 2) as.integer(args[[2]]) else 200L
dir.create(work, recursive = TRUE, showWarnings = FALSE)
rounds <- as.integer(Sys.getenv("KEST_BENCH_ROUNDS", "3"))
width <- 512L
height <- width

source(file.path(dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE)))),
                 "..", "tools", "fluorescence.R"))
frames <- fluorescence_frames(width, n_frames, spots = 12, step = 2, sigma = 6)
raw_bytes <- 2 * length(frames)

gray16le <- function(a) writeBin(as.vector(aperm(a, c(2, 1, 3))), raw(), size = 2L, endian = "little")
from_gray16le <- function(bytes) {
  samples <- readBin(bytes, "integer", n = length(bytes) %/% 2, size = 2, signed = FALSE,
                     endian = "little")
  aperm(array(samples, c(width, height, length(samples) %/% (width * height))), c(2, 1, 3))
}
read_pipe <- function(command) {
  connection <- pipe(command, "rb")
  on.exit(close(connection))
  chunks <- list()
  repeat {
    chunk <- readBin(connection, raw(), 64L * 1024L * 1024L)
    if (!length(chunk)) break
    chunks[[length(chunks) + 1L]] <- chunk
  }
  unlist(chunks, use.names = FALSE)
}
write_pipe <- function(command, bytes) {
  connection <- pipe(command, "wb")
  writeBin(bytes, connection)
  close(connection)
}

# kest_save() and kest_read() with the options this KEST has: no manifest
# (`fixity`), since the others keep none, and `threads` where asked.
kest_call <- function(fun, ...) {
  options <- list(...)
  do.call(fun, options[is.null(names(options)) | names(options) == "" |
                         names(options) %in% names(formals(fun))])
}
formats <- list(
  "KEST, 1 thread" = list(
    file = "kest.mkv",
    write = function(f) kest_call(kest_save, frames, f, progress = FALSE, overwrite = TRUE,
                                  fixity = FALSE),
    read = function(f) kest_call(kest_read, f, progress = FALSE)),
  "FFV1 by ffmpeg (peer)" = list(
    file = "ffmpeg.mkv",
    write = function(f) write_pipe(sprintf(
      "ffmpeg -v error -y -f rawvideo -pix_fmt gray16le -s %dx%d -r 25 -i - -c:v ffv1 -level 3 -coder 2 -context 0 -slices 4 -slicecrc 1 -g 1 -threads 1 %s",
      width, height, shQuote(f)), gray16le(frames)),
    read = function(f) from_gray16le(read_pipe(sprintf(
      "ffmpeg -v error -threads 1 -i %s -f rawvideo -pix_fmt gray16le -", shQuote(f))))),
  "HDF5, gzip 4 + shuffle" = list(
    file = "frames.h5",
    write = function(f) {
      unlink(f)
      h5 <- hdf5r::H5File$new(f, mode = "w")
      h5$create_dataset("frames", frames, dtype = hdf5r::h5types$H5T_NATIVE_UINT16,
                        chunk_dims = c(height, width, 1L), gzip_level = 4)
      h5$close_all()
    },
    read = function(f) {
      h5 <- hdf5r::H5File$new(f, mode = "r")
      on.exit(h5$close_all())
      h5[["frames"]]$read()
    }),
  "zstd -3 of raw bytes" = list(
    file = "frames.gray16.zst",
    write = function(f) write_pipe(sprintf("zstd -q -3 -f -o %s", shQuote(f)), gray16le(frames)),
    read = function(f) from_gray16le(read_pipe(sprintf("zstd -q -d -c %s", shQuote(f))))),
  "TIFF 16-bit, deflate" = list(
    file = "frames.tif",
    write = function(f) tiff::writeTIFF(lapply(seq_len(n_frames), function(k) frames[, , k] / 65535),
                                        f, bits.per.sample = 16L, compression = "deflate"),
    read = function(f) {
      pages <- tiff::readTIFF(f, all = TRUE, as.is = TRUE)
      array(unlist(pages), c(height, width, length(pages)))
    }),
  "saveRDS (gzip)" = list(
    file = "frames.rds",
    write = function(f) saveRDS(frames, f),
    read = function(f) readRDS(f))
)
if ("threads" %in% names(formals(kest_save))) {
  formats <- append(formats, list("KEST, 2 threads" = list(
    file = "kest2.mkv",
    write = function(f) kest_call(kest_save, frames, f, progress = FALSE, overwrite = TRUE,
                                  fixity = FALSE, threads = 2L),
    read = function(f) kest_call(kest_read, f, progress = FALSE, threads = 2L))), after = 1)
}

timings <- list()
for (name in names(formats)) timings[[name]] <- list(write = numeric(), read = numeric())
for (round in seq_len(rounds)) {
  for (name in names(formats)) {
    format <- formats[[name]]
    path <- file.path(work, format$file)
    timings[[name]]$write <- c(timings[[name]]$write, system.time(format$write(path))[["elapsed"]])
    back <- NULL
    timings[[name]]$read <- c(timings[[name]]$read, system.time(back <- format$read(path))[["elapsed"]])
    storage.mode(back) <- "integer"
    dim(back) <- dim(frames)
    if (!identical(back, frames)) stop(name, " did not give back the frames written")
  }
}

cat(sprintf("%d frames of %d x %d (%.0f MB of raw samples), wall seconds, median of %d rounds\n",
            n_frames, width, height, raw_bytes / 1e6, rounds))
cat(sprintf("machine: %d cores, %s\n\n", parallel::detectCores(),
            sub("^model name\\s*:\\s*", "", grep("^model name", readLines("/proc/cpuinfo"), value = TRUE)[1])))
cat(sprintf("%-26s %10s %9s %9s %9s %9s\n", "", "bytes", "of raw", "write s", "read s", "read MB/s"))
for (name in names(formats)) {
  bytes <- file.size(file.path(work, formats[[name]]$file))
  write_s <- median(timings[[name]]$write)
  read_s <- median(timings[[name]]$read)
  cat(sprintf("%-26s %10.0f %8.1f%% %9.2f %9.2f %9.0f\n", name, bytes, 100 * bytes / raw_bytes,
              write_s, read_s, raw_bytes / 1e6 / read_s))
}

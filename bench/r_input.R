# Cost of the two input forms from R: the same frames written once as an
# integer array [height, width, n] and once as a raw vector of gray16le
# frames, through the session routine (conversion timed by the session's own
# profile) and through kest_write(); then kest_save() of an integer and of a
# double array.
#
#   R_LIBS=<library with KEST> Rscript bench/r_input.R [width height frames]

suppressPackageStartupMessages(library(KEST))
args <- as.integer(commandArgs(trailingOnly = TRUE))
width <- if (length(args) >= 1) args[[1]] else 1024L
height <- if (length(args) >= 2) args[[2]] else 1024L
n <- if (length(args) >= 3) args[[3]] else 30L
repeats <- 5L

set.seed(1)
signal <- outer(seq_len(height), seq_len(width),
                function(y, x) 2000 + 1500 * sin(x / 40) * cos(y / 55))
frames <- array(pmin(rpois(width * height * n, rep(signal, n)), 65535L), c(height, width, n))
raw_frames <- writeBin(as.vector(aperm(frames, c(2L, 1L, 3L))), raw(), size = 2L,
                       endian = "little")

# Processor time (user + system) of an expression: steadier than wall time
# on a machine that runs other work.
cpu_seconds <- function(expr) {
  times <- system.time(expr)
  times[["user.self"]] + times[["sys.self"]]
}

# One session through the routines; returns the profile's seconds (wall
# time) and the write's processor time.
routine_run <- function(input) {
  path <- tempfile(fileext = ".mkv")
  on.exit(unlink(path))
  Sys.setenv(KEST_FFV1_PROFILE = "1")
  on.exit(Sys.unsetenv("KEST_FFV1_PROFILE"), add = TRUE)
  session <- .Call("R_kest_ffv1_open", path, width, height, 25, c(2L, 2L), 0L,
                   character(0), character(0), raw(0), "cpu", PACKAGE = "KEST")
  elapsed <- cpu_seconds(.Call("R_kest_ffv1_write", session, input, PACKAGE = "KEST"))
  report <- capture.output(invisible(.Call("R_kest_ffv1_close", session, PACKAGE = "KEST")),
                           type = "message")
  seconds <- as.numeric(sub(".* ([0-9.]+) s$", "\\1", report[2:4]))
  c(write = elapsed, convert = seconds[1], encode = seconds[2], mux = seconds[3])
}

api_run <- function(input) {
  path <- tempfile(fileext = ".mkv")
  on.exit(unlink(path))
  archive <- kest_open(path, width, height, slices = c(2L, 2L))
  elapsed <- cpu_seconds(kest_write(archive, input))
  kest_close(archive)
  elapsed
}

median_of <- function(f) apply(replicate(repeats, f()), 1, median)

routine_int <- median_of(function() routine_run(frames))
routine_raw <- median_of(function() routine_run(raw_frames))
api_int <- median(replicate(repeats, api_run(frames)))
api_raw <- median(replicate(repeats, api_run(raw_frames)))

megapixels <- width * height * n / 1e6
cat(sprintf("%d frames of %dx%d (%.1f megapixels), 2x2 slices, median of %d runs\n\n",
            n, width, height, megapixels, repeats))
cat(sprintf("%-28s %10s %10s %8s\n", "", "integer", "raw", "int/raw"))
row <- function(label, a, b, digits = 3) {
  cat(sprintf("%-28s %10.*f %10.*f %8.3f\n", label, digits, a, digits, b, a / b))
}
row("conversion (s)", routine_int[["convert"]], routine_raw[["convert"]])
row("encode (s)", routine_int[["encode"]], routine_raw[["encode"]])
row("write routine, CPU (s)", routine_int[["write"]], routine_raw[["write"]])
row("kest_write(), CPU (s)", api_int, api_raw)

# kest_save() of the same frames as an integer and as a double array: the
# double array is read in place, each sample checked and converted as it is
# copied, so it should cost about what the integer array does.
save_run <- function(input) {
  path <- tempfile(fileext = ".mkv")
  on.exit(unlink(path))
  cpu_seconds(kest_save(input, path, slices = c(2L, 2L), progress = FALSE))
}
double_frames <- frames
storage.mode(double_frames) <- "double"
save_int <- median(replicate(repeats, save_run(frames)))
save_double <- median(replicate(repeats, save_run(double_frames)))
cat(sprintf("\n%-28s %10s %10s %8s\n", "", "integer", "double", "dbl/int"))
cat(sprintf("%-28s %10.3f %10.3f %8.3f\n", "kest_save(), CPU (s)", save_int, save_double,
            save_double / save_int))

# kest_import() and kest_export() against their goals:
#   memory  converting a 4 GiB TIFF stack takes at most 200 MB of resident
#           memory beyond R itself;
#   speed   kest_import() of a stack on disk costs at most 1.2 times
#           kest_save() of the same frames in memory, and kest_export() is
#           at least as fast as tiff::writeTIFF() of the array in memory.
#
# Usage: Rscript bench/import.R OUTDIR [GiB of the large stack, 4]
# The stacks are 2048 x 2048 frames of a drifting 12-bit wave with shot
# noise (microscope-like), written by Debian's python3-tifffile. Peak
# resident memory comes from GNU time (/usr/bin/time -v) around child R
# processes: one that converts, one that only loads KEST (R itself).

args <- commandArgs(trailingOnly = TRUE)
out <- if (length(args)) args[[1]] else "bench-out"
gib <- if (length(args) > 1) as.numeric(args[[2]]) else 4
dir.create(out, showWarnings = FALSE, recursive = TRUE)
suppressPackageStartupMessages(library(KEST))
python <- if (file.exists("/usr/bin/python3")) "/usr/bin/python3" else "python3"
side <- 2048
frame_bytes <- 2 * side * side

# A stack of `frames` pages, written page by page (tifffile takes them from
# a generator, so the stack never is in memory).
make_stack <- function(path, frames) {
  if (file.exists(path) && file.size(path) > frames * frame_bytes) return(invisible(path))
  script <- tempfile(fileext = ".py")
  writeLines(c(
    "import numpy as np, tifffile, sys",
    sprintf("side, n, path = %d, %d, %s", side, frames, deparse(path)),
    "rng = np.random.default_rng(7)",
    "y, x = np.mgrid[0:side, 0:side]",
    "def frame(f):",
    "    signal = 2048 + 1500 * np.sin((x + 3 * f) / 97) * np.cos(y / 131)",
    "    return np.clip(np.round(signal + np.sqrt(signal) * rng.standard_normal(signal.shape)), 0, 4095).astype(np.uint16)",
    "pool = [frame(f) for f in range(8)]",
    "tifffile.imwrite(path, (pool[f % 8] for f in range(n)), shape=(n, side, side), dtype='uint16', photometric='minisblack', bigtiff=True)"),
    script)
  stopifnot(system2(python, script) == 0)
  invisible(path)
}

# Peak resident memory (MB) and wall seconds of a child Rscript running `code`.
child_peak <- function(code) {
  script <- tempfile(fileext = ".R")
  writeLines(c("suppressPackageStartupMessages(library(KEST))", code), script)
  log <- tempfile()
  started <- proc.time()[["elapsed"]]
  status <- system2("/usr/bin/time", c("-v", file.path(R.home("bin"), "Rscript"), script),
                    stdout = TRUE, stderr = log)
  seconds <- proc.time()[["elapsed"]] - started
  lines <- readLines(log)
  peak_kb <- as.numeric(sub(".*: ", "", grep("Maximum resident set size", lines, value = TRUE)))
  list(peak_mb = peak_kb / 1024, seconds = seconds, output = status)
}

median_time <- function(expr_fn, rounds = 3) {
  median(vapply(seq_len(rounds), function(i) {
    gc()
    system.time(expr_fn(i))[["elapsed"]]
  }, 0))
}

cat(sprintf("kest_import/kest_export benchmark, %s, R %s, %d cores\n", format(Sys.time()),
            getRversion(), parallel::detectCores()))

# --- Memory: a large stack converted in a child process -----------------------
large_frames <- ceiling(gib * 2^30 / frame_bytes)
large <- make_stack(file.path(out, "large.tif"), large_frames)
archive <- file.path(out, "large.mkv")
unlink(c(archive, paste0(archive, ".framemd5")))
baseline <- child_peak("invisible(kest_info)")
converted <- child_peak(sprintf("r <- kest_import(%s, %s, progress = FALSE); cat(r$status, r$frames, r$seconds, r$ratio)",
                                deparse(large), deparse(archive)))
cat(sprintf("memory: %s TIFF stack (%.2f GiB, %d frames of %d x %d): peak %.0f MB; R with KEST loaded %.0f MB; beyond R %.0f MB (goal <= 200 MB)\n",
            basename(large), file.size(large) / 2^30, large_frames, side, side, converted$peak_mb,
            baseline$peak_mb, converted$peak_mb - baseline$peak_mb))
cat(sprintf("        conversion: %s (status, frames, seconds, ratio); %.0f MB/s of TIFF\n",
            paste(converted$output, collapse = " "), file.size(large) / 2^20 / converted$seconds))
unlink(c(archive, paste0(archive, ".framemd5")))

# --- Speed: the same frames from disk and from memory -------------------------
n <- 32
small <- make_stack(file.path(out, "small.tif"), n)
reference <- file.path(out, "small.mkv")
unlink(c(reference, paste0(reference, ".framemd5")))
kest_import(small, reference, progress = FALSE)
frames <- kest_read(reference)
invisible(readBin(small, raw(), file.size(small)))  # the stack in the page cache, as for a warm disk
target <- function(i) file.path(out, sprintf("speed-%d.mkv", i))
clean <- function() unlink(c(Sys.glob(file.path(out, "speed-*")), Sys.glob(file.path(out, "export-*"))))
clean()
save_s <- median_time(function(i) kest_save(frames, target(i), progress = FALSE, overwrite = TRUE))
clean()
import_s <- median_time(function(i) kest_import(small, target(i), progress = FALSE, overwrite = TRUE))
clean()
cat(sprintf("speed: %d frames of %d x %d (%.0f MiB): kest_import() from disk %.2f s, kest_save() from memory %.2f s: ratio %.2f (goal <= 1.2)\n",
            n, side, side, n * frame_bytes / 2^20, import_s, save_s, import_s / save_s))

export_s <- median_time(function(i) kest_export(reference, file.path(out, sprintf("export-%d.tif", i)),
                                                progress = FALSE))
clean()
export_threads_s <- median_time(function(i) kest_export(reference, file.path(out, sprintf("export-%d.tif", i)),
                                                        progress = FALSE, threads = 2))
clean()
if (requireNamespace("tiff", quietly = TRUE)) {
  pages <- lapply(seq_len(n), function(k) frames[, , k] / 65535)
  writetiff_s <- median_time(function(i) tiff::writeTIFF(pages, file.path(out, sprintf("export-%d.tif", i)),
                                                          bits.per.sample = 16L))
  clean()
  cat(sprintf("speed: kest_export() of the archive %.2f s, tiff::writeTIFF() of the frames in memory (as 0..1 doubles) %.2f s: kest_export() is %.2f times as fast (goal >= 1)\n",
              export_s, writetiff_s, writetiff_s / export_s))
  cat(sprintf("       kest_export(threads = 2) %.2f s: %.2f times as fast as tiff::writeTIFF()\n",
              export_threads_s, writetiff_s / export_threads_s))
} else {
  cat(sprintf("speed: kest_export() of the archive %.2f s (tiff is not installed for the comparison)\n", export_s))
}

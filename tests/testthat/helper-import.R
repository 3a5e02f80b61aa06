# Fixtures and independent readers for the import and export tests: Debian's
# python3 with tifffile and nibabel writes the TIFF and NIfTI fixtures and
# reads what KEST writes back out; libtiff's tiffcp makes the compressed,
# tiled and BigTIFF variants; tiff::readTIFF() is R's reader.

# Debian's python3 (its modules come from python3-tifffile and
# python3-nibabel), which a python3 of another install earlier on the PATH
# would not see.
python_with <- function(module) {
  for (python in unique(c("/usr/bin/python3", Sys.which("python3")))) {
    if (nzchar(python) && file.exists(python) &&
        system2(python, c("-c", shQuote(paste("import", module))), stdout = FALSE, stderr = FALSE) == 0) {
      return(python)
    }
  }
  testthat::skip(paste0("python3 with ", module, " is not installed"))
}

# Runs a Python program; `arrays` are written to .npy-free raw files the
# program reads as np.fromfile(). Returns its printed lines; fails the test
# when it fails.
run_python <- function(module, code) {
  python <- python_with(module)
  script <- tempfile(fileext = ".py")
  on.exit(unlink(script))
  writeLines(code, script)
  out <- suppressWarnings(system2(python, script, stdout = TRUE, stderr = TRUE))
  status <- attr(out, "status")
  if (!is.null(status) && status != 0) stop("python failed:\n", paste(out, collapse = "\n"))
  out
}

# Frames as the bytes of a C-ordered numpy array [n, height, width] of
# dtype `dtype` (little-endian), and the Python line that loads them as
# `name`.
numpy_frames <- function(frames, name, dtype = "<u2") {
  file <- tempfile(fileext = ".bin")
  withr::defer(unlink(file), envir = parent.frame())
  shape <- dim(frames)
  values <- as.vector(aperm(frames, c(2, 1, 3)))
  writeBin(as.integer(values), file, size = if (grepl("1", dtype)) 1L else 2L, endian = "little")
  sprintf("%s = np.fromfile(%s, dtype='%s').reshape(%d, %d, %d)", name, deparse(file), dtype,
          shape[[3]], shape[[1]], shape[[2]])
}

# Frames of varied content, [height, width, n] integers in `low`..`high`.
test_stack <- function(height = 17, width = 33, n = 4, low = 0L, high = 65535L) {
  set.seed(height * width + n)
  frames <- array(sample(low:high, height * width * n, replace = TRUE), c(height, width, n))
  frames[1, 1, 1] <- low
  frames[height, width, n] <- high
  frames
}

# A folder that lasts as long as the calling test.
test_folder <- function(envir = parent.frame()) withr::local_tempdir(.local_envir = envir)

# Files in `folder` besides those named: what a failed import or export
# must not leave behind (temporary files included, which begin with ".").
files_besides <- function(folder, keep) {
  setdiff(list.files(folder, all.files = TRUE, no.. = TRUE), keep)
}

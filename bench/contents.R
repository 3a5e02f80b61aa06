# The kinds of content the size table covers, written as raw gray16le files
# (frames back to back, rows top first) with a list of what each holds:
#
#   microscopy    fluorescence: dim background, bright drifting spots, shot noise
#   smooth16      a smooth 16-bit scene, little noise (a cooled scientific camera)
#   camera12      a 12-bit camera: smooth scene with shot and read noise
#   ct_signed     a CT phantom in Hounsfield units, negative values as two's complement
#   near_flat     a dark frame: offset 100 with a few counts of read noise
#   flat          every sample 1000
#   volume64      a small 64 x 64 x 60 volume: a smooth blob with noise
#   tiny_volume   a 33 x 41 x 25 anatomical-like volume (tiny slices)
#   mri_series    17 x 21 slices, 60 of them, of an fMRI-like series
#   noise         full-range 16-bit noise
#
# Usage (sourced): contents <- write_contents(dir, scale); each entry has
# name, raw (path), width, height, frames, slices (the grid side used).
write_contents <- function(dir, scale = 1) {
  dir.create(dir, recursive = TRUE, showWarnings = FALSE)
  source(file.path(bench_dir, "..", "tools", "fluorescence.R"))
  out <- list()
  put <- function(name, frames, slices) {
    path <- file.path(dir, paste0(name, ".raw"))
    con <- file(path, "wb")
    for (k in seq_len(dim(frames)[3])) {
      writeBin(as.integer(t(frames[, , k])), con, size = 2, endian = "little")
    }
    close(con)
    out[[name]] <<- list(name = name, raw = path, width = dim(frames)[2], height = dim(frames)[1],
                         frames = dim(frames)[3], slices = slices)
  }
  side <- 512 * scale
  n <- max(2, round(6 * scale))
  grid <- function(w, h) list(x = matrix(seq_len(w) - 1, h, w, byrow = TRUE), y = matrix(seq_len(h) - 1, h, w))
  g <- grid(side, side)
  set.seed(11)

  put("microscopy", fluorescence_frames(side, n, spots = 12, step = 2, sigma = 6), 2)

  smooth <- array(0L, c(side, side, n))
  for (k in seq_len(n)) {
    signal <- 30000 + 12000 * sin((g$x + 3 * k) / 61) * cos(g$y / 83) + 6000 * cos((g$x + g$y) / 29)
    smooth[, , k] <- pmin(pmax(round(signal + rnorm(length(signal), 0, 3)), 0), 65535)
  }
  put("smooth16", smooth, 2)

  cam <- array(0L, c(side, side, n))
  for (k in seq_len(n)) {
    signal <- 1500 + 1200 * sin((g$x + 2 * k) / 97) * cos(g$y / 131) + 400 * (g$x > side / 3 & g$y < side / 2)
    cam[, , k] <- pmin(pmax(round(signal + sqrt(signal) * rnorm(length(signal)) + rnorm(length(signal), 0, 2)), 0), 4095)
  }
  put("camera12", cam, 2)

  ct <- array(0L, c(side, side, n))
  r <- sqrt((g$x - side / 2)^2 + (g$y - side / 2)^2)
  for (k in seq_len(n)) {
    hu <- ifelse(r < 0.45 * side, 40, -1000)
    hu[r > 0.40 * side & r < 0.45 * side] <- 700
    hu[sqrt((g$x - side * (0.40 + 0.01 * k))^2 + (g$y - side * 0.45)^2) < side * 0.08] <- -600
    hu[sqrt((g$x - side * 0.6)^2 + (g$y - side * 0.6)^2) < side * 0.05] <- 1200
    hu <- round(hu + rnorm(length(hu), 0, 12))
    ct[, , k] <- ifelse(hu < 0, hu + 65536, hu)
  }
  put("ct_signed", ct, 2)

  dark <- array(0L, c(side, side, n))
  for (k in seq_len(n)) dark[, , k] <- 100L + as.integer(round(rnorm(side * side, 0, 0.6)))
  put("near_flat", dark, 2)

  put("flat", array(1000L, c(side, side, n)), 2)

  blob <- function(w, h, frames, peak, noise, seed) {
    set.seed(seed)
    gg <- grid(w, h)
    v <- array(0L, c(h, w, frames))
    for (k in seq_len(frames)) {
      z <- (k - frames / 2) / (frames / 2)
      s <- peak * exp(-((gg$x - w / 2)^2 + (gg$y - h / 2)^2) / (2 * (0.3 * w)^2) - 2 * z^2)
      s <- s + 0.3 * peak * ((gg$x - w / 2)^2 / (0.35 * w)^2 + (gg$y - h / 2)^2 / (0.4 * h)^2 < 1 - z^2)
      v[, , k] <- pmin(pmax(round(s + rnorm(length(s), 0, noise)), 0), 65535)
    }
    v
  }
  put("volume64", blob(64, 64, 60, 1200, 8, 3), 1)
  put("tiny_volume", blob(33, 41, 25, 600, 4, 4), 1)
  put("mri_series", blob(17, 21, 60, 2500, 30, 5), 1)

  put("noise", array(sample.int(65536L, side * side * n, replace = TRUE) - 1L, c(side, side, n)), 2)
  out
}

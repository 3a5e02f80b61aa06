# A synthetic sequence that imitates a fluorescence recording: a dim,
# slightly uneven background with bright spots drifting across it and
# bouncing off the edges, every sample with shot noise. Square frames of
# `side` samples; `spots`, their largest step per frame and their largest
# width (sigma) set how busy it is. Used by the demo and the benchmarks.
fluorescence_frames <- function(side, n_frames, spots, step, sigma, seed = 1) {
  set.seed(seed)
  scale <- side / 256
  x <- matrix(seq_len(side) - 1, side, side, byrow = TRUE)
  y <- matrix(seq_len(side) - 1, side, side)
  background <- 400 + 150 * exp(-((x - 90 * scale)^2 + (y - 160 * scale)^2) / (2 * (120 * scale)^2))
  start <- cbind(runif(spots, 20 * scale, 236 * scale), runif(spots, 20 * scale, 236 * scale))
  steps <- cbind(runif(spots, -step, step), runif(spots, -step, step))
  peak <- runif(spots, 8000, 40000)
  width <- runif(spots, 2, sigma)
  frames <- array(0L, c(side, side, n_frames))
  for (k in seq_len(n_frames)) {
    expected <- background
    for (s in seq_len(spots)) {
      pos <- start[s, ] + steps[s, ] * (k - 1)
      pos <- (side - 1) - abs((side - 1) - pos %% (2 * (side - 1)))
      expected <- expected + peak[s] * exp(-((x - pos[1])^2 + (y - pos[2])^2) / (2 * width[s]^2))
    }
    frames[, , k] <- pmin(rpois(length(expected), expected), 65535L)
  }
  frames
}

# What the manifest of frame checksums costs: kest_save() of the same frames
# with fixity = TRUE and fixity = FALSE, side by side in one process, the two
# taking turns (the order flips every round). Time is processor time (user +
# system, of every thread) of the call; the ratio is the median of the
# per-round ratios, and "wall" the same ratio of wall time. The session's own
# profile gives the seconds spent hashing and writing the manifest lines.
# With `threads` above 1, kest_save() codes and hashes on that many threads.
#
#   R_LIBS=<library with KEST> Rscript bench/fixity.R [rounds] [threads]
#
# Contents: a demo-like recording (256 x 256, a dim uneven background with
# bright drifting spots, Poisson shot noise, as tools/demo.R writes), and
# 512 x 512 frames that are flat, smooth (a 12-bit wave with shot noise) or
# full-range noise.

suppressPackageStartupMessages(library(KEST))
args <- as.integer(commandArgs(trailingOnly = TRUE))
rounds <- if (length(args) >= 1) args[[1]] else 7L
threads <- if (length(args) >= 2) args[[2]] else 1L

make_contents <- function() {
  set.seed(3)
  side <- 512L
  wave <- outer(seq_len(side), seq_len(side), function(y, x) 2048 + 1500 * sin(x / 97) * cos(y / 131))
  smooth_n <- 60L
  noise_n <- 40L
  flat_n <- 240L
  demo_side <- 256L
  demo_n <- 200L
  grid <- expand.grid(y = seq_len(demo_side), x = seq_len(demo_side))
  background <- 400 + 150 * exp(-((grid$x - 90)^2 + (grid$y - 160)^2) / (2 * 120^2))
  spots <- cbind(x = runif(6, 20, 236), y = runif(6, 20, 236), dx = runif(6, -1.5, 1.5),
                 dy = runif(6, -1.5, 1.5), peak = runif(6, 8000, 40000), sigma = runif(6, 2, 5))
  demo_frame <- function(k) {
    level <- background
    for (s in seq_len(nrow(spots))) {
      at <- 255 - abs(255 - (spots[s, c("x", "y")] + spots[s, c("dx", "dy")] * (k - 1)) %% 510)
      level <- level + spots[s, "peak"] *
        exp(-((grid$x - at[[1]])^2 + (grid$y - at[[2]])^2) / (2 * spots[s, "sigma"]^2))
    }
    pmin(rpois(length(level), level), 65535L)
  }
  list(
    "demo-like 256x256" = array(unlist(lapply(seq_len(demo_n), demo_frame)),
                                c(demo_side, demo_side, demo_n)),
    "flat 512x512" = array(1000L, c(side, side, flat_n)),
    "smooth 512x512" = array(pmin(pmax(rpois(side * side * smooth_n, rep(wave, smooth_n)), 0L), 4095L),
                             c(side, side, smooth_n)),
    "noise 512x512" = array(sample.int(65536L, side * side * noise_n, replace = TRUE) - 1L,
                            c(side, side, noise_n)))
}

# One kest_save(): its processor and wall time and, with fixity, the
# profile's seconds spent on the manifest.
save_once <- function(frames, fixity) {
  path <- tempfile(fileext = ".mkv")
  on.exit(unlink(c(path, paste0(path, ".framemd5"))))
  Sys.setenv(KEST_FFV1_PROFILE = "1")
  on.exit(Sys.unsetenv("KEST_FFV1_PROFILE"), add = TRUE)
  seconds <- NA_real_
  report <- capture.output(type = "message", {
    seconds <- system.time(kest_save(frames, path, fps = 25, fixity = fixity, progress = FALSE,
                                     threads = threads))
  })
  hashing <- grep("^  fixity", report, value = TRUE)
  c(cpu = seconds[["user.self"]] + seconds[["sys.self"]], wall = seconds[["elapsed"]],
    fixity = if (length(hashing)) as.numeric(sub(".* ([0-9.]+) s$", "\\1", hashing)) else 0)
}

contents <- make_contents()
cat(sprintf("%d rounds, %d thread%s, processor time of kest_save(), medians\n\n", rounds, threads,
            if (threads == 1) "" else "s"))
cat(sprintf("%-20s %6s %11s %11s %8s %8s %10s %9s\n", "content", "frames", "without (s)", "with (s)",
            "with/out", "wall", "hashing (s)", "MB/s hashed"))
for (name in names(contents)) {
  frames <- contents[[name]]
  save_once(frames, TRUE)  # warm up: first allocations, page cache
  rows <- lapply(seq_len(rounds), function(round) {
    order <- if (round %% 2) c(TRUE, FALSE) else c(FALSE, TRUE)
    runs <- lapply(order, function(fixity) save_once(frames, fixity))
    names(runs) <- c("with", "without")[match(order, c(TRUE, FALSE))]
    c(with = runs$with[["cpu"]], without = runs$without[["cpu"]], hashing = runs$with[["fixity"]],
      wall = runs$with[["wall"]] / runs$without[["wall"]])
  })
  table <- do.call(rbind, rows)
  bytes <- 2 * length(frames)
  cat(sprintf("%-20s %6d %11.3f %11.3f %8.3f %8.3f %10.3f %9.0f\n", name, dim(frames)[[3]],
              median(table[, "without"]), median(table[, "with"]),
              median(table[, "with"] / table[, "without"]), median(table[, "wall"]), median(table[, "hashing"]),
              bytes / median(table[, "hashing"]) / 1e6))
}

# What the benchmark drivers (compare.R, decode_compare.R) share: the frame
# contents, the timing of a child program, the machine's description and the
# report that each driver prints and keeps.
#
# Sourced by the drivers: source(file.path(bench_dir, "common.R")).

report_lines <- character()
say <- function(...) {
  line <- sprintf(...)
  cat(line, "\n", sep = "")
  report_lines <<- c(report_lines, line)
}

# Frame contents, written frame by frame as little-endian 16-bit samples. The
# megapixels per content make ffmpeg run for a second or two on each.
write_frames <- function(path, content, width, height, frames) {
  set.seed(width + 7 * frames)
  x <- rep(seq_len(width) - 1, times = height)
  y <- rep(seq_len(height) - 1, each = width)
  con <- file(path, "wb")
  on.exit(close(con))
  for (f in seq_len(frames)) {
    samples <- switch(content,
      # A slow two-dimensional wave in 12 bits, drifting from frame to frame,
      # with Poisson-like shot noise whose spread is the square root of the signal.
      smooth = {
        signal <- 2048 + 1500 * sin((x + 3 * f) / 97) * cos(y / 131)
        pmin(pmax(round(signal + sqrt(signal) * rnorm(length(x))), 0), 4095)
      },
      noise = sample.int(65536L, length(x), replace = TRUE) - 1L,
      flat = rep(1000L, length(x)))
    writeBin(as.integer(samples), con, size = 2, endian = "little")
  }
}
megapixels_per_run <- c(smooth = 12, noise = 10, flat = 60)

# The processor time (user + system) of the child: both programs run on one
# thread, and on a shared machine their processor time varies far less than
# their wall time.
run <- function(command, args) {
  cpu <- function() sum(proc.time()[c("user.child", "sys.child")])
  start <- cpu()
  status <- system2(command, args, stdout = FALSE, stderr = FALSE)
  seconds <- cpu() - start
  if (status != 0) stop(command, " failed (status ", status, "): ", paste(args, collapse = " "))
  seconds
}
shell_output <- function(command) {
  text <- system(command, intern = TRUE)
  if (!is.null(attr(text, "status"))) stop("failed: ", command)
  text
}
decoded_md5 <- function(file) {
  sub(" .*", "", shell_output(sprintf("ffmpeg -v error -i %s -f rawvideo -pix_fmt gray16le - | md5sum",
                                      shQuote(file))))
}

machine <- function() {
  cpuinfo <- readLines("/proc/cpuinfo")
  field <- function(name) {
    line <- grep(paste0("^", name, "\\s*:"), cpuinfo, value = TRUE)
    if (length(line)) sub(".*:\\s*", "", line[1]) else "?"
  }
  c(sprintf("machine: nproc %s, CPU %s (family %s, model %s, %s MHz)", shell_output("nproc"),
            field("model name"), field("cpu family"), field("model"), field("cpu MHz")),
    sprintf("peer: %s", shell_output("ffmpeg -version")[1]))
}

# The frame sizes and slice grids both tables run: one slice on 256 x 256
# (where the two encoders write the same bit stream), four slices on 512 x 512
# and 1024 x 1024.
setups <- list(list(label = "1", side = 256, grid = 1, slices = 1),
               list(label = "4 (2x2)", side = 512, grid = 2, slices = 4),
               list(label = "4 (2x2)", side = 1024, grid = 2, slices = 4))

# Calls `body(input)` for every setup and content, with the content's raw
# frames written to input$raw for it (and removed after): input holds
# setup, content, side, frames, megapixels, raw and md5 (of the raw file).
for_each_input <- function(work, body) {
  for (setup in setups) {
    for (content in names(megapixels_per_run)) {
      side <- setup$side
      frames <- ceiling(megapixels_per_run[[content]] * 1e6 / side^2)
      raw <- file.path(work, sprintf("%s-%d.raw", content, side))
      write_frames(raw, content, side, side, frames)
      body(list(setup = setup, content = content, side = side, frames = frames,
                megapixels = frames * side^2 / 1e6, raw = raw, md5 = unname(tools::md5sum(raw))))
      unlink(raw)
    }
  }
}

# Times `peer()` and `kest()` (each returning processor seconds) `rounds`
# times in turn, the order flipping each round so that neither program always
# finds the page cache warmed by the other; returns both speeds per round.
alternate <- function(rounds, megapixels, peer, kest) {
  peer_speed <- kest_speed <- numeric(rounds)
  for (round in seq_len(rounds)) {
    if (round %% 2 == 1) {
      peer_speed[round] <- megapixels / peer()
      kest_speed[round] <- megapixels / kest()
    } else {
      kest_speed[round] <- megapixels / kest()
      peer_speed[round] <- megapixels / peer()
    }
  }
  list(peer = peer_speed, kest = kest_speed)
}

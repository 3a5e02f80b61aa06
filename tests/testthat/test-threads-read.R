# kest_read(), kest_verify() and kest_framemd5() over worker threads:
# whatever the number of threads, a call gives what it gives with one,
# value, error, warning and table alike, on intact files, files cut short or damaged, and files whose
# frames go on from the one before.

# What a call gives: its value or its error (class and message), and its
# warnings (class and message).
call_outcome <- function(expr) {
  warnings <- list()
  value <- withCallingHandlers(
    tryCatch(expr, error = function(e) list(error = class(e), message = conditionMessage(e))),
    warning = function(w) {
      warnings[[length(warnings) + 1L]] <<- list(class(w), conditionMessage(w))
      invokeRestart("muffleWarning")
    })
  list(value = value, warnings = warnings)
}

# Expects `call` (a function of the number of threads) to give over 2 and 3
# threads (2 alone on CRAN) exactly what it gives over one; returns that.
expect_same_over_threads <- function(call, label) {
  one <- call_outcome(call(1L))
  for (threads in 2:most_threads()) {
    expect_identical(call_outcome(call(threads)), one, label = sprintf("%s, %d threads", label, threads))
  }
  one
}

# Smooth ramps with noise: prediction and contexts both matter, and frames
# and slices differ in size.
threads_test_frames <- function(width, height, n) {
  frames <- array(0L, c(height, width, n))
  for (k in seq_len(n)) {
    ramp <- outer(seq_len(height) * 500, seq_len(width) * 300, "+") + k * 2100
    frames[, , k] <- as.integer((ramp + sample(0:(20 * k), width * height, replace = TRUE)) %% 65536)
  }
  frames
}

# `n` test frames of width x height and an archive of them (2 x 2 slices),
# which lasts as long as `envir`.
saved_test_frames <- function(width, height, n, envir = parent.frame()) {
  frames <- threads_test_frames(width, height, n)
  path <- withr::local_tempfile(fileext = ".mkv", .local_envir = envir)
  kest_save(frames, path, slices = c(2, 2), progress = FALSE)
  list(frames = frames, path = path)
}

# The archive's bytes with frame `k`'s coded bytes changed at `at` (1-based,
# within them; the first byte of a SimpleBlock's payload is its track).
with_frame_byte <- function(bytes, k, at, value = NULL) {
  payload <- ebml_simple_blocks(bytes)[[k]]
  start <- grepRaw(payload[seq_len(min(48L, length(payload)))], bytes, fixed = TRUE)
  position <- start + at - 1L
  bytes[position] <- if (is.null(value)) xor(bytes[position], as.raw(0x10)) else value
  bytes
}

test_that("KEST's archives read and verify the same over 1, 2 and 3 threads", {
  set.seed(71)
  for (n in c(1, 2, 3, 7)) {
    frames <- threads_test_frames(40, 24, n)
    path <- withr::local_tempfile(fileext = ".mkv")
    kest_save(frames, path, slices = c(2, 2), progress = FALSE)
    label <- sprintf("%d frames", n)
    read <- expect_same_over_threads(function(threads) kest_read(path, threads = threads), label)
    expect_identical(read$value, frames, label = label)
    asked <- c(n, 1, 1, max(1, n - 1), n)
    read <- expect_same_over_threads(function(threads) kest_read(path, frames = asked, threads = threads),
                                     paste(label, "by number"))
    expect_identical(read$value, frames[, , asked], label = label)
    if (n == 7) {
      read <- expect_same_over_threads(function(threads) kest_read(path, frames = c(5, 2, 2, 7), threads = threads),
                                       label)
      expect_identical(read$value, frames[, , c(5, 2, 2, 7)], label = label)
    }
    check <- expect_same_over_threads(function(threads) kest_verify(path, threads = threads), label)
    expect_true(all(check$value$ok), label = label)
    decoded <- expect_same_over_threads(
      function(threads) kest_verify(path, decode = TRUE, progress = FALSE, threads = threads), label)
    expect_true(all(decoded$value$ok), label = label)
    expect_identical(attr(decoded$value, "manifest"), paste0(path, ".framemd5"), label = label)
    expect_same_over_threads(
      function(threads) kest_verify(path, decode = TRUE, manifest = NULL, progress = FALSE, threads = threads),
      label)
    sums <- expect_same_over_threads(function(threads) kest_framemd5(path, progress = FALSE, threads = threads),
                                     label)
    expect_identical(grep("^#", sums$value, value = TRUE, invert = TRUE),
                     grep("^#", readLines(paste0(path, ".framemd5")), value = TRUE, invert = TRUE), label = label)
  }
})

test_that("an archive cut short or damaged fails, warns and checks the same over 1, 2 and 3 threads", {
  set.seed(73)
  n <- 8
  saved <- saved_test_frames(32, 20, n)
  path <- saved$path
  bytes <- read_file_bytes(path)
  # A wrong manifest line: frame 2 with frame 4's checksum.
  manifest <- readLines(paste0(path, ".framemd5"))
  lines <- grep("^0,", manifest)
  manifest[lines[2]] <- sub("[0-9a-f]{32}$", sub(".*, ", "", manifest[lines[4]]), manifest[lines[2]])
  payload_size <- length(ebml_simple_blocks(bytes)[[5]])
  damages <- list(
    # Cut inside the last frame.
    "cut" = bytes[seq_len(grepRaw(ebml_simple_blocks(bytes)[[n]][1:48], bytes, fixed = TRUE) + 30)],
    # A byte in the middle of frame 5, and in its last byte (the CRC).
    "frame 5" = with_frame_byte(bytes, 5, payload_size %/% 2),
    "frame 5 CRC" = with_frame_byte(bytes, 5, payload_size),
    # Frames 3 and 6 both damaged.
    "frames 3 and 6" = with_frame_byte(with_frame_byte(bytes, 3, 40), 6, 60),
    # Frame 4 on another track: the scan loses it.
    "frame 4 lost" = with_frame_byte(bytes, 4, 1, as.raw(0x82)))
  for (name in names(damages)) {
    damaged <- withr::local_tempfile(fileext = ".mkv")
    writeBin(damages[[name]], damaged)
    writeLines(manifest, paste0(damaged, ".framemd5"))
    all <- expect_same_over_threads(function(threads) kest_read(damaged, threads = threads), name)
    expect_true(is.list(all$value) || length(all$warnings) > 0 || name == "cut", label = name)
    for (asked in list(c(2, 1), c(7, 5, 5, 1), c(1, 2, 6, 3, 4), c(8, 8))) {
      expect_same_over_threads(function(threads) kest_read(damaged, frames = asked, threads = threads),
                               paste(name, paste(asked, collapse = " ")))
    }
    check <- expect_same_over_threads(function(threads) kest_verify(damaged, threads = threads), name)
    expect_false(all(check$value$ok), label = name)
    decoded <- expect_same_over_threads(
      function(threads) kest_verify(damaged, decode = TRUE, progress = FALSE, threads = threads), name)
    expect_identical(decoded$value$message[2], "MD5 mismatch", label = name)
    sums <- expect_same_over_threads(function(threads) kest_framemd5(damaged, progress = FALSE, threads = threads),
                                     name)
    # A frame that does not decode stops the hashing, naming the first;
    # without it, the frame cut short or lost has no line.
    damaged_frame <- c("frame 5" = 5, "frame 5 CRC" = 5, "frames 3 and 6" = 3)[name]
    if (is.na(damaged_frame)) {
      expect_length(grep("^#", sums$value, value = TRUE, invert = TRUE), n - 1)
    } else {
      expect_identical(sums$value$error[[1]], "kest_error_damaged", label = name)
      expect_match(sums$value$message, sprintf("frame %d does not decode", damaged_frame), label = name)
    }
  }
  # What one thread gives, for the record: the damaged frame is named.
  damaged <- withr::local_tempfile(fileext = ".mkv")
  writeBin(damages[["frame 5"]], damaged)
  expect_error(kest_read(damaged, threads = 2), sprintf("cannot read \"%s\": frame 5: FFV1: slice", damaged),
               fixed = TRUE, class = "kest_error_damaged")
  writeBin(damages[["frame 4 lost"]], damaged)
  expect_warning(kest_read(damaged, threads = most_threads()), class = "kest_warning_incomplete")
})

test_that("reads of many frames, with repeats and damage far apart, give and fail the same over 1, 2 and 3 threads", {
  set.seed(79)
  saved <- saved_test_frames(24, 16, 30)
  frames <- saved$frames
  path <- saved$path
  read <- expect_same_over_threads(function(threads) kest_read(path, threads = threads), "30 frames")
  expect_identical(read$value, frames)
  # Repeats, and frames far apart.
  asked <- c(1:9, 9, 9, 9, 30, 2, 17, 17, 16:12, 28)
  read <- expect_same_over_threads(function(threads) kest_read(path, frames = asked, threads = threads), "asked")
  expect_identical(read$value, frames[, , asked])

  bytes <- read_file_bytes(path)
  damaged <- withr::local_tempfile(fileext = ".mkv")
  # Frames 19 and 22 damaged, far from the first: a read fails at the first
  # of them in the order asked.
  writeBin(with_frame_byte(with_frame_byte(bytes, 19, 30), 22, 30), damaged)
  cases <- list(list(asked = NULL, fails_at = 19), list(asked = c(1, 22, 19), fails_at = 22),
                list(asked = c(25:20, 19, 3), fails_at = 22))
  for (case in cases) {
    label <- paste("damaged,", paste(case$asked, collapse = " "))
    outcome <- expect_same_over_threads(
      function(threads) kest_read(damaged, frames = case$asked, threads = threads), label)
    expect_identical(outcome$value$error[[1]], "kest_error_damaged", label = label)
    expect_match(outcome$value$message, sprintf("frame %d: FFV1", case$fails_at), label = label)
  }
})

# The native routine itself, with a report function that records what it is
# told, then one that fails as an interrupt makes it fail.
test_that("a read over threads reports its frames in order, and stops with the first report that fails", {
  set.seed(83)
  saved <- saved_test_frames(24, 16, 30)
  for (threads in seq_len(most_threads())) {
    seen <- numeric(0)
    out <- kest_call("R_kest_archive_read", saved$path, NULL, function(done, total) seen <<- c(seen, done),
                     threads, FALSE)
    expect_identical(out$frames, saved$frames)
    expect_true(length(seen) >= 1 && seen[1] >= 1 && all(diff(seen) > 0) && seen[length(seen)] == 30,
                label = paste(seen, collapse = " "))
    calls <- 0
    # The failed report's own message goes to stderr; it is kept out of the
    # test's output.
    expect_error(utils::capture.output(type = "message",
      kest_call("R_kest_archive_read", saved$path, NULL, function(done, total) {
        calls <<- calls + 1
        stop("stopped")
      }, threads, FALSE)), "interrupted by user", class = "kest_error_interrupted")
    expect_identical(calls, 1, label = sprintf("reports, %d threads", threads))
  }
})

test_that("ffmpeg's files whose frames go on from the one before read the same over 1, 2 and 3 threads", {
  skip_without_readers("ffmpeg")
  set.seed(79)
  width <- 48
  height <- 36
  n <- 25
  frames <- threads_test_frames(width, height, n)
  input <- withr::local_tempfile(fileext = ".gray16")
  writeBin(writeBin(as.vector(aperm(frames, c(2, 1, 3))), raw(), size = 2L, endian = "little"), input)
  path <- withr::local_tempfile(fileext = ".mkv")
  run <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray16le",
                                "-s", sprintf("%dx%d", width, height), "-r", "25", "-i", input,
                                "-c:v", "ffv1", "-level", "3", "-coder", "1", "-context", "1",
                                "-g", "10", "-slicecrc", "1", "-pix_fmt", "gray16le", "-y", path))
  expect_identical(run$status, 0L)
  # ffmpeg's own checksums of the frames, as the manifest to compare with.
  manifest <- withr::local_tempfile(fileext = ".framemd5")
  writeLines(ffmpeg_framemd5(path)$output, manifest)
  bytes <- read_file_bytes(path)
  # A byte changed in frame 14, which goes on from frames 11 to 13.
  damaged <- withr::local_tempfile(fileext = ".mkv")
  writeBin(with_frame_byte(bytes, 14, length(ebml_simple_blocks(bytes)[[14]]) %/% 2), damaged)

  asked_cases <- list(NULL, c(15, 2, 2, 7, 8, 25, 11), c(5, 2, 2, 7), c(10, 11, 12), c(25, 24, 23), 13, 14)
  for (file in c(path, damaged)) {
    intact <- file == path
    for (asked in asked_cases) {
      label <- sprintf("%s, frames %s", if (intact) "intact" else "damaged", paste(asked, collapse = " "))
      read <- expect_same_over_threads(function(threads) kest_read(file, frames = asked, threads = threads),
                                       label)
      wanted <- if (is.null(asked)) seq_len(n) else asked
      if (intact) expect_identical(read$value, frames[, , wanted, drop = FALSE], label = label)
      if (!intact && any(wanted >= 14 & wanted <= 20)) {
        expect_identical(read$value$error[1:2], c("kest_error_damaged", "kest_error"), label = label)
      }
    }
    checks <- expect_same_over_threads(
      function(threads) kest_verify(file, decode = TRUE, manifest = manifest, progress = FALSE, threads = threads),
      file)
    frame_rows <- !is.na(checks$value$index)
    expect_identical(checks$value$ok[frame_rows], intact | !seq_len(n) %in% 14:20)
    # ffmpeg gives its Clusters a CRC-32, which the damaged one fails in a
    # row of its own.
    expect_identical(any(grepl("the Cluster at byte [0-9]+ fails its CRC-32",
                               checks$value$message[!frame_rows])), !intact)
    sums <- expect_same_over_threads(function(threads) kest_framemd5(file, progress = FALSE, threads = threads),
                                     file)
    if (intact) {
      expect_identical(grep("^#", sums$value, value = TRUE, invert = TRUE),
                       grep("^#", readLines(manifest), value = TRUE, invert = TRUE))
    }
    if (!intact) {
      # Frame 14 fails its check and is not decoded: the frames after it up
      # to the next keyframe have nothing to go on from.
      expect_identical(checks$value$message[15:20],
                       rep("FFV1: frame is not a keyframe and the frame before it was not decoded", 6))
    }
  }
})

test_that("threads come from the option kest.threads, and bad values are refused", {
  set.seed(83)
  frames <- threads_test_frames(16, 12, 3)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, path, progress = FALSE)
  for (value in list(0, 257, NA, 1.5, "2", c(1, 2), -1, Inf)) {
    label <- deparse(value)
    expect_error(kest_read(path, threads = value), "`threads`", class = "kest_error_argument", label = label)
    expect_error(kest_verify(path, threads = value), "`threads`", class = "kest_error_argument", label = label)
    expect_error(kest_verify(path, decode = TRUE, threads = value), "`threads`", class = "kest_error_argument",
                 label = label)
    expect_error(kest_framemd5(path, threads = value), "`threads`", class = "kest_error_argument", label = label)
    withr::with_options(list(kest.threads = value), {
      expect_error(kest_read(path), "`threads`", class = "kest_error_argument", label = label)
      expect_error(kest_verify(path), "`threads`", class = "kest_error_argument", label = label)
    })
  }
  withr::with_options(list(kest.threads = 2L), {
    expect_identical(kest_read(path), frames)
    expect_true(all(kest_verify(path, decode = TRUE, progress = FALSE)$ok))
    expect_identical(kest_framemd5(path, progress = FALSE), kest_framemd5(path, progress = FALSE, threads = 1))
  })
})

# Writing with threads: kest_save() and kest_open()/kest_write() give the
# archive and the manifest of one thread, byte for byte, and a failure leaves
# what one thread leaves.

# Frames of a slow gradient with a little noise, each frame different.
thread_frames <- function(height, width, n) {
  set.seed(height * 1000 + width + n)
  gradient <- outer(seq_len(height) * 300, seq_len(width) * 200, "+")
  frames <- array(0L, c(height, width, n))
  for (k in seq_len(n)) {
    frames[, , k] <- as.integer(gradient + 1000 * k + sample(0:50, height * width, replace = TRUE))
  }
  frames
}

# The md5 of the archive at `path` and of its manifest.
archive_md5 <- function(path) {
  unname(tools::md5sum(c(path, paste0(path, ".framemd5"))))
}

test_that("kest_save writes the archive and manifest of one thread, with any thread count", {
  skip_without_readers("ffmpeg")
  folder <- withr::local_tempdir()
  # Frame counts: one frame (its slices coded at once), batches of 2 and 3
  # full and cut short; grids of one slice and of six.
  cases <- expand.grid(n = c(1, 2, 5, 7), slices = c("1x1", "3x2"), stringsAsFactors = FALSE)
  for (i in seq_len(nrow(cases))) {
    n <- cases$n[i]
    slices <- as.integer(strsplit(cases$slices[i], "x")[[1]])
    frames <- thread_frames(40, 52, n)
    label <- sprintf("%d frames, %s slices", n, cases$slices[i])
    sums <- lapply(seq_len(most_threads()), function(threads) {
      path <- file.path(folder, sprintf("save-%d-%d.mkv", i, threads))
      kest_save(frames, path, fps = 10, slices = slices, progress = FALSE, threads = threads)
      archive_md5(path)
    })
    for (threads in seq_along(sums)[-1]) {
      expect_identical(sums[[threads]], sums[[1]], label = paste(label, threads, "threads"))
    }
    threaded <- file.path(folder, sprintf("save-%d-%d.mkv", i, length(sums)))
    decoded <- ffmpeg_decode_gray16(threaded)
    expect_identical(decoded$messages, character(0), label = label)
    expect_identical(decoded$bytes, as_gray16le(lapply(seq_len(n), function(k) frames[, , k])),
                     label = label)
    expect_identical(data_lines(readLines(paste0(threaded, ".framemd5"))),
                     data_lines(ffmpeg_framemd5(threaded)$output), label = label)
  }
})

test_that("kest_write with threads writes the archive of one thread, whatever the calls hold", {
  folder <- withr::local_tempdir()
  frames <- thread_frames(30, 44, 11)
  # One frame, a matrix, five frames of a double array, four raw frames.
  calls <- list(frames[, , 1, drop = FALSE], frames[, , 2], frames[, , 3:7] + 0,
                as_gray16le(lapply(8:11, function(k) frames[, , k])))
  sums <- lapply(seq_len(most_threads()), function(threads) {
    path <- file.path(folder, sprintf("open-%d.mkv", threads))
    archive <- kest_open(path, width = 44, height = 30, slices = c(2, 2), threads = threads)
    counts <- vapply(calls, function(frames) kest_write(archive, frames), numeric(1))
    expect_identical(counts, c(1, 2, 7, 11))
    expect_identical(kest_close(archive), 11)
    expect_identical(kest_read(path), frames)
    archive_md5(path)
  })
  for (threads in seq_along(sums)[-1]) expect_identical(sums[[threads]], sums[[1]], label = threads)
})

test_that("a frame that fails in a batch leaves the frames before it, as with one thread", {
  folder <- withr::local_tempdir()
  frames <- thread_frames(24, 36, 5)
  with_na <- frames
  with_na[7, 9, 3] <- NA
  outcomes <- lapply(seq_len(most_threads()), function(threads) {
    path <- file.path(folder, sprintf("failing-%d.mkv", threads))
    archive <- kest_open(path, width = 36, height = 24, slices = c(2, 1), threads = threads)
    # kest_write checks every sample before it writes: nothing is written.
    refused <- tryCatch(kest_write(archive, with_na), error = identity)
    expect_s3_class(refused, "kest_error_argument")
    expect_identical(archive$frames, 0)
    # The routine behind it, given the frames as they are, stops at frame 3
    # of the batch after the two before it.
    message <- error_message(kest_call("R_kest_ffv1_write", archive$session, with_na))
    written <- kest_call("R_kest_ffv1_write", archive$session, frames[, , 4:5])
    kest_close(archive)
    list(message = message, written = written, read = kest_read(path), md5 = archive_md5(path))
  })
  expect_identical(outcomes[[1]]$message,
                   "frames must contain gray16 values in 0..65535 without NA (frame 3)")
  expect_identical(outcomes[[1]]$written, 4)
  expect_identical(outcomes[[1]]$read, frames[, , c(1, 2, 4, 5)])
  for (threads in seq_along(outcomes)[-1]) expect_identical(outcomes[[threads]], outcomes[[1]], label = threads)
})

test_that("a full disk fails a threaded write as it fails one thread", {
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  full <- file.path(withr::local_tempdir(), "full.mkv")
  file.symlink("/dev/full", full)
  frames <- thread_frames(64, 64, 6)
  for (threads in seq_len(most_threads())) {
    archive <- kest_open(full, width = 64, height = 64, fixity = FALSE, overwrite = TRUE,
                         threads = threads)
    failure <- tryCatch(kest_write(archive, frames), error = identity)
    expect_identical(conditionMessage(failure), "MKV writer: write failed", label = threads)
    expect_s3_class(failure, "kest_error_io")
    kest_abort(archive)
  }
  expect_true(file.exists("/dev/full"))
})

test_that("threads come from the option kest.threads; bad values are refused by name", {
  folder <- withr::local_tempdir()
  withr::local_envvar(KEST_FFV1_PROFILE = "1")
  path <- file.path(folder, "option.mkv")
  withr::with_options(list(kest.threads = 2), {
    archive <- kest_open(path, width = 16, height = 16)
    kest_write(archive, thread_frames(16, 16, 3))
  })
  report <- capture.output(closed <- kest_close(archive), type = "message")
  expect_identical(closed, 3)
  expect_identical(report[1], "KEST FFV1 profile: 3 frames, 2 threads")

  frames <- thread_frames(8, 8, 2)
  for (bad in list(0, -1, 1.5, NA, 257, "2", c(1, 2), Inf)) {
    label <- deparse(bad)
    for (call in c("save", "open", "option")) {
      target <- file.path(folder, paste0("refused-", call, ".mkv"))
      failure <- tryCatch(switch(call,
        save = kest_save(frames, target, progress = FALSE, threads = bad),
        open = kest_open(target, width = 8, height = 8, threads = bad),
        option = withr::with_options(list(kest.threads = bad),
                                     kest_save(frames, target, progress = FALSE))),
        error = identity)
      expect_s3_class(failure, "kest_error_argument")
      expect_match(conditionMessage(failure), "^`threads` must be a whole number from 1 to 256",
                   label = paste(call, label))
      expect_false(file.exists(target))
    }
  }
})

test_that("kest_save's sample bounds, read in parts on threads, are those of range()", {
  big <- 3 * 2^20 + 7  # over a million samples: read in parts, cut off the even
  cases <- list(
    integer = c(5L, -3L, NA, 70000L),
    "integer, all NA" = rep(NA_integer_, 4),
    double = c(NaN, 2.5, -1, NA, Inf),
    "double, all NaN" = c(NaN, NA),
    "-Inf only" = -Inf,
    "Inf only" = Inf,
    "integer.max beside NA" = c(NA, .Machine$integer.max, NA),
    # Eight running bounds, then a tail: the extremes and an NA among the eight.
    "nine integers" = c(3L, NA, -2L, 9L, 4L, 4L, 4L, 4L, 1L),
    "seventeen doubles" = c(rep(1, 8), NaN, -Inf, rep(2, 6), 0.5),
    "large integer, extremes in the last part" = replace(rep(7L, big), c(big - 1, big), c(-9L, 65536L)),
    "large integer, NA in the first part" = replace(rep(100L, big), 1:10, NA),
    "large double, NaN apart from one value in the middle part" = replace(rep(NaN, big), big %/% 2, 3)
  )
  for (name in names(cases)) {
    x <- cases[[name]]
    expected <- if (all(is.na(x))) numeric() else range(x, na.rm = TRUE)
    for (threads in seq_len(most_threads())) {
      expect_identical(KEST:::sample_bounds(x, threads), expected, label = paste(name, threads))
    }
  }
})

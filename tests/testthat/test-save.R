# Frames as R holds them, [height, width, n], from what ffmpeg decodes.
saved_frames <- function(path, height, width) {
  decoded <- ffmpeg_decode_gray16(path)
  expect_identical(decoded$status, 0L)
  expect_identical(decoded$messages, character())
  samples <- readBin(decoded$bytes, "integer", n = length(decoded$bytes) %/% 2,
                     size = 2, signed = FALSE, endian = "little")
  aperm(array(samples, c(width, height, length(samples) / (width * height))),
        c(2, 1, 3))
}

ramp_sequence <- function(height, width, n) {
  # Every sample differs from its mirror and transpose images.
  array((seq_len(height * width * n) * 37L) %% 65536L, c(height, width, n))
}

test_that("each form of a sequence is saved in order and orientation", {
  skip_without_readers("ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  expected <- ramp_sequence(6, 9, 4)
  forms <- list(
    "integer array" = list(expected, expected),
    "double array" = list(expected * 1.0, expected),
    "list of matrices" = list(lapply(1:4, function(k) expected[, , k]), expected),
    "list of double matrices" = list(lapply(1:4, function(k) expected[, , k] + 0.0), expected),
    "one matrix" = list(expected[, , 2], expected[, , 2, drop = FALSE])
  )
  for (form in names(forms)) {
    expect_invisible(result <- kest_save(forms[[form]][[1]], path, fps = 5,
                                         progress = FALSE, overwrite = TRUE))
    expect_identical(result, path)
    expect_identical(saved_frames(path, 6, 9), forms[[form]][[2]], label = form)
  }
})

test_that("a sequence longer than one chunk is saved whole, and bad samples are named in it", {
  skip_without_readers("ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  # 128 x 128 frames go 256 to a chunk: three chunks, the last one short.
  frames <- ramp_sequence(128, 128, 600)
  kest_save(frames, path, progress = FALSE)
  expect_identical(saved_frames(path, 128, 128), frames)

  saved <- read_file_bytes(path)
  frames[100, 3, 530] <- 65536L
  expect_error(kest_save(frames, path, progress = FALSE, overwrite = TRUE),
               "`frames` must hold whole numbers in 0..65535; element [100, 3, 530] is 65536",
               fixed = TRUE)
  # The archive that was there is untouched, and no temporary file is left.
  expect_identical(read_file_bytes(path), saved)
  expect_identical(list.files(dirname(path), pattern = "kest-", all.files = TRUE), character())
})

test_that("a failure in the middle leaves the file that was there as it was, and nothing else", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "partial.mkv")
  good <- matrix(100L, 5, 8)
  failures <- list(
    list(list(good, good, replace(good, 7, 70000L), good),
         "`frames[[3]]` must hold whole numbers in 0..65535; element [2, 2] is 70000"),
    list(list(good, good, good[, 1:7]),
         "`frames[[3]]` holds 7x5 frames (width x height, from dim [5, 7]), but the archive takes 8x5 frames"),
    list(list(good, "frame"),
         "`frames[[2]]` must be an integer or double array [height, width, n], a matrix [height, width], or a raw vector of gray16le frames, not \"frame\" (character).")
  )
  writeLines("an older file", path)
  for (failure in failures) {
    expect_error(kest_save(failure[[1]], path, progress = FALSE, overwrite = TRUE), failure[[2]],
                 fixed = TRUE)
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "partial.mkv")
    expect_identical(readLines(path), "an older file")
  }
})

test_that("an existing file is refused unless overwrite = TRUE, and replaced whole when it is", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "results.txt")
  writeLines("results that must not be lost", path)
  frames <- ramp_sequence(4, 6, 2)
  for (attempt in list(function() kest_save(frames, path, progress = FALSE),
                       function() kest_open(path, width = 6, height = 4))) {
    err <- expect_error(attempt(), class = "kest_error_exists")
    expect_s3_class(err, "kest_error")
    expect_match(conditionMessage(err), path, fixed = TRUE)
    expect_match(conditionMessage(err), "`overwrite = TRUE`", fixed = TRUE)
    expect_identical(readLines(path), "results that must not be lost")
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), "results.txt")
  }
  kest_save(frames, path, progress = FALSE, overwrite = TRUE)
  expect_identical(kest_read(path), frames)
  archive <- kest_open(path, width = 6, height = 4, overwrite = TRUE)
  kest_write(archive, frames[, , 2])
  kest_close(archive)
  expect_identical(kest_read(path), frames[, , 2, drop = FALSE])
})

test_that("refused sequences are refused before any file is made", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "refused.mkv")
  refused <- list(
    list(list(), "`frames` must hold at least one frame; it is an empty list."),
    list(array(1L, c(4, 4, 0)), "`frames` must hold at least one frame; its dim is [4, 4, 0]."),
    list(1:16, "`frames` must be an integer or double array [height, width, n], a matrix [height, width], or a list of matrices, not an integer vector of length 16."),
    list(as.raw(1:32), "not a raw vector of length 32. Write raw frames with kest_open() and kest_write()."),
    list(array(TRUE, c(2, 2, 2)), "not a logical array with dim [2, 2, 2]."),
    list(list(1:4), "`frames[[1]]` is an integer vector of length 4.")
  )
  for (case in refused) {
    expect_error(kest_save(case[[1]], path, progress = FALSE), case[[2]],
                 fixed = TRUE)
  }
  expect_error(kest_save(array(1L, c(2, 2, 1)), path, progress = NA),
               "`progress` must be TRUE or FALSE, not NA (logical).", fixed = TRUE)
  expect_error(kest_save(array(1L, c(2, 2, 1)), path, fps = -1, progress = FALSE),
               "`fps` must be a single positive number", fixed = TRUE)
  expect_identical(list.files(folder), character())
})

test_that("options for the archive are passed on to it", {
  skip_without_readers("ffmpeg", "mkvinfo")
  path <- withr::local_tempfile(fileext = ".mkv")
  frames <- ramp_sequence(20, 30, 3)
  kest_save(frames, path, fps = 50, slices = c(3, 2), context_model = 1,
            attachment = list(name = "run.json", data = charToRaw("{}")),
            progress = FALSE)
  expect_identical(saved_frames(path, 20, 30), frames)
  info <- mkvinfo_check(path)
  expect_true(info$clean)
  expect_true(any(grepl("MIME type: application/json$", info$output)))
  expect_true(any(grepl("50.000 frames/fields per second", info$output, fixed = TRUE)))
  expect_error(kest_save(frames, path, slices = c(31, 1), progress = FALSE, overwrite = TRUE),
               "at most 30 columns", fixed = TRUE)
  expect_error(kest_save(frames, path, colour = "red", progress = FALSE, overwrite = TRUE),
               "unused argument")
})

test_that("progress is shown when asked for and only then", {
  path <- withr::local_tempfile(fileext = ".mkv")
  withr::local_options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  frames <- ramp_sequence(512, 512, 40)  # 16 frames to a chunk: three updates
  shown <- testthat::capture_messages(kest_save(frames, path, progress = TRUE))
  expect_match(shown, "Writing frames", all = TRUE)
  expect_match(shown[[length(shown)]], "100%")
  expect_gt(length(shown), 1)
  expect_true(file.exists(path))
  expect_silent(kest_save(frames, path, progress = FALSE, overwrite = TRUE))
})

test_that("doubles scaled to 0..1 are refused with a hint to read the stored integers", {
  path <- withr::local_tempfile(fileext = ".mkv")
  scaled <- array(c(0, 0.25, 1, 0.5), c(2, 2, 3))
  err <- expect_error(kest_save(scaled, path, progress = FALSE), class = "kest_error_argument")
  expect_match(conditionMessage(err), "element [2, 1, 1] is 0.25", fixed = TRUE)
  expect_match(conditionMessage(err), "look like an image scaled to 0..1", fixed = TRUE)
  expect_match(conditionMessage(err), "as.is = TRUE", fixed = TRUE)
  # Whole numbers with a stray fraction get no such hint.
  err <- expect_error(kest_save(array(c(100, 2.5, 7, 9), c(2, 2, 1)), path, progress = FALSE))
  expect_no_match(conditionMessage(err), "scaled to 0..1", fixed = TRUE)
  expect_false(file.exists(path))
})

test_that("temporary files of saves that were killed are removed by the next save, or reported", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "a+b.mkv")
  frames <- array(1:48, c(4, 4, 3))
  leftover <- function(hex, age, manifest = TRUE) {
    tmp <- file.path(folder, paste0(".a+b.mkv.kest-", hex, ".tmp"))
    archive <- kest_open(tmp, 4, 4, fixity = FALSE)
    kest_write(archive, frames)
    kest_abort(archive)
    if (manifest) writeLines("#format: frame checksums", paste0(tmp, ".framemd5"))
    Sys.setFileTime(tmp, Sys.time() - age)
    tmp
  }
  # What a save killed with SIGKILL leaves: an unfinished archive and its
  # manifest, unlocked, untouched since.
  killed <- leftover("1a2b", 3600)
  # A save that has just closed its archive and is about to rename it.
  finishing <- leftover("3c4d", 0)
  # A save still writing: its session holds the file's lock.
  writing <- file.path(folder, ".a+b.mkv.kest-5e6f.tmp")
  session <- kest_open(writing, 4, 4, fixity = FALSE)
  on.exit(kest_abort(session), add = TRUE)
  kest_write(session, frames)
  Sys.setFileTime(writing, Sys.time() - 3600)
  # Saves to other names, and a file only like one.
  others <- file.path(folder, c(".aab.mkv.kest-7a.tmp", ".a+b.mkv.kest-zz.tmp", "a+b.mkv.kest-7a.tmp"))
  file.create(others)
  Sys.setFileTime(others, Sys.time() - 3600)
  expect_silent(kest_save(frames, path, progress = FALSE))
  expect_false(any(file.exists(c(killed, paste0(killed, ".framemd5")))))
  expect_true(all(file.exists(c(finishing, paste0(finishing, ".framemd5"), writing, others))))
  expect_identical(kest_read(path), frames)

  # A manifest whose archive was renamed, the save stopped before the
  # manifest's rename, may be the only one of the archive: it is kept and
  # reported with what to do.
  unlink(paste0(finishing, ".framemd5"))
  stranded <- paste0(file.path(folder, ".a+b.mkv.kest-9f.tmp"), ".framemd5")
  writeLines("#format: frame checksums", stranded)
  expect_warning(kest_save(frames, path, overwrite = TRUE, progress = FALSE),
                 paste0("\"", stranded, "\" is kept"), fixed = TRUE, class = "kest_warning_leftover")
  expect_true(file.exists(stranded))
})

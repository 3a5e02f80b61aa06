# Reading archives back: kest_info, kest_read, kest_attachment and
# kest_verify, on our own archives (finished, aborted, cut short, damaged)
# and on FFV1 files that ffmpeg writes.

# Frames for the round trips: noise, ramps and the extreme values.
read_test_frames <- function(width, height, n) {
  frames <- array(0L, c(height, width, n))
  for (k in seq_len(n)) {
    frames[, , k] <- switch((k - 1L) %% 4L + 1L,
      matrix(sample.int(65536L, width * height, replace = TRUE) - 1L, height, width),
      matrix(as.integer(round(seq(0, 65535, length.out = width * height))), height, width,
             byrow = TRUE),
      65535L * ((row(matrix(0L, height, width)) + col(matrix(0L, height, width))) %% 2L),
      matrix(32768L + sample(-3:3, width * height, replace = TRUE), height, width))
  }
  frames
}

# Gray16le bytes of an array [height, width, n], rows top first.
as_gray16le_bytes <- function(frames) {
  writeBin(as.vector(aperm(frames, c(2, 1, 3))), raw(), size = 2L, endian = "little")
}

# Where each frame's coded bytes lie in an archive: 1-based positions of the
# first and last byte, found with the EBML walker of helper-readers.R.
frame_spans <- function(bytes) {
  top <- ebml_children(bytes)
  segment <- top[top$id == "18538067", ]
  children <- ebml_children(bytes, segment$data, segment$data + segment$size - 1)
  spans <- NULL
  for (i in which(children$id == "1f43b675")) {
    inner <- ebml_children(bytes, children$data[i], children$data[i] + children$size[i] - 1)
    blocks <- inner[inner$id == "a3", ]
    # A SimpleBlock's payload: track 81, two timecode bytes, flags, frame.
    spans <- rbind(spans, data.frame(first = blocks$data + 4, last = blocks$data + blocks$size - 1))
  }
  spans
}

flip_byte <- function(bytes, position) {
  bytes[position] <- xor(bytes[position], as.raw(0x10))
  bytes
}

test_that("every archive reads back as it was written, and its info and check agree", {
  set.seed(20240601)
  for (i in seq_len(nrow(conformance_cases))) {
    case <- conformance_cases[i, ]
    fps <- eval(parse(text = case$fps))
    label <- sprintf("%dx%d, slices %dx%d, context model %d, %s at %s fps", case$width,
                     case$height, case$h_slices, case$v_slices, case$context_model, case$form,
                     case$fps)
    path <- withr::local_tempfile(fileext = ".mkv")
    frames <- read_test_frames(case$width, case$height, case$n)
    archive <- kest_open(path, case$width, case$height, fps = fps,
                         slices = c(case$h_slices, case$v_slices),
                         context_model = case$context_model)
    kest_write(archive, if (case$form == "raw") as_gray16le_bytes(frames) else frames)
    kest_close(archive)

    expect_identical(kest_read(path), frames, label = label)
    info <- kest_info(path)
    expect_identical(info[c("width", "height", "frames", "slices", "context_model", "coder_type",
                            "codec_id", "complete")],
                     list(width = case$width, height = case$height, frames = as.numeric(case$n),
                          slices = c(case$h_slices, case$v_slices),
                          context_model = case$context_model, coder_type = 2L,
                          codec_id = "V_MS/VFW/FOURCC", complete = TRUE),
                     label = label)
    expect_equal(info$fps, fps, tolerance = 1e-12, label = label)
    expect_equal(info$duration, case$n / fps, tolerance = 1e-9, label = label)
    expect_identical(nrow(info$attachments), 0L, label = label)
    check <- kest_verify(path)
    expect_identical(check$index, seq_len(case$n), label = label)
    expect_true(all(check$ok), label = label)
    expect_identical(unique(check$message), "", label = label)
    expect_identical(attr(check, "record"), "", label = label)
  }
})

test_that("the info gives back the very frame rate the archive was written at", {
  # The file stores nanoseconds per frame, rounded; whole rates, n * 1000 /
  # 1001, rates of up to 3 decimals and 1 / n come back in the same bits.
  # Other rates (23.7123, 2 / 3) come back as 1e9 / that count of
  # nanoseconds, close but not identical, and so do whole rates above about
  # 31623 fps, where neighbouring rates share one count.
  path <- withr::local_tempfile(fileext = ".mkv")
  for (fps in c(29.97, 23.976, 59.94, 7.5, 12.5, 30000 / 1001, 24000 / 1001, 25, 0.5, 1 / 3)) {
    kest_save(array(1L, c(2, 2, 3)), path, fps = fps, progress = FALSE)
    info <- kest_info(path)
    expect_identical(info$fps, fps, label = format(fps, digits = 17))
    expect_equal(info$duration, 3 / fps, tolerance = 1e-12, label = format(fps, digits = 17))
  }
  kest_save(array(1L, c(2, 2, 3)), path, fps = 23.7123, progress = FALSE)
  expect_identical(kest_info(path)$fps, 1e9 / round(1e9 / 23.7123))
})

test_that("frames come by number, repeated and in the order asked", {
  set.seed(3)
  frames <- read_test_frames(20, 12, 40)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, path, fps = 25, slices = c(2, 2), progress = FALSE)
  for (asked in list(1, 40, c(40, 1, 26, 25, 26, 26), 3:7, c(2, 2), integer(0))) {
    expect_identical(kest_read(path, frames = asked), frames[, , asked, drop = FALSE],
                     label = paste(asked, collapse = " "))
  }
  expect_identical(kest_read(path, frames = c(2.0, 39.0)), frames[, , c(2, 39)])

  expect_error(kest_read(path, frames = 41),
               sprintf("cannot read \"%s\": frame 41 was asked for, but the file holds 40 frames",
                       path), fixed = TRUE)
  for (bad in list(0, -1, NA, 1.5, "1", Inf, list(1))) {
    expect_error(kest_read(path, frames = bad), "`frames` must be NULL or whole numbers from 1 on",
                 fixed = TRUE)
  }
})

test_that("frames by number from a longer archive come through its Cues, or the scan when they mislead", {
  set.seed(11)
  # 130 frames at 25 fps lie in six Clusters, at 0.5 fps one a Cluster;
  # at 2000 fps two frames share a millisecond and only the scan finds them.
  frames <- read_test_frames(3, 2, 130)
  paths <- list()
  for (fps in c(25, 30000 / 1001, 0.5, 2000)) {
    path <- withr::local_tempfile(fileext = ".mkv")
    paths[[format(fps)]] <- path
    kest_save(frames, path, fps = fps, progress = FALSE)
    asked <- c(130, 1, 26, 25, 76, 130, 101, 2)
    expect_identical(kest_read(path, frames = asked), frames[, , asked], label = fps)
    expect_error(kest_read(path, frames = 131), "frame 131 was asked for, but the file holds 130 frames",
                 fixed = TRUE, label = fps)
  }

  # Misleading Cues: the second and third CuePoints' Cluster positions
  # swapped, or the third Cluster's Timecode 16 ms off its CuePoint. Frames
  # the Cues cannot place exactly come from the scan, all of them right.
  bytes <- read_file_bytes(paths[["25"]])
  top <- ebml_children(bytes)
  segment <- top[top$id == "18538067", ]
  children <- ebml_children(bytes, segment$data, segment$data + segment$size - 1)
  cluster <- children[children$id == "1f43b675", ][3, ]
  timecode <- ebml_children(bytes, cluster$data, cluster$data + cluster$size - 1)[1, ]
  expect_identical(timecode$id, "e7")
  cues <- children[children$id == "1c53bb6b", ]
  points <- ebml_children(bytes, cues$data, cues$data + cues$size - 1)
  position_bytes <- function(point) {
    track <- ebml_children(bytes, points$data[point], points$data[point] + points$size[point] - 1)
    track <- track[track$id == "b7", ]
    field <- ebml_children(bytes, track$data, track$data + track$size - 1)
    field <- field[field$id == "f1", ]
    field$data + seq_len(field$size) - 1
  }
  second <- position_bytes(2)
  third <- position_bytes(3)
  expect_identical(length(second), length(third))
  swapped <- bytes
  swapped[c(second, third)] <- bytes[c(third, second)]
  shifted <- flip_byte(bytes, timecode$data + timecode$size - 1)
  for (damaged_bytes in list(swapped, shifted)) {
    damaged <- withr::local_tempfile(fileext = ".mkv")
    writeBin(damaged_bytes, damaged)
    asked <- c(30, 1, 128, 60, 59, 130, 26)
    expect_identical(kest_read(damaged, frames = asked), frames[, , asked])
  }
})

test_that("an attached file comes back, and the info lists it", {
  path <- withr::local_tempfile(fileext = ".mkv")
  notes <- charToRaw("exposure: 12 ms\ngain: 2\n")
  kest_save(array(1L, c(4, 4, 2)), path, attachment = list(name = "acquisition.yaml", data = notes),
            progress = FALSE)
  expect_identical(kest_attachment(path, "acquisition.yaml"), notes)
  expect_identical(kest_info(path)$attachments,
                   data.frame(name = "acquisition.yaml", mime_type = "application/yaml",
                              size = as.numeric(length(notes)), stringsAsFactors = FALSE))
  expect_error(kest_attachment(path, "other.txt"),
               sprintf("cannot read \"%s\": no attached file is named \"other.txt\" (attached: \"acquisition.yaml\")",
                       path), fixed = TRUE)

  bare <- withr::local_tempfile(fileext = ".mkv")
  kest_save(array(1L, c(4, 4, 2)), bare, progress = FALSE)
  expect_error(kest_attachment(bare, "x"), "no attached file is named \"x\" (the file has none)",
               fixed = TRUE)
  expect_error(kest_attachment(bare, NA_character_), "`name` must be a single non-empty string")
})

test_that("an aborted archive reads as far as it was written, and a cut one up to the cut", {
  set.seed(5)
  frames <- read_test_frames(16, 8, 30)
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, 16, 8, fps = 25)
  kest_write(archive, frames)
  kest_abort(archive)

  expect_identical(kest_read(path), frames)
  info <- kest_info(path)
  expect_false(info$complete)
  expect_identical(info$frames, 30)
  expect_true(all(kest_verify(path)$ok))

  # Cut in the middle of the last frame.
  bytes <- read_file_bytes(path)
  spans <- frame_spans(bytes)
  cut <- withr::local_tempfile(fileext = ".mkv")
  writeBin(bytes[seq_len(spans$first[30] + 10)], cut)
  check <- kest_verify(cut)
  expect_identical(check$ok, c(rep(TRUE, 29), FALSE))
  expect_identical(check$message[30], sprintf("cut short: the file ends after 11 of its %d bytes",
                                              spans$last[30] - spans$first[30] + 1))
  expect_identical(kest_read(cut, frames = 1:29), frames[, , 1:29])
  expect_error(kest_read(cut), "frame 30 is cut short", fixed = TRUE)
})

test_that("one flipped byte anywhere in a frame is blamed on that frame alone", {
  set.seed(11)
  frames <- read_test_frames(24, 16, 6)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, path, slices = c(2, 2), progress = FALSE)
  bytes <- read_file_bytes(path)
  spans <- frame_spans(bytes)
  damaged_path <- withr::local_tempfile(fileext = ".mkv")
  for (k in seq_len(6)) {
    # The first and last bytes (keyframe bit, last footer byte) and two more.
    for (position in c(spans$first[k], spans$last[k],
                       sample(spans$first[k]:spans$last[k], 2))) {
      writeBin(flip_byte(bytes, position), damaged_path)
      check <- kest_verify(damaged_path)
      label <- sprintf("frame %d, byte %d", k, position)
      expect_identical(check$ok, seq_len(6) != k, label = label)
      expect_match(check$message[k], "^slice [0-3] \\(column [01], row [01]\\): ", label = label)
      expect_identical(check$message[-k], rep("", 5), label = label)
      expect_error(kest_read(damaged_path, frames = k),
                   sprintf("cannot read \"%s\": frame %d: FFV1: slice", damaged_path, k),
                   fixed = TRUE, label = label)
      expect_identical(kest_read(damaged_path, frames = seq_len(6)[-k]), frames[, , -k],
                       label = label)
    }
  }
})

test_that("a damaged configuration record is reported for every frame", {
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(array(7L, c(8, 8, 3)), path, progress = FALSE)
  bytes <- read_file_bytes(path)
  # The record follows the 40-byte BITMAPINFOHEADER, whose biCompression
  # field (byte 16) holds FFV1.
  fourcc <- which(bytes == as.raw(0x46) & c(bytes[-1], as.raw(0)) == as.raw(0x46) &
                    c(bytes[-(1:2)], raw(2)) == as.raw(0x56))[[1]]
  record_start <- fourcc - 16 + 40
  writeBin(flip_byte(bytes, record_start + 20), path)

  check <- kest_verify(path)
  expect_identical(attr(check, "record"), "FFV1: configuration record is damaged: CRC mismatch")
  expect_identical(check$ok, rep(FALSE, 3))
  expect_identical(unique(check$message),
                   "the configuration record is unusable (FFV1: configuration record is damaged: CRC mismatch)")
  expect_error(kest_read(path),
               sprintf("cannot read \"%s\": FFV1: configuration record is damaged: CRC mismatch", path),
               fixed = TRUE)
  info <- kest_info(path)
  expect_identical(info$slices, c(NA_integer_, NA_integer_))
  expect_identical(info$context_model, NA_integer_)
  expect_identical(info$frames, 3)
})

test_that("ffmpeg's gray16 FFV1 files read back equal to their input", {
  skip_without_readers("ffmpeg")
  set.seed(17)
  width <- 45
  height <- 31
  n <- 9
  # Smooth ramps with noise and a few extreme samples, so that prediction
  # and contexts both matter.
  frames <- array(0L, c(height, width, n))
  for (k in seq_len(n)) {
    ramp <- outer(seq_len(height) * 700, seq_len(width) * 400, "+") + k * 3000
    frame <- (ramp + sample(0:40, width * height, replace = TRUE)) %% 65536
    frame[sample(width * height, 20)] <- sample(c(0, 65535), 20, replace = TRUE)
    frames[, , k] <- as.integer(frame)
  }
  input <- withr::local_tempfile(fileext = ".gray16")
  writeBin(as_gray16le_bytes(frames), input)

  cases <- read.table(header = TRUE, text = "
    coder context slices gop
    1     0       4      1
    1     1       6      12
    2     0       9      3
    2     1       16     12
    2     0       12     1
  ")
  for (i in seq_len(nrow(cases))) {
    case <- cases[i, ]
    label <- sprintf("coder %d, context %d, %d slices, gop %d", case$coder, case$context,
                     case$slices, case$gop)
    path <- withr::local_tempfile(fileext = ".mkv")
    run <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray16le",
                                  "-s", sprintf("%dx%d", width, height), "-r", "24", "-i", input,
                                  "-c:v", "ffv1", "-level", "3", "-coder", case$coder,
                                  "-context", case$context, "-slices", case$slices,
                                  "-slicecrc", "1", "-g", case$gop, "-pix_fmt", "gray16le",
                                  "-y", path))
    expect_identical(run$status, 0L, label = label)

    expect_identical(kest_read(path), frames, label = label)
    # Asked out of order: frames that depend on earlier ones are decoded
    # from the keyframe before them.
    asked <- c(9, 2, 3, 3, 1, 7)
    expect_identical(kest_read(path, frames = asked), frames[, , asked], label = label)
    info <- kest_info(path)
    expect_identical(c(info$width, info$height), as.integer(c(width, height)), label = label)
    expect_identical(info$frames, as.numeric(n), label = label)
    expect_identical(info$fps, 24, label = label)
    expect_identical(prod(info$slices), as.numeric(case$slices), label = label)
    expect_identical(info$context_model, as.integer(case$context), label = label)
    expect_true(all(kest_verify(path)$ok), label = label)

    if (case$gop > 1) {
      # Frame 2 depends on frame 1. Marked a keyframe in its block's flags,
      # it cannot be decoded on its own, and the error says so; read after
      # frame 1 it decodes.
      bytes <- read_file_bytes(path)
      flags <- frame_spans(bytes)$first[2] - 1
      expect_identical(bytes[flags], as.raw(0x00), label = label)
      bytes[flags] <- as.raw(0x80)
      mislabelled <- withr::local_tempfile(fileext = ".mkv")
      writeBin(bytes, mislabelled)
      expect_error(kest_read(mislabelled, frames = 2),
                   "frame 2: FFV1: frame is not a keyframe and the frame before it was not decoded",
                   fixed = TRUE, label = label)
      expect_identical(kest_read(mislabelled, frames = 1:3), frames[, , 1:3], label = label)
    }
  }
})

test_that("an archive that mkvmerge wrote anew reads back the same", {
  skip_without_readers("mkvmerge")
  set.seed(23)
  frames <- read_test_frames(30, 20, 40)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, path, fps = 30000 / 1001, slices = c(3, 2), progress = FALSE,
            attachment = list(name = "a.json", data = charToRaw("{}")))
  remuxed <- withr::local_tempfile(fileext = ".mkv")
  run <- run_reader("mkvmerge", c("-q", "-o", remuxed, path))
  expect_identical(run$status, 0L)
  expect_identical(kest_read(remuxed), frames)
  expect_identical(kest_read(remuxed, frames = c(40, 13)), frames[, , c(40, 13)])
  info <- kest_info(remuxed)
  expect_identical(info[c("frames", "fps", "slices", "complete")],
                   list(frames = 40, fps = 30000 / 1001, slices = c(3L, 2L), complete = TRUE))
  expect_identical(kest_attachment(remuxed, "a.json"), charToRaw("{}"))
  expect_true(all(kest_verify(remuxed)$ok))
})

test_that("files that are no archive, and bad arguments, are refused with the file named", {
  text_file <- withr::local_tempfile(fileext = ".mkv")
  writeLines("not a video", text_file)
  expect_error(kest_info(text_file),
               sprintf("cannot read \"%s\": MKV reader: not a Matroska file (no EBML header at byte 0)",
                       text_file), fixed = TRUE)
  expect_error(kest_verify(text_file), "not a Matroska file", fixed = TRUE)
  missing <- file.path(tempdir(), "no-such-archive.mkv")
  expect_error(kest_read(missing), sprintf("`path` must name an existing file; \"%s\" does not exist.",
                                           missing), fixed = TRUE)
  expect_error(kest_info(tempdir()), "`path` must name a file, but", fixed = TRUE)
  expect_error(kest_info(42), "`path` must be a single non-empty string", fixed = TRUE)
  expect_error(kest_verify(c("a", "b")), "`path` must be a single non-empty string", fixed = TRUE)
})

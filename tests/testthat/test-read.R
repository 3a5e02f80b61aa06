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

# The SimpleBlocks of an archive, one row each as the EBML walker of
# helper-readers.R gives them (start, data, size).
simple_block_rows <- function(bytes) {
  top <- ebml_children(bytes)
  segment <- top[top$id == "18538067", ]
  children <- ebml_children(bytes, segment$data, segment$data + segment$size - 1)
  blocks <- NULL
  for (i in which(children$id == "1f43b675")) {
    inner <- ebml_children(bytes, children$data[i], children$data[i] + children$size[i] - 1)
    blocks <- rbind(blocks, inner[inner$id == "a3", ])
  }
  blocks
}

# Where each frame's coded bytes lie in an archive: 1-based positions of the
# first and last byte. A SimpleBlock's payload: track 81, two timecode bytes,
# flags, frame.
frame_spans <- function(bytes) {
  blocks <- simple_block_rows(bytes)
  data.frame(first = blocks$data + 4, last = blocks$data + blocks$size - 1)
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
    expect_identical(info$notes, character(), label = label)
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
    kest_save(array(1L, c(2, 2, 3)), path, fps = fps, progress = FALSE, overwrite = TRUE)
    info <- kest_info(path)
    expect_identical(info$fps, fps, label = format(fps, digits = 17))
    expect_equal(info$duration, 3 / fps, tolerance = 1e-12, label = format(fps, digits = 17))
  }
  kest_save(array(1L, c(2, 2, 3)), path, fps = 23.7123, progress = FALSE, overwrite = TRUE)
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

# The first 1-based position of `pattern` in `bytes`.
byte_position <- function(bytes, pattern) {
  starts <- which(bytes == pattern[1])
  for (start in starts) {
    if (identical(bytes[start + seq_along(pattern) - 1L], pattern)) return(start)
  }
  stop("pattern not found")
}

test_that("frames by number are the writer's frames, also where the rate is not one the file holds exactly", {
  # 600000 frames of 1 x 1 at 999.9991 fps: the stored frame duration, 1000001
  # ns, is also 999.999's, whose timecodes part from the writer's by a
  # millisecond from about frame 500000 on.
  n <- 600000
  frames <- array(as.integer(seq_len(n) %% 65536L), c(1, 1, n))
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, path, fps = 999.9991, progress = FALSE)
  asked <- c(557000, 556001, 555556, 500001, 600000, 1)
  expect_identical(kest_read(path, frames = asked), frames[, , asked, drop = FALSE])
  expect_error(kest_read(path, frames = n + 1),
               "frame 600001 was asked for, but the file holds 600000 frames", fixed = TRUE,
               class = "kest_error_argument")
  expect_identical(kest_info(path)$frames, n)

  # 2500 frames at 1000 fps whose stored frame duration lost a bit: 1000256
  # ns, 999.744 fps, which puts frame 2000 where frame 2001 lies.
  n <- 2500
  frames <- array(as.integer(seq_len(n)), c(1, 1, n))
  kest_save(frames, path, fps = 1000, progress = FALSE, overwrite = TRUE)
  bytes <- read_file_bytes(path)
  at <- byte_position(bytes, as.raw(c(0x23, 0xe3, 0x83, 0x83, 0x0f, 0x42, 0x40)))
  bytes[at + 5] <- as.raw(0x43)
  writeBin(bytes, path)
  asked <- c(2000, 2001, 2500, 1000, 1999)
  expect_identical(kest_read(path, frames = asked), frames[, , asked, drop = FALSE])
  expect_identical(kest_read(path), frames)
})

test_that("frames the scan loses are missing, and every reader says so", {
  set.seed(41)
  # 5 frames at 2 fps: Clusters of frames 1-2, 3-4 and 5.
  frames <- read_test_frames(6, 4, 5)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, path, fps = 2, progress = FALSE,
            attachment = list(name = "notes.txt", data = charToRaw(strrep("n", 40))))
  bytes <- read_file_bytes(path)
  blocks <- simple_block_rows(bytes)
  top <- ebml_children(bytes)
  segment <- top[top$id == "18538067", ]
  children <- ebml_children(bytes, segment$data, segment$data + segment$size - 1)
  clusters <- children[children$id == "1f43b675", ]
  attachments <- children[children$id == "1941a469", ]
  # Each damage, the frames the scan still finds, and those that come by number.
  damages <- list(
    list("a SimpleBlock's ID", replace(bytes, blocks$start[3] + 1, as.raw(0xa2)), c(1, 2, 4, 5)),
    list("a block's track", replace(bytes, blocks$data[4], as.raw(0x82)), c(1, 2, 3, 5)),
    list("a Cluster's ID", replace(bytes, clusters$start[2] + 1, as.raw(0x1e)), c(1, 2, 5)),
    list("the TrackNumber", replace(bytes, byte_position(bytes, as.raw(c(0xd7, 0x81, 0x01))) + 2, as.raw(2)),
         integer(0)),
    list("the Attachments' size", replace(bytes, attachments$start + 5 + 0:1, as.raw(c(0x01, 0x70))),
         integer(0))
  )
  damaged <- withr::local_tempfile(fileext = ".mkv")
  for (damage in damages) {
    label <- damage[[1]]
    found <- damage[[3]]
    writeBin(damage[[2]], damaged)
    expect_warning(all <- kest_read(damaged), class = "kest_warning_incomplete", label = label)
    expect_identical(all, frames[, , found, drop = FALSE], label = label)
    info <- kest_info(damaged)
    expect_false(info$complete, label = label)
    expect_identical(info$frames, as.numeric(length(found)), label = label)
    expect_true(length(info$notes) > 0, label = label)
    check <- kest_verify(damaged)
    expect_true(all(check$ok[!is.na(check$index)]), label = label)
    expect_identical(check$message[is.na(check$index)], info$notes, label = label)
    expect_true(any(is.na(check$index) & !check$ok), label = label)
    # By number: the frame written at that number, or an error saying it is missing.
    for (k in 1:5) {
      if (k %in% found) {
        expect_identical(kest_read(damaged, frames = k), frames[, , k, drop = FALSE],
                         label = paste(label, "frame", k))
      } else {
        expect_error(kest_read(damaged, frames = k), sprintf("frame %d is missing, or cannot be told", k),
                     fixed = TRUE, class = "kest_error_damaged", label = paste(label, "frame", k))
      }
    }
    expect_error(kest_read(damaged, frames = 6), class = "kest_error_argument", label = label)
  }
  expect_identical(kest_info(path)$notes, character(0))
})

test_that("a Cluster Timecode past the largest a file holds is damage, and the rate still comes", {
  # An unfinished archive of 30 frames at 25 fps: the second Cluster, open
  # to the end of the file, holds frames 26 to 30; its Timecode (1000, E7
  # 82 03 E8) becomes 2^63 - 51, which a block's relative timecode would
  # carry past a signed 64-bit count.
  frames <- read_test_frames(4, 4, 30)
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 4, height = 4, fps = 25)
  kest_write(archive, frames)
  kest_abort(archive)
  bytes <- read_file_bytes(path)
  at <- byte_position(bytes, as.raw(c(0xe7, 0x82, 0x03, 0xe8)))
  cluster <- at - 13  # its ID and 8-byte size
  huge <- as.raw(c(0xe7, 0x88, 0x7f, rep(0xff, 6), 0xcd))
  writeBin(c(bytes[seq_len(at - 1)], huge, bytes[-seq_len(at + 3)]), path)
  info <- kest_info(path)
  expect_identical(info$fps, 25)
  expect_identical(info$frames, 25)
  expect_false(info$complete)
  expect_true(sprintf(paste0("the file's structure is damaged (the Cluster at byte %d gives the Timecode ",
                             "9223372036854775757, past the largest a file can hold); frames after it ",
                             "cannot be found"), cluster) %in% info$notes)
  expect_warning(found <- kest_read(path), class = "kest_warning_incomplete")
  expect_identical(found, frames[, , 1:25])
  expect_identical(kest_read(path, frames = 25), frames[, , 25, drop = FALSE])
  expect_error(kest_read(path, frames = 26), class = "kest_error_damaged")
  check <- kest_verify(path)
  expect_true(all(check$ok[1:25]))
  expect_false(check$ok[26])
  expect_true(is.na(check$index[26]))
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
                       path), fixed = TRUE, class = "kest_error_argument")

  bare <- withr::local_tempfile(fileext = ".mkv")
  kest_save(array(1L, c(4, 4, 2)), bare, progress = FALSE)
  expect_error(kest_attachment(bare, "x"), "no attached file is named \"x\" (the file has none)",
               fixed = TRUE)
  expect_error(kest_attachment(bare, NA_character_), "`name` must be a single non-empty string")
})

# An EBML element with an 8-byte size: `id` in hex, then the payload.
ebml_element <- function(id, payload) {
  id_bytes <- as.raw(strtoi(substring(id, seq(1, nchar(id), 2), seq(2, nchar(id), 2)), 16L))
  c(id_bytes, as.raw(1), as.raw((length(payload) %/% 256^(6:0)) %% 256), payload)
}

# The archive at `path` with `elements` appended to its Segment, past the
# Cues, where no SeekHead entry points; the Segment's 8-byte size grows.
append_to_segment <- function(path, elements) {
  bytes <- read_file_bytes(path)
  header_size <- as.integer(bytes[5]) - 128L
  size_at <- 5L + header_size + 4L + 1L  # the Segment's ID, then its size: 01 and 7 bytes
  size <- sum(as.integer(bytes[size_at + 1:7]) * 256^(6:0)) + length(elements)
  bytes[size_at + 1:7] <- as.raw((size %/% 256^(6:0)) %% 256)
  writeBin(c(bytes, elements), path)
}

# Regression: kest_read() found the tags through the Cues, which saw only
# those before the first Cluster, while kest_info() and kest_read(times =
# TRUE) scanned the file: one file gave two arrays (signed and not).
# Attached files past the Clusters were not listed either.
test_that("tags and an attached file past the Cues count for every reader", {
  path <- withr::local_tempfile(fileext = ".mkv")
  frames <- array(0:999, c(10, 10, 10))
  kest_save(frames, path, fps = 5, progress = FALSE, fixity = FALSE)
  tag <- ebml_element("67c8", c(ebml_element("45a3", charToRaw("KEST_SAMPLE_OFFSET")),
                                ebml_element("4487", charToRaw("32768"))))
  tags <- ebml_element("1254c367", ebml_element("7373", c(ebml_element("63c0", ebml_element("68ca", as.raw(50))),
                                                           tag)))
  attached <- ebml_element("61a7", c(ebml_element("466e", charToRaw("late.txt")),
                                     ebml_element("4660", charToRaw("text/plain")),
                                     ebml_element("465c", charToRaw("late")),
                                     ebml_element("46ae", as.raw(7))))
  append_to_segment(path, c(tags, ebml_element("1941a469", attached)))
  if (reader_available("mkvinfo")) {
    checked <- mkvinfo_check(path)
    expect_true(checked$clean, label = paste(checked$problems, collapse = "\n"))
  }

  signed <- frames - 32768L
  expect_identical(kest_read(path), signed)
  expect_identical(kest_read(path, frames = 10:1), signed[, , 10:1])
  expect_identical(c(kest_read(path, times = TRUE)), c(signed))
  info <- kest_info(path)
  expect_true(info$signed)
  expect_identical(info$attachments$name, "late.txt")
  expect_identical(kest_attachment(path)$name, "late.txt")
  expect_identical(kest_attachment(path, "late.txt"), charToRaw("late"))
})

# Regression: kest_info() scanned every archive twice, once for the info and
# once more for its tags and times.
test_that("kest_info() reads the file once", {
  skip_if_not(file.exists("/proc/self/io"))
  bytes_read <- function() {
    io <- readLines("/proc/self/io")
    as.numeric(sub("^rchar: ", "", io[startsWith(io, "rchar:")]))
  }
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(array(0L, c(2, 2, 3000)), path, fps = 100, progress = FALSE, fixity = FALSE)
  kest_info(path)  # R loads what it needs the first time
  before <- bytes_read()
  kest_info(path)
  info_bytes <- bytes_read() - before
  before <- bytes_read()
  kest_call("R_kest_archive_info", path)
  scan_bytes <- bytes_read() - before
  expect_gt(scan_bytes, 3000 * 16)
  expect_lt(info_bytes, 1.25 * scan_bytes)
})

test_that("a track whose frame size is not its bitmap header's is refused as damaged", {
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(array(7L, c(16, 24, 3)), path, progress = FALSE)
  bytes <- read_file_bytes(path)
  height <- byte_position(bytes, as.raw(c(0xba, 0x81, 0x10)))  # PixelHeight 16
  width <- byte_position(bytes, as.raw(c(0xb0, 0x81, 0x18)))   # PixelWidth 24
  for (change in list(c(height + 2, 144), c(width + 2, 96))) {
    damaged <- replace(bytes, change[1], as.raw(change[2]))
    writeBin(damaged, path)
    sizes <- if (change[1] == height + 2) "PixelWidth 24, PixelHeight 144" else "PixelWidth 96, PixelHeight 16"
    for (routine in list(kest_read, kest_info, kest_verify)) {
      failure <- tryCatch(routine(path), error = identity)
      expect_s3_class(failure, "kest_error_damaged")
      expect_identical(conditionMessage(failure),
                       sprintf("cannot read \"%s\": MKV reader: the video track's frame size (%s) is not its bitmap header's (24 x 16)",
                               path, sizes))
    }
  }
})

test_that("names and types from the file come back as valid text, and the attachment by its shown name", {
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(array(1L, c(4, 4, 2)), path, progress = FALSE,
            attachment = list(name = "abcdefgh", data = charToRaw("data")))
  bytes <- read_file_bytes(path)
  name <- byte_position(bytes, charToRaw("abcdefgh"))
  bytes[name + c(1, 3)] <- as.raw(c(0xff, 0x00))  # a\xffc\0efgh
  mime <- byte_position(bytes, charToRaw("application/octet-stream"))
  bytes[mime + 2] <- as.raw(0xc3)                  # a cut two-byte sequence
  writeBin(bytes, path)
  attachments <- kest_info(path)$attachments
  expect_identical(attachments$name, "a<ff>c<00>efgh")
  expect_identical(attachments$mime_type, "ap<c3>lication/octet-stream")
  expect_identical(nchar(attachments$name), 14L)
  expect_true(validUTF8(attachments$mime_type))
  expect_identical(kest_attachment(path, "a<ff>c<00>efgh"), charToRaw("data"))
  expect_error(kest_attachment(path, "abcdefgh"), "(attached: \"a<ff>c<00>efgh\")", fixed = TRUE)

  # The CodecID and the DocType reach messages the same way: the text, the
  # byte changed in it, and what the message says.
  cases <- list(
    list("V_MS/VFW/FOURCC", 14, 0xfe, "kest_error_unsupported", "the video track's codec is V_MS/VFW/FOURC<fe>;"),
    list("matroska", 4, 0xef, "kest_error_not_archive", "not a Matroska file (DocType \"matr<ef>ska\")"))
  for (case in cases) {
    at <- byte_position(bytes, charToRaw(case[[1]])) + case[[2]]
    writeBin(replace(bytes, at, as.raw(case[[3]])), path)
    for (routine in list(kest_info, kest_verify)) {
      failure <- tryCatch(routine(path), error = identity)
      expect_s3_class(failure, case[[4]])
      expect_match(conditionMessage(failure), case[[5]], fixed = TRUE)
      expect_true(validUTF8(conditionMessage(failure)))
    }
  }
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
  # Every whole frame reads back; the cut one is counted nowhere but named
  # when asked for, and info says where the file ends.
  expect_identical(kest_read(cut), frames[, , 1:29])
  expect_error(kest_read(cut, frames = c(1, 30)), "frame 30 is cut short: the file ends after 11 of its",
               fixed = TRUE, class = "kest_error_damaged")
  expect_error(kest_read(cut, frames = 31), "frame 31 was asked for, but the file holds 29 frames",
               fixed = TRUE, class = "kest_error_argument")
  info <- kest_info(cut)
  expect_identical(info$frames, 29)
  expect_false(info$complete)
  expect_match(info$notes, "the file ends inside frame 30 (11 of its", fixed = TRUE, all = FALSE)
  expect_identical(kest_info(path)$notes,
                   "the archive was never finished (it has no final sizes and no Cues); kest_repair() finishes it")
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
      # it still decodes from frame 1: its own keyframe bit says it is none.
      bytes <- read_file_bytes(path)
      flags <- frame_spans(bytes)$first[2] - 1
      expect_identical(bytes[flags], as.raw(0x00), label = label)
      bytes[flags] <- as.raw(0x80)
      mislabelled <- withr::local_tempfile(fileext = ".mkv")
      writeBin(bytes, mislabelled)
      expect_identical(kest_read(mislabelled, frames = 2), frames[, , 2, drop = FALSE], label = label)
      expect_identical(kest_read(mislabelled, frames = 1:3), frames[, , 1:3], label = label)
    }
  }
})

test_that("a frame's own keyframe bit, not its block's flag, says where decoding starts", {
  skip_without_readers("ffmpeg")
  set.seed(61)
  width <- 20
  height <- 14
  n <- 130
  frames <- array(sample.int(65536L, width * height * n, replace = TRUE) - 1L, c(height, width, n))
  input <- withr::local_tempfile(fileext = ".gray16")
  writeBin(as_gray16le_bytes(frames), input)
  path <- withr::local_tempfile(fileext = ".mkv")
  run <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray16le",
                                "-s", sprintf("%dx%d", width, height), "-r", "25", "-i", input,
                                "-c:v", "ffv1", "-level", "3", "-coder", "1", "-context", "1",
                                "-slices", "4", "-slicecrc", "1", "-g", "60", "-pix_fmt", "gray16le",
                                "-y", path))
  expect_identical(run$status, 0L)
  bytes <- read_file_bytes(path)
  flags <- frame_spans(bytes)$first - 1
  # A keyframe every 60 frames: frames 1, 61 and 121.
  expect_identical(which(bytes[flags] == as.raw(0x80)), c(1L, 61L, 121L))

  with_flags <- function(changes) {
    changed <- bytes
    for (frame in names(changes)) changed[flags[as.integer(frame)]] <- as.raw(changes[[frame]])
    file <- withr::local_tempfile(fileext = ".mkv", .local_envir = parent.frame())
    writeBin(changed, file)
    file
  }
  cases <- list(
    # Frame 65 flagged a keyframe, which it is not: frames asked after one
    # before it, or alone, decode from frame 61 on.
    list(flags = list("65" = 0x80), asked = list(c(63, 65), 65, c(66, 65), c(60, 64, 65), c(1, 65, 2))),
    # Frame 61 not flagged, though it is a keyframe: decoding starts there.
    list(flags = list("61" = 0x00), asked = list(62, c(61, 70), c(120, 62), c(130, 119))),
    # Every flag wrong.
    list(flags = stats::setNames(as.list(ifelse(bytes[flags] == as.raw(0x80), 0x00, 0x80)), seq_len(n)),
         asked = list(c(63, 65), c(125, 2, 124), 60)))
  for (case in cases) {
    file <- with_flags(case$flags)
    label <- paste(names(case$flags)[seq_len(min(3, length(case$flags)))], collapse = ", ")
    for (asked in case$asked) {
      expect_identical(kest_read(file, frames = asked), frames[, , asked, drop = FALSE],
                       label = sprintf("flags changed on frame %s, frames %s", label,
                                       paste(asked, collapse = ", ")))
    }
  }
  expect_identical(kest_read(with_flags(cases[[3]]$flags)), frames)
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

test_that("a long read shows a progress bar when asked for, and only then", {
  path <- withr::local_tempfile(fileext = ".mkv")
  frames <- array(seq_len(64L * 48L * 30L) %% 65536L, c(48, 64, 30))
  kest_save(frames, path, progress = FALSE)
  withr::local_options(cli.progress_show_after = 0, cli.dynamic = FALSE)
  # The routine reports through R_ToplevelExec, outside any handler the
  # caller sets up, so the bar is seen on the message stream itself.
  shown <- utils::capture.output(back <- kest_read(path, progress = TRUE), type = "message")
  expect_identical(back, frames)
  expect_match(shown, "Reading frames", all = TRUE)
  expect_match(shown[[length(shown)]], "100%")
  expect_silent(kest_read(path, frames = 3:1, progress = FALSE))
  expect_error(kest_read(path, progress = NA), "`progress` must be TRUE or FALSE",
               class = "kest_error_argument")
})

# CRC-32 of FFV1 (polynomial 0x04C11DB7, most significant bit first, no
# initial value or final XOR) as four bytes, the way a slice footer ends:
# the remainder kept as two 16-bit halves, so that R's 32-bit integers hold it.
ffv1_crc <- function(bytes) {
  high <- 0L
  low <- 0L
  for (byte in as.integer(bytes)) {
    high <- bitwXor(high, bitwShiftL(byte, 8L))
    for (bit in 1:8) {
      carry <- high >= 0x8000L
      high <- bitwOr(bitwAnd(bitwShiftL(high, 1L), 0xFFFFL), bitwShiftR(low, 15L))
      low <- bitwAnd(bitwShiftL(low, 1L), 0xFFFFL)
      if (carry) {
        high <- bitwXor(high, 0x04C1L)
        low <- bitwXor(low, 0x1DB7L)
      }
    }
  }
  as.raw(c(bitwShiftR(high, 8L), bitwAnd(high, 0xFFL), bitwShiftR(low, 8L), bitwAnd(low, 0xFFL)))
}

# The slices of a coded frame, footers included, found from its end: each
# footer's first three bytes give the size of the slice before it.
frame_slices <- function(frame) {
  slices <- list()
  end <- length(frame)
  while (end > 0) {
    size <- sum(as.integer(frame[end - 7:5]) * c(65536, 256, 1))
    slices <- c(list(frame[(end - 7 - size):end]), slices)
    end <- end - 8 - size
  }
  slices
}

# The file with the coded bytes of frame `k` replaced by `frame`. The file is
# an unfinished archive, whose Segment and Cluster have no size, so only the
# SimpleBlock's size changes (in as many bytes as it had).
replace_frame <- function(bytes, k, frame) {
  block <- simple_block_rows(bytes)[k, ]
  size_first <- block$start + 2  # 1-based: after the one-byte ID A3
  width <- block$data - size_first
  size <- 4 + length(frame)  # track, timecode and flags, then the frame
  stopifnot(size < 2^(7 * width) - 1)
  size_bytes <- as.raw(size %/% 256^((width - 1):0) %% 256)
  size_bytes[1] <- size_bytes[1] | as.raw(bitwShiftL(1L, 8L - width))
  c(bytes[seq_len(size_first - 1)], size_bytes, bytes[block$data + 0:3], frame,
    bytes[-seq_len(block$data + block$size - 1)])
}

test_that("kest_read and kest_verify name the same problem for the same damage", {
  expect_identical(ffv1_crc(charToRaw("abc")), as.raw(c(0x2C, 0x17, 0x39, 0x8C)))
  set.seed(31)
  frames <- array(sample.int(65536L, 24 * 16 * 4, replace = TRUE) - 1L, c(16, 24, 4))
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, 24, 16, fps = 25, slices = c(2, 2))
  kest_write(archive, frames)
  kest_abort(archive)
  bytes <- read_file_bytes(path)
  coded <- ebml_simple_blocks(bytes)[[3]][-(1:4)]
  expect_identical(replace_frame(bytes, 3, coded), bytes)
  s <- frame_slices(coded)
  expect_length(s, 4)

  footer <- function(slice) length(slice) - 7  # first footer byte
  with_status <- s[[2]]
  with_status[footer(with_status) + 3] <- as.raw(1)
  mended <- with_status
  mended[footer(mended) + 4:7] <- ffv1_crc(mended[seq_len(footer(mended) + 3)])
  bad_crc <- s[[3]]
  bad_crc[length(bad_crc)] <- xor(bad_crc[length(bad_crc)], as.raw(0x01))
  bad_size <- s[[4]]
  bad_size[footer(bad_size)] <- as.raw(0xFF)
  cut <- s[[2]][-(10:14)]

  # What each damage makes of frame 3 and the problem that kest_verify
  # lists first for it ("" for none).
  damages <- list(
    list("status byte", c(s[[1]], with_status, s[[3]], s[[4]]), "slice 1 (column 1, row 0): CRC mismatch"),
    list("status byte with its CRC", c(s[[1]], mended, s[[3]], s[[4]]),
         "slice 1 (column 1, row 0): error status set"),
    list("CRC", c(s[[1]], s[[2]], bad_crc, s[[4]]), "slice 2 (column 0, row 1): CRC mismatch"),
    list("size field", c(s[[1]], s[[2]], s[[3]], bad_size), "slice 3 (column 1, row 1): size field out of bounds"),
    list("cut slice", c(s[[1]], cut, s[[3]], s[[4]]), "slice 1 (column 1, row 0): CRC mismatch"),
    list("missing slice", c(s[[1]], s[[3]], s[[4]]), "no slice covers column 1, row 0 of the slice grid"),
    list("slice twice", c(s[[1]], s[[2]], s[[3]], s[[4]], s[[4]]),
         "5 slices for the 4 cells of the 2 x 2 slice grid"),
    list("bytes before", c(as.raw(c(0, 0, 0)), coded), "3 bytes before the first slice"),
    list("first slices swapped", c(s[[2]], s[[1]], s[[3]], s[[4]]),
         "not a keyframe, but the configuration record says every frame is one"),
    # Slices may stand in any order after the first, which holds the keyframe bit.
    list("later slices swapped", c(s[[1]], s[[4]], s[[2]], s[[3]]), "")
  )
  damaged_path <- withr::local_tempfile(fileext = ".mkv")
  for (damage in damages) {
    label <- damage[[1]]
    problem <- damage[[3]]
    writeBin(replace_frame(bytes, 3, damage[[2]]), damaged_path)
    check <- kest_verify(damaged_path)
    expect_identical(check$ok, c(TRUE, TRUE, problem == "", TRUE), label = label)
    expect_identical(check$message[-3], rep("", 3), label = label)
    found <- check$message[3]
    expect_identical(substr(found, 1, nchar(problem)), problem, label = label)
    if (problem == "") {
      expect_identical(kest_read(damaged_path), frames, label = label)
      next
    }
    # kest_read stops at the first problem and words it as damage to a
    # slice or to the frame.
    first <- strsplit(found, "; ", fixed = TRUE)[[1]][1]
    place <- regmatches(first, regexpr("^slice [0-9]+ \\(column [0-9]+, row [0-9]+\\)", first))
    read_problem <- if (length(place)) {
      paste0(place, " is damaged: ", substring(first, nchar(place) + 3))
    } else {
      paste0("frame is damaged: ", first)
    }
    for (asked in list(3, NULL)) {
      failure <- tryCatch(kest_read(damaged_path, frames = asked), error = identity)
      expect_s3_class(failure, "kest_error_damaged")
      expect_identical(conditionMessage(failure),
                       sprintf("cannot read \"%s\": frame 3: FFV1: %s", damaged_path, read_problem),
                       label = label)
    }
    expect_identical(kest_read(damaged_path, frames = c(1, 2, 4)), frames[, , c(1, 2, 4)], label = label)
  }
})

test_that("ffmpeg's FFV1 files of a kind KEST does not read are refused as such by info, read and verify", {
  skip_without_readers("ffmpeg")
  tail <- " is not supported; KEST reads FFV1 version 3, 16-bit gray"
  cases <- list(
    list(c("-pix_fmt", "gray12le"), "FFV1 with 12-bit samples"),
    list(c("-pix_fmt", "yuv420p"), "FFV1 with 8-bit samples and YCbCr 4:2:0 colour"),
    list(c("-pix_fmt", "yuva420p16le", "-coder", "1"), "FFV1 with YCbCr 4:2:0 colour and transparency"),
    list(c("-pix_fmt", "gbrp16le", "-coder", "1"), "FFV1 with RGB colour"),
    list(c("-pix_fmt", "gray16le", "-slicecrc", "0"), "FFV1 with slices without CRCs")
  )
  for (case in cases) {
    path <- withr::local_tempfile(fileext = ".mkv")
    run <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5",
                                  "-frames:v", "3", "-c:v", "ffv1", "-level", "3", "-slicecrc", "1",
                                  case[[1]], "-y", path))
    expect_identical(run$status, 0L, label = case[[2]])
    for (routine in list(kest_info, kest_read, kest_verify)) {
      failure <- tryCatch(routine(path), error = identity)
      expect_s3_class(failure, "kest_error_unsupported")
      expect_identical(conditionMessage(failure), sprintf("cannot read \"%s\": %s%s", path, case[[2]], tail))
    }
  }
})

test_that("ffmpeg's FFV1 version 1, which has no configuration record, is named by its version", {
  skip_without_readers("ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  run <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-f", "lavfi", "-i", "testsrc=size=64x48:rate=5",
                                "-frames:v", "3", "-pix_fmt", "gray16le", "-c:v", "ffv1", "-y", path))
  expect_identical(run$status, 0L)
  for (routine in list(kest_info, kest_read, kest_verify)) {
    failure <- tryCatch(routine(path), error = identity)
    expect_s3_class(failure, "kest_error_unsupported")
    expect_identical(conditionMessage(failure),
                     sprintf("cannot read \"%s\": FFV1 version 1 is not supported; KEST reads FFV1 version 3, 16-bit gray",
                             path))
  }
})

# Regressions of the adversary's single bytes: the frame numbers came from
# the rate once a byte of the KEST_FRAME_TIMES tag's name changed
# (kest_read(frames = 3) gave frame 2), and "32768" made "32769" shifted
# every sample by 32768; both passed kest_verify(decode = TRUE).
test_that("one changed byte of a tag that decides numbers or samples stops the readers and fails verify", {
  x <- array(seq_len(4 * 6 * 5) * 97L %% 65536L - 32768L, c(4, 6, 5))
  path <- withr::local_tempfile(fileext = ".mkv")
  withr::defer(unlink(paste0(path, ".framemd5")))
  kest_save(x, path, fps = 1 / 30, times = c(0, 0, 30, 60, 60), progress = FALSE)
  expect_identical(kest_read(path, frames = 3), x[, , 3, drop = FALSE])
  intact <- read_file_bytes(path)
  cases <- list(list(text = "KEST_FRAME_TIMES", at = 7L, to = as.raw(0x46)),
                list(text = "32768", at = 5L, to = charToRaw("9")))
  for (case in cases) {
    bytes <- intact
    at <- grepRaw(case$text, bytes, fixed = TRUE) + case$at - 1L
    bytes[at] <- case$to
    expect_false(identical(bytes, intact))
    writeBin(bytes, path)
    expect_error(kest_read(path, frames = 3), "Tags", class = "kest_error_damaged", label = case$text)
    expect_error(kest_read(path), class = "kest_error_damaged", label = case$text)
    check <- kest_verify(path, decode = TRUE)
    expect_true(any(is.na(check$index) & !check$ok & grepl("Tags", check$message)), label = case$text)
  }
})

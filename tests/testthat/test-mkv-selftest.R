# The container write check: the Matroska writer on filler frames, checked
# byte for byte and by independent readers (mkvinfo, ffprobe).

mkv_selftest <- function(path, width = 16, height = 16, fps = 25, n_frames = 3L, frame_bytes = 4L,
                         attachment_name = character(), attachment_data = raw()) {
  .Call("R_kest_mkv_selftest", path, width, height, fps, n_frames, frame_bytes,
        attachment_name, attachment_data, PACKAGE = "KEST")
}

error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = conditionMessage)
}

hex <- function(...) {
  digits <- gsub("[^0-9a-f]", "", paste(..., collapse = ""))
  as.raw(strtoi(substring(digits, seq(1, nchar(digits), 2), seq(2, nchar(digits), 2)), 16L))
}

read_bytes <- function(path) readBin(path, "raw", file.size(path))

# A small EBML reader: the elements between byte `from` and byte `to` - 1
# (1-based), each with its ID as hex, the position of its payload and its size.
ebml_elements <- function(bytes, from = 1, to = length(bytes) + 1) {
  length_of <- function(first) {
    n <- 1
    while (bitwAnd(first, bitwShiftR(128L, n - 1)) == 0) n <- n + 1
    n
  }
  out <- list()
  pos <- from
  while (pos < to) {
    id_length <- length_of(as.integer(bytes[pos]))
    id <- paste(format(bytes[pos:(pos + id_length - 1)]), collapse = "")
    pos <- pos + id_length
    size_length <- length_of(as.integer(bytes[pos]))
    size <- bitwAnd(as.integer(bytes[pos]), bitwShiftR(255L, size_length))
    for (k in seq_len(size_length - 1)) size <- size * 256 + as.integer(bytes[pos + k])
    pos <- pos + size_length
    out[[length(out) + 1]] <- list(id = id, data = pos, size = size)
    pos <- pos + size
  }
  out
}

children_of <- function(bytes, element) ebml_elements(bytes, element$data, element$data + element$size)

# The blocks of every Cluster of a finished file: relative timecode, flags and
# payload.
blocks_of <- function(bytes) {
  top <- ebml_elements(bytes)
  segment <- top[[2]]
  blocks <- list()
  for (cluster in children_of(bytes, segment)) {
    if (cluster$id != "1f43b675") next
    for (block in children_of(bytes, cluster)) {
      if (block$id != "a3") next
      at <- block$data
      payload <- if (block$size > 4) bytes[(at + 4):(at + block$size - 1)] else raw()
      blocks[[length(blocks) + 1]] <- list(
        track = bytes[at],
        timecode = as.integer(bytes[at + 1]) * 256 + as.integer(bytes[at + 2]),
        flags = bytes[at + 3],
        payload = payload)
    }
  }
  blocks
}

test_that("three 4-byte frames at 25 fps give the 264-byte file, byte for byte", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "three.mkv")
  expect_identical(mkv_selftest(path), 3L)

  expected <- c(
    # EBML header
    hex("1a45dfa3 a3 428681 01 42f781 01 42f281 04 42f381 08 428288"), charToRaw("matroska"),
    hex("428781 04 428581 02"),
    # Segment, size 212
    hex("18538067 01 00 00 00 00 00 00 d4"),
    # SeekHead: Info at 68, Tracks at 105, Cues at 194
    hex("114d9b74 bf"),
    hex("4dbb 92 53ab 84 1549a966 53ac 88 0000000000000044"),
    hex("4dbb 92 53ab 84 1654ae6b 53ac 88 0000000000000069"),
    hex("4dbb 92 53ab 84 1c53bb6b 53ac 88 00000000000000c2"),
    # Info: TimecodeScale 1 ms, Duration 120.0, MuxingApp and WritingApp
    hex("1549a966 a0 2ad7b1 83 0f4240 4489 88 405e000000000000 4d80 84"), charToRaw("KEST"),
    hex("5741 84"), charToRaw("KEST"),
    # Tracks: track 1, UID 1, video, no lacing, V_FFV1, 40 ms per frame, 16 x 16
    hex("1654ae6b a7 ae a5 d7 81 01 73c5 81 01 83 81 01 9c 81 00 86 86"), charToRaw("V_FFV1"),
    hex("23e383 84 02625a00 e0 86 b0 81 10 ba 81 10"),
    # Cluster at 201, size 33: Timecode 0, blocks at 0, 40 and 80 ms
    hex("1f43b675 01 00 00 00 00 00 00 21 e7 81 00"),
    hex("a3 88 81 0000 80 00000000"),
    hex("a3 88 81 0028 80 01010101"),
    hex("a3 88 81 0050 80 02020202"),
    # Cues at 246: one cue point, time 0, Cluster 149 bytes into the Segment
    hex("1c53bb6b 8d bb 8b b3 81 00 b7 86 f7 81 01 f1 81 95"))
  expect_length(expected, 264)
  expect_identical(read_bytes(path), expected)
})

test_that("frames are filled with their number modulo 256; frame 256 repeats frame 0", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "filler.mkv")
  expect_identical(mkv_selftest(path, n_frames = 258L, frame_bytes = 2L, fps = 100), 258L)
  blocks <- blocks_of(read_bytes(path))
  expect_length(blocks, 258)
  payloads <- vapply(blocks, function(b) as.integer(b$payload[1]), integer(1))
  expect_identical(payloads, as.integer((0:257) %% 256))
  expect_identical(blocks[[257]]$payload, as.raw(c(0, 0)))
  expect_true(all(vapply(blocks, function(b) b$flags == as.raw(0x80) && b$track == as.raw(0x81),
                         logical(1))))
})

test_that("frame_bytes of 0, negative or NA gives empty payloads", {
  dir <- withr::local_tempdir()
  for (frame_bytes in list(0L, -7L, NA_integer_, NA_real_)) {
    path <- file.path(dir, "empty-frames.mkv")
    expect_identical(mkv_selftest(path, n_frames = 2L, frame_bytes = frame_bytes), 2L)
    bytes <- read_bytes(path)
    # The two blocks follow the Cluster's Timecode at 201 + 15.
    expect_identical(bytes[217:228], hex("a3 84 81 0000 80 a3 84 81 0028 80"))
    expect_identical(lengths(lapply(blocks_of(bytes), `[[`, "payload")), c(0L, 0L))
  }
})

test_that("no frames: the file is removed and the writer's message is the error", {
  dir <- withr::local_tempdir()
  for (n in list(0L, -1L, NA_integer_)) {
    path <- file.path(dir, "none.mkv")
    expect_identical(error_message(mkv_selftest(path, n_frames = n)), "MKV writer: no frames written")
    expect_false(file.exists(path))
  }
})

test_that("invalid track parameters create no file", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "bad.mkv")
  cases <- list(list(fps = 0), list(fps = -25), list(fps = NA_real_), list(width = 0),
                list(width = NA_integer_), list(height = -3))
  for (case in cases) {
    message <- error_message(do.call(mkv_selftest, c(list(path), case)))
    expect_identical(message, "MKV writer: invalid track parameters")
    expect_false(file.exists(path))
  }
})

test_that("a path that cannot be created is named in the error, a % printed as it is", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "no%sfolder", "x%d.mkv")
  expect_identical(error_message(mkv_selftest(path)), paste0("MKV writer: cannot open ", path))
  expect_false(file.exists(path))
})

test_that("arguments of the wrong kind are refused before any file is touched", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "x.mkv")
  expect_error(mkv_selftest(character()), "`path`")
  expect_error(mkv_selftest(NA_character_), "`path`")
  expect_error(mkv_selftest(path, attachment_name = "a.xml", attachment_data = "not raw"),
               "`attachment_data`")
  expect_false(file.exists(path))
})

test_that("the check takes NULL for no attachment, as an archive session does", {
  dir <- withr::local_tempdir()
  expect_identical(mkv_selftest(file.path(dir, "null.mkv"), attachment_name = NULL), 3L)
  expect_identical(mkv_selftest(file.path(dir, "none.mkv")), 3L)
  expect_identical(read_bytes(file.path(dir, "null.mkv")), read_bytes(file.path(dir, "none.mkv")))
})

test_that("the check refuses a file that an open archive session is writing", {
  dir <- withr::local_tempdir()
  path <- file.path(dir, "live.mkv")
  archive <- kest_open(path, width = 8, height = 6)
  on.exit(kest_abort(archive), add = TRUE)
  kest_write(archive, array(7L, c(6, 8, 2)))
  before <- read_bytes(path)
  expect_error(mkv_selftest(path), "an open archive session is writing", class = "kest_error_busy")
  expect_identical(read_bytes(path), before)
})

test_that("an attachment adds a fourth Seek entry and one AttachedFile", {
  dir <- withr::local_tempdir()
  plain <- file.path(dir, "plain.mkv")
  attached <- file.path(dir, "attached.mkv")
  mkv_selftest(plain, attachment_name = character(), attachment_data = as.raw(1:3))
  mkv_selftest(attached, attachment_name = c("data.bin", "ignored"), attachment_data = charToRaw("<m/>"))

  bytes <- read_bytes(plain)
  expect_identical(bytes[53:57], hex("114d9b74 bf"))
  expect_false(any(vapply(ebml_elements(bytes, 53, length(bytes) + 1), `[[`, "", "id") == "1941a469"))

  bytes <- read_bytes(attached)
  expect_identical(bytes[53:57], hex("114d9b74 d4"))
  # Attachments follow Tracks, at 178 + 44.
  file_entry <- c(hex("466e 88"), charToRaw("data.bin"), hex("4660 8f"), charToRaw("application/xml"),
                  hex("465c 84"), charToRaw("<m/>"), hex("46ae 81 01"))
  expect_identical(bytes[223:(223 + 8 + length(file_entry) - 1)],
                   c(hex("1941a469"), as.raw(0x80 + 3 + length(file_entry)),
                     hex("61a7"), as.raw(0x80 + length(file_entry)), file_entry))
})

`%||%` <- function(a, b) if (is.null(a)) b else a

mkvinfo <- function(path) {
  out <- suppressWarnings(system2("mkvinfo", c("-a", shQuote(path)), stdout = TRUE, stderr = TRUE))
  list(status = attr(out, "status") %||% 0L, lines = out)
}

test_that("mkvinfo parses the files cleanly and lists every cue point", {
  skip_if(Sys.which("mkvinfo") == "", "mkvinfo is not installed")
  dir <- withr::local_tempdir()
  plain <- file.path(dir, "plain.mkv")
  attached <- file.path(dir, "attached.mkv")
  mkv_selftest(plain, n_frames = 60L, frame_bytes = 100L)
  mkv_selftest(attached, n_frames = 60L, frame_bytes = 100L,
               attachment_name = "meta.xml", attachment_data = charToRaw("<meta/>"))

  for (path in c(plain, attached)) {
    info <- mkvinfo(path)
    expect_identical(info$status, 0L)
    expect_false(any(grepl("Error|Warning", info$lines)), info = paste(info$lines, collapse = "\n"))
    expect_true(any(grepl("Codec ID: V_FFV1", info$lines, fixed = TRUE)))
    expect_true(any(grepl("Duration: 00:00:02.400000000", info$lines, fixed = TRUE)))
    expect_true(any(grepl("Default duration: 00:00:00.040000000", info$lines, fixed = TRUE)))
    # 60 frames at 25 fps: Clusters at 0, 1 and 2 s, each a cue point.
    expect_identical(sum(grepl("+ Simple block: key", info$lines, fixed = TRUE)), 60L)
    expect_identical(sum(grepl("+ Cluster$", info$lines)), 3L)
    cue_times <- sub(".*Cue time: ", "", grep("Cue time:", info$lines, value = TRUE))
    expect_identical(cue_times, c("00:00:00.000000000", "00:00:01.000000000", "00:00:02.000000000"))
  }
  info <- mkvinfo(attached)
  expect_true(any(grepl("File name: meta.xml", info$lines, fixed = TRUE)))
  expect_true(any(grepl("MIME type: application/xml", info$lines, fixed = TRUE)))
  expect_true(any(grepl("File UID: 1$", info$lines)))
})

test_that("ffprobe counts the frames and reads the duration", {
  skip_if(Sys.which("ffprobe") == "", "ffprobe is not installed")
  dir <- withr::local_tempdir()
  cases <- list(list(n = 3L, fps = 25), list(n = 60L, fps = 25), list(n = 31L, fps = 30000 / 1001),
                list(n = 4L, fps = 0.5))
  for (case in cases) {
    for (attachment in list(character(), "meta.xml")) {
      path <- file.path(dir, "probe.mkv")
      mkv_selftest(path, n_frames = case$n, fps = case$fps, attachment_name = attachment,
                   attachment_data = charToRaw("<meta/>"))
      # Counting packets needs no decoding: the filler frames are not FFV1 data.
      out <- suppressWarnings(system2("ffprobe", c(
        "-v", "quiet", "-select_streams", "v:0", "-count_packets",
        "-show_entries", "stream=nb_read_packets:format=duration",
        "-of", "default=noprint_wrappers=1", shQuote(path)), stdout = TRUE, stderr = FALSE))
      expect_null(attr(out, "status"))
      expect_identical(grep("^nb_read_packets=", out, value = TRUE), paste0("nb_read_packets=", case$n))
      duration <- as.numeric(sub("^duration=", "", grep("^duration=", out, value = TRUE)))
      expect_equal(duration, case$n / case$fps, tolerance = 1e-6)
    }
  }
})

# A data set kept whole: arrays of 2 to 5 dimensions, signed samples,
# metadata, several attached files and frame times come back as they were
# given, and standard readers accept the files and decode the stored frames.

# The stored 16-bit frames as ffmpeg decodes them, [height, width, n].
stored_frames <- function(path, height, width, every_frame = FALSE) {
  decoded <- ffmpeg_decode_gray16(path, every_frame)
  expect_identical(decoded$status, 0L)
  samples <- readBin(decoded$bytes, "integer", n = length(decoded$bytes) %/% 2, size = 2,
                     signed = FALSE, endian = "little")
  list(frames = aperm(array(samples, c(width, height, length(samples) / (width * height))), c(2, 1, 3)),
       messages = decoded$messages)
}

# A CT-like slab: air at -1000, tissue around 40, bone up to 1800, noise.
ct_slab <- function(height, width, depth, seed = 7) {
  withr::with_seed(seed, {
    rows <- (seq_len(height) - height / 2) / height
    cols <- (seq_len(width) - width / 2) / width
    body <- outer(rows, cols, function(r, c) r^2 + c^2 < 0.16)
    slab <- array(-1000L, c(height, width, depth))
    for (k in seq_len(depth)) {
      slab[, , k][body] <- 40L + as.integer(round(rnorm(sum(body), 0, 20)))
      slab[1:3, 1:3, k] <- 1800L
    }
    slab
  })
}

shapes <- list(
  "2-D unsigned matrix" = matrix(c(0L, 65535L, 1:22), 4, 6),
  "2-D signed with dimnames" = matrix(-12:11, 4, 6, dimnames = list(letters[1:4], LETTERS[1:6])),
  "3-D signed CT slab" = ct_slab(24, 20, 5),
  "3-D unsigned with named dimnames" = array(1:60 * 1000L, c(3, 4, 5),
                                             dimnames = list(y = NULL, x = NULL, slice = paste0("s", 1:5))),
  "4-D signed, the full range" = array(c(-32768L, 32767L, -610L, 30393L), c(5, 3, 4, 2)),
  "4-D unsigned (x, y, z, t)" = array(as.integer(round(seq(0, 65535, length.out = 6 * 7 * 3 * 4))), c(6, 7, 3, 4),
                                      dimnames = list(NULL, NULL, NULL, time = c("0s", "2s", "4s", "6s"))),
  "5-D signed with dimnames" = array(-60:59, c(2, 3, 2, 5, 2),
                                     dimnames = list(c("a", "b"), NULL, c("\u00e9", "\u00df"), NULL, c("on", "off"))),
  "3-D with one frame" = array(7L, c(8, 8, 1))
)

test_that("arrays of 2 to 5 dimensions come back identical, and ffmpeg decodes their stored samples", {
  skip_without_readers("ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  for (label in names(shapes)) {
    x <- shapes[[label]]
    kest_save(x, path, progress = FALSE, overwrite = TRUE)
    expect_identical(kest_read(path), x, label = label)
    signed <- min(x) < 0
    info <- kest_info(path)
    expect_identical(info$signed, signed, label = label)
    expect_equal(info$dim, dim(x), label = label)
    expect_identical(info$dimnames, dimnames(x), label = label)
    expect_true(all(kest_verify(path)$ok), label = label)
    # Independent readers see the 16-bit frames: value + 32768 when signed.
    stored <- stored_frames(path, nrow(x), ncol(x))
    expect_identical(stored$messages, character(), label = label)
    expect_identical(stored$frames, array(x + if (signed) 32768L else 0L, c(dim(x)[1:2], length(x) / prod(dim(x)[1:2]))),
                     label = label)
  }
  # Doubles come back as integers, the shape kept.
  doubles <- array(c(-3, 5, 1000, -1000), c(2, 2, 3, 2))
  kest_save(doubles, path, progress = FALSE, overwrite = TRUE)
  expect_identical(kest_read(path), array(as.integer(doubles), dim(doubles)))
  # Frames read by number keep the names of rows and columns.
  kest_save(shapes[["2-D signed with dimnames"]], path, progress = FALSE, overwrite = TRUE)
  kest_save(array(shapes[["5-D signed with dimnames"]], c(2, 3, 20),
                  dimnames = list(c("a", "b"), c("x", "y", "z"), NULL)), path, progress = FALSE, overwrite = TRUE)
  picked <- kest_read(path, frames = c(3, 1))
  expect_identical(dimnames(picked), list(c("a", "b"), c("x", "y", "z"), NULL))
  expect_identical(unname(picked[, , 1]), unname(shapes[["5-D signed with dimnames"]][, , 1, 2, 1]))
})

test_that("the files of every feature pass mkvinfo and MediaConch", {
  skip_without_readers("mkvinfo", "mediaconch", "ffprobe")
  folder <- withr::local_tempdir()
  slab <- ct_slab(32, 48, 6)
  files <- list(
    signed_4d = function(p) kest_save(array(slab, c(32, 48, 3, 2)), p, progress = FALSE),
    metadata = function(p) kest_save(slab, p, progress = FALSE, metadata = list(units = "HU", spacing = c(0.7, 0.7, 2.5))),
    attachments = function(p) kest_save(slab, p, progress = FALSE,
                                        attachment = list(a.json = charToRaw("{}"), b.txt = charToRaw("b"))),
    times = function(p) kest_save(slab, p, progress = FALSE, times = c(0, 0.5, 0.75, 3, 3.001, 10)),
    date_times = function(p) kest_save(slab, p, progress = FALSE,
                                       times = as.POSIXct("2024-03-01 12:00:00", tz = "UTC") + c(0, 1, 2, 60, 61, 3600))
  )
  for (name in names(files)) {
    path <- file.path(folder, paste0(name, ".mkv"))
    files[[name]](path)
    check <- mkvinfo_check(path)
    expect_true(check$clean, label = paste(name, paste(check$problems, collapse = "; ")))
    verdict <- mediaconch_verdict(path)
    expect_identical(verdict$verdict, "pass", label = paste(name, paste(verdict$report, collapse = "\n")))
  }
})

test_that("metadata of every type comes back with its type, and ffprobe shows it readably", {
  skip_without_readers("ffprobe", "mkvinfo")
  skip_under_valgrind()
  path <- withr::local_tempfile(fileext = ".mkv")
  metadata <- list(
    voxel_size = c(0.5, 0.5, 1.2), units = "mm", echo_time_ms = 30L, averaged = TRUE,
    flags = c(TRUE, NA, FALSE), channels = c("DAPI", "GFP \"bright\"\n", NA), missing = NA_character_,
    numbers = c(NA, NaN, Inf, -Inf, 1 / 3, .Machine$double.xmax, 5e-324, -0), counts = c(NA, -2147483647L),
    empty = integer(0), no_strings = character(0),
    acquired = as.Date(c("2024-03-01", NA)), day = as.Date("1969-07-20"),
    started = as.POSIXct("2024-03-01 09:30:00", tz = "Europe/Berlin") + 0.75,
    precise = Sys.time(),
    utc = as.POSIXct(1709285400.5, origin = "1970-01-01", tz = "UTC"),
    local = .POSIXct(1e9 + 0.25),
    "Bemerkung \u00fc" = "Gr\u00fc\u00dfe \u65e5\u672c",
    long = strrep("x", 60000)
  )
  kest_save(array(1L, c(2, 2, 1)), path, progress = FALSE, metadata = metadata)
  expect_identical(kest_info(path)$metadata, metadata)

  run <- run_reader("ffprobe", c("-v", "error", "-show_format", path))
  expect_identical(run$status, 0L)
  shown <- grep("^TAG:", run$output, value = TRUE)
  for (line in c("TAG:voxel_size=[0.5, 0.5, 1.2]", "TAG:units=mm", "TAG:echo_time_ms=30",
                 "TAG:acquired=[2024-03-01, NA]", "TAG:started=2024-03-01T08:30:00.75Z",
                 "TAG:utc=2024-03-01T09:30:00.5Z", "TAG:units/KEST_TYPE=character",
                 "TAG:voxel_size/KEST_TYPE=double vector")) {
    expect_true(line %in% shown, label = line)
  }
  expect_true(enc2native("TAG:Bemerkung \u00fc=Gr\u00fc\u00dfe \u65e5\u672c") %in% enc2native(shown) ||
                "TAG:Bemerkung \u00fc=Gr\u00fc\u00dfe \u65e5\u672c" %in% enc2utf8(shown))
  expect_true(mkvinfo_check(path)$clean)
})

test_that("metadata that cannot come back the same, or is too large, is refused before any file is made", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "refused.mkv")
  frames <- array(1L, c(2, 2, 1))
  many <- as.list(seq_len(1001))
  names(many) <- paste0("m", seq_along(many))
  big <- lapply(1:20, function(k) strrep("y", 60000))
  names(big) <- paste0("b", 1:20)
  refused <- list(
    list("units", "`metadata` must be a named list of scalars and short vectors (numbers, strings, logicals, dates, date-times), not \"units\" (character)."),
    list(list("mm"), "`metadata` must be a named list: every entry needs a name."),
    list(list(a = 1, a = 2), "`metadata` names must differ; \"a\" is given twice."),
    list(list(KEST_DIM = "1 2"), "`metadata` name \"KEST_DIM\" is reserved: names beginning with KEST_ are KEST's own."),
    list(list(kest_x = 1), "name \"kest_x\" is reserved"),
    list(list(nested = list(1, 2)), "`metadata$nested` must be a vector of numbers, strings, logicals, dates or date-times, not a list of length 2."),
    list(list(f = factor("a")), "`metadata$f` must be a vector of numbers, strings, logicals, dates or date-times"),
    list(list(z = 1i), "`metadata$z` must be a vector of numbers"),
    list(list(r = as.raw(1)), "`metadata$r` must be a vector of numbers"),
    list(list(named = c(x = 1, y = 2)), "`metadata$named` must be a plain vector; its attribute \"names\" would be lost"),
    list(list(m = matrix(1:4, 2)), "its attribute \"dim\" would be lost"),
    list(list(d = structure(19000.5, class = "Date")), "`metadata$d` cannot be stored so that it comes back the same"),
    list(list(long = strrep("x", 70000)), "`metadata$long` takes 70000 bytes as text; a value may take at most 65536."),
    list(stats::setNames(list(1), strrep("n", 300)), "takes 300 bytes; a name may take at most 256 bytes (UTF-8)."),
    list(many, "`metadata` holds 1001 entries; at most 1000 can be stored."),
    list(big, "at most 1048576 can be stored in all.")
  )
  for (case in refused) {
    err <- expect_error(kest_save(frames, path, progress = FALSE, metadata = case[[1]]), case[[2]], fixed = TRUE)
    expect_s3_class(err, "kest_error_argument")
    expect_error(kest_open(path, 2, 2, metadata = case[[1]]), case[[2]], fixed = TRUE)
    expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character())
  }
})

test_that("several attached files come back byte for byte, in every form they can be given", {
  skip_without_readers("mkvinfo")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "attached.mkv")
  on_disk <- file.path(folder, "protocol.xml")
  writeBin(as.raw(0:255), on_disk)
  binary <- as.raw(c(0, 255, 10, 13, 0))
  kest_save(array(1L, c(2, 2, 1)), path, progress = FALSE,
            attachment = list(on_disk, "notes.txt" = charToRaw("hello\n"), "raw.bin" = binary,
                              list(name = "conf.yaml", data = charToRaw("a: 1"), mime = "text/x-yaml"),
                              "renamed.dat" = on_disk))
  listed <- kest_attachment(path)
  expect_identical(listed, data.frame(
    name = c("protocol.xml", "notes.txt", "raw.bin", "conf.yaml", "renamed.dat"),
    mime_type = c("application/xml", "text/plain", "application/octet-stream", "text/x-yaml",
                  "application/octet-stream"),
    size = c(256, 6, 5, 4, 256), stringsAsFactors = FALSE))
  expect_identical(kest_info(path)$attachments, listed)
  expect_identical(kest_attachment(path, "protocol.xml"), as.raw(0:255))
  expect_identical(kest_attachment(path, "raw.bin"), binary)
  expect_identical(kest_attachment(path, "renamed.dat"), as.raw(0:255))
  expect_identical(rawToChar(kest_attachment(path, "conf.yaml")), "a: 1")
  info <- mkvinfo_check(path)
  expect_true(info$clean)
  expect_identical(sum(grepl("+ Attached$", info$output)), 5L)

  # Several paths at once; the form of one file is unchanged.
  second <- file.path(folder, "b.json")
  writeLines("{}", second)
  kest_save(array(1L, c(2, 2, 1)), path, progress = FALSE, overwrite = TRUE, attachment = c(on_disk, second))
  expect_identical(kest_attachment(path)$name, c("protocol.xml", "b.json"))
  kest_save(array(1L, c(2, 2, 1)), path, progress = FALSE, overwrite = TRUE,
            attachment = list(name = "one.txt", data = charToRaw("1")))
  expect_identical(kest_attachment(path)$name, "one.txt")
  expect_identical(kest_attachment(path, "one.txt"), charToRaw("1"))
  kest_save(array(1L, c(2, 2, 1)), path, progress = FALSE, overwrite = TRUE)
  expect_identical(kest_attachment(path), data.frame(name = character(), mime_type = character(),
                                                     size = numeric(), stringsAsFactors = FALSE))

  refused <- list(
    list(list(a.txt = raw(1), a.txt = raw(2)), "`attachment` names \"a.txt\" twice; attached files need names that differ."),
    list(list(on_disk, "protocol.xml" = raw(1)), "names \"protocol.xml\" twice"),
    list(list(raw(2)), "`attachment[[1]]` must be NULL, the path of a file, or a list with `name`, `data` and optionally `mime`, not a raw vector of length 2. Several files go in a list, a raw vector under its name: list(\"notes.txt\" = bytes, \"protocol.xml\")."),
    list(list(x = 1:3), "`attachment[[1]]` must be NULL, the path of a file, or a list")
  )
  for (case in refused) {
    expect_error(kest_save(array(1L, c(2, 2, 1)), file.path(folder, "no.mkv"), progress = FALSE,
                           attachment = case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_false(file.exists(file.path(folder, "no.mkv")))
})

test_that("frame times are kept to the millisecond, in the blocks, and shown by ffprobe", {
  skip_without_readers("ffprobe", "ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  frames <- array(seq_len(4 * 4 * 8) * 100L, c(4, 4, 8))
  times <- c(0, 0.0004, 0.0005, 0.25, 0.25, 1.9996, 2.5, 3600)
  kest_save(frames, path, fps = 10, times = times, progress = FALSE)
  expected <- c(0, 0, 0.001, 0.25, 0.25, 2, 2.5, 3600)
  expect_identical(attr(kest_read(path, times = TRUE), "times"), expected)
  expect_identical(kest_read(path), frames)
  expect_identical(attr(kest_read(path, frames = c(8, 2), times = TRUE), "times"), expected[c(8, 2)])
  info <- kest_info(path)
  expect_identical(info$times, expected)
  # The Duration is the last frame's time and one frame at the rate.
  expect_equal(info$duration, 3600.1)
  probe <- ffprobe_video(path)
  expect_identical(probe$pts_ms, expected * 1000)
  # Every frame decodes bit for bit (equal times make ffmpeg's muxer say so).
  stored <- stored_frames(path, 4, 4, every_frame = TRUE)
  expect_identical(stored$frames, frames)
  expect_true(all(grepl("non monotonically increasing dts", stored$messages)))

  # Date-times keep their origin (Info's DateUTC) and come back as date-times.
  start <- as.POSIXct("2024-03-01 09:30:00", tz = "Europe/Berlin")
  kest_save(frames, path, times = start + c(0, 1, 2, 3, 60, 61, 62, 86400.0004), progress = FALSE,
            overwrite = TRUE)
  back <- attr(kest_read(path, times = TRUE), "times")
  expect_s3_class(back, "POSIXct")
  expect_identical(attr(back, "tzone"), "Europe/Berlin")
  expect_equal(as.numeric(back - start, units = "secs"), c(0, 1, 2, 3, 60, 61, 62, 86400), tolerance = 1e-6)
  run <- run_reader("ffprobe", c("-v", "error", "-show_format", path))
  expect_true("TAG:creation_time=2024-03-01T08:30:00.000000Z" %in% run$output)

  # Times that are the rate's put the frames where the rate does; the file
  # says that its frames have times of their own.
  plain <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, plain, fps = 25, progress = FALSE)
  kest_save(frames, path, fps = 25, times = (0:7) / 25, progress = FALSE, overwrite = TRUE)
  expect_identical(kest_read(path, times = TRUE), kest_read(plain, times = TRUE))
  expect_identical(kest_info(path)$duration, kest_info(plain)$duration)
  expect_true(kest_info(path)$complete)
  expect_identical(ebml_simple_blocks(read_file_bytes(path)), ebml_simple_blocks(read_file_bytes(plain)))
})

test_that("times that cannot be kept are refused before any file is made", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "refused.mkv")
  frames <- array(1L, c(2, 2, 3))
  refused <- list(
    list(c(0, 1), "`times` must be NULL or the times of the 3 frames: seconds from the first frame, or date-times (POSIXct); not a double vector of length 2."),
    list(c("0", "1", "2"), "not a character vector of length 3."),
    list(c(0, NA, 2), "`times` must not hold NA or infinite times; time 2 is NA."),
    list(c(0, 1, Inf), "time 3 is Inf."),
    list(c(-1, 0, 1), "`times` must not lie before the first frame; time 1 is negative."),
    list(c(0, 2, 1), "`times` must not decrease; time 3 (1) lies before time 2 (2)."),
    list(c(0, 1, 1e13), "`times` must lie within 9e12 seconds (some 285 000 years) of the first frame.")
  )
  for (case in refused) {
    expect_error(kest_save(frames, path, times = case[[1]], progress = FALSE), case[[2]], fixed = TRUE)
  }
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), character())
})

test_that("kest_write takes times batch by batch, and date-times only from the first frame", {
  skip_without_readers("ffprobe")
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, 4, 3, fps = 5)
  kest_write(archive, array(1L, c(3, 4, 2)))                     # at the rate: 0, 200 ms
  expect_error(kest_write(archive, array(1L, c(3, 4, 1)), times = Sys.time()),
               "`times` can be date-times only from the first frame on: the archive's first 2 frames have no date.",
               fixed = TRUE)
  expect_error(kest_write(archive, array(1L, c(3, 4, 1)), times = 0.4),
               "`times` can be given only from the first frame on: the archive's first 2 frames lie at the rate's times.",
               fixed = TRUE)
  kest_abort(archive)

  archive <- kest_open(path, 4, 3, fps = 5, overwrite = TRUE)
  kest_write(archive, array(1L, c(3, 4, 2)), times = c(0, 0.2))
  expect_error(kest_write(archive, array(1L, c(3, 4, 1)), times = 0.1),
               "`times` must not decrease: the first of these frames lies at 0.1 s, before the last frame written (0.2 s).",
               fixed = TRUE)
  kest_write(archive, array(2L, c(3, 4, 2)), times = c(0.2, 7.5))
  expect_error(kest_write(archive, array(1L, c(3, 4, 1))), "`times` must be given", fixed = TRUE)
  # Raw frames with times go in too.
  kest_write(archive, as.raw(rep(c(3, 0), 12)), times = 9)
  expect_identical(kest_close(archive), 5)
  expect_identical(kest_info(path)$times, c(0, 0.2, 0.2, 7.5, 9))
  expect_identical(kest_read(path)[, , 5], matrix(3L, 3, 4))
  expect_identical(ffprobe_video(path)$pts_ms, c(0, 200, 200, 7500, 9000))

  start <- as.POSIXct("2025-06-01 00:00:00", tz = "UTC")
  archive <- kest_open(path, 4, 3, overwrite = TRUE)
  kest_write(archive, array(1L, c(3, 4, 2)), times = start + c(0, 10))
  kest_write(archive, array(1L, c(3, 4, 1)), times = 20)          # seconds from the first frame
  kest_write(archive, array(1L, c(3, 4, 1)), times = start + 30)
  kest_close(archive)
  expect_identical(kest_info(path)$times, start + c(0, 10, 20, 30))
})

test_that("signed samples: chosen from the samples or given, at open too, and refused outside the range", {
  path <- withr::local_tempfile(fileext = ".mkv")
  # Chosen: no negative sample, unsigned; a negative one, signed.
  kest_save(array(c(0L, 40000L), c(2, 2, 1)), path, progress = FALSE)
  expect_false(kest_info(path)$signed)
  kest_save(array(c(-1L, 5L), c(2, 2, 1)), path, progress = FALSE, overwrite = TRUE)
  expect_true(kest_info(path)$signed)
  # Given: signed without a negative sample.
  kest_save(array(c(0L, 5L), c(2, 2, 1)), path, progress = FALSE, overwrite = TRUE, signed = TRUE)
  expect_true(kest_info(path)$signed)
  expect_identical(kest_read(path), array(c(0L, 5L), c(2, 2, 1)))

  mixed <- array(c(1L, 40000L, -5L, 2L), c(2, 2, 2))
  expect_error(kest_save(mixed, path, progress = FALSE, overwrite = TRUE),
               "`frames` must hold whole numbers in 0..65535 (unsigned) or in -32768..32767 (signed); it holds both -5 (frames[1, 2, 1]) and 40000 (frames[2, 1, 1]), which no 16 bits hold together.",
               fixed = TRUE)
  expect_error(kest_save(list(matrix(-5, 2, 2), matrix(40000, 2, 2)), path, progress = FALSE, overwrite = TRUE),
               "it holds both -5 (frames[[1]][1, 1]) and 40000 (frames[[2]][1, 1])", fixed = TRUE)
  expect_error(kest_save(array(c(-40000, 1), c(2, 2, 1)), path, progress = FALSE, overwrite = TRUE),
               "`frames` must hold whole numbers in -32768..32767; element [1, 1, 1] is -40000", fixed = TRUE)
  expect_error(kest_save(mixed, path, progress = FALSE, overwrite = TRUE, signed = FALSE),
               "`frames` must hold whole numbers in 0..65535; element [1, 2, 1] is -5", fixed = TRUE)
  expect_error(kest_save(mixed, path, progress = FALSE, overwrite = TRUE, signed = TRUE),
               "`frames` must hold whole numbers in -32768..32767; element [2, 1, 1] is 40000", fixed = TRUE)
  expect_error(kest_save(mixed, path, progress = FALSE, overwrite = TRUE, signed = "yes"),
               "`signed` must be TRUE or FALSE or NA (chosen from the samples), not \"yes\" (character).", fixed = TRUE)

  archive <- kest_open(path, 2, 2, signed = TRUE, overwrite = TRUE)
  expect_output(print(archive), "samples:    signed (-32768..32767)", fixed = TRUE)
  kest_write(archive, matrix(c(-32768L, 32767L, 0L, -1L), 2, 2))
  # Raw frames of a signed archive are int16le.
  kest_write(archive, writeBin(c(-2L, -3L, 4L, 5L), raw(), size = 2, endian = "little"))
  expect_error(kest_write(archive, matrix(40000L, 2, 2)),
               "`frames` must hold whole numbers in -32768..32767; element [1, 1] is 40000", fixed = TRUE)
  expect_error(kest_open(path, 2, 2, signed = NA, overwrite = TRUE), "`signed` must be TRUE or FALSE, not NA",
               fixed = TRUE)
  kest_close(archive)
  expect_identical(kest_read(path), array(c(-32768L, 32767L, 0L, -1L, -2L, 4L, -3L, 5L), c(2, 2, 2)))
})

test_that("an aborted archive keeps what was given at open, and its repair writes what close writes", {
  folder <- withr::local_tempdir()
  write_one <- function(path, finish) {
    archive <- kest_open(path, 6, 4, fps = 25, signed = TRUE,
                         metadata = list(units = "HU", spacing = c(0.7, 2.5)),
                         attachment = list(a.json = charToRaw("{\"a\": 1}"), "b.txt" = charToRaw("b")))
    start <- as.POSIXct("2024-03-01 09:30:00", tz = "UTC")
    kest_write(archive, array(-3:20, c(4, 6, 3)), times = start + c(0, 0.5, 0.5))
    kest_write(archive, array(-300L, c(4, 6, 40)), times = start + 2 + seq(0, 3.9, by = 0.1))
    if (finish) kest_close(archive) else kest_abort(archive)
  }
  closed <- file.path(folder, "closed.mkv")
  aborted <- file.path(folder, "aborted.mkv")
  write_one(closed, TRUE)
  write_one(aborted, FALSE)
  info <- kest_info(aborted)
  expect_false(info$complete)
  expect_identical(info$metadata, list(units = "HU", spacing = c(0.7, 2.5)))
  expect_identical(info$attachments$name, c("a.json", "b.txt"))
  expect_true(info$signed)
  expect_identical(kest_read(aborted), kest_read(closed))
  expect_identical(kest_info(aborted)$times, kest_info(closed)$times)

  # The header and the Clusters of such an archive carry CRC-32s; the
  # repair keeps them right where it writes, as close does. Its manifest
  # lacks the frames' times MD5 that close writes, and here its last lines
  # too: the repair adds them from the archive, at the frames' times.
  manifest <- paste0(aborted, ".framemd5")
  lines <- readLines(manifest)
  expect_false(any(startsWith(lines, "#frame times md5")))
  writeLines(head(lines, -3), manifest)
  messages <- character()
  withCallingHandlers(kest_repair(aborted), message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_match(messages, "repaired: 43 frames", all = FALSE)
  expect_match(messages, "manifest: added 3 lines hashed from the archive (frames 41 to 43)", fixed = TRUE,
               all = FALSE)
  expect_match(messages, "manifest: added the frames' times MD5", fixed = TRUE, all = FALSE)
  expect_identical(read_file_bytes(aborted), read_file_bytes(closed))
  repaired <- readLines(manifest)
  written <- readLines(paste0(closed, ".framemd5"))
  data_lines <- function(text) grep("^[0-9]", text, value = TRUE)
  times_line <- function(text) grep("^#frame times md5: ", text, value = TRUE)
  expect_identical(data_lines(repaired), data_lines(written))
  expect_length(times_line(written), 1)
  expect_identical(times_line(repaired), times_line(written))
  expect_true(all(kest_verify(aborted, decode = TRUE)$ok))
  expect_message(kest_repair(aborted), "already finished")
  expect_identical(kest_read(aborted)[, , 1], matrix(-3:20, 4, 6))
})

test_that("a remux by mkvmerge keeps the shape, the metadata, the attached files and the times", {
  skip_without_readers("mkvmerge")
  folder <- withr::local_tempdir()
  original <- file.path(folder, "original.mkv")
  remuxed <- file.path(folder, "remuxed.mkv")
  x <- shapes[["4-D signed, the full range"]]
  metadata <- list(units = "HU", spacing = c(0.7, 2.5), when = as.POSIXct("2024-03-01 09:30:00", tz = "UTC"))
  start <- as.POSIXct("2020-02-29 23:59:59.5", tz = "America/New_York")
  kest_save(x, original, progress = FALSE, metadata = metadata, times = start + (0:7) * 1.5,
            attachment = list(a.txt = charToRaw("a"), b.bin = as.raw(0:9)))
  run <- run_reader("mkvmerge", c("-q", "-o", remuxed, original))
  expect_identical(run$status, 0L)
  expect_identical(kest_read(remuxed), x)
  before <- kest_info(original)
  after <- kest_info(remuxed)
  expect_identical(after$metadata, metadata)
  # mkvmerge writes its own DateUTC; the times keep the origin of their tag.
  expect_identical(after$times, before$times)
  expect_identical(after$times, start + (0:7) * 1.5)
  expect_identical(kest_attachment(remuxed, "b.bin"), as.raw(0:9))
})

test_that("files without any of these are what KEST always wrote", {
  path <- withr::local_tempfile(fileext = ".mkv")
  frames <- array(1:24 * 1000L, c(2, 3, 4))
  kest_save(frames, path, progress = FALSE)
  bytes <- read_file_bytes(path)
  # No Tags element (12 54 C3 67) and no DateUTC (44 61) in the stream header.
  header <- paste(format(as.hexmode(as.integer(bytes[1:300])), width = 2), collapse = "")
  expect_false(grepl("1254c367", header))
  info <- kest_info(path)
  expect_false(info$signed)
  expect_identical(info$metadata, list())
  expect_identical(info$times, (0:3) / 25)
  expect_identical(kest_read(path), frames)
})

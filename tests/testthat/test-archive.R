test_that("each accepted form of frames lands in the file as given", {
  skip_without_readers("ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  height <- 5
  width <- 7
  expected <- test_sequence(height, width, 8)
  expected[1, 1, 1] <- 0L
  expected[5, 7, 8] <- 65535L

  archive <- kest_open(path, width, height, fps = 10)
  batches <- list(
    expected[, , 1],                                   # integer matrix
    expected[, , 2:3, drop = FALSE],                   # integer array
    array(as.double(expected[, , 4]), c(height, width)),  # double matrix
    array(as.double(expected[, , 5:6]), c(height, width, 2)),  # double array
    frames_to_bytes(expected[, , 7, drop = FALSE]),    # raw, one frame
    structure(frames_to_bytes(expected[, , 8, drop = FALSE]), dim = c(2L, 35L))
  )
  counts <- vapply(batches, function(b) kest_write(archive, b), numeric(1))
  expect_identical(counts, c(1, 3, 4, 6, 7, 8))
  expect_identical(kest_write(archive, array(0L, c(height, width, 0))), 8)
  expect_identical(kest_write(archive, raw()), 8)
  expect_invisible(kest_write(archive, raw()))
  expect_identical(kest_close(archive), 8)

  expect_identical(decoded_frames(path, height, width), expected)
})

test_that("refused frames name the problem and write nothing", {
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 4, height = 3)
  withr::defer(kest_abort(archive))
  good <- array(1L, c(3, 4, 2))
  refused <- list(
    list(array(TRUE, c(3, 4, 1)), "`frames` must be an integer or double array [height, width, n], a matrix [height, width], or a raw vector of gray16le frames, not a logical array with dim [3, 4, 1]."),
    list(1:12, "not an integer vector of length 12."),
    list(array(1L, c(3, 4, 1, 1, 1, 1)), "not an integer array with dim [3, 4, 1, 1, 1, 1]."),
    list(data.frame(a = 1:3), "not a list of length 1."),
    list(array(1L, c(4, 3, 1)), "`frames` holds 3x4 frames (width x height, from dim [4, 3, 1]), but the archive takes 4x3 frames, that is dim [3, 4, n]."),
    list(matrix(1L, 3, 5), "`frames` holds 5x3 frames"),
    list(replace(good, 20, -1L), "`frames` must hold whole numbers in 0..65535; element [2, 3, 2] is -1 (1 of 24 samples are outside)."),
    list(replace(good, 13, 70000L), "element [1, 1, 2] is 70000"),
    list(replace(good, 5, NA), "element [2, 2, 1] is NA"),
    list(replace(good * 1.0, 2, 0.5), "element [2, 1, 1] is 0.5"),
    list(as.raw(1:25), "`frames` is a raw vector of 25 bytes, not a whole number of 4x3 gray16le frames of 24 bytes each.")
  )
  for (case in refused) {
    expect_error(kest_write(archive, case[[1]]), case[[2]], fixed = TRUE)
  }
  expect_identical(archive$frames, 0)
  expect_identical(archive$state, "open")
  expect_identical(kest_write(archive, good), 2)
})

test_that("open refuses bad arguments before any file is made", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "refused.mkv")
  refused <- list(
    list(list(width = 0, height = 8), "`width` must be a single positive whole number, not 0 (double)."),
    list(list(width = 8, height = 2.5), "`height` must be a single positive whole number"),
    list(list(width = 8, height = 8, fps = 0), "`fps` must be a single positive number, not 0 (double)."),
    list(list(width = 8, height = 8, fps = NA), "`fps` must be a single positive number, not NA (logical)."),
    list(list(width = 8, height = 8, slices = c(9, 1)), "at most 8 columns and 8 rows for a 8x8 frame, not c(9, 1)"),
    list(list(width = 8, height = 8, slices = 2), "`slices` must be NULL or two positive whole numbers"),
    list(list(width = 8, height = 8, context_model = 2), "`context_model` must be 0 (small context set) or 1"),
    list(list(width = 8, height = 8, backend = "CPU"), "`backend` must be one of \"cpu\", \"vulkan\", not \"CPU\" (character)."),
    list(list(width = 8, height = 8, backend = "vulkan"), "KEST was built without the FFV1 GPU path (needs Vulkan and glslc)"),
    list(list(width = 8, height = 8, attachment = file.path(folder, "none.xml")), "is not a file."),
    list(list(width = 8, height = 8, attachment = folder), "is not a file."),
    list(list(width = 8, height = 8, attachment = list(name = "a.txt")), "`attachment` must be NULL, the path of a file, or a list with `name`, `data` and optionally `mime`, not a list of length 1."),
    list(list(width = 8, height = 8, attachment = 42), "not 42 (double)."),
    list(list(width = 8, height = 8, attachment = list(name = "a.txt", data = "text")), "`attachment$data` must be a raw vector (for text, charToRaw(text)), not \"text\" (character)."),
    list(list(width = 8, height = 8, attachment = list(name = NA_character_, data = raw(1))), "`attachment$name` must be a single non-empty string"),
    list(list(width = 8, height = 8, attachment = list(name = "a", data = raw(1), mime = 1)), "`attachment$mime` must be a single non-empty string")
  )
  for (case in refused) {
    expect_error(do.call(kest_open, c(list(path), case[[1]])), case[[2]],
                 fixed = TRUE)
    expect_false(file.exists(path))
  }
  expect_error(kest_open(file.path(folder, "missing", "a.mkv"), 8, 8),
               "`path` must name a file in an existing folder", fixed = TRUE)
  expect_error(kest_open(folder, 8, 8), "is a folder", fixed = TRUE)
})

test_that("an archive ends exactly once", {
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 6, height = 4, fps = 12.5)
  kest_write(archive, array(7L, c(4, 6, 3)))
  expect_identical(kest_close(archive), 3)

  expect_error(kest_write(archive, array(7L, c(4, 6, 1))),
               "`archive` is closed; open a new archive with kest_open().",
               fixed = TRUE)
  expect_error(kest_close(archive), "`archive` is closed", fixed = TRUE)
  expect_null(kest_abort(archive))
  expect_identical(archive$state, "closed")
  expect_error(kest_write(list(), raw()),
               "`archive` must be an archive made by kest_open(), not a list of length 0.",
               fixed = TRUE)
  expect_error(kest_abort(NULL), "`archive` must be an archive made by kest_open(), not NULL.",
               fixed = TRUE)
})

test_that("closing an archive without frames fails and leaves no file", {
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 6, height = 4)
  expect_true(file.exists(path))
  expect_error(kest_close(archive), "MKV writer: no frames written", fixed = TRUE,
               class = "kest_error_argument")
  expect_false(file.exists(path))
  expect_identical(archive$state, "closed")
})

test_that("abort leaves the frames written so far but no cues", {
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 6, height = 4)
  kest_write(archive, array(9L, c(4, 6, 3)))
  expect_invisible(kest_abort(archive))
  expect_identical(archive$state, "aborted")
  expect_error(kest_write(archive, raw()), "`archive` is aborted", fixed = TRUE)
  expect_null(kest_abort(archive))

  bytes <- read_file_bytes(path)
  expect_length(ebml_simple_blocks(bytes), 3)
  top <- ebml_children(bytes)
  segment <- top[top$id == "18538067", ]
  segment_ids <- ebml_children(bytes, segment$data, segment$data + segment$size - 1)$id
  expect_false("1c53bb6b" %in% segment_ids)
})

test_that("slice too large for one slice: earlier frames stay, the archive stays usable", {
  # Full-range noise codes to more than 2 bytes a sample, so a 3000 x 3000
  # frame in a single slice passes the 16 MiB a slice may hold; the automatic
  # grid cuts the same frame into slices that fit.
  skip_without_readers("ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  side <- 3000
  noise <- test_sequence(side, side, 1)
  archive <- kest_open(path, width = side, height = side, slices = c(1, 1))
  batch <- array(c(integer(side * side), noise), c(side, side, 2))
  expect_error(kest_write(archive, batch),
               "FFV1: slice larger than 16 MiB, use more slices", fixed = TRUE)
  expect_identical(archive$frames, 1)
  expect_identical(archive$state, "open")
  expect_identical(kest_close(archive), 1)
  expect_identical(decoded_frames(path, side, side), batch[, , 1, drop = FALSE])

  archive <- kest_open(path, width = side, height = side, overwrite = TRUE)
  expect_identical(kest_write(archive, noise), 1)
  kest_close(archive)
  expect_identical(decoded_frames(path, side, side), noise)
})


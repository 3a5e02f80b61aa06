# The encoder's effort levels, chosen by kest_save() and kest_open()
# (R/archive.R): every level decodes bit for bit with ffmpeg and kest_read(),
# the levels below 3 pass MediaConch, and level 1 is the stream that was
# always written. Level 0 writes Golomb-Rice codes only of frames that every
# decoder reads alike, and says so otherwise.

effort_contents <- function() {
  set.seed(25)
  ramp <- outer(1:24, 1:20, function(y, x) 300L * y + 40L * x)
  list(
    flat = array(1234L, c(24, 20, 3)),
    smooth = array(as.vector(ramp) + rep(0:2, each = 480) * 7L, c(24, 20, 3)),
    noise = array(sample(0:65535, 24 * 20 * 3, replace = TRUE), c(24, 20, 3)),
    small = array(rpois(9 * 7 * 4, 900), c(9, 7, 4))
  )
}

test_that("every effort level decodes to the frames written, with ffmpeg and kest_read()", {
  skip_without_readers("ffmpeg", "mediaconch")
  folder <- withr::local_tempdir()
  contents <- effort_contents()
  for (name in names(contents)) {
    frames <- contents[[name]]
    sizes <- integer()
    for (effort in 0:3) {
      label <- sprintf("%s, effort %d", name, effort)
      path <- file.path(folder, sprintf("%s-%d.mkv", name, effort))
      # Full-range noise is too rough for Golomb-Rice codes that every
      # decoder reads alike: level 0 takes level 1's coder, and says so.
      if (effort == 0 && name == "noise") {
        expect_warning(kest_save(frames, path, fps = 10, effort = effort, progress = FALSE),
                       "codes this archive as effort 1 does", class = "kest_warning_effort")
      } else {
        kest_save(frames, path, fps = 10, effort = effort, progress = FALSE)
      }
      decoded <- ffmpeg_decode_gray16(path)
      expect_identical(decoded$messages, character(0), label = label)
      expect_identical(decoded$bytes, as_gray16le(lapply(seq_len(dim(frames)[3]), function(k) frames[, , k])),
                       label = label)
      expect_identical(kest_read(path), frames, label = label)
      expect_true(all(kest_verify(path, decode = TRUE)$ok), label = label)
      # Level 3's record carries starting states, which MediaConch 23.03
      # misreads (as it does in ffmpeg's two-pass files).
      if (effort < 3) {
        expect_identical(mediaconch_verdict(path)$verdict, "pass", label = label)
      }
      sizes[[effort + 1]] <- file.size(path)
    }
    # The default is level 1, byte for byte.
    default <- file.path(folder, sprintf("%s-default.mkv", name))
    kest_save(frames, default, fps = 10, progress = FALSE)
    expect_identical(tools::md5sum(default)[[1]], tools::md5sum(file.path(folder, sprintf("%s-1.mkv", name)))[[1]],
                     label = name)
  }
  expect_identical(tools::md5sum(file.path(folder, "noise-0.mkv"))[[1]],
                   tools::md5sum(file.path(folder, "noise-1.mkv"))[[1]])
  # What levels 2 and 3 are for: a flat frame's stream is smaller than at
  # level 1 (at these 24 x 20 frames the container is most of the file).
  for (effort in 2:3) {
    expect_lt(file.size(file.path(folder, sprintf("flat-%d.mkv", effort))),
              file.size(file.path(folder, "flat-1.mkv")))
  }
  # Level 3 codes full-range noise's long exponents on a chain of states:
  # 3,393 bytes against level 2's 3,748 (3,691 without the chain).
  expect_lt(file.size(file.path(folder, "noise-3.mkv")), 0.95 * file.size(file.path(folder, "noise-2.mkv")))
})

test_that("level 0 names the first frame too rough for codes read alike, once", {
  skip_without_readers("ffmpeg")
  path <- withr::local_tempfile(fileext = ".mkv")
  contents <- effort_contents()
  calm <- contents$smooth
  rough <- contents$noise
  archive <- kest_open(path, width = 20, height = 24, effort = 0)
  expect_no_warning(kest_write(archive, calm))
  expect_warning(kest_write(archive, rough[, , 1:2]),
                 "`effort` 0: frame 4 differs too much from sample to sample", class = "kest_warning_effort")
  expect_no_warning(kest_write(archive, rough[, , 3]))
  kest_close(archive)
  frames <- array(c(calm, rough), c(24, 20, 6))
  expect_identical(kest_read(path), frames)
  decoded <- ffmpeg_decode_gray16(path)
  expect_identical(decoded$bytes, as_gray16le(lapply(1:6, function(k) frames[, , k])))
})

test_that("a session learns from its first frame alike on any number of threads", {
  folder <- withr::local_tempdir()
  frames <- effort_contents()$smooth
  sums <- vapply(seq_len(most_threads()), function(threads) {
    path <- file.path(folder, sprintf("open-%d.mkv", threads))
    archive <- kest_open(path, width = 20, height = 24, slices = c(2, 2), effort = 3, threads = threads)
    kest_write(archive, frames[, , 1])
    kest_write(archive, frames[, , 2:3])
    kest_close(archive)
    expect_identical(kest_read(path), frames, label = threads)
    tools::md5sum(path)[[1]]
  }, "")
  expect_identical(unique(sums), sums[[1]])
})

test_that("an effort is a level from 0 to 2, chosen before the first frame", {
  path <- withr::local_tempfile(fileext = ".mkv")
  for (value in list(4, -1, 1.5, NA, "2", c(1, 2))) {
    expect_error(kest_open(path, width = 4, height = 4, effort = value, overwrite = TRUE),
                 "`effort` must be 0, 1, 2 or 3", class = "kest_error_argument")
  }
  expect_false(file.exists(path))
  archive <- kest_open(path, width = 4, height = 4, fixity = FALSE)
  kest_write(archive, array(1L, c(4, 4, 1)))
  expect_error(kest_call("R_kest_archive_effort", archive$session, 2L, 0),
               "the effort must be chosen before the first frame", class = "kest_error_argument")
  kest_close(archive)
})

# The slice grid: chosen from the frame size or given and checked (R/slices.R).

test_that("automatic slice grids stay under the slice limit and fit the frame", {
  expected <- list(
    list(c(1, 1), c(1L, 1L)), list(c(64, 48), c(1L, 1L)),
    list(c(511, 511), c(1L, 1L)), list(c(512, 512), c(2L, 2L)),
    list(c(2048, 2048), c(2L, 2L)), list(c(4096, 4096), c(2L, 2L)),
    list(c(4097, 4096), c(3L, 2L)), list(c(6000, 4000), c(3L, 2L)),
    list(c(2000, 100), c(2L, 1L)), list(c(100000, 3), c(49L, 1L)),
    list(c(300, 700), c(2L, 2L)), list(c(2000, 5000), c(3L, 3L)),
    list(c(2, 5000), c(2L, 3L)), list(c(1, 1e6), c(1L, 489L)),
    list(c(65536, 65536), c(32L, 32L))
  )
  for (case in expected) {
    expect_identical(choose_slice_grid(case[[1]][1], case[[1]][2]), case[[2]],
                     label = paste(case[[1]], collapse = "x"))
  }
  sizes <- expand.grid(width = c(1, 2, 3, 511, 512, 513, 2047, 2049, 4095,
                                 10000, 123457, 1e6),
                       height = c(1, 2, 700, 4096, 4097, 99999))
  for (i in seq_len(nrow(sizes))) {
    width <- sizes$width[[i]]
    height <- sizes$height[[i]]
    grid <- choose_slice_grid(width, height)
    largest_slice <- ceiling(width / grid[[1]]) * ceiling(height / grid[[2]])
    expect_lte(largest_slice, 4 * 1024 * 1024)
    expect_true(grid[[1]] <= width && grid[[2]] <= height)
    expect_true(grid[[1]] >= grid[[2]] || grid[[1]] == width)
    expect_identical(grid[[1]] >= 2L, width >= 2 && max(width, height) >= 512)
    expect_identical(grid[[2]] >= 2L, height >= 512)
  }
})

test_that("slices must be two whole numbers that fit the frame", {
  expect_identical(check_slices(c(2, 3), 64, 48, "slices"), c(2L, 3L))
  expect_identical(check_slices(c(64L, 48L), 64, 48, "slices"), c(64L, 48L))
  for (bad in list(4, c(0, 1), c(1.5, 2), c(NA, 2), c(2, 2, 2), "2x2")) {
    expect_error(check_slices(bad, 64, 48, "slices"),
                 "`slices` must be NULL or two positive whole numbers c(columns, rows)",
                 fixed = TRUE)
  }
  expect_error(check_slices(c(65, 1), 64, 48, "slices"),
               "at most 64 columns and 48 rows for a 64x48 frame, not c(65, 1)",
               fixed = TRUE)
  expect_error(check_slices(c(1, 49), 64, 48, "slices"), "not c(1, 49)",
               fixed = TRUE)
})

test_that("an archive opened without slices uses the automatic grid, which the readers accept", {
  skip_without_readers("ffmpeg", "mediaconch")
  path <- withr::local_tempfile(fileext = ".mkv")
  for (size in list(c(600, 520), c(300, 700))) {
    width <- size[[1]]
    height <- size[[2]]
    frames <- test_sequence(height, width, 2)
    archive <- kest_open(path, width = width, height = height, overwrite = TRUE)
    expect_identical(archive$slices, c(2L, 2L))
    expect_output(print(archive), "2 x 2 slices", fixed = TRUE)
    kest_write(archive, frames)
    kest_close(archive)
    expect_identical(decoded_frames(path, height, width), frames)
    expect_identical(mediaconch_verdict(path)$verdict, "pass")
  }
})

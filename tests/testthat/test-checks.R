test_that("count, rate, flag, choice and context checks accept good values", {
  expect_identical(check_count(3, "width"), 3L)
  expect_identical(check_count(.Machine$integer.max, "width"),
                   .Machine$integer.max)
  expect_identical(check_rate(23.976, "fps"), 23.976)
  expect_identical(check_rate(1L, "fps"), 1)
  expect_identical(check_context_model(1, "context_model"), 1L)
  expect_identical(check_choice("cpu", c("cpu", "vulkan"), "backend"), "cpu")
  expect_invisible(check_flag(FALSE, "progress"))
})

test_that("each check names the argument and what it expected", {
  refused <- list(
    list(quote(check_count(0, "width")), "`width` must be a single positive whole number, not 0 (double)."),
    list(quote(check_count(-3L, "width")), "`width` must be a single positive whole number, not -3 (integer)."),
    list(quote(check_count(2.5, "height")), "`height` must be a single positive whole number, not 2.5 (double)."),
    list(quote(check_count(NA_integer_, "height")), "`height` must be a single positive whole number, not NA (integer)."),
    list(quote(check_count(2^31, "height")), "`height` must be a single positive whole number"),
    list(quote(check_count("64", "width")), "`width` must be a single positive whole number, not \"64\" (character)."),
    list(quote(check_count(c(64, 48), "width")), "`width` must be a single positive whole number, not a double vector of length 2."),
    list(quote(check_rate(0, "fps")), "`fps` must be a single positive number, not 0 (double)."),
    list(quote(check_rate(-25, "fps")), "`fps` must be a single positive number"),
    list(quote(check_rate(Inf, "fps")), "`fps` must be a single positive number, not Inf (double)."),
    list(quote(check_rate(NULL, "fps")), "`fps` must be a single positive number, not NULL."),
    list(quote(check_rate(1e-10, "fps")), "`fps` must lie between 1e-9 and 1e9 frames per second, not 1e-10 (double)."),
    list(quote(check_rate(3e9, "fps")), "`fps` must lie between 1e-9 and 1e9 frames per second"),
    list(quote(check_flag(NA, "progress")), "`progress` must be TRUE or FALSE, not NA (logical)."),
    list(quote(check_flag("yes", "progress")), "`progress` must be TRUE or FALSE"),
    list(quote(check_string(NA_character_, "path")), "`path` must be a single non-empty string, not NA (character)."),
    list(quote(check_string("", "path")), "`path` must be a single non-empty string"),
    list(quote(check_string(c("a", "b"), "path")), "`path` must be a single non-empty string, not a character vector of length 2."),
    list(quote(check_choice("CPU", c("cpu", "vulkan"), "backend")), "`backend` must be one of \"cpu\", \"vulkan\", not \"CPU\" (character)."),
    list(quote(check_context_model(2, "context_model")), "`context_model` must be 0 (small context set) or 1 (large context set), not 2 (double).")
  )
  for (case in refused) {
    expect_error(eval(case[[1]]), case[[2]], fixed = TRUE)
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

test_that("the output path must lie in an existing folder and not be one", {
  folder <- withr::local_tempdir()
  expect_identical(check_output_path(file.path(folder, "a.mkv"), "path"),
                   file.path(folder, "a.mkv"))
  missing <- file.path(folder, "no-such-folder", "a.mkv")
  expect_error(check_output_path(missing, "path"),
               paste0("`path` must name a file in an existing folder; the folder \"",
                      dirname(missing), "\" does not exist."), fixed = TRUE)
  expect_error(check_output_path(folder, "path"), "is a folder", fixed = TRUE)
})

test_that("gray16 values pass from 0 to 65535, as integers or whole doubles", {
  expect_silent(check_gray16_values(array(c(0L, 65535L), c(1, 2, 1)), "frames"))
  expect_silent(check_gray16_values(matrix(c(0, 65535, 12), 1), "frames"))
  expect_silent(check_gray16_values(array(integer(), c(2, 2, 0)), "frames"))
})

test_that("a bad sample is reported by its position in the whole sequence", {
  frames <- array(5L, c(3, 4, 2))
  cases <- list(
    list(-1L, "is -1"), list(65536L, "is 65536"), list(NA_integer_, "is NA"),
    list(2.5, "is 2.5"), list(NaN, "is NA"), list(-Inf, "is -Inf"),
    list(1e10, "is 1e+10")
  )
  for (case in cases) {
    bad <- frames
    bad[2, 3, 2] <- case[[1]]
    expect_error(check_gray16_values(bad, "frames"),
                 paste0("`frames` must hold whole numbers in 0..65535; element [2, 3, 2] ",
                        case[[2]], " (1 of 24 samples are outside)."),
                 fixed = TRUE)
  }
  # A chunk that starts at frame 41 of the caller's array.
  bad <- frames
  bad[1, 4, 1] <- 70000L
  bad[3, 1, 2] <- -5L
  expect_error(check_gray16_values(bad, "frames", first_frame = 41L),
               "element [1, 4, 41] is 70000 (2 of 24 samples are outside)",
               fixed = TRUE)
  expect_error(check_gray16_values(matrix(c(1, -2), 1), "frames[[3]]"),
               "`frames[[3]]` must hold whole numbers in 0..65535; element [1, 2] is -2",
               fixed = TRUE)
})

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


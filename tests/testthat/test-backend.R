test_that("this build encodes on the CPU whatever backend is asked for", {
  for (wanted in c("auto", "cpu", "vulkan")) {
    expect_identical(kest_backend(wanted), "cpu")
  }
  expect_identical(kest_backend(), "cpu")
  expect_false(kest_vulkan_available())
  expect_error(kest_backend("gpu"),
               "`backend` must be one of \"auto\", \"cpu\", \"vulkan\", not \"gpu\" (character).",
               fixed = TRUE)
})

test_that("the self-check passes and says so, check by check", {
  shown <- testthat::capture_messages(result <- withVisible(kest_selftest()))
  expect_false(result$visible)
  expect_true(result$value)
  checks <- attr(result$value, "checks")
  expect_identical(checks$check, c("range coder round trip", "container write"))
  expect_identical(checks$passed, c(TRUE, TRUE))
  expect_match(shown[[1]], "range coder round trip: passed, 100000 operations decoded unchanged from [0-9]+ bytes")
  expect_match(shown[[2]], "container write: passed, 10 frames written and the file finished \\([0-9]+ bytes\\)")
  expect_length(shown, 2)
})

test_that("the self-check follows R's seed, can be quiet, and leaves no file", {
  before <- list.files(tempdir(), pattern = "^kest-selftest-")
  first <- withr::with_seed(7, kest_selftest(operations = 5000, quiet = TRUE))
  second <- withr::with_seed(7, kest_selftest(operations = 5000, quiet = TRUE))
  expect_identical(attr(first, "checks")$result, attr(second, "checks")$result)
  expect_silent(kest_selftest(operations = 10, quiet = TRUE))
  expect_identical(list.files(tempdir(), pattern = "^kest-selftest-"), before)
  expect_error(kest_selftest(operations = 0),
               "`operations` must be a single positive whole number", fixed = TRUE)
  expect_error(kest_selftest(quiet = "no"), "`quiet` must be TRUE or FALSE",
               fixed = TRUE)
})

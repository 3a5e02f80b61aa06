# Frames and their samples, checked in the caller's terms (R/frames.R).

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

test_that("negative samples that fit as signed ones lead to `signed = TRUE`", {
  hint <- "kept by an archive opened with `signed = TRUE`"
  # Whether the hint is given: only where every bad sample is a whole number
  # from -32768 on and nothing is above 32767, as a signed archive takes them.
  cases <- list(
    list(c(-1024, 5, 9), TRUE), list(c(-32768L, 32767L, 0L), TRUE),
    list(c(-1024, 2.5), FALSE), list(c(-1024, NA), FALSE), list(c(-40000, 5), FALSE),
    list(c(-1, 40000), FALSE), list(c(70000, 5), FALSE)
  )
  for (case in cases) {
    message <- tryCatch(check_gray16_values(matrix(case[[1]], 1), "frames"), error = conditionMessage)
    expect_identical(grepl(hint, message, fixed = TRUE), case[[2]], info = deparse(case[[1]]))
  }
  signed <- tryCatch(check_gray16_values(matrix(c(-40000, 5), 1), "frames", signed = TRUE),
                     error = conditionMessage)
  expect_match(signed, "in -32768..32767; element [1, 1] is -40000 (1 of 2 samples are outside).", fixed = TRUE)
  expect_false(grepl(hint, signed, fixed = TRUE))
})

test_that("a bad sample mid-batch refuses the whole kest_write() call, as the help says", {
  path <- file.path(withr::local_tempdir(), "a.mkv")
  archive <- kest_open(path, 4, 3, fixity = FALSE)
  on.exit(if (archive$state == "open") kest_abort(archive), add = TRUE)
  kest_write(archive, array(1L, c(3, 4, 2)))
  batch <- array(rep(1:8, each = 12), c(3, 4, 8))
  for (bad in list(-1L, 2.5, NA_integer_)) {
    wrong <- batch
    wrong[2, 2, 5] <- bad
    expect_error(kest_write(archive, wrong), "element [2, 2, 5]", fixed = TRUE, class = "kest_error_argument")
    # No frame of the call went in; the archive stays open for the batch
    # corrected.
    expect_identical(archive$frames, 2)
    expect_identical(archive$state, "open")
  }
  expect_identical(kest_write(archive, batch), 10)
  expect_identical(kest_close(archive), 10)
  expect_identical(kest_read(path), array(c(rep(1L, 24), batch), c(3, 4, 10)))
  # The help says so; it once said the frames before the bad one were kept.
  help_text <- gsub("\\s+", " ", paste(as.character(tools::Rd_db("KEST")[["kest_open.Rd"]]), collapse = ""))
  expect_match(help_text, "A bad sample (out of range, \\code{NA} or not whole) refuses the whole call",
               fixed = TRUE)
})

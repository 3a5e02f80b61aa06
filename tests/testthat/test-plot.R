# kest_plot() draws into a PNG file, which is read back: the colour at the
# centre of each sample's square must be the colour of its value.

# Draws `draw()` into a PNG of `width` x `height` pixels; returns what it
# returned and the picture, an array [row, column, channel] in 0..1.
drawn <- function(draw, width = 320, height = 240) {
  skip_if_not_installed("png")
  skip_if_not(capabilities("png"), "this R has no png() device")
  file <- withr::local_tempfile(fileext = ".png")
  grDevices::png(file, width = width, height = height)
  out <- tryCatch(draw(), finally = grDevices::dev.off())
  list(out = out, picture = png::readPNG(file))
}

# The colour at normalised device coordinates (x, y), as 0..255 integers.
colour_at <- function(picture, x, y) {
  row <- floor((1 - y) * dim(picture)[[1]]) + 1
  column <- floor(x * dim(picture)[[2]]) + 1
  as.integer(round(picture[row, column, 1:3] * 255))
}

# The centre of sample [y, x] of a `height` x `width` frame drawn in `panel`.
sample_centre <- function(panel, y, x, height, width) {
  c(panel$left + (x - 0.5) / width * (panel$right - panel$left),
    panel$top - (y - 0.5) / height * (panel$top - panel$bottom))
}

rgb_of <- function(colour) as.vector(grDevices::col2rgb(colour))

test_that("each sample is drawn in the colour of its value, row 1 at the top, column 1 at the left", {
  # 48 distinct values in a 6 x 8 frame, so that a transposed, flipped or
  # shifted picture shows other colours; 8 colours over 8..40, so that the
  # values below 8 take the first one and those from 40 up the last.
  set.seed(21)
  frame <- matrix(sample(0:47), 6, 8)
  col <- grDevices::rainbow(8)
  result <- drawn(function() kest_plot(frame, range = c(8, 40), col = col, scale = FALSE))
  panel <- result$out$panels
  expect_identical(nrow(panel), 1L)
  expect_null(result$out$scale)
  # Samples are squares: the image has the frame's proportions.
  pixels <- c((panel$right - panel$left) * 320, (panel$top - panel$bottom) * 240)
  expect_equal(pixels[[1]] / pixels[[2]], 8 / 6, tolerance = 0.02)
  for (y in 1:6) for (x in 1:8) {
    at <- sample_centre(panel, y, x, 6, 8)
    expected <- col[[min(max((frame[y, x] - 8) %/% 4 + 1, 1), 8)]]
    expect_identical(colour_at(result$picture, at[[1]], at[[2]]), rgb_of(expected),
                     label = sprintf("sample [%d, %d] = %d", y, x, frame[y, x]))
  }
})

test_that("the display range comes from percentiles, so hot pixels do not wash the frame out", {
  # A dim frame, 1000..1999, with three hot pixels at 65535.
  set.seed(22)
  frame <- matrix(1000 + sample(0:999, 60 * 80, replace = TRUE), 60, 80)
  frame[c(3, 70, 500)] <- 65535
  col <- grDevices::gray(0:255 / 255)
  cases <- list(
    percentiles = list(range = NULL, dim_sample = "dark", bright_sample = "light"),
    # The full 16-bit range, given: the frame is all but black.
    full = list(range = c(0, 65535), dim_sample = "dark", bright_sample = "dark"))
  for (name in names(cases)) {
    case <- cases[[name]]
    result <- drawn(function() kest_plot(frame, range = case$range, col = col, scale = FALSE))
    cases[[name]]$used <- result$out$range
    panel <- result$out$panels
    brightness <- function(y, x) {
      at <- sample_centre(panel, y, x, 60, 80)
      mean(colour_at(result$picture, at[[1]], at[[2]])) / 255
    }
    lowest <- arrayInd(which.min(frame), dim(frame))
    highest <- arrayInd(which.max(ifelse(frame < 65535, frame, 0)), dim(frame))
    tone <- function(b) if (b < 0.15) "dark" else if (b > 0.85) "light" else "middle"
    expect_identical(tone(brightness(lowest[1], lowest[2])), case$dim_sample, label = name)
    expect_identical(tone(brightness(highest[1], highest[2])), case$bright_sample, label = name)
    # A hot pixel takes the last colour.
    hot <- arrayInd(3, dim(frame))
    expect_gt(brightness(hot[1], hot[2]), 0.99)
  }
  expect_gte(cases$percentiles$used[[1]], 1000)
  expect_lte(cases$percentiles$used[[2]], 1999)
  expect_identical(cases$full$used, c(0, 65535))
  # Other percentiles widen the range. The device is too small for R's
  # default margins: kest_plot failed there when it set every graphical
  # parameter back; it restores the margins it changed.
  wide <- drawn(function() {
    before <- graphics::par("mar")
    out <- kest_plot(frame, probs = c(0, 1), scale = FALSE)
    expect_identical(graphics::par("mar"), before)
    out
  }, 80, 80)$out$range
  expect_identical(wide, c(1000, 65535))
})

test_that("a contact sheet shows the frames asked for, read from the archive, row by row", {
  # Signed frames, each flat at its own value.
  values <- c(-300L, -100L, 100L, 300L, 500L)
  frames <- array(rep(values, each = 12 * 16), c(12, 16, 5))
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(frames, path, progress = FALSE)
  col <- grDevices::hcl.colors(10)
  asked <- c(5, 2, 4)
  result <- drawn(function() kest_plot(path, frames = asked, range = c(-400, 600), col = col, ncol = 2))
  panels <- result$out$panels
  expect_identical(panels$frame, as.integer(asked))
  expect_identical(result$out$frames, as.integer(asked))
  # Row by row: the second frame right of the first, the third below it.
  expect_gt(panels$left[[2]], panels$right[[1]])
  expect_lt(panels$top[[3]], panels$bottom[[1]])
  expect_equal(panels$left[[3]], panels$left[[1]])
  for (i in seq_along(asked)) {
    centre <- sample_centre(panels[i, ], 6, 8, 12, 16)
    expected <- col[[(values[[asked[[i]]]] + 400) %/% 100 + 1]]
    expect_identical(colour_at(result$picture, centre[[1]], centre[[2]]), rgb_of(expected),
                     label = sprintf("frame %d", asked[[i]]))
  }
  # The colour scale beside them: the first colour at the bottom, the last
  # at the top, in order.
  scale <- result$out$scale
  expect_gt(scale[["left"]], max(panels$right))
  middle <- (scale[["left"]] + scale[["right"]]) / 2
  steps <- (seq_along(col) - 0.5) / length(col)
  seen <- vapply(steps, function(s) {
    rgb <- colour_at(result$picture, middle, scale[["bottom"]] + s * (scale[["top"]] - scale[["bottom"]]))
    which(vapply(col, function(colour) identical(rgb, rgb_of(colour)), TRUE))[1]
  }, 1L)
  expect_identical(seen, seq_along(col))
})

test_that("plot() of an archive draws what kest_plot() of its file draws", {
  set.seed(23)
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 20, height = 10, fps = 5)
  kest_write(archive, array(sample(0:4000, 20 * 10 * 3, replace = TRUE), c(10, 20, 3)))
  kest_close(archive)
  by_method <- drawn(function() plot(archive, frames = 2:3))
  by_path <- drawn(function() kest_plot(path, frames = 2:3))
  expect_identical(by_method$picture, by_path$picture)
  other <- drawn(function() kest_plot(path, frames = c(1, 3)))
  expect_false(identical(other$picture, by_path$picture))
})

test_that("kest_plot refuses what it cannot draw, naming the argument and what it takes", {
  frame <- matrix(1:12, 3, 4)
  cases <- list(
    list(call = quote(kest_plot(frame, frames = 2)), message = "`frames` must be frame numbers from 1 to 1"),
    list(call = quote(kest_plot(frame, frames = integer())), message = "`frames` must name at least one frame"),
    list(call = quote(kest_plot(frame, range = c(5, 5))), message = "`range` must be NULL or two finite numbers, low then high"),
    list(call = quote(kest_plot(frame, probs = c(0.9, 0.1))), message = "`probs` must be two probabilities from 0 to 1"),
    list(call = quote(kest_plot(frame, col = "no-such-colour")), message = "`col` must be at least two colours"),
    list(call = quote(kest_plot(frame, col = c("red", "nonsense"))), message = "`col` must be at least two colours"),
    list(call = quote(kest_plot(frame, ncol = 0)), message = "`ncol` must be a single positive whole number"),
    list(call = quote(kest_plot(frame, main = c("a", "b"))), message = "`main` must be NULL or one string per frame (1)"),
    list(call = quote(kest_plot(letters)), message = "`x` must be the path of an archive, an archive from kest_open(), or a numeric matrix"),
    list(call = quote(kest_plot(1:10)), message = "`x` must be the path of an archive"))
  for (case in cases) {
    expect_error(eval(case$call), case$message, fixed = TRUE, class = "kest_error_argument",
                 label = deparse(case$call))
  }
  expect_error(kest_plot(tempfile(fileext = ".mkv")), "`x` must name an existing file",
               class = "kest_error_argument")
})

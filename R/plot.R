#' Look at frames
#'
#' Draws one frame, or a contact sheet of several, of an archive or of an
#' array of frames, in base graphics, with a colour scale beside them.
#' `plot()` of an archive opened by [kest_open()] does the same.
#'
#' Sixteen-bit samples rarely fill 0..65535: a camera's frames often lie
#' within a few hundred levels, with a few hot pixels far above. So the
#' colours span a display range taken from percentiles of the samples shown
#' (by default the 0.1th and the 99.9th), the same range for every frame of a
#' contact sheet so that they compare; samples below it take the first
#' colour, samples above it the last. Give `range` to fix it instead.
#'
#' Row 1 of a frame is drawn at the top, column 1 at the left, one sample a
#' square. Frames larger than 1024 samples a side are drawn from every
#' k-th sample and row, so that a contact sheet of large frames stays
#' quick; give `frames` one at a time to see such a frame whole, or read it
#' with [kest_read()] and crop it.
#'
#' @param x The path of an archive, an archive opened by [kest_open()], or
#'   frames: a numeric matrix `[height, width]` or an array `[height, width,
#'   ...]`, such as [kest_read()] gives (dimensions past the second count
#'   frames one after the other, as in [kest_save()]).
#' @param frames The numbers of the frames to draw, 1-based; one draws that
#'   frame, several draw a contact sheet in their order. Only those frames
#'   are read from an archive.
#' @param range `NULL` (the default) for the display range from `probs`, or
#'   two numbers, the sample values of the first and the last colour.
#' @param probs Two probabilities from 0 to 1: the percentiles of the shown
#'   samples that set the display range when `range` is `NULL`.
#' @param col The colours from the lowest to the highest sample value, at
#'   least two: by default 256 grays from black to white, evenly spaced;
#'   `grDevices::hcl.colors(256)` gives viridis.
#' @param ncol The number of columns of a contact sheet; `NULL` for a
#'   layout about as wide as it is high.
#' @param scale `TRUE` (the default) draws the colour scale, with the
#'   sample values it stands for, to the right of the frames.
#' @param main Titles of the frames: `NULL` for "frame k", or one string
#'   per frame (`""` for none).
#' @param ... For `plot()`: the arguments of `kest_plot()`.
#' @return Invisibly, a list with `frames` (the frame numbers drawn),
#'   `range` (the display range used), `panels` (a data frame with the
#'   `frame` and the `left`, `right`, `bottom` and `top` of its image, in
#'   the device's normalised coordinates, 0 to 1 from the bottom left: to
#'   place annotations) and `scale` (the same four sides of the colour
#'   scale, or `NULL`).
#' @seealso [kest_read()] to get the frames as an array.
#' @examples
#' frames <- array(0L, c(48, 64, 4))
#' for (k in 1:4) {
#'   frames[, , k] <- round(outer(1:48, 1:64, function(y, x) 200 + 20 * k * sin(x / 6) * cos(y / 8)))
#' }
#' frames[10, 10, 1] <- 60000L   # a hot pixel: the percentiles ignore it
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, progress = FALSE)
#' kest_plot(path)                           # frame 1
#' kest_plot(path, frames = 1:4)             # a contact sheet
#' kest_plot(frames, frames = 2, range = c(150, 300), col = grDevices::hcl.colors(64))
#' unlink(c(path, paste0(path, ".framemd5")))
#' @export
kest_plot <- function(x, frames = 1, range = NULL, probs = c(0.001, 0.999),
                      col = grDevices::gray(0:255 / 255),
                      ncol = NULL, scale = TRUE, main = NULL) {
  frames <- check_frame_numbers(frames, "frames")
  if (!length(frames)) stop_arg("`frames` must name at least one frame, not an empty vector.")
  check_display_range(range, "range")
  check_probs(probs, "probs")
  check_colours(col, "col")
  if (!is.null(ncol)) ncol <- check_count(ncol, "ncol")
  check_flag(scale, "scale")
  if (!is.null(main) && (!is.character(main) || length(main) != length(frames))) {
    stop_arg("`main` must be NULL or one string per frame (", length(frames), "), not ",
             describe_value(main), ".")
  }
  stack <- frames_to_plot(x, frames, "x")
  shown <- decimate(stack, max_drawn_side)
  if (is.null(range)) range <- percentile_range(shown, probs)
  sheet <- draw_contact_sheet(shown, range, col, frames, ncol, scale,
                              main %||% paste("frame", frames))
  invisible(c(list(frames = frames, range = range), sheet))
}

#' @rdname kest_plot
#' @export
plot.kest_archive <- function(x, ...) {
  kest_plot(x, ...)
}

# Frames larger than this, a side, are drawn from every k-th sample: a
# device shows no more, and a contact sheet of 16 frames of 2048 x 2048
# would otherwise need half a gigabyte of colour strings.
max_drawn_side <- 1024L

# The frames asked for, as a numeric array [height, width, n].
frames_to_plot <- function(x, frames, arg) {
  if (inherits(x, "kest_archive")) x <- x$path
  if (is.character(x) && length(x) == 1) {
    return(kest_read(check_input_path(x, arg), frames = frames, progress = FALSE))
  }
  if (!is.numeric(x) || is.object(x) || length(dim(x)) < 2 || any(dim(x) == 0)) {
    stop_arg("`", arg, "` must be the path of an archive, an archive from kest_open(), ",
             "or a numeric matrix or array [height, width, ...] of frames, not ",
             describe_value(x), ".")
  }
  shape <- dim(x)
  count <- prod(shape[-(1:2)])
  if (any(frames > count)) {
    stop_arg("`frames` must be frame numbers from 1 to ", count, " for `", arg, "` (",
             count, if (count == 1) " frame" else " frames", "), not ",
             frames[frames > count][[1]], ".")
  }
  dim(x) <- c(shape[1:2], count)
  x[, , frames, drop = FALSE]
}

decimate <- function(stack, max_side) {
  step <- ceiling(max(dim(stack)[1:2]) / max_side)
  if (step <= 1) return(stack)
  stack[seq(1, dim(stack)[[1]], by = step), seq(1, dim(stack)[[2]], by = step), , drop = FALSE]
}

# The samples at the two percentiles (the sample at or above each share of
# the sorted samples), from at most a million samples taken at a regular
# stride; a flat picture gets a range one level wide.
percentile_range <- function(stack, probs) {
  samples <- as.vector(stack)
  if (length(samples) > 1e6) samples <- samples[seq(1, length(samples), length.out = 1e6)]
  bounds <- stats::quantile(samples, probs, type = 1, names = FALSE, na.rm = TRUE)
  if (bounds[[2]] <= bounds[[1]]) bounds[[2]] <- bounds[[1]] + 1
  as.double(bounds)
}

# Colour numbers 1..levels for the samples: `range` spread evenly over the
# levels, what lies outside it clamped to the ends.
colour_index <- function(samples, range, levels) {
  at <- floor((samples - range[[1]]) / (range[[2]] - range[[1]]) * levels) + 1
  pmin(pmax(at, 1), levels)
}

# Draws the frames in a grid, row by row, and the colour scale in a column
# to their right; returns where each image and the scale went.
draw_contact_sheet <- function(stack, range, col, frames, ncol, scale, titles) {
  count <- dim(stack)[[3]]
  ncol <- min(ncol %||% ceiling(sqrt(count)), count)
  nrow <- ceiling(count / ncol)
  cells <- matrix(seq_len(nrow * ncol), nrow, ncol, byrow = TRUE)
  widths <- rep(1, ncol)
  if (scale) {
    cells <- cbind(cells, nrow * ncol + 1)
    widths <- c(widths, graphics::lcm(2.5))
  }
  # Only what is changed is restored: setting every parameter back fails on
  # a small device, whose old plot size no longer fits.
  old_mar <- graphics::par("mar")
  on.exit({
    graphics::layout(1)
    graphics::par(mar = old_mar)
  })
  graphics::layout(cells, widths = widths)
  titled <- any(nzchar(titles))
  panels <- data.frame(frame = frames, left = NA_real_, right = NA_real_, bottom = NA_real_,
                       top = NA_real_)
  for (k in seq_len(nrow * ncol)) {
    graphics::par(mar = c(0.3, 0.3, if (titled) 1.5 else 0.3, 0.3))
    if (k > count) {
      graphics::plot.new()
      next
    }
    panels[k, -1] <- draw_frame(stack[, , k], range, col, titles[[k]])
  }
  sides <- if (scale) draw_colour_scale(range, col, c(min(panels$bottom), max(panels$top))) else NULL
  list(panels = panels, scale = sides)
}

# One frame, one sample a square, row 1 at the top. Returns the image's
# sides in normalised device coordinates.
draw_frame <- function(frame, range, col, title) {
  height <- nrow(frame)
  width <- ncol(frame)
  graphics::plot.new()
  graphics::plot.window(xlim = c(0, width), ylim = c(0, height), xaxs = "i", yaxs = "i", asp = 1)
  colours <- matrix(col[colour_index(frame, range, length(col))], height, width)
  graphics::rasterImage(grDevices::as.raster(colours), 0, 0, width, height, interpolate = FALSE)
  if (nzchar(title)) graphics::text(width / 2, height, title, pos = 3, xpd = NA, cex = 0.9)
  ndc_sides(c(0, width), c(0, height))
}

# The scale: the colours from bottom (the range's low end) to top, with the
# sample values on an axis to its right; it spans the height of the images,
# `span` (bottom and top, normalised device coordinates).
draw_colour_scale <- function(range, col, span) {
  graphics::par(mar = c(0, 0.3, 0, 3.5))
  graphics::plot.new()
  figure <- graphics::par("fig")
  within <- (span - figure[[3]]) / (figure[[4]] - figure[[3]])
  graphics::par(plt = c(graphics::par("plt")[1:2], within))
  graphics::plot.window(xlim = c(0, 1), ylim = range, xaxs = "i", yaxs = "i")
  bar <- grDevices::as.raster(matrix(rev(col), ncol = 1))
  graphics::rasterImage(bar, 0, range[[1]], 1, range[[2]], interpolate = FALSE)
  graphics::box()
  graphics::axis(4, las = 1, cex.axis = 0.8)
  ndc_sides(c(0, 1), range)
}

ndc_sides <- function(x, y) {
  xs <- graphics::grconvertX(x, "user", "ndc")
  ys <- graphics::grconvertY(y, "user", "ndc")
  c(left = xs[[1]], right = xs[[2]], bottom = ys[[1]], top = ys[[2]])
}

check_display_range <- function(x, arg) {
  if (is.null(x)) return(invisible(x))
  ok <- is.numeric(x) && length(x) == 2 && !anyNA(x) && all(is.finite(x)) && x[[1]] < x[[2]]
  if (!ok) {
    stop_arg("`", arg, "` must be NULL or two finite numbers, low then high (such as ",
             "c(100, 4000)), not ", describe_value(x), ".")
  }
  invisible(x)
}

check_probs <- function(x, arg) {
  ok <- is.numeric(x) && length(x) == 2 && !anyNA(x) && all(x >= 0 & x <= 1) && x[[1]] < x[[2]]
  if (!ok) {
    stop_arg("`", arg, "` must be two probabilities from 0 to 1, low then high (such as ",
             "c(0.001, 0.999)), not ", describe_value(x), ".")
  }
  invisible(x)
}

check_colours <- function(x, arg) {
  valid <- is.character(x) && length(x) >= 2 && !anyNA(x) &&
    !inherits(try(grDevices::col2rgb(x), silent = TRUE), "try-error")
  if (!valid) {
    stop_arg("`", arg, "` must be at least two colours, names or \"#RRGGBB\" (such as ",
             "grDevices::gray.colors(256)), not ", describe_value(x), ".")
  }
  invisible(x)
}

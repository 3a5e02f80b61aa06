# The slice grid of an archive: chosen from the frame size, or given and
# checked against it.

# The largest slice side the automatic grid allows. A 2048 x 2048 slice
# reaches the 16 MiB a slice may hold only at 4 bytes a sample; full-range
# noise codes to about 2.3 bytes a sample (some 10 MB for such a slice).
max_slice_side <- 2048

# Sides from this length on are cut at least in two.
split_side_from <- 512

# The automatic slice grid, c(columns, rows). Each side gets enough cuts that
# no slice side exceeds `max_slice_side` (a slice spans at most
# ceiling(side / cuts) samples), and at least two from `split_side_from` on;
# the number of cuts never exceeds the side's length. MediaConch (23.03)
# checks a slice's row against the number of slice columns and fails grids
# with more rows than columns, which ffmpeg decodes exactly; more columns
# only make the slices smaller, so the columns are raised to the rows where
# the width allows.
choose_slice_grid <- function(width, height) {
  cuts <- function(side) {
    wanted <- max(ceiling(side / max_slice_side),
                  if (side >= split_side_from) 2 else 1)
    min(wanted, side)
  }
  rows <- cuts(height)
  columns <- min(max(cuts(width), rows), width)
  as.integer(c(columns, rows))
}

# `slices` is c(columns, rows): columns cut the width, rows cut the height.
check_slices <- function(x, width, height, arg) {
  ok <- is.numeric(x) && length(x) == 2 && !anyNA(x) && all(is.finite(x)) &&
    all(x == trunc(x)) && all(x >= 1)
  if (!ok) {
    stop_arg("`", arg, "` must be NULL or two positive whole numbers ",
             "c(columns, rows), not ", describe_value(x), ".")
  }
  if (x[[1]] > width || x[[2]] > height) {
    stop_arg("`", arg, "` must not cut the frame finer than one sample: ",
             "at most ", width, " columns and ", height, " rows for a ",
             width, "x", height, " frame, not c(", x[[1]], ", ", x[[2]], ").")
  }
  as.integer(x)
}

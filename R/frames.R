# Frames handed to kest_write() and kest_save(): their forms, their count,
# and the samples checked in the caller's terms when the library refuses
# a batch.

# Frames in one of the accepted forms: a raw vector, or an integer or double
# array [height, width, n] or matrix [height, width] of the archive's frame
# size, returned unchanged. Samples are checked by the write routine as it
# copies them.
as_gray16_frames <- function(frames, width, height, arg) {
  if (is.raw(frames)) {
    frame_bytes <- 2 * width * height
    if (length(frames) %% frame_bytes != 0) {
      stop_arg("`", arg, "` is a raw vector of ", length(frames), " bytes, ",
               "not a whole number of ", width, "x", height, " gray16le ",
               "frames of ", format(frame_bytes, scientific = FALSE),
               " bytes each.")
    }
    return(frames)
  }

  shape <- dim(frames)
  if (!(is.integer(frames) || is.double(frames)) || is.object(frames) ||
      !length(shape) %in% 2:5) {
    stop_arg("`", arg, "` must be an integer or double array [height, ",
             "width, n], a matrix [height, width], or a raw vector of ",
             "gray16le frames, not ", describe_value(frames), ".")
  }
  if (shape[[1]] != height || shape[[2]] != width) {
    stop_arg("`", arg, "` holds ", shape[[2]], "x", shape[[1]], " frames ",
             "(width x height, from dim [", paste(shape, collapse = ", "),
             "]), but the archive takes ", width, "x", height, " frames, ",
             "that is dim [", height, ", ", width, ", n].")
  }
  frames
}

# The number of frames in `frames` as as_gray16_frames() returns them; the
# frame size counts the bytes of raw frames.
frame_count_of <- function(frames, width = NULL, height = NULL) {
  if (is.raw(frames)) return(length(frames) / (2 * width * height))
  shape <- dim(frames)
  if (length(shape) == 2) 1 else prod(shape[-(1:2)])
}

# Frames `first` + 1 to `first` + `count` of an array, as an array.
batch_of <- function(frames, first, count) {
  shape <- dim(frames)
  if (is.null(count) || (first == 0 && count == frame_count_of(frames))) return(frames)
  frame_samples <- shape[[1]] * shape[[2]]
  array(frames[seq_len(count * frame_samples) + first * frame_samples],
        c(shape[1:2], count))
}

# Doubles all within 0..1, some with fractions, are most likely an image
# scaled to 0..1 on reading (as tiff::readTIFF() gives without `as.is =
# TRUE`): the stored integers are what an archive keeps.
looks_normalised <- function(x) {
  is.double(x) && !anyNA(x) && length(x) > 0 && min(x) >= 0 && max(x) <= 1 &&
    any(x != trunc(x))
}
normalised_hint <- paste0(
  " The values all lie in 0..1 with fractions: they look like an image ",
  "scaled to 0..1 on reading. Read the stored integers instead (for ",
  "example tiff::readTIFF(file, as.is = TRUE)).")

# Samples must be whole numbers in 0..65535, or -32768..32767 when `signed`.
# The fast path is a range test; the first offending element is looked up
# only when there is one, and named by its position in the caller's object
# (`first_frame` shifts the frame index of a chunk cut out of a larger
# array).
check_gray16_values <- function(x, arg, first_frame = 1L, signed = FALSE) {
  low <- if (signed) -32768 else 0
  high <- low + 65535
  # min() and max() return NA when any element is NA (or NaN), so two passes
  # over the samples find every kind of bad value but fractions.
  bounds <- if (length(x)) c(min(x), max(x)) else c(low, low)
  bad_found <- anyNA(bounds) || bounds[[1]] < low || bounds[[2]] > high
  if (!bad_found && is.double(x)) bad_found <- any(x != trunc(x))
  if (!bad_found) return(invisible(x))

  bad <- is.na(x) | x < low | x > high | x != trunc(x)
  first_bad <- which(bad)[[1]]
  value <- x[[first_bad]]
  problem <- if (is.na(value)) "is NA" else paste("is", format(value, digits = 15))
  stop_arg("`", arg, "` must hold whole numbers in ", low, "..", high, "; element ",
           element_name(first_bad, dim(x), first_frame), " ", problem,
           sprintf(" (%d of %d samples are outside).", sum(bad), length(x)),
           if (looks_normalised(x)) normalised_hint,
           if (!signed && fits_signed(x, bad)) signed_hint)
}

# Negative samples that would all fit as signed ones: the archive was opened
# for unsigned samples, and `signed = TRUE` is what keeps them.
fits_signed <- function(x, bad) {
  values <- x[bad]
  !anyNA(values) && all(values == trunc(values)) && min(values) >= -32768 && max(x) <= 32767
}
signed_hint <- paste0(
  " Negative samples (down to -32768) are kept by an archive opened with ",
  "`signed = TRUE`.")

# Element `index` of an array of `shape` as "[y, x, k]", the frame index
# shifted by `first_frame`.
element_name <- function(index, shape, first_frame = 1L) {
  where <- arrayInd(index, shape)
  if (length(where) == 3) where[3] <- where[3] + first_frame - 1L
  paste0("[", paste(where, collapse = ", "), "]")
}

# Samples whose signedness is to be chosen (`signed = NA`) must fit one of
# the two ranges: `bounds` are their smallest and largest whole value. Those
# that fit neither name a sample of each end.
check_one_range <- function(bounds, frames, arg) {
  if (!(length(bounds) == 2 && bounds[[1]] < 0 && bounds[[2]] > 32767)) return(invisible(bounds))
  at <- function(value) {
    if (is.list(frames)) {
      k <- which(vapply(frames, function(m) is.numeric(m) && any(m == value, na.rm = TRUE), TRUE))[[1]]
      return(sprintf("%s[[%d]]%s", arg, k, element_name(which(frames[[k]] == value)[[1]], dim(frames[[k]]))))
    }
    paste0(arg, element_name(which(frames == value)[[1]], dim(frames)))
  }
  stop_arg("`", arg, "` must hold whole numbers in 0..65535 (unsigned) or in -32768..32767 (signed); ",
           "it holds both ", format(bounds[[1]], digits = 15), " (", at(bounds[[1]]), ") and ",
           format(bounds[[2]], digits = 15), " (", at(bounds[[2]]), "), which no 16 bits hold together.")
}

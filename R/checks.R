# Argument checks for the exported functions. Each one names the argument and
# says what was expected, so that a mistake is reported in the user's terms
# before any native routine is called; the routines themselves only make
# cheap type checks.

# Every error of the package is a condition of class "kest_error", with a
# second class that says its kind: "kest_error_argument" for a value the
# function cannot take (these checks), and for failures of the native code
# the kind that code gives ("kest_error_damaged", "kest_error_io", ...; see
# ?kest_errors). Messages are plain text, without the call.
stop_arg <- function(..., class = "kest_error_argument") {
  rlang::abort(paste0(...), class = c(class, "kest_error"), call = NULL)
}

# Errors of the native routines carry the system's own message and class;
# the call that raised them (a .Call inside this package) means nothing to
# the user. Any other error (R's own, from a routine's argument handling) is
# passed on as a kest_error with its message.
with_plain_errors <- function(expr) {
  tryCatch(expr, error = function(e) rethrow_plain(e))
}

rethrow_plain <- function(e) {
  if (inherits(e, "kest_error")) stop(e)
  stop_arg(conditionMessage(e), class = character())
}

# A short description of what was given, for the end of a message.
describe_value <- function(x) {
  if (is.null(x)) return("NULL")
  if (is.array(x)) {
    return(sprintf("%s %s array with dim [%s]", article(typeof(x)), typeof(x),
                   paste(dim(x), collapse = ", ")))
  }
  if (is.list(x)) return(sprintf("a list of length %d", length(x)))
  if (!is.atomic(x)) return(paste("an object of class", class(x)[[1]]))
  if (length(x) == 1) {
    shown <- if (is.character(x)) encodeString(x, quote = "\"") else format(x)
    return(sprintf("%s (%s)", shown, typeof(x)))
  }
  sprintf("%s %s vector of length %d", article(typeof(x)), typeof(x), length(x))
}

article <- function(word) if (grepl("^[aeiou]", word)) "an" else "a"

check_string <- function(x, arg) {
  if (!is.character(x) || length(x) != 1 || is.na(x) || !nzchar(x)) {
    stop_arg("`", arg, "` must be a single non-empty string, not ",
             describe_value(x), ".")
  }
  invisible(x)
}

check_flag <- function(x, arg) {
  if (!is.logical(x) || length(x) != 1 || is.na(x)) {
    stop_arg("`", arg, "` must be TRUE or FALSE, not ", describe_value(x), ".")
  }
  invisible(x)
}

# A positive whole number that fits R's integers; returned as an integer.
check_count <- function(x, arg) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    x == trunc(x) && x >= 1 && x <= .Machine$integer.max
  if (!ok) {
    stop_arg("`", arg, "` must be a single positive whole number, not ",
             describe_value(x), ".")
  }
  as.integer(x)
}

# The number of threads that code frames: 1 (the default) starts none. More
# threads than a machine could use are refused, not silently cut, so that a
# typo (`threads = 400`) does not start hundreds of threads.
max_threads <- 256L
check_threads <- function(x, arg = "threads") {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    x == trunc(x) && x >= 1 && x <= max_threads
  if (!ok) {
    stop_arg("`", arg, "` must be a whole number from 1 to ", max_threads, ", not ",
             describe_value(x), ".")
  }
  as.integer(x)
}

# The rates the container's writer accepts (kMinFps and kMaxFps in
# src/mkv/layout.h): the same two numbers, so that every rate that passes here
# opens, and a frame lasts from 1 to 1e18 whole nanoseconds in the file.
check_rate <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x <= 0) {
    stop_arg("`", arg, "` must be a single positive number, not ",
             describe_value(x), ".")
  }
  if (x < 1e-9 || x > 1e9) {
    stop_arg("`", arg, "` must lie between 1e-9 and 1e9 frames per second, not ",
             describe_value(x), ".")
  }
  as.double(x)
}

check_choice <- function(x, choices, arg) {
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices) {
    stop_arg("`", arg, "` must be one of ",
             paste0("\"", choices, "\"", collapse = ", "), ", not ",
             describe_value(x), ".")
  }
  x
}

check_context_model <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !x %in% c(0, 1)) {
    stop_arg("`", arg, "` must be 0 (small context set) or 1 (large context ",
             "set), not ", describe_value(x), ".")
  }
  as.integer(x)
}

# The file is created by the native writer; a folder that does not exist is
# reported here, in the caller's words, rather than as a failed open.
check_output_path <- function(x, arg) {
  check_string(x, arg)
  path <- path.expand(x)
  folder <- dirname(path)
  if (!dir.exists(folder)) {
    stop_arg("`", arg, "` must name a file in an existing folder; ",
             "the folder \"", folder, "\" does not exist.")
  }
  if (dir.exists(path)) {
    stop_arg("`", arg, "` must name a file, but \"", path, "\" is a folder.")
  }
  path
}

# An existing file at `path` is replaced only when the caller says so.
check_overwrite <- function(path, overwrite, arg) {
  check_flag(overwrite, "overwrite")
  if (!overwrite && file.exists(path)) {
    stop_arg("`", arg, "` names a file that exists: \"", path, "\". It is left as it ",
             "is; give `overwrite = TRUE` to replace it.", class = "kest_error_exists")
  }
  invisible(path)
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
           if (looks_normalised(x)) normalised_hint)
}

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

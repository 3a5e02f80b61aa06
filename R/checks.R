# Argument checks for the exported functions. Each one names the argument and
# says what was expected (stop_arg, R/errors.R), so that a mistake is
# reported in the user's terms before any native routine is called; the
# routines themselves only make cheap type checks.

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

# The number of threads that code frames: 1 (the default) starts none; at
# most `max_threads` (R/rules.R).
check_threads <- function(x, arg = "threads") {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && is.finite(x) &&
    x == trunc(x) && x >= 1 && x <= max_threads
  if (!ok) {
    stop_arg("`", arg, "` must be a whole number from 1 to ", max_threads, ", not ",
             describe_value(x), ".")
  }
  as.integer(x)
}

# The rates the container's writer accepts, `min_fps` to `max_fps` (R/rules.R),
# so that every rate that passes here opens.
check_rate <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || !is.finite(x) || x <= 0) {
    stop_arg("`", arg, "` must be a single positive number, not ",
             describe_value(x), ".")
  }
  if (x < min_fps || x > max_fps) {
    stop_arg("`", arg, "` must lie between ", power_text(min_fps), " and ", power_text(max_fps),
             " frames per second, not ", describe_value(x), ".")
  }
  as.double(x)
}

# A power of ten as it is written in code: 1e-9, 1e9.
power_text <- function(x) sub("e\\+?(-?)0*", "e\\1", format(x))

check_choice <- function(x, choices, arg) {
  if (!is.character(x) || length(x) != 1 || is.na(x) || !x %in% choices) {
    stop_arg("`", arg, "` must be one of ",
             paste0("\"", choices, "\"", collapse = ", "), ", not ",
             describe_value(x), ".")
  }
  x
}

# The encoder's effort levels: 0 fastest, 1 the default, 2 smaller, 3 smallest.
check_effort <- function(x, arg) {
  ok <- is.numeric(x) && length(x) == 1 && !is.na(x) && x %in% 0:3
  if (!ok) stop_arg("`", arg, "` must be 0, 1, 2 or 3, not ", describe_value(x), ".")
  as.integer(x)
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
    stop_kest("exists", "`", arg, "` names a file that exists: \"", path, "\". It is left as it ",
              "is; give `overwrite = TRUE` to replace it.")
  }
  invisible(path)
}

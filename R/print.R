# How the results of kest_info() and kest_verify(), and an archive being
# written, show themselves. The results stay what they were (a list, a data
# frame), so code that indexes them is unaffected; only printing changes: a
# short summary first, since a check of 100,000 frames must say whether
# anything failed before it lists rows.

#' Print the results of kest_info() and kest_verify()
#'
#' `kest_info()` gives a list of class `kest_info` and `kest_verify()` a data
#' frame of class `kest_verify`; both print a short summary instead of
#' their every field or row. The fields and columns are all there, as
#' `?kest_info` and `?kest_verify` describe them: `info$frames`,
#' `check$ok`, `as.data.frame(check)`.
#'
#' A `kest_info` prints the frame size, the number of frames, the rate and
#' duration, the slice grid, whether samples are signed, the shape
#' `kest_read()` gives back, the metadata and attachments, and whether the
#' file is complete, with its notes.
#'
#' A `kest_verify` prints its verdict first: how many frames were checked,
#' how many fail, and the first failures with their messages; then the
#' first `rows` rows of the table. `summary()` counts the failures by
#' message. A subset of the rows (`check[!check$ok, ]`) is a plain data
#' frame, since it is no longer the verdict on a whole file.
#'
#' @param x,object A result of [kest_info()] or [kest_verify()].
#' @param n The number of failures (or metadata entries) to list.
#' @param rows The number of rows of the table to print after the verdict.
#' @param ... Not used.
#' @return `format()`: a character vector, one element per line. `print()`:
#'   `x`, invisibly. `summary()`: a list of class `summary.kest_verify` with
#'   `frames` (frames checked), `failing`, `file_problems` (rows about the
#'   file as a whole), `decoded`, `manifest`, `record` and `problems`, a
#'   data frame with one row per distinct message: `message`, `count` and
#'   `first` (the first frame it is reported for, `NA` for the file).
#' @examples
#' frames <- array(sample(0:65535, 32 * 48 * 4, replace = TRUE), c(32, 48, 4))
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, fps = 5, progress = FALSE,
#'           metadata = list(operator = "A. Smith", exposure_ms = 20))
#' kest_info(path)
#' check <- kest_verify(path)
#' check
#' summary(check)
#' unlink(c(path, paste0(path, ".framemd5")))
#' @name kest_print
NULL

#' @rdname kest_print
#' @export
format.kest_info <- function(x, n = 10, ...) {
  frames <- plain_number(x$frames)
  header <- sprintf("<kest_info> %s x %s samples (width x height), %s %s at %s fps (%s)",
                    plain_number(x$width), plain_number(x$height), frames,
                    if (identical(x$frames, 1) || identical(x$frames, 1L)) "frame" else "frames",
                    format(x$fps, digits = 10), format_seconds(x$duration))
  lines <- c(header,
             field_line("state", if (isTRUE(x$complete)) "complete" else "incomplete"),
             field_line("slices", format_slices(x)),
             field_line("samples", if (isTRUE(x$signed)) "signed, -32768..32767" else "unsigned, 0..65535"))
  if (!is_plain_shape(x)) lines <- c(lines, field_line("shape", format_shape(x$dim, x$dimnames)))
  lines <- c(lines, format_times(x$times, x$frames, x$fps))
  lines <- c(lines, format_metadata(x$metadata, n))
  lines <- c(lines, format_attachments(x$attachments, n))
  if (length(x$notes)) lines <- c(lines, "  notes:", paste0("  ! ", x$notes))
  lines
}

#' @rdname kest_print
#' @export
print.kest_info <- function(x, ...) {
  cat(format(x, ...), sep = "\n")
  invisible(x)
}

#' @rdname kest_print
#' @export
format.kest_verify <- function(x, n = 5, ...) {
  found <- verify_counts(x)
  how <- if ("md5" %in% names(x)) "decoded and compared with their checksums" else "slices and CRCs"
  verdict <- if (found$failing == 0 && found$file_problems == 0) {
    "all intact"
  } else {
    paste0(found$failing, " failing",
           if (found$file_problems) sprintf(", %d %s with the file as a whole", found$file_problems,
                                            if (found$file_problems == 1) "problem" else "problems"))
  }
  lines <- sprintf("<kest_verify> %s %s checked (%s): %s", plain_number(found$frames),
                   if (found$frames == 1) "frame" else "frames", how, verdict)
  manifest <- attr(x, "manifest")
  if ("md5" %in% names(x) && length(manifest) == 1) {
    lines <- c(lines, field_line("manifest", if (is.na(manifest)) "none" else encodeString(manifest, quote = "\"")))
  }
  record <- attr(x, "record")
  if (length(record) == 1 && !is.na(record) && nzchar(record)) {
    lines <- c(lines, field_line("record", record))
  }
  failed <- which(!x$ok)
  shown <- utils::head(failed, n)
  where <- ifelse(is.na(x$index[shown]), "file", paste("frame", plain_number(x$index[shown])))
  lines <- c(lines, if (length(shown)) sprintf("  x %s: %s", where, x$message[shown]))
  if (length(failed) > length(shown)) {
    lines <- c(lines, sprintf("  ... and %s more failing %s; summary() counts them by message",
                              plain_number(length(failed) - length(shown)),
                              if (length(failed) - length(shown) == 1) "row" else "rows"))
  }
  lines
}

#' @rdname kest_print
#' @export
print.kest_verify <- function(x, n = 5, rows = 10, ...) {
  cat(format(x, n = n), sep = "\n")
  table <- as.data.frame(x)
  if (nrow(table) > 0 && rows > 0) {
    cat("\n")
    print(utils::head(table, rows))
    if (nrow(table) > rows) {
      cat(sprintf("# ... %s more rows: as.data.frame() has them all\n",
                  plain_number(nrow(table) - rows)))
    }
  }
  invisible(x)
}

#' @rdname kest_print
#' @export
summary.kest_verify <- function(object, ...) {
  found <- verify_counts(object)
  failed <- !object$ok
  messages <- object$message[failed]
  kinds <- unique(messages)
  problems <- data.frame(message = kinds,
                         count = as.integer(table(factor(messages, levels = kinds))),
                         first = object$index[failed][match(kinds, messages)],
                         stringsAsFactors = FALSE)
  problems <- problems[order(-problems$count, problems$first), , drop = FALSE]
  rownames(problems) <- NULL
  manifest <- attr(object, "manifest")
  structure(list(frames = found$frames, failing = found$failing,
                 file_problems = found$file_problems, decoded = "md5" %in% names(object),
                 manifest = if (length(manifest) == 1) manifest else NA_character_,
                 record = attr(object, "record") %||% "", problems = problems),
            class = "summary.kest_verify")
}

#' @export
print.summary.kest_verify <- function(x, ...) {
  cat(sprintf("frames checked: %s%s\n", plain_number(x$frames),
              if (x$decoded) " (decoded and compared with their checksums)" else " (slices and CRCs)"))
  cat(sprintf("failing:        %s\n", plain_number(x$failing)))
  if (x$file_problems) cat(sprintf("file problems:  %s\n", plain_number(x$file_problems)))
  if (x$decoded) cat(sprintf("manifest:       %s\n", if (is.na(x$manifest)) "none" else x$manifest))
  if (!is.na(x$record) && nzchar(x$record)) cat(sprintf("record:         %s\n", x$record))
  if (nrow(x$problems)) {
    first <- ifelse(is.na(x$problems$first), "file", plain_number(x$problems$first))
    cat("\n", sprintf("%7s %7s  %s\n", c("count", plain_number(x$problems$count)),
                      c("first", first), c("message", x$problems$message)), sep = "")
  }
  invisible(x)
}

# A subset of the rows is no longer the verdict on a file: it prints as the
# data frame it is.
#' @export
`[.kest_verify` <- function(x, ...) {
  out <- NextMethod()
  if (is.data.frame(out)) class(out) <- setdiff(class(out), "kest_verify")
  out
}

#' @export
as.data.frame.kest_verify <- function(x, ...) {
  class(x) <- setdiff(class(x), "kest_verify")
  x
}

# Frames checked (rows with a frame number), failing ones among them, and
# rows about the file as a whole (no frame number), which fail by being
# there.
verify_counts <- function(x) {
  whole_file <- is.na(x$index)
  list(frames = sum(!whole_file), failing = sum(!x$ok & !whole_file),
       file_problems = sum(whole_file))
}

field_line <- function(name, value) sprintf("  %-12s %s", paste0(name, ":"), value)

plain_number <- function(x) format(x, scientific = FALSE, big.mark = ",", trim = TRUE)

format_seconds <- function(seconds) {
  if (length(seconds) != 1 || is.na(seconds)) return("duration unknown")
  if (seconds < 60) return(paste(format(signif(seconds, 6)), "s"))
  whole <- floor(seconds)
  sprintf("%d:%02d:%06.3f", as.integer(whole %/% 3600), as.integer(whole %% 3600 %/% 60),
          seconds - whole + whole %% 60)
}

format_slices <- function(x) {
  slices <- x$slices
  grid <- if (length(slices) == 2 && !anyNA(slices)) {
    sprintf("%d x %d (columns x rows)", as.integer(slices[[1]]), as.integer(slices[[2]]))
  } else {
    "unknown (damaged configuration)"
  }
  model <- if (length(x$context_model) == 1 && !is.na(x$context_model)) {
    sprintf(", context model %d", as.integer(x$context_model))
  }
  paste0(grid, model)
}

# A shape other than [height, width, frames] without names is worth showing:
# it is what kest_read() gives back.
is_plain_shape <- function(x) {
  is.null(x$dimnames) && length(x$dim) == 3 &&
    isTRUE(all(x$dim == c(x$height, x$width, x$frames)))
}

format_shape <- function(dim, dimnames) {
  shape <- paste0("[", paste(plain_number(dim), collapse = ", "), "]")
  named <- names(dimnames)
  if (!is.null(dimnames)) {
    has <- !vapply(dimnames, is.null, TRUE)
    which_named <- if (!is.null(named) && any(nzchar(named))) named[nzchar(named)] else NULL
    shape <- paste0(shape, ", with dimnames",
                    if (length(which_named)) paste0(" (", paste(which_named, collapse = ", "), ")")
                    else if (any(has)) sprintf(" on %d of %d dimensions", sum(has), length(has)))
  }
  shape
}

# Times are worth a line when they are date-times or do not follow the rate.
format_times <- function(times, frames, fps) {
  if (!length(times)) return(NULL)
  if (inherits(times, "POSIXct")) {
    span <- format(range(times), "%Y-%m-%d %H:%M:%OS3 %Z")
    return(field_line("times", paste(span[[1]], "to", span[[2]])))
  }
  at_rate <- (seq_along(times) - 1) / fps
  if (isTRUE(all(abs(times - at_rate) < 0.0015))) return(NULL)
  field_line("times", sprintf("%s to %s s from the first frame, not at the rate",
                              format(min(times)), format(max(times))))
}

format_metadata <- function(metadata, n) {
  if (!length(metadata)) return(NULL)
  keys <- names(metadata) %||% rep("", length(metadata))
  shown <- utils::head(seq_along(metadata), n)
  values <- vapply(metadata[shown], short_value, "")
  lines <- c(field_line("metadata", sprintf("%d %s", length(metadata),
                                            if (length(metadata) == 1) "entry" else "entries")),
             sprintf("    %s: %s", keys[shown], values))
  if (length(metadata) > n) lines <- c(lines, sprintf("    ... and %d more", length(metadata) - n))
  lines
}

# One metadata value in at most 50 characters: a short vector as
# [a, b, c], a long one by its class and length.
short_value <- function(value) {
  shown <- function(v) if (is.character(v)) encodeString(v, quote = "\"") else format(v, digits = 10)
  text <- if (is.atomic(value) && length(value) == 1) {
    shown(value)
  } else if (is.atomic(value) && length(value) <= 6) {
    paste0("[", paste(vapply(seq_along(value), function(i) shown(value[i]), ""), collapse = ", "), "]")
  } else {
    sprintf("<%s of %d>", class(value)[[1]], length(value))
  }
  if (nchar(text) > 50) text <- paste0(substr(text, 1, 47), "...")
  text
}

format_attachments <- function(attachments, n) {
  count <- NROW(attachments)
  if (!count) return(NULL)
  shown <- utils::head(seq_len(count), n)
  lines <- c(field_line("attachments", as.character(count)),
             sprintf("    %s (%s, %s)", attachments$name[shown], attachments$mime_type[shown],
                     format_bytes(attachments$size[shown])))
  if (count > n) lines <- c(lines, sprintf("    ... and %d more", count - n))
  lines
}

format_bytes <- function(bytes) {
  units <- c("B", "kB", "MB", "GB", "TB")
  vapply(bytes, function(size) {
    power <- min(max(floor(log(max(size, 1), 1000)), 0), length(units) - 1)
    if (power == 0) return(paste(size, "B"))
    paste(format(signif(size / 1000^power, 3)), units[[power + 1]])
  }, "")
}

# --- An archive being written ----------------------------------------------

#' @export
print.kest_archive <- function(x, ...) {
  slices <- x$slices
  cat("<kest_archive> ", x$path, "\n", sep = "")
  cat(sprintf("  frame size: %d x %d (width x height), %d x %d slices\n",
              x$width, x$height, slices[[1]], slices[[2]]))
  cat(sprintf("  rate:       %s fps\n", format(x$fps)))
  cat(sprintf("  frames:     %.0f written\n", x$frames))
  if (length(x$attachment) == 1) {
    cat(sprintf("  attachment: %s\n", x$attachment))
  } else if (length(x$attachment) > 1) {
    cat(sprintf("  attachments: %s\n", paste(x$attachment, collapse = ", ")))
  }
  cat(sprintf("  manifest:   %s\n", if (is.null(x$manifest)) "none" else x$manifest))
  if (isTRUE(x$signed)) cat("  samples:    signed (-32768..32767)\n")
  cat(sprintf("  state:      %s\n", x$state))
  invisible(x)
}

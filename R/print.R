# How an archive being written shows itself.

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

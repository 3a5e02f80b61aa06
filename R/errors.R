#' Errors and their classes
#'
#' Every error that KEST raises is a condition of class `kest_error` (and
#' `error`), with one more class that says what kind of failure it is, so
#' that a caller can handle one kind and let the others pass:
#'
#' | class | raised when |
#' |---|---|
#' | `kest_error_argument` | an argument cannot be taken: wrong type, out of range, a frame number past the end, an archive closed without frames |
#' | `kest_error_exists` | `path` names a file that exists, and `overwrite` is `FALSE` |
#' | `kest_error_busy` | an open archive is writing the file |
#' | `kest_error_io` | the system refused to open, read, write or rename a file (a full disk, a read-only folder) |
#' | `kest_error_damaged` | a file's bytes contradict themselves or end too soon: a CRC mismatch, a frame cut short |
#' | `kest_error_unsupported` | an intact file of a kind KEST does not read (another codec, FFV1 of another version or bit depth) |
#' | `kest_error_not_archive` | not a Matroska file, or (for [kest_repair()]) not an archive KEST wrote |
#' | `kest_error_interrupted` | the user pressed the interrupt key while frames were written or read |
#' | `kest_error_memory` | memory ran out |
#'
#' The message is the same whatever the class; failures of the native code
#' keep their own words ("MKV writer: write failed", "FFV1: ...").
#'
#' Warnings with a class of their own (and `kest_warning`):
#' `kest_warning_incomplete`, from [kest_read()] when a damaged file holds
#' fewer frames than it promises and the frames found are returned;
#' `kest_warning_leftover`, from [kest_save()] when an earlier save to the
#' same path left a manifest that may be the only one of the archive there;
#' `kest_warning_effort`, from [kest_save()] and [kest_write()] at `effort`
#' 0 when frames are too rough for Golomb-Rice codes that every FFV1 decoder
#' reads alike (see [kest_open()], Effort).
#'
#' @name kest_errors
#' @examples
#' path <- tempfile(fileext = ".mkv")
#' writeLines("not an archive", path)
#' tryCatch(kest_read(path), kest_error = function(e) class(e))
#' tryCatch(kest_save(array(1L, c(4, 4, 1)), path),
#'          kest_error_exists = function(e) conditionMessage(e))
#' unlink(path)
NULL

# An error of kind `kind` ("exists", "busy", "io", "damaged", ...; see the
# table above): a condition of class kest_error_<kind> and kest_error, its
# message pasted from `...`, without the call. `kind` NULL gives kest_error
# alone.
stop_kest <- function(kind, ...) {
  rlang::abort(paste0(...), class = c(if (!is.null(kind)) paste0("kest_error_", kind), "kest_error"),
               call = NULL)
}

# A value that a function cannot take (class kest_error_argument). The
# checks of R/checks.R raise it, naming the argument and what was expected.
stop_arg <- function(...) stop_kest("argument", ...)

# Errors of the native routines carry the system's own message and class;
# the call that raised them (a .Call inside this package) means nothing to
# the user. Any other error (R's own, from a routine's argument handling) is
# passed on as a kest_error with its message.
with_plain_errors <- function(expr) {
  tryCatch(expr, error = function(e) rethrow_plain(e))
}

rethrow_plain <- function(e) {
  if (inherits(e, "kest_error")) stop(e)
  stop_kest(NULL, conditionMessage(e))
}

#' Read an archive back
#'
#' `kest_info()` tells what an archive holds, `kest_read()` decodes its
#' frames, and `kest_attachment()` gives back an attached file.
#' [kest_verify()] checks every frame for damage.
#'
#' They read the archives that [kest_open()] and [kest_save()] write, and
#' other Matroska files of 16-bit gray FFV1 video (version 3, range coder,
#' slices with CRCs), such as those ffmpeg writes with `-c:v ffv1 -level 3
#' -slicecrc 1 -pix_fmt gray16le`. An unfinished archive, left by
#' [kest_abort()] or by a crash, is read as far as it goes: every frame that
#' is whole in the file.
#'
#' `kest_read()` decodes only the frames asked for. In a file whose frames
#' depend on earlier ones (ffmpeg's usual output, with a keyframe every few
#' frames) it decodes from the keyframe before each asked frame. In a finished
#' archive it finds the frames asked for through the file's index (its Cues),
#' reading only the parts of the file that hold them, so that a frame near
#' the end of a long archive comes as fast as one near the start; files
#' whose index does not place every frame exactly are read from the start.
#'
#' @section Damaged files:
#' A frame that `kest_read()` returns is the frame written at that number,
#' or it fails. A file says in several ways how many frames it holds: its
#' duration and frame rate, its index, the tracks its blocks belong to. When
#' these do not match the frames found (one damaged byte can hide a frame or
#' a whole cluster of them), the frames are missing: `kest_read(path)`
#' returns the frames found, in order, with a warning of class
#' `kest_warning_incomplete`; a frame asked for by number comes only where
#' its number is proven (in an archive of this package, by the time at
#' which it lies), else it fails with an error of class
#' `kest_error_damaged`; `kest_info()` says `complete = FALSE` and what is
#' wrong in `notes`; and [kest_verify()] adds a failing row.
#'
#' @param path Path of the archive.
#' @param frames `NULL` for all frames, or the 1-based numbers of the frames
#'   to read, in the order wanted; a number may repeat.
#' @param name Name of the attached file, as `kest_info()` lists it.
#' @param progress Show a progress bar (it appears only when reading takes
#'   more than a moment). Reading can be interrupted at any time; it then
#'   stops after the frame in progress with an error of class
#'   `kest_error_interrupted`.
#'
#' @return `kest_info()`: a list with
#'   * `width`, `height`: the frame size in samples;
#'   * `fps`: frames per second;
#'   * `frames`: the number of frames whole in the file;
#'   * `duration`: in seconds;
#'   * `slices`: the slice grid, `c(columns, rows)`;
#'   * `context_model`: `0` (small context set) or `1` (large);
#'   * `coder_type`: the range coder's state table, `1` (default) or `2`
#'     (custom);
#'   * `codec_id`: the track's Matroska CodecID;
#'   * `complete`: `TRUE` for a finished file, `FALSE` for one that was cut
#'     short or never closed;
#'   * `attachments`: a data frame with the `name`, `mime_type` and `size`
#'     (bytes) of every attached file; text from the file that is not valid
#'     UTF-8 (and a zero byte) shows each such byte as `<xx>`, in hex, here
#'     and in `codec_id`;
#'   * `notes`: what is worth knowing about the file beside these fields,
#'     one sentence each: that it ends inside a frame (which is then not
#'     counted in `frames`), that it was never finished, that its structure
#'     is damaged or frames are missing (see Damaged files). Empty for a
#'     finished, intact archive.
#'
#'   `slices`, `context_model` and `coder_type` are `NA` when the codec's
#'   configuration (or, for `context_model`, the first frame) is damaged.
#'
#'   `kest_read()`: an integer array `[height, width, n]`, the orientation
#'   that [kest_save()] takes: element `[y, x, k]` is row `y`, column `x` of
#'   the `k`-th frame read.
#'
#'   `kest_attachment()`: the attached file's bytes, a raw vector.
#' @seealso [kest_verify()] to check an archive for damage.
#' @examples
#' frames <- array(sample(0:65535, 48 * 64 * 4, replace = TRUE), c(48, 64, 4))
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, fps = 10, progress = FALSE,
#'           attachment = list(name = "notes.txt", data = charToRaw("hello")))
#' info <- kest_info(path)
#' info[c("width", "height", "fps", "frames")]
#' info$attachments
#' identical(kest_read(path), frames)
#' dim(kest_read(path, frames = c(4, 1)))
#' rawToChar(kest_attachment(path, "notes.txt"))
#' unlink(path)
#' @export
kest_info <- function(path) {
  path <- check_input_path(path, "path")
  info <- with_plain_errors(.Call("R_kest_ffv1_info", path, PACKAGE = "KEST"))
  info$attachments <- as.data.frame(info$attachments, stringsAsFactors = FALSE)
  info
}

#' @rdname kest_info
#' @export
kest_read <- function(path, frames = NULL, progress = interactive()) {
  path <- check_input_path(path, "path")
  frames <- check_frame_numbers(frames, "frames")
  check_flag(progress, "progress")
  reporter <- if (progress) progress_reporter("Reading frames") else NULL
  result <- with_plain_errors(.Call("R_kest_ffv1_read", path, frames, reporter, PACKAGE = "KEST"))
  missing <- attr(result, "kest_incomplete")
  if (!is.null(missing)) {
    attr(result, "kest_incomplete") <- NULL
    warning(warning_condition(paste0("\"", path, "\" is damaged: ", missing),
                              class = c("kest_warning_incomplete", "kest_warning")))
  }
  result
}

# A warning condition of the given classes, with no call: the message says
# what is wrong in the user's terms.
warning_condition <- function(message, class) {
  structure(class = c(class, "warning", "condition"), list(message = message, call = NULL))
}

# A function(done, total) for the native routines, which call it now and then
# while they work: it shows a cli progress bar that belongs to the caller's
# frame, so that the bar ends when the caller returns or fails.
progress_reporter <- function(label, envir = parent.frame()) {
  bar <- NULL
  function(done, total) {
    if (is.null(bar)) bar <<- cli::cli_progress_bar(label, total = total, .envir = envir)
    cli::cli_progress_update(id = bar, set = done, .envir = envir)
  }
}

#' @rdname kest_info
#' @export
kest_attachment <- function(path, name) {
  path <- check_input_path(path, "path")
  check_string(name, "name")
  with_plain_errors(.Call("R_kest_mkv_attachment", path, name, PACKAGE = "KEST"))
}

#' Check an archive for damage
#'
#' Checks the codec's configuration record and every slice of every frame:
#' each slice ends in a footer with its size and a CRC, so a single changed
#' byte anywhere in a frame is found, and blamed on that frame alone. The
#' check goes through the whole file whatever it finds; it reads every frame
#' but decodes none, so it runs at the speed of the disk.
#'
#' @param path Path of the archive.
#'
#' @return A data frame with one row per frame: `index` (1-based), `ok`
#'   (`TRUE` when every slice is intact) and `message` (what is wrong, `""`
#'   for an intact frame), such as `"slice 2 (column 0, row 1): CRC
#'   mismatch"` or, for the last frame of a file cut short, `"cut short: the
#'   file ends after 1200 of its 5000 bytes"`. When the configuration record
#'   is damaged no frame can be decoded, so every row has `ok` `FALSE` and
#'   says so; the record's problem is also in the attribute `"record"`
#'   (`""` when the record is intact). For each thing wrong with the file
#'   as a whole, its structure damaged or frames missing (see
#'   [kest_info()], Damaged files), a row with `index` `NA` at the end says
#'   what.
#' @seealso [kest_info()] and [kest_read()] to read an archive.
#' @examples
#' frames <- array(sample(0:65535, 48 * 64 * 3, replace = TRUE), c(48, 64, 3))
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, progress = FALSE)
#' kest_verify(path)
#'
#' # Change one byte in the middle of the file: one frame is damaged.
#' bytes <- readBin(path, raw(), file.size(path))
#' middle <- length(bytes) %/% 2
#' bytes[middle] <- xor(bytes[middle], as.raw(1))
#' writeBin(bytes, path)
#' kest_verify(path)
#' unlink(path)
#' @export
kest_verify <- function(path) {
  path <- check_input_path(path, "path")
  found <- with_plain_errors(.Call("R_kest_ffv1_verify", path, PACKAGE = "KEST"))
  result <- data.frame(index = found$index, ok = found$ok,
                       message = found$message, stringsAsFactors = FALSE)
  attr(result, "record") <- found$record
  result
}

# An existing file to read, with `~` expanded.
check_input_path <- function(x, arg) {
  check_string(x, arg)
  path <- path.expand(x)
  if (dir.exists(path)) {
    stop_arg("`", arg, "` must name a file, but \"", path, "\" is a folder.")
  }
  if (!file.exists(path)) {
    stop_arg("`", arg, "` must name an existing file; \"", path,
             "\" does not exist.")
  }
  path
}

# NULL, or 1-based frame numbers as an integer vector; whether they exist in
# the file is checked when it is read.
check_frame_numbers <- function(x, arg) {
  if (is.null(x)) return(NULL)
  ok <- is.numeric(x) && !is.object(x) && !anyNA(x) && all(is.finite(x)) &&
    all(x == trunc(x)) && all(x >= 1) && all(x <= .Machine$integer.max)
  if (!ok) {
    stop_arg("`", arg, "` must be NULL or whole numbers from 1 on (frame ",
             "numbers), not ", describe_value(x), ".")
  }
  as.integer(x)
}

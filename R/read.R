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
#' @param name Name of the attached file, as `kest_info()` lists it; `NULL`
#'   to list the attached files.
#' @param times `TRUE` to give the frames' times too, as the attribute
#'   `"times"` of the result: seconds from the first frame, or date-times
#'   (`POSIXct`) for an archive written with date-times; milliseconds are
#'   what the file keeps.
#' @param progress Show a progress bar (it appears only when reading takes
#'   more than a moment). Reading can be interrupted at any time; it then
#'   stops after the frame in progress with an error of class
#'   `kest_error_interrupted`.
#' @param threads The number of threads that decode frames, from 1 to 256;
#'   1 (the default) starts no thread. With more, frames are decoded side by
#'   side, a batch of one frame per thread at a time (a frame alone, or the
#'   frames of a file whose frames depend on earlier ones, has its slices
#'   decoded side by side instead). The result, and any error or warning, is
#'   exactly that of one thread; each thread beyond the first holds one
#'   decoded frame and its coded bytes beside the result.
#'
#' @return `kest_info()`: a list of class `kest_info` (it prints a short
#'   summary, see [kest_print]) with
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
#'   * `signed`: `TRUE` when the samples are signed (stored + 32768);
#'   * `dim`, `dimnames`: the shape `kest_read()` gives back;
#'   * `metadata`: the metadata given when the archive was written, a named
#'     list with every value of its R type (tags of other writers about the
#'     whole file come as strings);
#'   * `times`: every whole frame's time, seconds from the first frame or
#'     date-times (see `times` above);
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
#'   the `k`-th frame read. Reading all frames of an archive that
#'   [kest_save()] wrote gives back the shape it was given (a matrix, an
#'   array of 4 or 5 dimensions) and its dimnames; frames asked for by
#'   number keep the names of the rows and columns. Signed samples come
#'   back as their negative and positive values.
#'
#'   `kest_attachment()`: the attached file's bytes, a raw vector; without
#'   `name`, a data frame of the attached files (`name`, `mime_type`,
#'   `size`).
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
#' unlink(c(path, paste0(path, ".framemd5")))
#' @export
kest_info <- function(path) {
  path <- check_input_path(path, "path")
  info <- with_plain_errors(.Call("R_kest_archive_info", path, PACKAGE = "KEST"))
  dataset <- dataset_from(info)
  shape <- stored_shape(dataset, info$height, info$width, info$frames)
  info <- c(info[c("width", "height", "fps", "frames", "duration", "slices", "context_model", "coder_type",
                   "codec_id", "complete")],
            list(attachments = as.data.frame(info$attachments, stringsAsFactors = FALSE),
                 signed = dataset$signed, dim = shape$dim, dimnames = shape$dimnames,
                 metadata = dataset$metadata, times = frame_times(dataset),
                 notes = c(info$notes, dataset$notes, shape$note)))
  class(info) <- c("kest_info", class(info))
  info
}

# The shape the frames come back in: the recorded dim and dimnames when they
# fit the frames in the file, else [height, width, frames]; `note` says when
# a recorded shape does not fit.
stored_shape <- function(dataset, height, width, frames) {
  plain <- list(dim = c(height, width, frames), dimnames = NULL, note = NULL)
  shape <- dataset$dim %||% plain$dim
  fits <- length(shape) >= 2 && shape[[1]] == height && shape[[2]] == width &&
    prod(shape[-(1:2)]) == frames
  if (!fits) {
    plain$note <- sprintf("the archive was saved as an array with dim [%s], which its %s frames do not fill; they are read as [%s]",
                          paste(shape, collapse = ", "), format(frames, scientific = FALSE),
                          paste(plain$dim, collapse = ", "))
    return(plain)
  }
  fitted <- fit_dimnames(dataset$dimnames, shape)
  list(dim = shape, dimnames = fitted$dimnames, note = fitted$note)
}

#' @rdname kest_info
#' @export
kest_read <- function(path, frames = NULL, progress = interactive(), times = FALSE,
                      threads = getOption("kest.threads", 1L)) {
  path <- check_input_path(path, "path")
  frames <- check_frame_numbers(frames, "frames")
  check_flag(progress, "progress")
  check_flag(times, "times")
  threads <- check_threads(threads, "threads")
  reporter <- if (progress) progress_reporter("Reading frames") else NULL
  found <- with_plain_errors(.Call("R_kest_archive_read", path, frames, reporter, threads, times,
                                   PACKAGE = "KEST"))
  # The array comes back shared, so that each change of an attribute copies
  # it whole: attributes are changed only where they must.
  out <- found$frames
  dataset <- dataset_from(found$dataset)
  shape <- dim(out)
  if (is.null(frames)) {
    stored <- stored_shape(dataset, shape[[1]], shape[[2]], shape[[3]])
    if (!identical(as.integer(stored$dim), shape)) dim(out) <- stored$dim
    if (!is.null(stored$dimnames)) dimnames(out) <- stored$dimnames
  } else if (!is.null(dataset$dimnames) && length(dataset$dimnames) >= 2) {
    # Frames by number keep the names of their rows and columns.
    kept <- fit_dimnames(c(dataset$dimnames[1:2], list(NULL)), shape)$dimnames
    if (!all(vapply(kept, is.null, TRUE)) || !is.null(names(dataset$dimnames))) dimnames(out) <- kept
  }
  # The times of the frames read, in the order read.
  if (times) attr(out, "times") <- frame_times(dataset)
  if (!is.null(found$incomplete)) {
    warning(warning_condition(paste0("\"", path, "\" is damaged: ", found$incomplete),
                              class = c("kest_warning_incomplete", "kest_warning")))
  }
  out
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
kest_attachment <- function(path, name = NULL) {
  path <- check_input_path(path, "path")
  if (!is.null(name)) check_string(name, "name")
  found <- with_plain_errors(.Call("R_kest_archive_attachment", path, name, PACKAGE = "KEST"))
  if (is.null(name)) as.data.frame(found, stringsAsFactors = FALSE) else found
}

#' Check an archive for damage
#'
#' Checks the codec's configuration record and every slice of every frame:
#' each slice ends in a footer with its size and a CRC, so a single changed
#' byte anywhere in a frame is found, and blamed on that frame alone. The
#' check goes through the whole file whatever it finds; it reads every frame
#' but decodes none, so it runs at the speed of the disk.
#'
#' With `decode = TRUE` every frame is also decoded, and the MD5 of its
#' samples compared with the frame's line in a manifest of frame checksums,
#' by default the one that [kest_save()] and [kest_open()] write beside the
#' archive (`<path>.framemd5`), or one given as `manifest`, such as the
#' output of `ffmpeg -i source -pix_fmt gray16le -f framemd5 source.framemd5`
#' for the source frames. The CRCs show that the stored bytes are the bytes
#' that were written; the MD5s show that the frames they decode to are the
#' frames that were given, which a frame coded from other samples, with CRCs
#' of its own, would pass the first check but fail. Without a manifest the
#' frames are still decoded, and those that do not decode are reported.
#' Decoding runs at the decoder's speed.
#'
#' @param path Path of the archive.
#' @param decode `FALSE` (the default) checks the slices only; `TRUE`
#'   decodes every frame and compares it with the manifest.
#' @param manifest With `decode = TRUE`: the path of the manifest to compare
#'   with, a framemd5 file of MD5 checksums. The default, the file beside
#'   the archive, is used when it exists; `NULL` compares with none.
#' @param progress With `decode = TRUE`: show a progress bar (it appears
#'   only when decoding takes more than a moment).
#' @param threads The number of threads that check and decode frames, from 1
#'   to 256; 1 (the default) starts no thread. With more, a batch of one
#'   frame per thread is checked (and decoded) side by side; frames that
#'   depend on earlier ones (in other writers' files) are decoded in order,
#'   their slices side by side. The table is exactly that of one thread;
#'   each thread holds one frame and its coded bytes.
#'
#' @return A data frame of class `kest_verify` (it prints its verdict first,
#'   see [kest_print]) with one row per frame: `index` (1-based), `ok`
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
#'
#'   With `decode = TRUE` a frame is `ok` when it is intact, decodes, and
#'   its MD5 is the one the manifest gives; the data frame has a fourth
#'   column, `md5`, the MD5 of each decoded frame (`NA` for one that did not
#'   decode), and the attribute `"manifest"` names the manifest compared
#'   with (`NA` for none). Messages for decoded frames are `"MD5 mismatch"`
#'   (the frame is not the one the manifest describes), `"not in the
#'   manifest"` (it has no line), `"size mismatch: ..."` (the line is for
#'   a frame of another size) and the decoder's message for a frame that
#'   does not decode. Rows follow for manifest lines of frames the file does
#'   not hold (`"in the manifest, not in the file"`) and, with `index` `NA`,
#'   for manifest lines that cannot be read (`"manifest line 12: not a frame
#'   checksum line"`).
#' @seealso [kest_info()] and [kest_read()] to read an archive;
#'   [kest_framemd5()] for the checksums of an archive.
#' @examples
#' frames <- array(sample(0:65535, 48 * 64 * 3, replace = TRUE), c(48, 64, 3))
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, progress = FALSE)
#' kest_verify(path)
#' kest_verify(path, decode = TRUE, progress = FALSE)
#'
#' # Change one byte in the middle of the file: one frame is damaged.
#' bytes <- readBin(path, raw(), file.size(path))
#' middle <- length(bytes) %/% 2
#' bytes[middle] <- xor(bytes[middle], as.raw(1))
#' writeBin(bytes, path)
#' kest_verify(path)
#' unlink(c(path, paste0(path, ".framemd5")))
#' @export
kest_verify <- function(path, decode = FALSE, manifest = paste0(path, ".framemd5"),
                        progress = interactive(), threads = getOption("kest.threads", 1L)) {
  path <- check_input_path(path, "path")
  check_flag(decode, "decode")
  check_flag(progress, "progress")
  threads <- check_threads(threads, "threads")
  if (!decode) {
    if (!missing(manifest)) {
      stop_arg("`manifest` is compared with the decoded frames; give `decode = TRUE` too.")
    }
    found <- with_plain_errors(.Call("R_kest_archive_verify", path, NULL, NULL, NULL, threads,
                                     PACKAGE = "KEST"))
    return(verify_result(found))
  }
  if (!is.null(manifest)) {
    if (missing(manifest)) {
      if (!file.exists(manifest) || dir.exists(manifest)) manifest <- NULL
    } else {
      manifest <- check_input_path(manifest, "manifest")
    }
  }
  found <- decoding_check(path, 1, manifest, progress, threads)
  result <- verify_result(found, md5 = TRUE)
  attr(result, "manifest") <- if (is.null(manifest)) NA_character_ else manifest
  result
}

verify_result <- function(found, md5 = FALSE) {
  result <- data.frame(index = found$index, ok = found$ok, message = found$message,
                       stringsAsFactors = FALSE)
  if (md5) result$md5 <- found$md5
  attr(result, "record") <- found$record
  class(result) <- c("kest_verify", class(result))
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

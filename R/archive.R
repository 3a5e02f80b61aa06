#' Write an archive frame by frame
#'
#' `kest_open()` starts a new archive at `path`; `kest_write()` adds frames to
#' it, as many at a time as is convenient; `kest_close()` finishes the file.
#' `kest_abort()` gives an archive up without finishing it. For a sequence
#' that is already in memory, [kest_save()] does all of this in one call.
#'
#' @section Frames:
#' A frame is a `height` x `width` image of 16-bit samples. In R it is a
#' matrix with one row per image row, top row first, and one column per image
#' column, left column first, so element `[y, x, k]` of an array is row `y`,
#' column `x` of frame `k`. `kest_write()` takes:
#'
#' * an integer array `[height, width, n]`, holding `n` frames;
#' * an integer matrix `[height, width]`, holding one frame;
#' * an integer array of 4 or 5 dimensions `[height, width, ...]`, whose
#'   frames follow one another in R's order (for `[height, width, z, t]`:
#'   every slice `z` of the first `t`, then of the second, ...);
#' * a double array or matrix of the same shapes whose values are whole
#'   numbers (it is converted to integer);
#' * a raw vector of gray16le frames: each frame row by row, top row first,
#'   each sample two bytes, low byte first, frames back to back (int16le,
#'   two's complement, in a signed archive).
#'
#' Every sample must be a whole number from 0 to 65535, or from -32768 to
#' 32767 in an archive opened with `signed = TRUE`; `NA` is refused. An array
#' with no frame, or an empty raw vector, writes nothing.
#'
#' @section Signed samples:
#' The file holds 16-bit samples from 0 to 65535. A signed archive (`signed
#' = TRUE`) stores each sample as its value + 32768 and records so in a tag
#' (`KEST_SAMPLE_OFFSET`); [kest_read()] gives the values back, while other
#' readers (ffmpeg) decode the stored 16-bit numbers bit for bit.
#'
#' @section Metadata:
#' `metadata` is a named list of scalars and short vectors: numbers
#' (double or integer), strings, logicals, dates (`Date`) and date-times
#' (`POSIXct`), `NA` included. Each entry is stored as a Matroska tag about
#' the whole file, its value as readable text (`voxel_size` =
#' `[0.5, 0.5, 1.2]`, `units` = `mm`) with a nested tag `KEST_TYPE` that
#' names its R type, so that `ffprobe -show_format` and mkvinfo show it and
#' [kest_info()] gives it back `identical()` to what was given. Names and
#' strings are stored in UTF-8. Names beginning with `KEST_` are the
#' package's own and are refused, as are names given twice, values with
#' names or other attributes, and anything that would not come back the
#' same. Limits: 1000 entries, 256 bytes a name, 65536 bytes a value as
#' text, 1 MiB in all. Metadata is part of the stream header, written with
#' the first frame, so an unfinished archive keeps it.
#'
#' @section Frame times:
#' Frames lie at the rate's times (frame `k` at `(k - 1) / fps` seconds)
#' unless `kest_write()` is given `times`: one for each frame written,
#' seconds from the first frame of the archive or date-times (`POSIXct`),
#' never decreasing, also across calls (equal times are allowed). Matroska
#' counts time in whole milliseconds: each time is rounded to the nearest
#' millisecond (halves up). Times are given from the first frame on, for
#' every batch, or never: the archive's header says that its frames have
#' times of their own (a tag, `KEST_FRAME_TIMES`), so that readers number
#' its frames by counting them rather than by their times. Date-times must
#' begin with the first frame: the first one
#' becomes the archive's origin (kept in a tag, `KEST_TIME_ORIGIN`, and in
#' Info's DateUTC, which ffprobe shows as `creation_time`), and the times
#' are kept relative to it; later batches
#' may give date-times or seconds from the first frame. The times are the
#' frames' timecodes, so an unfinished archive keeps them and
#' [kest_repair()] preserves them. The file's duration is then the last
#' frame's time plus one frame at `fps`.
#'
#' @section Slices:
#' Every frame is cut into a grid of slices that are coded independently,
#' each closed by its own CRC, so that damage stays local and a decoder can
#' work on slices in parallel. A slice may hold at most 16 MiB of coded data.
#' With `slices = NULL` the grid is chosen from the frame size so that no
#' slice is larger than 2048 x 2048 samples (4 Mi samples: such a slice
#' would reach the limit only at 4 bytes a sample, while even full-range
#' noise codes to about 2.3), and so that a side of 512 samples or more is
#' cut at least in two. A grid never has more slice rows than slice columns
#' when the width allows it: such grids are valid, but MediaConch flags
#' them. So frames smaller than 512 x 512 get one slice, frames from
#' 512 x 512 up to 4096 x 4096 get 2 x 2 slices, a 6000 x 4000 frame 3 x 2,
#' a 2000 x 100 frame 2 x 1 and a 300 x 700 frame 2 x 2. Never are there
#' more slice columns than the frame has columns, nor more slice rows than
#' rows.
#'
#' @section Attachments:
#' Files can travel with the frames, for instance the acquisition's
#' protocol. `attachment` is one of these, or a list of them:
#' * the path of an existing file, stored under its base name (or under its
#'   name in the list, `list(protocol.xml = "scan-07.xml")`);
#' * a raw vector named in the list, `list(notes.txt = charToRaw("..."))`;
#' * a list with elements `name` (a string), `data` (a raw vector) and
#'   optionally `mime` (a string).
#'
#' A character vector of several paths attaches each file. The MIME type is
#' guessed from the name's extension where not given (xml, json, txt, csv,
#' pdf, png, jpg/jpeg, tif/tiff and yaml/yml are known; anything else is
#' `application/octet-stream`). Names must differ. [kest_attachment()]
#' lists the attached files and gives each back byte for byte.
#'
#' @section What is left on disk:
#' `kest_open()` creates the file at once. A file that is already at `path`
#' is left alone and refused, with an error of class `kest_error_exists`,
#' unless `overwrite = TRUE`; then it is replaced (emptied) at once, but
#' never one that an open archive is writing (under any name): that fails
#' with "an open archive session is writing ..." (class `kest_error_busy`)
#' and leaves it alone. The archive is written in place, at `path` itself,
#' so that the frames written so far are in the file should R or the
#' machine stop; [kest_save()], which writes a whole sequence at once,
#' writes into a temporary file instead and puts it at `path` only when it
#' is finished.
#' `kest_close()` finishes it: afterwards it is a complete Matroska file with
#' cues. Closing an archive that holds no frame fails with "MKV writer: no
#' frames written" and leaves no file. `kest_abort()`, or an archive that is
#' dropped and garbage-collected while still open, leaves the unfinished
#' file as it stands: the frames written so far, but no cues and no final
#' sizes, which readers may reject or read only in part. Remove it if it is
#' not wanted; [kest_save()] does so itself when it fails.
#'
#' If a `kest_write()` call fails, the archive stays open and its frame
#' count says how many frames it holds: the caller may write more, close or
#' abort. A bad sample (out of range, `NA` or not whole) refuses the whole
#' call before any frame of it is written, so that the batch, corrected, can
#' be written again as it was; the error names the sample. A failure while
#' the frames are written (an interrupt, a full disk, a frame too large for
#' its slices) leaves the frames before the failing one in the archive.
#'
#' @section Threads:
#' An archive opened with `threads` above 1 codes the frames of each
#' `kest_write()` `threads` at a time on threads of the package's own
#' (which never call R), and a frame written alone slice by slice on them;
#' the frames go into the file, and their lines into the manifest, in their
#' order on R's thread. The file and the manifest are byte for byte those
#' of one thread, and a `kest_write()` that fails leaves the frames one
#' thread leaves: those before the failing frame. An interrupt stops a call
#' once the frames being coded are written. The archive holds a frame and
#' its packet for each thread, about `threads` x (`2 * height * width`
#' bytes + the packet) from `kest_open()` on. `threads = 1` (the default,
#' from `options(kest.threads = )`) starts no thread.
#'
#' @section Effort:
#' `effort` chooses how the encoder codes the stream; the archive reads back
#' the same at every level, with [kest_read()], ffmpeg or any FFV1 decoder,
#' and its checks, repair and manifest work alike. `1` (the default) is the
#' stream KEST has always written. `0` codes the samples with Golomb-Rice
#' codes: about twice as fast, for recording from a camera, and about as
#' small on noisy camera frames, but up to 40 % larger on smooth or noisy
#' 16-bit content. `2` trains the encoder on frames of the first write (all
#' the slices of a small volume, the first frame of a large one): the
#' context tables each slice uses and the state transition table go into
#' the stream's configuration record. Flat frames shrink to a tenth of
#' level 1's size, small volumes by 7 to 23 %, other content by up to 1 %,
#' for about twice level 1's processor time on streams of 6 to 60 frames
#' (the training is paid once per archive, so longer ones pay less). `3` also puts
#' starting states learned from those frames into the record: up to 2 %
#' smaller again. A small volume saved whole by [kest_save()], or imported
#' from one file by [kest_import()] (at most 2^18 samples), is then the very
#' data its states were learned from, so
#' level 3 also tries coding it with those states held fixed, a static
#' model, and keeps that where it is smaller: another 0.5 to 4 % off the
#' small volumes measured, for about three times the time level 3 takes
#' without it. For large residuals (noise across much of the 16-bit range)
#' level 3 also gives the exponent decisions past the ninth, which share one
#' state in every context, a chain of states of their own in the transition
#' table where that codes smaller: full-range noise 10 % smaller.
#' MediaConch 23.03 misreads the slices of a record with
#' starting states (it fails ffmpeg's own two-pass FFV1 files the same way),
#' so use level 3 where ffmpeg and KEST are the readers that count.
#'
#' Level 0's Golomb-Rice codes have two readings for 16-bit samples: ffmpeg
#' (and KEST) keep a sum in 16 bits and predict from the samples as signed
#' values, while RFC 9043, and MediaConch after it, keep the sum whole and
#' take the samples as unsigned. The two read the same samples only where
#' neighbouring samples differ little and do not lie on both sides of
#' 32768. So level 0 looks at the frames of the first write: where they
#' would be read two ways it codes the archive as level 1 does, with a
#' warning of class `kest_warning_effort`. A later frame that would be read
#' two ways is written all the same (ffmpeg and KEST read it exactly), and
#' the first such frame is named in a warning of that class. Levels 1 and 2
#' pass MediaConch, as does level 0 where it warns of nothing. The figures
#' are in the README's File size section.
#'
#' @section Frame checksums:
#' With `fixity = TRUE` (the default) the archive gets a manifest of frame
#' checksums beside it, `<path>.framemd5`: the MD5 of every frame's samples
#' as gray16le bytes (rows top first, two bytes a sample, low byte first),
#' one line a frame, in the text format of ffmpeg's `framemd5` muxer. Its
#' lines are the lines that
#' `ffmpeg -i <path> -pix_fmt gray16le -f framemd5 -` prints for the
#' archive, header aside, so that anyone can show with an independent
#' decoder that the archive holds exactly the samples that were written
#' (see [kest_framemd5()] and [kest_verify()] with `decode = TRUE`). Frame
#' `k` has decoding and presentation time `k - 1` in a time base of
#' `1 / fps`. (For rates above 1000 fps ffmpeg may print fewer lines: the
#' file's time stamps are whole milliseconds, and ffmpeg drops frames that
#' share one.)
#'
#' The manifest is written as the archive is: its header at
#' `kest_open()`, and each frame's line, handed to the system, before the
#' frame goes into the archive (a frame the archive then refuses has its
#' line taken back). So should R stop, the manifest covers every frame in
#' the file. It may have a line more: for the frame that was being written,
#' and, since the archive is handed to the system when each `kest_write()`
#' call returns, for frames of the call that was under way whose bytes had
#' not reached the file yet. [kest_repair()] keeps such lines and names their
#' frames, which [kest_verify()] with `decode = TRUE` reports as lost.
#' The archive itself is the same file with or without a manifest.
#' `overwrite = FALSE` refuses a manifest that exists as it refuses an
#' archive; `kest_abort()` leaves the manifest as it leaves the archive; an
#' archive closed without frames leaves neither. With `fixity = FALSE` no
#' manifest is written, and none is removed: a manifest left from an earlier
#' archive at `path` stays, and no longer matches.
#'
#' @param path Path of the file to write, usually ending in `.mkv`.
#' @param width,height Frame size in samples: columns and rows.
#' @param fps Frame rate, frames per second, between 1e-9 and 1e9; sets the
#'   frames' time stamps.
#' @param slices `NULL` to choose the slice grid from the frame size (see
#'   Slices), or `c(columns, rows)`.
#' @param context_model `0` for the small context set (faster, the usual
#'   choice) or `1` for the large one (sometimes smaller files for large,
#'   smooth images).
#' @param attachment `NULL`, or the files to attach (see Attachments).
#' @param backend `"cpu"`. `"vulkan"` names the GPU path, which this build
#'   does not have (see [kest_backend()]).
#' @param overwrite `FALSE` (the default) refuses a `path` where a file
#'   exists, before anything is written; `TRUE` replaces that file.
#' @param fixity `TRUE` (the default) writes a manifest of frame checksums,
#'   `<path>.framemd5`, beside the archive (see Frame checksums); `FALSE`
#'   writes none.
#' @param metadata `NULL`, or a named list of values to keep in the archive
#'   (see Metadata).
#' @param signed `FALSE` for samples from 0 to 65535, `TRUE` for samples
#'   from -32768 to 32767 (see Signed samples).
#' @param threads The number of threads that code the frames of each
#'   `kest_write()`, 1 to 256 (see Threads); 1 (the default) starts no
#'   thread.
#' @param effort How hard the encoder works for a smaller file: `1` (the
#'   default) writes the stream KEST has always written; `0` codes about
#'   twice as fast with Golomb-Rice codes, for recording, at some cost in
#'   size on smooth or noisy content, and as level 1 where the first
#'   frames are too rough for such codes (see Effort); `2` learns its context tables from
#'   the first frames and writes smaller files, most of all for small and
#'   flat frames, at about twice the time of level 1; `3` also
#'   learns starting states, for files smaller still, which MediaConch
#'   23.03 misreads (see Effort). Every level is FFV1 version 3 that ffmpeg
#'   and KEST decode, every frame a keyframe.
#' @param archive An archive from `kest_open()`.
#' @param frames Frames to add (see Frames).
#' @param times `NULL` for frames at the rate's times, or the times of the
#'   frames: seconds from the first frame of the archive, or date-times (see
#'   Frame times).
#'
#' @return `kest_open()` returns an archive, an object of class
#'   `kest_archive`, which prints its path, frame size, rate, frame count,
#'   manifest and whether it is open. `kest_write()` returns the number of frames
#'   written to the archive so far, invisibly. `kest_close()` returns the
#'   number of frames in the finished file. `kest_abort()` returns `NULL`,
#'   invisibly.
#'
#' @seealso [kest_save()] to write a whole sequence in one call.
#' @examples
#' path <- tempfile(fileext = ".mkv")
#' archive <- kest_open(path, width = 64, height = 48, fps = 10)
#' for (k in 1:5) {
#'   frame <- matrix(1000L * k + seq_len(48) * 10L, nrow = 48, ncol = 64)
#'   kest_write(archive, frame)
#' }
#' archive
#' kest_close(archive)
#' file.size(path)
#' unlink(c(path, paste0(path, ".framemd5")))
#' @export
kest_open <- function(path, width, height, fps = 25, slices = NULL,
                      context_model = 0L, attachment = NULL, backend = "cpu",
                      overwrite = FALSE, fixity = TRUE, metadata = NULL, signed = FALSE,
                      threads = getOption("kest.threads", 1L), effort = 1L) {
  open_archive(path, width, height, fps, slices, context_model, attachment, backend,
               overwrite, fixity, metadata, signed, threads = threads, effort = effort)
}

# kest_open() with what kest_save() adds: `reserved` tags (the array's shape
# and signedness, the times' time zone) and Info's DateUTC (`date_utc`,
# nanoseconds since 2001-01-01, NA for none).
open_archive <- function(path, width, height, fps = 25, slices = NULL, context_model = 0L,
                         attachment = NULL, backend = "cpu", overwrite = FALSE, fixity = TRUE,
                         metadata = NULL, signed = FALSE, threads = 1L, reserved = new_tags(),
                         date_utc = NA_real_, effort = 1L, stream_frames = 0) {
  path <- check_output_path(path, "path")
  check_overwrite(path, overwrite, "path")
  check_flag(fixity, "fixity")
  manifest <- if (fixity) check_manifest_output(path, overwrite) else NULL
  width <- check_count(width, "width")
  height <- check_count(height, "height")
  fps <- check_rate(fps, "fps")
  slices <- if (is.null(slices)) {
    choose_slice_grid(width, height)
  } else {
    check_slices(slices, width, height, "slices")
  }
  context_model <- check_context_model(context_model, "context_model")
  attached <- read_attachments(attachment, "attachment")
  signed <- check_signed(signed, "signed")
  tags <- metadata_tags(metadata, "metadata")
  if (signed) tags <- add_tag(tags, offset_tag, as.character(signed_offset))
  tags <- append_tags(tags, reserved)
  backend <- check_choice(backend, c("cpu", "vulkan"), "backend")
  threads <- check_threads(threads, "threads")
  effort <- check_effort(effort, "effort")

  # The attached files, the tags and the date follow before any frame.
  session <- with_plain_errors(
    .Call("R_kest_ffv1_open", path, width, height, fps, slices, context_model,
          character(), character(), raw(), backend, PACKAGE = "KEST"))
  if (fixity) start_manifest(session, path, manifest)

  archive <- new.env(parent = emptyenv())
  archive$session <- session
  archive$path <- path
  archive$width <- width
  archive$height <- height
  archive$fps <- fps
  archive$slices <- slices
  archive$context_model <- context_model
  archive$attachment <- vapply(attached, function(a) a$name, "")
  archive$signed <- signed
  archive$offset <- if (signed) signed_offset else 0L
  archive$tags <- tags
  archive$timed <- FALSE        # frames were written at times of their own
  archive$last_timecode <- NA   # the last frame's, in milliseconds
  archive$origin <- NULL        # date-times: the first frame's, seconds since 1970
  archive$manifest <- manifest
  archive$threads <- threads
  archive$effort <- effort
  archive$coding_told <- c(declined = FALSE, ambiguous = FALSE)
  archive$frames <- 0
  archive$state <- "open"
  class(archive) <- "kest_archive"
  with_header <- length(attached) > 0 || length(tags$name) || !is.na(date_utc)
  if (with_header || threads > 1 || effort != 1L) {
    tryCatch({
      if (with_header) set_header(archive, attached, tags, date_utc)
      if (effort != 1L) .Call("R_kest_archive_effort", session, effort, as.numeric(stream_frames), PACKAGE = "KEST")
      # The workers, and a frame and a packet for each thread, are made now:
      # memory that is not there fails the open, not a write.
      if (threads > 1) .Call("R_kest_archive_threads", session, threads, PACKAGE = "KEST")
    }, error = function(e) {
      discard_archive(archive)
      rethrow_plain(e)
    })
  }
  archive
}

# What the stream header holds beside the track, before the first frame:
# the attached files, the tags (all of them, replacing those given before)
# and the date.
set_header <- function(archive, attached = list(), tags = NULL, date_utc = NA_real_) {
  .Call("R_kest_archive_header", archive$session,
        vapply(attached, function(a) a$name, ""), vapply(attached, function(a) a$mime, ""),
        lapply(attached, function(a) a$data),
        tags$name, tags$value, tags$parent, as.double(date_utc), PACKAGE = "KEST")
}

#' @rdname kest_open
#' @export
kest_write <- function(archive, frames, times = NULL) {
  check_open_archive(archive, "archive")
  timecodes <- NULL
  if (!is.null(times)) {
    checked <- as_gray16_frames(frames, archive$width, archive$height, "frames")
    count <- frame_count_of(checked, archive$width, archive$height)
    timecodes <- archive_timecodes(archive, times, count, "times")
  } else if (archive$timed) {
    stop_arg("`times` must be given: the archive's frames so far were written at times of their ",
             "own, and a frame without one would lie at the rate's time.")
  }
  invisible(write_frames(archive, frames, "frames", timecodes = timecodes))
}

# `times` of `count` frames to write next as timecodes (milliseconds), checked
# against the archive's frames so far. Date-times given with the first frame
# set the archive's origin (Info's DateUTC) and its time zone.
archive_timecodes <- function(archive, times, count, arg) {
  date_times <- inherits(times, "POSIXct")
  if (date_times && is.null(archive$origin) && archive$frames > 0) {
    stop_arg("`", arg, "` can be date-times only from the first frame on: the archive's first ",
             format(archive$frames, scientific = FALSE), " frames have no date.")
  }
  checked <- times_as_timecodes(times, count, arg, archive$origin)
  timecodes <- checked$timecodes
  if (count > 0 && !is.na(archive$last_timecode) && timecodes[[1]] < archive$last_timecode) {
    stop_arg("`", arg, "` must not decrease: the first of these frames lies at ", timecodes[[1]] / 1000,
             " s, before the last frame written (", archive$last_timecode / 1000, " s).")
  }
  if (!archive$timed && archive$frames > 0) {
    stop_arg("`", arg, "` can be given only from the first frame on: the archive's first ",
             format(archive$frames, scientific = FALSE), " frames lie at the rate's times.")
  }
  if (!archive$timed && count > 0) {
    # The header says that the frames lie at times of their own (and, for
    # date-times, from when), before the first frame writes it.
    tags <- append_tags(archive$tags, times_tags(checked$origin, checked$time_zone))
    with_plain_errors(set_header(archive, tags = tags,
                                 date_utc = if (date_times) (checked$origin - date_utc_origin) * 1e9 else NA_real_))
    archive$tags <- tags
    if (date_times) archive$origin <- checked$origin
  }
  archive$timed <- TRUE
  timecodes
}

# kest_write() without the archive check: writes frames `first` + 1 to
# `first` + `count` of `frames` (all of them by default), at `timecodes`
# (milliseconds, one for each frame written) or the rate's. `arg` and
# `first_frame` say where the frames came from, for messages about bad
# samples: `first_frame` is the caller's number of the first frame written.
# The frames are read where they lie, and every sample is checked before the
# first frame is written; raw frames of a signed archive are int16le.
write_frames <- function(archive, frames, arg, first_frame = 1L, first = 0,
                         count = NULL, timecodes = NULL) {
  frames <- as_gray16_frames(frames, archive$width, archive$height, arg)
  if (is.null(count)) count <- frame_count_of(frames, archive$width, archive$height)
  record_write(archive, function() {
    .Call("R_kest_archive_write", archive$session, frames, first, count, archive$offset,
          if (is.null(timecodes)) NULL else as.double(timecodes), PACKAGE = "KEST")
  }, timecodes, refused = function() {
    # A batch with a bad sample writes nothing; the check in R names the
    # first one in the caller's terms.
    if (!is.raw(frames)) check_gray16_values(batch_of(frames, first, count), arg, first_frame, archive$signed)
  })
}

# Runs `write`, a call that writes frames into the archive's session and
# returns its frame count, and keeps the archive's count, last timecode and
# notes up to date, also when it fails part way: the frames before the
# failing one are in the file and the session stays open. `refused` runs
# when a failed call wrote nothing.
record_write <- function(archive, write, timecodes = NULL, refused = NULL) {
  before <- archive$frames
  written <- tryCatch(write(), error = function(e) {
    archive$frames <- archive_frames(archive)
    note_last_timecode(archive, before, timecodes)
    if (!is.null(refused) && archive$frames == before) refused()
    note_coding(archive)
    rethrow_plain(e)
  })
  archive$frames <- written
  note_last_timecode(archive, before, timecodes)
  note_coding(archive)
  written
}

# Effort 0 says, once each, what its Golomb-Rice codes could not do: the
# first frames took effort 1's coder, or a frame since went into codes that
# decoders read two ways (ffmpeg and KEST one way, RFC 9043 to the letter
# the other).
note_coding <- function(archive) {
  if (!identical(archive$effort, 0L) || all(archive$coding_told)) return(invisible())
  coding <- .Call("R_kest_archive_coding", archive$session, PACKAGE = "KEST")
  if (coding[["declined"]] == 1 && !archive$coding_told[["declined"]]) {
    archive$coding_told[["declined"]] <- TRUE
    warning(warningCondition(paste0(
      "`effort` 0 codes this archive as effort 1 does: its first frames differ too much from ",
      "sample to sample for Golomb-Rice codes that every FFV1 decoder reads alike."),
      class = c("kest_warning_effort", "kest_warning")))
  }
  if (coding[["ambiguous"]] > 0 && !archive$coding_told[["ambiguous"]]) {
    archive$coding_told[["ambiguous"]] <- TRUE
    warning(warningCondition(paste0(
      "`effort` 0: frame ", format(coding[["first_ambiguous"]] + 1, scientific = FALSE),
      " differs too much from sample to sample for Golomb-Rice codes that every FFV1 decoder reads ",
      "alike. KEST and ffmpeg read it exactly; decoders that follow RFC 9043 to the letter, such as ",
      "MediaConch's, do not. Write archives that MediaConch checks at effort 1 or 2."),
      class = c("kest_warning_effort", "kest_warning")))
  }
  invisible()
}

# The frames the archive's session has written.
archive_frames <- function(archive) .Call("R_kest_archive_frames", archive$session, PACKAGE = "KEST")

# The last frame's timecode once frames after the `before` first are written:
# the writer's own for frames at the rate's times.
note_last_timecode <- function(archive, before, timecodes) {
  added <- archive$frames - before
  if (added <= 0) return(invisible(archive))
  archive$last_timecode <- if (is.null(timecodes)) {
    .Call("R_kest_mkv_frame_timecode", archive$frames - 1, archive$fps, PACKAGE = "KEST")
  } else {
    timecodes[[added]]
  }
  invisible(archive)
}

#' @rdname kest_open
#' @export
kest_close <- function(archive) {
  check_open_archive(archive, "archive")
  # Close ends the session even when it fails, so the archive is marked
  # closed first.
  archive$state <- "closed"
  count <- with_plain_errors(
    .Call("R_kest_ffv1_close", archive$session, PACKAGE = "KEST"))
  archive$frames <- count
  count
}

#' @rdname kest_open
#' @export
kest_abort <- function(archive) {
  check_archive(archive, "archive")
  .Call("R_kest_ffv1_abort", archive$session, PACKAGE = "KEST")
  if (identical(archive$state, "open")) archive$state <- "aborted"
  invisible(NULL)
}

check_archive <- function(x, arg) {
  if (!inherits(x, "kest_archive")) {
    # Environments and external pointers cannot be unclassed; they are
    # described by their class.
    shown <- tryCatch(unclass(x), error = function(e) x)
    stop_arg("`", arg, "` must be an archive made by kest_open(), not ",
             describe_value(shown), ".")
  }
  invisible(x)
}

check_open_archive <- function(x, arg) {
  check_archive(x, arg)
  if (!identical(x$state, "open")) {
    stop_arg("`", arg, "` is ", x$state, "; open a new archive with ",
             "kest_open().")
  }
  invisible(x)
}


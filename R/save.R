#' Save a whole image sequence as an archive
#'
#' Writes every frame of `frames` into a new archive at `path` and finishes
#' it, with a progress bar for long sequences. It is [kest_open()],
#' [kest_write()] and [kest_close()] in one call.
#'
#' `frames` is an integer or double array `[height, width, n]` (element
#' `[y, x, k]` is row `y`, column `x` of frame `k`), a single matrix
#' `[height, width]`, an array of 4 or 5 dimensions `[height, width, ...]`
#' (a volume `[x, y, z]` is frames `[x, y]` one slice after the other; a
#' series `[x, y, z, t]` its volumes one after the other), or a list of
#' matrices, all of one size. Samples must be whole numbers from 0 to 65535
#' (unsigned) or from -32768 to 32767 (signed; see `signed`). The array is
#' read in place, a few million samples at a time, each sample checked as
#' it is copied: a double array is neither copied nor converted in R, and
#' costs about what an integer array does. A sequence with a sample out of
#' range is refused before the chunk that holds it is written.
#'
#' @section The same object back:
#' [kest_read()] gives back an object `identical()` to an integer `frames`:
#' its type, its `dim` (a matrix comes back as a matrix, a 4-D array as a
#' 4-D array), its `dimnames` and its values, negative ones included. A
#' double array comes back as an integer array of the same shape and
#' values. A list of matrices comes back as an array `[height, width, n]`.
#' The shape is kept in tags (`KEST_DIM`, `KEST_DIMNAMES`), and only when
#' it is not `[height, width, n]` without dimnames: an unsigned array of
#' that shape, without metadata, attachments or times, gives the file KEST
#' always wrote. `metadata` (see [kest_open()]) comes back through
#' [kest_info()], the times through `kest_read(path, times = TRUE)`.
#'
#' @section Safe replacement:
#' The archive is written into a new temporary file in the folder of `path`
#' (named `.<name>.kest-<random>.tmp`) and is given the name `path` only
#' once it is finished, in one step (a rename). If anything fails before
#' that, a bad sample in a late frame, a full disk or an interrupt, the
#' temporary file is removed before the error is passed on, and whatever was
#' at `path` is untouched, byte for byte. So a file at `path` after
#' `kest_save()` is always a finished archive, either the new one or
#' whatever was there before, and no half-written file can be mistaken for
#' one. Errors name `path`, not the temporary file.
#'
#' A save that is killed (`SIGKILL`, a crash, the machine stopping) leaves
#' its temporary files behind. The next `kest_save()` to the same `path`
#' removes those of its folder that no session is writing (the file's lock
#' tells) and that have not changed for a minute: the archive and its
#' `.tmp.framemd5` manifest. A temporary manifest whose archive is gone was
#' left by a save stopped between its two renames (see Frame checksums); it
#' is kept, with a warning of class `kest_warning_leftover` that names it
#' and says how to recover it.
#'
#' An existing file at `path` is refused before anything is written, with
#' an error of class `kest_error_exists`, unless `overwrite = TRUE`. When
#' two calls save to the same `path` at once, each writes its own temporary
#' file and the one that finishes last is kept whole (with `overwrite =
#' FALSE` the later one fails instead of replacing the first).
#'
#' @section Frame checksums:
#' With `fixity = TRUE` (the default) the archive gets its manifest of frame
#' checksums, `<path>.framemd5` (see [kest_open()]), which is written into a
#' temporary file beside the temporary archive and put in place the same
#' way, right after the archive: first the archive is renamed to `path`,
#' then the manifest to `<path>.framemd5`. An existing manifest is refused
#' like an existing archive unless `overwrite = TRUE`. Should the process
#' or the machine stop between the two renames, the new archive is at
#' `path` beside the manifest that was there before (or none), and the new
#' manifest is left in its temporary file, `.<name>.kest-<random>.tmp.framemd5`:
#' [kest_verify()] with `decode = TRUE` then reports every frame that
#' differs from the old manifest; rename the temporary manifest to
#' `<path>.framemd5` (or make one from the archive with [kest_framemd5()]).
#'
#' @section Threads:
#' With `threads` above 1 the frames are converted and coded `threads` at a
#' time by as many threads of the package's own, which never call R;
#' frames that come one at a time (a matrix, a list of matrices) have the
#' slices of each coded at once instead. The frames then go into the
#' archive, and their lines into the manifest, one after the other in their
#' order, so the archive and its manifest are byte for byte those of one
#' thread, and a failure (a bad sample, a full disk, an interrupt) leaves
#' what one thread leaves. Each
#' thread holds a frame and its coded packet: memory grows by about
#' `threads` x (`2 * height * width` bytes + the packet). `threads = 1`
#' (the default) starts no thread. The default comes from
#' `options(kest.threads = )`; more threads than the machine has cores
#' only cost memory.
#'
#' @param frames The frames: an array, a matrix or a list of matrices. The
#'   arrays of R's image readers (tiff, ijtiff, RNifti, oro.nifti, EBImage
#'   grayscale) are taken as they are, without a copy; the calibration their
#'   attributes carry (resolution, voxel size, units, scaling) is kept in the
#'   metadata, under the names that `metadata` does not give itself.
#' @param path Path of the file to write, usually ending in `.mkv`.
#' @param fps Frame rate, frames per second, between 1e-9 and 1e9.
#' @param ... Further arguments for [kest_open()]: `slices`,
#'   `context_model`, `effort`, `attachment`, `metadata`, `backend`.
#' @param overwrite `FALSE` (the default) refuses a `path` where a file
#'   exists; `TRUE` replaces it, once the new archive is finished.
#' @param fixity `TRUE` (the default) writes a manifest of frame checksums,
#'   `<path>.framemd5`, beside the archive; `FALSE` writes none.
#' @param progress Show a progress bar (it appears only when writing takes
#'   more than a moment).
#' @param signed `NA` (the default) to choose from the samples: signed when
#'   any sample is negative, so that a sequence with samples below 0 and
#'   above 32767 is refused; `TRUE` or `FALSE` to say so (see [kest_open()]
#'   on how signed samples are stored).
#' @param times `NULL` for frames at the rate's times, or one time for each
#'   frame: seconds from the start, or date-times (`POSIXct`), not
#'   decreasing; kept to the millisecond (see [kest_open()], Frame times).
#' @param threads The number of threads that code the frames, 1 to 256
#'   (see Threads); 1 (the default) starts no thread.
#'
#' @return `path`, invisibly.
#' @seealso [kest_open()] to write frames as they come, and for the slice
#'   grid and attachments.
#' @examples
#' # Two bright spots drifting over a dim, noisy background.
#' height <- 48
#' width <- 64
#' n <- 20
#' frames <- array(0L, c(height, width, n))
#' for (k in seq_len(n)) {
#'   frame <- matrix(rpois(height * width, 200), height, width)
#'   frame[10 + k %/% 2, 5 + 2 * k] <- 40000L
#'   frame[30, 60 - 2 * k] <- 30000L
#'   frames[, , k] <- frame
#' }
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, fps = 10, progress = FALSE)
#' file.size(path) / (2 * length(frames))
#' unlink(c(path, paste0(path, ".framemd5")))
#' @export
kest_save <- function(frames, path, fps = 25, ..., overwrite = FALSE, fixity = TRUE,
                      progress = interactive(), signed = NA, times = NULL,
                      threads = getOption("kest.threads", 1L)) {
  check_flag(progress, "progress")
  threads <- check_threads(threads, "threads")
  check_signed(signed, "signed", allow_na = TRUE)
  # Arrays of R's image readers (tiff, ijtiff, RNifti, oro.nifti, EBImage)
  # come in as plain arrays; the calibration their attributes carry joins
  # the metadata, where the caller's own entries win.
  unwrapped <- plain_frames(frames, "frames")
  frames <- unwrapped$frames
  options <- list(...)
  if (length(unwrapped$metadata)) {
    given <- options$metadata
    options$metadata <- c(given, unwrapped$metadata[setdiff(names(unwrapped$metadata), names(given))])
  }
  input <- sequence_chunks(frames, "frames", threads)
  if (is.na(signed)) check_one_range(input$bounds, frames, "frames")
  signed <- choose_signed(signed, input$bounds)
  timing <- if (is.null(times)) NULL else times_as_timecodes(times, input$n, "times")
  reserved <- shape_tags(input$shape, input$dimnames, "frames")
  if (!is.null(timing)) reserved <- append_tags(reserved, times_tags(timing$origin, timing$time_zone))
  path <- check_output_path(path, "path")
  check_overwrite(path, overwrite, "path")
  check_flag(fixity, "fixity")
  manifest <- if (fixity) check_manifest_output(path, overwrite) else NULL
  check_not_busy(path)
  remove_leftovers(path)
  temporary <- temporary_path(path)
  # The temporary file is the package's affair: errors name `path`.
  naming_path(temporary, path, {
    archive <- do.call(open_archive, c(
      list(temporary, width = input$width, height = input$height, fps = fps), options,
      list(fixity = fixity, signed = signed, threads = threads, reserved = reserved,
           stream_frames = input$n,
           date_utc = if (is.null(timing$origin)) NA_real_ else (timing$origin - date_utc_origin) * 1e9)))
  })
  finished <- FALSE
  on.exit(if (!finished) discard_archive(archive), add = TRUE)

  if (progress) {
    cli::cli_progress_bar("Writing frames", total = input$n)
  }
  naming_path(temporary, path, {
    for (chunk in seq_len(input$chunk_count)) {
      piece <- input$chunk(chunk)
      timecodes <- if (is.null(timing)) NULL else timing$timecodes[piece$frame + seq_len(piece$frames_in)]
      write_frames(archive, piece$frames, piece$arg, piece$first_frame, piece$first,
                   piece$count, timecodes)
      if (progress) cli::cli_progress_update(set = archive$frames)
    }
    kest_close(archive)
  })
  put_in_place(temporary, path, overwrite)
  finished <- TRUE
  if (fixity) put_manifest_in_place(archive$manifest, manifest, overwrite, path)
  if (progress) cli::cli_progress_done()
  invisible(path)
}

# A file that an open archive is writing is never replaced: its session
# would go on writing into a file that no longer has a name.
check_not_busy <- function(path) {
  if (.Call("R_kest_archive_busy", path, PACKAGE = "KEST")) {
    stop_kest("busy", busy_message[[1]], path, busy_message[[2]])
  }
}

# Evaluates `expr`; an error whose message names the temporary file
# `temporary` (or its manifest, `temporary`.framemd5) is raised again, of
# the same class, naming `path` (and `path`.framemd5) instead.
naming_path <- function(temporary, path, expr) {
  tryCatch(expr, error = function(e) {
    if (is.character(e$message)) e$message <- gsub(temporary, path, e$message, fixed = TRUE)
    stop(e)
  })
}

# The pattern of the temporary files of saves to `path` (temporary_path()
# and its manifest): `.<name>.kest-<hex>.tmp` and `.tmp.framemd5`.
leftover_pattern <- function(path) {
  name <- gsub("([][{}()+*^$|\\\\?.])", "\\\\\\1", basename(path))
  paste0("^\\.", name, "\\.kest-[0-9a-f]+\\.tmp(\\.framemd5)?$")
}

# Seconds after its last change that an unlocked temporary archive is taken
# for one left by a save that was killed: a save that is finishing has just
# closed it and renames it within moments.
leftover_age <- 60

# Removes the temporary files that saves to `path` killed before they
# finished left beside it: each temporary archive that no session is
# writing (its lock says so) and that has not changed for `leftover_age`
# seconds, with its temporary manifest. A temporary manifest without its
# archive is left by a save stopped between its two renames, and may be the
# only manifest of the archive at `path`: it is kept, and a warning says
# how to recover it.
remove_leftovers <- function(path) {
  found <- list.files(dirname(path), pattern = leftover_pattern(path), all.files = TRUE, full.names = TRUE)
  archives <- found[endsWith(found, ".tmp")]
  for (archive in archives) {
    if (.Call("R_kest_archive_busy", archive, PACKAGE = "KEST")) next
    changed <- file.mtime(archive)
    if (is.na(changed) || difftime(Sys.time(), changed, units = "secs") < leftover_age) next
    unlink(c(archive, paste0(archive, ".framemd5")))
  }
  manifests <- found[endsWith(found, ".tmp.framemd5") & !file.exists(sub("\\.framemd5$", "", found))]
  manifests <- manifests[file.exists(manifests)]
  if (length(manifests)) {
    warning(warning_condition(paste0(
      "a save to \"", path, "\" was stopped before its manifest was renamed: \"", manifests[[1]], "\"",
      if (length(manifests) > 1) paste0(" (and ", length(manifests) - 1, " more)"),
      " is kept. If kest_verify(path, decode = TRUE, manifest = <it>) passes, rename it to \"",
      sidecar_path(path), "\"; otherwise remove it."), class = c("kest_warning_leftover", "kest_warning")))
  }
  invisible(path)
}

# A new file name in the folder of `path`, so that the finished archive can
# be renamed onto `path` (a rename within one file system is one step).
temporary_path <- function(path) {
  tempfile(pattern = paste0(".", basename(path), ".kest-"), tmpdir = dirname(path),
           fileext = ".tmp")
}

# Gives the finished file at `temporary` the name `path`. Without
# `overwrite` a file that appeared at `path` meanwhile is not replaced: a
# hard link is made, which fails when the name exists (file systems without
# hard links fall back to a rename after one more look).
put_in_place <- function(temporary, path, overwrite) {
  check_not_busy(path)
  switch(rename_file(temporary, path, overwrite),
    exists = stop_kest("exists", "`path` names a file that exists: \"", path, "\". It appeared while the ",
                       "archive was written and is left as it is; give `overwrite = TRUE` to ",
                       "replace it."),
    failed = stop_kest("io", "the finished archive could not be renamed to \"", path, "\"; ",
                       "the file there is left as it was."))
  invisible(path)
}

# Gives the finished manifest at `temporary` the name `manifest`, beside the
# archive that is at `path` already. Should that fail, the manifest is left
# in its temporary file, which the message names.
put_manifest_in_place <- function(temporary, manifest, overwrite, path) {
  outcome <- rename_file(temporary, manifest, overwrite)
  if (outcome == "placed") return(invisible(manifest))
  stop_kest(
    if (outcome == "exists") "exists" else "io",
    "the archive is at \"", path, "\", but its manifest could not be renamed to \"", manifest,
    "\"", if (outcome == "exists") " (a file of that name appeared while the archive was written)",
    "; it is left in \"", temporary, "\".")
}

# Renames `from` to `to`: "placed", "exists" when `to` exists and may not
# be replaced, or "failed".
rename_file <- function(from, to, overwrite) {
  if (!overwrite) {
    if (suppressWarnings(file.link(from, to))) {
      unlink(from)
      return("placed")
    }
    if (file.exists(to)) return("exists")
  }
  if (suppressWarnings(file.rename(from, to))) "placed" else "failed"
}

# Samples per chunk handed to the writer: a progress update and an R call
# every few million samples, which cost nothing next to the coding.
chunk_samples <- 4 * 1024 * 1024

# The frames of `kest_save()` as a sequence of chunks: the frame size, the
# number of frames, the array's shape and dimnames (NULL for a list), the
# smallest and largest sample (NA left out), and chunk(i), which gives the
# i-th chunk: the object to write from, its frames `first` + 1 to `first` +
# `count`, the name and frame position its samples are reported under, and
# where its `frames_in` frames lie in the sequence (`frame`, 0-based). An
# array is never copied: each chunk is read from it in place.
sequence_chunks <- function(frames, arg, threads = 1L) {
  if (is.list(frames) && !is.object(frames)) {
    if (length(frames) == 0) {
      stop_arg("`", arg, "` must hold at least one frame; it is an empty list.")
    }
    first <- frames[[1]]
    if (!is.matrix(first)) {
      stop_arg("`", arg, "` must be an array, a matrix, or a list of ",
               "matrices [height, width]; `", arg, "[[1]]` is ",
               describe_value(first), ".")
    }
    numeric <- Filter(function(m) is.numeric(m) && !is.object(m), frames)
    return(list(
      height = nrow(first), width = ncol(first), n = length(frames),
      shape = NULL, dimnames = NULL, bounds = sample_bounds(unlist(lapply(numeric, sample_bounds))),
      chunk_count = length(frames),
      chunk = function(i) {
        list(frames = frames[[i]], arg = sprintf("%s[[%d]]", arg, i),
             first_frame = 1L, first = 0, count = NULL, frame = i - 1, frames_in = 1)
      }))
  }

  shape <- dim(frames)
  if (!(is.integer(frames) || is.double(frames)) || is.object(frames) ||
      !length(shape) %in% 2:5) {
    stop_arg("`", arg, "` must be an integer or double array [height, ",
             "width, n], a matrix [height, width], or a list of matrices, ",
             "not ", describe_value(frames), ".",
             if (is.raw(frames)) " Write raw frames with kest_open() and kest_write().")
  }
  # Dimensions after the first two hold frames, one after the other.
  n <- prod(shape[-(1:2)])
  if (n == 0 || shape[[1]] == 0 || shape[[2]] == 0) {
    stop_arg("`", arg, "` must hold at least one frame; its dim is [",
             paste(shape, collapse = ", "), "].")
  }
  # A chunk holds a batch of frames for each thread at least.
  per_chunk <- max(threads, floor(chunk_samples / (shape[[1]] * shape[[2]])))
  list(
    height = shape[[1]], width = shape[[2]], n = n,
    shape = shape, dimnames = dimnames(frames), bounds = sample_bounds(frames, threads),
    chunk_count = ceiling(n / per_chunk),
    chunk = function(i) {
      first <- (i - 1) * per_chunk
      count <- min(n, i * per_chunk) - first
      list(frames = frames, arg = arg, first_frame = as.integer(first + 1),
           first = first, count = count, frame = first, frames_in = count)
    })
}

# The smallest and largest of the samples, NA and NaN left out, as
# range(x, na.rm = TRUE) gives them; numeric(0) when there are none. The
# array is read where it lies, on `threads` threads (range() and is.na()
# would copy it, and took longer than coding it with two threads).
sample_bounds <- function(x, threads = 1L) {
  if (!length(x)) return(numeric())
  bounds <- .Call("R_kest_sample_bounds", x, threads, PACKAGE = "KEST")
  if (length(bounds)) bounds else numeric()
}

# Gives up an archive that was not finished and removes its (temporary) file
# and manifest, so that nothing is left that looks like an archive.
discard_archive <- function(archive) {
  kest_abort(archive)
  unlink(c(archive$path, archive$manifest))
}

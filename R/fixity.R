#' Frame checksums of an archive
#'
#' Decodes every frame of the archive at `path` and gives the MD5 of each
#' frame's samples as a manifest in the text format of ffmpeg's `framemd5`
#' muxer: the lines that
#' `ffmpeg -i <path> -pix_fmt gray16le -f framemd5 -` prints, header aside.
#' It works for any archive KEST reads: its own, older ones written before
#' KEST kept manifests, unfinished ones (every frame that is whole in the
#' file, as [kest_read()] reads them), and FFV1 files of other writers such
#' as ffmpeg's, whose frames may depend on earlier ones.
#'
#' A frame is hashed as its gray16le bytes: rows top first, each sample two
#' bytes, low byte first. Frame `k` has decoding and presentation time
#' `k - 1` and lasts one tick of the time base `1 / fps`, which the header's
#' `#tb` line gives as a fraction (`1001/30000` for 30000 / 1001 fps, `2/1`
#' for 0.5 fps). Frames at times of their own (saved with `times`) have as
#' decoding and presentation time their time in ticks of the time base,
#' rounded half away from zero, as ffmpeg's framemd5 prints them with
#' `-fps_mode passthrough`; frames that share a time share it. The manifest that [kest_save()] and [kest_open()] write
#' beside an archive is made the same way, from the frames as they were
#' given: for an intact archive the two are equal, but for the `#software`
#' line.
#'
#' Computed from the archive, the manifest shows what the archive holds,
#' not what was written into it: compare it with one made from the source
#' (see [kest_verify()] with `decode = TRUE`).
#'
#' @param path Path of the archive.
#' @param output `NULL`, or the path of a file to write the manifest to
#'   (for instance `paste0(path, ".framemd5")` for an archive that has none).
#' @param overwrite `FALSE` (the default) refuses an `output` that exists;
#'   `TRUE` replaces it. An `output` that is the archive itself (by any
#'   name, link or symlink) is always refused.
#' @param progress Show a progress bar (it appears only when decoding takes
#'   more than a moment). Decoding can be interrupted; it then stops with an
#'   error of class `kest_error_interrupted`.
#' @param threads The number of threads that decode and hash frames, from 1
#'   to 256; 1 (the default) starts no thread. With more, a batch of one
#'   frame per thread is decoded and hashed side by side; frames that depend
#'   on earlier ones (in other writers' files) are decoded in order, their
#'   slices side by side. The manifest, and any error, is exactly that of one
#'   thread.
#'
#' @return The manifest's lines, a character vector: the header lines, which
#'   begin with `#`, then one line per frame. Invisibly when `output` is
#'   given. A frame that does not decode is an error of class
#'   `kest_error_damaged` that names it.
#' @seealso [kest_verify()] to compare an archive with its manifest.
#' @examples
#' frames <- array(sample(0:65535, 16 * 32 * 3, replace = TRUE), c(16, 32, 3))
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, fps = 5, progress = FALSE)
#' kest_framemd5(path, progress = FALSE)
#' # The same data lines as the manifest written with the archive:
#' manifest <- readLines(paste0(path, ".framemd5"))
#' identical(grep("^#", kest_framemd5(path, progress = FALSE), value = TRUE, invert = TRUE),
#'           grep("^#", manifest, value = TRUE, invert = TRUE))
#' unlink(c(path, paste0(path, ".framemd5")))
#' @export
kest_framemd5 <- function(path, output = NULL, overwrite = FALSE, progress = interactive(),
                          threads = getOption("kest.threads", 1L)) {
  path <- check_input_path(path, "path")
  if (!is.null(output)) {
    output <- check_output_path(output, "output")
    # Compared as files, not names: a link or another spelling of the path
    # would have the manifest overwrite the archive it describes.
    if (.Call("R_kest_same_file", output, path, PACKAGE = "KEST")) {
      stop_arg("`output` names the archive itself (\"", output, "\" is \"", path, "\"); ",
               "give another file for the manifest, such as paste0(path, \".framemd5\").")
    }
    check_overwrite(output, overwrite, "output")
  }
  check_flag(progress, "progress")
  threads <- check_threads(threads, "threads")
  found <- decoding_check(path, 1, NULL, progress, threads)
  # The whole frames: an unfinished archive may end inside one more.
  frames <- !is.na(found$index) & found$index <= found$frames
  bad <- which(frames & !found$ok)
  if (length(bad)) {
    stop_kest("damaged", "cannot hash \"", path, "\": frame ", found$index[[bad[[1]]]], " does not decode (",
              found$message[[bad[[1]]]], ")")
  }
  lines <- .Call("R_kest_framemd5_lines", found$md5[frames], found$width, found$height,
                 found$fps, software_name(), own_timecodes(path, sum(frames)), PACKAGE = "KEST")
  if (is.null(output)) return(lines)
  write_text_lines(lines, output, "output")
  invisible(lines)
}

# The timecodes (milliseconds) of the first `count` frames of the archive at
# `path` when its frames lie at times of their own (its KEST_FRAME_TIMES
# tag), which its manifest lists them at, as ffmpeg's framemd5 does with
# `-fps_mode passthrough`; NULL for frames at the rate.
own_timecodes <- function(path, count) {
  found <- with_plain_errors(.Call("R_kest_archive_info", path, PACKAGE = "KEST"))
  tags <- found$tags
  own <- tags$parent == 0L & tags$name == frame_times_tag & tags$value == "own"
  if (!any(own)) return(NULL)
  as.double(found$timecodes[seq_len(count)])
}

# Writes `lines` to the file `path`, given as argument `arg`; a file that
# cannot be opened or written is an error (kest_error_io) naming `path`
# and why, as R's file() tells it in a warning before it fails.
write_text_lines <- function(lines, path, arg) {
  why <- character()
  tryCatch(
    withCallingHandlers(writeLines(lines, path, useBytes = TRUE), warning = function(w) {
      why <<- c(why, conditionMessage(w))
      invokeRestart("muffleWarning")
    }),
    error = function(e) {
      stop_kest("io", "cannot write `", arg, "` \"", path, "\": ",
                paste(c(why, conditionMessage(e)), collapse = "; "))
    })
  invisible(path)
}

# The manifest of frame checksums kept beside the archive at `path`.
sidecar_path <- function(path) paste0(path, ".framemd5")

# The #software line of the manifests KEST writes.
software_name <- function() paste("KEST", getNamespaceVersion("KEST"))

# The manifest path for a new archive at `path`: a folder of that name is
# refused, as is an existing file unless `overwrite`.
check_manifest_output <- function(path, overwrite) {
  manifest <- sidecar_path(path)
  if (dir.exists(manifest)) {
    stop_arg("the manifest beside `path` must be a file, but \"", manifest, "\" is a folder; ",
             "give `fixity = FALSE` to write no manifest.")
  }
  if (!overwrite && file.exists(manifest)) {
    stop_kest("exists", "the manifest beside `path` exists: \"", manifest, "\". It is left as it is; ",
              "give `overwrite = TRUE` to replace it, or `fixity = FALSE` to write no manifest.")
  }
  manifest
}

# Starts the manifest of a session that has just made its file at `path`.
# Should that fail, the session is given up and its (empty) file removed.
start_manifest <- function(session, path, manifest) {
  tryCatch(
    .Call("R_kest_archive_manifest", session, manifest, software_name(), PACKAGE = "KEST"),
    error = function(e) {
      .Call("R_kest_ffv1_abort", session, PACKAGE = "KEST")
      unlink(path)
      rethrow_plain(e)
    })
  invisible(manifest)
}

# The check of every frame, decoding frames `decode_from` on (NULL: none)
# and comparing them with `manifest` (NULL: none), over `threads` threads;
# see R_kest_archive_verify.
decoding_check <- function(path, decode_from, manifest, progress, threads = 1L) {
  reporter <- if (progress) progress_reporter("Decoding frames") else NULL
  with_plain_errors(.Call("R_kest_archive_verify", path, decode_from, manifest, reporter, threads,
                          PACKAGE = "KEST"))
}

# Brings the manifest beside the archive at `path`, which holds `frames`
# frames, in line with it: frames without a line get one, hashed from the
# archive, and lines of frames beyond them stay, as the record of frames
# that were written and are lost. Returns what was done and found, in
# words, one sentence each; none when there is nothing to say.
repair_manifest <- function(path, frames) {
  manifest <- sidecar_path(path)
  if (!file.exists(manifest) || dir.exists(manifest)) return(character())
  listed <- with_plain_errors(.Call("R_kest_manifest_frames", manifest, PACKAGE = "KEST"))
  missing <- setdiff(seq_len(frames), listed)
  # Only frames without a line are decoded; the stream's size and rate are
  # needed only for the lines and the header that are added.
  found <- list(md5 = character(), width = 1L, height = 1L, fps = 1)
  if (length(missing)) found <- decoding_check(path, min(missing), NULL, FALSE)
  md5 <- found$md5[missing]
  undecoded <- missing[is.na(md5)]
  added <- as.double(missing[!is.na(md5)])
  # Frames at times of their own are listed at them, and their times are
  # proven as close proves them.
  timecodes <- if (frames > 0) own_timecodes(path, frames) else NULL
  done <- with_plain_errors(.Call(
    "R_kest_manifest_repair", manifest, frames, added, md5[!is.na(md5)], found$width,
    found$height, found$fps, software_name(), timecodes, PACKAGE = "KEST"))
  lines <- function(n) paste(format(n, scientific = FALSE), if (n == 1) "line" else "lines")
  c(if (done$removed > 0) {
      paste0("manifest: removed ", lines(done$removed), " cut short")
    },
    if (done$kept_lines > 0) {
      paste0("manifest: kept ", lines(done$kept_lines), " of frames not in the archive (",
             frame_list(done$kept), "): they were written and are lost, and ",
             "kest_verify(decode = TRUE) reports them")
    },
    if (done$added > 0) {
      paste0("manifest: added ", lines(done$added), " hashed from the archive (", frame_list(added),
             "), marked as such")
    },
    if (done$times) {
      "manifest: added the frames' times MD5 hashed from the archive, marked as such"
    },
    if (length(undecoded)) {
      paste0("manifest: ", frame_list(undecoded), " do", if (length(undecoded) == 1) "es",
             " not decode and ", if (length(undecoded) == 1) "has" else "have", " no line")
    })
}

# "frame 4", "frames 4 to 9" or "frames 4, 7 and 9" (runs of ascending numbers).
frame_list <- function(frames) {
  if (length(frames) == 1) return(paste("frame", frames))
  if (all(diff(frames) == 1)) return(paste("frames", frames[[1]], "to", frames[[length(frames)]]))
  paste("frames", paste(frames[-length(frames)], collapse = ", "), "and", frames[[length(frames)]])
}

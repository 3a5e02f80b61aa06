#' Finish an archive that was never closed
#'
#' An archive that was not closed with [kest_close()] (given up with
#' [kest_abort()], dropped and garbage-collected, or left by a crash or a
#' killed R session) holds its frames but lacks what closing adds: the
#' final sizes, the duration, the seek positions and the cues. Standard
#' readers then complain about it or find only part of it. `kest_repair()`
#' finishes such a file in place. A block that was being written when the
#' writing stopped is cut off, as is the head of a cluster that holds no
#' whole frame yet; every complete frame is kept. The result is byte for
#' byte the file that [kest_close()] would have written for those frames.
#'
#' A finished archive is left as it is: the file is not written to, not
#' even with the same bytes. It is checked as [kest_verify()] with
#' `decode = TRUE` checks it (every frame is decoded); one damaged after it
#' was finished (frames that do not decode, a size or duration that
#' disagrees with its frames) is not said to be finished but refused with
#' an error of class `kest_error_damaged` that says what is wrong, since no
#' repair mends that. Nor is a file rewritten whose own records of its
#' frames disagree, such as cues and cluster times that tell different
#' times: nothing tells which is right, and a repair that wrote one over the
#' other could make a damaged time pass for a true one. A file that is not
#' an archive this package wrote (another Matroska file, a file damaged in
#' a way that writing cannot leave it, one with no complete frame) is
#' refused with an error that names the file and says what is wrong, and is
#' left as it was. An archive whose header carries CRC-32 checksums (one
#' with metadata, several attached files, times or signed samples) keeps
#' them right where the repair writes; one of them that fails where the
#' repair would write (the SeekHead or the Info) is damage, refused with an
#' error of class `kest_error_damaged`, and the file is left as it was.
#' Repairing is safe to repeat: if a repair is itself interrupted, run it
#' again. Repair only a file that nothing is writing any more: an archive
#' still being written by another R process would be cut under its writer.
#'
#' @section Duration:
#' The file stores the frame rate only as the frame duration in whole
#' nanoseconds, while [kest_close()] computes the duration from the exact
#' rate. The rate is recovered from the stored frame duration: whole rates
#' (25, 30), the NTSC rates n x 1000 / 1001 (`30000 / 1001`), rates with up
#' to three decimals (`0.5`, `12.5`, `29.97`, `23.976`) and `1 / n` come
#' back exactly, so the duration is the one closing writes, as long as no
#' other such rate, nor one of four decimals, has the same frame duration
#' (which holds up to about 300 frames per second). Otherwise (1000 fps
#' shares its frame duration with 1000.0004, 12345.678 with 12345.679, and
#' 23.7123 is none of these) the duration is computed for the rate the
#' stored frame duration gives and may differ from what closing would have
#' written by up to a nanosecond per frame; a message says so. A duration
#' that closing had already written is kept.
#'
#' @section Frame checksums:
#' The manifest of frame checksums beside the archive (`<path>.framemd5`,
#' see [kest_open()]) is brought in line with the frames the archive keeps,
#' without losing what it says of the others. Lines of frames that are not
#' in the archive (the line of the frame that was being written when the
#' writing stopped, or the lines of frames cut off a damaged copy) are
#' kept: they show that those frames were written and are lost, and
#' [kest_verify()] with `decode = TRUE` goes on reporting them; a message
#' names them. A last line cut short, which holds no whole checksum, is
#' removed. Frames that have no line (a manifest cut short) get one,
#' computed by decoding the frame in the archive and marked by a comment
#' line `#kest_repair: frames 24 to 26 hashed from the archive by
#' kest_repair, not from the source`, since such a line shows what the
#' archive holds, not what was written into it. Where the frames lie at
#' times of their own, the lines added list them at their times, and a
#' manifest that lacks the MD5 of the frames' times (which closing writes)
#' gets it, hashed from the archive and marked the same way. The manifest is rewritten
#' (into a new file, renamed over the old) only when it changes; an archive
#' without a manifest gets none (make one with [kest_framemd5()]).
#'
#' @param path Path of the archive.
#'
#' @return The number of frames in the archive, invisibly. A message says
#'   what was done, such as "repaired: 26 frames, cut 1234 bytes of a
#'   partial block" or "already finished: 26 frames, nothing changed", and
#'   more what was done to the manifest or found in it, such as
#'   "manifest: kept 1 line of frames not in the archive (frame 27): they
#'   were written and are lost, and kest_verify(decode = TRUE) reports them".
#' @seealso [kest_open()] on what an unfinished archive holds;
#'   [kest_info()] tells whether an archive is complete.
#' @examples
#' path <- tempfile(fileext = ".mkv")
#' archive <- kest_open(path, width = 32, height = 16, fps = 10)
#' kest_write(archive, array(1000L, c(16, 32, 12)))
#' kest_abort(archive)   # the file has 12 frames but no cues
#' kest_repair(path)
#' kest_repair(path)     # already finished
#' unlink(c(path, paste0(path, ".framemd5")))
#' @export
kest_repair <- function(path) {
  path <- check_input_path(path, "path")
  result <- with_plain_errors(.Call("R_kest_mkv_repair", path, PACKAGE = "KEST"))
  frames <- format(result$frames, scientific = FALSE)
  if (!result$changed) {
    check_finished(path)
    message("already finished: ", frames, " frames, nothing changed")
  } else {
    cut <- if (result$cut_bytes > 0) {
      paste0(", cut ", format(result$cut_bytes, scientific = FALSE), " bytes of ",
             result$cut_what)
    } else {
      ""
    }
    message("repaired: ", frames, " frames", cut)
    if (!result$duration_kept && !result$exact_rate) {
      message("the exact frame rate cannot be told from the file: the duration is ",
              "computed for ", format(result$fps, digits = 10), " fps, the rate its ",
              "stored frame duration gives, and may differ from the one closing writes ",
              "by up to a nanosecond per frame")
    }
  }
  for (done in repair_manifest(path, result$frames)) message(done)
  invisible(result$frames)
}

# A finished archive that repair leaves as it is must be one that reads: its
# frames decode and its file keeps its promises (kest_verify). One that does
# not was damaged after it was finished, which no repair mends: an error of
# class kest_error_damaged says what is wrong, and that the file is left.
check_finished <- function(path) {
  found <- decoding_check(path, 1, NULL, FALSE)
  bad <- which(!found$ok)
  if (!length(bad) && !nzchar(found$record)) return(invisible())
  problems <- c(if (nzchar(found$record)) paste("its configuration record:", found$record),
                ifelse(is.na(found$index[bad]), found$message[bad],
                       paste0("frame ", found$index[bad], ": ", found$message[bad])))
  more <- length(problems) - 1
  stop_kest("damaged", "MKV repair: ", path, ": the archive was finished and is damaged since, ",
            "which a repair cannot mend: ", problems[[1]],
            if (more > 0) paste0(" (and ", more, " more ", if (more == 1) "problem" else "problems", ")"),
            ". It is left as it is; kest_verify(decode = TRUE) lists what is wrong.")
}

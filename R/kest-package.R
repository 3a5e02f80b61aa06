#' KEST: lossless archives of 16-bit grayscale image sequences
#'
#' KEST writes sequences of 16-bit grayscale images, such as those of
#' scientific cameras, microscopes and film scanners, into lossless archives
#' that standard tools can play and check, and reads them back.
#'
#' Every frame is compressed with the FFV1 lossless video codec (version 3,
#' range coder, slices closed by a CRC, every frame a keyframe) and stored as
#' one frame of the single video track of a Matroska file (`.mkv`) with cues,
#' so that frames come back bit for bit, damage is detected, and any frame
#' can be found quickly. Metadata, frame times and files such as the
#' acquisition's settings travel inside the archive, and a manifest of frame
#' checksums (`.framemd5`) beside it. ffmpeg, ffprobe, mkvinfo and
#' mediaconch read the archives.
#'
#' `vignette("kest")` walks through a lab's work from end to end.
#'
#' @section Write:
#' * [kest_save()] writes a whole sequence (an array, a matrix or a list of
#'   matrices) in one call, with metadata, times and attachments.
#' * [kest_open()], [kest_write()], [kest_close()] and [kest_abort()] write
#'   frame by frame, for sequences that arrive over time or do not fit in
#'   memory.
#'
#' @section Read and look:
#' * [kest_info()] tells what an archive holds (size, frames, rate,
#'   metadata, attachments, whether it is complete).
#' * [kest_read()] decodes all frames or the ones asked for, with their
#'   times.
#' * [kest_attachment()] gives back an attached file.
#' * [kest_plot()] (or `plot()` of an open archive) draws a frame or a
#'   contact sheet of several.
#'
#' @section Check and mend:
#' * [kest_verify()] checks every slice's CRC, and with `decode = TRUE`
#'   every frame against the manifest of checksums; `summary()` counts the
#'   failures ([kest_print]).
#' * [kest_framemd5()] writes the manifest of any archive, in the format of
#'   ffmpeg's framemd5, for a check with an independent decoder.
#' * [kest_repair()] finishes an archive that was never closed.
#'
#' @section Bring data in and out:
#' * [kest_import()] converts TIFF stacks, raw camera files and NIfTI
#'   volumes into archives, one file or thousands;
#' * [kest_export()] writes an archive back out as a TIFF stack or NIfTI
#'   volume.
#'
#' @section This machine:
#' * [kest_selftest()] checks the codec and the container here;
#'   [kest_backend()] and [kest_vulkan_available()] tell which backend
#'   encodes.
#' * Errors carry classes, so that scripts can catch them by kind
#'   ([kest_errors]).
#' * Options: `kest.threads`, the default number of threads of
#'   [kest_save()], [kest_write()], [kest_read()], [kest_verify()] and
#'   [kest_framemd5()].
#'
#' @keywords internal
#' @useDynLib KEST, .registration = TRUE
"_PACKAGE"

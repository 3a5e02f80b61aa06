#' KEST: lossless archives of 16-bit grayscale image sequences
#'
#' KEST writes sequences of 16-bit grayscale images, such as those of
#' scientific cameras, microscopes and film scanners, into lossless archives
#' that standard tools can play and check.
#'
#' Every frame is compressed with the FFV1 lossless video codec (version 3,
#' range coder, slices closed by a CRC, every frame a keyframe) and stored as
#' one frame of the single video track of a Matroska file (`.mkv`) with cues,
#' so that frames come back bit for bit, damage is detected, and any frame
#' can be found quickly. A file such as the acquisition's metadata can be
#' attached. ffmpeg, ffprobe, mkvinfo and mediaconch read the archives.
#'
#' * [kest_save()] writes a whole sequence in one call.
#' * [kest_open()], [kest_write()], [kest_close()] and [kest_abort()] write
#'   frame by frame, for sequences that arrive over time or do not fit in
#'   memory.
#' * [kest_selftest()] checks the codec and the container on this machine;
#'   [kest_backend()] tells which backend encodes.
#'
#' @keywords internal
#' @useDynLib KEST, .registration = TRUE
"_PACKAGE"

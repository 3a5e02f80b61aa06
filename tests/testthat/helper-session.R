# Archive sessions through the routines themselves, frames to feed them, and
# child R processes: shared by the session, bad-input and fault tests.

kest_call <- function(name, ...) .Call(name, ..., PACKAGE = "KEST")

open_session <- function(path, width, height, fps = 25, slices = c(1L, 1L), context_model = 0L,
                         attachment_name = character(0), attachment_mime = character(0),
                         attachment_data = raw(0), backend = "cpu") {
  kest_call("R_kest_ffv1_open", path, width, height, fps, slices, context_model,
            attachment_name, attachment_mime, attachment_data, backend)
}
write_frames <- function(session, frames) kest_call("R_kest_ffv1_write", session, frames)
close_session <- function(session) kest_call("R_kest_ffv1_close", session)
abort_session <- function(session) kest_call("R_kest_ffv1_abort", session)

# The message of the error `expr` raises, or NA when it raises none.
error_message <- function(expr) {
  tryCatch({
    expr
    NA_character_
  }, error = function(e) conditionMessage(e))
}

closed_message <- "FFV1 archive session is closed or invalid"
frames_form_message <-
  "frames must be an integer array [height, width, n] or a raw vector of gray16le frames"

# Frame contents, each a height x width integer matrix.
frame_makers <- list(
  zeros = function(w, h) matrix(0L, h, w),
  ramp = function(w, h) matrix(as.integer(round(seq(0, 65535, length.out = w * h))), h, w,
                               byrow = TRUE),
  noise = function(w, h) matrix(sample.int(65536L, w * h, replace = TRUE) - 1L, h, w),
  extremes = function(w, h) matrix(ifelse((row(matrix(0L, h, w)) + col(matrix(0L, h, w))) %% 2L,
                                          65535L, 0L), h, w),
  full = function(w, h) matrix(65535L, h, w),
  mid = function(w, h) matrix(32768L + sample(-3:3, w * h, replace = TRUE), h, w)
)

make_frames <- function(w, h, n = length(frame_makers)) {
  lapply(seq_len(n), function(k) frame_makers[[(k - 1L) %% length(frame_makers) + 1L]](w, h))
}

# Frames as the two input forms: an integer array [height, width, n], and
# gray16le bytes, rows top first (also what ffmpeg gives back).
as_frame_array <- function(frames) {
  array(unlist(frames), c(nrow(frames[[1]]), ncol(frames[[1]]), length(frames)))
}
as_gray16le <- function(frames) {
  writeBin(unlist(lapply(frames, function(m) as.vector(t(m)))), raw(), size = 2L,
           endian = "little")
}

# An R script for a child Rscript that loads this KEST; the file lasts as long
# as `envir`.
child_script <- function(lines, envir = parent.frame()) {
  script <- withr::local_tempfile(fileext = ".R", .local_envir = envir)
  writeLines(c(sprintf(".libPaths(c(%s, .libPaths()))", deparse(dirname(find.package("KEST")))),
               "library(KEST)",
               "kest_call <- function(name, ...) .Call(name, ..., PACKAGE = 'KEST')",
               lines), script)
  script
}
rscript <- function() file.path(R.home("bin"), "Rscript")

# The conformance cases: frame sizes down to 1 x 1, grids down to one sample a
# slice, both context models, both input forms, rates from 0.5 to 1000 fps.
conformance_cases <- read.table(header = TRUE, text = "
  width height h_slices v_slices context_model form    fps         n
  1     1      1        1        0             integer 25          60
  1     1      1        1        1             raw     30000/1001  6
  7     5      1        1        1             raw     1           6
  7     5      7        5        0             integer 50          6
  3     2      3        2        1             raw     0.5         6
  640   480    2        2        1             integer 25          6
  640   480    3        7        0             raw     24          6
  33    17     4        3        1             raw     60          6
  1     64     1        8        0             integer 1000        6
  64    1      8        1        1             raw     25          6
  257   3      5        3        0             integer 25          6
  130   70     1        1        1             integer 10          6
")

# valgrind runs long doubles at double precision, so that R itself parses
# some numbers written with 17 digits to a neighbouring double; tests of
# exact number text cannot pass there (R CMD check's runs are unaffected).
skip_under_valgrind <- function() {
  skip_if(grepl("vgpreload", Sys.getenv("LD_PRELOAD"), fixed = TRUE),
          "valgrind parses numbers with double-precision long doubles")
}

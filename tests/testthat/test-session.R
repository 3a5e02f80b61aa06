# Archive sessions: open, write, close, abort and the finalizer. Every file
# a session finishes is read back by independent readers (ffmpeg decodes it
# bit for bit, ffprobe, mkvinfo and mediaconch check it); unfinished files are
# read with the EBML walker of helper-readers.R. The helpers that call the
# routines are in helper-session.R.

# Frame timecodes as the container stores them: milliseconds, halves rounded up.
frame_times_ms <- function(n, fps) floor((seq_len(n) - 1) * 1000 / fps + 0.5)

# --- Conformance --------------------------------------------------------------

# The cases are conformance_cases in helper-session.R.
test_that("ffmpeg decodes every archive bit for bit, and the readers accept it", {
  skip_without_readers("ffmpeg", "ffprobe", "mkvinfo", "mediaconch")
  set.seed(20240501)
  for (i in seq_len(nrow(conformance_cases))) {
    case <- conformance_cases[i, ]
    fps <- eval(parse(text = case$fps))
    label <- sprintf("%dx%d, slices %dx%d, context model %d, %s frames at %s fps", case$width,
                     case$height, case$h_slices, case$v_slices, case$context_model, case$form,
                     case$fps)
    path <- withr::local_tempfile(fileext = ".mkv")
    frames <- make_frames(case$width, case$height, case$n)
    expected <- as_gray16le(frames)

    session <- open_session(path, case$width, case$height, fps,
                            c(case$h_slices, case$v_slices), case$context_model)
    # Two calls: frame order and the running count must carry across them.
    batches <- list(frames[1:2], frames[-(1:2)])
    counts <- vapply(batches, function(batch) {
      write_frames(session, if (case$form == "raw") as_gray16le(batch) else as_frame_array(batch))
    }, numeric(1))
    expect_identical(counts, c(2, case$n), label = label)
    expect_identical(close_session(session), as.numeric(case$n), label = label)

    decoded <- ffmpeg_decode_gray16(path)
    expect_identical(decoded$status, 0L, label = label)
    expect_identical(decoded$messages, character(0), label = label)
    expect_true(identical(decoded$bytes, expected), label = paste("decoded samples of", label))

    probe <- ffprobe_video(path)
    expect_identical(probe$status, 0L, label = label)
    expect_identical(probe$codec_name, "ffv1", label = label)
    expect_identical(probe$pix_fmt, "gray16le", label = label)
    expect_identical(as.integer(c(probe$width, probe$height)), c(case$width, case$height),
                     label = label)
    expect_identical(as.integer(probe$nb_read_frames), case$n, label = label)
    expect_equal(probe$rate, fps, tolerance = 1e-6, label = label)
    expect_identical(probe$pts_ms, frame_times_ms(case$n, fps), label = label)

    mkvinfo <- mkvinfo_check(path)
    expect_true(mkvinfo$clean,
                label = paste("mkvinfo on", label, paste(mkvinfo$problems, collapse = "; ")))
    conch <- mediaconch_verdict(path)
    if (case$v_slices > case$h_slices) {
      # MediaConch 23.03 checks a slice's row against the number of slice
      # columns; with more rows than columns it flags the lower slices,
      # although ffmpeg decodes them exactly. Nothing else may be flagged.
      expect_true(conch$verdict == "pass" || mediaconch_flags_only_slice_rows(path),
                  label = paste("mediaconch on", label, paste(conch$report, collapse = "\n")))
    } else {
      expect_identical(conch$verdict, "pass", label = paste("mediaconch on", label))
    }
  }
})

test_that("an attached file is stored whole and the frames still decode", {
  skip_without_readers("ffmpeg", "mkvinfo", "mediaconch")
  path <- withr::local_tempfile(fileext = ".mkv")
  dumped <- withr::local_tempfile(fileext = ".txt")
  notes <- charToRaw("exposure 12 ms\ngain 2\n")
  # Only the first element of path, name, MIME type and backend counts.
  spare_path <- withr::local_tempfile(fileext = ".mkv")
  frames <- make_frames(16L, 8L)
  session <- open_session(c(path, spare_path), 16L, 8L, slices = c(2L, 2L),
                          attachment_name = c("notes.txt", "other.txt"),
                          attachment_mime = c("text/plain", "image/png"),
                          attachment_data = notes, backend = c("cpu", "vulkan"))
  write_frames(session, as_frame_array(frames))
  expect_identical(close_session(session), 6)
  expect_false(file.exists(spare_path))

  info <- mkvinfo_check(path)
  expect_true(info$clean)
  expect_true(any(grepl("File name: notes.txt", info$output, fixed = TRUE)))
  expect_true(any(grepl("MIME type: text/plain", info$output, fixed = TRUE)))
  expect_false(any(grepl("other.txt|image/png", info$output)))
  run_reader("ffmpeg", c("-nostdin", "-v", "error", "-dump_attachment:t:0", dumped, "-i", path,
                         "-f", "null", "-"))
  expect_identical(read_file_bytes(dumped), notes)
  expect_identical(ffmpeg_decode_gray16(path)$bytes, as_gray16le(frames))
  expect_identical(mediaconch_verdict(path)$verdict, "pass")
})

test_that("an empty attachment name still makes an attachment; no name makes none", {
  skip_without_readers("mkvinfo")
  with_empty <- withr::local_tempfile(fileext = ".mkv")
  session <- open_session(with_empty, 4L, 4L, attachment_name = "",
                          attachment_mime = "application/octet-stream", attachment_data = raw(0))
  write_frames(session, raw(32))
  close_session(session)
  bytes <- read_file_bytes(with_empty)
  segment <- ebml_children(bytes)
  children <- ebml_children(bytes, segment$data[2], length(bytes))
  attachments <- children[children$id == "1941a469", ]
  expect_identical(nrow(attachments), 1L)
  attached <- ebml_children(bytes, attachments$data, attachments$data + attachments$size - 1)
  fields <- ebml_children(bytes, attached$data, attached$data + attached$size - 1)
  expect_identical(fields$id, c("466e", "4660", "465c", "46ae"))
  expect_identical(fields$size[fields$id %in% c("466e", "465c")], c(0, 0))

  # With a name of length 0, arguments 8 and 9 are not looked at.
  without <- withr::local_tempfile(fileext = ".mkv")
  session <- kest_call("R_kest_ffv1_open", without, 4L, 4L, 25, c(1L, 1L), 0L, character(0),
                       42, list("not", "raw"), "cpu")
  write_frames(session, raw(32))
  close_session(session)
  expect_false("1941a469" %in% ebml_children(read_file_bytes(without),
                                             53, file.size(without))$id)
  expect_true(mkvinfo_check(without)$clean)
})

# --- Opening --------------------------------------------------------------------

test_that("open refuses bad arguments with the exact message and creates no file", {
  valid <- list(path = NULL, width = 7L, height = 5L, fps = 25, slices = c(1L, 1L),
                context_model = 0L, attachment_name = character(0),
                attachment_mime = character(0), attachment_data = raw(0), backend = "cpu")
  backend_message <- "backend must be \"cpu\" or \"vulkan\""
  gpu_message <- "KEST was built without the FFV1 GPU path (needs Vulkan and glslc)"
  path_message <- "`path` must be a single string"
  backend_arg_message <- "`backend` must be a character string (not NA)"
  slices_message <- "`slices` must be an integer vector c(across, down) of at least two elements"
  mime_message <-
    "`attachment_mime` must be a character string (not NA) when an attachment is given"
  attachment <- list(attachment_name = "a.txt", attachment_mime = "text/plain",
                     attachment_data = as.raw(1:3))
  cases <- list(
    list(list(backend = "CPU"), backend_message),
    list(list(backend = "gpu"), backend_message),
    list(list(backend = ""), backend_message),
    list(list(backend = "vulkan"), gpu_message),
    list(list(backend = c("vulkan", "cpu")), gpu_message),
    list(list(backend = character(0)), backend_arg_message),
    list(list(backend = NA_character_), backend_arg_message),
    list(list(backend = 1), backend_arg_message),
    list(list(path = character(0)), path_message),
    list(list(path = NA_character_), path_message),
    list(list(path = 1), path_message),
    list(list(slices = 2L), slices_message),
    list(list(slices = c(1, 1)), slices_message),
    list(list(slices = integer(0)), slices_message),
    list(modifyList(attachment, list(attachment_mime = character(0))), mime_message),
    list(modifyList(attachment, list(attachment_mime = NA_character_)), mime_message),
    list(modifyList(attachment, list(attachment_data = "abc")),
         "`attachment_data` must be a raw vector when an attachment is given"),
    list(modifyList(attachment, list(attachment_name = 1)),
         "`attachment_name` must be a character string, or empty for no attachment"),
    list(list(width = 0L), "FFV1: invalid frame size"),
    list(list(width = NA_integer_), "FFV1: invalid frame size"),
    list(list(height = -1), "FFV1: invalid frame size"),
    list(list(width = 0L, fps = 0), "FFV1: invalid frame size"),
    list(list(slices = c(8L, 1L)), "FFV1: invalid slice count"),
    list(list(slices = c(1L, 0L)), "FFV1: invalid slice count"),
    list(list(slices = c(NA, 1L)), "FFV1: invalid slice count"),
    list(list(context_model = 2L), "FFV1: context_model must be 0 or 1"),
    list(list(context_model = -1L), "FFV1: context_model must be 0 or 1"),
    list(list(context_model = NA), "FFV1: context_model must be 0 or 1"),
    list(list(fps = 0), "MKV writer: invalid track parameters"),
    list(list(fps = -25), "MKV writer: invalid track parameters"),
    list(list(fps = NA), "MKV writer: invalid track parameters"),
    list(list(fps = NaN), "MKV writer: invalid track parameters")
  )
  for (case in cases) {
    path <- withr::local_tempfile(fileext = ".mkv")
    args <- modifyList(modifyList(valid, list(path = path)), case[[1]])
    label <- paste(deparse(case[[1]]), collapse = "")
    got <- error_message(do.call(kest_call, c(list("R_kest_ffv1_open"), unname(args))))
    expect_identical(got, case[[2]], label = label)
    expect_false(file.exists(path), label = label)
  }
})

test_that("open reports a file it cannot create, with the path printed literally", {
  path <- file.path(tempdir(), "no-such-folder-%s%d", "a.mkv")
  expect_identical(error_message(open_session(path, 4L, 4L)),
                   paste0("MKV writer: cannot open ", path))
})

test_that("open creates or truncates the file and writes nothing until the first frame", {
  path <- withr::local_tempfile(fileext = ".mkv")
  writeLines("an older file", path)
  session <- open_session(path, 4L, 4L)
  expect_identical(typeof(session), "externalptr")
  expect_identical(file.size(path), 0)
  expect_identical(write_frames(session, raw(32)), 1)
  close_session(session)
  expect_gt(file.size(path), 0)
})

test_that("the track is V_MS/VFW/FOURCC with an FFV1 configuration record of coder type 2", {
  skip_without_readers("mkvinfo", "ffprobe")
  path <- withr::local_tempfile(fileext = ".mkv")
  session <- open_session(path, 6L, 4L)
  write_frames(session, raw(48))
  close_session(session)
  info <- mkvinfo_check(path)$output
  expect_true(any(grepl("Codec ID: V_MS/VFW/FOURCC", info, fixed = TRUE)))
  expect_identical(ffprobe_video(path)$codec_tag_string, "FFV1")
  # The codec private data: a 40-byte BITMAPINFOHEADER, then the record,
  # whose third field (after version 3 and micro version 4) is the coder type.
  # Coder type 2 carries the 255 state transition differences: 200 bytes.
  bytes <- read_file_bytes(path)
  at <- grepRaw(as.raw(c(0x63, 0xa2)), bytes)
  size <- ebml_vint(bytes, at + 2L)
  expect_identical(size$value, 240)
  private <- bytes[(at + 2L + size$width):(at + 1L + size$width + size$value)]
  expect_identical(private[17:20], charToRaw("FFV1"))
  expect_identical(private[41:42], as.raw(c(0x56, 0x06)))
})

# --- Writing --------------------------------------------------------------------

test_that("write refuses what is not a live session, and abort leaves it alone", {
  foreign <- getNativeSymbolInfo("R_kest_detect_backend", "KEST")$address
  closed <- open_session(withr::local_tempfile(fileext = ".mkv"), 2L, 2L)
  abort_session(closed)
  for (not_session in list(NULL, 1, "session", list(), foreign, closed)) {
    expect_identical(error_message(write_frames(not_session, raw(8))), closed_message)
    expect_identical(error_message(close_session(not_session)), closed_message)
    expect_null(abort_session(not_session))
  }
  # The foreign pointer was not cleared: it still calls its routine.
  expect_identical(.Call(foreign, "cpu"), "cpu")
})

test_that("write refuses frames of the wrong form or size before writing anything", {
  path <- withr::local_tempfile(fileext = ".mkv")
  session <- open_session(path, 8L, 6L)
  good <- array(1L, c(6L, 8L, 1L))
  cases <- list(
    list(as.raw(seq_len(2 * 48 * 3 + 1) %% 256),
         "raw frames: 289 bytes is not a multiple of the frame size 96 (gray16le 8x6)"),
    list(raw(95), "raw frames: 95 bytes is not a multiple of the frame size 96 (gray16le 8x6)"),
    list(array(1, c(6L, 8L, 1L)), frames_form_message),
    list(array(TRUE, c(6L, 8L, 1L)), frames_form_message),
    list(matrix(1L, 6L, 8L), frames_form_message),
    list(rep(1L, 48), frames_form_message),
    list(array(1L, c(6L, 8L, 1L, 1L)), frames_form_message),
    list(NULL, frames_form_message),
    list(list(good), frames_form_message),
    list(array(1L, c(8L, 6L, 1L)), "frame size 6x8 does not match session 8x6"),
    list(array(1L, c(6L, 7L, 1L)), "frame size 7x6 does not match session 8x6")
  )
  for (case in cases) {
    expect_identical(error_message(write_frames(session, case[[1]])), case[[2]])
  }
  # Nothing was written; the session is still usable.
  expect_identical(file.size(path), 0)
  expect_identical(write_frames(session, good), 1)
  expect_identical(close_session(session), 1)
})

test_that("the frame-size message reads the array's size as width x height", {
  session <- open_session(withr::local_tempfile(fileext = ".mkv"), 640L, 480L)
  on.exit(abort_session(session))
  expect_identical(error_message(write_frames(session, array(0L, c(640L, 480L, 1L)))),
                   "frame size 480x640 does not match session 640x480")
})

test_that("a bad sample stops the batch at its frame; earlier frames stay and the session goes on", {
  skip_without_readers("ffmpeg")
  # 130 x 70 spans several 64 x 64 tiles, with narrow ones at the right and bottom.
  width <- 130L
  height <- 70L
  bad_values <- list(70000L, -1L, NA_integer_, 65536L, .Machine$integer.max)
  for (bad in bad_values) {
    path <- withr::local_tempfile(fileext = ".mkv")
    frames <- make_frames(width, height, 3L)
    session <- open_session(path, width, height, slices = c(2L, 2L))
    batch <- as_frame_array(frames)
    batch[height, width, 2L] <- bad  # the very last sample of frame 2
    expect_identical(error_message(write_frames(session, batch)),
                     "frames must contain gray16 values in 0..65535 without NA (frame 2)",
                     label = format(bad))
    # The frame number counts within the call.
    late <- as_frame_array(frames)
    late[1L, 1L, 3L] <- bad
    expect_identical(error_message(write_frames(session, late)),
                     "frames must contain gray16 values in 0..65535 without NA (frame 3)")
    # A batch of one frame is checked by its conversion alone: a bad sample
    # inside a block of 8 x 8, at the edge of one, or in the narrow tiles.
    for (at in list(c(9L, 9L), c(16L, 57L), c(3L, 129L), c(height, 1L))) {
      single <- as_frame_array(frames[1])
      single[at[1], at[2], 1L] <- bad
      expect_identical(error_message(write_frames(session, single)),
                       "frames must contain gray16 values in 0..65535 without NA (frame 1)",
                       label = paste(format(bad), "at", paste(at, collapse = ", ")))
    }
    expect_identical(write_frames(session, as_frame_array(frames[3])), 4)
    expect_identical(close_session(session), 4)
    expect_identical(ffmpeg_decode_gray16(path)$bytes,
                     as_gray16le(c(frames[1], frames[1:2], frames[3])), label = format(bad))
  }
})

test_that("double arrays: whole numbers in range are stored exactly; anything else stops the write at its frame", {
  skip_without_readers("ffmpeg")
  width <- 130L
  height <- 70L
  frames <- make_frames(width, height, 3L)
  path <- withr::local_tempfile(fileext = ".mkv")
  session <- open_session(path, width, height, slices = c(2L, 2L))
  write_doubles <- function(x, offset) {
    kest_call("R_kest_archive_write", session, x, 0, dim(x)[3], offset, NULL)
  }
  refused <- function(k) sprintf("frames must contain gray16 values in 0..65535 without NA (frame %d)", k)
  doubles <- as_frame_array(frames) + 0
  # Each bad value is the stored value it would give: fractions on either
  # side of a whole number (-0.5 and 65535.5 truncate to a sample), values
  # just outside the range, NA and NaN, and values beyond 32-bit integers.
  bad_values <- c(0.5, -0.5, 65535.5, 1000 + 2^-20, 65536, -1, NA, NaN, Inf, -Inf,
                  2^31, -2^31, 2^32 + 7, 1e300)
  for (offset in c(0L, 32768L)) {
    for (bad in bad_values) {
      label <- sprintf("%s with offset %d", format(bad, digits = 17), offset)
      batch <- doubles - offset
      batch[height, width, 2L] <- bad - offset
      expect_identical(error_message(write_doubles(batch, offset)), refused(2), label = label)
      # A batch of one frame: inside a block of 8 x 8, at the edge of one,
      # or in the narrow tiles.
      for (at in list(c(9L, 9L), c(16L, 57L), c(3L, 129L), c(height, 1L))) {
        single <- doubles[, , 1L, drop = FALSE] - offset
        single[at[1], at[2], 1L] <- bad - offset
        expect_identical(error_message(write_doubles(single, offset)), refused(1),
                         label = paste(label, "at", paste(at, collapse = ", ")))
      }
    }
  }
  expect_identical(file.size(path), 0)
  # Negative zero is a zero.
  doubles[9L, 9L, 1L] <- -0
  frames[[1]][9L, 9L] <- 0L
  expect_identical(write_doubles(doubles, 0L), 3)
  expect_identical(write_doubles(doubles - 32768, 32768L), 6)
  expect_identical(close_session(session), 6)
  expect_identical(ffmpeg_decode_gray16(path)$bytes, as_gray16le(c(frames, frames)))
})

test_that("0 and 65535 are accepted; empty batches write nothing; counts grow across calls", {
  path <- withr::local_tempfile(fileext = ".mkv")
  session <- open_session(path, 3L, 2L)
  expect_identical(write_frames(session, array(0L, c(2L, 3L, 0L))), 0)
  expect_identical(write_frames(session, raw(0)), 0)
  expect_identical(file.size(path), 0)
  five <- as_frame_array(list(matrix(0L, 2, 3), matrix(65535L, 2, 3), matrix(0L, 2, 3),
                              matrix(65535L, 2, 3), matrix(1L, 2, 3)))
  expect_identical(write_frames(session, five), 5)
  expect_identical(write_frames(session, five), 10)
  expect_identical(write_frames(session, raw(0)), 10)
  # A raw vector with a dim attribute is taken as raw bytes.
  expect_identical(write_frames(session, array(as.raw(0:11), c(2L, 3L, 2L))), 11)
  expect_identical(close_session(session), 11)
})

test_that("close and abort end the session, leaving what their table says on disk", {
  path <- withr::local_tempfile(fileext = ".mkv")
  frame <- as_frame_array(make_frames(4L, 4L, 1L))

  # Close with frames: the count, then the session is closed for good.
  session <- open_session(path, 4L, 4L)
  for (i in 1:10) write_frames(session, frame)
  expect_identical(close_session(session), 10)
  for (i in 1:2) expect_identical(error_message(close_session(session)), closed_message)
  expect_identical(error_message(write_frames(session, frame)), closed_message)
  expect_null(abort_session(session))

  # Close without frames: no file, an error, and the session is gone anyway.
  session <- open_session(path, 4L, 4L)
  expect_true(file.exists(path))
  expect_identical(error_message(close_session(session)), "MKV writer: no frames written")
  expect_false(file.exists(path))
  expect_identical(error_message(close_session(session)), closed_message)

  # Abort without frames: the empty file stays.
  session <- open_session(path, 4L, 4L)
  expect_null(abort_session(session))
  expect_null(abort_session(session))
  expect_identical(file.size(path), 0)
  expect_identical(error_message(close_session(session)), closed_message)
  expect_identical(error_message(write_frames(session, frame)), closed_message)
})

# Writes five frames drawn with `seed` into `path` and ends the session with
# `ending`.
write_five_frames <- function(path, ending, seed) {
  set.seed(seed)
  frames <- make_frames(24L, 16L, 5L)
  session <- open_session(path, 24L, 16L, slices = c(2L, 2L))
  write_frames(session, as_frame_array(frames))
  ending(session)
  invisible(NULL)
}

test_that("abort after 5 frames leaves the header and 5 blocks, without cues or sizes", {
  aborted <- withr::local_tempfile(fileext = ".mkv")
  write_five_frames(aborted, abort_session, seed = 5)
  closed <- withr::local_tempfile(fileext = ".mkv")
  write_five_frames(closed, close_session, seed = 5)

  bytes <- read_file_bytes(aborted)
  expect_identical(bytes[1:4], as.raw(c(0x1a, 0x45, 0xdf, 0xa3)))
  expect_identical(rawToChar(bytes[25:32]), "matroska")
  # The Segment and the open Cluster keep their unknown sizes.
  expect_identical(bytes[41:52], as.raw(c(0x18, 0x53, 0x80, 0x67, 0x01, rep(0xff, 7))))
  top <- ebml_children(bytes, 53, length(bytes))
  expect_identical(top$id[1:3], c("114d9b74", "1549a966", "1654ae6b"))
  expect_false("1c53bb6b" %in% top$id)
  blocks <- ebml_simple_blocks(bytes)
  expect_length(blocks, 5)
  # The frames are the same as those of the finished file, which adds only
  # the sizes, the Duration, the seek positions and the Cues.
  finished <- read_file_bytes(closed)
  expect_identical(blocks, ebml_simple_blocks(finished))
  finished_top <- ebml_children(finished, 53, length(finished))
  cues <- finished_top[finished_top$id == "1c53bb6b", ]
  expect_identical(nrow(cues), 1L)
  expect_equal(length(finished) - length(bytes), cues$data - 1 - cues$start + cues$size)
  # An independent reader finds and decodes every frame of the unfinished file.
  set.seed(5)
  decoded <- ffmpeg_decode_gray16(aborted)
  expect_identical(decoded$messages, character(0))
  expect_identical(decoded$bytes, as_gray16le(make_frames(24L, 16L, 5L)))
})

test_that("a session dropped and collected leaves the same file as abort", {
  aborted <- withr::local_tempfile(fileext = ".mkv")
  write_five_frames(aborted, abort_session, seed = 7)
  dropped <- withr::local_tempfile(fileext = ".mkv")
  write_five_frames(dropped, function(session) NULL, seed = 7)
  gc()
  expect_identical(read_file_bytes(dropped), read_file_bytes(aborted))
})

# --- Disk full ------------------------------------------------------------------

test_that("a full disk is reported by write or close, never taken for success", {
  skip_if_not(file.exists("/dev/full"), "no /dev/full")
  # A link to /dev/full: if the writer ever removed its file, it would remove
  # the link and not the device.
  full <- file.path(withr::local_tempdir(), "full.mkv")
  file.symlink("/dev/full", full)
  io_failure <- "^MKV writer: (write|seek|close) failed$"

  # Write hands its frames to the system before it returns, so even one
  # small frame shows the failure at once; close then fails as well.
  session <- open_session(full, 4L, 4L)
  expect_identical(error_message(write_frames(session, raw(32))), "MKV writer: write failed")
  expect_match(error_message(close_session(session)), io_failure)
  expect_identical(error_message(close_session(session)), closed_message)

  # Noise frames: every write fails, and so does close (no frame was counted).
  session <- open_session(full, 64L, 64L)
  frames <- lapply(1:20, function(i) as_frame_array(list(frame_makers$noise(64L, 64L))))
  outcomes <- vapply(frames, function(f) {
    tryCatch(sprintf("%.0f", write_frames(session, f)), error = function(e) conditionMessage(e))
  }, "")
  expect_identical(unique(outcomes), "MKV writer: write failed")
  expect_match(error_message(close_session(session)),
               "^MKV writer: ((write|seek|close) failed|no frames written)$")
  expect_true(file.exists("/dev/full"))
})

# --- Processes: interrupt, exit, profile report -----------------------------------

test_that("an interrupt stops a batch after a whole frame; the session closes into a valid file", {
  skip_on_os("windows")
  skip_without_readers("ffmpeg")
  # 16 x 16 frames cut into one slice per sample: slow to code (0.5 ms or so
  # a frame) yet small in memory, so the batch of 20000 frames lasts seconds
  # and the interrupt surely lands inside it.
  frame_bytes <- function(n) as.raw((seq_len(512 * n) * 7L) %% 251L)
  # With threads, the batch stops after the frames being coded together:
  # a whole number of such groups is written.
  interrupted <- function(threads) {
    dir <- withr::local_tempdir()
    archive <- file.path(dir, "interrupted.mkv")
    pid_file <- file.path(dir, "pid")
    report <- file.path(dir, "report")
    script <- child_script(c(
      sprintf("frame_bytes <- %s", paste(deparse(frame_bytes), collapse = "\n")),
      sprintf("session <- kest_call('R_kest_ffv1_open', %s, 16L, 16L, 25, c(16L, 16L), 1L,",
              deparse(archive)),
      "                     character(0), character(0), raw(0), 'cpu')",
      sprintf("kest_call('R_kest_archive_threads', session, %dL)", threads),
      "batch <- frame_bytes(20000)",
      sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
      "message <- tryCatch({ kest_call('R_kest_ffv1_write', session, batch); 'batch finished' },",
      "                    error = function(e) conditionMessage(e))",
      "after <- kest_call('R_kest_ffv1_write', session, frame_bytes(1))",
      "closed <- kest_call('R_kest_ffv1_close', session)",
      sprintf("writeLines(c(message, after, closed), %s)", deparse(report))))
    system2(rscript(), shQuote(script), stdout = FALSE, stderr = FALSE, wait = FALSE)

    # The file grows once the first frames are written, that is inside the batch.
    deadline <- Sys.time() + 60
    while (!(file.exists(archive) && file.size(archive) > 0 && file.exists(pid_file)) &&
           Sys.time() < deadline) Sys.sleep(0.01)
    pid <- as.integer(readLines(pid_file))
    reported <- function() length(if (file.exists(report)) readLines(report)) >= 3
    # A child that has not reported by the deadline is stopped, not left behind.
    on.exit(if (!reported()) tools::pskill(pid, tools::SIGKILL), add = TRUE)
    expect_true(tools::pskill(pid, tools::SIGINT))
    while (!reported() && Sys.time() < deadline) Sys.sleep(0.05)
    outcome <- readLines(report)
    expect_identical(outcome[1], "interrupted by user")
    counted <- as.numeric(outcome[2]) - 1
    expect_gt(counted, 0)
    expect_lt(counted, 20000)
    expect_identical(counted %% threads, 0, label = threads)
    expect_identical(as.numeric(outcome[3]), counted + 1)
    decoded <- ffmpeg_decode_gray16(archive)
    expect_identical(decoded$messages, character(0))
    expect_true(identical(decoded$bytes, c(frame_bytes(counted), frame_bytes(1))))
  }
  interrupted(1)
  interrupted(2)
})

test_that("at R's exit an open session is dropped like abort", {
  path <- withr::local_tempfile(fileext = ".mkv")
  script <- child_script(c(
    sprintf("session <- kest_call('R_kest_ffv1_open', %s, 8L, 8L, 25, c(1L, 1L), 0L,",
            deparse(path)),
    "                     character(0), character(0), raw(0), 'cpu')",
    "kest_call('R_kest_ffv1_write', session, as.raw(seq_len(128 * 3) %% 256))"))
  expect_identical(system2(rscript(), shQuote(script), stdout = FALSE, stderr = FALSE,
                           timeout = 120), 0L)
  bytes <- read_file_bytes(path)
  expect_identical(bytes[45:52], as.raw(c(0x01, rep(0xff, 7))))
  expect_length(ebml_simple_blocks(bytes), 3)
})

test_that("the profile report prints four aligned lines at close when asked for", {
  frame <- as_frame_array(list(frame_makers$noise(128L, 128L)))
  profiled_close <- function(setting, frames = 10L, change_to = NULL) {
    path <- withr::local_tempfile(fileext = ".mkv")
    if (is.null(setting)) {
      withr::local_envvar(KEST_FFV1_PROFILE = NA)
    } else {
      withr::local_envvar(KEST_FFV1_PROFILE = setting)
    }
    session <- open_session(path, 128L, 128L)
    for (i in seq_len(frames)) write_frames(session, frame)
    if (!is.null(change_to)) withr::local_envvar(KEST_FFV1_PROFILE = change_to)
    result <- NULL
    lines <- capture.output(result <- error_message(close_session(session)), type = "message")
    list(lines = lines, error = result)
  }

  report <- profiled_close("1")
  expect_identical(report$error, NA_character_)
  expect_length(report$lines, 4)
  expect_identical(report$lines[1], "KEST FFV1 profile: 10 frames")
  expect_match(report$lines[2], "^  convert  [ 0-9]{3}[0-9]\\.[0-9]{3} s$")
  expect_match(report$lines[3], "^  encode   [ 0-9]{3}[0-9]\\.[0-9]{3} s$")
  expect_match(report$lines[4], "^  mux      [ 0-9]{3}[0-9]\\.[0-9]{3} s$")
  seconds <- as.numeric(sub(" s$", "", substring(report$lines[2:4], 12)))
  expect_true(all(seconds >= 0 & seconds < 60))
  expect_gt(sum(seconds), 0)

  # No frame: the report reads zero, then close fails.
  empty <- profiled_close("yes", frames = 0L)
  expect_identical(empty$lines, c("KEST FFV1 profile: 0 frames", "  convert     0.000 s",
                                  "  encode      0.000 s", "  mux         0.000 s"))
  expect_identical(empty$error, "MKV writer: no frames written")

  # Any set, non-empty value but "0" turns it on; it is read at open only.
  expect_length(profiled_close("00", frames = 1L)$lines, 4)
  expect_length(profiled_close("false", frames = 1L)$lines, 4)
  expect_length(profiled_close("0", frames = 1L)$lines, 0)
  expect_length(profiled_close("", frames = 1L)$lines, 0)
  expect_length(profiled_close(NULL, frames = 1L)$lines, 0)
  expect_length(profiled_close(NULL, frames = 1L, change_to = "1")$lines, 0)
  expect_length(profiled_close("1", frames = 1L, change_to = "0")$lines, 4)
})

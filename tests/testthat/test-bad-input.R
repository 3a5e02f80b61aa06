# Bad input for every routine of the table and every exported function: each
# call must end in an R error that says what is wrong (or in the result the
# routine promises for anything, such as NULL), and must leave the folder it
# works in exactly as it was: no new file, no file changed or removed.
#
# The cases run in a child R process, so that a crash shows as a failed case
# instead of ending the test run; the child is restarted after the case that
# crashed it. The child runs under an address-space limit, so that a size too
# large for memory fails at once, the same way on every machine, instead of
# filling the memory; where R cannot start under such a limit, the cases that
# need it are left out.

# Each case is a call, evaluated in a fresh fixture (see bad_input_child), and
# the outcome it must have.
says <- function(text) list(kind = "error", text = text, exact = TRUE)
mentions <- function(text) list(kind = "error", text = text, exact = FALSE)
gives <- function(value) list(kind = "value", value = value)

bad_case <- function(call, expect,
                     label = paste(deparse(call, width.cutoff = 500L), collapse = " ")) {
  list(label = label, call = call, expect = expect)
}

# `template` with the argument at position `slot` (counted after the routine
# name) replaced by the expression `value` (which may be NULL).
with_argument <- function(template, slot, value) {
  call <- template
  call[slot + 2L] <- list(value)
  call
}

# Every registered routine with its number of arguments.
routine_arguments <- local({
  routines <- getDLLRegisteredRoutines("KEST")$.Call
  stats::setNames(vapply(routines, function(r) r$numParameters, numeric(1)),
                  vapply(routines, function(r) r$name, ""))
})

# Values that are nothing like what any argument expects. The names are those
# of the fixture: sessions and pointers of every kind, made afresh per case.
garbage <- alist(NULL, list(), quote(x), function(x) x, new.env(), 1i, symbol_ptr, dll_ptr)

# Everything that is not a live session.
not_sessions <- c(garbage, alist(1, "session", NA, null_ptr, closed, aborted, stored, archive,
                                 quote(live)))

backend_message <- "backend must be \"cpu\" or \"vulkan\""
gpu_message <- "KEST was built without the FFV1 GPU path (needs Vulkan and glslc)"
size_message <- "FFV1: invalid frame size"
track_message <- "MKV writer: invalid track parameters"
raw_frames_message <- function(bytes) {
  sprintf("raw frames: %.0f bytes is not a multiple of the frame size 96 (gray16le 8x6)", bytes)
}
bad_sample_message <- "frames must contain gray16 values in 0..65535 without NA (frame 1)"
archive_form <- paste("`frames` must be an integer or double array [height, width, n], a matrix",
                      "[height, width], or a raw vector of gray16le frames")

routine_cases <- function() {
  cases <- list()
  add <- function(call, expect, label = NULL) {
    cases[[length(cases) + 1L]] <<- if (is.null(label)) bad_case(call, expect) else
      bad_case(call, expect, label)
  }

  # R refuses a wrong number of arguments for every routine.
  for (name in names(routine_arguments)) {
    n <- routine_arguments[[name]]
    for (count in setdiff(c(n - 1, n + 1), -1)) {
      add(as.call(c(quote(kest_call), name, rep(list(1L), count))),
          mentions(sprintf("Incorrect number of arguments (%d), expecting %d", count, n)),
          sprintf("%s with %d arguments", name, count))
    }
  }

  # The backend queries and the GPU routines answer the same whatever they get.
  for (value in c(garbage, alist(character(0), NA_character_, "vulkan", c("gpu", "cpu")))) {
    add(bquote(kest_call("R_kest_detect_backend", .(value))), gives("cpu"))
  }
  gpu <- routine_arguments[grepl("_gpu_", names(routine_arguments))]
  for (name in names(gpu)) {
    for (value in garbage) {
      add(as.call(c(quote(kest_call), name, rep(list(value), gpu[[name]]))), gives(NULL))
    }
  }

  # Open: every argument in turn, the others valid.
  open <- quote(kest_call("R_kest_ffv1_open", path, 8L, 6L, 25, c(1L, 1L), 0L, character(0),
                          character(0), raw(0), "cpu"))
  open_rows <- list(
    list(1, c(garbage, alist(character(0), NA_character_, 1, TRUE, list("a.mkv"))),
         says("`path` must be a single string")),
    list(1, alist(""), says("MKV writer: cannot open ")),
    list(1, alist(dir), mentions("MKV writer: cannot open /")),
    list(1, alist(file.path(dir, "live.mkv", "inside.mkv"), file.path(dir, "no", "x.mkv"),
                  file.path(dir, strrep("n", 5000))),
         mentions("MKV writer: cannot open /")),
    list(1, alist(file.path(dir, "no-%s%n%d%%", "x.mkv")), mentions("no-%s%n%d%%/x.mkv")),
    list(2, c(garbage[c(1:5, 7:8)], alist(0L, -1, NA, NaN, Inf, -Inf, 1e10, -2^31, "abc", 1i)),
         says(size_message)),
    list(3, alist(NULL, 0, -6L, NA_integer_, 1e300, "six", list(6L)), says(size_message)),
    list(2, alist(raw(1)), mentions("unimplemented type 'raw' in 'asInteger'")),
    # Frames too large for memory (the child's limit): refused before the
    # file is created.
    list(2, alist(.Machine$integer.max), says("std::bad_alloc")),
    list(4, c(garbage[c(1:5, 7:8)], alist(0, -25, NA, NaN, -Inf, "fast")), says(track_message)),
    # Rates whose frames would last 0 ns, or more ns than 64 bits count.
    list(4, alist(Inf, 3e9, 1e-11), says(track_message)),
    list(4, alist(raw(1)), mentions("unimplemented type 'raw' in 'asReal'")),
    list(5, c(garbage, alist(2L, c(1, 1), integer(0), c("1", "1"), list(1L, 1L), TRUE)),
         says("`slices` must be an integer vector c(across, down) of at least two elements")),
    list(5, alist(c(NA, 1L), c(0L, 1L), c(-1L, 1L), c(9L, 1L), c(1L, 7L),
                  c(.Machine$integer.max, 1L), c(1L, -.Machine$integer.max)),
         says("FFV1: invalid slice count")),
    list(6, c(garbage[c(1:5, 7:8)], alist(2L, -1L, NA, 1e10, 2.5, "x")),
         says("FFV1: context_model must be 0 or 1")),
    list(6, alist(raw(1)), mentions("unimplemented type 'raw' in 'asInteger'")),
    list(7, c(garbage[c(4, 6:8)], alist(1, TRUE, list("a.txt"))),
         says("`attachment_name` must be a character string, or empty for no attachment")),
    list(10, c(garbage, alist(character(0), NA_character_, 1, list("cpu"))),
         says("`backend` must be a character string (not NA)")),
    list(10, alist("CPU", "", "gpu", "cpu ", c("auto", "cpu")), says(backend_message)),
    list(10, alist("vulkan"), says(gpu_message)),
    # The file that a live session is writing, under any name.
    list(1, alist(file.path(dir, "live.mkv"), file.path(dir, ".", "live.mkv"),
                  file.path(dir, "archive.mkv")),
         mentions("an open archive session is writing "))
  )
  for (row in open_rows) {
    for (value in row[[2]]) add(with_argument(open, row[[1]], value), row[[3]])
  }
  for (side in list(46341L, 65536L)) {
    add(with_argument(with_argument(open, 2, side), 3, side), says("std::bad_alloc"))
  }
  attached <- with_argument(with_argument(open, 7, "notes.txt"), 8, "text/plain")
  for (value in c(garbage, alist(character(0), NA_character_, 1))) {
    add(with_argument(attached, 8, value),
        says("`attachment_mime` must be a character string (not NA) when an attachment is given"))
  }
  for (value in c(garbage, alist("abc", 1:3, as.list(as.raw(1:3))))) {
    add(with_argument(attached, 9, value),
        says("`attachment_data` must be a raw vector when an attachment is given"))
  }
  # An attachment too large to copy (the child's limit).
  add(with_argument(attached, 9, quote(raw(6e8))), says("std::bad_alloc"))
  # A coercion's warning turned into an error: the error leaves the routine
  # from inside R's coercion.
  for (call in list(with_argument(open, 2, "eight"),
                    quote(kest_call("R_kest_ffv1_rac_selftest", "many")),
                    quote(kest_call("R_kest_mkv_selftest", path, 16L, 16L, 25, "three", 4L,
                                    character(0), raw(0))))) {
    add(bquote(withCallingHandlers(.(call),
                                   warning = function(w) stop("as an error: ", conditionMessage(w)))),
        says("as an error: NAs introduced by coercion"))
  }

  # Write, close and abort with anything but a live session.
  for (value in not_sessions) {
    add(bquote(kest_call("R_kest_ffv1_write", .(value), good)),
        says("FFV1 archive session is closed or invalid"))
    add(bquote(kest_call("R_kest_ffv1_close", .(value))),
        says("FFV1 archive session is closed or invalid"))
    add(bquote(kest_call("R_kest_ffv1_abort", .(value))), gives(NULL))
  }

  # Frames of every wrong form for the live 8 x 6 session. Each is refused
  # before any frame is written.
  frame_rows <- list(
    list(alist(raw(1), raw(95), raw(97), raw(96 * 3 + 1), structure(raw(95), dim = c(5L, 19L))),
         function(value) says(raw_frames_message(length(eval(value))))),
    list(c(garbage[c(1:6)], alist(
      list(good), "frames", TRUE, 1.5, 1:48, matrix(1L, 6, 8), array(1L, c(6, 8, 1, 1)),
      array(1L, 48), array(1, c(6, 8, 1)), array(TRUE, c(6, 8, 1)), array(1i, c(6, 8, 1)),
      array("1", c(6, 8, 1)), array(list(1L), c(6, 8, 1)), data.frame(a = 1:6),
      factor(1:48), symbol_ptr)),
      function(value) says(frames_form_message)),
    list(alist(array(1L, c(8, 6, 1)), array(1L, c(6, 7, 1)), array(1L, c(7, 8, 1)),
               array(integer(0), c(0, 8, 0)), array(integer(0), c(6, 0, 0)),
               array(1L, c(1, 1, 48))),
         function(value) {
           dims <- dim(eval(value))
           says(sprintf("frame size %dx%d does not match session 8x6", dims[2], dims[1]))
         }),
    list(alist(replace(good, 1, NA), replace(good, 48, NA), replace(good, 20, -1L),
               replace(good, 1, 65536L), replace(good, 48, .Machine$integer.max),
               replace(good, 7, -.Machine$integer.max),
               structure(65500:65547, dim = c(6L, 8L, 1L)),
               array(c(1L, NA), c(6, 8, 3))),
         function(value) says(bad_sample_message))
  )
  for (row in frame_rows) {
    for (value in row[[1]]) {
      add(bquote(kest_call("R_kest_ffv1_write", live, .(value))), row[[2]](value))
    }
  }
  # Empty batches write nothing and report the frame already there.
  for (value in alist(raw(0), array(0L, c(6, 8, 0)), structure(raw(0), dim = c(0L, 8L)))) {
    add(bquote(kest_call("R_kest_ffv1_write", live, .(value))), gives(1))
  }

  # The range coder check: whatever does not convert to a count of 1 or more
  # means no operations; a count too large for memory is an error.
  for (value in c(garbage[c(1:5, 7:8)], alist(NA, 0L, -5, -Inf, 1e10, "many"))) {
    add(bquote(kest_call("R_kest_ffv1_rac_selftest", .(value))), gives(c(-1L, 1L)))
  }
  add(quote(kest_call("R_kest_ffv1_rac_selftest", raw(1))),
      mentions("unimplemented type 'raw' in 'asInteger'"))
  add(quote(kest_call("R_kest_ffv1_rac_selftest", .Machine$integer.max)),
      says("range coder self-check failed: std::bad_alloc"))

  # The container check writes at `path`; a bad call writes nothing there.
  mkv <- quote(kest_call("R_kest_mkv_selftest", path, 16L, 16L, 25, 3L, 4L, character(0), raw(0)))
  mkv_rows <- list(
    list(1, c(garbage, alist(character(0), NA_character_, 1, list("a.mkv"))),
         says("`path` must be a single string")),
    list(1, alist("", dir, file.path(dir, "live.mkv", "inside.mkv")),
         mentions("MKV writer: cannot open ")),
    list(2, alist(0L, -1, NA, NULL, "wide", list()), says(track_message)),
    list(3, alist(0, NaN, 1e10), says(track_message)),
    list(4, alist(0, -1, NA, NaN, -Inf, NULL, "x"), says(track_message)),
    list(5, alist(0L, -1L, NA, NULL, "x", -Inf), says("MKV writer: no frames written")),
    list(6, alist(.Machine$integer.max), says("std::bad_alloc")),
    list(7, c(garbage[-1], alist(1, TRUE)), says("`attachment_name` must be a character vector"))
  )
  for (row in mkv_rows) {
    for (value in row[[2]]) add(with_argument(mkv, row[[1]], value), row[[3]])
  }
  for (value in c(garbage, alist("abc", 1:3))) {
    add(with_argument(with_argument(mkv, 7, "a.xml"), 8, value),
        says("`attachment_data` must be a raw vector"))
  }

  # The readers: what is not an archive is refused, and nothing is written.
  readers <- list(quote(kest_call("R_kest_archive_info", path)),
                  quote(kest_call("R_kest_archive_verify", path, NULL, NULL, NULL, 1L)),
                  quote(kest_call("R_kest_archive_read", path, NULL, NULL, 1L, TRUE)),
                  quote(kest_call("R_kest_archive_attachment", path, "notes.txt")),
                  quote(kest_call("R_kest_archive_attachment", path, NULL)))
  for (reader in readers) {
    for (value in c(garbage, alist(character(0), NA_character_, c(file.path(dir, "live.mkv"), path),
                                   1, list("live.mkv")))) {
      add(with_argument(reader, 1, value), says("`path` must be a single string"))
    }
    for (value in alist(path, dir, "", file.path(dir, "notes.txt"), file.path(dir, "empty.mkv"),
                        "/dev/zero", file.path(dir, "live.mkv", "inside.mkv"))) {
      add(with_argument(reader, 1, value), mentions("cannot read \""))
    }
  }
  read <- quote(kest_call("R_kest_archive_read", file.path(dir, "closed.mkv"), NULL, NULL, 1L, FALSE))
  for (value in c(garbage[-1], alist(1, "1", TRUE, list(1L)))) {
    add(with_argument(read, 2, value),
        says("`frames` must be NULL or an integer vector of 1-based frame numbers"))
  }
  for (value in list(0L, -1L, NA_integer_, 2L, .Machine$integer.max, c(1L, 1L, 3L))) {
    asked <- if (is.na(value[length(value)])) "NA" else value[length(value)]
    add(with_argument(read, 2, value),
        mentions(sprintf("frame %s was asked for, but the file holds 1 frames", asked)))
  }
  # More frames than memory holds.
  add(with_argument(read, 2, quote(rep(1L, 2e7))), mentions("cannot allocate"))
  verify <- quote(kest_call("R_kest_archive_verify", file.path(dir, "closed.mkv"), NULL, NULL, NULL, 1L))
  for (value in c(garbage, alist(0L, 257L, NA_integer_, 2, c(1L, 2L)))) {
    add(with_argument(read, 4, value), says("`threads` must be a whole number from 1 to 256"))
    add(with_argument(verify, 5, value), says("`threads` must be a whole number from 1 to 256"))
  }
  attachment <- quote(kest_call("R_kest_archive_attachment", file.path(dir, "closed.mkv"), "notes.txt"))
  for (value in c(garbage[-1], alist(character(0), NA_character_, c("a", "b"), 1))) {
    add(with_argument(attachment, 2, value), says("`name` must be NULL or a single string"))
  }
  add(attachment, mentions("no attached file is named \"notes.txt\" (the file has none)"))

  # What the stream header holds beside the track: refused for anything but
  # a live session before its first frame, and for values of the wrong form.
  header <- quote(kest_call("R_kest_archive_header", live, character(0), character(0), list(),
                            NULL, NULL, NULL, NA_real_))
  for (value in not_sessions) {
    add(with_argument(header, 1, value), says("FFV1 archive session is closed or invalid"))
  }
  attachments_form <- says("attachments must be given as names, MIME types and a list of raw vectors")
  for (value in c(garbage[-2], alist(1, NA_character_, c("a", "b")))) {
    add(with_argument(header, 2, value), attachments_form)
  }
  for (value in c(garbage[-2], alist(raw(1), list(raw(1))))) {
    add(with_argument(header, 4, value), attachments_form)
  }
  add(with_argument(with_argument(with_argument(header, 2, "a"), 3, "text/plain"), 4, quote(list(1:3))),
      attachments_form)
  tags_form <- says("tags must be given as names, values and parents of equal length")
  for (value in c(garbage[-1], alist(1, c("a", "b")))) {
    add(with_argument(header, 5, value), tags_form)
  }
  tagged <- with_argument(with_argument(with_argument(header, 5, "a"), 6, "1"), 7, 0L)
  for (value in alist(1L, -1L, NA_integer_, 1)) {
    add(with_argument(tagged, 7, value),
        says(if (identical(value, 1)) "tags must be given as names, values and parents of equal length" else
          "a tag's name and value must be strings, and its parent an earlier tag or 0"))
  }
  for (value in alist(1e19, -Inf, NaN, "x")) {
    add(with_argument(header, 8, value), says("`date_utc` must be NA or nanoseconds that fit a signed 64-bit count"))
  }
  # The live session has its first frame: the header is written.
  add(with_argument(with_argument(with_argument(header, 2, "a"), 3, "text/plain"), 4, quote(list(raw(1)))),
      says("MKV writer: attachments must precede frames"))
  add(tagged, says("MKV writer: tags must precede frames"))
  add(with_argument(header, 8, 0), says("MKV writer: the date must precede frames"))

  # Frames at timecodes of their own: the timecodes must fit the frames.
  timed <- quote(kest_call("R_kest_archive_write", live, good, 0, 1, 0L, 1000))
  for (value in c(garbage[-1], alist(1L, c(1000, 2000), numeric(0), "1000"))) {
    add(with_argument(timed, 6, value), says("`timecodes` must be a double vector with one timecode for each frame"))
  }
  for (value in alist(-1, 0.5, NA_real_, Inf, 1e19)) {
    add(with_argument(timed, 6, value), says("`timecodes` must be whole numbers of milliseconds from 0 on"))
  }

  # The session's other routines: a live session only; frames that select
  # whole frames of the memory; a manifest only before the first frame.
  for (value in not_sessions) {
    for (call in list(bquote(kest_call("R_kest_archive_frames", .(value))),
                      bquote(kest_call("R_kest_archive_write", .(value), good, 0, 1, 0L, NULL)),
                      bquote(kest_call("R_kest_archive_threads", .(value), 2L)),
                      bquote(kest_call("R_kest_archive_effort", .(value), 2L, 0)),
                      bquote(kest_call("R_kest_archive_manifest", .(value), "x.framemd5", "KEST")))) {
      add(call, says("FFV1 archive session is closed or invalid"))
    }
  }
  add(quote(kest_call("R_kest_archive_frames", live)), gives(1))
  written <- quote(kest_call("R_kest_archive_write", live, good, 0, 1, 0L, NULL))
  for (value in c(garbage[c(1:6)], alist("frames", 1:48, array(TRUE, c(6, 8, 1))))) {
    add(with_argument(written, 2, value),
        says("frames must be a raw vector or an integer or double array [height, width, ...]"))
  }
  for (slots in list(c(3, 1), c(0, 2), c(-1, 1), c(0.5, 1), c(NA, 1), c(0, Inf))) {
    add(with_argument(with_argument(written, 3, slots[[1]]), 4, slots[[2]]),
        says("frames: `first` and `count` must select whole frames of the array"))
  }
  add(with_argument(written, 2, quote(raw(95))),
      says("frames: `first` and `count` must select whole frames of the array"))
  for (value in alist(1L, -32768L, NA)) {
    add(with_argument(written, 5, value), says("`offset` must be 0 or 32768"))
  }
  add(quote(kest_call("R_kest_archive_manifest", live, "x.framemd5", "KEST")),
      says("a manifest must be started before the session's first frame"))
  for (value in alist(0L, 257L, NA_integer_, 2, "2")) {
    add(bquote(kest_call("R_kest_archive_threads", live, .(value))),
        says("`threads` must be a whole number from 1 to 256"))
  }
  for (value in c(garbage[c(1:6)], alist(4L, -1L, NA_integer_))) {
    add(bquote(kest_call("R_kest_archive_effort", live, .(value), 0)), says("`effort` must be 0, 1, 2 or 3"))
  }
  for (value in alist(-1, NA, Inf, "1")) {
    add(bquote(kest_call("R_kest_archive_effort", live, 1L, .(value))),
        says("`stream_frames` must be a count of frames, 0 when not known"))
  }
  add(quote(kest_call("R_kest_archive_effort", live, 2L, 0)),
      says("the effort must be chosen before the first frame"))
  timecode <- quote(kest_call("R_kest_mkv_frame_timecode", c(0, 1, 2), 25))
  add(timecode, gives(c(0, 40, 80)))
  for (value in c(garbage[c(1:6)], alist(1L, "1"))) {
    add(with_argument(timecode, 1, value), says("`index` must be a double vector"))
  }
  for (value in alist(0, -1, NA, Inf, 2e9)) {
    add(with_argument(timecode, 2, value), says("`fps` must lie between 1e-9 and 1e9 frames per second"))
  }

  # Repair rewrites unfinished archives only; anything else stays as it is.
  repair <- quote(kest_call("R_kest_mkv_repair", path))
  for (value in c(garbage, alist(character(0), NA_character_, c(file.path(dir, "live.mkv"), path),
                                 1))) {
    add(with_argument(repair, 1, value), says("`path` must be a single string"))
  }
  for (value in alist(path, dir, "", file.path(dir, "notes.txt"), file.path(dir, "empty.mkv"),
                      "/dev/zero", file.path(dir, "live.mkv", "inside.mkv"))) {
    add(with_argument(repair, 1, value), mentions("MKV repair: "))
  }
  cases
}

function_cases <- function() {
  cases <- list()
  add <- function(call, expect) cases[[length(cases) + 1L]] <<- bad_case(call, expect)
  table <- function(template, slot, values, expect) {
    for (value in values) {
      call <- template
      call[slot] <- list(value)
      add(call, expect)
    }
  }

  open <- quote(kest_open(path, 8, 6))
  table(open, 2, c(garbage, alist(character(0), NA_character_, "", c(path, path), 1)),
        mentions("`path` must be a single non-empty string, not "))
  table(open, 2, alist(file.path(dir, "no", "x.mkv"), file.path(dir, "live.mkv", "x.mkv")),
        mentions("`path` must name a file in an existing folder"))
  table(open, 2, alist(dir), mentions("is a folder"))
  table(open, 2, alist(file.path(dir, "archive.mkv"), file.path(dir, "live.mkv"),
                       file.path(dir, "notes.txt")),
        mentions("names a file that exists: "))
  table(quote(kest_open(path, 8, 6, overwrite = TRUE)), 2,
        alist(file.path(dir, "archive.mkv"), file.path(dir, "live.mkv")),
        mentions("an open archive session is writing "))
  for (side in list(list(3, "width"), list(4, "height"))) {
    table(open, side[[1]], c(garbage, alist(0, -1, NA, 2.5, Inf, NaN, 2^31, "8", c(8, 8), TRUE)),
          mentions(sprintf("`%s` must be a single positive whole number, not ", side[[2]])))
  }
  table(open, 3, alist(.Machine$integer.max), says("std::bad_alloc"))
  table(open, "fps", c(garbage, alist(0, -1, NA, NaN, Inf, -Inf, "25", c(25, 30))),
        mentions("`fps` must be a single positive number, not "))
  table(open, "fps", alist(1e-10, 2e9),
        mentions("`fps` must lie between 1e-9 and 1e9 frames per second, not "))
  table(open, "slices", c(garbage[-1], alist(2, c(0, 1), c(1.5, 1), c(NA, 1), c(1, 1, 1),
                                             "2x2", c(Inf, 1))),
        mentions("`slices` must be NULL or two positive whole numbers"))
  table(open, "slices", alist(c(9, 1), c(1, 7), c(2^40, 1)),
        mentions("must not cut the frame finer"))
  table(open, "context_model", c(garbage, alist(2, -1, NA, "0", c(0, 1), 0.5)),
        mentions("`context_model` must be 0 (small context set) or 1"))
  table(open, "attachment", c(garbage[-1], alist(42, list(name = "a.txt"), list(data = raw(1)))),
        mentions("`attachment` must be NULL, the path of a file, or a list"))
  table(open, "attachment", alist(file.path(dir, "none.xml"), dir), mentions("is not a file."))
  table(open, "attachment", alist(list(name = 1, data = raw(1)), list(name = "", data = raw(1))),
        mentions("`attachment$name` must be a single non-empty string"))
  table(open, "attachment", alist(list(name = "a", data = 1:3), list(name = "a", data = "x")),
        mentions("`attachment$data` must be a raw vector"))
  table(open, "attachment", alist(list(name = "a", data = raw(1), mime = NA)),
        mentions("`attachment$mime` must be a single non-empty string"))
  # NULL and an empty list are no metadata.
  table(open, "metadata", c(garbage[-(1:2)], alist(1, "x", list(1), list(a = list()), list(a = 1i))),
        mentions("`metadata"))
  table(open, "signed", c(garbage, alist(NA, "yes", c(TRUE, FALSE), 1)),
        mentions("`signed` must be TRUE or FALSE, not "))
  table(open, "backend", c(garbage, alist(NA, "CPU", "auto", c("cpu", "cpu"))),
        mentions("`backend` must be one of \"cpu\", \"vulkan\", not "))
  table(open, "backend", alist("vulkan"), says(gpu_message))
  add(quote(kest_open(path, 8, 6, colour = "red")), mentions("unused argument"))

  # Writing: archives that are not open, and frames of every wrong form.
  for (value in c(garbage, alist(live, "archive", list(session = live),
                                 structure(new.env(), class = "archive")))) {
    not_archive <- mentions("`archive` must be an archive made by kest_open(), not ")
    add(bquote(kest_write(.(value), good)), not_archive)
    add(bquote(kest_close(.(value))), not_archive)
    add(bquote(kest_abort(.(value))), not_archive)
  }
  for (ended in alist(ended_archive, aborted_archive)) {
    add(bquote(kest_write(.(ended), good)), mentions("; open a new archive with kest_open()."))
    add(bquote(kest_close(.(ended))), mentions("; open a new archive with kest_open()."))
    add(bquote(kest_abort(.(ended))), gives(NULL))
  }
  # An archive saved and read back, or tampered with: its session is not a
  # live one, or does not take these frames.
  tampered <- alist(
    stored_archive,
    local({ archive$session <- symbol_ptr; archive }),
    local({ archive$session <- closed; archive }),
    local({ ended_archive$state <- "open"; ended_archive }))
  for (value in tampered) {
    add(bquote(kest_write(.(value), good)), says("FFV1 archive session is closed or invalid"))
    add(bquote(kest_close(.(value))), says("FFV1 archive session is closed or invalid"))
    add(bquote(kest_abort(.(value))), gives(NULL))
  }
  add(quote(kest_write(local({ archive$width <- 4; archive }), good[, 1:4, , drop = FALSE])),
      says("frame size 4x6 does not match session 8x6"))
  add(quote(kest_write(local({ archive$height <- 0; archive }), array(1L, c(0, 8, 1)))),
      says("frame size 8x0 does not match session 8x6"))

  write <- function(frames) bquote(kest_write(archive, .(frames)))
  for (value in c(garbage[-1], alist(NULL, "frames", TRUE, 1:48, array(TRUE, c(6, 8, 1)),
                                     array(1i, c(6, 8, 1)), array("1", c(6, 8, 1)),
                                     array(1L, c(6, 8, 1, 1, 1, 1)), array(1L, 48), data.frame(a = 1:6),
                                     factor(1:48), structure(array(1, c(6, 8, 1)), class = "Date"),
                                     structure(good, class = "frames")))) {
    add(write(value), mentions(archive_form))
  }
  for (value in alist(array(1L, c(8, 6, 1)), matrix(1, 6, 7), array(integer(0), c(0, 8, 0)))) {
    add(write(value), mentions("but the archive takes 8x6 frames, that is dim [6, 8, n]."))
  }
  for (value in alist(raw(1), raw(95), raw(97), raw(96 * 2 + 1))) {
    add(write(value), mentions("not a whole number of 8x6 gray16le frames of 96 bytes each."))
  }
  for (value in alist(replace(good, 1, NA), replace(good * 1, 5, NaN), replace(good * 1, 6, Inf),
                      replace(good * 1, 7, -Inf), replace(good * 1, 8, 0.5),
                      replace(good * 1, 9, 1e300), replace(good * 1, 10, 2^53),
                      replace(good * 1, 11, -1e-300), replace(good, 12, -1L),
                      replace(good, 13, 65536L), array(NA_integer_, c(6, 8, 2)))) {
    add(write(value), mentions("`frames` must hold whole numbers in 0..65535; element ["))
  }
  for (value in alist(array(0L, c(6, 8, 0)), array(0, c(6, 8, 0)), raw(0))) {
    add(write(value), gives(1))
  }

  # Saving: every failure before the archive is finished leaves no file.
  save <- quote(kest_save(array(1L, c(6, 8, 2)), path, progress = FALSE))
  table(save, 2, c(garbage[-2], alist("frames", 1:48, as.raw(1:96), array(TRUE, c(6, 8, 1)),
                                  array(1L, c(6, 8, 1, 1, 1, 1)))),
        mentions("`frames` must be "))
  table(save, 2, alist(array(1L, c(6, 8, 0)), array(1L, c(0, 8, 1)), list()),
        mentions("`frames` must hold at least one frame"))
  # These fail after the file was made; it is removed again.
  table(save, 2, alist(list(good[, , 1], good[, 1:7, 1]), list(good[, , 1], "frame"),
                       list(good[, , 1], replace(good[, , 1], 3, NA)),
                       replace(array(1L, c(6, 8, 3)), 6 * 8 * 3, 70000L)),
        mentions("`frames[[2]]"))
  cases[[length(cases)]]$expect <- mentions("element [6, 8, 3] is 70000")
  table(save, 3, c(garbage, alist(NA_character_, "", dir, file.path(dir, "no", "x.mkv"))),
        mentions("`path` must "))
  table(save, 3, alist(file.path(dir, "archive.mkv"), file.path(dir, "notes.txt")),
        mentions("names a file that exists: "))
  table(quote(kest_save(array(1L, c(6, 8, 2)), path, progress = FALSE, overwrite = TRUE)), 3,
        alist(file.path(dir, "archive.mkv"), file.path(dir, "live.mkv")),
        mentions("an open archive session is writing "))
  table(save, "progress", alist(NA, "yes", NULL, c(TRUE, FALSE)),
        mentions("`progress` must be TRUE or FALSE"))
  table(save, "fps", alist(0, NA, Inf), mentions("`fps` must be a single positive number"))
  table(save, "signed", c(garbage, alist("yes", c(TRUE, FALSE), 1)),
        mentions("`signed` must be TRUE or FALSE or NA (chosen from the samples), not "))
  table(save, "times", c(garbage[-1], alist("0", c(0, 1, 2), NA, c(1, 0), c(0, NA), c(-1, 0))),
        mentions("`times` must "))
  table(save, "metadata", alist(list(KEST_DIM = "6 8 2"), list(a = 1, a = 2), list(x = c(a = 1))),
        mentions("`metadata"))
  add(quote(kest_write(archive, good, times = "0")), mentions("`times` must be NULL or the times of the 1 frames"))
  add(quote(kest_write(archive, good, times = c(0, 1))), mentions("`times` must be NULL or the times of the 1 frames"))
  add(quote(kest_save(array(1L, c(6, 8, 2)), path, slices = c(9, 1), progress = FALSE)),
      mentions("at most 8 columns and 6 rows"))
  add(quote(kest_save(array(1L, c(6, 8, 2)), path, colour = "red", progress = FALSE)),
      mentions("unused argument"))

  # Reading.
  for (reader in alist(kest_info(path), kest_verify(path), kest_read(path),
                       kest_attachment(path, "notes.txt"))) {
    table(reader, 2, c(garbage, alist(character(0), NA_character_, "", 1, c(path, path))),
          mentions("`path` must be a single non-empty string, not "))
    table(reader, 2, alist(path, file.path(dir, "live.mkv", "x.mkv")),
          mentions("`path` must name an existing file;"))
    table(reader, 2, alist(dir), mentions("is a folder"))
    table(reader, 2, alist(file.path(dir, "notes.txt"), file.path(dir, "empty.mkv")),
          mentions("not a Matroska file"))
  }
  table(quote(kest_read(file.path(dir, "ended.mkv"), frames)), 3,
        c(garbage[-1], alist(0, -1, NA, 1.5, Inf, "1", TRUE, 2^31, factor(1))),
        mentions("`frames` must be NULL or whole numbers from 1 on"))
  table(quote(kest_read(file.path(dir, "ended.mkv"), frames)), 3, alist(2, c(1, 5)),
        mentions("was asked for, but the file holds 1 frames"))
  table(quote(kest_read(file.path(dir, "ended.mkv"), times = TRUE)), "times", c(garbage, alist(NA, "yes", c(TRUE, TRUE))),
        mentions("`times` must be TRUE or FALSE"))
  # NULL lists the attached files.
  table(quote(kest_attachment(file.path(dir, "ended.mkv"), name)), 3,
        c(garbage[-1], alist(NA_character_, "", c("a", "b"))),
        mentions("`name` must be a single non-empty string"))
  add(quote(kest_attachment(file.path(dir, "ended.mkv"), "notes.txt")),
      mentions("no attached file is named \"notes.txt\""))
  table(quote(kest_repair(path)), 2, c(garbage, alist(character(0), NA_character_, "", 1)),
        mentions("`path` must be a single non-empty string, not "))
  table(quote(kest_repair(path)), 2, alist(path), mentions("`path` must name an existing file;"))
  table(quote(kest_repair(path)), 2, alist(dir), mentions("is a folder"))
  table(quote(kest_repair(path)), 2,
        alist(file.path(dir, "notes.txt"), file.path(dir, "empty.mkv")), mentions("MKV repair: "))

  # The backend and the self-check.
  table(quote(kest_backend(backend)), 2, c(garbage, alist(NA, "gpu", c("cpu", "cpu"))),
        mentions("`backend` must be one of \"auto\", \"cpu\", \"vulkan\", not "))
  add(quote(kest_vulkan_available(TRUE)), mentions("unused argument"))
  table(quote(kest_selftest(operations)), 2, c(garbage, alist(0, -1, NA, 1.5, "10", Inf, 2^31)),
        mentions("`operations` must be a single positive whole number"))
  table(quote(kest_selftest(10, quiet)), 3, c(garbage, alist(NA, "no", c(TRUE, TRUE))),
        mentions("`quiet` must be TRUE or FALSE"))
  add(quote(kest_selftest(.Machine$integer.max, quiet = TRUE)),
      says("range coder self-check failed: std::bad_alloc"))
  cases
}

# Runs in the child: cases[from:] each in a fresh fixture, a folder in
# `scratch`; after each case its outcome and the state of the folder before
# and after go to results/<index>.rds. `progress` names the case in hand, so
# that a crash can be pinned on it.
bad_input_child <- function(cases_file, from, results, progress, scratch) {
  cases <- readRDS(cases_file)
  # The files of the folder with their contents (all of a few hundred bytes).
  folder_state <- function(dir) {
    files <- sort(list.files(dir, recursive = TRUE, all.files = TRUE, no.. = TRUE))
    paths <- file.path(dir, files)
    stats::setNames(lapply(paths, function(p) readBin(p, raw(), file.size(p))), files)
  }
  fixture <- function() {
    env <- new.env(parent = globalenv())
    dir <- tempfile("case-", tmpdir = scratch)
    dir.create(dir)
    session <- function(name) {
      s <- kest_call("R_kest_ffv1_open", file.path(dir, name), 8L, 6L, 25, c(1L, 1L), 0L,
                     character(0), character(0), raw(0), "cpu")
      kest_call("R_kest_ffv1_write", s, array(1L, c(6L, 8L, 1L)))
      s
    }
    archive <- function(name) {
      a <- kest_open(file.path(dir, name), 8, 6)
      kest_write(a, matrix(2L, 6, 8))
      a
    }
    with(env, {
      good <- array(1L, c(6L, 8L, 1L))
      symbol_ptr <- getNativeSymbolInfo("R_kest_detect_backend", "KEST")$address
      dll_ptr <- unclass(getLoadedDLLs()[["KEST"]])[["info"]]
      null_ptr <- unserialize(serialize(symbol_ptr, NULL))
    })
    env$dir <- dir
    env$path <- file.path(dir, "new.mkv")
    env$live <- session("live.mkv")
    env$stored <- unserialize(serialize(env$live, NULL))
    env$closed <- session("closed.mkv")
    kest_call("R_kest_ffv1_close", env$closed)
    env$aborted <- session("aborted.mkv")
    kest_call("R_kest_ffv1_abort", env$aborted)
    env$archive <- archive("archive.mkv")
    env$stored_archive <- unserialize(serialize(env$archive, NULL))
    env$ended_archive <- archive("ended.mkv")
    kest_close(env$ended_archive)
    env$aborted_archive <- archive("dropped.mkv")
    kest_abort(env$aborted_archive)
    writeLines("not an archive", file.path(dir, "notes.txt"))
    file.create(file.path(dir, "empty.mkv"))
    env
  }
  # A call that wrongly succeeds may hand back a live session; it is ended
  # so that it leaves nothing behind.
  describe <- function(value) {
    if (inherits(value, "kest_archive")) {
      kest_abort(value)
      return("<kest_archive>")
    }
    if (typeof(value) == "externalptr") {
      kest_call("R_kest_ffv1_abort", value)
      return("<externalptr>")
    }
    value
  }
  for (i in seq(from, length(cases))) {
    cat(i, "\n", file = progress, append = TRUE)
    env <- fixture()
    before <- folder_state(env$dir)
    # Warnings (coercions of bad values) are not what the cases are about.
    outcome <- withCallingHandlers(
      tryCatch(list(error = NULL, value = describe(eval(cases[[i]]$call, env))),
               error = function(e) list(error = conditionMessage(e), value = NULL)),
      warning = function(w) invokeRestart("muffleWarning"))
    outcome$before <- before
    outcome$after <- folder_state(env$dir)
    kest_call("R_kest_ffv1_abort", env$live)
    kest_abort(env$archive)
    unlink(env$dir, recursive = TRUE)
    saveRDS(outcome, file.path(results, sprintf("%05d.rds", i)))
  }
}

# Runs the cases in child processes, restarting after any case that ends its
# process; returns one outcome per case, or list(crashed = status) for a case
# that ended its process and NULL for one never reached.
run_bad_inputs <- function(cases, memory_kb) {
  work <- withr::local_tempdir()
  cases_file <- file.path(work, "cases.rds")
  saveRDS(cases, cases_file)
  results <- file.path(work, "results")
  dir.create(results)
  progress <- file.path(work, "progress")
  scratch <- withr::local_tempdir()
  outcomes <- vector("list", length(cases))
  from <- 1L
  restarts <- 0L
  while (from <= length(cases) && restarts <= 10L) {
    script <- child_script(c(
      sprintf("run <- %s", paste(deparse(bad_input_child), collapse = "\n")),
      sprintf("run(%s, %d, %s, %s, %s)", deparse(cases_file), from, deparse(results),
              deparse(progress), deparse(scratch))))
    limit <- if (is.na(memory_kb)) "" else sprintf("ulimit -v %d && ", memory_kb)
    status <- system2("bash", c("-c", shQuote(sprintf("%sexec %s %s", limit, shQuote(rscript()),
                                                      shQuote(script)))),
                      stdout = FALSE, stderr = FALSE, timeout = 300)
    done <- as.integer(sub("\\.rds$", "", list.files(results)))
    if (status == 0L && all(seq(from, length(cases)) %in% done)) break
    started <- if (file.exists(progress)) as.integer(utils::tail(readLines(progress), 1)) else from
    if (!started %in% done) outcomes[[started]] <- list(crashed = status)
    from <- started + 1L
    restarts <- restarts + 1L
  }
  for (file in list.files(results, full.names = TRUE)) {
    outcomes[[as.integer(sub("\\.rds$", "", basename(file)))]] <- readRDS(file)
  }
  outcomes
}

# What went wrong with each case, one line per fault; empty when every case
# ended as it should.
bad_input_faults <- function(cases) {
  memory_kb <- child_memory_limit()
  if (is.na(memory_kb)) cases <- Filter(Negate(needs_memory_limit), cases)
  outcomes <- run_bad_inputs(cases, memory_kb)
  faults <- character()
  for (i in seq_along(cases)) {
    case <- cases[[i]]
    outcome <- outcomes[[i]]
    fault <- function(...) faults <<- c(faults, paste0(case$label, ": ", ...))
    if (is.null(outcome)) {
      fault("never run")
      next
    }
    if (!is.null(outcome$crashed)) {
      fault("ended the R process (exit status ", outcome$crashed, ")")
      next
    }
    expect <- case$expect
    if (expect$kind == "error") {
      if (is.null(outcome$error)) {
        fault("no error; returned ", paste(format(outcome$value), collapse = " "))
      } else if (!(if (expect$exact) identical(outcome$error, expect$text) else
        grepl(expect$text, outcome$error, fixed = TRUE))) {
        fault("error \"", outcome$error, "\", expected \"", expect$text, "\"")
      }
    } else if (!is.null(outcome$error)) {
      fault("error \"", outcome$error, "\"")
    } else if (!identical(outcome$value, expect$value)) {
      fault("returned ", paste(format(outcome$value), collapse = " "))
    }
    if (!identical(outcome$after, outcome$before)) {
      files <- union(names(outcome$before), names(outcome$after))
      same <- vapply(files, function(f) identical(outcome$before[[f]], outcome$after[[f]]),
                     logical(1))
      changed <- files[!same]
      fault("the folder changed: ", paste(changed, collapse = ", "))
    }
  }
  faults
}

# The child's memory limit, in kB, when R starts under one here (it does not
# where a sanitizer's runtime is preloaded, which reserves terabytes of
# address space); NA otherwise.
child_memory_limit <- local({
  limit <- NULL
  function() {
    if (is.null(limit)) {
      kb <- 1000000
      command <- sprintf("ulimit -v %d && exec %s -e 'invisible(0)'", kb, shQuote(rscript()))
      status <- suppressWarnings(system2("bash", c("-c", shQuote(command)), stdout = FALSE,
                                         stderr = FALSE, timeout = 60))
      limit <<- if (status == 0L) kb else NA
    }
    limit
  }
})

# Cases that ask for more memory than the limit allows; without the limit
# they would ask the machine for it.
needs_memory_limit <- function(case) {
  case$expect$kind == "error" &&
    grepl("std::bad_alloc|cannot allocate", case$expect$text)
}

test_that("every routine refuses bad input with an R error and leaves the folder as it was", {
  skip_on_os("windows")
  expect_identical(bad_input_faults(routine_cases()), character())
})

test_that("every exported function refuses bad input with an R error and leaves the folder as it was", {
  skip_on_os("windows")
  expect_identical(bad_input_faults(function_cases()), character())
})

test_that("a second session cannot take over the file a session is writing", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "first.mkv")
  first <- open_session(path, 4L, 4L)
  on.exit(abort_session(first), add = TRUE)
  write_frames(first, raw(32))
  link <- file.path(folder, "link.mkv")
  file.symlink(path, link)
  busy <- "^an open archive session is writing .*; close or abort it first$"
  withr::with_dir(folder, {
    for (same in c(path, link, "first.mkv", "./first.mkv")) {
      expect_match(error_message(open_session(same, 4L, 4L)), busy, label = same)
      expect_match(error_message(kest_save(matrix(1L, 4, 4), same, progress = FALSE,
                                           overwrite = TRUE)), busy)
    }
  })
  # The first session was not disturbed: it goes on and closes into a file
  # of its own frames.
  expect_identical(write_frames(first, raw(64)), 3)
  expect_identical(close_session(first), 3)
  expect_identical(kest_verify(path)$ok, rep(TRUE, 3))
  # Once the session has ended, by close, abort or the garbage collector,
  # the file is free again.
  for (ending in list(close_session, abort_session, function(session) NULL)) {
    session <- open_session(path, 4L, 4L)
    write_frames(session, raw(32))
    ending(session)
    rm(session)
    gc()
    expect_identical(kest_save(matrix(1L, 4, 4), path, progress = FALSE, overwrite = TRUE), path)
  }
  # Devices are shared freely.
  if (file.exists("/dev/null")) {
    sessions <- lapply(1:2, function(i) open_session("/dev/null", 4L, 4L))
    for (session in sessions) expect_identical(write_frames(session, raw(32)), 1)
    for (session in sessions) abort_session(session)
  }
})

# --- Hostile tags --------------------------------------------------------------

# An archive of one 6 x 8 frame at `path` whose tags are `tags` (name,
# value, parent, as the writer's tag routine takes them), written as another
# writer, or a damaged file, could hold them.
archive_with_tags <- function(path, name, value, parent = rep(0L, length(name))) {
  archive <- kest_open(path, 8, 6, fixity = FALSE)
  set_header(archive, tags = list(name = name, value = value, parent = as.integer(parent)))
  kest_write(archive, matrix(1L, 6, 8))
  kest_close(archive)
  path
}

test_that("hostile dimnames tags are damage that names the tag, in bounded memory", {
  path <- file.path(withr::local_tempdir(), "tags.mkv")
  # Each case: the tags, what the error says after the tag's name, and
  # whether frames read by number (which keep only the names of rows and
  # columns) fail too.
  case <- function(name, value, parent, says, by_number = TRUE) {
    list(name = name, value = value, parent = parent, says = says, by_number = by_number)
  }
  cases <- list(
    # Asked for a list of 2e9 dimensions (16 GB).
    case("KEST_DIMNAMES", "2000000000", 0, "\"2000000000\" is not a number of dimensions from 2 to 5"),
    case("KEST_DIMNAMES", "three", 0, "\"three\" is not a number of dimensions from 2 to 5"),
    # A lone surrogate is no character; \u takes four hex digits.
    case(c("KEST_DIMNAMES", "1"), c("3", "[\"a\\ud800\", \"b\"]"), c(0, 1),
         "its nested tag 1 is not a list of strings in quotes"),
    case(c("KEST_DIMNAMES", "2"), c("3", "[\"a\", \"b\\u00\"]"), c(0, 1),
         "its nested tag 2 is not a list of strings in quotes"),
    case(c("KEST_DIMNAMES", "1"), c("3", "not a list"), c(0, 1),
         "its nested tag 1 is not a list of strings in quotes"),
    case(c("KEST_DIMNAMES", "KEST_NAMES"), c("3", "[\"y\", \"x\"]"), c(0, 1),
         "its nested tag KEST_NAMES holds 2 names for 3 dimensions"),
    # The frames are [6, 8, 1]: two dimensions named, or rows and columns
    # named wrongly.
    case("KEST_DIMNAMES", "2", 0, "it names 2 dimensions of an array with 3", by_number = FALSE),
    case(c("KEST_DIMNAMES", "1"), c("3", "[\"a\", \"b\"]"), c(0, 1), "dimension 1 has 2 names for 6 rows"),
    case(c("KEST_DIMNAMES", "2"), c("3", "[\"a\"]"), c(0, 1), "dimension 2 has 1 names for 8 columns")
  )
  for (case in cases) {
    archive_with_tags(path, case$name, case$value, case$parent)
    reads <- list(quote(kest_info(path)), quote(kest_read(path)))
    if (case$by_number) reads[[3]] <- quote(kest_read(path, 1))
    for (read in reads) {
      error <- tryCatch(eval(read), error = identity)
      label <- paste(deparse(read), case$says)
      expect_s3_class(error, "kest_error_damaged")
      expect_identical(conditionMessage(error), paste0("the archive's tag KEST_DIMNAMES is damaged: ", case$says,
                                                       if (!grepl("[.]$", case$says)) "."), label = label)
    }
    unlink(path)
  }
})

test_that("metadata with escapes that are not JSON's is given as its text, with a note", {
  path <- file.path(withr::local_tempdir(), "tags.mkv")
  # JSON's escapes are read, a surrogate pair as one character; each entry
  # with a bad escape is given as its text, and the others are read.
  texts <- c(good = "[\"a\\nb\", \"\\/\\u00e9\\ud83d\\ude00\", NA]", lone = "[\"\\udc00\"]",
             nul = "[\"\\u0000\"]", short = "[\"\\u12\"]", unknown = "[\"\\q\"]", also_good = "[\"\\\"\"]")
  archive_with_tags(path, as.vector(rbind(names(texts), "KEST_TYPE")),
                    as.vector(rbind(texts, "character vector")),
                    as.vector(rbind(0L, seq(1L, by = 2L, length.out = length(texts)))))
  info <- kest_info(path)
  expect_identical(info$metadata, list(good = c("a\nb", "/\u00e9\U0001F600", NA), lone = texts[["lone"]],
                                       nul = texts[["nul"]], short = texts[["short"]],
                                       unknown = texts[["unknown"]], also_good = "\""))
  expect_identical(info$notes, sprintf("the metadata \"%s\" is not the character vector its tag names; its text is given",
                                       c("lone", "nul", "short", "unknown")))
})

test_that("dimnames of other frames than the file holds are left out with a note", {
  path <- file.path(withr::local_tempdir(), "tags.mkv")
  # Names for 2 frames; the file holds one (as an archive cut short would).
  archive_with_tags(path, c("KEST_DIMNAMES", "3"), c("3", "[\"t1\", \"t2\"]"), c(0, 1))
  info <- kest_info(path)
  expect_null(info$dimnames)
  expect_identical(info$notes, "the archive's dimnames give dimension 3 2 names, but the frames fill 1; they are left out")
  expect_null(dimnames(kest_read(path)))
})

test_that("a file with 100,000 tags is read whole", {
  # Reading them takes time in proportion to their number (bench/tags.R
  # measures it); once it took time in proportion to its square.
  path <- file.path(withr::local_tempdir(), "tags.mkv")
  n <- 100000
  names <- sprintf("t%06d", seq_len(n))
  archive_with_tags(path, c(names, "KEST_TYPE"), c(as.character(seq_len(n)), "integer"), c(rep(0L, n), n))
  metadata <- kest_info(path)$metadata
  expect_identical(names(metadata), names)
  expect_identical(metadata[c(1, n)], list(t000001 = "1", t100000 = 100000L))
})

# --- Hostile sidecars ----------------------------------------------------------

test_that("a manifest that is no regular file, or too large, is refused without waiting", {
  skip_on_os("windows")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "a.mkv")
  kest_save(array(1:48, c(4, 4, 3)), path, progress = FALSE)
  manifest <- paste0(path, ".framemd5")
  unlink(manifest)
  # A named pipe held the open until a writer came; /dev/zero, through a
  # symlink, was read until memory ran out.
  expect_identical(system2("mkfifo", shQuote(manifest)), 0L)
  for (read in list(quote(kest_verify(path, decode = TRUE)), quote(kest_repair(path)))) {
    error <- tryCatch(suppressMessages(eval(read)), error = identity)
    expect_s3_class(error, "kest_error_io")
    expect_match(conditionMessage(error), paste0("not a regular file: ", manifest), fixed = TRUE,
                 label = deparse(read))
  }
  unlink(manifest)
  if (file.exists("/dev/zero")) {
    file.symlink("/dev/zero", manifest)
    expect_error(kest_verify(path, decode = TRUE), "not a regular file", class = "kest_error_io")
    unlink(manifest)
  }
  # A sparse file of more than 1 GiB is refused by its size, unread.
  con <- file(manifest, "wb")
  seek(con, 2^30)
  writeBin(as.raw(10), con)
  close(con)
  expect_error(kest_verify(path, decode = TRUE), "holds more than 1073741824 bytes, more than KEST reads",
               class = "kest_error_damaged")
  unlink(manifest)
})

test_that("kest_framemd5() refuses an output that is the archive, by any name", {
  skip_on_os("windows")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "a.mkv")
  kest_save(array(1:48, c(4, 4, 3)), path, progress = FALSE, fixity = FALSE)
  before <- readBin(path, "raw", file.size(path))
  file.symlink(path, file.path(folder, "symlink.mkv"))
  file.link(path, file.path(folder, "hardlink.mkv"))
  outputs <- c(path, file.path(folder, ".", "a.mkv"), file.path(folder, "symlink.mkv"),
               file.path(folder, "hardlink.mkv"))
  for (output in outputs) {
    expect_error(kest_framemd5(path, output = output, overwrite = TRUE, progress = FALSE),
                 "`output` names the archive itself", class = "kest_error_argument")
  }
  expect_identical(readBin(path, "raw", file.size(path)), before)
  # Another file is written as before.
  lines <- kest_framemd5(path, output = file.path(folder, "a.framemd5"), progress = FALSE)
  expect_identical(readLines(file.path(folder, "a.framemd5")), lines)
})

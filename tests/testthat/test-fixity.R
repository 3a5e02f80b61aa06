# Frame checksums: the manifest written beside an archive, checked against
# ffmpeg's framemd5 of the archive (an independent decoder and MD5), the
# decoding check of kest_verify, kest_framemd5 and what repair does to a
# manifest. The faults (interrupt, kill) are in test-faults.R.

fixity_frames <- function(width, height, n, seed = 1) {
  withr::with_seed(seed, array(sample.int(65536L, width * height * n, replace = TRUE) - 1L,
                               c(height, width, n)))
}

manifest_of <- function(path) readLines(paste0(path, ".framemd5"))

test_that("the manifest equals ffmpeg's framemd5 of the archive on the conformance cases", {
  skip_without_readers("ffmpeg")
  set.seed(42)
  for (i in seq_len(nrow(conformance_cases))) {
    case <- conformance_cases[i, ]
    label <- sprintf("%dx%d, %dx%d slices, ctx %d, %s, %s fps", case$width, case$height,
                     case$h_slices, case$v_slices, case$context_model, case$form, case$fps)
    fps <- eval(parse(text = case$fps))
    frames <- make_frames(case$width, case$height, case$n)
    path <- withr::local_tempfile(fileext = ".mkv")
    withr::defer(unlink(paste0(path, ".framemd5")))
    archive <- kest_open(path, case$width, case$height, fps = fps,
                         slices = c(case$h_slices, case$v_slices),
                         context_model = case$context_model)
    kest_write(archive, if (case$form == "raw") as_gray16le(frames) else as_frame_array(frames))
    kest_close(archive)

    manifest <- manifest_of(path)
    theirs <- ffmpeg_framemd5(path)
    expect_identical(theirs$status, 0L, label = label)
    expect_identical(data_lines(manifest), data_lines(theirs$output), label = label)
    expect_length(data_lines(manifest), case$n)
    # The header too, but for the software that wrote it.
    expect_identical(grep("^#software", manifest, invert = TRUE, value = TRUE)[1:9],
                     grep("^#software", theirs$output, invert = TRUE, value = TRUE)[1:9],
                     label = label)
    expect_identical(manifest[[4]], paste("#software: KEST", packageVersion("KEST")))
    # Computed from the archive, the manifest is the same.
    expect_identical(kest_framemd5(path, progress = FALSE), manifest, label = label)
  }
})

test_that("a frame coded from other samples, with CRCs of its own, fails the MD5 check alone", {
  folder <- withr::local_tempdir()
  frames <- fixity_frames(40, 24, 5)
  changed <- frames
  changed[7, 13, 3] <- (changed[7, 13, 3] + 1L) %% 65536L
  original <- file.path(folder, "original.mkv")
  forged <- file.path(folder, "forged.mkv")
  kest_save(frames, original, fps = 10, slices = c(2, 2), progress = FALSE)
  kest_save(changed, forged, fps = 10, slices = c(2, 2), progress = FALSE)
  # Every slice of the forged archive is intact.
  expect_true(all(kest_verify(forged)$ok))
  expect_identical(kest_read(forged), changed)

  check <- kest_verify(forged, decode = TRUE, manifest = paste0(original, ".framemd5"),
                       progress = FALSE)
  expect_identical(check$index, 1:5)
  expect_identical(check$ok, c(TRUE, TRUE, FALSE, TRUE, TRUE))
  expect_identical(check$message, c("", "", "MD5 mismatch", "", ""))
  expect_identical(attr(check, "manifest"), paste0(original, ".framemd5"))
  # The md5 column is the forged archive's own manifest.
  expect_identical(sub(".*, ", "", data_lines(manifest_of(forged))), check$md5)

  # Given as the sidecar, the original manifest is found by default.
  file.copy(paste0(original, ".framemd5"), paste0(forged, ".framemd5"), overwrite = TRUE)
  expect_identical(kest_verify(forged, decode = TRUE, progress = FALSE)$message,
                   c("", "", "MD5 mismatch", "", ""))
  expect_true(all(kest_verify(original, decode = TRUE, progress = FALSE)$ok))
})

test_that("the decoding check names every frame that differs from its manifest", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "a.mkv")
  kest_save(fixity_frames(16, 8, 4), path, progress = FALSE)
  manifest <- manifest_of(path)
  lines <- data_lines(manifest)
  header <- setdiff(manifest, lines)
  edited <- file.path(folder, "edited.framemd5")
  check_with <- function(text) {
    writeLines(text, edited)
    kest_verify(path, decode = TRUE, manifest = edited, progress = FALSE)
  }
  wrong_size <- sub(",      256, ", ",      512, ", lines[[4]], fixed = TRUE)
  beyond <- sub("^0,          3,          3,", "0,          6,          6,", lines[[4]])
  sound <- sub("^0,", "1,", lines[[1]])
  cases <- list(
    list(text = c(header, lines), ok = rep(TRUE, 4), message = rep("", 4)),
    # Frame 2's line is missing, frame 4's is for a frame of another size,
    # a line names frame 7, which the file does not hold, one is not a line
    # at all, and one is of another stream, which is not compared.
    list(text = c(header, lines[[1]], sound, lines[[3]], wrong_size, beyond, "0, 1, 2"),
         index = c(1:4, 7L, NA), ok = c(TRUE, FALSE, TRUE, FALSE, FALSE, FALSE),
         message = c("", "not in the manifest", "",
                     "size mismatch: the manifest gives 512 bytes, the frame has 256",
                     "in the manifest, not in the file",
                     sprintf("manifest line %d: not a frame checksum line", length(header) + 6))),
    # Frames in the wrong order are found by their numbers; a repeated
    # frame is named.
    list(text = c(header, rev(lines), lines[[2]]), index = c(1:4, NA), ok = c(rep(TRUE, 4), FALSE),
         message = c(rep("", 4), sprintf("manifest line %d: frame 2 has a line already (line %d)",
                                         length(header) + 5, length(header) + 3))))
  for (case in cases) {
    check <- check_with(case$text)
    expect_identical(check$index, if (is.null(case$index)) 1:4 else case$index)
    expect_identical(check$ok, case$ok)
    expect_identical(check$message, case$message)
  }

  # A damaged frame is named as the fast check names it and has no MD5.
  bytes <- read_file_bytes(path)
  damaged <- file.path(folder, "damaged.mkv")
  bytes[length(bytes) %/% 2] <- xor(bytes[length(bytes) %/% 2], as.raw(1))
  writeBin(bytes, damaged)
  fast <- kest_verify(damaged)
  bad <- which(!fast$ok)
  expect_length(bad, 1)
  check <- kest_verify(damaged, decode = TRUE, manifest = paste0(path, ".framemd5"),
                       progress = FALSE)
  expect_identical(check$message, fast$message)
  expect_identical(is.na(check$md5), seq_len(4) == bad)
  # Without a manifest the frames are decoded all the same.
  alone <- kest_verify(damaged, decode = TRUE, progress = FALSE)
  expect_identical(attr(alone, "manifest"), NA_character_)
  expect_identical(alone$message, fast$message)
  expect_identical(alone$md5[-bad], check$md5[-bad])
  intact <- kest_verify(path, decode = TRUE, manifest = NULL, progress = FALSE)
  expect_identical(intact$md5, sub(".*, ", "", lines))
  expect_identical(alone$md5[-bad], intact$md5[-bad])
  expect_error(kest_framemd5(damaged, progress = FALSE),
               sprintf("frame %d does not decode (%s)", bad, fast$message[bad]), fixed = TRUE,
               class = "kest_error_damaged")
})

test_that("manifests of another hash, missing ones and a manifest without decoding are refused", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "a.mkv")
  kest_save(fixity_frames(8, 8, 2), path, progress = FALSE)
  sha <- file.path(folder, "sha.framemd5")
  writeLines(c("#format: frame checksums", "#version: 2", "#hash: SHA256"), sha)
  expect_error(kest_verify(path, decode = TRUE, manifest = sha, progress = FALSE),
               "it holds SHA256 checksums; KEST checks MD5", fixed = TRUE,
               class = "kest_error_unsupported")
  expect_error(kest_verify(path, decode = TRUE, manifest = file.path(folder, "none"),
                           progress = FALSE),
               "`manifest` must name an existing file", fixed = TRUE, class = "kest_error_argument")
  expect_error(kest_verify(path, manifest = sha), "give `decode = TRUE` too", fixed = TRUE,
               class = "kest_error_argument")
  # Without decoding, the check is the one it always was.
  expect_identical(names(kest_verify(path)), c("index", "ok", "message"))
})

test_that("kest_framemd5 of an ffmpeg-written FFV1 file equals ffmpeg's framemd5", {
  skip_without_readers("ffmpeg")
  folder <- withr::local_tempdir()
  set.seed(5)
  frames <- make_frames(24, 10, 12)
  input <- file.path(folder, "input.gray16")
  writeBin(as_gray16le(frames), input)
  for (gop in c(1, 5)) {
    path <- file.path(folder, sprintf("ffmpeg-gop%d.mkv", gop))
    run <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt", "gray16le",
                                  "-s", "24x10", "-r", "25", "-i", input, "-c:v", "ffv1",
                                  "-level", "3", "-slicecrc", "1", "-g", gop, "-y", path))
    expect_identical(run$status, 0L)
    ours <- kest_framemd5(path, progress = FALSE)
    expect_identical(data_lines(ours), data_lines(ffmpeg_framemd5(path)$output))
    expect_length(data_lines(ours), 12)
    # Those are the checksums of the raw frames, as ffmpeg computes them from
    # the input file.
    raw_sums <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-f", "rawvideo", "-pix_fmt",
                                       "gray16le", "-s", "24x10", "-r", "25", "-i", input,
                                       "-f", "framemd5", "-"))
    expect_identical(data_lines(ours), data_lines(raw_sums$output))
  }

  # Written to a file, which is not replaced unless asked.
  output <- file.path(folder, "sums.framemd5")
  lines <- kest_framemd5(path, output, progress = FALSE)
  expect_identical(readLines(output), lines)
  expect_error(kest_framemd5(path, output, progress = FALSE), "`output` names a file that exists",
               fixed = TRUE, class = "kest_error_exists")
  expect_identical(kest_framemd5(path, output, overwrite = TRUE, progress = FALSE), lines)
})

test_that("the manifest is refused, kept and removed with its archive", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "a.mkv")
  sidecar <- paste0(path, ".framemd5")
  frames <- fixity_frames(8, 6, 3)
  # An existing manifest is refused, and left, unless overwrite is given.
  writeLines("an older manifest", sidecar)
  for (attempt in list(function() kest_save(frames, path, progress = FALSE),
                       function() kest_open(path, 8, 6))) {
    expect_error(attempt(), "the manifest beside `path` exists", fixed = TRUE,
                 class = "kest_error_exists")
    expect_identical(readLines(sidecar), "an older manifest")
    expect_false(file.exists(path))
  }
  # With fixity = FALSE none is written, and the one there stays.
  kest_save(frames, path, fixity = FALSE, progress = FALSE)
  expect_identical(readLines(sidecar), "an older manifest")
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), c("a.mkv", "a.mkv.framemd5"))
  without <- read_file_bytes(path)
  kest_save(frames, path, overwrite = TRUE, progress = FALSE)
  # The archive is the same file with or without a manifest.
  expect_identical(read_file_bytes(path), without)
  expect_identical(data_lines(manifest_of(path)), data_lines(kest_framemd5(path, progress = FALSE)))
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), c("a.mkv", "a.mkv.framemd5"))

  # A save that fails leaves the manifest that was there, and no temporary one.
  before <- manifest_of(path)
  bad <- frames
  bad[1, 1, 3] <- -1L
  expect_error(kest_save(bad, path, overwrite = TRUE, progress = FALSE), "whole numbers")
  expect_identical(manifest_of(path), before)
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), c("a.mkv", "a.mkv.framemd5"))

  # An archive closed without frames leaves no manifest; an aborted one
  # keeps the manifest of every frame in it, which repair leaves as it is.
  empty <- kest_open(file.path(folder, "empty.mkv"), 8, 6)
  expect_error(kest_close(empty), "no frames written")
  expect_false(file.exists(file.path(folder, "empty.mkv.framemd5")))
  aborted <- file.path(folder, "aborted.mkv")
  archive <- kest_open(aborted, 8, 6, fps = 0.5)
  expect_identical(archive$manifest, paste0(aborted, ".framemd5"))
  expect_output(print(archive), "manifest:   .*aborted.mkv.framemd5")
  kest_write(archive, frames)
  kest_abort(archive)
  unfinished <- read_file_bytes(aborted)
  written <- manifest_of(aborted)
  expect_length(data_lines(written), 3)
  expect_message(kest_repair(aborted), "^repaired: 3 frames")
  expect_identical(manifest_of(aborted), written)
  expect_identical(data_lines(written), data_lines(kest_framemd5(aborted, progress = FALSE)))
  expect_identical(written[[5]], "#tb 0: 2/1")
  # Cut inside its last frame, the archive's whole frames are hashed, as
  # kest_read reads them.
  cut <- file.path(folder, "cut.mkv")
  writeBin(head(unfinished, -10), cut)
  expect_identical(kest_info(cut)$frames, 2)
  expect_identical(kest_framemd5(cut, progress = FALSE), head(written, -1))

  # A folder where the manifest would go is refused before anything is made.
  dir.create(file.path(folder, "b.mkv.framemd5"))
  expect_error(kest_open(file.path(folder, "b.mkv"), 8, 6), "is a folder", fixed = TRUE)
  expect_false(file.exists(file.path(folder, "b.mkv")))
})

test_that("repair keeps lines of frames not in the archive and adds the missing ones, marked", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "a.mkv")
  sidecar <- paste0(path, ".framemd5")
  frames <- fixity_frames(12, 6, 8)
  archive <- kest_open(path, 12, 6)
  kest_write(archive, frames)
  kest_abort(archive)
  whole <- manifest_of(path)
  header <- setdiff(whole, data_lines(whole))
  lines <- data_lines(whole)
  marker <- function(range) {
    paste0("#kest_repair: ", range, " hashed from the archive by kest_repair, not from the source")
  }
  cases <- list(
    # A line for a frame that never reached the file (a kill between the
    # two writes), kept as the record of its loss, and a line cut short by
    # a full disk.
    list(text = c(header, lines, sub("^0,          7,          7,", "0,          8,          8,",
                                    lines[[8]])),
         messages = paste("manifest: kept 1 line of frames not in the archive (frame 9): they were",
                          "written and are lost, and kest_verify(decode = TRUE) reports them"),
         after = c(whole, sub("^0,          7,          7,", "0,          8,          8,", lines[[8]]))),
    list(text = c(header, lines[1:5], substr(lines[[6]], 1, 30)), cut_last = TRUE,
         messages = c("manifest: removed 1 line cut short",
                      "manifest: added 3 lines hashed from the archive (frames 6 to 8), marked as such"),
         after = c(header, lines[1:5], marker("frames 6 to 8"), lines[6:8])),
    # Lines lost here and there, and the whole manifest emptied.
    list(text = c(header, lines[-c(2, 5)]),
         messages = "manifest: added 2 lines hashed from the archive (frames 2 and 5), marked as such",
         after = c(header, lines[-c(2, 5)], marker("frame 2"), lines[[2]], marker("frame 5"),
                   lines[[5]])),
    list(text = character(),
         messages = "manifest: added 8 lines hashed from the archive (frames 1 to 8), marked as such",
         after = c(header, marker("frames 1 to 8"), lines)))
  for (case in cases) {
    if (isTRUE(case$cut_last)) {
      writeBin(charToRaw(paste0(paste(case$text, collapse = "\n"))), sidecar)
    } else {
      writeLines(case$text, sidecar)
    }
    shown <- character()
    withCallingHandlers(kest_repair(path), message = function(m) {
      shown <<- c(shown, sub("\n$", "", conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
    expect_identical(shown[-1], case$messages)
    expect_identical(manifest_of(path), case$after)
    # Repairing again changes nothing; lines kept of lost frames are named again.
    again <- sub("\n$", "", capture_messages(kest_repair(path)))
    expect_match(again[[1]], "^already finished")
    expect_identical(again[-1], grep("^manifest: kept", case$messages, value = TRUE))
    expect_identical(manifest_of(path), case$after)
  }
  # An archive without a manifest gets none, and no word about it.
  unlink(sidecar)
  expect_identical(capture_messages(kest_repair(path)), "already finished: 8 frames, nothing changed\n")
  expect_false(file.exists(sidecar))
})

# Regression: kest_framemd5() took the rate from the DefaultDuration alone
# and wrote the time base 20833333/500000000 for a 24 fps archive whose
# DefaultDuration another writer had cut to 41666666 ns, where kest_info()
# said 24.
test_that("a DefaultDuration cut short gives the writer's rate to every function", {
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(array(1:24, c(2, 3, 4)), path, fps = 24, progress = FALSE, fixity = FALSE)
  bytes <- readBin(path, raw(), file.size(path))
  rounded <- as.raw(c(0x23, 0xe3, 0x83, 0x84, 0x02, 0x7b, 0xc8, 0x6b))  # DefaultDuration 41666667
  at <- which(vapply(seq_len(length(bytes) - 7), function(i) identical(bytes[i + 0:7], rounded), TRUE))
  expect_length(at, 1)
  bytes[at + 7] <- as.raw(0x6a)
  writeBin(bytes, path)
  expect_identical(kest_info(path)$fps, 24)
  expect_identical(grep("^#tb", kest_framemd5(path, progress = FALSE), value = TRUE), "#tb 0: 1/24")
})

# The README's check, exactly as it gives it, on the archive at `path`.
readme_ffmpeg_check <- function(path) {
  run_reader("ffmpeg", c("-nostdin", "-v", "error", "-i", path, "-pix_fmt", "gray16le",
                         "-fps_mode", "passthrough", "-f", "framemd5", "-"))
}

test_that("the README's ffmpeg check agrees with every manifest and finds a changed frame", {
  skip_without_readers("ffmpeg")
  x <- fixity_frames(8, 6, 8, seed = 3)
  # Regression: for frames at times of their own ffmpeg printed 5 lines of 8
  # (the time-lapse), and where it printed all, its times were not the
  # manifest's frame numbers.
  cases <- list(
    list(label = "constant rate", fps = 25),
    list(label = "time-lapse, two frames a time", fps = 1 / 30, times = rep(c(0, 30, 60, 90), each = 2)),
    list(label = "irregular times", fps = 25, times = c(0, 0.4, 1.7, 1.75, 2, 2.04, 3, 3.5)),
    list(label = "signed with metadata", fps = 10, signed = TRUE,
         metadata = list(metadata = list(units = "mm"))))
  for (case in cases) {
    path <- withr::local_tempfile(fileext = ".mkv")
    withr::defer(unlink(paste0(path, ".framemd5")))
    data <- if (isTRUE(case$signed)) x - 32768L else x
    args <- c(list(data, path, fps = case$fps, times = case$times, progress = FALSE), case$metadata)
    do.call(kest_save, args)
    manifest <- data_lines(manifest_of(path))
    expect_length(manifest, 8)
    intact <- readme_ffmpeg_check(path)
    expect_identical(intact$status, 0L, label = case$label)
    expect_identical(data_lines(intact$output), manifest, label = case$label)
    # kest_framemd5() makes the same lines from the archive; it once listed
    # frames at times of their own by number.
    expect_identical(data_lines(kest_framemd5(path, progress = FALSE)), manifest, label = case$label)

    # One changed byte in frame 5's coded bytes: only its line differs.
    bytes <- read_file_bytes(path)
    frame <- ebml_simple_blocks(bytes)[[5]]
    at <- grepRaw(frame[-(1:4)], bytes, fixed = TRUE) + length(frame) %/% 2
    bytes[at] <- xor(bytes[at], as.raw(0x10))
    writeBin(bytes, path)
    theirs <- data_lines(readme_ffmpeg_check(path)$output)
    expect_false(manifest[[5]] %in% theirs, label = case$label)
    expect_true(all(manifest[-5] %in% theirs), label = case$label)
  }
})

test_that("the manifest proves the metadata and times end to end; a plain archive's has no line for them", {
  x <- fixity_frames(6, 4, 3, seed = 5)
  plain <- withr::local_tempfile(fileext = ".mkv")
  withr::defer(unlink(paste0(plain, ".framemd5")))
  kest_save(x, plain, fps = 5, progress = FALSE)
  expect_false(any(startsWith(manifest_of(plain), "#data set")))

  paths <- c(mm = withr::local_tempfile(fileext = ".mkv"), cm = withr::local_tempfile(fileext = ".mkv"))
  withr::defer(unlink(paste0(paths, ".framemd5")))
  for (units in names(paths)) kest_save(x, paths[[units]], fps = 5, metadata = list(units = units), progress = FALSE)
  expect_length(grep("^#data set md5: [0-9a-f]{32}$", manifest_of(paths[["mm"]])), 1)
  expect_true(all(kest_verify(paths[["mm"]], decode = TRUE)$ok))
  # The frames are the same; what the file says beside them is not what the
  # manifest proves: one failing row, of no frame, naming it.
  check <- kest_verify(paths[["mm"]], decode = TRUE, manifest = paste0(paths[["cm"]], ".framemd5"))
  expect_identical(check$index[!check$ok], NA_integer_)
  expect_match(check$message[!check$ok], "the tags, attached files or date differ from those the manifest records")

  # Times of their own end the manifest with their MD5: the same frames at
  # other times fail one row.
  timed <- c(a = withr::local_tempfile(fileext = ".mkv"), b = withr::local_tempfile(fileext = ".mkv"))
  withr::defer(unlink(paste0(timed, ".framemd5")))
  kest_save(x, timed[["a"]], fps = 5, times = c(0, 0, 1.7), progress = FALSE)
  kest_save(x, timed[["b"]], fps = 5, times = c(0, 0, 1.8), progress = FALSE)
  expect_match(utils::tail(manifest_of(timed[["a"]]), 1), "^#frame times md5: [0-9a-f]{32}$")
  expect_true(all(kest_verify(timed[["a"]], decode = TRUE)$ok))
  check <- kest_verify(timed[["a"]], decode = TRUE, manifest = paste0(timed[["b"]], ".framemd5"))
  expect_identical(check$index[!check$ok], NA_integer_)
  expect_match(check$message[!check$ok], "the times of the 3 frames found differ from those the manifest records")
})

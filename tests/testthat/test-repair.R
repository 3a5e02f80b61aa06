# kest_repair(): archives left unfinished by abort or by a killed process
# become the file that closing writes for their complete frames, which the
# independent readers accept and decode bit for bit.

# mkvinfo's full listing (cue points included) and whether it is clean.
mkvinfo_all <- function(path) {
  run <- run_reader("mkvinfo", c("-a", path))
  problems <- grep("error|warning|invalid|unknown|garbage|not a Matroska|damaged",
                   run$output, ignore.case = TRUE, value = TRUE)
  list(clean = run$status == 0L && length(problems) == 0L, problems = problems,
       cue_points = sum(grepl("+ Cue point", run$output, fixed = TRUE)))
}

# The CRC-32 (IEEE, reflected) of `bytes` as Matroska's CRC-32 element holds
# it: 4 bytes, little-endian. Worked in 16-bit halves, which R's integers hold.
crc32_le <- function(bytes) {
  low <- 0xffffL
  high <- 0xffffL
  for (byte in as.integer(bytes)) {
    low <- bitwXor(low, byte)
    for (bit in 1:8) {
      carry <- bitwAnd(low, 1L)
      low <- bitwOr(bitwShiftR(low, 1L), bitwShiftL(bitwAnd(high, 1L), 15L))
      high <- bitwShiftR(high, 1L)
      if (carry == 1L) {
        low <- bitwXor(low, 0x8320L)
        high <- bitwXor(high, 0xedb8L)
      }
    }
  }
  low <- bitwXor(low, 0xffffL)
  high <- bitwXor(high, 0xffffL)
  as.raw(c(bitwAnd(low, 0xffL), bitwShiftR(low, 8L), bitwAnd(high, 0xffL), bitwShiftR(high, 8L)))
}

# Writes `frames` (a list of matrices) into an archive at `path` and ends it
# with `ending` (kest_close or kest_abort).
write_archive <- function(path, frames, ending, fps = 25) {
  archive <- kest_open(path, width = ncol(frames[[1]]), height = nrow(frames[[1]]), fps = fps)
  kest_write(archive, as_frame_array(frames))
  invisible(ending(archive))
}

# The checks every repaired file must pass: readers accept it, its cue
# points are there, its frames are `expected` (gray16le bytes), and it is
# byte for byte `closed`.
expect_finished_like <- function(path, closed, expected, label) {
  info <- mkvinfo_all(path)
  expect_true(info$clean, label = paste("mkvinfo on", label, paste(info$problems, collapse = "; ")))
  expect_gt(info$cue_points, 0)
  decoded <- ffmpeg_decode_gray16(path)
  expect_identical(decoded$messages, character(0), label = label)
  expect_true(identical(decoded$bytes, expected), label = paste("decoded frames of", label))
  expect_true(identical(read_file_bytes(path), read_file_bytes(closed)),
              label = paste(label, "is the file closing writes"))
}

test_that("aborted sessions are repaired into the file close writes", {
  skip_without_readers("ffmpeg", "mkvinfo")
  set.seed(11)
  all_frames <- make_frames(24L, 16L, 26L)
  # At 25 fps a Cluster holds 25 frames: the 26th opens the second one.
  for (n in c(1L, 25L, 26L)) {
    label <- paste(n, "frames")
    frames <- all_frames[seq_len(n)]
    aborted <- withr::local_tempfile(fileext = ".mkv")
    closed <- withr::local_tempfile(fileext = ".mkv")
    write_archive(aborted, frames, kest_abort)
    write_archive(closed, frames, kest_close)
    expect_false(identical(read_file_bytes(aborted), read_file_bytes(closed)))

    expect_message(kept <- kest_repair(aborted), paste0("^repaired: ", n, " frames\n$"))
    expect_identical(kept, as.numeric(n))
    expect_finished_like(aborted, closed, as_gray16le(frames), label)
    expect_identical(kest_read(aborted), as_frame_array(frames), label = label)
    expect_true(kest_info(aborted)$complete, label = label)

    # A finished archive is not written to again.
    Sys.setFileTime(aborted, as.POSIXct("2001-01-01", tz = "UTC"))
    expect_message(kept <- kest_repair(aborted),
                   paste0("^already finished: ", n, " frames, nothing changed\n$"))
    expect_identical(kept, as.numeric(n))
    expect_identical(as.numeric(file.mtime(aborted)),
                     as.numeric(as.POSIXct("2001-01-01", tz = "UTC")))
  }
})

test_that("the repaired Duration is close's at the usual rates", {
  frames <- make_frames(8L, 8L, 3L)
  for (fps in c(30000 / 1001, 24000 / 1001, 29.97, 23.976, 12.5, 0.5, 1 / 3, 60)) {
    aborted <- withr::local_tempfile(fileext = ".mkv")
    closed <- withr::local_tempfile(fileext = ".mkv")
    write_archive(aborted, frames, kest_abort, fps = fps)
    write_archive(closed, frames, kest_close, fps = fps)
    expect_message(kest_repair(aborted), "^repaired: 3 frames\n$")
    expect_true(identical(read_file_bytes(aborted), read_file_bytes(closed)),
                label = paste("repaired file at", format(fps, digits = 12), "fps"))
  }
  # Any other rate, or one that shares its stored frame duration with
  # another (12345.678 with 12345.679, 999.9991 with 999.999): the Duration
  # comes from the stored frame duration, and the message says so.
  for (fps in c(23.7123, 12345.678, 999.9991)) {
    aborted <- withr::local_tempfile(fileext = ".mkv")
    write_archive(aborted, frames, kest_abort, fps = fps)
    messages <- character(0)
    withCallingHandlers(kest_repair(aborted), message = function(m) {
      messages <<- c(messages, conditionMessage(m))
      invokeRestart("muffleMessage")
    })
    expect_identical(messages[1], "repaired: 3 frames\n")
    expect_match(messages[2], "^the exact frame rate cannot be told from the file: the duration is computed for")
    # Within a nanosecond a frame of closing's: relatively, fps x 1e-9.
    expect_equal(kest_info(aborted)$duration, 3 / fps, tolerance = 2e-9 * fps,
                 label = format(fps, digits = 10))
  }
})

test_that("a finished archive is left as it is, also where its frame duration or Duration is damaged", {
  frames <- make_frames(8L, 8L, 20L)
  path <- withr::local_tempfile(fileext = ".mkv")
  write_archive(path, frames, kest_close)
  finished <- read_file_bytes(path)
  # The DefaultDuration 40000000 (02 62 5a 00) after its ID and size; the
  # Duration's 8 bytes after 44 89 88. Damage that the file's checks see is
  # said (the repair mends none of it); the Duration's last bit they cannot.
  rate <- which(finished == as.raw(0x23) & c(finished[-1], as.raw(0)) == as.raw(0xe3))[[1]] + 5
  duration <- which(finished == as.raw(0x44) & c(finished[-1], as.raw(0)) == as.raw(0x89))[[1]] + 3
  cases <- list(list(rate, "the Duration (800 ms) and the frame duration (40065536 ns) disagree"),
                list(rate + 1, "the Duration (800 ms) and the frame duration (40000256 ns) disagree"),
                list(duration, "the Duration promises 1310720 frames, the scan found 20"),
                list(duration + 7, NA))
  for (case in cases) {
    damaged <- finished
    damaged[case[[1]]] <- xor(damaged[case[[1]]], as.raw(0x01))
    writeBin(damaged, path)
    if (is.na(case[[2]])) {
      expect_message(kest_repair(path), "^already finished: 20 frames, nothing changed\n$")
    } else {
      expect_error(kest_repair(path), case[[2]], fixed = TRUE, class = "kest_error_damaged")
    }
    expect_identical(read_file_bytes(path), damaged)
  }
})

# Regressions: kest_repair() said "already finished" of a file that every
# reader refuses (a track height, in the track and in its bitmap header
# alike, that disagrees with the frames); and after one damaged Cluster
# timecode it rewrote a finished file, so that the time that verify had
# flagged read back as true and verify passed. Both are refused as damaged,
# say what is wrong, and are left as they were, still flagged.
test_that("repair refuses a finished file that is damaged and launders none of its damage", {
  set.seed(3)
  folder <- withr::local_tempdir()
  source <- file.path(folder, "source.mkv")
  kest_save(array(sample(0:65535, 16 * 16 * 30, replace = TRUE), c(16, 16, 30)), source, fps = 5,
            times = c(0:14, 20:34) * 0.2, progress = FALSE)
  finished <- read_file_bytes(source)
  after <- function(first, second) {
    which(finished == as.raw(first) & c(finished[-1], as.raw(0)) == as.raw(second))[[1]]
  }
  # PixelHeight (BA 81 10) and the bitmap header's height (after CodecPrivate
  # 63 A2, its 2-byte size and 8 bytes); the second Cluster's Timecode, 1000
  # ms (E7 82 03 E8) after the Cluster's ID and 8 size bytes.
  height <- function(bytes) {
    bytes[after(0xba, 0x81) + 2] <- as.raw(17)
    bytes[after(0x63, 0xa2) + 12] <- as.raw(17)
    bytes
  }
  cluster_time <- function(bytes) {
    clusters <- which(bytes == as.raw(0x1f) & c(bytes[-1], as.raw(0)) == as.raw(0x43))
    bytes[clusters[[2]] + 15] <- xor(bytes[clusters[[2]] + 15], as.raw(0x04))
    bytes
  }
  cases <- list(
    list(damage = height, says = paste0("was finished and is damaged since, which a repair cannot mend: ",
                                        "frame [0-9]+: FFV1: slice 0 \\(column 0, row 0\\) is damaged.*",
                                        "kest_verify\\(decode = TRUE\\) lists what is wrong"),
         before = function(path) error_message(kest_read(path))),
    # Its Cluster carries a CRC-32 (the frames lie at times of their own),
    # which tells first; in a file without one the Cues disagree.
    list(damage = cluster_time, says = "the Cluster at byte [0-9]+ fails its CRC-32 check",
         before = function(path) kest_verify(path)$message[!kest_verify(path)$ok]))
  for (case in cases) {
    path <- file.path(folder, "damaged.mkv")
    damaged <- case$damage(finished)
    writeBin(damaged, path)
    file.copy(sidecar_path(source), sidecar_path(path), overwrite = TRUE)
    flagged <- case$before(path)
    expect_gt(length(flagged), 0)
    error <- expect_error(kest_repair(path), class = "kest_error_damaged")
    expect_true(startsWith(conditionMessage(error), paste0("MKV repair: ", path, ": ")))
    expect_match(conditionMessage(error), case$says)
    expect_identical(read_file_bytes(path), damaged)
    expect_identical(case$before(path), flagged)
    expect_identical(readLines(sidecar_path(path)), readLines(sidecar_path(source)))
  }
})

test_that("a session killed in the middle of a batch is repaired to its complete frames", {
  skip_on_os("windows")
  skip_without_readers("ffmpeg", "mkvinfo")
  dir <- withr::local_tempdir()
  archive <- file.path(dir, "killed.mkv")
  pid_file <- file.path(dir, "pid")
  # 16 x 16 frames of one slice, all different; the batch of 100000 lasts
  # about two seconds, so the kill lands inside it.
  frame_bytes <- function(n) as.raw((seq_len(512 * n) * 7L) %% 251L)
  script <- child_script(c(
    sprintf("frame_bytes <- %s", paste(deparse(frame_bytes), collapse = "\n")),
    sprintf("session <- kest_call('R_kest_ffv1_open', %s, 16L, 16L, 25, c(1L, 1L), 1L,",
            deparse(archive)),
    "                     character(0), character(0), raw(0), 'cpu')",
    "batch <- frame_bytes(100000)",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "kest_call('R_kest_ffv1_write', session, batch)"))
  system2(rscript(), shQuote(script), stdout = FALSE, stderr = FALSE, wait = FALSE)

  # The batch writes through the C library's buffer, which reaches the file
  # a few kilobytes at a time: once 20 kB are there, the child is killed.
  deadline <- Sys.time() + 60
  while (!(file.exists(pid_file) && file.exists(archive) && file.size(archive) > 20000) &&
         Sys.time() < deadline) Sys.sleep(0.002)
  pid <- as.integer(readLines(pid_file))
  expect_true(tools::pskill(pid, tools::SIGKILL))
  # Dead means gone, or a zombie that nobody has reaped yet.
  gone <- function() {
    stat <- suppressWarnings(tryCatch(readLines(sprintf("/proc/%d/stat", pid)),
                                      error = function(e) character(0)))
    if (dir.exists("/proc")) {
      length(stat) == 0L || grepl("^[0-9]+ [(].*[)] Z", stat[[1]])
    } else {
      !tools::pskill(pid, 0L)
    }
  }
  while (!gone() && Sys.time() < deadline) Sys.sleep(0.01)
  expect_true(gone())
  left <- file.size(archive)

  messages <- character(0)
  kept <- withCallingHandlers(kest_repair(archive), message = function(m) {
    messages <<- c(messages, conditionMessage(m))
    invokeRestart("muffleMessage")
  })
  expect_gt(kept, 0)
  expect_lt(kept, 100000)
  expect_match(messages[1], sprintf(paste0("^repaired: %.0f frames(, cut [0-9]+ bytes of (a partial ",
                                            "block|a partial Cluster head|a Cluster without a ",
                                            "complete block))?\n$"), kept))

  # The same frames written and closed normally give the same file; the
  # killed one was that file without its Cues, and the bytes cut.
  closed <- file.path(dir, "closed.mkv")
  session <- open_session(closed, 16L, 16L, 25, c(1L, 1L), 1L)
  write_frames(session, frame_bytes(kept))
  close_session(session)
  finished <- read_file_bytes(closed)
  top <- ebml_children(finished, 53L, length(finished))
  cues_bytes <- length(finished) - top$start[nrow(top)]
  cut <- as.numeric(sub("^.*, cut ([0-9]+) bytes.*$|^.*$", "0\\1", messages[1]))
  expect_identical(left - cut, length(finished) - cues_bytes)
  expect_finished_like(archive, closed, frame_bytes(kept), "the killed session's file")
  expected <- aperm(array(readBin(frame_bytes(kept), "integer", 256 * kept, size = 2,
                                  signed = FALSE, endian = "little"), c(16L, 16L, kept)),
                    c(2, 1, 3))
  expect_identical(kest_read(archive), expected)
})

test_that("what is not an unfinished archive is refused, naming the file, and left alone", {
  dir <- withr::local_tempdir()
  text <- file.path(dir, "notes.mkv")
  writeLines("not an archive", text)
  empty <- file.path(dir, "empty.mkv")
  archive <- kest_open(empty, width = 8, height = 8)
  kest_abort(archive)
  header_only <- file.path(dir, "header.mkv")
  write_archive(header_only, make_frames(8L, 8L, 1L), kest_abort)
  bytes <- read_file_bytes(header_only)
  top <- ebml_children(bytes, 53L, length(bytes))
  cluster_start <- top$start[top$id == "1f43b675"]
  # The header, the Cluster head and the first bytes of the only block.
  writeBin(bytes[seq_len(cluster_start + 12 + 3 + 8)], header_only)
  # An unfinished archive whose Info carries a CRC-32 element (BF 84, the
  # CRC-32 of the payload after it, little-endian) as its first child,
  # made by hand, that does not match: finishing the file would patch bytes
  # the CRC covers, and a new CRC would hide the damage.
  crc <- file.path(dir, "crc.mkv")
  write_archive(crc, make_frames(8L, 8L, 3L), kest_abort)
  bytes <- read_file_bytes(crc)
  info <- top[top$id == "1549a966", ]
  payload <- bytes[info$data + seq_len(info$size) - 1]
  expect_identical(bytes[info$data - 1], as.raw(0x80 + info$size))
  bytes[info$data - 1] <- as.raw(0x80 + info$size + 6)
  wrong <- crc32_le(payload)
  wrong[1] <- xor(wrong[1], as.raw(1))
  writeBin(append(bytes, c(as.raw(c(0xbf, 0x84)), wrong), after = info$data - 1), crc)
  cases <- list(
    list(text, "not a Matroska file", "kest_error_not_archive"),
    list(empty, "the file is empty: no frame was written", "kest_error_damaged"),
    list(header_only, "no complete frame", "kest_error_damaged"),
    list(crc, paste0("the Info at byte ", info$start, " fails its CRC-32: its bytes changed after they ",
                     "were written, and finishing the file would write into it; the file is left as it was"),
         "kest_error_damaged")
  )
  for (case in cases) {
    before <- read_file_bytes(case[[1]])
    error <- expect_error(kest_repair(case[[1]]), class = case[[3]])
    message <- conditionMessage(error)
    expect_identical(substr(message, 1, nchar(case[[1]]) + 14),
                     paste0("MKV repair: ", case[[1]], ": "))
    expect_match(message, case[[2]], fixed = TRUE)
    expect_identical(read_file_bytes(case[[1]]), before)
  }
  expect_match(error_message(kest_repair(file.path(dir, "none.mkv"))), "does not exist")
  expect_match(error_message(kest_repair(dir)), "is a folder")
  expect_match(error_message(kest_repair(NA_character_)), "`path` must be a single non-empty string")
})

# Regression: a copy cut to half its length, with its whole manifest,
# verified with 9 of 13 rows failing; repair removed the lines of the frames
# it cut off ("removed 6 lines") and verify then passed. A finished archive
# lost its manifest's extra lines the same way. Lines of frames the archive
# lacks are kept, named, and still reported.
test_that("repair keeps the manifest lines of frames it could not keep, and verify still reports them", {
  set.seed(24)
  frames <- array(sample(0:65535, 16 * 16 * 12, replace = TRUE), c(16, 16, 12))
  folder <- withr::local_tempdir()
  whole <- file.path(folder, "whole.mkv")
  kest_save(frames, whole, fps = 5, progress = FALSE)
  bytes <- read_file_bytes(whole)
  manifest <- readLines(sidecar_path(whole))
  half <- file.path(folder, "half.mkv")
  writeBin(bytes[seq_len(length(bytes) %/% 2)], half)
  writeLines(manifest, sidecar_path(half))
  # A finished archive whose manifest names two frames more.
  longer <- file.path(folder, "longer.mkv")
  file.copy(whole, longer)
  extra <- sprintf("0, %10d, %10d,        1,      512, %s", 12:13, 12:13, strrep("0", 32))
  writeLines(c(manifest, extra), sidecar_path(longer))
  cases <- list(
    list(path = half, kept = 5, lost = 6:12, first = "^repaired: 5 frames, cut "),
    list(path = longer, kept = 12, lost = 13:14, first = "^already finished: 12 frames"))
  for (case in cases) {
    before <- readLines(sidecar_path(case$path))
    shown <- character()
    kept <- withCallingHandlers(kest_repair(case$path), message = function(m) {
      shown <<- c(shown, sub("\n$", "", conditionMessage(m)))
      invokeRestart("muffleMessage")
    })
    expect_identical(kept, as.numeric(case$kept))
    expect_match(shown[[1]], case$first)
    expect_identical(shown[-1], sprintf(paste(
      "manifest: kept %d lines of frames not in the archive (%s): they were written and are lost,",
      "and kest_verify(decode = TRUE) reports them"), length(case$lost), frame_list(case$lost)))
    expect_identical(readLines(sidecar_path(case$path)), before)
    verified <- kest_verify(case$path, decode = TRUE, progress = FALSE)
    expect_true(all(verified$ok[verified$index %in% seq_len(case$kept)]))
    failing <- verified[!verified$ok, ]
    expect_identical(failing$index, case$lost)
    expect_true(all(failing$message == "in the manifest, not in the file"))
  }
})

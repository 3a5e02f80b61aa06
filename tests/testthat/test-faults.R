# Faults from outside: a disk that fills up in the middle of an archive, a
# file-size limit reached while closing, a folder that cannot be written, an
# interrupt between frames or inside kest_save(), R killed in the middle of
# writing, and R collecting garbage at every allocation. Each fault is
# injected in a child R process; afterwards the test looks at what is on disk
# (is the file there, is its header intact) and has ffmpeg decode it: every
# frame the archive reported as written must come back bit for bit; where the
# file was left unfinished, kest_repair() must finish it with the same
# frames. (test-session.R covers /dev/full, an interrupt inside a batch,
# abort, R's exit and the garbage collector.)

# Frame `k` of a sequence: noise, so that it codes to about 2.3 bytes a
# sample, the same in every process.
fault_frame <- function(k, side = 32L) {
  withr::with_seed(k, matrix(sample.int(65536L, side * side, replace = TRUE) - 1L, side, side))
}
fault_frames_le <- function(ks, side = 32L) as_gray16le(lapply(ks, fault_frame, side = side))

# Runs `lines` in a child Rscript under bash, with shell commands `before`
# and `after` it (limits, mounts, copies). `namespace` runs the whole in a
# mount namespace of its own, so that what it mounts is seen by nobody else
# and goes away with it. The script lasts as long as `envir`. Returns the
# exit status.
run_fault_child <- function(lines, before = character(), after = character(),
                            namespace = FALSE, wait = TRUE, envir = parent.frame()) {
  frame_maker <- sprintf("fault_frame <- %s", paste(deparse(fault_frame), collapse = "\n"))
  script <- child_script(c(frame_maker, lines), envir)
  command <- paste(c(before, paste(shQuote(rscript()), shQuote(script)), "status=$?", after,
                     "exit $status"), collapse = "\n")
  # A child left running in the background is watched by its test instead.
  timeout <- if (wait) 120 else 0
  if (namespace) {
    system2("unshare", c("-m", "bash", "-c", shQuote(command)), stdout = FALSE, stderr = FALSE,
            timeout = timeout, wait = wait)
  } else {
    system2("bash", c("-c", shQuote(command)), stdout = FALSE, stderr = FALSE, timeout = timeout,
            wait = wait)
  }
}

# NULL when a mount namespace of a child can mount a tmpfs here, else why not.
tmpfs_unavailable <- function() {
  if (!reader_available("unshare") || !reader_available("mount")) return("no unshare or mount")
  dir <- withr::local_tempdir()
  status <- suppressWarnings(system2("unshare", c("-m", "sh", "-c", shQuote(sprintf(
    "mount -t tmpfs -o size=64k tmpfs %s", shQuote(dir)))), stdout = FALSE, stderr = FALSE))
  if (status == 0L) return(NULL)
  "this machine does not let a mount namespace mount a tmpfs (needs root)"
}

# The EBML header with DocType "matroska", then the Segment: what a reader
# needs to recognise the file.
expect_header_intact <- function(bytes) {
  expect_gt(length(bytes), 52)
  expect_identical(bytes[1:4], as.raw(c(0x1a, 0x45, 0xdf, 0xa3)))
  expect_identical(rawToChar(bytes[25:32]), "matroska")
  expect_identical(bytes[41:44], as.raw(c(0x18, 0x53, 0x80, 0x67)))
  top <- ebml_children(bytes, 53, 52 + 200)
  expect_identical(top$id[1:3], c("114d9b74", "1549a966", "1654ae6b"))
}

# ffmpeg's frames of `path`, each as gray16le bytes.
ffmpeg_frames <- function(path, side = 32L) {
  decoded <- ffmpeg_decode_gray16(path)
  frame_bytes <- 2L * side * side
  n <- length(decoded$bytes) %/% frame_bytes
  list(n = n, messages = decoded$messages,
       bytes = decoded$bytes, frame_bytes = frame_bytes)
}

# TRUE when the first `n` frames ffmpeg decodes are frames 1..n, bit for bit.
first_frames_decode <- function(decoded, n, side = 32L) {
  n <= decoded$n &&
    identical(decoded$bytes[seq_len(n * decoded$frame_bytes)], fault_frames_le(seq_len(n), side))
}

# --- Disk full, file-size limit, read-only folder ----------------------------------

test_that("a disk that fills up mid-archive keeps every frame reported as written", {
  skip_on_os("windows")
  skip_on_cran()
  skip_without_readers("ffmpeg")
  reason <- tmpfs_unavailable()
  if (!is.null(reason)) skip(reason)
  disk <- withr::local_tempdir()
  kept <- withr::local_tempdir()
  report <- file.path(kept, "report.rds")
  # A 256 kB disk; noise frames of 32 x 32 code to some 2.4 kB, and go in
  # batches of three.
  status <- run_fault_child(c(
    sprintf("disk <- %s", deparse(disk)),
    "archive <- kest_open(file.path(disk, 'full.mkv'), 32, 32)",
    "failed <- function(expr) tryCatch({ expr; NULL }, error = function(e) conditionMessage(e))",
    "k <- 0",
    "repeat {",
    "  failure <- failed(kest_write(archive, simplify2array(lapply(k + 1:3, fault_frame))))",
    "  if (!is.null(failure) || k > 3000) break",
    "  k <- k + 3",
    "}",
    "reported <- archive$frames",
    "again <- failed(kest_write(archive, fault_frame(1)))",
    "closed <- failed(kest_close(archive))",
    # A second archive on the full disk, without a manifest, fails at its
    # first frame and is left to the garbage collector; with one it fails
    # at once, as its manifest's header cannot be written, and leaves
    # nothing; kest_save() removes its own files.
    "dropped <- kest_open(file.path(disk, 'dropped.mkv'), 32, 32, fixity = FALSE)",
    "dropped_failure <- failed(kest_write(dropped, fault_frame(1)))",
    "rm(dropped); invisible(gc())",
    "refused <- failed(kest_open(file.path(disk, 'refused.mkv'), 32, 32))",
    "saved <- failed(kest_save(fault_frame(1), file.path(disk, 'saved.mkv'), progress = FALSE))",
    sprintf("saveRDS(list(batches = k / 3, failure = failure, reported = reported, again = again,
              closed = closed, dropped_failure = dropped_failure, refused = refused,
              saved = saved, files = list.files(disk, all.files = TRUE, no.. = TRUE)), %s)",
            deparse(report))),
    before = sprintf("mount -t tmpfs -o size=256k tmpfs %s || exit 90", shQuote(disk)),
    after = sprintf("cp %s/full.mkv %s/full.mkv.framemd5 %s/", shQuote(disk), shQuote(disk),
                    shQuote(kept)),
    namespace = TRUE)
  expect_identical(status, 0L)
  outcome <- readRDS(report)
  # The frame's line or the frame itself finds the disk full first; either
  # way every later write fails the same way.
  write_failures <- c("MKV writer: write failed", "framemd5 manifest: write failed")
  expect_true(outcome$failure %in% write_failures, label = outcome$failure)
  # The batch that failed is not counted; the disk held some 90 frames.
  expect_identical(outcome$reported, outcome$batches * 3)
  expect_gt(outcome$reported, 30)
  expect_true(outcome$again %in% write_failures, label = outcome$again)
  expect_true(outcome$closed %in% write_failures, label = outcome$closed)
  expect_identical(outcome$dropped_failure, "MKV writer: write failed")
  expect_identical(outcome$refused, "framemd5 manifest: write failed")
  expect_identical(outcome$saved, "framemd5 manifest: write failed")
  expect_identical(outcome$files, c("dropped.mkv", "full.mkv", "full.mkv.framemd5"))

  path <- file.path(kept, "full.mkv")
  expect_header_intact(read_file_bytes(path))
  decoded <- ffmpeg_frames(path)
  expect_true(first_frames_decode(decoded, outcome$reported))
  # The frames of the failed batch that reached the disk whole may decode
  # too; nothing beyond the batch.
  expect_lte(decoded$n, outcome$reported + 3)

  # The manifest has a line for every frame in the file: each line went to
  # the disk before its frame.
  listed <- data_lines(readLines(paste0(path, ".framemd5")))
  expect_identical(listed[seq_len(decoded$n)], data_lines(ffmpeg_framemd5(path)$output))

  # Repair cuts the frame that was cut short and finishes the file; the
  # manifest keeps its lines, those of frames lost with the disk too (only
  # a last line cut short goes).
  repaired <- suppressMessages(kest_repair(path))
  expect_equal(repaired, decoded$n)
  expect_true(mkvinfo_check(path)$clean)
  after <- ffmpeg_frames(path)
  expect_identical(after$messages, character(0))
  expect_identical(after$bytes, decoded$bytes)
  kept <- data_lines(readLines(paste0(path, ".framemd5")))
  expect_gte(length(kept), decoded$n)
  expect_identical(kept, listed[seq_along(kept)])
  expect_identical(kept[seq_len(decoded$n)], data_lines(ffmpeg_framemd5(path)$output))
})

test_that("a file-size limit reached while closing leaves the frames and reports the failure", {
  skip_on_os("windows")
  skip_without_readers("ffmpeg")
  folder <- withr::local_tempdir()
  # At 1 fps every frame starts a Cluster and has a cue point, so the Cues
  # alone take more than 1 kB: a limit at the next kilobyte after the
  # frames is reached while closing. The same frames written without a
  # limit tell where that is.
  n <- 150L
  write_lines <- function(path) c(
    sprintf("archive <- kest_open(%s, 32, 32, fps = 1)", deparse(path)),
    sprintf("for (k in seq_len(%d)) kest_write(archive, fault_frame(k))", n))
  measured <- file.path(folder, "measured.mkv")
  archive <- kest_open(measured, 32, 32, fps = 1)
  for (k in seq_len(n)) kest_write(archive, fault_frame(k))
  frames_end <- file.size(measured)
  kest_close(archive)
  limit_kb <- ceiling(frames_end / 1024)
  expect_lt(limit_kb * 1024, file.size(measured))

  limited <- file.path(folder, "limited.mkv")
  saved <- file.path(folder, "saved.mkv")
  report <- file.path(folder, "report.rds")
  # A process that writes past its limit is sent SIGXFSZ; ignored, the write
  # fails with EFBIG as on a full disk.
  status <- run_fault_child(c(
    write_lines(limited),
    "closed <- tryCatch(kest_close(archive), error = function(e) conditionMessage(e))",
    sprintf("saved <- tryCatch(kest_save(simplify2array(lapply(seq_len(%d), fault_frame)), %s,
                                fps = 1, progress = FALSE), error = function(e) conditionMessage(e))",
            n, deparse(saved)),
    sprintf("saveRDS(list(closed = closed, state = archive$state, saved = saved), %s)",
            deparse(report))),
    before = c("trap '' XFSZ", sprintf("ulimit -f %d", limit_kb)))
  expect_identical(status, 0L)
  outcome <- readRDS(report)
  expect_identical(outcome$closed, "MKV writer: write failed")
  expect_identical(outcome$state, "closed")
  expect_identical(outcome$saved, "MKV writer: write failed")
  expect_false(file.exists(saved))

  # The file stops at the limit, inside the Cues; every frame is there.
  expect_identical(file.size(limited), limit_kb * 1024)
  expect_header_intact(read_file_bytes(limited))
  decoded <- ffmpeg_frames(limited)
  expect_identical(decoded$n, n)
  expect_true(first_frames_decode(decoded, n))
})

test_that("a read-only folder refuses the archive and keeps the file that was there", {
  skip_on_os("windows")
  skip_on_cran()
  reason <- tmpfs_unavailable()
  if (!is.null(reason)) skip(reason)
  # Root writes through permission bits, so the folder is a tmpfs mounted
  # read-only.
  disk <- withr::local_tempdir()
  report <- file.path(withr::local_tempdir(), "report.rds")
  # An unfinished archive, which repair would finish if it could write.
  unfinished <- file.path(withr::local_tempdir(), "unfinished.mkv")
  archive <- kest_open(unfinished, 32, 32)
  kest_write(archive, fault_frame(1))
  kest_abort(archive)
  status <- run_fault_child(c(
    sprintf("disk <- %s", deparse(disk)),
    "attempt <- function(expr) {",
    "  tryCatch({ expr; 'no error' }, error = function(e) conditionMessage(e))",
    "}",
    "old <- file.path(disk, 'old.mkv')",
    "outcomes <- c(",
    "  new = attempt(kest_open(file.path(disk, 'new.mkv'), 32, 32)),",
    "  old = attempt(kest_open(old, 32, 32, overwrite = TRUE)),",
    "  routine = attempt(kest_call('R_kest_ffv1_open', old, 32L, 32L, 25, c(1L, 1L), 0L,",
    "                              character(0), character(0), raw(0), 'cpu')),",
    "  saved = attempt(kest_save(fault_frame(1), file.path(disk, 'saved.mkv'), progress = FALSE)),",
    "  check = attempt(kest_call('R_kest_mkv_selftest', old, 16L, 16L, 25, 3L, 4L,",
    "                            character(0), raw(0))),",
    "  repair = attempt(kest_repair(file.path(disk, 'unfinished.mkv'))),",
    "  framemd5 = attempt(kest_framemd5(file.path(disk, 'unfinished.mkv'), output = file.path(disk, 'u.framemd5'),",
    "                                  progress = FALSE)))",
    "framemd5_class <- tryCatch(kest_framemd5(file.path(disk, 'unfinished.mkv'), output = file.path(disk, 'u.framemd5'),",
    "                                         progress = FALSE), error = function(e) class(e)[[1]])",
    sprintf("saveRDS(list(outcomes = outcomes, framemd5_class = framemd5_class, files = list.files(disk), old = readLines(old),
                     unfinished = readBin(file.path(disk, 'unfinished.mkv'), raw(), 1e6)), %s)",
            deparse(report))),
    before = c(sprintf("mount -t tmpfs -o size=64k tmpfs %s || exit 90", shQuote(disk)),
               sprintf("echo 'an older file' > %s/old.mkv", shQuote(disk)),
               sprintf("cp %s %s/", shQuote(unfinished), shQuote(disk)),
               sprintf("mount -o remount,ro %s || exit 91", shQuote(disk))),
    namespace = TRUE)
  expect_identical(status, 0L)
  outcome <- readRDS(report)
  cannot_open <- paste0("MKV writer: cannot open ", file.path(disk, c("new.mkv", "old.mkv")))
  expect_identical(outcome$outcomes[c(1:3, 5)],
                   c(new = cannot_open[1], old = cannot_open[2], routine = cannot_open[2],
                     check = cannot_open[2]))
  # kest_save writes into a temporary file beside the archive's name first;
  # its error names the path it was given, not that file.
  expect_identical(outcome$outcomes[["saved"]], paste0("MKV writer: cannot open ", file.path(disk, "saved.mkv")))
  expect_match(outcome$outcomes[["repair"]], "^MKV repair: ")
  # R's own error was unclassed.
  expect_match(outcome$outcomes[["framemd5"]],
               paste0("^cannot write `output` \"", file.path(disk, "u.framemd5"), "\": .*Read-only file system"))
  expect_identical(outcome$framemd5_class, "kest_error_io")
  expect_identical(outcome$files, c("old.mkv", "unfinished.mkv"))
  expect_identical(outcome$old, "an older file")
  expect_identical(outcome$unfinished, read_file_bytes(unfinished))
})

# --- Interrupt and kill -------------------------------------------------------------

# A child that writes frame after frame, one kest_write() each, and after
# each returns puts the count in `count_file` (renamed into place, so that it
# is never seen half written). On an interrupt or error it records what
# stopped it, closes the archive and records the count close returned.
writing_child <- function(path, pid_file, count_file, report) {
  c(sprintf("archive <- kest_open(%s, 32, 32)", deparse(path)),
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    "stopped <- tryCatch({",
    "  for (k in 1:100000) {",
    "    kest_write(archive, fault_frame(k))",
    sprintf("    writeLines(as.character(k), %s)", deparse(paste0(count_file, ".new"))),
    sprintf("    file.rename(%s, %s)", deparse(paste0(count_file, ".new")), deparse(count_file)),
    "  }",
    "  'finished'",
    "}, interrupt = function(c) 'interrupt', error = function(e) conditionMessage(e))",
    "closed <- kest_close(archive)",
    sprintf("writeLines(c(stopped, closed), %s)", deparse(report)))
}

# Starts `lines` in a child and waits until `ready()`; returns the child's
# process id, read from `pid_file`.
start_child_until <- function(lines, pid_file, ready, envir = parent.frame()) {
  run_fault_child(lines, wait = FALSE, envir = envir)
  deadline <- Sys.time() + 60
  while (!(file.exists(pid_file) && ready()) && Sys.time() < deadline) Sys.sleep(0.01)
  expect_true(ready())
  as.integer(readLines(pid_file))
}

# Sends the child `pid` an interrupt and returns the two lines it reports
# to `report` afterwards. A child that has not reported within a minute is
# killed rather than left behind.
interrupt_child <- function(pid, report) {
  reported <- function() length(if (file.exists(report)) readLines(report)) >= 2
  on.exit(if (!reported()) tools::pskill(pid, tools::SIGKILL))
  expect_true(tools::pskill(pid, tools::SIGINT))
  deadline <- Sys.time() + 60
  while (!reported() && Sys.time() < deadline) Sys.sleep(0.05)
  readLines(report)
}

reported_count <- function(count_file) {
  count <- suppressWarnings(as.integer(readLines(count_file)))
  if (length(count) == 1L && !is.na(count)) count else 0L
}

test_that("an interrupt between frames leaves the archive open; close finishes it with every frame", {
  skip_on_os("windows")
  skip_without_readers("ffmpeg")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "interrupted.mkv")
  pid_file <- file.path(folder, "pid")
  count_file <- file.path(folder, "count")
  report <- file.path(folder, "report")
  pid <- start_child_until(writing_child(path, pid_file, count_file, report), pid_file,
                           function() file.exists(count_file) && reported_count(count_file) >= 20)
  outcome <- interrupt_child(pid, report)
  # The interrupt lands in R code between the calls, or inside a call,
  # which then stops after its frame with "interrupted by user".
  expect_true(outcome[1] %in% c("interrupt", "interrupted by user"), label = outcome[1])
  closed <- as.integer(outcome[2])
  last_reported <- reported_count(count_file)
  expect_gte(closed, last_reported)
  expect_lte(closed, last_reported + 1L)

  decoded <- ffmpeg_frames(path)
  expect_identical(decoded$messages, character(0))
  expect_identical(decoded$n, closed)
  expect_true(first_frames_decode(decoded, closed))
  expect_true(mkvinfo_check(path)$clean)
  # The manifest has a line for every frame, and for none more.
  expect_identical(data_lines(readLines(paste0(path, ".framemd5"))),
                   data_lines(ffmpeg_framemd5(path)$output))
})

test_that("R killed while writing leaves every frame reported as written", {
  skip_on_os("windows")
  skip_without_readers("ffmpeg")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "killed.mkv")
  pid_file <- file.path(folder, "pid")
  count_file <- file.path(folder, "count")
  pid <- start_child_until(writing_child(path, pid_file, count_file, file.path(folder, "report")),
                           pid_file,
                           function() file.exists(count_file) && reported_count(count_file) >= 40)
  expect_true(tools::pskill(pid, tools::SIGKILL))
  # The process is gone once its file stops changing: wait for the kill.
  deadline <- Sys.time() + 30
  while (tools::pskill(pid, 0L) && Sys.time() < deadline) Sys.sleep(0.01)
  Sys.sleep(0.1)
  last_reported <- reported_count(count_file)
  expect_gte(last_reported, 40L)

  bytes <- read_file_bytes(path)
  expect_header_intact(bytes)
  # A kill cannot cut a frame: each call hands its frame to the system in
  # one piece. The frame after the last count may be there too.
  decoded <- ffmpeg_frames(path)
  expect_identical(decoded$messages, character(0))
  expect_true(decoded$n %in% c(last_reported, last_reported + 1L), label = decoded$n)
  expect_true(first_frames_decode(decoded, decoded$n))
  # The manifest covers every frame in the file, with at most one line more:
  # a line goes to the manifest before its frame goes to the file.
  listed <- data_lines(readLines(paste0(path, ".framemd5")))
  theirs <- data_lines(ffmpeg_framemd5(path)$output)
  expect_identical(listed[seq_len(decoded$n)], theirs)
  expect_true(length(listed) %in% c(decoded$n, decoded$n + 1L), label = length(listed))

  # Repair finishes the file with the same frames; the manifest keeps the
  # line of a frame that never reached the file, the record of its loss.
  expect_equal(suppressMessages(kest_repair(path)), decoded$n)
  expect_true(mkvinfo_check(path)$clean)
  expect_identical(ffmpeg_decode_gray16(path)$bytes, decoded$bytes)
  kept <- data_lines(readLines(paste0(path, ".framemd5")))
  expect_gte(length(kept), decoded$n)
  expect_identical(kept, listed[seq_along(kept)])
  expect_identical(kept[seq_len(decoded$n)], theirs)
})

test_that("an interrupt inside kest_save leaves the file that was there, byte for byte", {
  skip_on_os("windows")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "saved.mkv")
  kest_save(array(7L, c(4, 4, 3)), path, progress = FALSE)
  before <- read_file_bytes(path)
  manifest_before <- read_file_bytes(paste0(path, ".framemd5"))
  pid_file <- file.path(folder, "pid")
  report <- file.path(folder, "report")
  # 16 x 16 frames cut into one slice per sample are slow to code, so the
  # 20000 frames take seconds and the interrupt lands inside.
  pid <- start_child_until(c(
    "frames <- array(rep(seq_len(256L), 20000L), c(16L, 16L, 20000L))",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("stopped <- tryCatch({ kest_save(frames, %s, slices = c(16, 16), progress = FALSE,
                                             overwrite = TRUE);
             'finished' }, interrupt = function(c) 'interrupt', error = function(e) conditionMessage(e))",
            deparse(path)),
    sprintf("writeLines(c(stopped, file.exists(%s)), %s)", deparse(path), deparse(report))),
    pid_file, function() {
      # kest_save writes into a temporary file beside `path`.
      partial <- list.files(folder, pattern = "^\\.saved\\.mkv\\.kest-.*\\.tmp$", all.files = TRUE,
                            full.names = TRUE)
      length(partial) == 1 && isTRUE(file.size(partial) > 0)
    })
  outcome <- interrupt_child(pid, report)
  expect_true(outcome[1] %in% c("interrupt", "interrupted by user"), label = outcome[1])
  expect_identical(outcome[2], "TRUE")
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE),
                   c("pid", "report", "saved.mkv", "saved.mkv.framemd5"))
  expect_identical(read_file_bytes(path), before)
  expect_identical(read_file_bytes(paste0(path, ".framemd5")), manifest_before)
})

test_that("what a kest_save killed with SIGKILL leaves is removed by the next save to its path", {
  skip_on_os("windows")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "saved.mkv")
  pid_file <- file.path(folder, "pid")
  partial <- function() {
    list.files(folder, pattern = "^\\.saved\\.mkv\\.kest-.*\\.tmp", all.files = TRUE, full.names = TRUE)
  }
  pid <- start_child_until(c(
    "frames <- array(rep(seq_len(256L), 20000L), c(16L, 16L, 20000L))",
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("kest_save(frames, %s, slices = c(16, 16), progress = FALSE)", deparse(path))),
    pid_file, function() length(partial()) == 2 && all(file.size(partial()) > 0))
  expect_true(tools::pskill(pid, tools::SIGKILL))
  deadline <- Sys.time() + 30
  while (tools::pskill(pid, 0L) && Sys.time() < deadline) Sys.sleep(0.01)
  left <- partial()
  expect_length(left, 2)
  expect_false(file.exists(path))
  # A save that has just closed its file renames it within moments: only
  # files a minute old are taken for a killed save's.
  kest_save(array(7L, c(4, 4, 3)), path, progress = FALSE)
  expect_true(all(file.exists(left)))
  Sys.setFileTime(left, Sys.time() - 120)
  kest_save(array(8L, c(4, 4, 3)), path, progress = FALSE, overwrite = TRUE)
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), c("pid", "saved.mkv", "saved.mkv.framemd5"))
  expect_identical(kest_read(path), array(8L, c(4, 4, 3)))
})

# --- Garbage collection at every allocation ---------------------------------------

test_that("every routine keeps its R objects safe while R collects garbage at every allocation", {
  skip_on_os("windows")
  folder <- withr::local_tempdir()
  report <- file.path(folder, "report.rds")
  # Each part runs once as it is and once with gctorture on for its calls:
  # a routine that leaves an R object unprotected loses it under torture,
  # which shows as a crash or a different result.
  status <- run_fault_child(c(
    sprintf("folder <- %s", deparse(folder)),
    "tortured <- function(expr) { gctorture(TRUE); on.exit(gctorture(FALSE)); expr }",
    "failure <- function(expr) tryCatch({ expr; NA }, error = function(e) conditionMessage(e))",
    "frames <- simplify2array(lapply(1:2, fault_frame, side = 8L))",
    "raw_frames <- writeBin(as.vector(aperm(frames, c(2, 1, 3))), raw(), size = 2,",
    "                       endian = 'little')",
    # Each run works in a folder of its own, with the same relative paths,
    # so that the messages that name files read the same.
    "write_part <- function(run) {",
    "  path <- 'archive.mkv'",
    "  cut <- 'cut.mkv'",
    "  s <- run(kest_call('R_kest_ffv1_open', path, 8L, 8L, 25, c(2L, 2L), 1L, 'a.txt',",
    "                    'text/plain', as.raw(1:5), 'cpu'))",
    "  run(kest_call('R_kest_archive_manifest', s, 'archive.mkv.framemd5', 'KEST test'))",
    "  counts <- c(run(kest_call('R_kest_ffv1_write', s, frames)),",
    "              run(kest_call('R_kest_ffv1_write', s, raw_frames)))",
    "  errors <- c(run(failure(kest_call('R_kest_ffv1_write', s, replace(frames, 3, NA)))),",
    "              run(failure(kest_call('R_kest_ffv1_write', s, 1:3))),",
    "              run(failure(kest_call('R_kest_ffv1_open', path, 0L, 8L, 25, c(1L, 1L), 0L,",
    "                                    character(0), character(0), raw(0), 'cpu'))))",
    "  closed <- run(kest_call('R_kest_ffv1_close', s))",
    "  u <- run(kest_call('R_kest_ffv1_open', cut, 8L, 8L, 25, c(1L, 1L), 0L, character(0),",
    "                    character(0), raw(0), 'cpu'))",
    "  run(kest_call('R_kest_ffv1_write', u, frames))",
    "  run(kest_call('R_kest_ffv1_abort', u))",
    "  list(counts = counts, errors = errors, closed = closed,",
    "       bytes = readBin(path, raw(), file.size(path)), cut = readBin(cut, raw(), file.size(cut)))",
    "}",
    "read_part <- function(run) {",
    "  path <- 'archive.mkv'",
    "  list(info = run(kest_call('R_kest_archive_info', path)),",
    "       all = run(kest_call('R_kest_archive_read', path, NULL, NULL, 1L, FALSE)),",
    "       some = run(kest_call('R_kest_archive_read', path, c(4L, 1L, 4L), NULL, 1L, TRUE)),",
    "       verify = run(kest_call('R_kest_archive_verify', path, NULL, NULL, NULL, 1L)),",
    "       decoded = run(kest_call('R_kest_archive_verify', path, 1L, 'archive.mkv.framemd5',",
    "                               function(done, total) NULL, 1L)),",
    "       listed = run(kest_call('R_kest_manifest_frames', 'archive.mkv.framemd5')),",
    "       lines = run(kest_call('R_kest_framemd5_lines', rep('0123456789abcdef0123456789abcdef', 2),",
    "                             8L, 8L, 25, 'KEST test', NULL)),",
    "       trimmed = run(kest_call('R_kest_manifest_repair', 'archive.mkv.framemd5', 3,",
    "                               numeric(0), character(0), 8L, 8L, 25, 'KEST test', c(0, 40, 80))),",
    "       attached = run(kest_call('R_kest_archive_attachment', path, 'a.txt')),",
    "       errors = c(run(failure(kest_call('R_kest_archive_read', path, 9L, NULL, 1L, FALSE))),",
    "                  run(failure(kest_call('R_kest_archive_attachment', path, 'b.txt')))),",
    "       repair = run(kest_call('R_kest_mkv_repair', 'cut.mkv')),",
    "       repaired = run(kest_call('R_kest_archive_read', 'cut.mkv', NULL, NULL, 1L, FALSE)))",
    "}",
    "other_part <- function(run) {",
    "  set.seed(1)",
    "  list(rac = run(kest_call('R_kest_ffv1_rac_selftest', 300L)),",
    "       mkv = run(kest_call('R_kest_mkv_selftest', 'check.mkv', 16L, 16L, 25, 3L, 4L, 'x.xml',",
    "                           as.raw(1:3))),",
    "       backend = run(kest_call('R_kest_detect_backend', 'vulkan')),",
    "       devices = run(kest_call('R_kest_vulkan_devices')))",
    "}",
    "all_parts <- function(run, name) {",
    "  dir.create(file.path(folder, name))",
    "  setwd(file.path(folder, name))",
    "  list(write_part(run), read_part(run), other_part(run))",
    "}",
    "plain <- all_parts(identity, 'plain')",
    "torture <- all_parts(tortured, 'torture')",
    sprintf("saveRDS(list(plain = plain, torture = torture), %s)", deparse(report))))
  expect_identical(status, 0L)
  outcome <- readRDS(report)
  expect_identical(outcome$plain[[1]]$counts, c(2, 4))
  expect_identical(outcome$plain[[1]]$closed, 4)
  frames <- simplify2array(lapply(1:2, fault_frame, side = 8L))
  expect_identical(outcome$plain[[2]]$all$frames, array(c(frames, frames), c(8L, 8L, 4L)))
  expect_identical(outcome$plain[[2]]$repaired$frames, frames)
  expect_identical(outcome$plain[[2]]$repair$frames, 2)
  expect_true(all(outcome$plain[[2]]$decoded$ok))
  expect_identical(outcome$plain[[2]]$listed, c(1, 2, 3, 4))
  expect_identical(outcome$plain[[2]]$trimmed, list(removed = 0, added = 0, kept_lines = 1, kept = 4, times = TRUE))
  expect_identical(outcome$torture, outcome$plain)
})

test_that("a file that another R process is writing cannot be taken over or repaired", {
  skip_on_os("windows")
  folder <- withr::local_tempdir()
  path <- file.path(folder, "shared.mkv")
  pid_file <- file.path(folder, "pid")
  go_on <- file.path(folder, "go-on")
  report <- file.path(folder, "report")
  frames <- array(seq_len(8L * 6L * 3L), c(6L, 8L, 3L))
  # The child opens the archive, writes three frames, and waits before it
  # writes two more and closes.
  pid <- start_child_until(c(
    sprintf("archive <- kest_open(%s, width = 8, height = 6)", deparse(path)),
    sprintf("kest_write(archive, %s)", deparse(frames)),
    sprintf("writeLines(as.character(Sys.getpid()), %s)", deparse(pid_file)),
    sprintf("while (!file.exists(%s)) Sys.sleep(0.02)", deparse(go_on)),
    sprintf("kest_write(archive, %s)", deparse(frames[, , 1:2])),
    sprintf("writeLines(as.character(kest_close(archive)), %s)", deparse(report))),
    pid_file, function() TRUE)
  on.exit(tools::pskill(pid, tools::SIGKILL), add = TRUE)
  before <- read_file_bytes(path)
  busy <- "an open archive session is writing"
  attempts <- list(
    open = function() kest_open(path, width = 8, height = 6, overwrite = TRUE),
    routine = function() open_session(path, 8L, 6L),
    save = function() kest_save(frames, path, overwrite = TRUE, progress = FALSE),
    repair = function() kest_repair(path),
    check = function() kest_call("R_kest_mkv_selftest", path, 16L, 16L, 25, 3L, 4L,
                                 character(0), raw(0)))
  for (name in names(attempts)) {
    expect_error(attempts[[name]](), busy, fixed = TRUE, class = "kest_error_busy", label = name)
  }
  expect_identical(read_file_bytes(path), before)
  expect_identical(list.files(folder, all.files = TRUE, no.. = TRUE), c("pid", "shared.mkv", "shared.mkv.framemd5"))
  # Reading a file that is being written is allowed.
  expect_identical(kest_read(path), frames)

  writeLines("", go_on)
  deadline <- Sys.time() + 60
  while (!file.exists(report) && Sys.time() < deadline) Sys.sleep(0.05)
  expect_identical(readLines(report), "5")
  expect_identical(kest_read(path), array(c(frames, frames[, , 1:2]), c(6, 8, 5)))
  expect_true(all(kest_verify(path)$ok))
  # Once the writer is done, the file is free.
  expect_identical(kest_save(frames, path, overwrite = TRUE, progress = FALSE), path)
})

test_that("two R processes saving to one path at once leave one whole archive, or refuse the second", {
  skip_on_os("windows")
  folder <- withr::local_tempdir()
  go <- file.path(folder, "go")
  # Each child saves its own frames (noise, so that coding takes a moment
  # and the two saves overlap) once `go` appears, and reports how it ended.
  saving_child <- function(seed, path, overwrite, report) {
    c(sprintf("frames <- simplify2array(lapply(seq_len(200) + %d * 1000, fault_frame, side = 48L))", seed),
      sprintf("while (!file.exists(%s)) Sys.sleep(0.005)", deparse(go)),
      sprintf("outcome <- tryCatch({ kest_save(frames, %s, overwrite = %s, progress = FALSE); 'saved' },",
              deparse(path), overwrite),
      "                    error = function(e) paste(class(e)[1], conditionMessage(e)))",
      sprintf("writeLines(outcome, %s)", deparse(report)))
  }
  frames_of <- function(seed) simplify2array(lapply(seq_len(200) + seed * 1000, fault_frame, side = 48L))
  run_pair <- function(path, overwrite) {
    unlink(go)
    reports <- file.path(folder, paste0(basename(path), c(".1", ".2")))
    for (i in 1:2) run_fault_child(saving_child(i, path, overwrite, reports[i]), wait = FALSE)
    Sys.sleep(2)  # both children load KEST and make their frames
    writeLines("", go)
    deadline <- Sys.time() + 120
    while (!all(file.exists(reports)) && Sys.time() < deadline) Sys.sleep(0.05)
    vapply(reports, function(report) readLines(report)[1], "")
  }

  # overwrite = TRUE: both succeed, and the one that finished last is the file.
  replaced <- file.path(folder, "replaced.mkv")
  kest_save(array(1L, c(4, 4, 1)), replaced, progress = FALSE)
  outcomes <- run_pair(replaced, TRUE)
  expect_identical(unname(outcomes), c("saved", "saved"))
  read_back <- kest_read(replaced)
  expect_true(identical(read_back, frames_of(1)) || identical(read_back, frames_of(2)))
  expect_true(all(kest_verify(replaced)$ok))
  expect_true(kest_info(replaced)$complete)
  if (reader_available("mkvinfo")) expect_true(mkvinfo_check(replaced)$clean)

  # overwrite = FALSE on a new path: one saves, the other is refused.
  fresh <- file.path(folder, "fresh.mkv")
  outcomes <- run_pair(fresh, FALSE)
  expect_identical(sum(outcomes == "saved"), 1L)
  expect_match(outcomes[outcomes != "saved"], "^kest_error_exists ")
  winner <- which(outcomes == "saved")
  expect_identical(kest_read(fresh), frames_of(winner))
  expect_true(all(kest_verify(fresh)$ok))
  # No temporary file is left behind.
  expect_identical(sort(list.files(folder, pattern = "\\.mkv$", all.files = TRUE)),
                   c("fresh.mkv", "replaced.mkv"))
})

# What kest_info() and kest_verify() results print, and an archive being
# written: built from real results of small archives.

as_info <- function(x) structure(x, class = c("kest_info", class(x)))
as_verify <- function(x) structure(x, class = c("kest_verify", class(x)))
printed <- function(x, ...) capture.output(print(x, ...))

# Where each frame's coded bytes begin and how long they are: the payloads
# of the SimpleBlocks, in file order.
block_spans <- function(bytes) {
  top <- ebml_children(bytes)
  segment <- top[top$id == "18538067", ]
  children <- ebml_children(bytes, segment$data, segment$data + segment$size - 1)
  spans <- NULL
  for (i in which(children$id == "1f43b675")) {
    inner <- ebml_children(bytes, children$data[[i]], children$data[[i]] + children$size[[i]] - 1)
    spans <- rbind(spans, inner[inner$id == "a3", c("data", "size")])
  }
  spans
}

# A copy of `path` with one byte changed in the middle of each frame `ks`.
damaged_copy <- function(path, ks) {
  bytes <- read_file_bytes(path)
  spans <- block_spans(bytes)
  for (k in ks) {
    at <- spans$data[[k]] + spans$size[[k]] %/% 2
    bytes[at] <- xor(bytes[at], as.raw(0x20))
  }
  copy <- withr::local_tempfile(fileext = ".mkv", .local_envir = parent.frame())
  writeBin(bytes, copy)
  copy
}

noise_frames <- function(height, width, n) {
  array(sample(0:65535, height * width * n, replace = TRUE), c(height, width, n))
}

test_that("an archive's summary says its size, frames, rate, samples, metadata, attachments and state", {
  set.seed(11)
  folder <- withr::local_tempdir()
  plain <- file.path(folder, "plain.mkv")
  kest_save(noise_frames(48, 64, 6), plain, fps = 10, progress = FALSE)
  volume <- array(sample(-1024:3000, 16 * 24 * 3 * 2, replace = TRUE), c(16, 24, 3, 2),
                  dimnames = list(NULL, NULL, c("z1", "z2", "z3"), c("before", "after")))
  signed <- file.path(folder, "signed.mkv")
  start <- as.POSIXct("2026-03-02 09:30:00", tz = "UTC")
  kest_save(volume, signed, fps = 4, progress = FALSE, times = start + (0:5) * 0.25,
            metadata = list(operator = "A. Smith", kvp = 120L, voxel_mm = c(0.5, 0.5, 1.2),
                            labels = letters),
            attachment = list(notes.txt = charToRaw("hello"), scan.xml = as.raw(rep(1, 2500)),
                              scan.json = as.raw(rep(1, 1234567))))
  cut <- file.path(folder, "cut.mkv")
  bytes <- read_file_bytes(plain)
  writeBin(bytes[seq_len(length(bytes) - 4000)], cut)

  cases <- list(
    plain = list(path = plain, has = c(
      "^<kest_info> 64 x 48 samples \\(width x height\\), 6 frames at 10 fps \\(0\\.6 s\\)$",
      "^  state: +complete$", "^  slices: +1 x 1 \\(columns x rows\\), context model 0$",
      "^  samples: +unsigned, 0\\.\\.65535$"),
      lacks = c("shape:", "metadata:", "attachments:", "times:", "notes:")),
    signed = list(path = signed, has = c(
      "^<kest_info> 24 x 16 samples \\(width x height\\), 6 frames at 4 fps",
      "^  samples: +signed, -32768\\.\\.32767$",
      "^  shape: +\\[16, 24, 3, 2\\], with dimnames on 2 of 4 dimensions$",
      "^  times: +2026-03-02 09:30:00\\.000 UTC to 2026-03-02 09:30:01\\.250 UTC$",
      "^  metadata: +4 entries$", "^    operator: \"A\\. Smith\"$", "^    kvp: 120$",
      "^    voxel_mm: \\[0\\.5, 0\\.5, 1\\.2\\]$", "^    labels: <character of 26>$",
      "^  attachments: 3$", "^    notes\\.txt \\(text/plain, 5 B\\)$",
      "^    scan\\.xml \\(application/xml, 2\\.5 kB\\)$",
      "^    scan\\.json \\(application/json, 1\\.23 MB\\)$"),
      lacks = "notes:"),
    cut = list(path = cut, has = c("^  state: +incomplete$", "^  notes:$", "^  ! "),
               lacks = character()))
  for (name in names(cases)) {
    case <- cases[[name]]
    info <- as_info(kest_info(case$path))
    lines <- printed(info)
    expect_identical(lines, format(info), label = name)
    for (pattern in case$has) expect_true(any(grepl(pattern, lines)), label = paste(name, pattern))
    for (word in case$lacks) expect_false(any(grepl(word, lines, fixed = TRUE)), label = paste(name, word))
    # Every note the file has is shown.
    expect_identical(sub("^  ! ", "", grep("^  ! ", lines, value = TRUE)), as.character(info$notes),
                     label = name)
    capture.output(expect_invisible(print(info)))
  }
  expect_false(kest_info(cut)$complete)
  # A field taken out of the list is the plain value.
  info <- as_info(kest_info(plain))
  expect_identical(class(info[c("width", "height")]), "list")
  expect_identical(info$frames, kest_info(plain)$frames)
})

test_that("a check prints its verdict first, the first failures by frame, and a few rows", {
  set.seed(12)
  folder <- withr::local_tempdir()
  path <- file.path(folder, "run.mkv")
  frames <- noise_frames(24, 32, 12)
  kest_save(frames, path, fps = 5, progress = FALSE)
  one <- damaged_copy(path, 7)
  many <- damaged_copy(path, c(2, 3, 5, 8, 9, 11, 12))
  # A manifest that disagrees with frame 4.
  manifest <- file.path(folder, "other.framemd5")
  lines <- readLines(paste0(path, ".framemd5"))
  data_at <- grep("^0,", lines)
  lines[data_at[[4]]] <- sub("[0-9a-f]{32}$", strrep("0", 32), lines[data_at[[4]]])
  writeLines(lines, manifest)

  cases <- list(
    intact = list(check = kest_verify(path), failing = integer(),
                  verdict = "^<kest_verify> 12 frames checked \\(slices and CRCs\\): all intact$"),
    one = list(check = kest_verify(one), failing = 7L,
               verdict = "^<kest_verify> 12 frames checked \\(slices and CRCs\\): 1 failing$"),
    many = list(check = kest_verify(many), failing = c(2L, 3L, 5L, 8L, 9L, 11L, 12L),
                verdict = "^<kest_verify> 12 frames checked \\(slices and CRCs\\): 7 failing$"),
    md5 = list(check = kest_verify(path, decode = TRUE, manifest = manifest, progress = FALSE),
               failing = 4L,
               verdict = "^<kest_verify> 12 frames checked \\(decoded and compared with their checksums\\): 1 failing$"))
  for (name in names(cases)) {
    case <- cases[[name]]
    check <- as_verify(case$check)
    expect_identical(check$index[!check$ok], case$failing, label = name)
    lines <- printed(check)
    expect_match(lines[[1]], case$verdict, label = name)
    expect_identical(format(check), lines[seq_along(format(check))], label = name)
    # The first five failures, each with its frame and message.
    listed <- grep("^  x frame ", lines, value = TRUE)
    first <- head(case$failing, 5)
    expect_identical(listed, sprintf("  x frame %d: %s", first, check$message[first]), label = name)
    more <- length(case$failing) - length(first)
    expect_identical(any(grepl(sprintf("^  \\.\\.\\. and %d more failing rows", more), lines)), more > 0,
                     label = name)
    # Ten rows of the table at most, then how many more there are.
    expect_true(any(grepl("^10 +10 ", lines)), label = name)
    expect_false(any(grepl("^11 +11 ", lines)), label = name)
    expect_true(any(grepl("^# \\.\\.\\. 2 more rows", lines)), label = name)
    capture.output(expect_invisible(print(check)))
  }
  md5 <- printed(as_verify(cases$md5$check))
  expect_true(any(grepl(sprintf("^  manifest: +\"%s\"$", manifest), md5, fixed = FALSE)))
  expect_true(any(grepl("^  x frame 4: MD5 mismatch$", md5)))
  # How many failures and rows show is the caller's to choose.
  few <- printed(as_verify(cases$many$check), n = 2, rows = 0)
  expect_identical(grep("^  x frame ", few, value = TRUE),
                   sprintf("  x frame %d: %s", c(2L, 3L), cases$many$check$message[c(2, 3)]))
  expect_true(any(grepl("^  \\.\\.\\. and 5 more failing rows", few)))
  expect_false(any(grepl("^ *[0-9]+ +[0-9]+ +(TRUE|FALSE)", few)))
})

test_that("a check of a file damaged as a whole counts the file's problems apart from frames", {
  set.seed(13)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(noise_frames(16, 16, 30), path, fps = 1, progress = FALSE)
  # Cutting off the last clusters of a finished file leaves the index and
  # the duration promising frames that are not there.
  bytes <- read_file_bytes(path)
  spans <- block_spans(bytes)
  writeBin(bytes[seq_len(spans$data[[25]] - 40)], path)
  check <- as_verify(kest_verify(path))
  whole <- sum(is.na(check$index))
  expect_gt(whole, 0)
  lines <- printed(check)
  expect_match(lines[[1]], sprintf("%d frames checked \\(slices and CRCs\\): %d failing, %d problems? with the file as a whole$",
                                   sum(!is.na(check$index)), sum(!check$ok & !is.na(check$index)), whole))
  expect_true(paste0("  x file: ", check$message[is.na(check$index)][[1]]) %in% lines)
  expect_identical(summary(check)$file_problems, whole)
})

test_that("summary() counts failures by message and names the first frame of each", {
  set.seed(14)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(noise_frames(24, 32, 10), path, fps = 5, progress = FALSE, slices = c(2, 1))
  damaged <- damaged_copy(path, c(3, 6, 9))
  # The last frame cut short: a second kind of failure.
  bytes <- read_file_bytes(damaged)
  spans <- block_spans(bytes)
  writeBin(bytes[seq_len(spans$data[[10]] + 30)], damaged)
  check <- as_verify(kest_verify(damaged))
  failing <- check[!check$ok & !is.na(check$index), ]
  expect_identical(failing$index, c(3L, 6L, 9L, 10L))
  sums <- summary(check)
  expect_s3_class(sums, "summary.kest_verify")
  expect_identical(sums$frames, 10L)
  expect_identical(sums$failing, 4L)
  expect_false(sums$decoded)
  # One row per distinct message; the counts add up to the failing rows,
  # each message's first frame is the first row that carries it.
  expect_identical(sort(sums$problems$message), sort(unique(check$message[!check$ok])))
  expect_identical(sum(sums$problems$count), sum(!check$ok))
  for (i in seq_len(nrow(sums$problems))) {
    rows <- which(check$message == sums$problems$message[[i]])
    expect_identical(sums$problems$count[[i]], length(rows))
    expect_identical(sums$problems$first[[i]], check$index[[rows[[1]]]])
  }
  expect_true(all(diff(sums$problems$count) <= 0))
  shown <- capture.output(print(sums))
  expect_identical(shown[1:2], c("frames checked: 10 (slices and CRCs)", "failing:        4"))
  # A line per message: its count, its first frame ("file" for the file as
  # a whole) and the message.
  for (i in seq_len(nrow(sums$problems))) {
    first <- if (is.na(sums$problems$first[[i]])) "file" else sums$problems$first[[i]]
    expect_true(sprintf("%7d %7s  %s", sums$problems$count[[i]], first, sums$problems$message[[i]]) %in% shown,
                label = sums$problems$message[[i]])
  }
  capture.output(expect_invisible(print(sums)))
})

test_that("rows taken out of a check are a plain data frame; the whole stays one", {
  set.seed(15)
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(noise_frames(16, 16, 4), path, progress = FALSE)
  check <- as_verify(kest_verify(damaged_copy(path, 2)))
  cases <- list(rows = check[!check$ok, ], columns = check[, c("index", "ok")],
                head = head(check, 2), plain = as.data.frame(check))
  for (name in names(cases)) {
    expect_identical(class(cases[[name]]), "data.frame", label = name)
  }
  expect_identical(cases$rows$index, 2L)
  expect_identical(capture.output(print(cases$rows)), capture.output(print.data.frame(cases$rows)))
  expect_identical(check[["ok"]], c(TRUE, FALSE, TRUE, TRUE))
  check$note <- "x"
  expect_s3_class(check, "kest_verify")
})

test_that("an archive prints its path, size, rate, count, manifest and state", {
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 6, height = 4, fps = 12.5)
  kest_write(archive, array(7L, c(4, 6, 3)))
  expect_output(print(archive), paste0(
    "<kest_archive> ", path, "\n",
    "  frame size: 6 x 4 (width x height), 1 x 1 slices\n",
    "  rate:       12.5 fps\n",
    "  frames:     3 written\n",
    "  manifest:   ", path, ".framemd5\n",
    "  state:      open"), fixed = TRUE)
  expect_identical(kest_close(archive), 3)
  expect_output(print(archive), "state:      closed", fixed = TRUE)
  expect_null(kest_abort(archive))
  expect_output(print(archive), "state:      closed", fixed = TRUE)
})

test_that("an archive prints its attached files, a manifest it lacks and signed samples", {
  path <- withr::local_tempfile(fileext = ".mkv")
  archive <- kest_open(path, width = 6, height = 4, fixity = FALSE, signed = TRUE,
                       attachment = list(a.txt = as.raw(1), b.txt = as.raw(2)))
  expect_output(print(archive), paste0(
    "  attachments: a.txt, b.txt\n",
    "  manifest:   none\n",
    "  samples:    signed (-32768..32767)\n",
    "  state:      open"), fixed = TRUE)
  kest_abort(archive)
  expect_output(print(archive), "state:      aborted", fixed = TRUE)
})

# Printing an archive being written (R/print.R).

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

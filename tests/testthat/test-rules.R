# The values R's code takes from the library at load (R/rules.R).

test_that("R's copies are the library's values, filled at load", {
  rules <- .Call("R_kest_archive_rules", PACKAGE = "KEST")
  expect_setequal(names(rules), c("signed_offset", "max_threads", "min_fps", "max_fps", "reserved_prefix",
                                  "offset_tag", "dim_tag", "dimnames_tag", "dimnames_names_tag", "type_tag",
                                  "entry_zone_tag", "origin_tag", "frame_times_tag", "busy_message"))
  namespace <- asNamespace("KEST")
  for (name in names(rules)) {
    expect_false(is.null(rules[[name]]), label = name)
    expect_identical(get(name, envir = namespace), rules[[name]], label = name)
  }
  tags <- unlist(rules[c("offset_tag", "dim_tag", "dimnames_tag", "dimnames_names_tag", "type_tag",
                         "entry_zone_tag", "origin_tag", "frame_times_tag")])
  expect_true(all(startsWith(tags, rules$reserved_prefix)))
})

test_that("the rates and thread counts R lets through are those the library takes", {
  path <- withr::local_tempfile(fileext = ".mkv")
  for (fps in c(min_fps, max_fps)) {
    archive <- kest_open(path, 4, 3, fps = fps, overwrite = TRUE, fixity = FALSE, threads = max_threads)
    kest_write(archive, matrix(1L, 3, 4))
    expect_identical(kest_close(archive), 1)
  }
  for (fps in c(min_fps * (1 - 1e-12), max_fps * (1 + 1e-12))) {
    expect_error(kest_open(path, 4, 3, fps = fps, overwrite = TRUE),
                 "`fps` must lie between 1e-9 and 1e9 frames per second", fixed = TRUE,
                 class = "kest_error_argument")
  }
  expect_error(kest_open(path, 4, 3, overwrite = TRUE, threads = max_threads + 1),
               "`threads` must be a whole number from 1 to 256", fixed = TRUE)
})

test_that("kest_save refuses a file being written with the library's own message", {
  folder <- withr::local_tempdir()
  path <- file.path(folder, "busy.mkv")
  archive <- kest_open(path, 4, 3)
  on.exit(kest_abort(archive), add = TRUE)
  expected <- paste0("an open archive session is writing ", path, "; close or abort it first")
  # The library's lock, met by a second session; then R's check before kest_save renames.
  expect_error(kest_open(path, 4, 3, overwrite = TRUE, fixity = FALSE), expected, fixed = TRUE,
               class = "kest_error_busy")
  expect_error(kest_save(array(1L, c(3, 4, 1)), path, overwrite = TRUE, progress = FALSE), expected,
               fixed = TRUE, class = "kest_error_busy")
})

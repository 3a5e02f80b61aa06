# Many stacks at once, the way a lab converts thousands of them: with the
# future framework, each worker an R process of its own.

test_that("stacks convert on two local workers with future.apply, each archive whole", {
  skip_if_not_installed("future.apply")
  folder <- withr::local_tempdir()
  stacks <- lapply(1:4, function(i) array((seq_len(24L * 32L * 3L) * i) %% 65536L, c(24, 32, 3)))
  paths <- file.path(folder, sprintf("stack-%d.mkv", 1:4))
  old_plan <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old_plan))
  workers <- future.apply::future_mapply(function(frames, path) {
    KEST::kest_save(frames, path, progress = FALSE)
    Sys.getpid()
  }, stacks, paths, future.seed = NULL)
  # The four saves ran in two other R processes.
  expect_length(unique(workers), 2)
  expect_false(Sys.getpid() %in% workers)
  for (i in seq_along(paths)) {
    expect_identical(kest_read(paths[[i]]), stacks[[i]])
    expect_true(all(kest_verify(paths[[i]])$ok))
  }

  # Two workers that open the same file: the second is refused while the
  # first writes, whichever comes first.
  opened <- future.apply::future_lapply(1:2, function(i) {
    tryCatch({
      archive <- KEST::kest_open(file.path(folder, "same.mkv"), width = 4, height = 4,
                                 overwrite = TRUE)
      KEST::kest_write(archive, array(i, c(4, 4, 1)))
      Sys.sleep(2)
      KEST::kest_close(archive)
      "written"
    }, kest_error_busy = function(e) "busy")
  }, future.seed = NULL)
  expect_setequal(unlist(opened), c("written", "busy"))
  expect_true(all(kest_verify(file.path(folder, "same.mkv"))$ok))
})

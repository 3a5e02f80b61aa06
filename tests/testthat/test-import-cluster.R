# kest_import() over many stacks on workers of their own: two local R
# processes (future's multisession), and a real one-node Slurm cluster
# started on this machine (tools/slurm-local.sh) that runs each conversion
# as a batch job through future.batchtools.

# A few tiny stacks and where their archives go.
cluster_stacks <- function(folder, count = 3) {
  stacks <- lapply(seq_len(count), function(k) test_stack(height = 6, width = 5, n = k + 1))
  inputs <- file.path(folder, sprintf("stack-%d.tif", seq_len(count)))
  for (k in seq_len(count)) {
    tiff::writeTIFF(lapply(seq_len(k + 1), function(f) stacks[[k]][, , f] / 65535), inputs[[k]],
                    bits.per.sample = 16L)
  }
  list(stacks = stacks, inputs = inputs, outputs = sub("tif$", "mkv", inputs))
}

# Each archive holds its source's frames and verifies.
expect_converted <- function(result, set) {
  expect_equal(result$status, rep("converted", length(set$inputs)))
  for (k in seq_along(set$inputs)) {
    expect_identical(kest_read(set$outputs[[k]]), set$stacks[[k]])
    expect_true(all(kest_verify(set$outputs[[k]], decode = TRUE, progress = FALSE)$ok))
  }
}

test_that("stacks convert on two local workers", {
  skip_if_not_installed("future")
  folder <- test_folder()
  set <- cluster_stacks(folder, 4)
  old_plan <- future::plan(future::multisession, workers = 2)
  withr::defer(future::plan(old_plan))
  expect_converted(kest_import(set$inputs, set$outputs, progress = FALSE), set)
})

test_that("stacks convert as Slurm jobs through future.batchtools", {
  skip_if_not_installed("future.batchtools")
  script <- normalizePath(testthat::test_path("..", "..", "tools", "slurm-local.sh"), mustWork = FALSE)
  skip_if_not(file.exists(script), "the cluster is started by tools/slurm-local.sh, which only the source tree has")
  cluster <- withr::local_tempdir()
  started <- suppressWarnings(system2("bash", c(script, "start", cluster), stdout = TRUE, stderr = TRUE))
  # Exit status 2: Slurm cannot run here (not root, not installed); the
  # script says why. Any other failure is a failure.
  status <- attr(started, "status") %||% 0L
  skip_if(status == 2L, paste("no Slurm cluster on this machine:", paste(started, collapse = " ")))
  withr::defer(system2("bash", c(script, "stop", cluster)))
  expect_equal(status, 0L, info = paste(started, collapse = "\n"))
  withr::local_envvar(SLURM_CONF = sub("^SLURM_CONF=", "", grep("^SLURM_CONF=", started, value = TRUE)))

  folder <- test_folder()
  set <- cluster_stacks(folder)
  # batchtools keeps its jobs' files under this folder (by default .future
  # in the working folder, which is the source tree's).
  withr::local_options(future.cache.path = file.path(folder, ".future"))
  old_plan <- future::plan(
    future.batchtools::batchtools_slurm,
    template = system.file("templates", "slurm-simple.tmpl", package = "batchtools"),
    resources = list(walltime = 300, memory = 512, ncpus = 1), workers = 3)
  withr::defer(future::plan(old_plan))
  result <- kest_import(set$inputs, set$outputs, progress = FALSE)
  expect_converted(result, set)
  # Each conversion was a Slurm job that ended well: the controller's log
  # says so.
  log <- readLines(file.path(cluster, "slurmctld.log"))
  expect_length(grep("_job_complete: JobId=[0-9]+ WEXITSTATUS 0$", log), length(set$inputs))
})

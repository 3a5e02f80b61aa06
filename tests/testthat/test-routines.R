# The routine table and the backend queries.

kest_call <- function(name, ...) .Call(name, ..., PACKAGE = "KEST")

test_that("the routine table registers every routine with its argument count, in order", {
  routines <- getDLLRegisteredRoutines("KEST")$.Call
  expected <- c(
    R_kest_vulkan_available = 0, R_kest_vulkan_devices = 0, R_kest_detect_backend = 1,
    R_kest_ffv1_open = 10, R_kest_ffv1_write = 2, R_kest_ffv1_close = 1, R_kest_ffv1_abort = 1,
    R_kest_ffv1_rac_selftest = 1, R_kest_ffv1_gpu_selftest = 1, R_kest_ffv1_gpu_device = 0,
    R_kest_ffv1_gpu_rac_selftest = 3, R_kest_ffv1_gpu_slice_selftest = 6,
    R_kest_ffv1_gpu_bench = 6, R_kest_mkv_selftest = 8,
    R_kest_archive_write = 6, R_kest_archive_frames = 1, R_kest_archive_header = 8,
    R_kest_archive_manifest = 3, R_kest_archive_threads = 2, R_kest_archive_effort = 3,
    R_kest_archive_coding = 1, R_kest_archive_busy = 1,
    R_kest_archive_rules = 0, R_kest_mkv_frame_timecode = 2, R_kest_sample_bounds = 2,
    R_kest_archive_info = 1, R_kest_archive_read = 5, R_kest_archive_verify = 5,
    R_kest_archive_attachment = 2,
    R_kest_mkv_repair = 1, R_kest_framemd5_lines = 6, R_kest_manifest_frames = 1,
    R_kest_manifest_repair = 9,
    R_kest_source_open = 3, R_kest_source_write = 5, R_kest_source_close = 1,
    R_kest_sink_open = 3, R_kest_sink_write_archive = 4, R_kest_sink_finish = 1, R_kest_sink_close = 1,
    R_kest_same_samples = 2,
    R_kest_same_file = 2
  )
  got <- vapply(routines, function(r) r$numParameters, numeric(1))
  names(got) <- vapply(routines, function(r) r$name, character(1))
  expect_identical(names(got), names(expected))
  expect_equal(unname(got), unname(expected))
})

test_that("R refuses a wrong argument count and names outside the table", {
  expect_error(kest_call("R_kest_detect_backend"), "argument")
  expect_error(kest_call("R_kest_vulkan_available", 1), "argument")
  expect_error(kest_call("R_kest_ffv1_rac_selftest", 1, 2), "argument")
  expect_error(kest_call("R_kest_not_a_routine"))
  # Dynamic lookup is off: even the library's own exported entry point is not
  # reachable by name.
  expect_error(kest_call("R_init_KEST", NULL))
})

test_that("the backend queries report the CPU build", {
  expect_identical(kest_call("R_kest_vulkan_available"), FALSE)
  expect_identical(kest_call("R_kest_vulkan_devices"), character(0))
  for (asked in list("cpu", "vulkan", "anything", c("vulkan", "cpu"), character(0))) {
    expect_identical(kest_call("R_kest_detect_backend", asked), "cpu")
  }
})

test_that("the GPU routines answer NULL whatever they are given", {
  expect_null(kest_call("R_kest_ffv1_gpu_selftest", 1L))
  expect_null(kest_call("R_kest_ffv1_gpu_device"))
  expect_null(kest_call("R_kest_ffv1_gpu_rac_selftest", NULL, "x", 3))
  expect_null(kest_call("R_kest_ffv1_gpu_slice_selftest", 1, 2, 3, 4, 5, 6))
  expect_null(kest_call("R_kest_ffv1_gpu_bench", NULL, NULL, NULL, NULL, NULL, NULL))
})

#' Which backend encodes the frames
#'
#' KEST encodes on the CPU. A GPU path through Vulkan is foreseen, but this
#' build does not have it: `kest_vulkan_available()` is `FALSE`, and
#' `kest_backend()` answers `"cpu"` whichever backend is asked for.
#'
#' @param backend The backend one would like: `"auto"`, `"cpu"` or
#'   `"vulkan"`.
#' @return `kest_backend()`: the name of the backend that would be used, a
#'   string. `kest_vulkan_available()`: `TRUE` or `FALSE`.
#' @examples
#' kest_backend()
#' kest_vulkan_available()
#' @export
kest_backend <- function(backend = "auto") {
  backend <- check_choice(backend, c("auto", "cpu", "vulkan"), "backend")
  .Call("R_kest_detect_backend", backend, PACKAGE = "KEST")
}

#' @rdname kest_backend
#' @export
kest_vulkan_available <- function() {
  .Call("R_kest_vulkan_available", PACKAGE = "KEST")
}

#' Check that the codec and the container work on this machine
#'
#' Runs the two built-in self-checks and says whether each passed:
#'
#' * the range coder, the heart of the FFV1 codec, codes a random mix of
#'   `operations` decisions and integers and decodes them again; every one
#'   must come back unchanged;
#' * the Matroska writer writes a small file of synthetic frames with an
#'   attachment into a temporary file and finishes it without error.
#'
#' The random operations are drawn from R's random number generator, so
#' they depend on the seed (see [set.seed()]).
#'
#' @param operations Number of range coder operations.
#' @param quiet Do not print the results.
#' @return `TRUE` if both checks passed, else `FALSE`, invisibly. The
#'   attribute `"checks"` holds a data frame with one row per check: its
#'   name, whether it passed, and what it found.
#' @examples
#' kest_selftest(operations = 10000)
#' @export
kest_selftest <- function(operations = 100000, quiet = FALSE) {
  operations <- check_count(operations, "operations")
  check_flag(quiet, "quiet")
  checks <- rbind(range_coder_check(operations), container_check())
  if (!quiet) {
    for (i in seq_len(nrow(checks))) {
      line <- paste0(checks$check[[i]], ": ", checks$result[[i]])
      if (checks$passed[[i]]) cli::cli_alert_success(line)
      else cli::cli_alert_danger(line)
    }
  }
  passed <- all(checks$passed)
  attr(passed, "checks") <- checks
  invisible(passed)
}

range_coder_check <- function(operations) {
  outcome <- .Call("R_kest_ffv1_rac_selftest", operations, PACKAGE = "KEST")
  first_mismatch <- outcome[[1]]
  coded_bytes <- outcome[[2]]
  passed <- first_mismatch == -1L
  result <- if (passed) {
    sprintf("passed, %d operations decoded unchanged from %d bytes",
            operations, coded_bytes)
  } else {
    sprintf("FAILED, operation %d of %d decoded wrongly", first_mismatch + 1L,
            operations)
  }
  data.frame(check = "range coder round trip", passed = passed,
             result = result)
}

# Ten frames of 64 filler bytes, 16 x 16 at 25 fps, with a small XML
# attachment; the writer must finish the file and report ten frames.
container_check <- function() {
  path <- tempfile("kest-selftest-", fileext = ".mkv")
  on.exit(unlink(path), add = TRUE)
  n_frames <- 10L
  note <- charToRaw("<selftest>KEST container check</selftest>")
  outcome <- tryCatch(
    .Call("R_kest_mkv_selftest", path, 16L, 16L, 25, n_frames, 64L,
          "selftest.xml", note, PACKAGE = "KEST"),
    error = function(e) conditionMessage(e))
  passed <- identical(outcome, n_frames) && file.exists(path) &&
    file.size(path) > n_frames * 64
  result <- if (passed) {
    sprintf("passed, %d frames written and the file finished (%.0f bytes)",
            n_frames, file.size(path))
  } else if (is.character(outcome)) {
    paste("FAILED:", outcome)
  } else {
    "FAILED: the writer reported success but the file is missing or short"
  }
  data.frame(check = "container write", passed = passed, result = result)
}

# Values that R's code and the library both need. They live in the library
# (R_kest_archive_rules) and are copied here when the package loads, so that
# no value is written in both languages; the names below are those the R
# code uses. Until the package is loaded they are NULL.

# Signed samples are stored with this added, so that -32768..32767 becomes
# the 16-bit 0..65535 every reader decodes.
signed_offset <- NULL
# The most threads a call may use: more are refused, not silently cut, so
# that a typo (`threads = 400`) does not start hundreds of threads.
max_threads <- NULL
# The rates the container's writer accepts, in frames per second: a frame
# lasts from 1 to 1e18 whole nanoseconds in the file.
min_fps <- NULL
max_fps <- NULL
# The package's own tags (see R/dataset.R): every name begins with
# `reserved_prefix`.
reserved_prefix <- NULL
offset_tag <- NULL
dim_tag <- NULL
dimnames_tag <- NULL
dimnames_names_tag <- NULL
type_tag <- NULL
entry_zone_tag <- NULL
origin_tag <- NULL
frame_times_tag <- NULL
# The error of a file that an open archive is writing: the text before and
# after its path.
busy_message <- NULL

.onLoad <- function(libname, pkgname) {
  rules <- .Call("R_kest_archive_rules", PACKAGE = "KEST")
  namespace <- topenv(environment())
  for (name in names(rules)) assign(name, rules[[name]], envir = namespace)
  invisible()
}

# The peak memory of kest_read() of signed samples against the same samples
# stored unsigned: 2000 frames of 128 x 128 (a 125 MB integer array), each
# read in a child Rscript whose maximum resident set size /usr/bin/time -v
# gives, with this package and with the older build that bench/info.R
# installs (run it first, or give its library). The goal: a signed read
# peaks like an unsigned one, where the older build held the result twice.
#
#   R_LIBS=<library with KEST> Rscript bench/signed_read.R WORK_FOLDER [BASE_LIB]

bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "common.R"))
suppressPackageStartupMessages(library(KEST))

args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/signed_read.R WORK_FOLDER [BASE_LIB]")
work <- normalizePath(args[1], mustWork = FALSE)
dir.create(work, showWarnings = FALSE, recursive = TRUE)
base_lib <- if (length(args) >= 2) args[2] else file.path(work, "info-base-f41ee76")
libs <- c(this = dirname(find.package("KEST")), older = base_lib)
libs <- libs[dir.exists(file.path(libs, "KEST"))]

set.seed(1)
samples <- array(sample(-2000:2000, 128 * 128 * 2000, replace = TRUE), c(128, 128, 2000))
paths <- c(signed = file.path(work, "signed-read.mkv"), unsigned = file.path(work, "unsigned-read.mkv"))
kest_save(samples, paths[["signed"]], progress = FALSE, fixity = FALSE, overwrite = TRUE)
kest_save(samples + 32768L, paths[["unsigned"]], progress = FALSE, fixity = FALSE, overwrite = TRUE)
result_mb <- as.numeric(object.size(samples)) / 2^20
rm(samples)

read_script <- file.path(work, "signed-read.R")
writeLines(c("args <- commandArgs(trailingOnly = TRUE)",
             "suppressPackageStartupMessages(library(KEST, lib.loc = args[1]))",
             "x <- kest_read(args[2], progress = FALSE)"), read_script)
peak_mb <- function(lib, path) {
  out <- shell_output(paste("/usr/bin/time -v", shQuote(file.path(R.home("bin"), "Rscript")), shQuote(read_script),
                            shQuote(lib), shQuote(path), "2>&1"))
  as.numeric(sub(".*: ", "", grep("Maximum resident set size", out, value = TRUE))) / 1024
}

say("signed_read: kest_read() of 2000 frames of 128x128 (result %.0f MB); peak resident MB of a child Rscript",
    result_mb)
for (name in names(libs)) {
  say("%-6s signed %6.0f MB, unsigned %6.0f MB", name, peak_mb(libs[[name]], paths[["signed"]]),
      peak_mb(libs[[name]], paths[["unsigned"]]))
}
writeLines(report_lines, file.path(work, "signed-read-report.txt"))

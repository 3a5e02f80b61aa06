# Builds the pkgdown site of the package source in `args[1]` into `args[2]`,
# offline, against the package as `make r-install` installed it (no second
# build of the native code). Example runs and the vignette are run.
args <- commandArgs(trailingOnly = TRUE)
if (length(args) != 2) stop("usage: Rscript tools/site.R <package source> <site folder>")
unlink(args[[2]], recursive = TRUE)
# Offline: pkgdown asks CRAN and Bioconductor whether they carry the
# package unless told there is no network.
options(pkgdown.internet = FALSE)
pkgdown::build_site(args[[1]], override = list(destination = normalizePath(args[[2]], mustWork = FALSE)),
                    install = FALSE, new_process = FALSE, preview = FALSE)

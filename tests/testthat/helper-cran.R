# CRAN lets a package's checks use at most two cores: tests run more threads
# than that only where NOT_CRAN says they may (make test sets it).
most_threads <- function() if (identical(Sys.getenv("NOT_CRAN"), "true")) 3L else 2L

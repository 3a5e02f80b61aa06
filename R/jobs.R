# Many files converted one job per file through the future framework: the
# plan in force decides where the jobs run (one after the other by default,
# other R processes under plan(multisession), a cluster's nodes under
# future.batchtools). At most as many jobs are out at once as the plan has
# workers, so that the progress bar moves as each one ends.

# Runs job(sources[[k]], outputs[[k]], options) for every k and binds the
# rows the jobs return. A job reports its own failure in its row; a job
# whose worker fails (a node lost, a process killed) gets a failed row too.
run_conversions <- function(sources, outputs, job, options, progress, label) {
  n <- length(sources)
  rows <- vector("list", n)
  bar <- if (progress) cli::cli_progress_bar(label, total = n) else NULL
  failed_row <- function(k, message) {
    data.frame(input = sources[[k]][[1]], output = outputs[[k]], frames = NA_real_,
               bytes_in = NA_real_, bytes_out = NA_real_, ratio = NA_real_, seconds = NA_real_,
               status = "failed", error = message, stringsAsFactors = FALSE)
  }
  if (!requireNamespace("future", quietly = TRUE)) {
    for (k in seq_len(n)) {
      rows[[k]] <- job(sources[[k]], outputs[[k]], options)
      if (!is.null(bar)) cli::cli_progress_update(id = bar)
    }
  } else {
    workers <- future::nbrOfWorkers()
    workers <- if (is.finite(workers)) max(1, workers) else n
    pending <- list()
    next_job <- 1
    while (next_job <= n || length(pending)) {
      while (length(pending) < workers && next_job <= n) {
        k <- next_job
        source <- sources[[k]]
        output <- outputs[[k]]
        pending[[as.character(k)]] <- future::future(
          job(source, output, options),
          globals = list(job = job, source = source, output = output, options = options),
          packages = "KEST", seed = NULL)
        next_job <- next_job + 1
      }
      ended <- names(pending)[vapply(pending, future::resolved, TRUE)]
      for (key in ended) {
        k <- as.integer(key)
        rows[[k]] <- tryCatch(future::value(pending[[key]]),
                              error = function(e) failed_row(k, conditionMessage(e)))
        pending[[key]] <- NULL
        if (!is.null(bar)) cli::cli_progress_update(id = bar)
      }
      if (!length(ended)) Sys.sleep(0.05)
    }
  }
  rows <- lapply(rows, function(r) {
    attr(r, "condition") <- NULL
    r
  })
  out <- do.call(rbind, rows)
  rownames(out) <- NULL
  out
}

# The range coder round-trip check, driven by R's random number generator.

rac_selftest <- function(n) .Call("R_kest_ffv1_rac_selftest", n, PACKAGE = "KEST")

# Replays the check's drawing rules with runif(), which reads the same stream
# as the C routine's unif_rand(); returns the operations drawn.
replay_draws <- function(n) {
  ops <- vector("list", n)
  for (i in seq_len(n)) {
    if (runif(1) < 0.5) {
      context <- floor(runif(1) * 8)
      p <- ((context + 0.5) * 0.125)^3
      ops[[i]] <- list(kind = 0L, context = context, value = as.integer(p > runif(1)))
    } else {
      context <- floor(runif(1) * 4)
      is_signed <- runif(1) < 0.5
      size_class <- runif(1)
      magnitude <- if (size_class < 0.3) 0 else if (size_class < 0.7) floor(runif(1) * 16)
        else if (size_class < 0.95) floor(runif(1) * 65536) else floor(runif(1) * 1073741824)
      value <- if (is_signed && runif(1) < 0.5) -magnitude else magnitude
      ops[[i]] <- list(kind = 1L, context = context, value = value)
    }
  }
  ops
}

test_that("no operations for n = 0, negative or NA: nothing drawn, one coded byte", {
  set.seed(7)
  before <- .Random.seed
  for (n in list(0L, -5L, NA_integer_, NA_real_, "not a number")) {
    expect_identical(suppressWarnings(rac_selftest(n)), c(-1L, 1L))
  }
  expect_identical(.Random.seed, before)
})

test_that("every operation decodes unchanged", {
  for (n in c(1L, 10L, 1000L, 200000L)) {
    res <- rac_selftest(n)
    expect_type(res, "integer")
    expect_length(res, 2)
    expect_identical(res[1], -1L)
    expect_gte(res[2], 1L)
  }
})

test_that("a fixed seed gives the same result, and the stream advances by exactly the draws", {
  set.seed(2024)
  first <- rac_selftest(5000)
  after_check <- .Random.seed

  set.seed(2024)
  expect_identical(rac_selftest(5000), first)

  set.seed(2024)
  ops <- replay_draws(5000)
  expect_identical(.Random.seed, after_check)
  # Both kinds and every size class occur, so the replay covered every rule.
  kinds <- vapply(ops, `[[`, integer(1), "kind")
  values <- vapply(ops, `[[`, numeric(1), "value")
  expect_true(all(c(0L, 1L) %in% kinds))
  expect_true(any(abs(values[kinds == 1L]) >= 65536))
  expect_true(any(values < 0))
})

test_that("the coded size grows with the number of operations", {
  set.seed(1)
  small <- rac_selftest(100)[2]
  set.seed(1)
  large <- rac_selftest(10000)[2]
  expect_gt(large, small)
})

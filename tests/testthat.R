library(testthat)
library(KEST)

test_check("KEST")

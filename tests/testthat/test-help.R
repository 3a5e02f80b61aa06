# The help pages, as R shows them: written in markdown, they must render as
# code, links and lists, not as the markdown's own characters.

rendered_help <- function(topic_file, rd) {
  out <- tempfile(fileext = ".txt")
  on.exit(unlink(out))
  tools::Rd2txt(rd, out = out, options = list(underline_titles = FALSE))
  readLines(out, encoding = "UTF-8")
}

test_that("every help page renders code, links and lists, with no markdown left over", {
  pages <- tools::Rd_db("KEST")
  expect_true(all(c("kest_save.Rd", "kest_open.Rd", "kest_errors.Rd") %in% names(pages)))
  for (name in names(pages)) {
    text <- rendered_help(name, pages[[name]])
    expect_false(any(grepl("`", text, fixed = TRUE)), label = paste(name, "shows backticks"))
    expect_false(any(grepl("\\[kest_[a-z_]+\\(\\)\\]", text)),
                 label = paste(name, "shows a link in brackets"))
    expect_false(any(grepl("^\\s*#'", text)), label = paste(name, "shows roxygen comments"))
  }
  source <- function(name) paste(as.character(pages[[name]]), collapse = "")
  # Links, lists and tables are the Rd markup for them.
  expect_match(source("kest_save.Rd"), "\\link[=kest_open]{kest_open()}", fixed = TRUE)
  expect_match(source("kest_open.Rd"), "\\itemize{", fixed = TRUE)
  expect_match(source("kest_errors.Rd"), "\\tabular{", fixed = TRUE)
})

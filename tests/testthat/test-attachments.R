# Attached files and their MIME types (R/attachments.R).

test_that("attachments of each form are stored with their name and type", {
  skip_without_readers("mkvinfo")
  folder <- withr::local_tempdir()
  xml_file <- file.path(folder, "acquisition.xml")
  writeLines("<acquisition exposure=\"20 ms\"/>", xml_file)
  odd_file <- file.path(folder, "settings.cfg")
  writeBin(as.raw(0:255), odd_file)
  forms <- list(
    list(xml_file, "acquisition.xml", "application/xml", file.size(xml_file)),
    list(odd_file, "settings.cfg", "application/octet-stream", 256),
    list(list(name = "notes.md", mime = "text/markdown", data = charToRaw("# run 7")),
         "notes.md", "text/markdown", 7),
    list(list(name = "scan.TIF", data = as.raw(1:3)), "scan.TIF", "image/tiff", 3)
  )
  for (form in forms) {
    path <- file.path(folder, "attached.mkv")
    archive <- kest_open(path, width = 4, height = 4, attachment = form[[1]], overwrite = TRUE)
    expect_output(print(archive), paste("attachment:", form[[2]]), fixed = TRUE)
    kest_write(archive, matrix(1L, 4, 4))
    kest_close(archive)
    info <- mkvinfo_check(path)
    expect_true(info$clean, label = paste(info$problems, collapse = "; "))
    expect_true(any(grepl(paste0("File name: ", form[[2]], "$"), info$output)))
    expect_true(any(grepl(paste0("MIME type: ", form[[3]], "$"), info$output)))
    expect_true(any(grepl(paste0("File data: size ", form[[4]], "$"), info$output)))
  }
})

test_that("MIME types follow the extension, whatever its case", {
  known <- c("a.xml" = "application/xml", "b.JSON" = "application/json",
             "c.txt" = "text/plain", "d.csv" = "text/csv",
             "e.pdf" = "application/pdf", "f.png" = "image/png",
             "g.jpg" = "image/jpeg", "h.JPEG" = "image/jpeg",
             "i.tif" = "image/tiff", "j.tiff" = "image/tiff",
             "k.yaml" = "application/yaml", "l.yml" = "application/yaml",
             "dir.xml/readme" = "application/octet-stream",
             "m.tar.gz" = "application/octet-stream",
             "xml" = "application/octet-stream",
             "n." = "application/octet-stream")
  for (name in names(known)) {
    expect_identical(guess_mime_type(name), known[[name]], label = name)
  }
})

test_that("attached files need non-empty names that differ, in R and in the header routine", {
  path <- file.path(withr::local_tempdir(), "a.mkv")
  bytes <- charToRaw("x")
  # A file is fetched by its name: two of one name, or one without, could
  # not be told apart. Two paths of one base name are two files of one name.
  folder <- withr::local_tempdir()
  dir.create(file.path(folder, "b"))
  writeLines("1", file.path(folder, "notes.txt"))
  writeLines("2", file.path(folder, "b", "notes.txt"))
  refused <- list(
    list(list(name = "", data = bytes), "`attachment$name` must be a single non-empty string"),
    list(list(a = bytes, a = bytes), "`attachment` names \"a\" twice"),
    list(list(list(name = "a", data = bytes), a = bytes), "`attachment` names \"a\" twice"),
    list(file.path(folder, c("notes.txt", "b/notes.txt")), "`attachment` names \"notes.txt\" twice")
  )
  for (case in refused) {
    expect_error(kest_save(array(1L, c(4, 4, 1)), path, attachment = case[[1]], progress = FALSE),
                 case[[2]], fixed = TRUE, class = "kest_error_argument")
    expect_false(file.exists(path))
  }
  # The routine refuses them too, across calls as within one.
  archive <- kest_open(path, 4, 4, fixity = FALSE)
  on.exit(if (archive$state == "open") kest_abort(archive), add = TRUE)
  one <- function(name) list(name = name, mime = "text/plain", data = bytes)
  expect_error(set_header(archive, list(one(""))), "an attached file's name must not be empty",
               class = "kest_error_argument")
  expect_error(set_header(archive, list(one("a"), one("a"))),
               "attached files need names that differ; \"a\" is given twice", class = "kest_error_argument")
  set_header(archive, list(one("a")))
  expect_error(set_header(archive, list(one("b"), one("a"))), "\"a\" is given twice", class = "kest_error_argument")
  kest_write(archive, array(1L, c(4, 4, 1)))
  kest_close(archive)
  expect_identical(kest_attachment(path)$name, "a")
  expect_identical(kest_attachment(path, "a"), bytes)
})

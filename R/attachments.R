# Files attached to an archive: read from the forms a caller may give, with
# MIME types guessed from their names.

# MIME types for attachments, by lower-case file extension.
attachment_mime_types <- c(
  xml = "application/xml",
  json = "application/json",
  txt = "text/plain",
  csv = "text/csv",
  pdf = "application/pdf",
  png = "image/png",
  jpg = "image/jpeg",
  jpeg = "image/jpeg",
  tif = "image/tiff",
  tiff = "image/tiff",
  yaml = "application/yaml",
  yml = "application/yaml"
)

guess_mime_type <- function(name) {
  base <- basename(name)
  extension <- if (grepl(".", base, fixed = TRUE)) {
    tolower(sub("^.*\\.", "", base))
  } else {
    ""
  }
  mime <- attachment_mime_types[extension]
  if (is.na(mime)) "application/octet-stream" else unname(mime)
}

# The attached files as a list of list(name, mime, data), ready for the
# routines: from NULL, a file path (or several), list(name, data, mime), a
# named raw vector, or a list of any of these.
read_attachments <- function(attachment, arg) {
  if (is.null(attachment)) return(list())
  files <- if (is.character(attachment) && length(attachment) > 1) {
    lapply(seq_along(attachment), function(k) read_attachment(attachment[[k]], sprintf("%s[%d]", arg, k)))
  } else if (is.list(attachment) && !is.object(attachment) && !is_record_form(attachment)) {
    if (length(attachment) == 0) read_attachment(attachment, arg)
    given <- names(attachment) %||% rep("", length(attachment))
    lapply(seq_along(attachment), function(k) {
      read_attachment(attachment[[k]], sprintf("%s[[%d]]", arg, k), if (is.na(given[[k]])) "" else given[[k]])
    })
  } else {
    list(read_attachment(attachment, arg))
  }
  names_given <- vapply(files, function(f) f$name, "")
  twice <- names_given[duplicated(names_given)]
  if (length(twice)) {
    stop_arg("`", arg, "` names \"", twice[[1]], "\" twice; attached files need names that differ.")
  }
  files
}

# list(name, data) and optionally mime, the form of one attached file; a
# list named only with these names is taken for one, whole or not.
is_record_form <- function(x) {
  is.list(x) && length(x) > 0 && !is.null(names(x)) && all(names(x) %in% c("name", "data", "mime"))
}

# One attached file: a path, a raw vector (stored under `name`, its name in
# the caller's list) or list(name, data, mime). A path given a name in the
# list is stored under that name.
read_attachment <- function(attachment, arg, name = "") {
  if (is.character(attachment)) {
    check_string(attachment, arg)
    file <- path.expand(attachment)
    if (!file.exists(file) || dir.exists(file)) {
      stop_arg("`", arg, "` must be an existing file or a list(name, mime, ",
               "data); \"", attachment, "\" is not a file.")
    }
    data <- readBin(file, "raw", n = file.size(file))
    stored <- if (nzchar(name)) name else basename(file)
    return(list(name = stored, mime = guess_mime_type(stored), data = data))
  }
  if (is.raw(attachment) && nzchar(name)) {
    return(list(name = name, mime = guess_mime_type(name), data = attachment))
  }
  if (!is_record_form(attachment) || is.null(attachment$name) || is.null(attachment$data)) {
    stop_arg("`", arg, "` must be NULL, the path of a file, or a list with ",
             "`name`, `data` and optionally `mime`, not ",
             describe_value(attachment), ". Several files go in a list, a raw vector ",
             "under its name: list(\"notes.txt\" = bytes, \"protocol.xml\").")
  }
  check_string(attachment$name, paste0(arg, "$name"))
  if (!is.raw(attachment$data)) {
    stop_arg("`", arg, "$data` must be a raw vector (for text, ",
             "charToRaw(text)), not ", describe_value(attachment$data), ".")
  }
  mime <- attachment$mime
  if (is.null(mime)) {
    mime <- guess_mime_type(attachment$name)
  } else {
    check_string(mime, paste0(arg, "$mime"))
  }
  list(name = attachment$name, mime = mime, data = attachment$data)
}

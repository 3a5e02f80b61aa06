# What an archive keeps beside its frames, so that a data set lives whole in
# it and comes back as the same R object: the shape and signedness of the
# samples, the caller's metadata, several attached files and the frames'
# times.
#
# Everything but the attached files and the times is kept as Matroska tags
# about the whole file (TagName and TagString, in UTF-8), which ffprobe
# (-show_format) and mkvinfo list. A metadata entry is one tag whose text is
# readable as it stands, with a nested tag KEST_TYPE naming its R type:
#
#   units         mm                  KEST_TYPE  character
#   voxel_size    [0.5, 0.5, 1.2]     KEST_TYPE  double vector
#   channels      ["DAPI", "GFP"]     KEST_TYPE  character vector
#   acquired      2024-03-01T09:30:00.5Z   KEST_TYPE  POSIXct, KEST_TZONE Europe/Berlin
#
# A value of one element is written as it is; any other length (and a
# character NA) as a list in brackets, elements separated by ", ", strings in
# double quotes with JSON's escapes. Numbers take the fewest digits that give
# back the same double; dates are ISO 8601 (date-times in UTC, the fraction
# of a second to the last digit that counts), NA is NA.
#
# Names that begin with KEST_ are the package's own:
#
#   KEST_SAMPLE_OFFSET  32768: the samples are signed, stored as value + 32768
#   KEST_DIM            "33 41 25": the array's dim, when it is not [h, w, n]
#   KEST_DIMNAMES       the number of dimensions; nested tags named after a
#                       dimension's number hold its names (a character list),
#                       a nested KEST_NAMES the names of the dimnames
#   KEST_FRAME_TIMES    "own": the frames lie at times of their own, given
#                       from the first frame on, not at the rate's; readers
#                       then number frames by counting them, and the
#                       Duration is the last frame's time plus one frame
#   KEST_TIME_ORIGIN    the frames' times are date-times: the first frame's
#                       (as a date-time entry, with KEST_TZONE); Info's
#                       DateUTC holds it too, for other readers (ffprobe's
#                       creation_time), but a remux may set that anew
#
# The times themselves are the frames' timecodes in the file, whole
# milliseconds from the first frame (frames without times of their own lie at
# the rate's).

# The tag names (reserved_prefix, type_tag, offset_tag, ...) and the signed
# offset are the library's, copied at load (R/rules.R).

# How much metadata an archive takes: it is part of the stream header, which
# is written whole before the first frame.
metadata_limits <- list(
  count = 1000,           # entries
  name_bytes = 256,       # bytes of a name, in UTF-8
  value_bytes = 65536,    # bytes of a value as text
  total_bytes = 1048576,  # bytes of all names and values
  dimnames_bytes = 16 * 1048576
)

# Seconds from 1970-01-01 (R's origin) to 2001-01-01 (Matroska's DateUTC origin).
date_utc_origin <- 978307200

# --- Values as text ----------------------------------------------------------

# The fewest significant digits (15 or 17) that give the same double back.
exact_number_text <- function(x) {
  text <- sprintf("%.15g", x)
  redo <- is.finite(x) & suppressWarnings(as.numeric(text)) != x
  text[redo] <- sprintf("%.17g", x[redo])
  text
}

quote_string <- function(x) {
  if (!length(x)) return(character())
  x <- gsub("\\", "\\\\", x, fixed = TRUE)
  x <- gsub("\"", "\\\"", x, fixed = TRUE)
  for (code in which(vapply(1:31, function(k) any(grepl(intToUtf8(k), x, fixed = TRUE)), TRUE))) {
    x <- gsub(intToUtf8(code), sprintf("\\u%04x", code), x, fixed = TRUE)
  }
  paste0("\"", x, "\"")
}

# JSON's escapes of one character after the backslash; \u with four hex
# digits gives a code point, and a UTF-16 surrogate pair of two such escapes
# one above U+FFFF.
json_escapes <- c("\"" = "\"", "\\" = "\\", "/" = "/", b = "\b", f = "\f", n = "\n", r = "\r", t = "\t")

# The strings inside the quotes of `x` with their escapes undone; NA for
# one with an escape that is not JSON's or that gives a code point R's
# strings cannot hold (U+0000, a surrogate without its pair).
unquote_string <- function(x) {
  x <- substr(x, 2, nchar(x) - 1)
  escaped <- which(grepl("\\", x, fixed = TRUE))
  if (!length(escaped)) return(enc2utf8(x))
  pattern <- "(?s)\\\\u[dD][89abAB][[:xdigit:]]{2}\\\\u[dD][c-fC-F][[:xdigit:]]{2}|\\\\u[[:xdigit:]]{4}|\\\\."
  escapes <- gregexpr(pattern, x[escaped], perl = TRUE)
  found <- regmatches(x[escaped], escapes)
  meanings <- split(escape_meanings(unlist(found, use.names = FALSE)),
                    factor(rep(seq_along(found), lengths(found)), seq_along(found)))
  bad <- vapply(meanings, anyNA, TRUE)
  regmatches(x[escaped], escapes) <- lapply(meanings, function(m) ifelse(is.na(m), "", m))
  x[escaped[bad]] <- NA_character_
  enc2utf8(x)
}

# The characters that escapes such as "\\n", "\\u00e9" or "\\ud83d\\ude00"
# stand for; NA for one that is none of JSON's or gives no character.
escape_meanings <- function(escapes) {
  out <- unname(json_escapes[substr(escapes, 2, 2)])
  unicode <- substr(escapes, 2, 2) == "u"
  codes <- strtoi(substr(escapes[unicode], 3, 6), 16L)
  pair <- nchar(escapes[unicode]) == 12
  low <- strtoi(substr(escapes[unicode][pair], 9, 12), 16L)
  codes[pair] <- 65536 + (codes[pair] - 55296) * 1024 + (low - 56320)
  # Surrogates left here have no pair; U+0000 ends a string in R.
  codes[codes == 0 | (codes >= 55296 & codes <= 57343)] <- NA
  out[unicode] <- if (length(codes)) intToUtf8(codes, multiple = TRUE) else character()
  out
}

# Date-times as ISO 8601 in UTC; the fraction of a second is written with the
# digits that give the same double back.
date_time_text <- function(x) {
  seconds <- unclass(x)
  whole <- floor(seconds)
  fraction <- seconds - whole
  text <- format(.POSIXct(whole, tz = "UTC"), "%Y-%m-%dT%H:%M:%S")
  fraction_text <- ifelse(fraction == 0, "", sub("^0", "", exact_number_text(fraction)))
  ifelse(is.na(seconds), "NA", paste0(text, fraction_text, "Z"))
}

parse_date_time <- function(text) {
  out <- rep(NA_real_, length(text))
  pattern <- "^(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2})(\\.\\d+)?Z$"
  given <- grepl(pattern, text, perl = TRUE)
  whole <- as.numeric(as.POSIXct(sub(pattern, "\\1", text[given], perl = TRUE), tz = "UTC",
                                 format = "%Y-%m-%dT%H:%M:%S"))
  fraction <- sub(pattern, "\\2", text[given], perl = TRUE)
  out[given] <- whole + ifelse(nzchar(fraction), as.numeric(paste0("0", fraction)), 0)
  out
}

# The elements of `x` as text, one each.
element_texts <- function(x, type) {
  out <- switch(type,
    double = exact_number_text(x),
    integer = as.character(x),
    logical = as.character(x),
    character = quote_string(x),
    Date = format(x, "%Y-%m-%d"),
    POSIXct = date_time_text(x)
  )
  out[is.na(x) & !is.nan(x)] <- "NA"
  out
}

# The R type a metadata value is kept as: "double", "integer", "logical",
# "character", "Date", "POSIXct"; NULL for anything else.
metadata_type <- function(x) {
  if (inherits(x, "POSIXct")) return("POSIXct")
  if (inherits(x, "Date")) return("Date")
  if (is.object(x) || !is.atomic(x)) return(NULL)
  if (typeof(x) %in% c("double", "integer", "logical", "character")) typeof(x) else NULL
}

# Strings as a list in brackets, whatever their number.
character_list_text <- function(x) {
  paste0("[", paste(element_texts(enc2utf8(x), "character"), collapse = ", "), "]")
}

# A value as the text of its tag and its KEST_TYPE, e.g. list(text = "[1, 2]",
# type = "integer vector").
value_as_text <- function(x, type) {
  single <- length(x) == 1 && !(type == "character" && is.na(x))
  if (single && type == "character") return(list(text = enc2utf8(x), type = type))
  elements <- element_texts(x, type)
  if (single) return(list(text = elements, type = type))
  list(text = paste0("[", paste(elements, collapse = ", "), "]"), type = paste(type, "vector"))
}

# The R value of a tag's text and its KEST_TYPE; NULL when the text is not
# what that type writes.
value_from_text <- function(text, type, time_zone = NULL) values_from_texts(text, type, time_zone)[[1]]

# The R values of the texts of tags of one KEST_TYPE `type` (and time zone),
# as a list: NULL where a text is not what that type writes. The texts are
# read together, so that many tags take little longer than one.
values_from_texts <- function(texts, type, time_zone = NULL) {
  out <- vector("list", length(texts))
  parts <- strsplit(type, " ", fixed = TRUE)[[1]]
  base <- parts[[1]]
  if (!base %in% c("double", "integer", "logical", "character", "Date", "POSIXct")) return(out)
  if (length(parts) == 1) {
    if (base == "character") return(as.list(texts))
    value <- element_values(texts, base, time_zone)
    out <- as.list(value)
    out[!elements_read(value, texts, base)] <- list(NULL)
    return(out)
  }
  listed <- which(grepl("^\\[.*\\]$", texts))
  if (!identical(parts[-1], "vector") || !length(listed)) return(out)
  inner <- substr(texts[listed], 2, nchar(texts[listed]) - 1)
  pieces <- if (base == "character") list_strings(inner) else strsplit(inner, ", ", fixed = TRUE)
  owner <- factor(rep(seq_along(pieces), lengths(pieces)), seq_along(pieces))
  flat <- unlist(pieces, use.names = FALSE)
  if (base == "character") {
    value <- rep(NA_character_, length(flat))
    value[flat != "NA"] <- unquote_string(flat[flat != "NA"])
    read <- !is.na(value) | flat == "NA"
  } else {
    value <- element_values(flat, base, time_zone)
    read <- elements_read(value, flat, base)
  }
  values <- unname(split(value, owner))
  # A list that is not one is NULL among `pieces` (list_strings).
  whole <- !vapply(pieces, is.null, TRUE) & !tabulate(owner[!read], length(pieces))
  out[listed[whole]] <- values[whole]
  out
}

# The elements of lists of strings (the texts between the brackets), each
# a string in quotes or NA, separated by ", "; NULL for a text that is not
# such a list.
list_strings <- function(inner) {
  # Possessive, so that a long list is matched without backtracking.
  found <- regmatches(inner, gregexpr("(?s)\"(?:[^\"\\\\]++|\\\\.)*+\"|NA", inner, perl = TRUE))
  joined <- vapply(found, paste, "", collapse = ", ")
  found[joined != inner] <- list(NULL)
  found
}

# `elements`, each the text of one element of R type `base` (not
# "character"), as one vector of that type: NA where the text is "NA" or is
# not what that type writes.
element_values <- function(elements, base, time_zone = NULL) {
  switch(base,
    double = suppressWarnings(as.numeric(elements)),
    integer = suppressWarnings(as.integer(elements)),
    logical = as.logical(elements),
    Date = as.Date(ifelse(elements == "NA", NA_character_, elements), format = "%Y-%m-%d"),
    POSIXct = .POSIXct(parse_date_time(elements), tz = time_zone)
  )
}

# Which of element_values()'s `value` were read from their text: an NA is
# read only from "NA" (or a double's "NaN").
elements_read <- function(value, elements, base) {
  !is.na(value) | elements == "NA" | (base == "double" & elements == "NaN")
}

# --- Metadata and reserved tags as flat tag lists ------------------------------

# Tags as the routines take them: name, value, parent (1-based, 0 at the top).
new_tags <- function() list(name = character(), value = character(), parent = integer())

add_tag <- function(tags, name, value, parent = 0L) {
  tags$name <- c(tags$name, name)
  tags$value <- c(tags$value, value)
  tags$parent <- c(tags$parent, as.integer(parent))
  tags
}

append_tags <- function(tags, more) {
  shift <- length(tags$name)
  tags$name <- c(tags$name, more$name)
  tags$value <- c(tags$value, more$value)
  tags$parent <- c(tags$parent, ifelse(more$parent == 0L, 0L, more$parent + shift))
  tags
}

text_bytes <- function(x) sum(nchar(x, type = "bytes"))

# `metadata` checked and written as tags: each entry a tag with its text and
# a nested KEST_TYPE (and KEST_TZONE for date-times with a time zone). Every
# entry must come back from the tags as the same R value.
metadata_tags <- function(metadata, arg) {
  tags <- new_tags()
  if (is.null(metadata)) return(tags)
  entry_form <- "scalars and short vectors (numbers, strings, logicals, dates, date-times)"
  if (!is.list(metadata) || is.object(metadata)) {
    stop_arg("`", arg, "` must be a named list of ", entry_form, ", not ", describe_value(metadata), ".")
  }
  if (length(metadata) == 0) return(tags)
  names_given <- names(metadata)
  if (is.null(names_given) || anyNA(names_given) || !all(nzchar(names_given))) {
    stop_arg("`", arg, "` must be a named list: every entry needs a name.")
  }
  names_given <- enc2utf8(names_given)
  if (length(metadata) > metadata_limits$count) {
    stop_arg("`", arg, "` holds ", length(metadata), " entries; at most ", metadata_limits$count,
             " can be stored.")
  }
  twice <- names_given[duplicated(names_given)]
  if (length(twice)) stop_arg("`", arg, "` names must differ; \"", twice[[1]], "\" is given twice.")
  reserved <- startsWith(toupper(names_given), reserved_prefix)
  if (any(reserved)) {
    stop_arg("`", arg, "` name \"", names_given[reserved][[1]], "\" is reserved: names beginning with ",
             reserved_prefix, " are KEST's own.")
  }
  for (k in seq_along(metadata)) {
    name <- names_given[[k]]
    value <- metadata[[k]]
    where <- paste0(arg, "$", name)
    if (nchar(name, type = "bytes") > metadata_limits$name_bytes) {
      stop_arg("`", arg, "` name \"", substr(name, 1, 40), "...\" takes ", nchar(name, type = "bytes"),
               " bytes; a name may take at most ", metadata_limits$name_bytes, " bytes (UTF-8).")
    }
    type <- metadata_type(value)
    if (is.null(type)) {
      stop_arg("`", where, "` must be a vector of numbers, strings, logicals, dates or date-times, not ",
               describe_value(value), ".")
    }
    kept <- c("class", if (type == "POSIXct") "tzone")
    extra <- setdiff(names(attributes(value)), kept)
    if (length(extra)) {
      stop_arg("`", where, "` must be a plain vector; its attribute \"", extra[[1]], "\" would be lost ",
               "(unname() or as.vector() drop such attributes).")
    }
    if (type == "character" && any(!is.na(value) & !validUTF8(enc2utf8(value)))) {
      stop_arg("`", where, "` must hold text that can be written as UTF-8.")
    }
    written <- value_as_text(value, type)
    if (nchar(written$text, type = "bytes") > metadata_limits$value_bytes) {
      stop_arg("`", where, "` takes ", nchar(written$text, type = "bytes"), " bytes as text; a value may ",
               "take at most ", metadata_limits$value_bytes, ".")
    }
    time_zone <- attr(value, "tzone")
    if (!is.null(time_zone) && !(is.character(time_zone) && length(time_zone) == 1 && !is.na(time_zone))) {
      stop_arg("`", where, "` must have a single time zone.")
    }
    back <- value_from_text(written$text, written$type, time_zone)
    if (!identical(back, value)) {
      stop_arg("`", where, "` cannot be stored so that it comes back the same (as text it is ",
               substr(written$text, 1, 60), ").")
    }
    tags <- add_tag(tags, name, written$text)
    at <- length(tags$name)
    tags <- add_tag(tags, type_tag, written$type, at)
    if (!is.null(time_zone)) tags <- add_tag(tags, entry_zone_tag, time_zone, at)
  }
  total <- text_bytes(tags$name) + text_bytes(tags$value)
  if (total > metadata_limits$total_bytes) {
    stop_arg("`", arg, "` takes ", total, " bytes as text; at most ", metadata_limits$total_bytes,
             " can be stored in all.")
  }
  tags
}

# The reserved tags that give an array back its shape: nothing for an array
# [height, width, n] without dimnames.
shape_tags <- function(shape, dimnames, arg) {
  tags <- new_tags()
  if (length(shape) != 3) tags <- add_tag(tags, dim_tag, paste(shape, collapse = " "))
  if (!is.null(dimnames)) {
    tags <- add_tag(tags, dimnames_tag, as.character(length(dimnames)))
    at <- length(tags$name)
    for (k in seq_along(dimnames)) {
      if (!is.null(dimnames[[k]])) tags <- add_tag(tags, as.character(k), character_list_text(dimnames[[k]]), at)
    }
    if (!is.null(names(dimnames))) {
      tags <- add_tag(tags, dimnames_names_tag, character_list_text(names(dimnames)), at)
    }
    size <- text_bytes(tags$value[tags$parent == at])
    if (size > metadata_limits$dimnames_bytes) {
      stop_arg("the dimnames of `", arg, "` take ", size, " bytes as text; at most ",
               metadata_limits$dimnames_bytes, " can be stored.")
    }
  }
  tags
}

# The tags of date-times: the first frame's (`origin`, seconds since 1970)
# and their time zone (NULL for none).
times_tags <- function(origin, time_zone) {
  tags <- add_tag(new_tags(), frame_times_tag, "own")
  if (is.null(origin)) return(tags)
  tags <- add_tag(tags, origin_tag, date_time_text(origin))
  if (is.null(time_zone)) tags else add_tag(tags, entry_zone_tag, time_zone, 2L)
}

# --- Reading them back ---------------------------------------------------------

# What an archive's tags and header say beside the frames: list(metadata,
# dim, dimnames, signed, origin, time_zone, date_utc, timecodes, notes), from
# what the reader found (`found`: list(tags, tags_damaged, date_utc,
# sample_offset, timecodes); see R_kest_archive_info). The library decides
# which samples are signed; R reads the rest of the tags.
dataset_from <- function(found) {
  tags <- found$tags
  out <- list(metadata = list(), dim = NULL, dimnames = NULL, signed = found$sample_offset != 0L,
              origin = NULL, time_zone = NULL, date_utc = found$date_utc, timecodes = found$timecodes,
              notes = character())
  if (found$tags_damaged) out$notes <- "the file's tags are damaged; only those before the damage are read"
  # A file may hold many tags: each is read once, and those of one kind
  # together, never with a search of all tags for each.
  types <- nested_values(tags, type_tag)
  zones <- nested_values(tags, entry_zone_tag)
  top <- which(tags$parent == 0L)
  reserved <- startsWith(tags$name[top], reserved_prefix)
  # Of a reserved tag given twice, the last counts.
  last_of <- function(name) utils::tail(top[reserved & tags$name[top] == name], 1)
  for (k in last_of(dim_tag)) {
    shape <- suppressWarnings(as.numeric(strsplit(tags$value[[k]], " ", fixed = TRUE)[[1]]))
    if (length(shape) >= 2 && !anyNA(shape) && all(shape >= 0 & shape == trunc(shape))) out$dim <- shape
  }
  for (k in last_of(dimnames_tag)) {
    out$dimnames <- dimnames_from_tags(tags, which(tags$parent == k), tags$value[[k]])
  }
  for (k in last_of(origin_tag)) {
    out$origin <- parse_date_time(tags$value[[k]])
    if (!is.na(zones[[k]])) out$time_zone <- zones[[k]]
  }
  entries <- top[!reserved]
  values <- metadata_values(tags$value[entries], types[entries], zones[entries])
  # An entry whose text is not what its type writes is given as its text.
  bad <- vapply(values, is.null, TRUE)
  out$notes <- c(out$notes, sprintf("the metadata \"%s\" is not the %s its tag names; its text is given",
                                    tags$name[entries][bad], types[entries][bad]))
  values[bad] <- as.list(tags$value[entries][bad])
  # Other writers may give a name twice; each tag is kept.
  if (length(entries)) out$metadata <- stats::setNames(values, tags$name[entries])
  out
}

# For each row of `tags`, the value of its first nested tag named `name`;
# NA where it has none.
nested_values <- function(tags, name) {
  rows <- which(tags$name == name & tags$parent > 0L)
  rows <- rows[!duplicated(tags$parent[rows])]
  values <- rep(NA_character_, length(tags$name))
  values[tags$parent[rows]] <- tags$value[rows]
  values
}

# The values of metadata entries from their tags' `texts`, KEST_TYPEs and
# KEST_TZONEs (NA where a tag has none), as a list: the text where there is
# no type, NULL where the text is not what its type writes. The entries of
# one type and time zone are read together.
metadata_values <- function(texts, types, zones) {
  values <- as.list(texts)
  typed <- which(!is.na(types))
  zone_key <- ifelse(is.na(zones[typed]), "", paste0("@", zones[typed]))
  for (rows in split(typed, paste0(types[typed], zone_key))) {
    zone <- zones[[rows[[1]]]]
    values[rows] <- values_from_texts(texts[rows], types[[rows[[1]]]], if (!is.na(zone)) zone)
  }
  values
}

# The most dimensions an archive keeps the dimnames of: the writer takes
# arrays of 2 to 5.
max_stored_dims <- 5L

# An error about the file's tag `name`, whose text cannot mean what the name
# says (class kest_error_damaged).
stop_tag <- function(name, ...) stop_kest("damaged", "the archive's tag ", name, " is damaged: ", ...)

# The dimnames kept in the tag KEST_DIMNAMES (whose text is `count_text`)
# and its nested tags, rows `nested` of `tags`.
dimnames_from_tags <- function(tags, nested, count_text) {
  count <- if (grepl("^[0-9]$", count_text)) as.integer(count_text) else NA_integer_
  if (is.na(count) || count < 2 || count > max_stored_dims) {
    stop_tag(dimnames_tag, "\"", substr(count_text, 1, 40), "\" is not a number of dimensions from 2 to ",
             max_stored_dims, ".")
  }
  result <- vector("list", count)
  for (child in nested) {
    label <- tags$name[[child]]
    names_of <- value_from_text(tags$value[[child]], "character vector")
    is_names <- label == dimnames_names_tag
    k <- if (grepl("^[0-9]$", label)) as.integer(label) else NA_integer_
    if (!is_names && (is.na(k) || k < 1 || k > count)) next
    if (is.null(names_of)) {
      stop_tag(dimnames_tag, "its nested tag ", label, " is not a list of strings in quotes.")
    }
    if (is_names) {
      if (length(names_of) != count) {
        stop_tag(dimnames_tag, "its nested tag ", label, " holds ", length(names_of), " names for ", count,
                 " dimensions.")
      }
      names(result) <- names_of
    } else {
      result[k] <- list(names_of)
    }
  }
  result
}

# The dimnames kept in the tags (`dimnames`) for an array of dim `shape`, as
# list(dimnames, note): an error (kest_error_damaged) when they name another
# number of dimensions or other rows or columns than the frames have; none,
# and a note, when they name other frames than the file holds (an archive
# cut short holds fewer).
fit_dimnames <- function(dimnames, shape) {
  if (is.null(dimnames)) return(list(dimnames = NULL, note = NULL))
  if (length(dimnames) != length(shape)) {
    stop_tag(dimnames_tag, "it names ", length(dimnames), " dimensions of an array with ", length(shape), ".")
  }
  given <- lengths(dimnames)
  wrong <- which(given != 0 & given != shape)
  if (length(wrong) && wrong[[1]] <= 2) {
    stop_tag(dimnames_tag, "dimension ", wrong[[1]], " has ", given[[wrong[[1]]]], " names for ", shape[[wrong[[1]]]],
             if (wrong[[1]] == 1) " rows." else " columns.")
  }
  if (length(wrong)) {
    return(list(dimnames = NULL, note = sprintf(
      "the archive's dimnames give dimension %d %d names, but the frames fill %d; they are left out",
      wrong[[1]], given[[wrong[[1]]]], shape[[wrong[[1]]]])))
  }
  list(dimnames = dimnames, note = NULL)
}

# The frames' times from their timecodes: seconds from the first frame, or
# date-times when the archive keeps an origin.
frame_times <- function(dataset) {
  seconds <- dataset$timecodes / 1000
  if (length(dataset$origin) != 1 || is.na(dataset$origin)) return(seconds)
  .POSIXct(dataset$origin + seconds, tz = dataset$time_zone)
}

# --- Times for writing ---------------------------------------------------------

# `times` for `n` frames as whole milliseconds, and the origin of date-times
# (seconds since 1970, or NULL), checked: numbers from 0 on or date-times, no
# NA, not decreasing. `origin` is the archive's, if it has one already.
times_as_timecodes <- function(times, n, arg, origin = NULL) {
  date_times <- inherits(times, "POSIXct")
  if (!(date_times || (is.numeric(times) && !is.object(times))) || length(times) != n) {
    stop_arg("`", arg, "` must be NULL or the times of the ", n, " frames: seconds from the first ",
             "frame, or date-times (POSIXct); not ", describe_value(times), ".")
  }
  seconds <- as.numeric(unclass(times))
  if (anyNA(seconds) || !all(is.finite(seconds))) {
    stop_arg("`", arg, "` must not hold NA or infinite times; time ", which(!is.finite(seconds))[[1]], " is ",
             format(times[!is.finite(seconds)][[1]]), ".")
  }
  if (date_times && is.null(origin) && n > 0) origin <- seconds[[1]]
  if (date_times) seconds <- seconds - origin
  if (n && min(seconds) < 0) {
    stop_arg("`", arg, "` must not lie before the first frame; time ", which(seconds < 0)[[1]],
             if (date_times) " is before it." else " is negative.")
  }
  decreasing <- which(diff(seconds) < 0)
  if (length(decreasing)) {
    stop_arg("`", arg, "` must not decrease; time ", decreasing[[1]] + 1, " (", format(times[[decreasing[[1]] + 1]]),
             ") lies before time ", decreasing[[1]], " (", format(times[[decreasing[[1]]]]), ").")
  }
  # Matroska counts time in whole milliseconds: each time is rounded to the
  # nearest, halves up (rounding keeps the order).
  timecodes <- floor(seconds * 1000 + 0.5)
  if (n && max(timecodes) > 2^53) {
    stop_arg("`", arg, "` must lie within 9e12 seconds (some 285 000 years) of the first frame.")
  }
  list(timecodes = timecodes, origin = if (date_times) origin else NULL,
       time_zone = if (date_times) attr(times, "tzone") else NULL)
}

`%||%` <- function(a, b) if (is.null(a)) b else a

# --- Signedness --------------------------------------------------------------

# Whether samples in `bounds` (c(min, max), NA removed) are stored signed:
# `signed` TRUE or FALSE as given, NA to choose: signed when a sample is
# negative.
choose_signed <- function(signed, bounds) {
  if (!is.na(signed)) return(signed)
  length(bounds) == 2 && is.finite(bounds[[1]]) && bounds[[1]] < 0
}

check_signed <- function(x, arg, allow_na = FALSE) {
  if (!is.logical(x) || length(x) != 1 || (!allow_na && is.na(x))) {
    stop_arg("`", arg, "` must be TRUE or FALSE", if (allow_na) " or NA (chosen from the samples)",
             ", not ", describe_value(x), ".")
  }
  x
}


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

unquote_string <- function(x) {
  x <- substr(x, 2, nchar(x) - 1)
  escapes <- gregexpr("\\\\(u[0-9A-Fa-f]{4}|.)", x, perl = TRUE)
  regmatches(x, escapes) <- lapply(regmatches(x, escapes), function(found) {
    unicode <- substr(found, 2, 2) == "u"
    out <- substr(found, 2, 2)
    out[unicode] <- vapply(strtoi(substr(found[unicode], 3, 6), 16L), intToUtf8, "")
    out
  })
  enc2utf8(x)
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
  given <- text != "NA"
  pattern <- "^(\\d{4}-\\d{2}-\\d{2}T\\d{2}:\\d{2}:\\d{2})(\\.\\d+)?Z$"
  if (!all(grepl(pattern, text[given], perl = TRUE))) return(NULL)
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
value_from_text <- function(text, type, time_zone = NULL) {
  parts <- strsplit(type, " ", fixed = TRUE)[[1]]
  base <- parts[[1]]
  if (!base %in% c("double", "integer", "logical", "character", "Date", "POSIXct")) return(NULL)
  if (length(parts) == 1) {
    if (base == "character") return(text)
    elements <- text
  } else {
    if (!identical(parts[-1], "vector") || !grepl("^\\[.*\\]$", text)) return(NULL)
    inner <- substr(text, 2, nchar(text) - 1)
    if (base == "character") {
      found <- regmatches(inner, gregexpr("\"(?:[^\"\\\\]|\\\\.)*\"|NA", inner, perl = TRUE))[[1]]
      if (!identical(paste(found, collapse = ", "), inner)) return(NULL)
      out <- rep(NA_character_, length(found))
      out[found != "NA"] <- unquote_string(found[found != "NA"])
      return(out)
    }
    elements <- if (nzchar(inner)) strsplit(inner, ", ", fixed = TRUE)[[1]] else character()
  }
  value <- switch(base,
    double = suppressWarnings(as.numeric(elements)),
    integer = suppressWarnings(as.integer(elements)),
    logical = as.logical(elements),
    Date = as.Date(ifelse(elements == "NA", NA_character_, elements), format = "%Y-%m-%d"),
    POSIXct = {
      seconds <- parse_date_time(elements)
      if (is.null(seconds)) return(NULL)
      .POSIXct(seconds, tz = time_zone)
    }
  )
  # An element that did not parse is NA where its text is not.
  if (any(is.na(value) & elements != "NA" & !(base == "double" & elements == "NaN"))) return(NULL)
  value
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
  children_of <- function(k) which(tags$parent == k)
  child_value <- function(k, name) {
    child <- children_of(k)
    child <- child[tags$name[child] == name]
    if (length(child)) tags$value[[child[[1]]]] else NULL
  }
  for (k in which(tags$parent == 0L)) {
    name <- tags$name[[k]]
    text <- tags$value[[k]]
    if (startsWith(name, reserved_prefix)) {
      if (name == dim_tag) {
        shape <- suppressWarnings(as.numeric(strsplit(text, " ", fixed = TRUE)[[1]]))
        if (length(shape) >= 2 && !anyNA(shape) && all(shape >= 0 & shape == trunc(shape))) out$dim <- shape
      } else if (name == dimnames_tag) {
        out$dimnames <- dimnames_from_tags(tags, k, text)
      } else if (name == origin_tag) {
        out$origin <- parse_date_time(text)
        out$time_zone <- child_value(k, entry_zone_tag)
      }
      next
    }
    type <- child_value(k, type_tag)
    value <- if (is.null(type)) text else value_from_text(text, type, child_value(k, entry_zone_tag))
    if (is.null(value)) {
      out$notes <- c(out$notes, sprintf("the metadata \"%s\" is not the %s its tag names; its text is given", name, type))
      value <- text
    }
    # Other writers may give a name twice; each tag is kept.
    out$metadata <- c(out$metadata, structure(list(value), names = name))
  }
  out
}

dimnames_from_tags <- function(tags, at, count_text) {
  count <- suppressWarnings(as.integer(count_text))
  if (is.na(count) || count < 1) return(NULL)
  result <- vector("list", count)
  for (child in which(tags$parent == at)) {
    names_of <- value_from_text(tags$value[[child]], "character vector")
    if (tags$name[[child]] == dimnames_names_tag) {
      if (length(names_of) == count) names(result) <- names_of
      next
    }
    k <- suppressWarnings(as.integer(tags$name[[child]]))
    if (!is.na(k) && k >= 1 && k <= count) result[k] <- list(names_of)
  }
  result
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


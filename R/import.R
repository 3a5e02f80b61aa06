#' Convert TIFF stacks, raw camera files and NIfTI volumes into archives
#'
#' Reads image sequences where they lie on disk and writes each into an
#' archive, streaming: a batch of frames at a time goes from the file into
#' the archive, so that memory holds a few frames whatever the size of the
#' stack. What the file says about its data (pixel size, frame interval,
#' the hyperstack's layout, the NIfTI header) goes into the archive's
#' metadata and attachments.
#'
#' @section Sources:
#' Each element of `input` becomes one archive:
#'
#' * a TIFF file (`.tif`, `.tiff`, `.btf`, `.tf8`): its pages are the frames.
#'   Classic TIFF and BigTIFF; strips or tiles; uncompressed, LZW, deflate,
#'   zstd or any other compression libtiff decodes; 16-bit gray samples,
#'   unsigned or signed, and 8-bit ones widened to 16 bits;
#' * a folder: its TIFF files in natural order (`img2.tif` before
#'   `img10.tif`), their pages one after the other; or, in a list, a
#'   character vector of image files in the order given;
#' * a NIfTI-1 or NIfTI-2 volume (`.nii`, `.nii.gz`) of unsigned or signed
#'   16-bit (or 8-bit) voxels: a volume `[x, y, z, t]` is frames `[x, y]`
#'   (rows x, columns y, as R's NIfTI readers give the array), one slice
#'   after the other;
#' * with `raw`, a raw camera file: frames of 8- or 16-bit samples, rows
#'   top first, after a header of `raw$header` bytes, each frame followed by
#'   `raw$padding` bytes.
#'
#' A colour or floating-point TIFF, pages of different sizes, a file cut
#' short, or a NIfTI of another data type is refused with an error of class
#' `kest_error_unsupported` or `kest_error_damaged` that names the file;
#' the archive is written into a temporary file beside `output` and put in
#' place only when it is finished, so a failure leaves no file at `output`.
#'
#' @section What the source says:
#' Kept in the archive's metadata (see [kest_open()], Metadata; read back
#' with [kest_info()]`$metadata`):
#'
#' * TIFF: `tiff_description` (the first page's ImageDescription),
#'   `tiff_resolution` (pixels per unit, x and y), `tiff_resolution_unit`,
#'   `tiff_software`;
#' * ImageJ's description: `pixel_size` (x, y), `pixel_unit`,
#'   `slice_spacing`, `frame_interval` (seconds), `hyperstack_dims`
#'   (channels, slices, frames, pages in that order);
#' * OME-TIFF: its OME-XML as the attachment `ome.xml`, and from it
#'   `pixel_size`, `pixel_unit`, `slice_spacing`, `frame_interval`,
#'   `hyperstack_dims`, `channel_names` and `dimension_order` (read with
#'   the xml2 package, when it is installed);
#' * NIfTI: `nifti_dim`, `pixdim`, `nifti_units`, `nifti_qform_code`,
#'   `nifti_sform_code`, `nifti_quatern`, `nifti_qfac`, `nifti_affine`
#'   (the sform's three rows), `nifti_scl_slope` and `nifti_scl_inter` (the
#'   voxels are kept as stored, unscaled), `nifti_datatype`,
#'   `nifti_version`, `nifti_descrip`, `nifti_toffset`,
#'   `nifti_intent_code`; and the header as stored (with its extensions) as
#'   the attachment `nifti-header.bin`.
#'
#' The frame rate is `1 / frame_interval` when the source gives an interval
#' and `fps` is `NULL`; else `fps`, or 25.
#'
#' @section Many files:
#' With several inputs, each is converted by a job of its own through the
#' future framework: one after the other by default, side by side under
#' `future::plan(multisession)`, and on a cluster under
#' `future.batchtools::batchtools_slurm` (or any other plan). An output
#' that exists already and verifies (a finished archive whose slices are
#' all intact) is skipped, so a run that stopped part way is resumed by
#' running it again; an output that does not verify is converted anew. A
#' file that fails does not stop the others: its row says why.
#'
#' @param input The sources: a character vector of files and folders, or a
#'   list whose elements are such paths or character vectors of image files
#'   that make one sequence (see Sources).
#' @param output The archives to write, one for each element of `input`;
#'   `NULL` puts each beside its source, named after it with the extension
#'   `.mkv`.
#' @param fps Frame rate; `NULL` to take it from the source (see What the
#'   source says).
#' @param ... Further arguments for [kest_open()]: `slices`,
#'   `context_model`, `effort` (`2` for smaller archives, above all of small
#'   volumes; `3` smaller still), `threads`, `attachment` (added to the source's),
#'   `metadata` (its entries replace the source's of the same name),
#'   `backend`. Any other name is refused with an error of class
#'   `kest_error_argument` before a file is read.
#' @param raw `NULL`, or the layout of raw camera files: a list with
#'   `width`, `height` and optionally `bits` (16 or 8), `byte_order`
#'   (`"little"` or `"big"`), `signed` (`FALSE`), `header` and `padding`
#'   (bytes, 0).
#' @param overwrite `FALSE` (the default) skips an output that exists and
#'   verifies; `TRUE` converts every input anew.
#' @param fixity `TRUE` (the default) writes each archive's manifest of
#'   frame checksums, `<output>.framemd5`.
#' @param progress Show a progress bar: over the frames of a single input,
#'   over the files of several.
#' @param batch_bytes About how many bytes of frames go into the archive at
#'   a time: memory holds about twice this.
#'
#' @return A data frame with one row for each input: `input` (the path, or
#'   the first of several files), `output`, `frames`, `bytes_in` (the
#'   sources' sizes), `bytes_out` (the archive's size), `ratio`
#'   (`bytes_in / bytes_out`), `seconds`, `status` (`"converted"`,
#'   `"skipped"` or `"failed"`) and `error` (the message, `""` when none).
#'   With a single input that fails, the error is raised instead.
#' @seealso [kest_export()] to write an archive back out as TIFF or NIfTI.
#' @examples
#' if (requireNamespace("tiff", quietly = TRUE)) {
#'   folder <- tempfile()
#'   dir.create(folder)
#'   stack <- file.path(folder, "stack.tif")
#'   pages <- lapply(1:3, function(k) matrix((k * 1:48) / 200, 6, 8))
#'   tiff::writeTIFF(pages, stack, bits.per.sample = 16L)
#'   kest_import(stack, progress = FALSE)[c("frames", "status")]
#'   dim(kest_read(file.path(folder, "stack.mkv")))
#'   unlink(folder, recursive = TRUE)
#' }
#' @export
kest_import <- function(input, output = NULL, fps = NULL, ..., raw = NULL, overwrite = FALSE,
                        fixity = TRUE, progress = interactive(), batch_bytes = 32 * 1024^2) {
  sources <- check_import_input(input, "input")
  output <- check_import_output(output, sources, "output")
  if (!is.null(fps)) fps <- check_rate(fps, "fps")
  raw <- check_raw_layout(raw, "raw")
  check_flag(overwrite, "overwrite")
  check_flag(fixity, "fixity")
  check_flag(progress, "progress")
  check_batch_bytes(batch_bytes, "batch_bytes")
  open_args <- check_open_args(list(...), "...")
  options <- list(fps = fps, open_args = open_args, raw = raw, overwrite = overwrite,
                  fixity = fixity, batch_bytes = batch_bytes)
  if (length(sources) == 1) {
    row <- import_one(sources[[1]], output[[1]], options, progress = progress)
    if (row$status == "failed") stop(attr(row, "condition"))
    attr(row, "condition") <- NULL
    return(row)
  }
  run_conversions(sources, output, import_one, options, progress, "Converting files")
}

# The sources as a list of character vectors, each one archive's files or
# folder, every path existing.
check_import_input <- function(input, arg) {
  ok <- (is.character(input) || (is.list(input) && !is.object(input) &&
                                    all(vapply(input, is.character, TRUE)))) &&
    length(input) > 0 && all(lengths(input) > 0) && !anyNA(unlist(input))
  if (!ok) {
    stop_arg("`", arg, "` must be a character vector of files and folders, or a list of ",
             "character vectors, not ", describe_value(input), ".")
  }
  sources <- lapply(as.list(input), path.expand)
  missing <- unlist(sources)[!file.exists(unlist(sources))]
  if (length(missing)) {
    stop_arg("`", arg, "` names files that do not exist: \"", missing[[1]], "\"",
             if (length(missing) > 1) sprintf(" and %d more", length(missing) - 1), ".")
  }
  sources
}

# One archive path for each source; by default beside the source.
check_import_output <- function(output, sources, arg) {
  if (is.null(output)) {
    first <- vapply(sources, function(s) sub("[/\\\\]+$", "", s[[1]]), "")
    return(paste0(sub("(\\.nii\\.gz|\\.[^./\\\\]*)$", "", first, ignore.case = TRUE), ".mkv"))
  }
  if (!is.character(output) || length(output) != length(sources) || anyNA(output) ||
      !all(nzchar(output))) {
    stop_arg("`", arg, "` must be NULL or a character vector of ", length(sources),
             " path", if (length(sources) > 1) "s", ", one for each input, not ",
             describe_value(output), ".")
  }
  twice <- output[duplicated(output)]
  if (length(twice)) stop_arg("`", arg, "` names \"", twice[[1]], "\" twice; each input needs an archive of its own.")
  for (k in seq_along(output)) check_output_path(output[[k]], if (length(output) > 1) sprintf("%s[%d]", arg, k) else arg)
  path.expand(output)
}

check_raw_layout <- function(raw, arg) {
  if (is.null(raw)) return(NULL)
  known <- c("width", "height", "bits", "byte_order", "signed", "header", "padding")
  if (!is.list(raw) || is.null(names(raw)) || !all(names(raw) %in% known) ||
      is.null(raw$width) || is.null(raw$height)) {
    stop_arg("`", arg, "` must be NULL or a list with `width`, `height` and optionally ",
             "`bits`, `byte_order`, `signed`, `header`, `padding`, not ", describe_value(raw), ".")
  }
  whole <- function(x, name, low) {
    if (!is.numeric(x) || length(x) != 1 || is.na(x) || x != trunc(x) || x < low || x > 2^52) {
      stop_arg("`", arg, "$", name, "` must be a whole number of at least ", low, ", not ",
               describe_value(x), ".")
    }
    as.double(x)
  }
  layout <- list(width = whole(raw$width, "width", 1), height = whole(raw$height, "height", 1),
                 bits = raw$bits %||% 16, byte_order = raw$byte_order %||% "little",
                 signed = raw$signed %||% FALSE, header = whole(raw$header %||% 0, "header", 0),
                 padding = whole(raw$padding %||% 0, "padding", 0))
  if (!identical(as.double(layout$bits), 8) && !identical(as.double(layout$bits), 16)) {
    stop_arg("`", arg, "$bits` must be 8 or 16, not ", describe_value(layout$bits), ".")
  }
  check_choice(layout$byte_order, c("little", "big"), paste0(arg, "$byte_order"))
  check_flag(layout$signed, paste0(arg, "$signed"))
  layout$big_endian <- layout$byte_order == "big"
  layout
}

# What kest_import() passes on to kest_open() for each archive: named
# arguments that kest_open() takes, other than those the source decides.
check_open_args <- function(args, arg) {
  given <- names(args) %||% rep("", length(args))
  if (!all(nzchar(given))) stop_arg("`", arg, "` must be named arguments of kest_open().")
  taken <- setdiff(names(formals(kest_open)), c("path", "width", "height", "fps", "fixity", "signed", "overwrite"))
  unknown <- setdiff(given, taken)
  if (length(unknown)) {
    stop_arg("`", arg, "` takes these arguments of kest_open(): ", paste0("`", taken, "`", collapse = ", "),
             "; not `", unknown[[1]], "`.")
  }
  args
}

check_batch_bytes <- function(x, arg) {
  if (!is.numeric(x) || length(x) != 1 || is.na(x) || x < 1) {
    stop_arg("`", arg, "` must be a positive number of bytes, not ", describe_value(x), ".")
  }
  invisible(x)
}

# --- One source into one archive ----------------------------------------------

# Converts one source; returns its row of the result, never an error (a
# failure's condition rides along as the attribute "condition").
import_one <- function(source, output, options, progress = FALSE) {
  started <- proc.time()[["elapsed"]]
  bytes_in <- NA_real_
  row <- function(status, frames = NA_real_, error = "", condition = NULL) {
    bytes_out <- if (status == "failed") NA_real_ else file.size(output)
    out <- data.frame(input = source[[1]], output = output, frames = as.double(frames),
                      bytes_in = bytes_in, bytes_out = bytes_out, ratio = bytes_in / bytes_out,
                      seconds = proc.time()[["elapsed"]] - started, status = status, error = error,
                      stringsAsFactors = FALSE)
    attr(out, "condition") <- condition
    out
  }
  tryCatch({
    bytes_in <- sum(file.size(source_files(source)))
    if (!options$overwrite && archive_verifies(output)) {
      return(row("skipped", kest_info(output)$frames))
    }
    frames <- convert_source(source, output, options, progress)
    row("converted", frames)
  }, error = function(e) row("failed", error = conditionMessage(e), condition = e))
}

# TRUE when `path` is a finished archive whose slices are all intact.
archive_verifies <- function(path) {
  if (!file.exists(path)) return(FALSE)
  tryCatch(isTRUE(kest_info(path)$complete) && all(kest_verify(path)$ok), error = function(e) FALSE)
}

# The files a source reads: a folder's TIFF files in natural order, or the
# files given.
source_files <- function(source) {
  if (length(source) == 1 && dir.exists(source)) {
    files <- list.files(source, pattern = "\\.(tiff?|btf|tf8)$", ignore.case = TRUE, full.names = TRUE)
    if (!length(files)) {
      stop_kest("unsupported", "the folder \"", source, "\" holds no TIFF files (.tif, .tiff).")
    }
    return(files[natural_order(basename(files))])
  }
  source
}

# Orders names as people count: the numbers within them by value, so that
# "img2" comes before "img10".
natural_order <- function(names) {
  key <- gsub("([0-9]+)", "\\1", names)
  padded <- vapply(regmatches(key, gregexpr("[0-9]+|[^0-9]+", key)), function(parts) {
    digits <- grepl("^[0-9]+$", parts)
    parts[digits] <- formatC(sub("^0+(?=.)", "", parts[digits], perl = TRUE), width = 20, flag = "0")
    paste(parts, collapse = "")
  }, "")
  order(tolower(padded), names)
}

# The kind of reader a file needs, from `raw` or its extension.
source_kind <- function(file, raw) {
  if (!is.null(raw)) return("raw")
  if (grepl("\\.nii(\\.gz)?$", file, ignore.case = TRUE)) return("nifti")
  if (grepl("\\.(tiff?|btf|tf8)$", file, ignore.case = TRUE)) return("tiff")
  stop_kest("unsupported", "\"", file, "\" is neither a TIFF (.tif, .tiff) nor a NIfTI file (.nii, .nii.gz); ",
           "give `raw` for a raw camera file.")
}

open_source <- function(file, raw) {
  kind <- source_kind(file, raw)
  opened <- with_plain_errors(.Call("R_kest_source_open", kind, file, raw, PACKAGE = "KEST"))
  opened$kind <- kind
  opened$file <- file
  opened
}

close_source <- function(opened) {
  .Call("R_kest_source_close", opened$source, PACKAGE = "KEST")
  invisible(NULL)
}

# Streams every frame of the source's files into a new archive at a
# temporary path beside `output`, which becomes `output` once it is
# finished. Returns the number of frames.
convert_source <- function(source, output, options, progress = FALSE) {
  files <- source_files(source)
  first <- open_source(files[[1]], options$raw)
  on.exit(close_source(first), add = TRUE)
  described <- describe_source(first)
  fps <- options$fps %||% described$fps %||% 25
  open_args <- options$open_args
  open_args$metadata <- merge_metadata(described$metadata, open_args$metadata)
  open_args$attachment <- c(described$attachments, as_attachment_list(open_args$attachment))
  if (!length(open_args$attachment)) open_args$attachment <- NULL
  open_args$threads <- open_args$threads %||% getOption("kest.threads", 1L)  # kest_open()'s default

  # A single file tells how many frames the stream will hold, as kest_save()
  # does, so that effort 3 may hold the states of a small volume it learned
  # whole fixed.
  temporary <- temporary_path(output)
  archive <- do.call(open_archive, c(list(temporary, width = first$width, height = first$height,
                                          fps = fps, fixity = options$fixity, signed = first$signed,
                                          stream_frames = if (length(files) == 1) first$frames else 0),
                                     open_args))
  finished <- FALSE
  on.exit(if (!finished) {
    kest_abort(archive)
    unlink(c(temporary, paste0(temporary, ".framemd5")))
  }, add = TRUE, after = FALSE)

  bar <- if (progress) cli::cli_progress_bar("Importing frames", total = NA) else NULL
  for (k in seq_along(files)) {
    opened <- if (k == 1) first else open_source(files[[k]], options$raw)
    check_same_frames(opened, first)
    stream_frames(opened, archive, options$batch_bytes, bar)
    if (k > 1) close_source(opened)
  }
  frames <- kest_close(archive)
  place_output(temporary, output, options$fixity)
  finished <- TRUE
  frames
}

# Every file of a sequence holds frames of the first one's size and kind.
check_same_frames <- function(opened, first) {
  if (opened$width != first$width || opened$height != first$height || opened$signed != first$signed) {
    close_source(opened)
    stop_kest("unsupported", "\"", opened$file, "\" holds ", opened$width, " x ", opened$height,
             if (opened$signed) " signed", " frames, but \"", first$file, "\" ", first$width, " x ",
             first$height, if (first$signed) " signed", " ones; the files of one sequence must match.")
  }
}

# Writes the frames of one open source into the archive a batch at a time,
# each read into a buffer the source keeps and written from there.
stream_frames <- function(opened, archive, batch_bytes, bar = NULL) {
  per_batch <- max(1, floor(batch_bytes / (2 * opened$width * opened$height)))
  done <- 0
  while (done < opened$frames) {
    count <- min(per_batch, opened$frames - done)
    record_write(archive, function() {
      .Call("R_kest_source_write", opened$source, archive$session, done, count, archive$offset, PACKAGE = "KEST")
    })
    done <- done + count
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = archive$frames)
  }
  invisible(done)
}

# Puts the finished archive, and its manifest, at `output`.
place_output <- function(temporary, output, fixity) {
  if (!file.rename(temporary, output)) {
    stop_kest("io", "the finished archive could not be renamed to \"", output, "\".")
  }
  if (fixity && !file.rename(paste0(temporary, ".framemd5"), paste0(output, ".framemd5"))) {
    stop_kest("io", "the archive is at \"", output, "\", but its manifest could not be renamed to \"",
             output, ".framemd5\".")
  }
  invisible(output)
}

# The caller's metadata over the source's: entries of the same name are the
# caller's.
merge_metadata <- function(from_source, given) {
  if (is.null(given)) return(if (length(from_source)) from_source else NULL)
  from_source <- from_source[setdiff(names(from_source), names(given))]
  c(from_source, given)
}

as_attachment_list <- function(attachment) {
  if (is.null(attachment)) return(list())
  if (is.character(attachment) || is_record_form(attachment) ||
      (is.raw(attachment))) return(list(attachment))
  attachment
}

# --- What a source says about its data ------------------------------------------

# The archive's metadata, attachments and frame rate from an open source.
describe_source <- function(opened) {
  switch(opened$kind,
    tiff = describe_tiff(opened$tags),
    nifti = describe_nifti(opened$tags),
    raw = list(metadata = NULL, attachments = list(), fps = NULL))
}

resolution_units <- c("none", "inch", "centimeter")

describe_tiff <- function(tags) {
  metadata <- list()
  attachments <- list()
  description <- tags$description
  is_ome <- grepl("<OME[ >]", description)
  if (nzchar(description) && !is_ome) {
    if (nchar(description, type = "bytes") <= 60000) {
      metadata$tiff_description <- description
    } else {
      attachments <- c(attachments, list(list(name = "tiff-description.txt", mime = "text/plain",
                                              data = charToRaw(description))))
    }
  }
  if (tags$x_resolution > 0 && tags$y_resolution > 0) {
    metadata$tiff_resolution <- c(tags$x_resolution, tags$y_resolution)
    unit <- tags$resolution_unit
    metadata$tiff_resolution_unit <- if (unit %in% 1:3) resolution_units[[unit]] else "inch"
  }
  if (nzchar(tags$software)) metadata$tiff_software <- tags$software
  calibration <- if (is_ome) {
    attachments <- c(attachments, list(list(name = "ome.xml", mime = "application/xml",
                                            data = charToRaw(enc2utf8(description)))))
    ome_calibration(description)
  } else if (startsWith(description, "ImageJ=")) {
    imagej_calibration(description, tags)
  } else {
    list()
  }
  metadata <- c(metadata, calibration)
  fps <- if (!is.null(calibration$frame_interval) && calibration$frame_interval > 0) {
    1 / calibration$frame_interval
  }
  if (!is.null(fps) && (fps < 1e-9 || fps > 1e9)) fps <- NULL
  list(metadata = metadata, attachments = attachments, fps = fps)
}

# The key=value lines of ImageJ's description, as a named character vector.
imagej_fields <- function(description) {
  lines <- strsplit(description, "\n", fixed = TRUE)[[1]]
  lines <- lines[grepl("=", lines, fixed = TRUE)]
  stats::setNames(sub("^[^=]*=", "", lines), sub("=.*$", "", lines))
}

# ImageJ keeps the pixel size as the resolution (pixels per `unit`), the
# rest in its description.
imagej_calibration <- function(description, tags) {
  fields <- imagej_fields(description)
  number <- function(key) {
    value <- suppressWarnings(as.numeric(fields[key]))
    if (length(value) == 1 && !is.na(value) && is.finite(value)) value else NULL
  }
  out <- list()
  unit <- fields["unit"]
  if (!is.na(unit) && tags$x_resolution > 0 && tags$y_resolution > 0) {
    out$pixel_size <- c(1 / tags$x_resolution, 1 / tags$y_resolution)
    out$pixel_unit <- if (unit == "\\u00B5m") "micron" else unname(unit)
  }
  if (!is.null(number("spacing"))) out$slice_spacing <- number("spacing")
  if (!is.null(number("finterval"))) out$frame_interval <- number("finterval")
  dims <- vapply(c("channels", "slices", "frames"), function(key) number(key) %||% 1, 1)
  if (any(dims > 1)) out$hyperstack_dims <- as.integer(dims)
  out
}

# OME-XML's physical sizes, time increment, channel names and layout, read
# with xml2 (when it is installed).
ome_calibration <- function(xml) {
  if (!requireNamespace("xml2", quietly = TRUE)) return(list())
  document <- tryCatch(xml2::read_xml(xml), error = function(e) NULL)
  if (is.null(document)) return(list())
  pixels <- xml2::xml_find_first(document, "//*[local-name()='Image']/*[local-name()='Pixels']")
  if (inherits(pixels, "xml_missing")) return(list())
  attribute <- function(name) {
    value <- xml2::xml_attr(pixels, name)
    if (is.na(value)) NULL else value
  }
  number <- function(name) {
    value <- suppressWarnings(as.numeric(attribute(name)))
    if (length(value) == 1 && !is.na(value)) value else NULL
  }
  out <- list()
  if (!is.null(number("PhysicalSizeX")) && !is.null(number("PhysicalSizeY"))) {
    out$pixel_size <- c(number("PhysicalSizeX"), number("PhysicalSizeY"))
    out$pixel_unit <- attribute("PhysicalSizeXUnit") %||% "\u00b5m"
  }
  if (!is.null(number("PhysicalSizeZ"))) out$slice_spacing <- number("PhysicalSizeZ")
  if (!is.null(number("TimeIncrement"))) out$frame_interval <- number("TimeIncrement")
  dims <- c(number("SizeC") %||% 1, number("SizeZ") %||% 1, number("SizeT") %||% 1)
  if (any(dims > 1)) out$hyperstack_dims <- as.integer(dims)
  if (!is.null(attribute("DimensionOrder"))) out$dimension_order <- attribute("DimensionOrder")
  channels <- xml2::xml_attr(xml2::xml_find_all(pixels, "./*[local-name()='Channel']"), "Name")
  if (length(channels) && !anyNA(channels)) out$channel_names <- channels
  out
}

# NIfTI's unit codes (xyzt_units) and their names.
nifti_unit_names <- c(`1` = "m", `2` = "mm", `3` = "micron", `8` = "s", `16` = "ms", `24` = "us",
                      `32` = "Hz", `40` = "ppm", `48` = "rad/s")

describe_nifti <- function(tags) {
  ndim <- length(tags$dim)
  unit_name <- function(code) if (as.character(code) %in% names(nifti_unit_names)) nifti_unit_names[[as.character(code)]] else "unknown"
  metadata <- list(
    nifti_version = tags$version, nifti_datatype = tags$datatype, nifti_dim = tags$dim,
    pixdim = tags$pixdim[1 + seq_len(ndim)],
    nifti_units = c(unit_name(tags$xyz_units), unit_name(tags$time_units)),
    nifti_qform_code = tags$qform_code, nifti_sform_code = tags$sform_code,
    nifti_quatern = tags$quatern, nifti_qfac = if (tags$pixdim[[1]] < 0) -1 else 1,
    nifti_affine = tags$sform, nifti_toffset = tags$toffset, nifti_intent_code = tags$intent_code)
  if (tags$scl_slope != 0) {
    metadata$nifti_scl_slope <- tags$scl_slope
    metadata$nifti_scl_inter <- tags$scl_inter
  }
  if (nzchar(tags$descrip)) metadata$nifti_descrip <- tags$descrip
  attachments <- if (length(tags$header_bytes)) {
    list(list(name = "nifti-header.bin", mime = "application/octet-stream", data = tags$header_bytes))
  } else {
    list()
  }
  list(metadata = metadata, attachments = attachments, fps = NULL)
}

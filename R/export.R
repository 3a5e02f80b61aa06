#' Write an archive back out as a TIFF stack or a NIfTI volume
#'
#' Decodes the archive's frames a batch at a time and writes them into a
#' multi-page TIFF file that ImageJ, Fiji and `tiff::readTIFF()` open, or
#' into a NIfTI volume, so that memory holds a batch of frames whatever the
#' archive's length.
#'
#' A TIFF stack has one uncompressed 16-bit page a frame (signed samples as
#' signed 16-bit), and is a BigTIFF when it would pass 4 GB. Its first page
#' carries ImageJ's description: the number of images, the hyperstack's
#' channels, slices and frames (from the archive's `hyperstack_dims`, when
#' they fit the frames written), the `pixel_unit`, the `slice_spacing` and
#' the frame interval (`frame_interval`, else one frame at the archive's
#' rate); every page carries the resolution, `1 / pixel_size` pixels per
#' unit (else the `tiff_resolution` an imported TIFF had). See
#' [kest_import()] for these metadata entries.
#'
#' A NIfTI volume takes its dims, voxel sizes, units, transforms, scaling
#' and description from the metadata that [kest_import()] keeps of a NIfTI
#' source (`nifti_dim`, `pixdim`, ...); an archive without them becomes a
#' volume `[height, width, frames]`. Voxels are UINT16, or INT16 for a
#' signed archive. The file is NIfTI-1, or NIfTI-2 when the source was
#' (`nifti_version`) or a dim passes NIfTI-1's 32767.
#'
#' The file is written into a temporary file beside `output` and given its
#' name once it is finished; on failure nothing is left at `output`.
#'
#' @param path Path of the archive.
#' @param output Path of the file to write: `.tif` or `.tiff` for TIFF,
#'   `.nii` or `.nii.gz` for NIfTI (or say so in `format`).
#' @param frames `NULL` for all frames, or the 1-based numbers of the frames
#'   to write, in order.
#' @param format `NULL` to choose from the extension of `output`, or
#'   `"tiff"` or `"nifti"`.
#' @param overwrite `FALSE` (the default) refuses an `output` that exists.
#' @param big_tiff `NA` (the default) writes a BigTIFF only when the stack
#'   would pass 4 GB; `TRUE` or `FALSE` to say so.
#' @param progress Show a progress bar.
#' @param batch_bytes About how many bytes of frames are decoded at a time.
#' @param threads The number of threads that decode frames, as for
#'   [kest_read()]; 1 (the default) starts no thread.
#' @return `output`, invisibly.
#' @seealso [kest_import()], [kest_read()].
#' @examples
#' frames <- array(sample(0:65535, 24 * 32 * 4, replace = TRUE), c(24, 32, 4))
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, fps = 2, progress = FALSE,
#'           metadata = list(pixel_size = c(0.5, 0.5), pixel_unit = "micron"))
#' stack <- tempfile(fileext = ".tif")
#' kest_export(path, stack, progress = FALSE)
#' if (requireNamespace("tiff", quietly = TRUE)) {
#'   back <- tiff::readTIFF(stack, all = TRUE, as.is = TRUE)
#'   identical(back[[4]], frames[, , 4])
#' }
#' unlink(c(path, paste0(path, ".framemd5"), stack))
#' @export
kest_export <- function(path, output, frames = NULL, format = NULL, overwrite = FALSE,
                        big_tiff = NA, progress = interactive(), batch_bytes = 32 * 1024^2,
                        threads = getOption("kest.threads", 1L)) {
  path <- check_input_path(path, "path")
  output <- check_output_path(output, "output")
  format <- export_format(output, format, "format")
  check_overwrite(output, overwrite, "output")
  frames <- check_frame_numbers(frames, "frames")
  if (!is.logical(big_tiff) || length(big_tiff) != 1) {
    stop_arg("`big_tiff` must be NA, TRUE or FALSE, not ", describe_value(big_tiff), ".")
  }
  check_flag(progress, "progress")
  check_batch_bytes(batch_bytes, "batch_bytes")
  threads <- check_threads(threads, "threads")
  info <- kest_info(path)
  if (is.null(frames)) frames <- seq_len(info$frames)
  past <- frames[frames > info$frames]
  if (length(past)) {
    stop_arg("`frames` asks for frame ", past[[1]], ", but \"", path, "\" holds ", info$frames, ".")
  }
  layout <- switch(format,
    tiff = tiff_layout(info, length(frames), big_tiff),
    nifti = nifti_layout(info, length(frames)))

  temporary <- sub("(\\.nii)?(\\.gz)?$", "", temporary_path(output))
  temporary <- paste0(temporary, switch(format, tiff = ".tif",
                                        nifti = if (grepl("\\.gz$", output, ignore.case = TRUE)) ".nii.gz" else ".nii"))
  sink <- with_plain_errors(.Call("R_kest_sink_open", format, temporary, layout, PACKAGE = "KEST"))
  finished <- FALSE
  on.exit(if (!finished) {
    .Call("R_kest_sink_close", sink, PACKAGE = "KEST")
    unlink(temporary)
  }, add = TRUE)
  bar <- if (progress) cli::cli_progress_bar("Exporting frames", total = length(frames)) else NULL
  per_batch <- max(1, floor(batch_bytes / (2 * info$width * info$height)))
  for (start in seq(1, length(frames), by = per_batch)) {
    batch <- frames[start:min(length(frames), start + per_batch - 1)]
    with_plain_errors(.Call("R_kest_sink_write_archive", sink, path, as.integer(batch), threads, PACKAGE = "KEST"))
    if (!is.null(bar)) cli::cli_progress_update(id = bar, set = start + length(batch) - 1)
  }
  with_plain_errors(.Call("R_kest_sink_finish", sink, PACKAGE = "KEST"))
  if (!file.rename(temporary, output)) {
    stop_kest("io", "the finished file could not be renamed to \"", output, "\".")
  }
  finished <- TRUE
  invisible(output)
}

export_format <- function(output, format, arg) {
  if (!is.null(format)) return(check_choice(format, c("tiff", "nifti"), arg))
  if (grepl("\\.(tiff?|btf|tf8)$", output, ignore.case = TRUE)) return("tiff")
  if (grepl("\\.nii(\\.gz)?$", output, ignore.case = TRUE)) return("nifti")
  stop_arg("`output` must end in .tif, .tiff, .nii or .nii.gz, or `", arg,
           "` must say \"tiff\" or \"nifti\"; \"", output, "\" does neither.")
}

# The description and resolution ImageJ reads a stack's calibration from.
tiff_layout <- function(info, n, big_tiff) {
  metadata <- info$metadata
  bytes <- 2 * info$width * info$height * n
  layout <- list(width = info$width, height = info$height, pages = n, signed = info$signed,
                 big_tiff = if (is.na(big_tiff)) bytes + 1024 * n > 2^32 - 2^24 else big_tiff,
                 description = imagej_description(metadata, n, info$fps), software = "KEST",
                 x_resolution = 0, y_resolution = 0, resolution_unit = 1)
  size <- metadata$pixel_size
  if (is.numeric(size) && length(size) >= 2 && all(size[1:2] > 0)) {
    layout$x_resolution <- 1 / size[[1]]
    layout$y_resolution <- 1 / size[[2]]
  } else if (is.numeric(metadata$tiff_resolution) && length(metadata$tiff_resolution) == 2) {
    layout$x_resolution <- metadata$tiff_resolution[[1]]
    layout$y_resolution <- metadata$tiff_resolution[[2]]
    unit <- match(metadata$tiff_resolution_unit %||% "inch", resolution_units)
    layout$resolution_unit <- if (is.na(unit)) 2L else unit
  }
  layout
}

# ImageJ's description of a stack of `n` images: a hyperstack when the
# archive's hyperstack_dims (channels, slices, frames) fill the `n` pages.
imagej_description <- function(metadata, n, fps) {
  dims <- metadata$hyperstack_dims
  lines <- c("ImageJ=1.11a", paste0("images=", n))
  if (is.numeric(dims) && length(dims) == 3 && prod(dims) == n) {
    if (dims[[1]] > 1) lines <- c(lines, paste0("channels=", dims[[1]]))
    if (dims[[2]] > 1) lines <- c(lines, paste0("slices=", dims[[2]]))
    if (dims[[3]] > 1) lines <- c(lines, paste0("frames=", dims[[3]]))
    if (sum(dims > 1) > 1) lines <- c(lines, "hyperstack=true")
  } else if (n > 1) {
    lines <- c(lines, paste0("slices=", n))
  }
  if (is.character(metadata$pixel_unit) && length(metadata$pixel_unit) == 1) {
    lines <- c(lines, paste0("unit=", metadata$pixel_unit))
  }
  if (is.numeric(metadata$slice_spacing) && length(metadata$slice_spacing) == 1) {
    lines <- c(lines, paste0("spacing=", exact_number_text(metadata$slice_spacing)))
  }
  interval <- metadata$frame_interval
  if (!(is.numeric(interval) && length(interval) == 1)) interval <- 1 / fps
  lines <- c(lines, paste0("finterval=", exact_number_text(interval)), "loop=false")
  paste0(paste(lines, collapse = "\n"), "\n")
}

# NIfTI's header fields from the archive's metadata, or a plain volume
# [height, width, n].
nifti_layout <- function(info, n) {
  metadata <- info$metadata
  number <- function(name, default, length = 1) {
    value <- metadata[[name]]
    if (is.numeric(value) && length(value) == length && !anyNA(value)) as.double(value) else default
  }
  dims <- number("nifti_dim", NULL, length(metadata$nifti_dim))
  fits <- length(dims) >= 2 && length(dims) <= 7 && dims[[1]] == info$height &&
    dims[[2]] == info$width && prod(dims[-(1:2)]) == n
  if (!fits) dims <- c(info$height, info$width, if (n > 1) n)
  ndim <- length(dims)
  pixdim <- c(number("nifti_qfac", 1), rep(1, 7))
  given <- metadata$pixdim
  if (fits && is.numeric(given) && length(given) == ndim) pixdim[1 + seq_len(ndim)] <- given
  unit_code <- function(name) {
    code <- names(nifti_unit_names)[match(name, nifti_unit_names)]
    if (length(code) == 1 && !is.na(code)) as.integer(code) else 0L
  }
  units <- metadata$nifti_units
  list(version = if (identical(number("nifti_version", 1), 2)) 2 else 1, datatype = if (info$signed) 4 else 512,
       dim = c(ndim, dims, rep(1, 7 - ndim)), pixdim = pixdim,
       xyz_units = if (is.character(units)) unit_code(units[[1]]) else 0L,
       time_units = if (is.character(units) && length(units) > 1) unit_code(units[[2]]) else 0L,
       qform_code = number("nifti_qform_code", 0), sform_code = number("nifti_sform_code", 0),
       quatern = number("nifti_quatern", rep(0, 6), 6), sform = number("nifti_affine", rep(0, 12), 12),
       scl_slope = number("nifti_scl_slope", 0), scl_inter = number("nifti_scl_inter", 0),
       toffset = number("nifti_toffset", 0), intent_code = number("nifti_intent_code", 0),
       descrip = if (is.character(metadata$nifti_descrip)) metadata$nifti_descrip else "")
}

# The arrays that R's image readers return, taken as frames: ijtiff's
# ijtiff_img, RNifti's niftiImage, oro.nifti's nifti (S4), EBImage's Image
# (S4), and the plain arrays of tiff::readTIFF(info = TRUE) with their
# attributes. Each is an integer or double array underneath, with a class
# and attributes on top.
#
# The class and attributes are taken off without copying the samples: R
# changes the attributes of a large vector that is shared by wrapping it
# (an ALTREP wrapper that points at the same samples), and the routines
# that write frames read the samples through that wrapper. What the
# attributes say about the data (pixel size, resolution, NIfTI's voxel
# sizes, units, transforms and scaling) becomes metadata; what KEST does
# not keep is named in a warning rather than dropped without a word.

# Attributes that describe how a reader stored the samples, which the
# samples and their dim say again: dropped without a warning.
storage_attributes <- c(
  # ijtiff_img and tiff::readTIFF(info = TRUE)
  "width", "length", "bits_per_sample", "samples_per_pixel", "sample_format", "planar_config",
  "rows_per_strip", "compression", "color_space", "bits.per.sample", "samples.per.pixel",
  "sample.format", "planar.config", "rows.per.strip", "color.space", "orientation",
  # RNifti: its cached C image, which the array's samples replace
  ".nifti_image_ptr",
  # oro.nifti's slots for the file's layout
  "sizeof_hdr", "data_type", "db_name", "extents", "session_error", "regular", "dim_info", "dim_",
  "datatype", "bitpix", "vox_offset", "magic", "extender", "glmax", "glmin", "reoriented",
  "vox_units", "cal_units", "aux_file", "slice_code", "slice_start", "slice_end",
  "slice_duration", "intent_p1", "intent_p2", "intent_p3", "intent_name", "cal_min", "cal_max",
  "qfac", ".Data",
  # EBImage: grayscale (colour is refused)
  "colormode"
)

# The frames of `x` as a plain array, and the metadata its class and
# attributes carry: list(frames, metadata, dropped). `frames` shares its
# samples with `x` (for a double array scaled from stored integers, as
# NIfTI readers give with scl_slope, it is the stored integers instead).
# Attributes that are neither kept nor storage details are named in one
# warning of class kest_warning_dropped.
plain_frames <- function(x, arg) {
  if (is.list(x) && !is.object(x)) return(plain_frame_list(x, arg))
  if (methods::is(x, "Image") && identical(as.integer(attr(x, "colormode")), 2L)) {
    stop_kest("unsupported", "`", arg, "` is a colour EBImage Image; KEST keeps grayscale frames. Take one ",
             "channel (EBImage::channel(x, \"gray\")) or save each channel as an archive.")
  }
  given <- attributes(x)
  kept <- given[intersect(c("dim", "dimnames"), names(given))]
  metadata <- attribute_metadata(given, x)
  scaled <- nifti_scaling(given, x)
  # Scaled voxels with fractions are what a reader made of stored integers;
  # whole ones may be the stored integers themselves, and then the scaling
  # is not applied here but named as dropped.
  unscale <- !is.null(scaled) && any(x != trunc(x), na.rm = TRUE)
  used <- c(attr(metadata, "used"), if (is.null(scaled) || unscale) c("scl_slope", "scl_inter"))
  dropped <- setdiff(names(given), c("dim", "dimnames", "class", "names", storage_attributes, used))
  attr(metadata, "used") <- NULL
  frames <- x
  if (unscale) {
    frames <- unscaled_samples(x, scaled, arg)
    metadata$nifti_scl_slope <- scaled$slope
    metadata$nifti_scl_inter <- scaled$inter
  }
  if (length(attributes(frames)) != length(kept) || is.object(frames) || isS4(frames)) {
    attributes(frames) <- kept
    if (isS4(frames)) frames <- asS3(frames)
  }
  warn_dropped(dropped, arg)
  list(frames = frames, metadata = metadata, dropped = dropped)
}

# A list of matrices (tiff::readTIFF(all = TRUE)): the first matrix's
# attributes give the metadata; the list is written as it is.
plain_frame_list <- function(x, arg) {
  first <- if (length(x)) attributes(x[[1]]) else NULL
  metadata <- attribute_metadata(first, NULL)
  dropped <- setdiff(names(first), c("dim", "dimnames", "names", storage_attributes, attr(metadata, "used")))
  attr(metadata, "used") <- NULL
  warn_dropped(dropped, paste0(arg, "[[1]]"))
  list(frames = x, metadata = metadata, dropped = dropped)
}

warn_dropped <- function(dropped, arg) {
  if (!length(dropped)) return(invisible())
  warning(warning_condition(
    paste0("`", arg, "` carries attributes that the archive does not keep: ",
           paste0("\"", dropped, "\"", collapse = ", "),
           ". Give what should be kept in `metadata`."),
    class = c("kest_warning_dropped", "kest_warning")))
}

# The metadata that attributes carry, with the attribute names it came from
# as the attribute "used".
attribute_metadata <- function(given, x) {
  out <- list()
  used <- character()
  take <- function(names) used <<- c(used, intersect(names, names(given)))
  number <- function(...) {
    for (name in c(...)) {
      value <- given[[name]]
      if (is.numeric(value) && length(value) >= 1 && !anyNA(value)) return(as.double(value))
    }
    NULL
  }
  text <- function(...) {
    for (name in c(...)) {
      value <- given[[name]]
      if (is.character(value) && length(value) == 1 && !is.na(value)) return(value)
    }
    NULL
  }
  # TIFF tags (ijtiff: x_resolution; tiff::readTIFF: x.resolution).
  x_resolution <- number("x_resolution", "x.resolution")
  y_resolution <- number("y_resolution", "y.resolution")
  unit <- text("resolution_unit", "resolution.unit")
  description <- text("description", "ImageDescription")
  take(c("x_resolution", "x.resolution", "y_resolution", "y.resolution", "resolution_unit",
         "resolution.unit", "description", "ImageDescription", "software"))
  if (!is.null(x_resolution) && !is.null(y_resolution)) {
    out$tiff_resolution <- c(x_resolution[[1]], y_resolution[[1]])
    out$tiff_resolution_unit <- if (is.null(unit)) "inch" else switch(unit, cm = , centimetre = , centimeter = "centimeter",
                                                                       none = "none", unit)
  }
  if (!is.null(description)) {
    out$tiff_description <- description
    if (startsWith(description, "ImageJ=")) {
      tags <- list(x_resolution = x_resolution %||% 0, y_resolution = y_resolution %||% 0)
      out <- c(out, imagej_calibration(description, tags))
    }
  }
  if (!is.null(text("software"))) out$tiff_software <- text("software")
  if (inherits(x, "ijtiff_img") && length(dim(x)) == 4 && dim(x)[[3]] > 1 && is.null(out$hyperstack_dims)) {
    out$hyperstack_dims <- as.integer(c(dim(x)[[3]], 1, dim(x)[[4]]))
  }
  # NIfTI (RNifti: pixdim, pixunits; oro.nifti: pixdim of 8, xyzt_units, ...).
  out <- c(out, nifti_attribute_metadata(given, x))
  take(c("pixdim", "pixunits", "xyzt_units", "qform_code", "sform_code", "quatern_b", "quatern_c",
         "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z", "srow_x", "srow_y", "srow_z",
         "descrip", "toffset", "intent_code"))
  attr(out, "used") <- used
  out
}

nifti_attribute_metadata <- function(given, x) {
  out <- list()
  pixdim <- given$pixdim
  if (!is.numeric(pixdim)) return(out)
  ndim <- length(dim(x))
  # oro.nifti keeps all 8 (pixdim[1] is qfac); RNifti the voxel sizes only.
  if (length(pixdim) == 8) {
    out$nifti_qfac <- if (pixdim[[1]] < 0) -1 else 1
    pixdim <- pixdim[1 + seq_len(ndim)]
  }
  out$pixdim <- as.double(pixdim)
  if (is.character(given$pixunits)) out$nifti_units <- given$pixunits
  if (is.numeric(given$xyzt_units)) {
    code <- as.integer(given$xyzt_units)
    name <- function(k) if (as.character(k) %in% names(nifti_unit_names)) nifti_unit_names[[as.character(k)]] else "unknown"
    out$nifti_units <- c(name(bitwAnd(code, 7L)), name(bitwAnd(code, 56L)))
  }
  for (code in c("qform_code", "sform_code", "intent_code")) {
    if (is.numeric(given[[code]])) out[[paste0("nifti_", code)]] <- as.integer(given[[code]])
  }
  quatern <- unlist(given[c("quatern_b", "quatern_c", "quatern_d", "qoffset_x", "qoffset_y", "qoffset_z")])
  if (length(quatern) == 6) out$nifti_quatern <- as.double(quatern)
  rows <- unlist(given[c("srow_x", "srow_y", "srow_z")])
  if (length(rows) == 12) out$nifti_affine <- as.double(rows)
  if (is.character(given$descrip) && length(given$descrip) == 1 && nzchar(given$descrip)) {
    out$nifti_descrip <- given$descrip
  }
  if (is.numeric(given$toffset)) out$nifti_toffset <- as.double(given$toffset)
  out
}

# NIfTI's scaling of a double array, list(slope, inter), when the reader
# applied a slope other than 1 or an intercept other than 0 (oro.nifti's
# scl_slope and scl_inter; RNifti's header fields, which its `$` method
# gives while RNifti is loaded, as it is wherever its images are made);
# NULL else.
nifti_scaling <- function(given, x) {
  if (!is.double(x)) return(NULL)
  slope <- given$scl_slope
  inter <- given$scl_inter
  if (is.null(slope) && inherits(x, "niftiImage")) {
    slope <- tryCatch(x$scl_slope, error = function(e) NULL)
    inter <- tryCatch(x$scl_inter, error = function(e) NULL)
  }
  if (!is.numeric(slope) || length(slope) != 1 || is.na(slope) || slope == 0) return(NULL)
  inter <- if (is.numeric(inter) && length(inter) == 1 && !is.na(inter)) inter else 0
  if (slope == 1 && inter == 0) return(NULL)
  list(slope = as.double(slope), inter = as.double(inter))
}

# The stored integers behind scaled voxels: (x - inter) / slope, which must
# come out whole (to rounding) for every voxel. This is a new array: the
# scaled doubles are not the samples the file holds.
unscaled_samples <- function(x, scaled, arg) {
  stored <- (as.vector(x) - scaled$inter) / scaled$slope
  whole <- round(stored)
  if (any(abs(stored - whole) > 1e-6 * pmax(1, abs(whole)), na.rm = TRUE)) {
    stop_arg("`", arg, "` holds NIfTI voxels scaled by scl_slope = ", scaled$slope,
             " and scl_inter = ", scaled$inter, " that do not come from whole stored numbers; ",
             "import the file with kest_import() to keep the stored integers.")
  }
  array(whole, dim(x))
}

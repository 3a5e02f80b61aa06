# plain_frames(): the classed arrays of R's image readers, unwrapped without
# a copy, their calibration kept as metadata, other attributes named in a
# warning. The objects are built as each reader builds them (its class and
# attributes or slots), since the readers are not all packaged for Debian.

same_samples <- function(x, y) .Call("R_kest_same_samples", x, y, PACKAGE = "KEST")

test_that("readers' arrays come out plain, sharing their samples, calibration kept", {
  samples <- array(seq_len(8 * 6 * 4), c(8, 6, 4))
  setClass("oro_like_nifti", contains = "array",
           slots = c(pixdim = "numeric", xyzt_units = "numeric", srow_x = "numeric", srow_y = "numeric",
                     srow_z = "numeric", sform_code = "numeric", vox_offset = "numeric"),
           where = environment())
  setClass("ebimage_like", contains = "array", slots = c(colormode = "integer"), where = environment())
  cases <- list(
    ijtiff_img = list(
      x = structure(array(samples, c(8, 6, 2, 2)), class = c("ijtiff_img", "array"),
                    width = 6, length = 8, bits_per_sample = 16, x_resolution = 4, y_resolution = 2,
                    resolution_unit = "none",
                    description = "ImageJ=1.53t\nimages=4\nchannels=2\nframes=2\nunit=micron\nfinterval=0.5\n"),
      metadata = list(tiff_resolution = c(4, 2), tiff_resolution_unit = "none",
                      tiff_description = "ImageJ=1.53t\nimages=4\nchannels=2\nframes=2\nunit=micron\nfinterval=0.5\n",
                      pixel_size = c(0.25, 0.5), pixel_unit = "micron", frame_interval = 0.5,
                      hyperstack_dims = c(2L, 1L, 2L)),
      dropped = character()),
    niftiImage = list(
      x = structure(samples, class = c("niftiImage", "array"), .nifti_image_ptr = new.env(),
                    pixdim = c(0.5, 0.5, 2), pixunits = c("mm", "s"), note = "x"),
      metadata = list(pixdim = c(0.5, 0.5, 2), nifti_units = c("mm", "s")),
      dropped = "note"),
    oro_nifti = list(
      x = new("oro_like_nifti", samples, pixdim = c(-1, 0.5, 0.6, 2, 1, 1, 1, 1), xyzt_units = 10,
              srow_x = c(0.5, 0, 0, 1), srow_y = c(0, 0.6, 0, 2), srow_z = c(0, 0, 2, 3), sform_code = 2,
              vox_offset = 352),
      metadata = list(nifti_qfac = -1, pixdim = c(0.5, 0.6, 2), nifti_units = c("mm", "s"),
                      nifti_sform_code = 2L, nifti_affine = c(0.5, 0, 0, 1, 0, 0.6, 0, 2, 0, 0, 2, 3)),
      dropped = character()),
    ebimage = list(x = new("ebimage_like", samples, colormode = 0L), metadata = list(),
                   dropped = character()),
    readTIFF_info = list(
      x = structure(samples, bits.per.sample = 16L, x.resolution = 300, y.resolution = 300,
                    resolution.unit = "inch", color.space = "black is zero", pixel_size = 2),
      metadata = list(tiff_resolution = c(300, 300), tiff_resolution_unit = "inch"),
      dropped = "pixel_size"))
  for (name in names(cases)) {
    case <- cases[[name]]
    warned <- NULL
    plain <- withCallingHandlers(plain_frames(case$x, "frames"), kest_warning_dropped = function(w) {
      warned <<- conditionMessage(w)
      invokeRestart("muffleWarning")
    })
    expect_true(same_samples(case$x, plain$frames), info = name)
    expect_false(is.object(plain$frames) || isS4(plain$frames), info = name)
    expect_identical(names(attributes(plain$frames)), "dim", info = name)
    expect_equal(plain$metadata, case$metadata, info = name)
    expect_identical(plain$dropped, case$dropped, info = name)
    if (length(case$dropped)) expect_match(warned, paste0("\"", case$dropped, "\""), fixed = TRUE, info = name)
    else expect_null(warned, info = name)
  }

  # kest_save() takes the reader's array itself: the samples and the
  # calibration come back, and the caller's own metadata wins over it.
  path <- withr::local_tempfile(fileext = ".mkv")
  kest_save(cases$oro_nifti$x, path, metadata = list(nifti_qfac = 1, site = "B"), progress = FALSE)
  expect_identical(kest_read(path), samples)
  expected <- c(list(nifti_qfac = 1, site = "B"), cases$oro_nifti$metadata[-1])
  expect_equal(kest_info(path)$metadata[names(expected)], expected)
  expect_setequal(names(kest_info(path)$metadata), names(expected))
})

test_that("scaled NIfTI voxels go back to their stored integers, keeping slope and intercept", {
  setClass("oro_scaled", contains = "array", slots = c(scl_slope = "numeric", scl_inter = "numeric"),
           where = environment())
  stored <- array(c(-5:50, 32767L), c(19, 3, 1))
  scaled <- new("oro_scaled", stored * 0.25 + 10.5, scl_slope = 0.25, scl_inter = 10.5)
  plain <- plain_frames(scaled, "frames")
  expect_identical(plain$frames, array(as.double(stored), dim(stored)))
  expect_equal(plain$metadata[c("nifti_scl_slope", "nifti_scl_inter")],
               list(nifti_scl_slope = 0.25, nifti_scl_inter = 10.5))
  # RNifti's images give their header's fields through its `$` method,
  # registered while RNifti is loaded; a stand-in for it reads them here.
  registerS3method("$", "niftiImage", function(x, name) attr(x, "stand_in_header")[[name]])
  rnifti <- structure(stored * 0.25 + 10.5, class = c("niftiImage", "array"),
                      stand_in_header = list(scl_slope = 0.25, scl_inter = 10.5))
  plain <- suppressWarnings(plain_frames(rnifti, "frames"), classes = "kest_warning_dropped")
  expect_identical(plain$frames, array(as.double(stored), dim(stored)))
  expect_equal(plain$metadata[c("nifti_scl_slope", "nifti_scl_inter")],
               list(nifti_scl_slope = 0.25, nifti_scl_inter = 10.5))
  # Voxels that no whole stored number gives are refused.
  off <- new("oro_scaled", stored * 0.25 + 10.6, scl_slope = 0.3, scl_inter = 10.5)
  expect_error(plain_frames(off, "frames"), class = "kest_error_argument", regexp = "kest_import")
  # A colour EBImage Image is refused, not saved channel by channel.
  setClass("Image", contains = "array", slots = c(colormode = "integer"), where = environment())
  expect_error(plain_frames(new("Image", array(1, c(4, 4, 3)), colormode = 2L), "frames"),
               class = "kest_error_unsupported", regexp = "colour")
})

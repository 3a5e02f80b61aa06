# kest_import(): TIFF stacks of every storage, raw camera files and NIfTI
# volumes into archives, bit for bit, with what the source says about its
# data; fixtures written by independent writers (tifffile, nibabel, libtiff's
# tiffcp) and archives checked by ffmpeg.

test_that("TIFF stacks import bit for bit whatever their storage", {
  skip_if_not(nzchar(Sys.which("tiffcp")), "tiffcp (libtiff-tools) is not installed")
  folder <- test_folder()
  frames <- test_stack()
  base <- file.path(folder, "base.tif")
  run_python("tifffile", c("import numpy as np, tifffile", numpy_frames(frames, "a"),
                           sprintf("tifffile.imwrite(%s, a, photometric='minisblack')", deparse(base))))
  # tiffcp's options, and what tifffile must then see: compression, tiles,
  # BigTIFF, byte order. The 17 x 33 frames leave partial tiles and strips.
  variants <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
    name      options                       compression  tiled  big    order
    lzw       '-c lzw'                      LZW          False  False  <
    deflate   '-c zip:2'                    ADOBE_DEFLATE False False  <
    zstd      '-c zstd'                     ZSTD         False  False  <
    tiles     '-t -w 16 -l 16'              NONE         True   False  <
    bigtiff   '-8 -c lzw'                   LZW          False  True   <
    strips_be '-r 5 -B'                     NONE         False  False  >
    packbits  '-c packbits -t -w 32 -l 16'  PACKBITS     True   False  <
  ")
  for (k in seq_len(nrow(variants))) {
    v <- variants[k, ]
    file <- file.path(folder, paste0(v$name, ".tif"))
    status <- system2("tiffcp", c(strsplit(v$options, " ")[[1]], base, file), stdout = FALSE, stderr = FALSE)
    expect_equal(status, 0L, info = v$name)
  }
  seen <- run_python("tifffile", c(
    "import tifffile, sys",
    sprintf("for name in %s:", paste0("[", paste0("'", variants$name, "'", collapse = ", "), "]")),
    sprintf("    t = tifffile.TiffFile(%s + '/' + name + '.tif')", deparse(folder)),
    "    p = t.pages[0]",
    "    print(name, p.compression.name, p.is_tiled, t.is_bigtiff, t.byteorder, len(t.pages))"))
  expect_setequal(seen, paste(variants$name, variants$compression, variants$tiled, variants$big,
                              variants$order, dim(frames)[[3]]))

  result <- kest_import(file.path(folder, paste0(variants$name, ".tif")), progress = FALSE)
  expect_equal(result$status, rep("converted", nrow(variants)))
  for (k in seq_len(nrow(variants))) {
    expect_identical(kest_read(result$output[[k]]), frames, info = variants$name[[k]])
  }
  # ffmpeg decodes an imported archive to the same samples.
  skip_without_readers("ffmpeg")
  decoded <- ffmpeg_decode_gray16(result$output[[5]])
  expect_identical(decoded$bytes, as_gray16le(lapply(1:4, function(k) frames[, , k])))
})

test_that("8-bit and signed 16-bit TIFF pages keep their values", {
  folder <- test_folder()
  cases <- list(
    list(dtype = "<u1", frames = test_stack(low = 0L, high = 255L), signed = FALSE),
    # Signed frames over more than one 64 x 64 tile each way.
    list(dtype = "<i2", frames = test_stack(height = 70, width = 130, n = 2, low = -32768L, high = 32767L),
         signed = TRUE),
    list(dtype = "<i1", frames = test_stack(low = -128L, high = 127L), signed = TRUE))
  for (case in cases) {
    file <- file.path(folder, paste0(sub("<", "", case$dtype), ".tif"))
    run_python("tifffile", c("import numpy as np, tifffile", numpy_frames(case$frames, "a", case$dtype),
                             sprintf("tifffile.imwrite(%s, a, photometric='minisblack')", deparse(file))))
    # tiff::readTIFF() is a second reader of the same file.
    if (case$dtype == "<u1") {
      pages <- tiff::readTIFF(file, all = TRUE, as.is = TRUE)
      expect_identical(array(unlist(pages), dim(case$frames)), case$frames)
    }
    archive <- kest_import(file, progress = FALSE)$output
    expect_identical(kest_read(archive), case$frames, info = case$dtype)
    expect_identical(kest_info(archive)$signed, case$signed, info = case$dtype)
  }
})

test_that("ImageJ hyperstacks and OME-TIFF bring their calibration, OME-XML attached", {
  folder <- test_folder()
  frames <- test_stack(height = 4, width = 5, n = 12)
  hyperstack <- file.path(folder, "hyper.tif")
  ome <- file.path(folder, "series.ome.tif")
  run_python("tifffile", c(
    "import numpy as np, tifffile", numpy_frames(frames, "a"),
    # Pages in ImageJ's order: channel fastest, then slice, then frame.
    sprintf("tifffile.imwrite(%s, a.reshape(2, 3, 2, 4, 5), imagej=True, resolution=(4.0, 2.0),", deparse(hyperstack)),
    "    metadata={'axes': 'TZCYX', 'spacing': 2.5, 'unit': 'um', 'finterval': 0.5})",
    sprintf("tifffile.imwrite(%s, a, ome=True, metadata={'axes': 'TYX', 'PhysicalSizeX': 0.5,", deparse(ome)),
    "    'PhysicalSizeY': 0.75, 'TimeIncrement': 2.0, 'Channel': {'Name': ['GFP']}})"))

  archive <- kest_import(hyperstack, progress = FALSE)$output
  info <- kest_info(archive)
  expect_identical(kest_read(archive), frames)
  expect_equal(info$fps, 2)
  expect_equal(info$metadata[c("pixel_size", "pixel_unit", "slice_spacing", "frame_interval", "hyperstack_dims")],
               list(pixel_size = c(0.25, 0.5), pixel_unit = "um", slice_spacing = 2.5,
                    frame_interval = 0.5, hyperstack_dims = c(2L, 3L, 2L)))
  expect_match(info$metadata$tiff_description, "^ImageJ=")

  archive <- kest_import(ome, progress = FALSE)$output
  info <- kest_info(archive)
  expect_identical(kest_read(archive), frames)
  xml <- run_python("tifffile", sprintf("import tifffile; print(tifffile.TiffFile(%s).ome_metadata, end='')",
                                         deparse(ome)))
  expect_identical(rawToChar(kest_attachment(archive, "ome.xml")), paste(xml, collapse = "\n"))
  skip_if_not_installed("xml2")
  expect_equal(info$metadata[c("pixel_size", "frame_interval", "hyperstack_dims", "channel_names")],
               list(pixel_size = c(0.5, 0.75), frame_interval = 2, hyperstack_dims = c(1L, 1L, 12L),
                    channel_names = "GFP"))
  expect_equal(info$fps, 0.5)
})

test_that("NIfTI volumes import as stored, with their header; nibabel reads the export alike", {
  folder <- test_folder()
  volume <- test_stack(height = 6, width = 7, n = 10, low = -32768L, high = 32767L)
  unsigned <- test_stack(height = 6, width = 7, n = 10)
  cases <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
    file           class       dtype  gz
    v1.nii.gz      Nifti1Image int16  TRUE
    v2.nii         Nifti2Image uint16 FALSE
  ")
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    samples <- if (case$dtype == "int16") volume else unsigned
    path <- file.path(folder, case$file)
    # A series [x, y, z, t] = [6, 7, 5, 2] with voxel sizes, units, an affine
    # and a scaling that nibabel keeps as scl_slope and scl_inter.
    run_python("nibabel", c(
      "import numpy as np, nibabel as nib",
      numpy_frames(samples, "a", if (case$dtype == "int16") "<i2" else "<u2"),
      # a is [frame, row, column]; frame = 5 t + z.
      "v = a.reshape(2, 5, 6, 7).transpose(2, 3, 1, 0)",
      "affine = np.array([[0.5, 0, 0, -10], [0, 0.6, 0, 4], [0, 0, 2.0, 1.5], [0, 0, 0, 1]])",
      sprintf("img = nib.%s(v.astype(np.%s), affine)", case$class, case$dtype),
      "img.header.set_zooms((0.5, 0.6, 2.0, 1.25))",
      "img.header.set_xyzt_units('mm', 'sec')",
      "img.header.set_slope_inter(2.0, -3.0)",
      sprintf("nib.save(img, %s)", deparse(path))))
    archive <- kest_import(path, progress = FALSE)$output
    expect_identical(kest_read(archive), samples, info = case$file)
    meta <- kest_info(archive)$metadata
    expect_equal(meta$nifti_dim, c(6, 7, 5, 2), info = case$file)
    # NIfTI-1 keeps them as floats.
    expect_equal(meta$pixdim, c(0.5, 0.6, 2.0, 1.25), tolerance = 1e-6, info = case$file)
    expect_equal(meta$nifti_units, c("mm", "s"), info = case$file)
    expect_equal(meta$nifti_affine, c(0.5, 0, 0, -10, 0, 0.6, 0, 4, 0, 0, 2, 1.5), tolerance = 1e-6,
                 info = case$file)
    expect_equal(c(meta$nifti_scl_slope, meta$nifti_scl_inter), c(2, -3), info = case$file)
    expect_equal(meta$nifti_version, if (case$class == "Nifti2Image") 2L else 1L, info = case$file)
    header <- kest_attachment(archive, "nifti-header.bin")
    stored <- if (case$gz) memDecompress(read_file_bytes(path), "gzip") else read_file_bytes(path)
    expect_identical(header, stored[seq_along(header)], info = case$file)
    expect_gte(length(header), if (case$class == "Nifti2Image") 540 else 348)

    # Out again, in the source's version: nibabel sees the same voxels,
    # stored, and the same header.
    out <- file.path(folder, paste0("out-", case$file))
    kest_export(archive, out, progress = FALSE)
    seen <- run_python("nibabel", c(
      "import numpy as np, nibabel as nib",
      sprintf("a, b = nib.load(%s), nib.load(%s)", deparse(path), deparse(out)),
      "print(np.array_equal(a.dataobj.get_unscaled(), b.dataobj.get_unscaled()), a.get_data_dtype() == b.get_data_dtype())",
      "print(a.shape == b.shape, np.allclose(a.affine, b.affine), np.allclose(a.header.get_zooms(), b.header.get_zooms()))",
      "print(a.header.get_xyzt_units() == b.header.get_xyzt_units(), a.dataobj.slope == b.dataobj.slope, a.dataobj.inter == b.dataobj.inter)",
      "print(type(b).__name__)"))
    expect_identical(seen, c("True True", "True True True", "True True True", case$class), info = case$file)
  }
})

test_that("raw camera files of either byte order import past their header and padding", {
  folder <- test_folder()
  cases <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
    bits  byte_order  signed  header  padding  last_padded
    16    little      FALSE   0       0        TRUE
    16    big         FALSE   512     64       FALSE
    16    little      TRUE    3       2        TRUE
    8     little      FALSE   10      6        FALSE
  ")
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    low <- if (case$signed) -2^(case$bits - 1) else 0
    frames <- test_stack(height = 5, width = 9, n = 3, low = as.integer(low),
                         high = as.integer(low + 2^case$bits - 1))
    path <- file.path(folder, sprintf("camera-%d.raw", k))
    connection <- file(path, "wb")
    writeBin(as.raw(seq_len(case$header) %% 256), connection)
    for (f in 1:3) {
      writeBin(as.integer(t(frames[, , f])), connection, size = case$bits / 8, endian = case$byte_order)
      if (f < 3 || case$last_padded) writeBin(as.raw(rep(0xEE, case$padding)), connection)
    }
    close(connection)
    layout <- list(width = 9, height = 5, bits = case$bits, byte_order = case$byte_order,
                   signed = case$signed, header = case$header, padding = case$padding)
    archive <- kest_import(path, raw = layout, progress = FALSE)$output
    expect_identical(kest_read(archive), frames, info = k)
  }
  # A size that does not fit the layout is refused and names the file.
  expect_error(kest_import(path, file.path(folder, "wrong.mkv"), raw = list(width = 10, height = 5),
                           progress = FALSE),
               class = "kest_error_damaged", regexp = "camera-4.raw")
})

test_that("what goes on to kest_open() is checked before any file is read", {
  folder <- test_folder()
  source <- file.path(folder, "stack.tif")
  writeLines("not a TIFF: reading it would fail otherwise", source)
  output <- file.path(folder, "never.mkv")
  cases <- list(list(args = list(efort = 3), regexp = "not `efort`"),
                list(args = list(width = 5), regexp = "not `width`"),
                list(args = list(25, 3), regexp = "must be named arguments of kest_open"))  # fps, then 3
  for (case in cases) {
    expect_error(do.call(kest_import, c(list(source, output, progress = FALSE), case$args)),
                 class = "kest_error_argument", regexp = case$regexp)
  }
  expect_false(file.exists(output))
})

test_that("a file whose frames are known codes them as kest_save() does, at effort 3 too", {
  # At effort 3 a small volume that the encoder learns from whole is coded
  # with fixed states; kest_save() knows the stream's length, and so does
  # an import of one file.
  folder <- test_folder()
  set.seed(7)
  frames <- array(rpois(9 * 7 * 4, 900), c(9, 7, 4))
  path <- file.path(folder, "volume.raw")
  connection <- file(path, "wb")
  for (k in seq_len(dim(frames)[3])) writeBin(as.vector(t(frames[, , k])), connection, size = 2, endian = "little")
  close(connection)
  for (effort in c(1, 3)) {
    imported <- kest_import(path, file.path(folder, sprintf("imported-%d.mkv", effort)),
                            raw = list(width = 7, height = 9), effort = effort, progress = FALSE)$output
    saved <- file.path(folder, sprintf("saved-%d.mkv", effort))
    kest_save(frames, saved, effort = effort, progress = FALSE)
    expect_identical(ebml_simple_blocks(read_file_bytes(imported)), ebml_simple_blocks(read_file_bytes(saved)),
                     label = sprintf("effort %d", effort))
    expect_identical(kest_read(imported), frames)
  }
})

test_that("a folder's images go in natural order, a vector's in the order given", {
  folder <- test_folder()
  images <- file.path(folder, "images")
  dir.create(images)
  frames <- test_stack(height = 3, width = 4, n = 11)
  for (k in 1:11) {
    tiff::writeTIFF(frames[, , k] / 65535, file.path(images, sprintf("img%d.tif", k)), bits.per.sample = 16L)
  }
  result <- kest_import(list(images, file.path(images, c("img10.tif", "img2.tif"))),
                        file.path(folder, c("all.mkv", "two.mkv")), progress = FALSE)
  expect_identical(kest_read(result$output[[1]]), frames)
  expect_identical(kest_read(result$output[[2]]), frames[, , c(10, 2)])
  expect_equal(result$frames, c(11, 2))
})

test_that("bad sources fail with a classed error naming the file and leave no output", {
  folder <- test_folder()
  frames <- test_stack(height = 4, width = 6, n = 3)
  make <- c(
    "import numpy as np, tifffile, nibabel as nib",
    numpy_frames(frames, "a"),
    sprintf("f = %s + '/'", deparse(folder)),
    "tifffile.imwrite(f + 'colour.tif', np.zeros((2, 4, 6, 3), np.uint16), photometric='rgb')",
    "tifffile.imwrite(f + 'float.tif', a.astype(np.float32), photometric='minisblack')",
    "tifffile.imwrite(f + 'sizes.tif', a, photometric='minisblack')",
    "tifffile.imwrite(f + 'sizes.tif', a[:, :2, :], photometric='minisblack', append=True)",
    "tifffile.imwrite(f + 'whole.tif', a, photometric='minisblack')",
    "nib.save(nib.Nifti1Image(a.astype(np.float32), np.eye(4)), f + 'float.nii')",
    "nib.save(nib.Nifti1Image(a.astype(np.int16), np.eye(4)), f + 'whole.nii')")
  run_python("nibabel", "import tifffile")
  run_python("tifffile", make)
  cut <- function(from, to, keep) writeBin(read_file_bytes(from)[seq_len(keep)], to)
  cut(file.path(folder, "whole.tif"), file.path(folder, "cut.tif"), file.size(file.path(folder, "whole.tif")) - 60)
  cut(file.path(folder, "whole.nii"), file.path(folder, "cut.nii"), file.size(file.path(folder, "whole.nii")) - 10)
  writeLines("not an image", file.path(folder, "text.tif"))
  cases <- read.table(header = TRUE, stringsAsFactors = FALSE, text = "
    file        class        says
    colour.tif  unsupported  'colour'
    float.tif   unsupported  'floating-point'
    sizes.tif   unsupported  'page 4 is 6 x 2, the first page 6 x 4'
    cut.tif     damaged      'page 3'
    text.tif    unsupported  'not a TIFF'
    float.nii   unsupported  'data type FLOAT32'
    cut.nii     damaged      'cut short'
  ")
  sources <- list.files(folder)
  for (k in seq_len(nrow(cases))) {
    case <- cases[k, ]
    output <- file.path(folder, paste0(case$file, ".mkv"))
    error <- tryCatch(kest_import(file.path(folder, case$file), output, progress = FALSE),
                      error = function(e) e)
    expect_s3_class(error, paste0("kest_error_", case$class))
    expect_match(conditionMessage(error), case$file, fixed = TRUE, info = case$file)
    expect_match(conditionMessage(error), case$says, fixed = TRUE, info = case$file)
    expect_identical(files_besides(folder, sources), character(), info = case$file)
  }
})

test_that("many files: one failure stops none, a second run skips what verifies and redoes the rest", {
  folder <- test_folder()
  stacks <- lapply(1:3, function(k) test_stack(height = 5, width = 6, n = k + 1))
  inputs <- file.path(folder, c("a.tif", "b.tif", "bad.tif", "c.tif"))
  for (k in 1:3) tiff::writeTIFF(lapply(seq_len(dim(stacks[[k]])[3]), function(f) stacks[[k]][, , f] / 65535),
                                 inputs[[c(1, 2, 4)[k]]], bits.per.sample = 16L)
  writeLines("not a TIFF", inputs[[3]])
  outputs <- sub("tif$", "mkv", inputs)

  first <- kest_import(inputs, outputs, progress = FALSE)
  expect_named(first, c("input", "output", "frames", "bytes_in", "bytes_out", "ratio", "seconds",
                        "status", "error"))
  expect_equal(first$status, c("converted", "converted", "failed", "converted"))
  expect_equal(first$frames, c(2, 3, NA, 4))
  expect_match(first$error[[3]], "bad.tif: not a TIFF", fixed = TRUE)
  expect_equal(first$bytes_in, unname(file.size(inputs)))
  expect_equal(first$ratio, first$bytes_in / first$bytes_out)
  expect_false(file.exists(outputs[[3]]))
  for (k in 1:3) expect_identical(kest_read(outputs[[c(1, 2, 4)[k]]]), stacks[[k]])

  # A damaged output (one byte changed in a frame) is converted anew, the
  # others are skipped.
  bytes <- read_file_bytes(outputs[[2]])
  bytes[length(bytes) - 200] <- xor(bytes[length(bytes) - 200], as.raw(0x10))
  writeBin(bytes, outputs[[2]])
  second <- kest_import(inputs, outputs, progress = FALSE)
  expect_equal(second$status, c("skipped", "converted", "failed", "skipped"))
  expect_identical(kest_read(outputs[[2]]), stacks[[2]])
  expect_true(all(kest_verify(outputs[[2]])$ok))
})

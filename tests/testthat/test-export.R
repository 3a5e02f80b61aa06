# kest_export(): archives back out as TIFF stacks that ImageJ's readers
# (tifffile's ImageJ support) and tiff::readTIFF() open with their dims and
# calibration; NIfTI export is checked with nibabel in test-import.R.

test_that("a TIFF export holds the frames and ImageJ's calibration, chosen frames in order", {
  folder <- test_folder()
  cases <- list(
    list(name = "hyperstack", frames = test_stack(height = 9, width = 11, n = 12), chosen = NULL,
         metadata = list(pixel_size = c(0.25, 0.5), pixel_unit = "micron", slice_spacing = 1.5,
                         frame_interval = 2, hyperstack_dims = c(2L, 3L, 2L)),
         imagej = "{'ImageJ': '1.11a', 'images': 12, 'channels': 2, 'slices': 3, 'frames': 2, 'hyperstack': True, 'unit': 'micron', 'spacing': 1.5, 'finterval': 2, 'loop': False}",
         shape = "(2, 3, 2, 9, 11)"),
    list(name = "signed-chosen", frames = test_stack(height = 9, width = 11, n = 5, low = -32768L, high = 32767L),
         chosen = c(5, 2, 3), metadata = list(hyperstack_dims = c(1L, 1L, 5L)),
         imagej = "{'ImageJ': '1.11a', 'images': 3, 'slices': 3, 'finterval': 0.25, 'loop': False}", shape = "(3, 9, 11)"),
    # Frames over more than one 64 x 64 block each way, decoded by two threads.
    list(name = "blocks-threads", frames = test_stack(height = 70, width = 130, n = 3), chosen = NULL,
         metadata = NULL, threads = 2,
         imagej = "{'ImageJ': '1.11a', 'images': 3, 'slices': 3, 'finterval': 0.25, 'loop': False}", shape = "(3, 70, 130)"))
  for (case in cases) {
    archive <- file.path(folder, paste0(case$name, ".mkv"))
    kest_save(case$frames, archive, fps = 4, metadata = case$metadata, progress = FALSE)
    stack <- file.path(folder, paste0(case$name, ".tif"))
    kest_export(archive, stack, frames = case$chosen, progress = FALSE, batch_bytes = 500,
                threads = if (is.null(case$threads)) 1 else case$threads)
    expected <- if (is.null(case$chosen)) case$frames else case$frames[, , case$chosen]
    seen <- run_python("tifffile", c(
      "import numpy as np, tifffile",
      sprintf("t = tifffile.TiffFile(%s)", deparse(stack)),
      "print(t.is_imagej, t.series[0].shape, t.pages[0].dtype)",
      "print({k: v for k, v in t.imagej_metadata.items()})",
      "p = t.pages[0]",
      "print(*(getattr(p.tags.get(k), 'value', None) for k in ('XResolution', 'YResolution', 'ResolutionUnit')))",
      "a = t.asarray().reshape(-1, p.shape[0], p.shape[1]).astype(np.int32)",
      "print(' '.join(str(v) for v in a.transpose(0, 2, 1).ravel()))"))
    dtype <- if (min(case$frames) < 0) "int16" else "uint16"
    expect_identical(seen[[1]], paste("True", case$shape, dtype), info = case$name)
    expect_identical(seen[[2]], case$imagej, info = case$name)
    # ImageJ's resolution: pixels per `unit`, the TIFF unit none (1).
    resolution <- if (is.null(case$metadata$pixel_size)) "None None None" else "(4, 1) (2, 1) 1"
    expect_identical(seen[[3]], resolution, info = case$name)
    expect_identical(as.integer(strsplit(seen[[4]], " ")[[1]]), as.vector(expected), info = case$name)
    if (dtype == "uint16") {
      pages <- tiff::readTIFF(stack, all = TRUE, as.is = TRUE, info = TRUE)
      expect_identical(array(unlist(pages), dim(expected)), expected)
      expect_equal(attr(pages[[1]], "x.resolution"), if (is.null(case$metadata$pixel_size)) NULL else 4,
                   info = case$name)
    }
  }
})

test_that("an archive imported from TIFF goes back out with the same samples and resolution", {
  folder <- test_folder()
  frames <- test_stack(height = 6, width = 8, n = 3)
  source <- file.path(folder, "source.tif")
  tiff::writeTIFF(lapply(1:3, function(k) frames[, , k] / 65535), source, bits.per.sample = 16L)
  archive <- kest_import(source, progress = FALSE)$output
  out <- file.path(folder, "out.tif")
  kest_export(archive, out, big_tiff = TRUE, progress = FALSE)
  seen <- run_python("tifffile", c(
    "import tifffile",
    sprintf("t = tifffile.TiffFile(%s)", deparse(out)),
    "print(t.is_bigtiff, len(t.pages))"))
  expect_identical(seen, "True 3")
  pages <- tiff::readTIFF(out, all = TRUE, as.is = TRUE)
  expect_identical(array(unlist(pages), dim(frames)), frames)
})

test_that("a failed export leaves nothing at the output", {
  folder <- test_folder()
  archive <- file.path(folder, "a.mkv")
  kest_save(test_stack(height = 4, width = 4, n = 2), archive, progress = FALSE)
  kept <- list.files(folder, all.files = TRUE, no.. = TRUE)
  expect_error(kest_export(archive, file.path(folder, "x.tif"), frames = 3, progress = FALSE),
               class = "kest_error_argument", regexp = "holds 2")
  expect_error(kest_export(archive, file.path(folder, "x.png"), progress = FALSE),
               class = "kest_error_argument", regexp = "x.png")
  # A frame that does not decode fails the export after the first batch
  # was written.
  damaged <- file.path(folder, "damaged.mkv")
  kest_save(test_stack(height = 64, width = 64, n = 3), damaged, progress = FALSE)
  kept <- c(kept, "damaged.mkv", "damaged.mkv.framemd5")
  bytes <- read_file_bytes(damaged)
  middle <- length(bytes) %/% 2
  bytes[middle] <- xor(bytes[middle], as.raw(0x10))
  writeBin(bytes, damaged)
  for (output in c("damaged.tif", "damaged.nii")) {
    expect_error(kest_export(damaged, file.path(folder, output), batch_bytes = 1, progress = FALSE),
                 regexp = "cannot read .*damaged.mkv.*frame 2", class = "kest_error_damaged", info = output)
  }
  expect_identical(files_besides(folder, kept), character())
  writeLines("there", file.path(folder, "x.tif"))
  expect_error(kest_export(archive, file.path(folder, "x.tif"), progress = FALSE),
               class = "kest_error_exists")
  expect_identical(readLines(file.path(folder, "x.tif")), "there")
})

test_that("a volume with a dim past 32767 goes out as NIfTI-2, which nibabel reads", {
  folder <- test_folder()
  frames <- test_stack(height = 1, width = 40000, n = 2)
  archive <- file.path(folder, "wide.mkv")
  kest_save(frames, archive, progress = FALSE)
  out <- file.path(folder, "wide.nii.gz")
  kest_export(archive, out, progress = FALSE)
  seen <- run_python("nibabel", c(
    "import numpy as np, nibabel as nib",
    numpy_frames(frames, "a"),
    sprintf("b = nib.load(%s)", deparse(out)),
    "print(type(b).__name__, b.shape, b.get_data_dtype())",
    # b is [x, y, z] = [height, width, frame]; a is [frame, height, width].
    "print(np.array_equal(np.asarray(b.dataobj).transpose(2, 0, 1), a))"))
  expect_identical(seen, c("Nifti2Image (1, 40000, 2) uint16", "True"))
})

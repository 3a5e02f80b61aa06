# Frames and decoding shared by the tests of archives written frame by frame.

# Frames as R holds them, [height, width, n], from gray16le bytes (rows top
# first, frames back to back).
bytes_to_frames <- function(bytes, height, width) {
  samples <- readBin(bytes, "integer", n = length(bytes) %/% 2, size = 2,
                     signed = FALSE, endian = "little")
  aperm(array(samples, c(width, height, length(samples) / (width * height))),
        c(2, 1, 3))
}

frames_to_bytes <- function(frames) {
  writeBin(as.vector(aperm(frames, c(2, 1, 3))), raw(), size = 2,
           endian = "little")
}

decoded_frames <- function(path, height, width) {
  decoded <- ffmpeg_decode_gray16(path)
  expect_identical(decoded$status, 0L)
  expect_identical(decoded$messages, character())
  bytes_to_frames(decoded$bytes, height, width)
}

# A non-square, non-symmetric sequence: every sample differs, so a transposed
# or mirrored frame cannot pass for the right one.
test_sequence <- function(height, width, n, seed = 1) {
  withr::with_seed(seed, array(sample.int(65536L, height * width * n,
                                          replace = TRUE) - 1L,
                               c(height, width, n)))
}

# Writes a demo archive and shows that standard readers accept it.
#
#   Rscript tools/demo.R <outdir>        (make demo; R_LIBS names the library)
#
# The sequence imitates a fluorescence recording: a dim, slightly uneven
# background with a few bright spots drifting across it, every sample with
# shot noise. 256 x 256 samples, 100 frames at 25 fps, written with kest_save(). The
# script stops with a non-zero status when a reader rejects the file or when
# ffmpeg's decoded frames differ from the input in a single sample.

args <- commandArgs(trailingOnly = TRUE)
out_dir <- if (length(args)) args[[1]] else "demo"
dir.create(out_dir, recursive = TRUE, showWarnings = FALSE)
archive <- file.path(out_dir, "kest-demo.mkv")

suppressPackageStartupMessages(library(KEST))

fail <- function(...) {
  message("demo FAILED: ", ...)
  quit(status = 1)
}

width <- 256L
height <- width
n_frames <- 100L
fps <- 25

# --- The synthetic sequence ----------------------------------------------------
tools_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(tools_dir, "fluorescence.R"))
frames <- fluorescence_frames(width, n_frames, spots = 6, step = 1.5, sigma = 5)

# --- Writing ---------------------------------------------------------------------
# The one-call writer with its defaults: the slice grid follows the frame size.
unlink(archive)
kest_save(frames, archive, fps = fps, progress = FALSE)

raw_bytes <- 2 * as.numeric(width) * height * n_frames
size <- file.size(archive)
cat(sprintf("archive     %s\n", archive))
cat(sprintf("frames      %d of %dx%d at %g fps\n", n_frames, width, height, fps))
cat(sprintf("size        %.0f bytes (raw samples %.0f bytes)\n", size, raw_bytes))
cat(sprintf("ratio       %.2f : 1\n", raw_bytes / size))

# --- Independent readers ---------------------------------------------------------
run <- function(tool, tool_args, env = character(0)) {
  if (!nzchar(Sys.which(tool))) fail(tool, " is not installed (tools/install-deps.sh)")
  output <- suppressWarnings(system2(tool, shQuote(tool_args), stdout = TRUE, stderr = TRUE,
                                     env = env))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = as.character(output))
}

probe <- run("ffprobe", c("-v", "error", "-select_streams", "v:0", "-count_frames",
                          "-show_entries", "stream=codec_name,width,height,pix_fmt,nb_read_frames",
                          "-of", "default=noprint_wrappers=1", archive))
fields <- strsplit(probe$output, "=", fixed = TRUE)
info <- setNames(vapply(fields, `[`, "", 2), vapply(fields, `[`, "", 1))
cat(sprintf("ffprobe     codec %s, %sx%s, %s, %s frames\n", info["codec_name"], info["width"],
            info["height"], info["pix_fmt"], info["nb_read_frames"]))
if (probe$status != 0L || !identical(unname(info[c("codec_name", "width", "height", "nb_read_frames")]),
                                     c("ffv1", as.character(c(width, height, n_frames))))) {
  fail("ffprobe does not describe the archive as written")
}

decoded_path <- file.path(out_dir, "kest-demo.gray16")
decode <- run("ffmpeg", c("-nostdin", "-v", "error", "-i", archive, "-f", "rawvideo",
                          "-pix_fmt", "gray16le", "-y", decoded_path))
decoded <- readBin(decoded_path, integer(), n = width * height * n_frames, size = 2L,
                   signed = FALSE, endian = "little")
unlink(decoded_path)
# ffmpeg gives rows top first; the array holds [row, column, frame].
input_row_major <- as.vector(aperm(frames, c(2L, 1L, 3L)))
if (decode$status != 0L || length(decode$output) > 0L) {
  fail("ffmpeg reported: ", paste(decode$output, collapse = "\n"))
}
if (!identical(decoded, input_row_major)) fail("ffmpeg's decoded frames differ from the input")
cat(sprintf("ffmpeg      decoded %d frames, identical to the input\n", length(decoded) / (width * height)))

# mediaconch keeps its reports in a database under $HOME that concurrent
# runs can deadlock on, and would answer from it for an archive of an earlier
# run at the same path: a home of its own and --Force avoid both.
conch_home <- file.path(tempdir(), "mediaconch-home")
dir.create(conch_home, showWarnings = FALSE)
conch <- run("mediaconch", c("--Force", archive), env = paste0("HOME=", shQuote(conch_home)))
cat(sprintf("mediaconch  %s\n", conch$output[[1]]))
if (!startsWith(conch$output[[1]], "pass!")) {
  fail("mediaconch rejects the archive:\n", paste(conch$output, collapse = "\n"))
}
# The way back in R: every frame read back, and every slice's CRC checked.
back <- kest_read(archive)
if (!identical(back, frames)) fail("kest_read() gives frames that differ from the input")
cat(sprintf("kest_read   %d frames, identical to the input\n", dim(back)[3]))
check <- kest_verify(archive)
if (!all(check$ok)) fail("kest_verify() reports damage:\n", paste(format(check[!check$ok, ]), collapse = "\n"))
cat(sprintf("kest_verify %d frames, every slice's size and CRC right\n", nrow(check)))
cat("demo OK\n")

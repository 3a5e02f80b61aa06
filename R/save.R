#' Save a whole image sequence as an archive
#'
#' Writes every frame of `frames` into a new archive at `path` and finishes
#' it, with a progress bar for long sequences. It is [kest_open()],
#' [kest_write()] and [kest_close()] in one call.
#'
#' `frames` is an integer or double array `[height, width, n]` (element
#' `[y, x, k]` is row `y`, column `x` of frame `k`), a single matrix
#' `[height, width]`, or a list of such matrices, all of one size. Samples
#' must be whole numbers from 0 to 65535. The frames are written in chunks
#' of a few million samples, so a double array is converted to integer one
#' chunk at a time.
#'
#' @section Failure:
#' If anything fails before the archive is finished, a bad sample in a late
#' frame, a full disk or an interrupt, the unfinished archive is aborted and
#' its file deleted before the error is passed on: a file at `path` after
#' `kest_save()` returns is always a finished archive, and no half-written
#' file can be mistaken for one. A file that was at `path` before the call is
#' replaced as soon as writing starts, so it is gone after a failure too.
#'
#' @param frames The frames: an array, a matrix or a list of matrices.
#' @param path Path of the file to write, usually ending in `.mkv`.
#' @param fps Frame rate, frames per second, between 1e-9 and 1e9.
#' @param ... Further arguments for [kest_open()]: `slices`,
#'   `context_model`, `attachment`, `backend`.
#' @param progress Show a progress bar (it appears only when writing takes
#'   more than a moment).
#'
#' @return `path`, invisibly.
#' @seealso [kest_open()] to write frames as they come, and for the slice
#'   grid and attachments.
#' @examples
#' # Two bright spots drifting over a dim, noisy background.
#' height <- 48
#' width <- 64
#' n <- 20
#' frames <- array(0L, c(height, width, n))
#' for (k in seq_len(n)) {
#'   frame <- matrix(rpois(height * width, 200), height, width)
#'   frame[10 + k %/% 2, 5 + 2 * k] <- 40000L
#'   frame[30, 60 - 2 * k] <- 30000L
#'   frames[, , k] <- frame
#' }
#' path <- tempfile(fileext = ".mkv")
#' kest_save(frames, path, fps = 10, progress = FALSE)
#' file.size(path) / (2 * length(frames))
#' unlink(path)
#' @export
kest_save <- function(frames, path, fps = 25, ..., progress = interactive()) {
  check_flag(progress, "progress")
  input <- frame_source(frames, "frames")
  archive <- kest_open(path, width = input$width, height = input$height,
                       fps = fps, ...)
  finished <- FALSE
  on.exit(if (!finished) discard_archive(archive), add = TRUE)

  if (progress) {
    cli::cli_progress_bar("Writing frames", total = input$n)
  }
  for (chunk in seq_len(input$chunk_count)) {
    piece <- input$chunk(chunk)
    write_frames(archive, piece$frames, piece$arg, piece$first_frame)
    if (progress) cli::cli_progress_update(set = archive$frames)
  }
  kest_close(archive)
  finished <- TRUE
  if (progress) cli::cli_progress_done()
  invisible(path)
}

# Samples per chunk handed to the writer: 16 MB as integers, large enough
# that the calls cost nothing next to the coding, small enough that a double
# array is never copied whole.
chunk_samples <- 4 * 1024 * 1024

# The frames of `kest_save()` as a sequence of chunks: the frame size, the
# number of frames, and chunk(i), which gives the i-th chunk with the name
# and frame position its samples are reported under.
frame_source <- function(frames, arg) {
  if (is.list(frames) && !is.object(frames)) {
    if (length(frames) == 0) {
      stop_arg("`", arg, "` must hold at least one frame; it is an empty list.")
    }
    first <- frames[[1]]
    if (!is.matrix(first)) {
      stop_arg("`", arg, "` must be an array, a matrix, or a list of ",
               "matrices [height, width]; `", arg, "[[1]]` is ",
               describe_value(first), ".")
    }
    return(list(
      height = nrow(first), width = ncol(first), n = length(frames),
      chunk_count = length(frames),
      chunk = function(i) {
        list(frames = frames[[i]], arg = sprintf("%s[[%d]]", arg, i),
             first_frame = 1L)
      }))
  }

  shape <- dim(frames)
  if (!(is.integer(frames) || is.double(frames)) || is.object(frames) ||
      !length(shape) %in% c(2, 3)) {
    stop_arg("`", arg, "` must be an integer or double array [height, ",
             "width, n], a matrix [height, width], or a list of matrices, ",
             "not ", describe_value(frames), ".",
             if (is.raw(frames)) " Write raw frames with kest_open() and kest_write().")
  }
  n <- if (length(shape) == 3) shape[[3]] else 1L
  if (n == 0 || shape[[1]] == 0 || shape[[2]] == 0) {
    stop_arg("`", arg, "` must hold at least one frame; its dim is [",
             paste(shape, collapse = ", "), "].")
  }
  if (length(shape) == 2) {
    return(list(height = shape[[1]], width = shape[[2]], n = 1L,
                chunk_count = 1L,
                chunk = function(i) list(frames = frames, arg = arg,
                                         first_frame = 1L)))
  }
  per_chunk <- max(1, floor(chunk_samples / (shape[[1]] * shape[[2]])))
  list(
    height = shape[[1]], width = shape[[2]], n = n,
    chunk_count = ceiling(n / per_chunk),
    chunk = function(i) {
      if (n <= per_chunk) {
        return(list(frames = frames, arg = arg, first_frame = 1L))
      }
      first <- (i - 1) * per_chunk + 1
      take <- first:min(n, i * per_chunk)
      list(frames = frames[, , take, drop = FALSE], arg = arg,
           first_frame = as.integer(first))
    })
}

# Gives up an archive that was not finished and removes its file, so that
# nothing is left that looks like an archive.
discard_archive <- function(archive) {
  kest_abort(archive)
  unlink(archive$path)
}

# Independent readers of the archives we write: ffmpeg and ffprobe decode and
# describe them, mkvinfo parses the Matroska structure, mediaconch checks it
# against the format's rules. A small EBML walker reads the files that are
# unfinished on purpose (aborted sessions), which the readers would complain
# about.

reader_available <- function(tool) nzchar(Sys.which(tool))

skip_without_readers <- function(...) {
  for (tool in c(...)) {
    testthat::skip_if_not(reader_available(tool), paste(tool, "is not installed"))
  }
}

# Runs a tool, returning its exit status and its combined output lines.
# `env` holds "NAME=value" settings for the tool alone. A tool that hangs is
# stopped after two minutes (status 124) rather than stalling the suite.
run_reader <- function(tool, args, env = character(0)) {
  output <- suppressWarnings(system2(tool, shQuote(args), stdout = TRUE, stderr = TRUE,
                                     env = env, timeout = 120))
  status <- attr(output, "status")
  list(status = if (is.null(status)) 0L else status, output = as.character(output))
}

# All frames of the first video track, decoded by ffmpeg into gray16le bytes
# (frames back to back, rows top first). `messages` holds whatever ffmpeg
# printed at level "error"; a clean decode prints nothing. ffmpeg makes the
# output's frames follow the rate; `every_frame` has it pass each decoded
# frame on as it is, for frames at irregular times.
ffmpeg_decode_gray16 <- function(path, every_frame = FALSE) {
  out <- tempfile(fileext = ".gray16")
  on.exit(unlink(out), add = TRUE)
  run <- run_reader("ffmpeg", c("-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                                if (every_frame) c("-fps_mode", "passthrough"),
                                "-f", "rawvideo", "-pix_fmt", "gray16le", "-y", out))
  bytes <- if (file.exists(out)) readBin(out, raw(), file.size(out)) else raw(0)
  list(status = run$status, messages = run$output, bytes = bytes)
}

# ffmpeg's frame checksums of the first video stream, decoded to gray16le:
# the lines of its framemd5 muxer, and its exit status.
ffmpeg_framemd5 <- function(path) {
  run_reader("ffmpeg", c("-nostdin", "-v", "error", "-i", path, "-map", "0:v:0",
                         "-pix_fmt", "gray16le", "-f", "framemd5", "-"))
}

# The data lines of a framemd5 manifest, or of ffmpeg's output: those that
# begin with a stream number (not the header, comments or ffmpeg's messages).
data_lines <- function(lines) grep("^[0-9]+,", lines, value = TRUE)

# What ffprobe says of the first video stream (frames counted by decoding),
# and the presentation times of its packets in milliseconds.
ffprobe_video <- function(path) {
  run <- run_reader("ffprobe", c("-v", "error", "-select_streams", "v:0", "-count_frames",
                                 "-show_entries",
                                 paste0("stream=codec_name,codec_tag_string,width,height,pix_fmt,",
                                        "r_frame_rate,nb_read_frames:packet=pts_time"),
                                 "-of", "default=noprint_wrappers=1", path))
  fields <- strsplit(grep("=", run$output, value = TRUE, fixed = TRUE), "=", fixed = TRUE)
  keys <- vapply(fields, `[`, "", 1)
  values <- vapply(fields, `[`, "", 2)
  info <- as.list(stats::setNames(values[keys != "pts_time"], keys[keys != "pts_time"]))
  info$status <- run$status
  info$rate <- eval(parse(text = info$r_frame_rate))
  info$pts_ms <- round(as.numeric(values[keys == "pts_time"]) * 1000)
  info
}

# mkvinfo's verbose listing; `clean` is TRUE when it exits with status 0 and
# names no error, warning, unknown or misplaced element.
mkvinfo_check <- function(path) {
  run <- run_reader("mkvinfo", c("-v", path))
  problems <- grep("error|warning|invalid|unknown|garbage|not a Matroska|damaged",
                   run$output, ignore.case = TRUE, value = TRUE)
  list(clean = run$status == 0L && length(problems) == 0L, problems = problems,
       output = run$output)
}

# mediaconch keeps its reports in a database under $HOME, keyed by path.
# Two mediaconch processes on one database can wait for each other for
# ever, so every R process gives it a home of its own; --Force makes it read
# a file again that was rewritten at an old path.
run_mediaconch <- function(args) {
  home <- file.path(tempdir(), "mediaconch-home")
  dir.create(home, showWarnings = FALSE)
  run_reader("mediaconch", c("--Force", args), env = paste0("HOME=", shQuote(home)))
}

# mediaconch's verdict on the file: "pass" or "fail", with its full report.
mediaconch_verdict <- function(path) {
  run <- run_mediaconch(path)
  first <- if (length(run$output)) run$output[[1]] else ""
  verdict <- if (startsWith(first, "pass!")) "pass" else if (startsWith(first, "fail!")) "fail" else "unknown"
  list(verdict = verdict, report = run$output)
}

# TRUE when mediaconch's only complaints are about the slice_y field of
# slice headers (its check FFV1-SLICE-slice_xywh, which MediaConch 23.03
# applies to slice_y against the number of slice columns).
mediaconch_flags_only_slice_rows <- function(path) {
  report <- mediaconch_verdict(path)$report
  checks <- sub("^ -- ", "", grep("^ -- [^ []", report, value = TRUE))
  trace <- run_mediaconch(c("-mt", path))$output
  flagged <- grep(" error=\"", trace, value = TRUE, fixed = TRUE)
  length(checks) > 0L && all(checks == "FFV1-SLICE-slice_xywh") && length(flagged) > 0L &&
    all(grepl("name=\"slice_y\" error=\"FFV1-SLICE-slice_xywh:", flagged, fixed = TRUE))
}

# --- A minimal EBML walker --------------------------------------------------
# An element is an ID (a VINT whose marker bits are kept), a size (a VINT
# without its marker) and the payload. The walker reads sizes up to 2^53.

ebml_vint <- function(bytes, pos, keep_marker = FALSE) {
  first <- as.integer(bytes[pos])
  width <- 1L
  while (width <= 8L && bitwAnd(first, bitwShiftL(1L, 8L - width)) == 0L) width <- width + 1L
  if (width > 8L) stop("invalid VINT at byte ", pos - 1)
  value <- as.numeric(if (keep_marker) first else bitwAnd(first, bitwShiftL(1L, 8L - width) - 1L))
  for (i in seq_len(width - 1L)) value <- value * 256 + as.integer(bytes[pos + i])
  list(value = value, width = width)
}

# The elements found between `from` and `to` (1-based, inclusive), one row
# each: `id` as hex text, `start` (0-based file offset of the ID), `data`
# (1-based first payload byte) and `size`. An unknown size (all ones) for a
# Segment or Cluster is what an unfinished file holds; the walker then lets
# the element run to `to`, as a reader of a growing file would.
ebml_children <- function(bytes, from = 1L, to = length(bytes)) {
  rows <- list()
  pos <- from
  while (pos <= to) {
    id <- ebml_vint(bytes, pos, keep_marker = TRUE)
    size <- ebml_vint(bytes, pos + id$width)
    id_hex <- paste(format(as.hexmode(as.integer(bytes[pos:(pos + id$width - 1L)])), width = 2),
                    collapse = "")
    data <- pos + id$width + size$width
    payload_size <- size$value
    unknown <- payload_size >= 2^(7 * size$width) - 1
    if (unknown && id_hex %in% c("18538067", "1f43b675")) payload_size <- to - data + 1
    rows[[length(rows) + 1L]] <- data.frame(id = id_hex, start = pos - 1, data = data,
                                            size = payload_size)
    pos <- data + payload_size
  }
  do.call(rbind, rows)
}

# The frames of a file as the SimpleBlocks inside its Clusters, finished or
# not, in file order: their payloads (the coded frames) and timecodes.
ebml_simple_blocks <- function(bytes) {
  top <- ebml_children(bytes)
  segment <- top[top$id == "18538067", ]
  children <- ebml_children(bytes, segment$data, segment$data + segment$size - 1)
  blocks <- list()
  for (i in which(children$id == "1f43b675")) {
    cluster <- children[i, ]
    inner <- ebml_children(bytes, cluster$data, cluster$data + cluster$size - 1)
    for (j in which(inner$id == "a3")) {
      b <- inner[j, ]
      blocks[[length(blocks) + 1L]] <- bytes[b$data:(b$data + b$size - 1)]
    }
  }
  blocks
}

# Reads a whole file as raw bytes.
read_file_bytes <- function(path) readBin(path, raw(), file.size(path))

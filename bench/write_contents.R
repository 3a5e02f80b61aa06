# Writes the kinds of content of contents.R into a folder, with list.txt,
# one line per content: name, raw file, width, height, frames, slice grid
# side. encode_contents.sh encodes them all in one process tree, for timing
# a build's pooled encode speed against another's.
#
# Usage: Rscript bench/write_contents.R DIR [SCALE]
bench_dir <- dirname(normalizePath(sub("^--file=", "", grep("^--file=", commandArgs(), value = TRUE))))
source(file.path(bench_dir, "contents.R"))
args <- commandArgs(trailingOnly = TRUE)
if (length(args) < 1) stop("usage: Rscript bench/write_contents.R DIR [SCALE]")
scale <- if (length(args) >= 2) as.numeric(args[2]) else 1
contents <- write_contents(args[1], scale)
lines <- vapply(contents, function(c) {
  paste(c$name, normalizePath(c$raw), c$width, c$height, c$frames, c$slices)
}, character(1))
writeLines(lines, file.path(args[1], "list.txt"))

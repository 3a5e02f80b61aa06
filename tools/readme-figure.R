# Draws the README's contact sheet, man/figures/contact-sheet.png, with the
# installed package: four frames of a fluorescence-like recording, saved and
# drawn from the archive by kest_plot(). Run from the source folder:
#   Rscript tools/readme-figure.R
source(file.path("tools", "fluorescence.R"))
frames <- fluorescence_frames(128, 16, spots = 6, step = 3, sigma = 5)
path <- tempfile(fileext = ".mkv")
KEST::kest_save(frames, path, fps = 10, progress = FALSE, fixity = FALSE)
dir.create(file.path("man", "figures"), showWarnings = FALSE)
grDevices::png(file.path("man", "figures", "contact-sheet.png"), width = 720, height = 230)
KEST::kest_plot(path, frames = c(1, 6, 11, 16), ncol = 4)
grDevices::dev.off()
unlink(path)

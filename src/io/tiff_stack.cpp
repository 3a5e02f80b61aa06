#include "io/tiff_stack.h"

#include <tiffio.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "error.h"

namespace kest::io {

namespace {

// libtiff's errors and warnings for one file go into the string the file's
// object holds, not to the process's error stream: the message then travels
// with the exception that names the file. Returning 1 tells libtiff that the
// message was handled.
int record_message(TIFF*, void* user_data, const char* module, const char* format, va_list args) {
  char text[512];
  std::vsnprintf(text, sizeof text, format, args);
  auto* message = static_cast<std::string*>(user_data);
  *message = module && *module ? std::string(module) + ": " + text : std::string(text);
  return 1;
}

// Warnings (unknown private tags, such as ImageJ's) are not failures.
int ignore_warning(TIFF*, void*, const char*, const char*, va_list) { return 1; }

TiffHandle open_tiff(const std::string& path, const char* mode, std::string& message) {
  TIFFOpenOptions* options = TIFFOpenOptionsAlloc();
  if (options == nullptr) throw std::bad_alloc();
  TIFFOpenOptionsSetErrorHandlerExtR(options, record_message, &message);
  TIFFOpenOptionsSetWarningHandlerExtR(options, ignore_warning, nullptr);
  TIFF* handle = TIFFOpenExt(path.c_str(), mode, options);
  TIFFOpenOptionsFree(options);
  return TiffHandle(handle);
}

// The largest tile taken for a page smaller than it.
constexpr uint64_t kMaxTileSamples = uint64_t{1} << 22;

std::string dimensions(uint32_t width, uint32_t height) {
  return std::to_string(width) + " x " + std::to_string(height);
}

}  // namespace

void TiffCloser::operator()(TIFF* handle) const { TIFFClose(handle); }

TiffStack::TiffStack(const std::string& file) : path(file) {
  // "m" turns memory mapping off: mapped pages of a large stack would count
  // as the process's resident memory while it is read.
  handle = open_tiff(path, "rm", message);
  if (handle == nullptr) {
    if (std::FILE* probe = std::fopen(path.c_str(), "rb")) {
      std::fclose(probe);
    } else {
      throw Error(ErrorKind::io, path + ": cannot be opened for reading");
    }
    const bool not_tiff = message.find("magic") != std::string::npos;
    throw Error(not_tiff ? ErrorKind::unsupported : ErrorKind::damaged,
                path + (not_tiff ? ": not a TIFF file" : ": cannot be read as a TIFF file") +
                    (message.empty() ? "" : " (" + message + ")"));
  }
  message.clear();
  page_count = TIFFNumberOfDirectories(handle.get());
  // A chain of pages that breaks off (a file cut short) counts the pages
  // before the break and reports an error: the stack is not whole.
  if (page_count == 0 || !message.empty()) fail_page(page_count, "cannot be read; the file is cut short or corrupt");
  page_format = read_format(0);

  char* text = nullptr;
  if (TIFFGetField(handle.get(), TIFFTAG_IMAGEDESCRIPTION, &text) == 1 && text) first_page_tags.description = text;
  if (TIFFGetField(handle.get(), TIFFTAG_SOFTWARE, &text) == 1 && text) first_page_tags.software = text;
  float resolution = 0;
  if (TIFFGetField(handle.get(), TIFFTAG_XRESOLUTION, &resolution) == 1) first_page_tags.x_resolution = resolution;
  if (TIFFGetField(handle.get(), TIFFTAG_YRESOLUTION, &resolution) == 1) first_page_tags.y_resolution = resolution;
  uint16_t value = 0;
  if (TIFFGetField(handle.get(), TIFFTAG_RESOLUTIONUNIT, &value) == 1) first_page_tags.resolution_unit = value;
  if (TIFFGetFieldDefaulted(handle.get(), TIFFTAG_COMPRESSION, &value) == 1) first_page_tags.compression = value;
  first_page_tags.big_tiff = TIFFIsBigTIFF(handle.get()) != 0;
  first_page_tags.tiled = TIFFIsTiled(handle.get()) != 0;
}

void TiffStack::fail_page(uint64_t page, const std::string& what) {
  throw Error(ErrorKind::damaged, path + ": page " + std::to_string(page + 1) + " " + what +
                                      (message.empty() ? "" : " (" + message + ")"));
}

void TiffStack::go_to_page(uint64_t page) {
  if (page == current_page) return;
  message.clear();
  const int ok = page == current_page + 1 ? TIFFReadDirectory(handle.get())
                                          : TIFFSetDirectory(handle.get(), static_cast<tdir_t>(page));
  if (ok != 1) fail_page(page, "cannot be read");
  current_page = page;
}

PageFormat TiffStack::read_format(uint64_t page) {
  auto refuse = [&](const std::string& why) {
    throw Error(ErrorKind::unsupported, path + ": page " + std::to_string(page + 1) + " " + why +
                                            "; KEST takes 8- or 16-bit grayscale pages");
  };
  uint32_t width = 0, height = 0;
  uint16_t samples = 1, bits = 1, sample_format = SAMPLEFORMAT_UINT, photometric = PHOTOMETRIC_MINISBLACK;
  if (TIFFGetField(handle.get(), TIFFTAG_IMAGEWIDTH, &width) != 1 || TIFFGetField(handle.get(), TIFFTAG_IMAGELENGTH, &height) != 1 ||
      width == 0 || height == 0) {
    fail_page(page, "has no image size");
  }
  TIFFGetFieldDefaulted(handle.get(), TIFFTAG_SAMPLESPERPIXEL, &samples);
  TIFFGetFieldDefaulted(handle.get(), TIFFTAG_BITSPERSAMPLE, &bits);
  TIFFGetFieldDefaulted(handle.get(), TIFFTAG_SAMPLEFORMAT, &sample_format);
  TIFFGetField(handle.get(), TIFFTAG_PHOTOMETRIC, &photometric);
  if (samples != 1) refuse("has " + std::to_string(samples) + " samples a pixel (colour or extra channels)");
  if (photometric == PHOTOMETRIC_PALETTE) refuse("is a palette (colour) image");
  if (photometric != PHOTOMETRIC_MINISBLACK && photometric != PHOTOMETRIC_MINISWHITE) {
    refuse("is a colour image (photometric interpretation " + std::to_string(photometric) + ")");
  }
  if (sample_format == SAMPLEFORMAT_IEEEFP) refuse("holds floating-point samples");
  if (sample_format != SAMPLEFORMAT_UINT && sample_format != SAMPLEFORMAT_INT && sample_format != SAMPLEFORMAT_VOID) {
    refuse("holds complex samples");
  }
  if (bits != 8 && bits != 16) refuse("holds " + std::to_string(bits) + "-bit samples");
  PageFormat format;
  format.width = width;
  format.height = height;
  format.bits = bits;
  format.is_signed = sample_format == SAMPLEFORMAT_INT;
  return format;
}

void TiffStack::read_pages(uint64_t first, uint64_t count, uint16_t* out) {
  const size_t frame_samples = static_cast<size_t>(page_format.width) * page_format.height;
  for (uint64_t k = 0; k < count; ++k) {
    const uint64_t page = first + k;
    if (page >= page_count) fail_page(page, "is past the last page");
    go_to_page(page);
    const PageFormat format = read_format(page);
    if (format.width != page_format.width || format.height != page_format.height) {
      throw Error(ErrorKind::unsupported, path + ": page " + std::to_string(page + 1) + " is " +
                                              dimensions(format.width, format.height) + ", the first page " +
                                              dimensions(page_format.width, page_format.height) +
                                              "; all pages of a stack must have one size");
    }
    if (format.bits != page_format.bits || format.is_signed != page_format.is_signed) {
      throw Error(ErrorKind::unsupported, path + ": page " + std::to_string(page + 1) +
                                              " has another sample type than the first page");
    }
    uint16_t* frame = out + k * frame_samples;
    message.clear();
    if (TIFFIsTiled(handle.get())) {
      read_tiles(frame, format.bits);
    } else {
      read_strips(frame, format.bits);
    }
  }
}

namespace {

// 8-bit samples widened to 16 bits, their values (and signs) kept.
void widen(const uint8_t* in, uint16_t* out, size_t count, bool is_signed) {
  if (is_signed) {
    for (size_t i = 0; i < count; ++i) out[i] = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(in[i])));
  } else {
    for (size_t i = 0; i < count; ++i) out[i] = in[i];
  }
}

}  // namespace

void TiffStack::read_strips(uint16_t* frame, int bits) {
  const uint32_t width = page_format.width;
  const uint32_t height = page_format.height;
  uint32_t rows_per_strip = height;
  TIFFGetFieldDefaulted(handle.get(), TIFFTAG_ROWSPERSTRIP, &rows_per_strip);
  rows_per_strip = std::min(std::max<uint32_t>(rows_per_strip, 1), height);
  const uint32_t strips = TIFFNumberOfStrips(handle.get());
  for (uint32_t strip = 0; strip < strips; ++strip) {
    const uint64_t row = static_cast<uint64_t>(strip) * rows_per_strip;
    if (row >= height) break;
    const uint64_t rows = std::min<uint64_t>(rows_per_strip, height - row);
    const uint64_t samples = rows * width;
    uint16_t* target = frame + row * width;
    tmsize_t got;
    if (bits == 16) {
      // 16-bit strips decode straight into the frame, swapped to host order.
      got = TIFFReadEncodedStrip(handle.get(), strip, target, static_cast<tmsize_t>(2 * samples));
      if (got != static_cast<tmsize_t>(2 * samples)) fail_page(current_page, "is cut short or corrupt");
    } else {
      scratch.resize(samples);
      got = TIFFReadEncodedStrip(handle.get(), strip, scratch.data(), static_cast<tmsize_t>(samples));
      if (got != static_cast<tmsize_t>(samples)) fail_page(current_page, "is cut short or corrupt");
      widen(scratch.data(), target, samples, page_format.is_signed);
    }
  }
}

void TiffStack::read_tiles(uint16_t* frame, int bits) {
  const uint32_t width = page_format.width;
  const uint32_t height = page_format.height;
  uint32_t tile_width = 0, tile_height = 0;
  TIFFGetField(handle.get(), TIFFTAG_TILEWIDTH, &tile_width);
  TIFFGetField(handle.get(), TIFFTAG_TILELENGTH, &tile_height);
  if (tile_width == 0 || tile_height == 0) fail_page(current_page, "has tiles of no size");
  // A tile may reach past the image's edges, but a header can claim tiles
  // of any size: one larger than both the page and 4 M samples is refused
  // before its buffer is made.
  const uint64_t tile_samples = static_cast<uint64_t>(tile_width) * tile_height;
  if (tile_samples > std::max<uint64_t>(static_cast<uint64_t>(width) * height, kMaxTileSamples)) {
    fail_page(current_page, "has tiles of " + dimensions(tile_width, tile_height) + ", larger than the page");
  }
  const size_t bytes_per_sample = bits / 8;
  const tmsize_t tile_bytes = static_cast<tmsize_t>(tile_width) * tile_height * bytes_per_sample;
  scratch.resize(static_cast<size_t>(tile_bytes));
  for (uint32_t y = 0; y < height; y += tile_height) {
    for (uint32_t x = 0; x < width; x += tile_width) {
      const ttile_t tile = TIFFComputeTile(handle.get(), x, y, 0, 0);
      if (TIFFReadEncodedTile(handle.get(), tile, scratch.data(), tile_bytes) != tile_bytes) {
        fail_page(current_page, "is cut short or corrupt");
      }
      // A tile at the right or bottom edge reaches past the image; only its
      // part inside is copied.
      const uint32_t columns = std::min(tile_width, width - x);
      const uint32_t rows = std::min(tile_height, height - y);
      for (uint32_t r = 0; r < rows; ++r) {
        uint16_t* target = frame + static_cast<size_t>(y + r) * width + x;
        const uint8_t* source = scratch.data() + static_cast<size_t>(r) * tile_width * bytes_per_sample;
        if (bits == 16) {
          std::memcpy(target, source, columns * 2);
        } else {
          widen(source, target, columns, page_format.is_signed);
        }
      }
    }
  }
}

TiffWriter::TiffWriter(const std::string& file, const TiffOutput& layout) : path(file), output(layout) {
  if (output.width == 0 || output.height == 0 || output.pages == 0) {
    throw Error(ErrorKind::argument, path + ": a TIFF stack needs a page size and at least one page");
  }
  // "+": the directories are written first and read back to place the
  // pages' data.
  handle = open_tiff(path, output.big_tiff ? "w8+" : "w+", message);
  if (handle == nullptr) {
    throw Error(ErrorKind::io, path + ": cannot be created" + (message.empty() ? "" : " (" + message + ")"));
  }
  write_directories();
}

void TiffWriter::fail(const std::string& what) {
  throw Error(ErrorKind::io, path + ": " + what + (message.empty() ? "" : " (" + message + ")"));
}

// ImageJ (and tifffile's reading of ImageJ stacks) takes the pages of a
// stack whose description says "images=n" from the first page's data on,
// back to back. libtiff writes a page's directory after its data, so the
// directories are written first, for every page, with the places of their
// strips left open; the data then follows page after page, each page's
// directory told where its strip went.
//
//   | header | IFD 1 | IFD 2 | ... | IFD n | page 1 | page 2 | ... | page n |
void TiffWriter::write_directories() {
  TIFF* tiff = handle.get();
  for (uint64_t page = 0; page < output.pages; ++page) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, output.width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, output.height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, 16);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, output.is_signed ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, PHOTOMETRIC_MINISBLACK);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_COMPRESSION, COMPRESSION_NONE);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, output.height);
    if (page == 0 && !output.description.empty()) {
      TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, output.description.c_str());
    }
    if (!output.software.empty()) TIFFSetField(tiff, TIFFTAG_SOFTWARE, output.software.c_str());
    if (output.x_resolution > 0 && output.y_resolution > 0) {
      TIFFSetField(tiff, TIFFTAG_XRESOLUTION, static_cast<float>(output.x_resolution));
      TIFFSetField(tiff, TIFFTAG_YRESOLUTION, static_cast<float>(output.y_resolution));
      TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, static_cast<uint16_t>(output.resolution_unit));
    }
    if (TIFFDeferStrileArrayWriting(tiff) != 1 || TIFFWriteCheck(tiff, 0, "TiffWriter") != 1 ||
        TIFFWriteDirectory(tiff) != 1) {
      fail("the directory of page " + std::to_string(page + 1) + " could not be written");
    }
  }
  // Reading the chain once gives every directory's offset; going to a
  // directory by number would walk the chain from the start each time.
  directory_offsets.reserve(output.pages);
  if (TIFFSetDirectory(tiff, 0) != 1) fail("the first directory cannot be read back");
  do {
    directory_offsets.push_back(TIFFCurrentDirOffset(tiff));
  } while (directory_offsets.size() < output.pages && TIFFReadDirectory(tiff) == 1);
  if (directory_offsets.size() != output.pages) fail("the directories cannot be read back");
}

void TiffWriter::write_page(const uint16_t* frame) {
  if (handle == nullptr) throw std::logic_error("TIFF writer: the file is closed");
  if (pages_written == output.pages) {
    throw Error(ErrorKind::argument, path + ": more pages than the " + std::to_string(output.pages) + " announced");
  }
  TIFF* tiff = handle.get();
  const tmsize_t bytes = static_cast<tmsize_t>(2) * output.width * output.height;
  // libtiff takes a non-const buffer, which it changes only to swap bytes
  // for a file of the other byte order; ours is in host order.
  if (TIFFSetSubDirectory(tiff, directory_offsets[pages_written]) != 1 ||
      TIFFWriteEncodedStrip(tiff, 0, const_cast<uint16_t*>(frame), bytes) != bytes ||
      TIFFForceStrileArrayWriting(tiff) != 1) {
    fail("page " + std::to_string(pages_written + 1) + " could not be written");
  }
  ++pages_written;
}

uint64_t TiffWriter::finish() {
  if (handle == nullptr) throw std::logic_error("TIFF writer: the file is closed");
  if (pages_written != output.pages) {
    throw Error(ErrorKind::argument, path + ": " + std::to_string(pages_written) + " of " +
                                         std::to_string(output.pages) + " pages written");
  }
  const bool flushed = TIFFFlush(handle.get()) == 1;
  handle.reset();
  if (!flushed) throw Error(ErrorKind::io, path + ": the TIFF file could not be finished");
  return pages_written;
}

}  // namespace kest::io

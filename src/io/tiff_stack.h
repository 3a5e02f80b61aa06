// Multi-page TIFF stacks in and out, through libtiff. A stack is a sequence
// of grayscale pages of one size; KEST's frames are its pages in file order.
//
// What is read: classic TIFF and BigTIFF, strips or tiles, any compression
// libtiff decodes (none, LZW, deflate, zstd, PackBits, ...), one sample a
// pixel of 8 or 16 bits, unsigned or signed (SampleFormat 1 or 2). 8-bit
// samples are widened to 16 bits, values unchanged. Pages come out as
// gray16 frames in host order, rows top first; signed samples as their
// two's-complement bit patterns.
//
// What is refused, naming the file and the page: colour or extra samples
// (SamplesPerPixel above 1), palette images, float or complex samples, depths
// other than 8 and 16, a page whose size differs from the first page's, and
// a file libtiff cannot read (not a TIFF: unsupported; cut short or
// corrupt: damaged; a file that cannot be opened at all: io).
//
// What is written: uncompressed 16-bit gray pages, one strip each, their
// data back to back after all directories (BigTIFF when asked), the first
// page carrying the description (ImageJ's text, "ImageJ=...\nimages=...")
// and every page the resolution, which is what ImageJ, Fiji and
// tiff::readTIFF() read a stack's calibration from.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

struct tiff;  // libtiff's TIFF handle

namespace kest::io {

// Closes a libtiff handle.
struct TiffCloser {
  void operator()(struct tiff* handle) const;
};
using TiffHandle = std::unique_ptr<struct tiff, TiffCloser>;

// ResolutionUnit's values: 1 none, 2 inch, 3 centimetre.
constexpr int kResolutionNone = 1;

// What a stack's first page says about the whole stack.
struct TiffTags {
  std::string description;        // ImageDescription ("" when absent)
  std::string software;           // Software
  double x_resolution = 0;        // pixels per unit; 0 when absent
  double y_resolution = 0;
  int resolution_unit = 0;        // 0 when absent
  bool big_tiff = false;
  int compression = 1;            // the first page's Compression tag
  bool tiled = false;
};

// The frame format every page must have.
struct PageFormat {
  uint32_t width = 0;
  uint32_t height = 0;
  int bits = 16;           // 8 or 16 bits as stored
  bool is_signed = false;  // SampleFormat 2
};

class TiffStack {
 public:
  // Opens `path`, counts its pages and checks the first page's format.
  explicit TiffStack(const std::string& path);
  // libtiff keeps the address of `message`: the object stays where it is.
  TiffStack(TiffStack&&) = delete;

  const PageFormat& format() const { return page_format; }
  uint64_t pages() const { return page_count; }
  const TiffTags& tags() const { return first_page_tags; }

  // Decodes pages first .. first + count - 1 into `out`, count frames of
  // width x height samples one after the other. A page whose format differs
  // from the first page's, or that does not decode, throws kest::Error.
  void read_pages(uint64_t first, uint64_t count, uint16_t* out);

  // The last message libtiff gave for this file ("" for none).
  const std::string& libtiff_message() const { return message; }

 private:
  void go_to_page(uint64_t page);
  PageFormat read_format(uint64_t page);
  void read_strips(uint16_t* frame, int bits);
  void read_tiles(uint16_t* frame, int bits);
  [[noreturn]] void fail_page(uint64_t page, const std::string& what);

  std::string path;
  std::string message;  // libtiff's last error for this file
  TiffHandle handle;
  PageFormat page_format;
  TiffTags first_page_tags;
  uint64_t page_count = 0;
  uint64_t current_page = 0;
  std::vector<uint8_t> scratch;  // one strip or tile as decoded
};

// The page layout of a stack to write.
struct TiffOutput {
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t pages = 0;  // every page is announced before the first is written
  bool is_signed = false;
  bool big_tiff = false;
  std::string description;  // on the first page only
  std::string software;
  double x_resolution = 0;  // written with y when both are above 0
  double y_resolution = 0;
  int resolution_unit = kResolutionNone;
};

class TiffWriter {
 public:
  // Creates (or empties) the file at `path`. Destroyed without finish(),
  // it closes the file, which may then lack its last page.
  TiffWriter(const std::string& path, const TiffOutput& output);
  TiffWriter(TiffWriter&&) = delete;

  // Writes the next page of width x height samples, rows top first.
  void write_page(const uint16_t* frame);
  // Closes the file once every page is written; returns the page count.
  uint64_t finish();
  uint64_t pages() const { return pages_written; }

 private:
  void write_directories();
  [[noreturn]] void fail(const std::string& what);

  std::string path;
  TiffOutput output;
  std::string message;  // libtiff's last error for this file
  TiffHandle handle;
  std::vector<uint64_t> directory_offsets;
  uint64_t pages_written = 0;
};

}  // namespace kest::io

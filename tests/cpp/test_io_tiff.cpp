// TIFF stacks in and out: stacks that libtiff itself writes in every storage
// the reader takes (strips and tiles, compressions, byte orders, BigTIFF, 8
// and 16 bits, signed), files it must refuse or find damaged, and the
// writer's pages read back through libtiff.
#include "io/tiff_stack.h"

#include <gtest/gtest.h>
#include <tiffio.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <functional>
#include <filesystem>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"

namespace {

using kest::ErrorKind;
using kest::io::TiffOutput;
using kest::io::TiffStack;
using kest::io::TiffWriter;
using kest::test::Bytes;
using kest::test::failure_kind;
using kest::test::failure_of;
using kest::test::read_file;
using kest::test::write_file;

// How a test stack is stored; every page has the same samples' pattern,
// shifted by the page's number.
struct Storage {
  // The defaults are a 13 x 7 stack of three pages of unsigned 16-bit samples, uncompressed, in
  // one strip a page; Storage{} writes exactly these, and write_two_pages uses them for its first
  // page.
  uint32_t width = 13;
  uint32_t height = 7;
  uint32_t pages = 3;
  // Only 8 and 16 are used: stored_sample masks to 8 bits when this is 8 and to 16 otherwise, and
  // stored_block takes bits / 8 bytes a sample.
  int bits = 16;
  bool is_signed = false;
  bool big_tiff = false;
  bool big_endian = false;
  uint16_t compression = COMPRESSION_NONE;
  uint16_t predictor = 0;      // 0: no Predictor tag
  uint32_t rows_per_strip = 0;  // 0: the whole page in one strip
  // When nonzero, write_stack writes tiles and never looks at rows_per_strip.
  uint32_t tile = 0;           // tile width and height; 0: strips
  uint16_t photometric = PHOTOMETRIC_MINISBLACK;
};

// The stored sample at (page, y, x): every bit of the depth is exercised.
uint16_t stored_sample(const Storage& s, uint32_t page, uint32_t y, uint32_t x) {
  // The value mixes page, row and column, so a sample read from the wrong page or place differs.
  // For example, page 0, y 1, x 2 gives 4099 + 514 + (2 % 13) = 4615; at 16 bits it stays 4615,
  // and at 8 bits it is 4615 & 0xFF = 7.
  const uint32_t value = page * 7919u + y * 4099u + x * 257u + (x * y) % 13u;
  return static_cast<uint16_t>(s.bits == 8 ? value & 0xFF : value & 0xFFFF);
}

// The sample TiffStack gives for it: 8-bit samples widened, signed ones as
// the 16-bit pattern of their value.
uint16_t expected_sample(const Storage& s, uint32_t page, uint32_t y, uint32_t x) {
  const uint16_t stored = stored_sample(s, page, y, x);
  // An 8-bit signed byte is read as int8, sign-extended to int16 and returned as its 16-bit
  // pattern, so a stored 0xF0 (-16) comes back as 0xFFF0. Signed 16-bit samples already carry
  // their two's-complement bits and pass through unchanged.
  if (s.bits == 8 && s.is_signed) return static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(stored)));
  return stored;
}

// Pages first to first + count - 1 are appended one after another, each row by row, which is the
// layout read_pages fills. The result is empty when count is 0.
std::vector<uint16_t> expected_pages(const Storage& s, uint32_t first, uint32_t count) {
  std::vector<uint16_t> out;
  for (uint32_t page = first; page < first + count; ++page) {
    for (uint32_t y = 0; y < s.height; ++y) {
      for (uint32_t x = 0; x < s.width; ++x) out.push_back(expected_sample(s, page, y, x));
    }
  }
  return out;
}

// The page's samples in the file's depth, rows [y0, y0 + rows), columns
// [x0, x0 + columns), zero past the image (a tile's outer part).
std::vector<uint8_t> stored_block(const Storage& s, uint32_t page, uint32_t y0, uint32_t rows, uint32_t x0,
                                  uint32_t columns) {
  const size_t bytes = s.bits / 8;
  // The block starts as zeros, so any row or column beyond the page keeps 0, which is what a tile
  // overhanging the page's edge holds.
  std::vector<uint8_t> out(static_cast<size_t>(rows) * columns * bytes, 0);
  // Both loops stop at the block's size and at the page's edge. For example, a 16-row tile at y0 =
  // 32 of a 35-row page fills rows 0 to 2 and leaves the other 13 rows zero.
  for (uint32_t r = 0; r < rows && y0 + r < s.height; ++r) {
    for (uint32_t c = 0; c < columns && x0 + c < s.width; ++c) {
      const uint16_t value = stored_sample(s, page, y0 + r, x0 + c);
      // Samples are laid out row-major within the block, `columns` wide, not the page's width
      // wide.
      uint8_t* at = out.data() + (static_cast<size_t>(r) * columns + c) * bytes;
      if (bytes == 1) {
        at[0] = static_cast<uint8_t>(value);
      } else {
        std::memcpy(at, &value, 2);  // libtiff takes host order and swaps for the file
      }
    }
  }
  return out;
}

// Sets the tags every test page has: one sample a pixel, contiguous, the sample format from
// is_signed, and the Predictor tag only when s.predictor is nonzero. Width, height and depth come
// as arguments, so callers may override the ones in s.
void set_page_tags(TIFF* tiff, const Storage& s, uint32_t width, uint32_t height, int bits) {
  TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
  TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
  TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
  TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, 1);
  TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, s.is_signed ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT);
  TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, s.photometric);
  TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
  TIFFSetField(tiff, TIFFTAG_COMPRESSION, s.compression);
  if (s.predictor) TIFFSetField(tiff, TIFFTAG_PREDICTOR, s.predictor);
}

// Writes the stack with libtiff as `s` says.
void write_stack(const std::string& path, const Storage& s) {
  // The libtiff mode is "w", then "8" for BigTIFF, then "b" or "l" for the byte order. For
  // example, a big-endian BigTIFF opens with "w8b".
  std::string mode = "w";
  if (s.big_tiff) mode += "8";
  mode += s.big_endian ? "b" : "l";
  TIFF* tiff = TIFFOpen(path.c_str(), mode.c_str());
  // A failed ASSERT inside this void helper returns from the helper only; the calling test is
  // already marked failed and goes on.
  ASSERT_NE(tiff, nullptr);
  // Tags are set again for every page because each TIFFWriteDirectory ends one directory and
  // starts a fresh, empty one.
  for (uint32_t page = 0; page < s.pages; ++page) {
    set_page_tags(tiff, s, s.width, s.height, s.bits);
    if (s.tile) {
      TIFFSetField(tiff, TIFFTAG_TILEWIDTH, s.tile);
      TIFFSetField(tiff, TIFFTAG_TILELENGTH, s.tile);
      // Tiles step by the tile size and are always full tile x tile blocks, as TIFFWriteTile takes
      // them. For example, a 40 x 35 page with 16-pixel tiles has x and y at 0, 16 and 32, giving
      // nine tiles; the last column of tiles holds 8 real columns.
      for (uint32_t y = 0; y < s.height; y += s.tile) {
        for (uint32_t x = 0; x < s.width; x += s.tile) {
          std::vector<uint8_t> block = stored_block(s, page, y, s.tile, x, s.tile);
          ASSERT_EQ(TIFFWriteTile(tiff, block.data(), x, y, 0, 0), static_cast<tmsize_t>(block.size()));
        }
      }
    } else {
      // A rows_per_strip of 0 makes the whole page a single strip.
      const uint32_t rows = s.rows_per_strip ? s.rows_per_strip : s.height;
      TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, rows);
      // The strip number is counted alongside y. For example, 7 rows in strips of 3 give strips 0,
      // 1 and 2 of 3, 3 and 1 rows.
      for (uint32_t y = 0, strip = 0; y < s.height; y += rows, ++strip) {
        // The last strip is written short, with height - y rows, and not padded to rows_per_strip.
        std::vector<uint8_t> block = stored_block(s, page, y, std::min(rows, s.height - y), 0, s.width);
        ASSERT_EQ(TIFFWriteEncodedStrip(tiff, strip, block.data(), static_cast<tmsize_t>(block.size())),
                  static_cast<tmsize_t>(block.size()));
      }
    }
    // A result of 1 means the page's directory was written.
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
  }
  // TIFFClose writes out what is still buffered, so the file is complete only after this call.
  TIFFClose(tiff);
}

// file(name), used below, gives a path inside TempDirTest's directory.
class TiffStackTest : public kest::test::TempDirTest {};

TEST_F(TiffStackTest, EveryStorageGivesTheSamplesWritten) {
  struct Case {
    const char* name;
    Storage storage;
  };
  // `with` returns a default Storage with one lambda's changes applied. The comma expressions in
  // those lambdas set several fields in one statement.
  auto with = [](auto change) {
    Storage s;
    change(s);
    return s;
  };
  const Case cases[] = {
      {"one strip a page", Storage{}},
      {"strips of 3 rows, the last short, LZW, big-endian", with([](Storage& s) {
         s.rows_per_strip = 3, s.compression = COMPRESSION_LZW, s.big_endian = true;
       })},
      {"deflate with the horizontal predictor", with([](Storage& s) {
         s.compression = COMPRESSION_ADOBE_DEFLATE, s.predictor = PREDICTOR_HORIZONTAL, s.rows_per_strip = 2;
       })},
      {"zstd", with([](Storage& s) { s.compression = COMPRESSION_ZSTD; })},
      {"PackBits, 8 bits", with([](Storage& s) { s.compression = COMPRESSION_PACKBITS, s.bits = 8; })},
      {"8 bits signed", with([](Storage& s) { s.bits = 8, s.is_signed = true, s.rows_per_strip = 4; })},
      {"16 bits signed", with([](Storage& s) { s.is_signed = true; })},
      {"tiles with edge tiles, deflate", with([](Storage& s) {
         s.width = 40, s.height = 35, s.tile = 16, s.compression = COMPRESSION_ADOBE_DEFLATE;
       })},
      {"tiles, 8 bits, big-endian", with([](Storage& s) {
         s.width = 17, s.height = 33, s.tile = 16, s.bits = 8, s.big_endian = true;
       })},
      {"BigTIFF, strips, signed", with([](Storage& s) { s.big_tiff = true, s.is_signed = true, s.rows_per_strip = 5; })},
      {"BigTIFF, tiles, big-endian, LZW", with([](Storage& s) {
         s.big_tiff = true, s.big_endian = true, s.width = 20, s.height = 18, s.tile = 16;
         s.compression = COMPRESSION_LZW;
       })},
      {"white is zero: samples as stored", with([](Storage& s) { s.photometric = PHOTOMETRIC_MINISWHITE; })},
      {"one page", with([](Storage& s) { s.pages = 1; })},
  };
  // Every case writes over the same stack.tif, so each one reads only its own file.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A codec missing from the linked libtiff stops the whole test here, before any file is
    // written with it.
    ASSERT_TRUE(TIFFIsCODECConfigured(c.storage.compression));
    const std::string path = file("stack.tif");
    write_stack(path, c.storage);
    // The stack is opened only after write_stack has closed the file.
    TiffStack stack(path);
    EXPECT_EQ(stack.pages(), c.storage.pages);
    EXPECT_EQ(stack.format().width, c.storage.width);
    EXPECT_EQ(stack.format().height, c.storage.height);
    EXPECT_EQ(stack.format().bits, c.storage.bits);
    EXPECT_EQ(stack.format().is_signed, c.storage.is_signed);
    EXPECT_EQ(stack.tags().big_tiff, c.storage.big_tiff);
    EXPECT_EQ(stack.tags().tiled, c.storage.tile != 0);
    EXPECT_EQ(stack.tags().compression, c.storage.compression);

    const size_t frame = static_cast<size_t>(c.storage.width) * c.storage.height;
    // The fill value leaves any sample that read_pages does not write different from the expected
    // one, unless the pattern happens to hold that value.
    std::vector<uint16_t> all(frame * c.storage.pages, 0xDEAD);
    stack.read_pages(0, c.storage.pages, all.data());
    EXPECT_EQ(all, expected_pages(c.storage, 0, c.storage.pages));
    // Back to the first page and on from it: a page by number, not only
    // the next one.
    std::vector<uint16_t> one(frame, 0xDEAD);
    stack.read_pages(0, 1, one.data());
    EXPECT_EQ(one, expected_pages(c.storage, 0, 1));
    // For the one-page case, last is 0 and this read repeats the first page.
    const uint32_t last = c.storage.pages - 1;
    stack.read_pages(last, 1, one.data());
    EXPECT_EQ(one, expected_pages(c.storage, last, 1));
  }
}

TEST_F(TiffStackTest, FirstPageTagsAreRead) {
  const std::string path = file("tags.tif");
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  Storage s;
  s.pages = 2;
  for (uint32_t page = 0; page < s.pages; ++page) {
    set_page_tags(tiff, s, s.width, s.height, 16);
    // Only the first page's tags describe the stack.
    TIFFSetField(tiff, TIFFTAG_IMAGEDESCRIPTION, page == 0 ? "ImageJ=1.54f\nimages=2\nunit=micron\n" : "second");
    TIFFSetField(tiff, TIFFTAG_SOFTWARE, page == 0 ? "microscope 2.1" : "other");
    // The second page gets a different XResolution, so reading that page's value instead of the
    // first's would fail the 2.5 check.
    TIFFSetField(tiff, TIFFTAG_XRESOLUTION, page == 0 ? 2.5f : 9.0f);
    TIFFSetField(tiff, TIFFTAG_YRESOLUTION, 4.0f);
    TIFFSetField(tiff, TIFFTAG_RESOLUTIONUNIT, RESUNIT_CENTIMETER);
    std::vector<uint8_t> block = stored_block(s, page, 0, s.height, 0, s.width);
    ASSERT_EQ(TIFFWriteEncodedStrip(tiff, 0, block.data(), static_cast<tmsize_t>(block.size())),
              static_cast<tmsize_t>(block.size()));
    ASSERT_EQ(TIFFWriteDirectory(tiff), 1);
  }
  TIFFClose(tiff);
  TiffStack stack(path);
  // The description is compared byte for byte, including its trailing newline.
  EXPECT_EQ(stack.tags().description, "ImageJ=1.54f\nimages=2\nunit=micron\n");
  EXPECT_EQ(stack.tags().software, "microscope 2.1");
  // 2.5 and 4.0 are exact in float, so the double compare holds without a tolerance.
  EXPECT_EQ(stack.tags().x_resolution, 2.5);
  EXPECT_EQ(stack.tags().y_resolution, 4.0);
  EXPECT_EQ(stack.tags().resolution_unit, RESUNIT_CENTIMETER);

  // A stack without them says so with empty values.
  const std::string bare = file("bare.tif");
  // write_stack sets none of the description, software or resolution tags; s still asks for two
  // pages.
  write_stack(bare, s);
  TiffStack plain(bare);
  EXPECT_EQ(plain.tags().description, "");
  // A missing resolution and a missing unit are both reported as 0.
  EXPECT_EQ(plain.tags().x_resolution, 0);
  EXPECT_EQ(plain.tags().resolution_unit, 0);
}

// A stack whose second page is written by `second` (the first is a plain
// 16-bit page of 13 x 7).
void write_two_pages(const std::string& path, const std::function<void(TIFF*)>& second) {
  // The first page is always plain; the callback gets the handle after that directory is written,
  // sets all of the second page's tags and data itself, and its directory is then written here.
  TIFF* tiff = TIFFOpen(path.c_str(), "w");
  ASSERT_NE(tiff, nullptr);
  Storage s;
  set_page_tags(tiff, s, s.width, s.height, 16);
  std::vector<uint8_t> block = stored_block(s, 0, 0, s.height, 0, s.width);
  TIFFWriteEncodedStrip(tiff, 0, block.data(), static_cast<tmsize_t>(block.size()));
  TIFFWriteDirectory(tiff);
  second(tiff);
  TIFFWriteDirectory(tiff);
  TIFFClose(tiff);
}

// One page of `width` x `height` with the given depth, samples a pixel,
// sample format and photometric interpretation, its data zero.
std::function<void(TIFF*)> page_of(uint32_t width, uint32_t height, int bits, int samples, int format,
                                   int photometric) {
  // The closure captures its arguments by value, so it can be run later and more than once, as the
  // refusal test does for each case.
  return [=](TIFF* tiff) {
    TIFFSetField(tiff, TIFFTAG_IMAGEWIDTH, width);
    TIFFSetField(tiff, TIFFTAG_IMAGELENGTH, height);
    TIFFSetField(tiff, TIFFTAG_BITSPERSAMPLE, bits);
    TIFFSetField(tiff, TIFFTAG_SAMPLESPERPIXEL, samples);
    TIFFSetField(tiff, TIFFTAG_SAMPLEFORMAT, format);
    TIFFSetField(tiff, TIFFTAG_PHOTOMETRIC, photometric);
    TIFFSetField(tiff, TIFFTAG_PLANARCONFIG, PLANARCONFIG_CONTIG);
    TIFFSetField(tiff, TIFFTAG_ROWSPERSTRIP, height);
    if (photometric == PHOTOMETRIC_PALETTE) {
      // A palette page needs a ColorMap of 2^bits entries a channel, here 256 zeros for 8 bits;
      // one vector serves as red, green and blue.
      std::vector<uint16_t> map(size_t{1} << bits, 0);
      TIFFSetField(tiff, TIFFTAG_COLORMAP, map.data(), map.data(), map.data());
    }
    // Each row is rounded up to whole bytes. For example, a 1-bit page 16 wide takes (16 + 7) / 8
    // = 2 bytes a row, 14 for 7 rows; a 16-bit RGB page 13 wide takes 78 bytes a row, 546 in all.
    std::vector<uint8_t> data((static_cast<size_t>(width) * bits * samples + 7) / 8 * height, 0);
    TIFFWriteEncodedStrip(tiff, 0, data.data(), static_cast<tmsize_t>(data.size()));
  };
}

TEST_F(TiffStackTest, PagesKestDoesNotTakeAreRefusedNamingFileAndPage) {
  struct Case {
    const char* name;
    std::function<void(TIFF*)> second_page;
    const char* message;
  };
  const Case cases[] = {
      {"RGB", page_of(13, 7, 16, 3, SAMPLEFORMAT_UINT, PHOTOMETRIC_RGB), "page 2 has 3 samples a pixel"},
      {"gray with alpha", page_of(13, 7, 16, 2, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK), "page 2 has 2 samples"},
      {"palette", page_of(13, 7, 8, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_PALETTE), "page 2 is a palette"},
      {"float", page_of(13, 7, 32, 1, SAMPLEFORMAT_IEEEFP, PHOTOMETRIC_MINISBLACK), "page 2 holds floating-point"},
      {"complex", page_of(13, 7, 32, 1, SAMPLEFORMAT_COMPLEXINT, PHOTOMETRIC_MINISBLACK), "page 2 holds complex"},
      {"32 bits", page_of(13, 7, 32, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK), "page 2 holds 32-bit"},
      {"1 bit", page_of(16, 7, 1, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK), "page 2 holds 1-bit"},
      {"another size", page_of(7, 13, 16, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK),
       "page 2 is 7 x 13, the first page 13 x 7"},
      {"8 bits after 16", page_of(13, 7, 8, 1, SAMPLEFORMAT_UINT, PHOTOMETRIC_MINISBLACK),
       "page 2 has another sample type"},
      {"signed after unsigned", page_of(13, 7, 16, 1, SAMPLEFORMAT_INT, PHOTOMETRIC_MINISBLACK),
       "page 2 has another sample type"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(std::string(c.name) + ".tif");
    write_two_pages(path, c.second_page);
    TiffStack stack(path);
    // The stack opens with both pages counted; the bad second page is refused only when it is
    // read.
    ASSERT_EQ(stack.pages(), 2u);
    std::vector<uint16_t> frames(2 * 13 * 7);
    // Reading both pages at once is what reaches page 2.
    const auto read = [&] { stack.read_pages(0, 2, frames.data()); };
    EXPECT_EQ(failure_kind(read), ErrorKind::unsupported);
    const std::string message = failure_of(read);
    // The message must name the file, followed by ": ".
    EXPECT_NE(message.find(path + ": "), std::string::npos) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    // The same page first is refused when the stack is opened.
    const std::string alone = file(std::string(c.name) + "-first.tif");
    // The same callback now writes its page as the file's only page, so it becomes page 1.
    TIFF* tiff = TIFFOpen(alone.c_str(), "w");
    c.second_page(tiff);
    TIFFWriteDirectory(tiff);
    TIFFClose(tiff);
    const auto open = [&] { TiffStack refused(alone); };
    // The size and sample-type cases ("another size", "8 bits after 16", "signed after unsigned")
    // differ only from a first page, so alone they form a valid one-page stack. They are picked
    // out by name.
    if (std::string(c.name) == "another size" || std::string(c.name).find("after") != std::string::npos) {
      EXPECT_EQ(failure_of(open), "");  // a page of its own is a stack
    } else {
      EXPECT_EQ(failure_kind(open), ErrorKind::unsupported);
      // Pages are numbered from 1 in messages.
      EXPECT_NE(failure_of(open).find("page 1 "), std::string::npos) << failure_of(open);
    }
  }
}

TEST_F(TiffStackTest, NotATiffIsUnsupportedAndAMissingFileCannotBeRead) {
  const std::string text = file("notes.tif");
  write_file(text, kest::test::text("these are not the pages you are looking for\n"));
  // The constructor itself fails; no read is needed.
  EXPECT_EQ(failure_kind([&] { TiffStack stack(text); }), ErrorKind::unsupported);
  EXPECT_NE(failure_of([&] { TiffStack stack(text); }).find(text + ": not a TIFF file"), std::string::npos);

  const std::string missing = file("missing.tif");
  // failure_of and failure_kind each run the lambda again, so each call builds a new TiffStack for
  // the missing file.
  const std::string message = failure_of([&] { TiffStack stack(missing); });
  EXPECT_EQ(failure_kind([&] { TiffStack stack(missing); }), ErrorKind::io);
  EXPECT_NE(message.find(missing + ": cannot be opened"), std::string::npos) << message;
}

// A stack cut short anywhere, or with a byte of its compressed data
// changed, must be found damaged when it is opened or read; it must never
// pass as a shorter or different stack.
TEST_F(TiffStackTest, CutOrCorruptStackIsDamagedNeverReadInPart) {
  Storage s;
  s.width = 6, s.height = 5, s.pages = 3;
  const std::string whole = file("whole.tif");
  write_stack(whole, s);
  const Bytes bytes = read_file(whole);
  ASSERT_GT(bytes.size(), 180u);
  const std::string cut = file("cut.tif");
  // Every prefix, from the empty file up to one byte short of the whole, is tried; each one must
  // fail either when opened or when read.
  for (size_t size = 0; size < bytes.size(); ++size) {
    SCOPED_TRACE("cut to " + std::to_string(size) + " of " + std::to_string(bytes.size()) + " bytes");
    write_file(cut, Bytes(bytes.begin(), bytes.begin() + size));
    const auto read_all = [&] {
      TiffStack stack(cut);
      // The frame buffer is sized from the cut file's own page count, so a cut that still opens,
      // with fewer pages, must fail while those pages are read.
      std::vector<uint16_t> frames(static_cast<size_t>(s.width) * s.height * stack.pages());
      stack.read_pages(0, stack.pages(), frames.data());
    };
    const ErrorKind kind = failure_kind(read_all);
    const std::string message = failure_of(read_all);
    // Either kind is accepted, since a prefix too short for the header can be refused as not a
    // TIFF rather than as damaged.
    EXPECT_TRUE(kind == ErrorKind::damaged || kind == ErrorKind::unsupported) << message;
    EXPECT_NE(message.find(cut + ": "), std::string::npos) << message;
  }
}

TEST_F(TiffStackTest, CorruptCompressedDataIsDamaged) {
  Storage s;
  s.width = 64, s.height = 16, s.pages = 2, s.compression = COMPRESSION_LZW;
  const std::string path = file("lzw.tif");
  write_stack(path, s);
  Bytes bytes = read_file(path);
  // The first page's LZW codes begin right after the 8-byte header; codes
  // of all ones point past LZW's table.
  for (size_t k = 8; k < 24; ++k) bytes[k] = 0xFF;
  write_file(path, bytes);
  // Opening still succeeds; the corrupt codes are found only when the page is decoded.
  TiffStack stack(path);
  std::vector<uint16_t> frames(static_cast<size_t>(s.width) * s.height);
  const auto read = [&] { stack.read_pages(0, 1, frames.data()); };
  EXPECT_EQ(failure_kind(read), ErrorKind::damaged);
  EXPECT_NE(failure_of(read).find(path + ": page 1 is cut short or corrupt"), std::string::npos) << failure_of(read);
}

// A header may claim tiles of any size for a small page; the reader must
// refuse them rather than make a buffer of gigabytes for one tile (found by
// fuzzing: huge-tiles-on-a-small-page-allocate-gigabytes).
TEST_F(TiffStackTest, HugeTilesOnASmallPageAreRefusedBeforeTheirBuffer) {
  Storage s;
  s.width = 16, s.height = 16, s.pages = 1, s.tile = 16;
  const std::string path = file("tiles.tif");
  write_stack(path, s);
  Bytes bytes = read_file(path);
  // The first directory's entries (classic little-endian TIFF): tag, type,
  // count, value, 12 bytes each; TileWidth and TileLength become LONG 40960.
  auto u32 = [&](size_t at) { return bytes[at] | bytes[at + 1] << 8 | bytes[at + 2] << 16 | uint32_t{bytes[at + 3]} << 24; };
  // In a classic TIFF, bytes 4 to 7 of the header hold the first directory's offset.
  const size_t directory = u32(4);
  // The directory starts with a 2-byte count of its entries.
  const size_t entries = bytes[directory] | bytes[directory + 1] << 8;
  int patched = 0;
  for (size_t k = 0; k < entries; ++k) {
    // Entries follow the count at 12 bytes each.
    uint8_t* entry = bytes.data() + directory + 2 + 12 * k;
    const int tag = entry[0] | entry[1] << 8;
    if (tag != TIFFTAG_TILEWIDTH && tag != TIFFTAG_TILELENGTH) continue;
    const uint8_t value[10] = {4, 0, 1, 0, 0, 0, 0x00, 0xA0, 0, 0};  // LONG, 1, 40960
    // Type, count and value are overwritten, and the tag number in the first two bytes is kept.
    std::memcpy(entry + 2, value, sizeof value);
    ++patched;
  }
  // Both tile tags must be found, each exactly once, or the file is not the one the test expects.
  ASSERT_EQ(patched, 2);
  write_file(path, bytes);
  // The patched header still opens; the tile size is checked when the page is read.
  TiffStack stack(path);
  std::vector<uint16_t> frame(16 * 16);
  const auto read = [&] { stack.read_pages(0, 1, frame.data()); };
  EXPECT_EQ(failure_kind(read), ErrorKind::damaged);
  EXPECT_NE(failure_of(read).find("page 1 has tiles of 40960 x 40960, larger than the page"), std::string::npos)
      << failure_of(read);
}

// ---------------------------------------------------------------------------
// Writing

class TiffWriterTest : public kest::test::TempDirTest {};

TEST_F(TiffWriterTest, PagesComeBackThroughLibtiffBackToBackWithTheirTags) {
  // Each of the four cases combines a classic or BigTIFF file with unsigned or signed samples.
  for (const bool big : {false, true}) {
    for (const bool is_signed : {false, true}) {
      SCOPED_TRACE(std::string(big ? "BigTIFF" : "classic") + (is_signed ? ", signed" : ""));
      TiffOutput output;
      output.width = 11, output.height = 9, output.pages = 4, output.is_signed = is_signed, output.big_tiff = big;
      output.description = "ImageJ=1.11a\nimages=4\nslices=4\n";
      output.software = "KEST";
      output.x_resolution = 2, output.y_resolution = 4, output.resolution_unit = RESUNIT_CENTIMETER;
      Storage s;
      s.width = output.width, s.height = output.height, s.pages = 4;
      const std::vector<uint16_t> pages = expected_pages(s, 0, 4);
      const std::string path = file("out.tif");
      TiffWriter writer(path, output);
      const size_t frame = static_cast<size_t>(s.width) * s.height;
      // Page k is the k-th frame of `pages`, and finish returns the number of pages written.
      for (uint32_t k = 0; k < 4; ++k) writer.write_page(pages.data() + k * frame);
      EXPECT_EQ(writer.finish(), 4u);

      TIFF* tiff = TIFFOpen(path.c_str(), "r");
      ASSERT_NE(tiff, nullptr);
      EXPECT_EQ(TIFFIsBigTIFF(tiff) != 0, big);
      // The offset of the first page's strip is the base for the back-to-back check below.
      const uint64_t data_start = TIFFGetStrileOffset(tiff, 0);
      for (uint32_t k = 0; k < 4; ++k) {
        // libtiff numbers directories from 0.
        ASSERT_EQ(TIFFSetDirectory(tiff, static_cast<tdir_t>(k)), 1);
        uint16_t format = 0, unit = 0;
        float x = 0, y = 0;
        char* description = nullptr;
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_SAMPLEFORMAT, &format), 1);
        EXPECT_EQ(format, is_signed ? SAMPLEFORMAT_INT : SAMPLEFORMAT_UINT);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_XRESOLUTION, &x), 1);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_YRESOLUTION, &y), 1);
        EXPECT_EQ(TIFFGetField(tiff, TIFFTAG_RESOLUTIONUNIT, &unit), 1);
        EXPECT_EQ(x, 2.0f);
        EXPECT_EQ(y, 4.0f);
        EXPECT_EQ(unit, RESUNIT_CENTIMETER);
        const bool described = TIFFGetField(tiff, TIFFTAG_IMAGEDESCRIPTION, &description) == 1;
        // Only the first page carries the description.
        EXPECT_EQ(described, k == 0);
        if (described) {
          EXPECT_STREQ(description, output.description.c_str());
        }
        // ImageJ reads the pages from the first one's data on, back to back.
        EXPECT_EQ(TIFFGetStrileOffset(tiff, 0), data_start + k * 2 * frame);
        std::vector<uint16_t> page(frame);
        // Reading strip 0 as the whole page also checks that each page is stored as one strip.
        ASSERT_EQ(TIFFReadEncodedStrip(tiff, 0, page.data(), static_cast<tmsize_t>(2 * frame)),
                  static_cast<tmsize_t>(2 * frame));
        EXPECT_EQ(page, std::vector<uint16_t>(pages.begin() + k * frame, pages.begin() + (k + 1) * frame));
      }
      EXPECT_EQ(TIFFReadDirectory(tiff), 0);  // four pages and no more
      TIFFClose(tiff);
    }
  }
}

TEST_F(TiffWriterTest, MisuseIsRefused) {
  TiffOutput output;
  output.width = 4, output.height = 3, output.pages = 2;
  const std::vector<uint16_t> page(12, 7);
  const std::string path = file("out.tif");

  // A stack of zero pages, or of zero width, is refused when the writer is built.
  TiffOutput empty = output;
  empty.pages = 0;
  EXPECT_EQ(failure_kind([&] { TiffWriter writer(path, empty); }), ErrorKind::argument);
  TiffOutput no_width = output;
  no_width.width = 0;
  EXPECT_EQ(failure_kind([&] { TiffWriter writer(path, no_width); }), ErrorKind::argument);
  // A path in a folder that does not exist fails as io, not as argument.
  EXPECT_EQ(failure_kind([&] { TiffWriter writer(file("no/such/folder.tif"), output); }), ErrorKind::io);

  TiffWriter early(path, output);
  early.write_page(page.data());
  // Finishing with 1 of the 2 pages written fails, and the message gives both counts.
  const std::string message = failure_of([&] { early.finish(); });
  EXPECT_NE(message.find("1 of 2 pages written"), std::string::npos) << message;

  TiffWriter extra(path, output);
  extra.write_page(page.data());
  extra.write_page(page.data());
  // A third page is refused as argument, and the two pages already written still finish, returning
  // 2.
  EXPECT_EQ(failure_kind([&] { extra.write_page(page.data()); }), ErrorKind::argument);
  EXPECT_EQ(extra.finish(), 2u);
}

}  // namespace

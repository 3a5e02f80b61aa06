// Raw camera files: frames after a header, each followed by padding, in
// either byte order, 8 or 16 bits; sizes that are no whole number of frames.
#include "io/raw_frames.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"

namespace {

using kest::ErrorKind;
using kest::io::RawFrames;
using kest::io::RawLayout;
using kest::test::Bytes;
using kest::test::failure_kind;
using kest::test::failure_of;
using kest::test::write_file;

// The sample at index n of frame f, in the layout's depth.
uint16_t raw_sample(const RawLayout& layout, uint64_t f, size_t n) {
  // Both the frame number and the index feed the value, so a frame read from the wrong offset
  // gives different samples; the sum is cut to 32 bits before the shift.
  const uint32_t value = static_cast<uint32_t>(f * 40503u + n * 2654435761u) >> 9;
  // An 8-bit layout keeps only the low byte, so each stored sample fits the depth it is written
  // in.
  return static_cast<uint16_t>(layout.bits == 8 ? value & 0xFF : value & 0xFFFF);
}

// A file of `frames` frames in `layout`; `last_padding` says whether the
// last frame is followed by its padding.
Bytes raw_file(const RawLayout& layout, uint64_t frames, bool last_padding) {
  // The header is filled with 0xAB and the padding with 0xCD, so any header or padding byte read
  // as a sample fails the comparison.
  Bytes out(layout.header_bytes, 0xAB);
  const size_t samples = static_cast<size_t>(layout.width) * layout.height;
  for (uint64_t f = 0; f < frames; ++f) {
    for (size_t n = 0; n < samples; ++n) {
      const uint16_t value = raw_sample(layout, f, n);
      if (layout.bits == 8) {
        out.push_back(static_cast<uint8_t>(value));
      } else if (layout.big_endian) {
        // Big-endian puts the high byte first: 0x1234 is stored as 12 34, and little-endian below
        // stores 34 12.
        out.push_back(static_cast<uint8_t>(value >> 8)), out.push_back(static_cast<uint8_t>(value));
      } else {
        out.push_back(static_cast<uint8_t>(value)), out.push_back(static_cast<uint8_t>(value >> 8));
      }
    }
    // Every frame but the last is followed by its padding; the last gets it only with
    // last_padding, so the reader must accept both file sizes.
    if (f + 1 < frames || last_padding) out.insert(out.end(), layout.padding_bytes, 0xCD);
  }
  return out;
}

// The samples RawFrames should give: an 8-bit signed sample is sign-extended, e.g. stored byte
// 0xF0 comes back as 0xFFF0, while unsigned and 16-bit samples come back as stored.
std::vector<uint16_t> expected(const RawLayout& layout, uint64_t first, uint64_t count) {
  std::vector<uint16_t> out;
  const size_t samples = static_cast<size_t>(layout.width) * layout.height;
  for (uint64_t f = first; f < first + count; ++f) {
    for (size_t n = 0; n < samples; ++n) {
      const uint16_t value = raw_sample(layout, f, n);
      out.push_back(layout.bits == 8 && layout.is_signed
                        ? static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(value)))
                        : value);
    }
  }
  return out;
}

class RawFramesTest : public kest::test::TempDirTest {};

TEST_F(RawFramesTest, LayoutsGiveTheirFrames) {
  struct Case {
    const char* name;
    RawLayout layout;
    bool last_padding;
  };
  const Case cases[] = {
      {"16 bits little-endian, bare", {5, 3, 16, false, false, 0, 0}, false},
      {"16 bits big-endian, header and padding", {5, 3, 16, true, false, 64, 7}, true},
      {"padding but not after the last frame", {4, 4, 16, false, false, 10, 3}, false},
      {"8 bits unsigned, padding", {7, 2, 8, false, false, 1, 1}, true},
      {"8 bits signed", {7, 2, 8, false, true, 0, 0}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("frames.raw");
    write_file(path, raw_file(c.layout, 4, c.last_padding));
    RawFrames raw(path, c.layout);
    ASSERT_EQ(raw.frames(), 4u);
    const size_t samples = static_cast<size_t>(c.layout.width) * c.layout.height;
    // Filled with 0xDEAD so a sample the read leaves unwritten fails the comparison.
    std::vector<uint16_t> all(4 * samples, 0xDEAD);
    raw.read_frames(0, 4, all.data());
    EXPECT_EQ(all, expected(c.layout, 0, 4));
    std::vector<uint16_t> some(2 * samples, 0xDEAD);
    // Frames 2 and 3 alone check that reading seeks past the header and the earlier frames with
    // their padding.
    raw.read_frames(2, 2, some.data());
    EXPECT_EQ(some, expected(c.layout, 2, 2));
  }
}

TEST_F(RawFramesTest, SizesThatAreNoWholeNumberOfFramesAreDamaged) {
  const RawLayout layout{4, 3, 16, false, false, 16, 4};  // frames of 24 bytes, 28 with padding
  const Bytes three = raw_file(layout, 3, true);
  struct Case {
    const char* name;
    size_t size;
  };
  // With a 16-byte header and 28-byte padded frames, three frames take 16 + 3 × 28 = 100 bytes, so
  // the cut sizes are 95 (one byte short of the last frame's 24), 98 and 101; the bare header, 16
  // bytes, counts as damaged too.
  const Case cases[] = {
      {"empty", 0},
      {"the header alone", 16},
      {"inside the header", 9},
      {"inside the last frame", three.size() - 4 - 1},
      {"inside the last padding", three.size() - 2},
      {"a byte over", three.size() + 1},
  };
  const std::string path = file("cut.raw");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes bytes = three;
    // Only the byte-over case grows the file, with a zero byte.
    bytes.resize(c.size, 0);
    write_file(path, bytes);
    const auto open = [&] { RawFrames raw(path, layout); };
    EXPECT_EQ(failure_kind(open), ErrorKind::damaged);
    EXPECT_NE(failure_of(open).find(path + ": "), std::string::npos) << failure_of(open);
    EXPECT_NE(failure_of(open).find("not a whole number of frames"), std::string::npos) << failure_of(open);
  }
  // The whole file, with or without its last padding, is three frames.
  for (const size_t size : {three.size(), three.size() - 4}) {
    // 100 bytes, or 96 without the last padding (16 + 2 × 28 + 24), both hold exactly three
    // frames.
    write_file(path, Bytes(three.begin(), three.begin() + size));
    EXPECT_EQ(RawFrames(path, layout).frames(), 3u);
  }
}

TEST_F(RawFramesTest, MisuseIsRefused) {
  const std::string path = file("frames.raw");
  const RawLayout layout{4, 3, 16, false, false, 0, 0};
  write_file(path, raw_file(layout, 2, false));
  RawLayout twelve = layout;
  twelve.bits = 12;
  // 12 bits is neither of the two depths, so the layout is refused as an argument error.
  EXPECT_EQ(failure_kind([&] { RawFrames raw(path, twelve); }), ErrorKind::argument);
  RawLayout no_width = layout;
  no_width.width = 0;
  EXPECT_EQ(failure_kind([&] { RawFrames raw(path, no_width); }), ErrorKind::argument);
  EXPECT_EQ(failure_kind([&] { RawFrames raw(file("missing.raw"), layout); }), ErrorKind::io);
  RawFrames raw(path, layout);
  std::vector<uint16_t> frames(3 * 12);
  // The file has frames 0 and 1, so two frames from frame 1 run past its end and are refused as an
  // argument error.
  EXPECT_EQ(failure_kind([&] { raw.read_frames(1, 2, frames.data()); }), ErrorKind::argument);
}

}  // namespace

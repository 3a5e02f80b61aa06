// Matroska writer: the stream header byte for byte, the recorded positions,
// Clusters, blocks and Cues, the patches made by close, the unfinished file
// the destructor leaves, and every failure with the file it leaves behind.
#include <gtest/gtest.h>
#include <zlib.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include "error.h"
#include "mkv/reader.h"
#include "mkv/writer.h"
#include "test_support.h"

using kest::test::Bytes;
using kest::test::concat;
using kest::test::text;
using kest::test::read_file;
using kest::mkv::Attachment;
using kest::mkv::TrackInfo;
using kest::mkv::Writer;
namespace fs = std::filesystem;

namespace {

// The bytes [start, start + length); a range past the end is a test failure and gives an empty
// result rather than reading outside the vector.
Bytes slice(const Bytes& bytes, size_t start, size_t length) {
  EXPECT_LE(start + length, bytes.size());
  if (start + length > bytes.size()) return {};
  return Bytes(bytes.begin() + start, bytes.begin() + start + length);
}

// A big-endian unsigned value of length bytes (at most 8); bytes.at throws on a position past the
// end.
uint64_t be_value(const Bytes& bytes, size_t start, size_t length) {
  uint64_t value = 0;
  for (size_t i = 0; i < length; ++i) value = (value << 8) | bytes.at(start + i);
  return value;
}

// The value as 8 big-endian bytes, the highest first.
Bytes be64_bytes(uint64_t value) {
  Bytes out;
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(value >> shift));
  return out;
}

// A double's IEEE bits, big-endian; e.g. 400.0 gives 40 79 00 00 00 00 00 00.
Bytes double_bytes(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return be64_bytes(bits);
}

// An 8-byte EBML size: the first byte 0x01 marks the length and the other 7 carry the value, so
// the value must fit 56 bits; e.g. 266 gives 01 00 00 00 00 00 01 0A.
Bytes size8(uint64_t value) {
  Bytes out = be64_bytes(value);
  out[0] = 0x01;
  return out;
}

// The 8-byte size of a Segment or Cluster until it is known.
const Bytes kUnknownSize = {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Reads `length` bytes at `position` without loading the whole file.
Bytes read_at(const std::string& path, int64_t position, size_t length) {
  // The buffer has its full length from the start; it is returned only when every byte was read.
  Bytes out(length);
  std::FILE* f = std::fopen(path.c_str(), "rb");
  if (!f) return {};
  // fseeko takes a 64-bit offset here, which reads past 4 GiB need; a short read gives an empty
  // result like a failed open.
  const bool ok = fseeko(f, position, SEEK_SET) == 0 && std::fread(out.data(), 1, length, f) == length;
  std::fclose(f);
  return ok ? out : Bytes();
}

// A small EBML reader, enough to walk what the writer produces.
struct Element {
  // The ID keeps its length marker bits, as IDs are written in the code below (e.g. 0x1F43B675).
  uint32_t id = 0;
  size_t start = 0;  // first ID byte
  size_t data = 0;   // first payload byte
  // The size with its length marker cleared.
  uint64_t size = 0;
  size_t end() const { return data + size; }
};

// The count of leading zero bits in the first byte gives the length of the ID (1 to 4 bytes) and
// of the size (1 to 8 bytes). E.g. a size byte 0x88 has length 1 and value 0x88 with bit 7
// cleared, 8; an 8-byte size starting 0x01 has bit 56 cleared.
Element read_element(const Bytes& bytes, size_t position) {
  Element e;
  e.start = position;
  const uint8_t first_id = bytes.at(position);
  int id_length = 1;
  while (id_length <= 4 && !(first_id & (0x80 >> (id_length - 1)))) ++id_length;
  e.id = static_cast<uint32_t>(be_value(bytes, position, id_length));
  position += id_length;
  const uint8_t first_size = bytes.at(position);
  int size_length = 1;
  while (size_length <= 8 && !(first_size & (0x80 >> (size_length - 1)))) ++size_length;
  // Clearing bit 7 x length removes the marker, which is the highest bit of the value read.
  e.size = be_value(bytes, position, size_length) & ~(uint64_t{1} << (7 * size_length));
  e.data = position + size_length;
  return e;
}

// The elements that lie one after another in the parent's payload.
std::vector<Element> children(const Bytes& bytes, const Element& parent) {
  std::vector<Element> out;
  size_t position = parent.data;
  while (position < parent.end()) {
    out.push_back(read_element(bytes, position));
    position = out.back().end();
  }
  // The last child must end exactly at the parent's end; a size that overruns it fails here.
  EXPECT_EQ(position, parent.end()) << "children overrun element " << std::hex << parent.id;
  return out;
}

// The first element with that ID, or null when there is none.
const Element* find_child(const std::vector<Element>& elements, uint32_t id) {
  for (const Element& e : elements)
    if (e.id == id) return &e;
  return nullptr;
}

// The Segment of a finished file: the element after the 40-byte EBML header.
Element segment_of(const Bytes& file) {
  // The Segment must reach the file's end, so this holds only once close has patched its unknown
  // size.
  const Element segment = read_element(file, 40);
  EXPECT_EQ(segment.id, 0x18538067u);
  EXPECT_EQ(segment.end(), file.size());
  return segment;
}

struct Block {
  // Signed: a block's offset from its Cluster's timecode, read as 16 bits.
  int relative_timecode;
  // The tests below expect 0x80 for a keyframe and 0x00 otherwise.
  uint8_t flags;
  Bytes payload;
};

struct Cluster {
  // The Cues record Cluster positions counted from the Segment payload, so they can be compared
  // with this directly.
  int64_t position;  // relative to the Segment payload
  uint64_t timecode;
  std::vector<Block> blocks;
};

// Each Cluster must hold a 0xE7 child first (read as the timecode) and then only 0xA3 blocks, each
// starting with 0x81, a 2-byte relative timecode and a flags byte before the frame bytes.
std::vector<Cluster> clusters_of(const Bytes& file) {
  const Element segment = segment_of(file);
  std::vector<Cluster> out;
  for (const Element& e : children(file, segment)) {
    if (e.id != 0x1F43B675) continue;
    // e.start minus the Segment payload's start, as the Cues store it.
    Cluster cluster{static_cast<int64_t>(e.start - segment.data), 0, {}};
    const std::vector<Element> parts = children(file, e);
    EXPECT_FALSE(parts.empty());
    if (parts.empty()) continue;
    EXPECT_EQ(parts[0].id, 0xE7u);
    cluster.timecode = be_value(file, parts[0].data, parts[0].size);
    for (size_t i = 1; i < parts.size(); ++i) {
      EXPECT_EQ(parts[i].id, 0xA3u);
      EXPECT_EQ(file.at(parts[i].data), 0x81);
      Block block;
      // The cast to int16_t keeps a negative offset negative.
      block.relative_timecode = static_cast<int16_t>(be_value(file, parts[i].data + 1, 2));
      block.flags = file.at(parts[i].data + 3);
      // The 4 bytes before the payload are 0x81, the timecode and the flags.
      block.payload = slice(file, parts[i].data + 4, parts[i].size - 4);
      cluster.blocks.push_back(block);
    }
    out.push_back(cluster);
  }
  return out;
}

struct CuePoint {
  uint64_t time;
  uint64_t cluster_position;
};

// Each 0xBB child must hold a 0xB3 child, read as the time, and a 0xB7 child whose 0xF7 child must
// carry 1 and whose 0xF1 child gives the Cluster position; a missing one is a failure and the
// point is skipped.
std::vector<CuePoint> cues_of(const Bytes& file, const Element& cues) {
  std::vector<CuePoint> out;
  for (const Element& point : children(file, cues)) {
    EXPECT_EQ(point.id, 0xBBu);
    const std::vector<Element> parts = children(file, point);
    const Element* time = find_child(parts, 0xB3);
    const Element* positions = find_child(parts, 0xB7);
    if (!time || !positions) {
      ADD_FAILURE() << "incomplete cue point";
      continue;
    }
    const std::vector<Element> track_positions = children(file, *positions);
    const Element* track = find_child(track_positions, 0xF7);
    const Element* cluster = find_child(track_positions, 0xF1);
    if (!track || !cluster) {
      ADD_FAILURE() << "incomplete cue track positions";
      continue;
    }
    EXPECT_EQ(be_value(file, track->data, track->size), 1u);
    out.push_back({be_value(file, time->data, time->size), be_value(file, cluster->data, cluster->size)});
  }
  return out;
}

// The track that kHeader16x16 is built for when fps is 25.
TrackInfo track_16x16(double fps = 25.0) {
  TrackInfo track;
  track.width = 16;
  track.height = 16;
  track.fps = fps;
  return track;
}

// Frame i is `bytes` bytes of the value i modulo 256.
void write_frames(Writer& writer, int count, size_t bytes, bool keyframe = true) {
  // One buffer refilled for each frame: frame i holds i modulo 256 in every byte, so a block's
  // payload tells which frame it is.
  Bytes frame(bytes);
  for (int i = 0; i < count; ++i) {
    std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(i));
    writer.write_frame(frame.data(), frame.size(), keyframe);
  }
}

// Passes only when body throws an Exception whose message is exactly `message`; another
// std::exception fails with its message, and no exception fails too.
template <class Exception, class Body>
void expect_error(Body body, const std::string& message) {
  try {
    body();
    ADD_FAILURE() << "no exception, expected \"" << message << "\"";
  } catch (const Exception& e) {
    EXPECT_EQ(std::string(e.what()), message);
  } catch (const std::exception& e) {
    ADD_FAILURE() << "wrong exception type: " << e.what();
  }
}

// The EBML header: always these 40 bytes.
const Bytes kEbmlHeader = concat({{0x1A, 0x45, 0xDF, 0xA3, 0xA3, 0x42, 0x86, 0x81, 0x01, 0x42, 0xF7,
                                   0x81, 0x01, 0x42, 0xF2, 0x81, 0x04, 0x42, 0xF3, 0x81, 0x08, 0x42,
                                   0x82, 0x88},
                                  text("matroska"),
                                  {0x42, 0x87, 0x81, 0x04, 0x42, 0x85, 0x81, 0x02}});

// A 21-byte SeekHead entry for a 4-byte target ID, with 8 zero bytes where close later writes the
// target's position.
Bytes seek_entry(Bytes target) {
  return concat({{0x4D, 0xBB, 0x92, 0x53, 0xAB, 0x84}, target, {0x53, 0xAC, 0x88}, Bytes(8, 0)});
}

// Info with the Duration placeholder: always 37 bytes.
const Bytes kInfo = concat({{0x15, 0x49, 0xA9, 0x66, 0xA0, 0x2A, 0xD7, 0xB1, 0x83, 0x0F, 0x42, 0x40,
                             0x44, 0x89, 0x88},
                            Bytes(8, 0),
                            {0x4D, 0x80, 0x84},
                            text("KEST"),
                            {0x57, 0x41, 0x84},
                            text("KEST")});

// Tracks of a 16x16, 25 fps V_FFV1 track without CodecPrivate.
const Bytes kTracks16x16 = concat({{0x16, 0x54, 0xAE, 0x6B, 0xA7, 0xAE, 0xA5, 0xD7, 0x81, 0x01, 0x73,
                                    0xC5, 0x81, 0x01, 0x83, 0x81, 0x01, 0x9C, 0x81, 0x00, 0x86, 0x86},
                                   text("V_FFV1"),
                                   {0x23, 0xE3, 0x83, 0x84, 0x02, 0x62, 0x5A, 0x00, 0xE0, 0x86, 0xB0,
                                    0x81, 0x10, 0xBA, 0x81, 0x10}});

// The stream header of that track without attachments, as written (before
// close patches it): 201 bytes.
const Bytes kHeader16x16 = concat({kEbmlHeader,
                                   {0x18, 0x53, 0x80, 0x67, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
                                   {0x11, 0x4D, 0x9B, 0x74, 0xBF},
                                   seek_entry({0x15, 0x49, 0xA9, 0x66}),
                                   seek_entry({0x16, 0x54, 0xAE, 0x6B}),
                                   seek_entry({0x1C, 0x53, 0xBB, 0x6B}),
                                   kInfo,
                                   kTracks16x16});

using WriterTest = kest::test::TempDirTest;

}  // namespace

// The 40-byte block comes first, then the extra bytes unchanged.
TEST(VfwCodecPrivate, BitmapHeaderThenExtraBytes) {
  const Bytes extra = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  const Bytes expected = concat({{0x32, 0, 0, 0, 0x80, 0x02, 0, 0, 0xE0, 0x01, 0, 0, 0x01, 0, 0x18, 0},
                                 text("FFV1"),
                                 {0x00, 0x10, 0x0E, 0x00},
                                 Bytes(16, 0),
                                 extra});
  EXPECT_EQ(kest::mkv::vfw_codec_private("FFV1", 640, 480, 24, extra), expected);
}

TEST(VfwCodecPrivate, ImageSizeKeepsTheLow32BitsAndOnlyFourLettersAreUsed) {
  // 65536 x 65536 x 24 / 8 = 0x3_0000_0000; 70000 x 70000 x 16 / 8 = 0x2_4820_2200.
  Bytes block = kest::mkv::vfw_codec_private("FFV1xyz", 65536, 65536, 24, {});
  ASSERT_EQ(block.size(), 40u);
  EXPECT_EQ(slice(block, 16, 8), concat({text("FFV1"), {0, 0, 0, 0}}));
  block = kest::mkv::vfw_codec_private("GREY", 70000, 70000, 16, {});
  // Stored little-endian: the low 32 bits 0x48202200 of 0x2_4820_2200 give 00 22 20 48.
  EXPECT_EQ(slice(block, 20, 4), Bytes({0x00, 0x22, 0x20, 0x48}));
}

// Width 0, height -1, fps 0, -25 and NaN are refused; 3e9 fps gives 1e9 / 3e9 = 0.33 ns per frame,
// 0 once rounded, and 1e-11 fps gives 1e20 ns, past the 9.22e18 a signed 64-bit count holds.
TEST_F(WriterTest, OpenRefusesInvalidTrackParametersAndCreatesNoFile) {
  const struct {
    int32_t width, height;
    double fps;
  } cases[] = {{0, 16, 25},   {16, -1, 25},   {16, 16, 0},     {16, 16, -25}, {16, 16, std::nan("")},
               // a frame of 0 ns, or of more ns than a signed 64-bit count holds
               {16, 16, 3e9}, {16, 16, HUGE_VAL}, {16, 16, 1e-11}};
  for (const auto& c : cases) {
    TrackInfo track;
    track.width = c.width;
    track.height = c.height;
    track.fps = c.fps;
    Writer writer;
    // Refused before the file is made: the writer stays closed and nothing is left on disk.
    expect_error<std::invalid_argument>([&] { writer.open(file("bad.mkv"), track); },
                                        "MKV writer: invalid track parameters");
    EXPECT_FALSE(writer.is_open());
    EXPECT_FALSE(fs::exists(file("bad.mkv")));
  }
}

// An existing file is cut to 0 bytes, and open writes nothing: the stream header waits for the
// first frame or write_header.
TEST_F(WriterTest, OpenCreatesAnEmptyFileAndTruncatesAnOldOne) {
  {
    std::FILE* old = std::fopen(file("a.mkv").c_str(), "wb");
    ASSERT_NE(old, nullptr);
    std::fputs("old contents", old);
    std::fclose(old);
  }
  Writer writer;
  writer.open(file("a.mkv"), track_16x16());
  EXPECT_TRUE(writer.is_open());
  EXPECT_EQ(writer.path, file("a.mkv"));
  EXPECT_EQ(fs::file_size(file("a.mkv")), 0u);
  EXPECT_EQ(writer.tell(), 0);
  EXPECT_FALSE(writer.header_written);
}

// A failed open records no path, so the writer can still be opened afterwards.
TEST_F(WriterTest, OpenFailuresLeaveTheWriterAsItWas) {
  Writer writer;
  const std::string missing = file("no/such/folder/x.mkv");
  expect_error<std::runtime_error>([&] { writer.open(missing, track_16x16()); },
                                   "MKV writer: cannot open " + missing);
  EXPECT_FALSE(writer.is_open());
  EXPECT_TRUE(writer.path.empty());

  // The failed open did not use up the writer.
  writer.open(file("first.mkv"), track_16x16());
  // A second open while open is a logic_error; it must neither make the second file nor take the
  // new 30 fps track.
  expect_error<std::logic_error>([&] { writer.open(file("second.mkv"), track_16x16(30)); },
                                 "MKV writer: already open");
  EXPECT_FALSE(fs::exists(file("second.mkv")));
  EXPECT_EQ(writer.path, file("first.mkv"));
  EXPECT_EQ(writer.track.fps, 25.0);
  write_frames(writer, 3, 4);
  writer.close();
  // 264 = 201 header + 15 Cluster start (4 ID, 8 size, 3 timecode) + 3 blocks of 10 (2 head, 4
  // block header, 4 frame bytes) + 18 Cues.
  EXPECT_EQ(fs::file_size(file("first.mkv")), 264u);
}

// A writer's header and cluster state belong to its first file; opening a
// second file with it would give a file without a stream header.
TEST_F(WriterTest, ReopenAfterCloseIsRefused) {
  // After close the writer is still not reusable: the second open must make no file.
  Writer writer;
  writer.open(file("first.mkv"), track_16x16());
  write_frames(writer, 1, 4);
  writer.close();
  expect_error<std::logic_error>([&] { writer.open(file("second.mkv"), track_16x16()); },
                                 "MKV writer: already used");
  EXPECT_FALSE(fs::exists(file("second.mkv")));
}

// The positions follow from kHeader16x16: the Segment size at 40 + 4 = 44, its payload at 52, the
// SeekHead's entries from 57, 21 bytes each, with each position in the entry's last 8 bytes: 57 +
// 13 = 70, 78 + 13 = 91, 99 + 13 = 112.
TEST_F(WriterTest, StreamHeaderBytesAndPositionsWithoutAttachments) {
  {
    Writer writer;
    writer.open(file("h.mkv"), track_16x16());
    // write_header can be called on its own before any frame.
    writer.write_header();
    EXPECT_TRUE(writer.header_written);
    // 201 = 40 EBML header + 12 Segment head + 5 SeekHead head + 3 x 21 entries + 37 Info + 44
    // Tracks.
    EXPECT_EQ(writer.tell(), 201);
    EXPECT_EQ(writer.places.segment_size_pos, 44);
    EXPECT_EQ(writer.places.segment_data_pos, 52);
    EXPECT_EQ(writer.places.info_seek_position_pos, 70);
    EXPECT_EQ(writer.places.tracks_seek_position_pos, 91);
    // -1 marks a place that this file does not have; there are no attachments here.
    EXPECT_EQ(writer.places.attachments_seek_position_pos, -1);
    EXPECT_EQ(writer.places.cues_seek_entry_pos, 99);
    EXPECT_EQ(writer.places.cues_seek_entry_size, 21u);
    EXPECT_EQ(writer.places.cues_seek_position_pos, 112);
    EXPECT_EQ(writer.places.info_pos, 120);
    // 135 = 120 + 15: the Duration's 8 bytes follow the Info's head and its first fields.
    EXPECT_EQ(writer.places.duration_pos, 135);
    EXPECT_EQ(writer.places.tracks_pos, 157);
    EXPECT_EQ(writer.places.attachments_pos, -1);
    // -1 until close writes the Cues and until the first frame opens a Cluster.
    EXPECT_EQ(writer.cues_pos, -1);
    EXPECT_EQ(writer.cluster_pos, -1);
  }
  // The destructor closed the stream; the header is on disk as written.
  EXPECT_EQ(read_file(file("h.mkv")), kHeader16x16);
}

// The CRC-32 element first in the master at `position`, little-endian, and
// the CRC of the payload after it as zlib computes it.
void expect_checked(const Bytes& bytes, size_t position, uint32_t id) {
  // The master's payload must begin with a 6-byte element, 0xBF 0x84 and four bytes; those four
  // are read as a little-endian CRC and compared with zlib's CRC-32 of the rest of the payload.
  const Element master = read_element(bytes, position);
  ASSERT_EQ(master.id, id);
  ASSERT_EQ(slice(bytes, master.data, 2), Bytes({0xBF, 0x84})) << std::hex << id;
  const uint32_t stored = uint32_t{bytes[master.data + 2]} | uint32_t{bytes[master.data + 3]} << 8 |
                          uint32_t{bytes[master.data + 4]} << 16 | uint32_t{bytes[master.data + 5]} << 24;
  const uLong computed = crc32(0L, bytes.data() + master.data + 6, static_cast<uInt>(master.size - 6));
  EXPECT_EQ(stored, static_cast<uint32_t>(computed)) << std::hex << id;
}

// Two attached files are more than the plain archive holds: every header
// master carries a CRC-32 element first, which moves what follows it by 6
// bytes, and close() recomputes the SeekHead's and Info's after patching
// them.
TEST_F(WriterTest, StreamHeaderWithAttachments) {
  // Two attachments turn on checksums for the header masters, but not for the Clusters.
  Writer writer;
  writer.open(file("att.mkv"), track_16x16());
  writer.add_attachment({"notes.xml", "application/xml", text("<a/>")});
  writer.add_attachment({"b.bin", "application/octet-stream", {0x00, 0xFF}});
  write_frames(writer, 1, 4);
  EXPECT_TRUE(writer.checksums);
  EXPECT_FALSE(writer.cluster_checksums);
  // Each place moves by the SeekHead's 6-byte CRC element, and by the 21-byte Attachments entry
  // after Tracks: 70 + 6 = 76, 91 + 6 = 97, then 97 + 21 = 118 and 118 + 8 = 126.
  EXPECT_EQ(writer.places.info_seek_position_pos, 76);
  EXPECT_EQ(writer.places.tracks_seek_position_pos, 97);
  EXPECT_EQ(writer.places.attachments_seek_position_pos, 118);
  EXPECT_EQ(writer.places.cues_seek_entry_pos, 126);
  EXPECT_EQ(writer.places.cues_seek_position_pos, 139);
  // 147 = 120 + 6 + 21; the Duration lies 6 + 15 bytes further at 168, and Tracks follows the 37 +
  // 6 Info bytes at 190.
  EXPECT_EQ(writer.places.info_pos, 147);
  EXPECT_EQ(writer.places.duration_pos, 168);
  EXPECT_EQ(writer.places.tracks_pos, 190);
  // Tracks is 44 bytes plus its 6-byte CRC element.
  EXPECT_EQ(writer.places.attachments_pos, 190 + 50);
  writer.close();

  const Bytes bytes = read_file(file("att.mkv"));
  // The SeekHead's payload is 90 = 6 for the CRC element + 4 x 21 entries.
  EXPECT_EQ(slice(bytes, 52, 5), Bytes({0x11, 0x4D, 0x9B, 0x74, 0x80 + 90}));
  // The entry at 105 points at the Attachments: 240 - 52 = 188, counted from the Segment payload.
  EXPECT_EQ(slice(bytes, 105, 21),
            concat({{0x4D, 0xBB, 0x92, 0x53, 0xAB, 0x84, 0x19, 0x41, 0xA4, 0x69, 0x53, 0xAC, 0x88},
                    be64_bytes(240 - 52)}));
  // Info at 147 - 52 = 95 and Tracks at 190 - 52 = 138, patched by close.
  EXPECT_EQ(slice(bytes, 76, 8), be64_bytes(147 - 52));
  EXPECT_EQ(slice(bytes, 97, 8), be64_bytes(190 - 52));
  // Tracks: the plain file's payload after its CRC-32.
  EXPECT_EQ(slice(bytes, 190, 5), Bytes({0x16, 0x54, 0xAE, 0x6B, 0x80 + 39 + 6}));
  // 11 = 5-byte head + 6-byte CRC element; the 39 bytes after them are kTracks16x16 after its own
  // 5-byte head.
  EXPECT_EQ(slice(bytes, 190 + 11, 39), slice(kTracks16x16, 5, 39));
  for (const auto& [position, id] : std::vector<std::pair<size_t, uint32_t>>{
           {52, 0x114D9B74u}, {147, 0x1549A966u}, {190, 0x1654AE6Bu}, {240, 0x1941A469u}}) {
    // Each CRC must match the payload as it stands after close's patches.
    expect_checked(bytes, position, id);
  }

  // The files appear in the order add_attachment was given them, and their last fields carry 1 and
  // 2.
  const Bytes first = concat({{0x46, 0x6E, 0x89}, text("notes.xml"), {0x46, 0x60, 0x8F},
                              text("application/xml"), {0x46, 0x5C, 0x84}, text("<a/>"),
                              {0x46, 0xAE, 0x81, 0x01}});
  const Bytes second = concat({{0x46, 0x6E, 0x85}, text("b.bin"), {0x46, 0x60, 0x98},
                               text("application/octet-stream"), {0x46, 0x5C, 0x82, 0x00, 0xFF},
                               {0x46, 0xAE, 0x81, 0x02}});
  const Bytes files = concat({{0x61, 0xA7, static_cast<uint8_t>(0x80 + first.size())}, first,
                              {0x61, 0xA7, static_cast<uint8_t>(0x80 + second.size())}, second});
  // Payload = 6 for the CRC element + the two attached files.
  EXPECT_EQ(slice(bytes, 240, 5), Bytes({0x19, 0x41, 0xA4, 0x69, static_cast<uint8_t>(0x80 + 6 + files.size())}));
  EXPECT_EQ(slice(bytes, 240 + 11, files.size()), files);
  // The Cluster carries none: the frames lie at their rate's times.
  const Element cluster = read_element(bytes, 240 + 11 + files.size());
  EXPECT_EQ(cluster.id, 0x1F43B675u);
  // The Cluster's payload begins with 0xE7 directly, with no 0xBF element before it.
  EXPECT_EQ(bytes[cluster.data], 0xE7);
}

// A single attached file is the plain archive: no CRC-32 anywhere.
TEST_F(WriterTest, OneAttachmentKeepsThePlainLayout) {
  Writer writer;
  writer.open(file("one.mkv"), track_16x16());
  writer.add_attachment({"notes.xml", "application/xml", text("<a/>")});
  write_frames(writer, 1, 4);
  writer.close();
  EXPECT_FALSE(writer.checksums);
  const Bytes bytes = read_file(file("one.mkv"));
  // 84 = 4 x 21: entries for Info, Tracks, Attachments and Cues, with no CRC element.
  EXPECT_EQ(slice(bytes, 52, 5), Bytes({0x11, 0x4D, 0x9B, 0x74, 0x80 + 84}));
  for (const int64_t position : {int64_t{52}, writer.places.info_pos, writer.places.tracks_pos, writer.places.attachments_pos}) {
    const Element master = read_element(bytes, static_cast<size_t>(position));
    // No header master's payload begins with 0xBF, the CRC element's first byte.
    EXPECT_NE(bytes[master.data], 0xBF) << position;
  }
  const Element cluster = read_element(bytes, read_element(bytes, static_cast<size_t>(writer.places.attachments_pos)).end());
  EXPECT_EQ(bytes[cluster.data], 0xE7);
}

TEST_F(WriterTest, AttachmentsMustPrecedeFrames) {
  Writer writer;
  writer.open(file("a.mkv"), track_16x16());
  // Three attachments before the first frame are all kept.
  for (int i = 0; i < 3; ++i) writer.add_attachment({"f", "text/plain", {}});
  write_frames(writer, 1, 4);
  // The refused one is not added: the list keeps its 3.
  expect_error<std::logic_error>([&] { writer.add_attachment({"late", "text/plain", {}}); },
                                 "MKV writer: attachments must precede frames");
  EXPECT_EQ(writer.attachments.size(), 3u);
}

// 1e9 / fps rounded to the nearest nanosecond: 30 gives 33333333.3, so 33333333; 24 gives
// 41666666.7, so 41666667; 30000/1001 gives 33366666.7, so 33366667; 0.5 gives 2000000000.
TEST_F(WriterTest, DefaultDurationIsNanosecondsPerFrameRounded) {
  const struct {
    double fps;
    uint64_t nanoseconds;
  } cases[] = {{25, 40000000}, {30, 33333333}, {24, 41666667}, {30000.0 / 1001, 33366667}, {0.5, 2000000000}};
  for (const auto& c : cases) {
    const std::string path = file("dd.mkv");
    {
      Writer writer;
      writer.open(path, track_16x16(c.fps));
      writer.write_header();
    }
    const Bytes bytes = read_file(path);
    // Tracks lies at 157 for any rate, since what comes before it does not change with fps.
    const Element tracks = read_element(bytes, 157);
    ASSERT_EQ(tracks.id, 0x1654AE6Bu);
    const std::vector<Element> entry = children(bytes, children(bytes, tracks).at(0));
    // The entry child with ID 0x23E383, which the test reads as the DefaultDuration.
    const Element* duration = find_child(entry, 0x23E383);
    ASSERT_NE(duration, nullptr);
    EXPECT_EQ(be_value(bytes, duration->data, duration->size), c.nanoseconds) << c.fps;
  }
}

TEST_F(WriterTest, CodecPrivateFollowsTheCodecIdWhenPresent) {
  TrackInfo track = track_16x16();
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = kest::mkv::vfw_codec_private("FFV1", 16, 16, 24, {0xAB, 0xCD});
  {
    Writer writer;
    writer.open(file("cp.mkv"), track);
    writer.write_header();
  }
  const Bytes bytes = read_file(file("cp.mkv"));
  const Bytes expected = concat({{0x86, 0x8F}, text("V_MS/VFW/FOURCC"), {0x63, 0xA2, 0xAA},
                                 track.codec_private, {0x23, 0xE3, 0x83}});
  // TrackNumber, TrackUID, TrackType, FlagLacing come first: 13 bytes.
  EXPECT_EQ(slice(bytes, 157 + 5 + 2 + 13, expected.size()), expected);
}

TEST_F(WriterTest, FirstFrameWritesHeaderClusterAndBlock) {
  {
    Writer writer;
    writer.open(file("one.mkv"), track_16x16());
    const uint8_t frame[4] = {9, 8, 7, 6};
    // The first frame writes the stream header, opens a Cluster and writes its block in one call.
    writer.write_frame(frame, sizeof frame, true);
    EXPECT_EQ(writer.frames_written, 1);
    // The Cluster opens right after the 201-byte header, and its size starts 4 bytes later, after
    // the ID.
    EXPECT_EQ(writer.cluster_pos, 201);
    EXPECT_EQ(writer.cluster_size_pos, 205);
    EXPECT_EQ(writer.cluster_timecode, 0);
    ASSERT_EQ(writer.cues.size(), 1u);
    EXPECT_EQ(writer.cues[0].time, 0);
    // 149 = 201 - 52: a cue's Cluster position counts from the Segment payload.
    EXPECT_EQ(writer.cues[0].cluster_position, 149);
    // 15 for the Cluster's ID, size and timecode, 10 for the block.
    EXPECT_EQ(writer.tell(), 201 + 15 + 10);
  }
  const Bytes bytes = read_file(file("one.mkv"));
  // The open Cluster's size is still unknown.
  EXPECT_EQ(slice(bytes, 201, 25), concat({{0x1F, 0x43, 0xB6, 0x75}, kUnknownSize, {0xE7, 0x81, 0x00},
                                           {0xA3, 0x88, 0x81, 0x00, 0x00, 0x80, 9, 8, 7, 6}}));
}

TEST_F(WriterTest, FlushPutsEveryWrittenFrameInTheFile) {
  Writer writer;
  writer.open(file("flushed.mkv"), track_16x16());
  const uint8_t frame[4] = {9, 8, 7, 6};
  writer.write_frame(frame, sizeof frame, true);
  writer.write_frame(frame, sizeof frame, true);
  writer.flush();
  // Read while the writer is still open, as a reader would after a crash.
  const Bytes bytes = read_file(file("flushed.mkv"));
  // Both blocks are on disk: 201 + 15 + 2 x 10 = 236 bytes.
  ASSERT_EQ(bytes.size(), 201u + 15 + 2 * 10);
  // The second block lies 0x0028 = 40 ms after the Cluster's start at 25 fps.
  EXPECT_EQ(slice(bytes, 226, 10), Bytes({0xA3, 0x88, 0x81, 0x00, 0x28, 0x80, 9, 8, 7, 6}));
}

TEST_F(WriterTest, FlushReportsAFullDisk) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  Writer writer;
  writer.open("/dev/full", track_16x16());
  const uint8_t frame[4] = {9, 8, 7, 6};
  // The frame is taken into the stream's buffer, so write_frame cannot notice the full disk yet.
  writer.write_frame(frame, sizeof frame, true);  // still in the buffer
  expect_error<std::runtime_error>([&] { writer.flush(); }, "MKV writer: write failed");
  // A second flush fails too: the failure is not reported only once.
  expect_error<std::runtime_error>([&] { writer.flush(); }, "MKV writer: write failed");
}

TEST_F(WriterTest, SimpleBlockHeaders) {
  Writer writer;
  writer.open(file("blocks.mkv"), track_16x16());
  const Bytes empty;
  const Bytes hundred(100, 0x5A);
  writer.write_frame(empty.data(), 0, true);
  writer.write_frame(hundred.data(), hundred.size(), true);  // 40 ms
  const Bytes long_frame(123, 0x11);                           // needs a 2-byte size
  writer.write_frame(long_frame.data(), long_frame.size(), false);
  writer.close();

  const Bytes bytes = read_file(file("blocks.mkv"));
  // An empty frame's block has size 4, only its header.
  EXPECT_EQ(slice(bytes, 216, 6), Bytes({0xA3, 0x84, 0x81, 0x00, 0x00, 0x80}));
  // 0xE8 is size 104 = 4 + 100; the block lies at 40 ms (0x28).
  EXPECT_EQ(slice(bytes, 222, 106), concat({{0xA3, 0xE8, 0x81, 0x00, 0x28, 0x80}, hundred}));
  // 123 + 4 = 127 takes the 2-byte size 0x40 0x7F, since the one-byte size whose bits are all ones
  // (0xFF) is not used for 127; the frame lies at 80 ms (0x50) and, not being a keyframe, has
  // flags 0x00.
  EXPECT_EQ(slice(bytes, 328, 7), Bytes({0xA3, 0x40, 0x7F, 0x81, 0x00, 0x50, 0x00}));
  // The block ends after its 1-byte ID, 2-byte size and 127 payload bytes.
  EXPECT_EQ(read_element(bytes, 328).end(), 328u + 3 + 127);
}

// A new Cluster opens at the frame whose timecode lies 1000 ms or more after the open Cluster's,
// so a block's relative timecode stays within 0 to 999. E.g. at 30000/1001 fps frame 30 lies at
// 1001 ms and opens the second Cluster; at 0.5 fps every frame is 2000 ms on and opens one.
TEST_F(WriterTest, ClusterRule) {
  const struct {
    double fps;
    int frames;
    std::vector<int> first_frames;  // the frame that opens each Cluster
    std::vector<uint64_t> timecodes;
  } cases[] = {
      {25, 60, {0, 25, 50}, {0, 1000, 2000}},
      {30, 31, {0, 30}, {0, 1000}},
      {30000.0 / 1001, 61, {0, 30, 60}, {0, 1001, 2002}},
      {0.5, 4, {0, 1, 2, 3}, {0, 2000, 4000, 6000}},
      {1, 3, {0, 1, 2}, {0, 1000, 2000}},
  };
  for (const auto& c : cases) {
    const std::string path = file("clusters.mkv");
    {
      Writer writer;
      writer.open(path, track_16x16(c.fps));
      write_frames(writer, c.frames, 3);
      // Every frame here is a keyframe, so each Cluster gets a cue.
      EXPECT_EQ(writer.cues.size(), c.first_frames.size());
      writer.close();
    }
    const Bytes bytes = read_file(path);
    const std::vector<Cluster> clusters = clusters_of(bytes);
    ASSERT_EQ(clusters.size(), c.first_frames.size()) << c.fps;
    int frame = 0;
    for (size_t k = 0; k < clusters.size(); ++k) {
      EXPECT_EQ(clusters[k].timecode, c.timecodes[k]) << c.fps;
      // A Cluster holds the frames from its first to the next Cluster's first, or to the last
      // frame.
      const int next = k + 1 < clusters.size() ? c.first_frames[k + 1] : c.frames;
      ASSERT_EQ(clusters[k].blocks.size(), static_cast<size_t>(next - c.first_frames[k])) << c.fps;
      for (const Block& block : clusters[k].blocks) {
        // E.g. at 30000/1001 fps frame 31 lies at round(1034.37) = 1034 ms, 33 ms after the
        // Cluster at 1001.
        const int64_t expected = std::llround(frame * 1000.0 / c.fps) - static_cast<int64_t>(c.timecodes[k]);
        EXPECT_EQ(block.relative_timecode, expected) << c.fps << " frame " << frame;
        EXPECT_GE(block.relative_timecode, 0);
        EXPECT_LE(block.relative_timecode, 999);
        EXPECT_EQ(block.flags, 0x80);
        EXPECT_EQ(block.payload, Bytes(3, static_cast<uint8_t>(frame)));
        ++frame;
      }
    }
    // Every Cluster began with a keyframe, so each is a cue point.
    const Element segment = segment_of(bytes);
    const std::vector<Element> top = children(bytes, segment);
    // Close writes the Cues as the Segment's last element.
    ASSERT_EQ(top.back().id, 0x1C53BB6Bu);
    const std::vector<CuePoint> cues = cues_of(bytes, top.back());
    ASSERT_EQ(cues.size(), clusters.size());
    for (size_t k = 0; k < cues.size(); ++k) {
      EXPECT_EQ(cues[k].time, clusters[k].timecode);
      // Both are counted from the Segment payload.
      EXPECT_EQ(cues[k].cluster_position, static_cast<uint64_t>(clusters[k].position));
    }
  }
}

TEST_F(WriterTest, FinishClusterPatchesTheSizeAndReturnsToTheEnd) {
  int64_t end = 0;
  {
    Writer writer;
    writer.open(file("fc.mkv"), track_16x16());
    write_frames(writer, 2, 7);
    end = writer.tell();
    // The Cluster's size is patched and the writer returns to the end, so tell() is unchanged.
    writer.finish_cluster();
    EXPECT_EQ(writer.tell(), end);
    // No Cluster is open afterwards.
    EXPECT_EQ(writer.cluster_pos, -1);
    writer.finish_cluster();  // no Cluster open: nothing happens
    EXPECT_EQ(writer.tell(), end);
  }
  const Bytes bytes = read_file(file("fc.mkv"));
  ASSERT_EQ(static_cast<int64_t>(bytes.size()), end);
  // The size counts from 213 = 205 + 8, the first payload byte.
  EXPECT_EQ(slice(bytes, 205, 8), size8(end - 213));
  // 3 timecode bytes + 2 blocks of 6 head bytes and 7 frame bytes = 29.
  EXPECT_EQ(end - 213, 3 + 2 * (6 + 7));
}

TEST_F(WriterTest, CloseFinishesTheFile) {
  Writer writer;
  writer.open(file("ten.mkv"), track_16x16());
  write_frames(writer, 10, 4);
  writer.close();
  EXPECT_FALSE(writer.is_open());
  // 316 = 201 header + 15 Cluster start + 10 blocks of 10 bytes.
  EXPECT_EQ(writer.cues_pos, 201 + 4 + 8 + 3 + 10 * 10);

  const Bytes bytes = read_file(file("ten.mkv"));
  // The Cues are the file's last 18 bytes.
  ASSERT_EQ(bytes.size(), static_cast<size_t>(writer.cues_pos) + 18);
  // The Segment size is everything after its payload start at 52.
  EXPECT_EQ(slice(bytes, 44, 8), size8(bytes.size() - 52));
  // 400.0 ms = 10 frames x 40 ms.
  EXPECT_EQ(slice(bytes, 135, 8), Bytes({0x40, 0x79, 0, 0, 0, 0, 0, 0}));  // 400.0
  // Info at 120 - 52 = 68 and Tracks at 157 - 52 = 105, both counted from the Segment payload.
  EXPECT_EQ(slice(bytes, 70, 8), be64_bytes(68));
  EXPECT_EQ(slice(bytes, 91, 8), be64_bytes(105));
  EXPECT_EQ(slice(bytes, 112, 8), be64_bytes(writer.cues_pos - 52));
  // One cue point, since there is one Cluster: time 0, track 1, Cluster position 0x95 = 149 = 201
  // - 52.
  EXPECT_EQ(slice(bytes, writer.cues_pos, 18),
            Bytes({0x1C, 0x53, 0xBB, 0x6B, 0x8D, 0xBB, 0x8B, 0xB3, 0x81, 0x00, 0xB7, 0x86, 0xF7,
                   0x81, 0x01, 0xF1, 0x81, 0x95}));
  // Apart from the patched places, the header is what write_header wrote.
  Bytes header = slice(bytes, 0, 201);
  // Zeroing the four patched positions and the Duration and putting back the unknown Segment size
  // must give the header as first written.
  for (size_t place : {70, 91, 112, 135}) std::fill(header.begin() + place, header.begin() + place + 8, 0);
  std::copy(kUnknownSize.begin(), kUnknownSize.end(), header.begin() + 44);
  EXPECT_EQ(header, kHeader16x16);

  // close on a closed writer does nothing; write_frame is refused.
  writer.close();
  // A closed writer refuses a frame, and the file stays as close left it.
  expect_error<std::logic_error>([&] { write_frames(writer, 1, 4); }, "MKV writer: not open");
  EXPECT_EQ(read_file(file("ten.mkv")), bytes);
}

TEST_F(WriterTest, DurationIsNotRounded) {
  Writer writer;
  writer.open(file("ntsc.mkv"), track_16x16(30000.0 / 1001));
  write_frames(writer, 7, 1);
  writer.close();
  // The Duration is 7 x 1000 / fps = 233.5667 ms, not a rounded millisecond count.
  EXPECT_EQ(slice(read_file(file("ntsc.mkv")), 135, 8), double_bytes(7 * 1000.0 / (30000.0 / 1001)));
}

TEST_F(WriterTest, WithoutKeyframeClustersAVoidReplacesTheCuesSeekEntry) {
  Writer writer;
  writer.open(file("void.mkv"), track_16x16());
  // None of the 3 frames is a keyframe, so no Cluster starts with one and no cue is taken.
  write_frames(writer, 3, 4, false);
  EXPECT_TRUE(writer.cues.empty());
  writer.close();
  EXPECT_EQ(writer.cues_pos, -1);

  const Bytes bytes = read_file(file("void.mkv"));
  // 201 + 15 Cluster start + 3 blocks of 10; no Cues are written.
  ASSERT_EQ(bytes.size(), 201u + 45u);
  // The SeekHead keeps its size 63 (0xBF), so nothing after it moves.
  EXPECT_EQ(slice(bytes, 52, 5), Bytes({0x11, 0x4D, 0x9B, 0x74, 0xBF}));
  // The 21-byte Cues entry becomes an 0xEC element of 2 head bytes and 19 zero bytes, the same 21
  // bytes.
  EXPECT_EQ(slice(bytes, 99, 21), concat({{0xEC, 0x93}, Bytes(19, 0)}));
  const Element segment = segment_of(bytes);
  const std::vector<Element> seek_head = children(bytes, children(bytes, segment).at(0));
  ASSERT_EQ(seek_head.size(), 3u);
  EXPECT_EQ(seek_head[2].id, 0xECu);
  for (const Element& e : children(bytes, segment)) EXPECT_NE(e.id, 0x1C53BB6Bu);
  const std::vector<Cluster> clusters = clusters_of(bytes);
  ASSERT_EQ(clusters.size(), 1u);
  ASSERT_EQ(clusters[0].blocks.size(), 3u);
  // Every block carries flags 0x00, the non-keyframe value.
  for (const Block& block : clusters[0].blocks) EXPECT_EQ(block.flags, 0x00);
}

TEST_F(WriterTest, OnlyAClusterThatBeginsWithAKeyframeIsACuePoint) {
  Writer writer;
  // At 1 fps each frame lies 1000 ms after the one before, so each opens its own Cluster.
  writer.open(file("mixed.mkv"), track_16x16(1));
  const uint8_t byte = 0;
  writer.write_frame(&byte, 1, false);  // Cluster at 0 ms, no cue
  writer.write_frame(&byte, 1, true);   // Cluster at 1000 ms, cue
  writer.write_frame(&byte, 1, false);  // Cluster at 2000 ms, no cue
  ASSERT_EQ(writer.cues.size(), 1u);
  EXPECT_EQ(writer.cues[0].time, 1000);
  writer.close();
  const Bytes bytes = read_file(file("mixed.mkv"));
  const std::vector<Cluster> clusters = clusters_of(bytes);
  ASSERT_EQ(clusters.size(), 3u);
  const std::vector<Element> top = children(bytes, segment_of(bytes));
  const std::vector<CuePoint> cues = cues_of(bytes, top.back());
  ASSERT_EQ(cues.size(), 1u);
  // The one cue points at the second Cluster, the only one that begins with a keyframe.
  EXPECT_EQ(cues[0].cluster_position, static_cast<uint64_t>(clusters[1].position));
}

TEST_F(WriterTest, DestructorLeavesAnUnfinishedFile) {
  {
    Writer writer;
    writer.open(file("unfinished.mkv"), track_16x16());
    // 25 frames fill the first Cluster (0 to 960 ms); frame 25 at 1000 ms opens the second.
    write_frames(writer, 30, 4);
  }
  const Bytes bytes = read_file(file("unfinished.mkv"));
  // The second Cluster's start is 16 bytes: 4 ID + 8 size + 4 for the timecode 1000.
  ASSERT_EQ(bytes.size(), 201u + 15 + 16 + 30 * 10);  // Timecode 1000 takes 2 bytes
  EXPECT_EQ(slice(bytes, 0, 201), kHeader16x16);  // every placeholder untouched
  // The first Cluster was finished by the frame that opened the second; the
  // open one's size is still unknown, and there are no Cues.
  EXPECT_EQ(slice(bytes, 205, 8), size8(3 + 25 * 10));
  // The second Cluster lies at 201 + 15 + 250 = 466.
  EXPECT_EQ(slice(bytes, 201 + 265, 12), concat({{0x1F, 0x43, 0xB6, 0x75}, kUnknownSize}));

  {
    Writer writer;
    writer.open(file("empty.mkv"), track_16x16());
  }
  EXPECT_TRUE(fs::exists(file("empty.mkv")));
  // Without frames, the destructor leaves the empty file that open made; only close deletes it.
  EXPECT_EQ(fs::file_size(file("empty.mkv")), 0u);
}

TEST_F(WriterTest, CloseWithoutFramesDeletesTheFile) {
  {
    Writer writer;
    writer.open(file("none.mkv"), track_16x16());
    // Closing with no frames is reported as an argument error, and both closes the file and
    // deletes it.
    EXPECT_EQ(kest::test::failure_kind([&] { writer.close(); }), kest::ErrorKind::argument);
    EXPECT_FALSE(writer.is_open());
    EXPECT_FALSE(fs::exists(file("none.mkv")));
    // A second close finds nothing to finish and does not throw.
    writer.close();  // nothing left to do
  }
  // Also after the header went out ahead of a frame that was refused.
  {
    Writer writer;
    writer.open(file("header-only.mkv"), track_16x16());
    // The header is on disk, yet the file is still deleted at close since it holds no frame.
    writer.write_header();
    EXPECT_EQ(writer.tell(), 201);
    expect_error<std::runtime_error>([&] { writer.close(); }, "MKV writer: no frames written");
    EXPECT_FALSE(fs::exists(file("header-only.mkv")));
  }
  {
    Writer never_opened;
    // Closing a writer that was never opened does nothing.
    never_opened.close();
    EXPECT_FALSE(never_opened.is_open());
  }
}

// Removing what is not a regular file (a FIFO, or /dev/null when run as
// root) would damage the system instead of cleaning up.
TEST_F(WriterTest, ZeroFrameCloseKeepsAPathThatIsNotARegularFile) {
  // A device node of our own, the same device as /dev/null, so that a wrong
  // deletion could only remove this node.
  const std::string device = file("null");
  // Major 1, minor 3 is the device of /dev/null; making the node needs privileges, so the test is
  // skipped without them.
  if (mknod(device.c_str(), S_IFCHR | 0600, makedev(1, 3)) != 0) GTEST_SKIP() << "cannot make a device node here";
  {
    Writer writer;
    writer.open(device, track_16x16());
    // With no frames, close still reports the error.
    expect_error<std::runtime_error>([&] { writer.close(); }, "MKV writer: no frames written");
  }
  struct stat info;
  ASSERT_EQ(stat(device.c_str(), &info), 0);
  // The node is still there as a character device: close deleted nothing.
  EXPECT_TRUE(S_ISCHR(info.st_mode));
}

// A named pipe that no program reads would hold open() forever, and the
// interrupt key does not end that wait: the writer refuses pipes, sockets
// and folders at once, and still opens devices.
TEST_F(WriterTest, OpenRefusesPipesSocketsAndFoldersAtOnce) {
  const std::string fifo = file("fifo");
  // A FIFO and a bound Unix socket in the test's folder give the two kinds of path that open must
  // refuse.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = file("socket");
  const int socket_fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(socket_fd, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // The path and its terminator must fit sun_path before the copy below.
  ASSERT_LT(socket_path.size(), sizeof address.sun_path);
  std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
  ASSERT_EQ(bind(socket_fd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);

  const struct {
    std::string path;
    std::string message;
  } cases[] = {
      {fifo, "MKV writer: cannot open " + fifo + " (a named pipe)"},
      {socket_path, "MKV writer: cannot open " + socket_path + " (a socket)"},
      {dir, "MKV writer: cannot open " + dir},
  };
  for (const auto& c : cases) {
    // Opening in another thread lets a blocking open() be noticed with a time limit rather than
    // hanging the test.
    auto opening = std::async(std::launch::async, [&] {
      Writer writer;
      try {
        writer.open(c.path, track_16x16());
      } catch (const kest::Error& e) {
        return std::make_pair(kest::kind_of(e), std::string(e.what()));
      }
      return std::make_pair(kest::ErrorKind::other, std::string("opened"));
    });
    // The future's destructor waits for the task, so the blocked open must be released before the
    // test can end.
    if (opening.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      // Let the blocked open() go on, so that the test can end.
      ::close(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK));
      FAIL() << "open(" << c.path << ") blocked";
    }
    const auto outcome = opening.get();
    EXPECT_EQ(outcome.second, c.message);
    // Each refusal is an io error.
    EXPECT_EQ(outcome.first, kest::ErrorKind::io) << c.path;
  }
  // With a program reading the pipe, open() would not block, but the file
  // could not be finished: close() seeks back.
  const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK);
  ASSERT_GE(reader, 0);
  Writer writer;
  expect_error<std::runtime_error>([&] { writer.open(fifo, track_16x16()); },
                                   "MKV writer: cannot open " + fifo + " (a named pipe)");
  ::close(reader);
  ::close(socket_fd);

  for (const char* device : {"/dev/null", "/dev/full"}) {
    Writer opened;
    // Character devices such as /dev/null and /dev/full may be opened.
    opened.open(device, track_16x16());
    EXPECT_TRUE(opened.is_open()) << device;
  }
}

// Frame i lies at i x 1000 / fps ms: at the lowest rate, 1e-9 fps, one frame
// every 1e12 ms, frame 9 223 373 would pass what a signed 64-bit count of
// milliseconds holds. That frame is refused with the frames before it kept.
TEST_F(WriterTest, AFrameWhoseTimecodeDoesNotFitIsRefused) {
  const std::string path = file("slow.mkv");
  // Frame 9223372 at 1e-9 fps lies at 9223372 x 1e12 ms = 9.223372e18, still inside kMaxTimecode.
  const int64_t last = std::llround(9223372 * 1000.0 / 1e-9);  // about 9.223372e18
  ASSERT_LT(last, kest::mkv::kMaxTimecode);
  {
    Writer writer;
    writer.open(path, track_16x16(1e-9));
    write_frames(writer, 1, 5);
    // Sets the count directly, so the next frame gets index 9223372 without writing the millions
    // before it.
    writer.frames_written = 9223372;  // as if the frames between had been written
    write_frames(writer, 1, 5);
    // At one frame per 1e12 ms, each frame opens its own Cluster at its own timecode.
    EXPECT_EQ(writer.cluster_timecode, last);
    writer.flush();
    // The length after flush lets the test show that the refused frame writes no byte.
    const uintmax_t length = fs::file_size(path);
    const Bytes frame(5, 7);
    try {
      // Index 9223373 lies at 9.223373e18 ms, past 9223372036854743040; messages count frames from
      // 1, so it is frame 9223374.
      writer.write_frame(frame.data(), frame.size(), true);
      ADD_FAILURE() << "frame 9223374 was written";
    } catch (const kest::Error& e) {
      EXPECT_EQ(e.kind(), kest::ErrorKind::argument);
      EXPECT_EQ(std::string(e.what()),
                "MKV writer: frame 9223374's timecode does not fit: at 1e-09 fps it lies 9.22337e+18 ms after the "
                "first frame, past the 9223372036854743040 ms a file can hold");
    }
    // The refused frame is not counted.
    EXPECT_EQ(writer.frames_written, 9223373);
    writer.flush();
    EXPECT_EQ(fs::file_size(path), length);
    writer.close();
  }
  kest::mkv::FileReader file(path);
  const kest::mkv::Archive archive = kest::mkv::read_archive(file);
  // A reader finds the 2 frames written and the rate from the track.
  ASSERT_EQ(archive.frames.size(), 2u);
  EXPECT_EQ(archive.frames[0].timecode, 0);
  EXPECT_EQ(archive.frames[1].timecode, last);
  EXPECT_EQ(archive.fps(), 1e-9);
}

TEST_F(WriterTest, WriteFrameBeforeOpenOrAfterCloseIsRefused) {
  Writer writer;
  const uint8_t byte = 1;
  expect_error<std::logic_error>([&] { writer.write_frame(&byte, 1, true); }, "MKV writer: not open");
  // Nothing is counted or written by a refused frame.
  EXPECT_EQ(writer.frames_written, 0);
  EXPECT_FALSE(writer.header_written);
}

TEST_F(WriterTest, OversizedFramesAreRefusedBeforeAnyByteIsWritten) {
  Writer writer;
  writer.open(file("big.mkv"), track_16x16());
  const uint8_t byte = 0;
  // The data is never read: the size is refused first. UINT64_MAX would wrap
  // to a small block size if the limit were checked after adding the header.
  for (uint64_t size : {(uint64_t{1} << 56) - 5, UINT64_MAX - 3, UINT64_MAX}) {
    expect_error<std::runtime_error>([&] { writer.write_frame(&byte, size, true); },
                                     "MKV: element size does not fit VINT");
    // The same refusal is of kind argument.
    EXPECT_EQ(kest::test::failure_kind([&] { writer.write_frame(&byte, size, true); }), kest::ErrorKind::argument);
  }
  EXPECT_EQ(writer.frames_written, 0);
  // Not even the stream header is written before the size is refused.
  EXPECT_EQ(writer.tell(), 0);
  // The writer is still usable.
  write_frames(writer, 1, 4);
  writer.close();
  // 201 header + 15 Cluster start + 10 block + 18 Cues.
  EXPECT_EQ(fs::file_size(file("big.mkv")), 201u + 15 + 10 + 18);
}

TEST_F(WriterTest, FilePrimitivesUse64BitPositions) {
  // 5 GiB + 3 needs a 64-bit position; the bytes skipped are never written, so they take no disk
  // space.
  const int64_t far = (int64_t{5} << 30) + 3;  // past 4 GiB; the file stays sparse
  {
    Writer writer;
    writer.open(file("sparse.bin"), track_16x16());
    // Writing no bytes, from a null pointer or an empty vector, moves nothing.
    writer.write_bytes(nullptr, 0);
    writer.write_bytes(Bytes());
    EXPECT_EQ(writer.tell(), 0);
    writer.seek(far);
    writer.write_bytes(Bytes({0xAB, 0xCD}));
    EXPECT_EQ(writer.tell(), far + 2);
    // Seeking back and writing one byte does not shorten the file.
    writer.seek(1);
    writer.write_bytes(Bytes({0x11}));
    EXPECT_EQ(writer.tell(), 2);
  }
  EXPECT_EQ(fs::file_size(file("sparse.bin")), static_cast<uintmax_t>(far + 2));
  // The skipped range reads as zero up to the two bytes written at far.
  EXPECT_EQ(read_at(file("sparse.bin"), far - 1, 3), Bytes({0x00, 0xAB, 0xCD}));
  // Byte 0 was never written and reads as 0; byte 1 is the one written after seeking back.
  EXPECT_EQ(read_at(file("sparse.bin"), 0, 2), Bytes({0x00, 0x11}));
  EXPECT_EQ(fs::file_size(file("sparse.bin")), static_cast<uintmax_t>(far + 2));
}

TEST_F(WriterTest, RefusedPositionIsASeekFailure) {
  Writer writer;
  writer.open(file("seek.mkv"), track_16x16());
  // A negative position is refused as a seek failure.
  expect_error<std::runtime_error>([&] { writer.seek(-1); }, "MKV writer: seek failed");
}

// /dev/full takes no byte: whichever step notices first, neither a frame nor
// close may report success. (At least one frame is counted before close, so
// close never tries to delete the device.)
TEST(WriterFullDevice, FailureIsNeverReportedAsSuccess) {
  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  // No second frame, one that stays in the buffer, and one of 1 MiB whose write must reach the
  // device and fail.
  for (size_t second_frame : {size_t{0}, size_t{4}, size_t{1} << 20}) {
    Writer writer;
    writer.open("/dev/full", track_16x16());
    write_frames(writer, 1, 4);  // still in the stream's buffer
    // One frame is counted, so close finishes rather than deleting the device.
    ASSERT_EQ(writer.frames_written, 1);
    bool failed = false;
    if (second_frame > 0) {
      const Bytes frame(second_frame, 1);
      try {
        writer.write_frame(frame.data(), frame.size(), true);
      } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MKV writer: write failed");
        failed = true;
      }
    }
    try {
      writer.close();
      ADD_FAILURE() << "close reported success on /dev/full";
    } catch (const std::runtime_error& e) {
      const std::string message = e.what();
      // Either message is accepted, since the buffered bytes may fail at the last write or at the
      // stream's close.
      EXPECT_TRUE(message == "MKV writer: write failed" || message == "MKV writer: close failed") << message;
      failed = true;
    }
    // In every case at least one call reported the failure.
    EXPECT_TRUE(failed);
  }
}

namespace {

// Limits the size of files this process may write, for the tests of a disk
// that fills up part way; restores the limit and SIGXFSZ afterwards.
class FileSizeLimit {
 public:
  // Writes past the limit raise SIGXFSZ, which ends the process unless ignored; ignoring it makes
  // the write fail with an error instead. Only the soft limit is lowered, and ok_ records whether
  // that worked.
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &saved_);
    previous_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit limited = saved_;
    limited.rlim_cur = bytes;
    ok_ = setrlimit(RLIMIT_FSIZE, &limited) == 0;
  }
  ~FileSizeLimit() { lift(); }
  // Restores the saved limit and the saved SIGXFSZ handler once; the destructor calls it again
  // harmlessly.
  void lift() {
    if (!lifted_) {
      setrlimit(RLIMIT_FSIZE, &saved_);
      signal(SIGXFSZ, previous_handler_);
      lifted_ = true;
    }
  }
  bool ok() const { return ok_; }

 private:
  // The limit before the change, restored by lift.
  rlimit saved_{};
  void (*previous_handler_)(int) = SIG_DFL;
  bool ok_ = false;
  bool lifted_ = false;
};

}  // namespace

// A frame that fails part way leaves a partial block in the file. Finishing
// that file would report success for a damaged file, so once a write failed
// the writer refuses further frames and close, and the file stays unfinished.
TEST_F(WriterTest, PartialWriteFailureIsNotFinishedLater) {
  const std::string path = file("partial.mkv");
  {
    Writer writer;
    writer.open(path, track_16x16());
    // The limit is set after open, so only the writes that follow are limited to 400 bytes.
    FileSizeLimit limit(400);
    ASSERT_TRUE(limit.ok());
    // The header and the first Cluster and block (201 + 16 + 20 bytes in a 10-byte frame's case)
    // still fit.
    write_frames(writer, 1, 10);
    // 64 KiB cannot stay in the buffer, so the write reaches the file and fails past 400 bytes.
    const Bytes frame(1 << 16, 0x77);  // larger than the stream's buffer
    expect_error<std::runtime_error>([&] { writer.write_frame(frame.data(), frame.size(), true); },
                                     "MKV writer: write failed");
    EXPECT_EQ(writer.frames_written, 1);
    // With room again, a retry would append a block after the partial one.
    limit.lift();
    const uint8_t byte = 0;
    // Once a write has failed, the writer refuses frames even with room again.
    expect_error<std::runtime_error>([&] { writer.write_frame(&byte, 1, true); }, "MKV writer: write failed");
    EXPECT_EQ(writer.frames_written, 1);
    // Close is refused too, on every call, so the damaged file is never given its sizes and Cues.
    expect_error<std::runtime_error>([&] { writer.close(); }, "MKV writer: write failed");
    expect_error<std::runtime_error>([&] { writer.close(); }, "MKV writer: write failed");
  }

  const Bytes bytes = read_file(path);
  // Only what fit below the limit reached the file, more than the bare header.
  EXPECT_LE(bytes.size(), 400u);
  EXPECT_GT(bytes.size(), 201u);
  EXPECT_EQ(slice(bytes, 44, 8), kUnknownSize);  // never patched
}

TEST_F(WriterTest, FirstFrameFailingPartWayStillDeletesTheFileAtClose) {
  const std::string path = file("first-fails.mkv");
  Writer writer;
  writer.open(path, track_16x16());
  {
    // 100 bytes do not even hold the 201-byte header.
    FileSizeLimit limit(100);
    ASSERT_TRUE(limit.ok());
    const Bytes frame(1 << 16, 0x33);
    expect_error<std::runtime_error>([&] { writer.write_frame(frame.data(), frame.size(), true); },
                                     "MKV writer: write failed");
  }
  // The header counts as written although only part of it reached the file.
  EXPECT_TRUE(writer.header_written);
  EXPECT_EQ(writer.frames_written, 0);
  // With no frame counted, close still deletes the file, as for a file with no frames.
  expect_error<std::runtime_error>([&] { writer.close(); }, "MKV writer: no frames written");
  EXPECT_FALSE(fs::exists(path));
}

// Writes past 4 GiB: one 16 MiB frame per second, so every frame opens a
// Cluster with a cue point and the last Clusters and the Cues lie beyond
// 2^32. Needs about 4.3 GB of disk; run with KEST_LARGE_TESTS=1.
TEST_F(WriterTest, LargeFilePast4GiB) {
  const char* wanted = std::getenv("KEST_LARGE_TESTS");
  if (!wanted || std::string(wanted) != "1") GTEST_SKIP() << "set KEST_LARGE_TESTS=1 to run";

  const std::string path = file("large.mkv");
  // 272 frames of 16 MiB is 4.25 GiB, past 2^32 after 256 of them.
  const int frames = 272;
  const size_t frame_bytes = size_t{16} << 20;
  Writer writer;
  // At 1 fps each frame lies 1000 ms after the last, so each opens a Cluster, and each begins with
  // a keyframe.
  writer.open(path, track_16x16(1));
  write_frames(writer, frames, frame_bytes);
  ASSERT_EQ(writer.cues.size(), static_cast<size_t>(frames));
  const std::vector<kest::mkv::CueEntry> cues = writer.cues;
  writer.close();

  const uint64_t file_size = fs::file_size(path);
  ASSERT_GT(file_size, uint64_t{1} << 32);
  ASSERT_GT(writer.cues_pos, int64_t{1} << 32);
  // The Segment size and the Cues position need more than 32 bits here.
  EXPECT_EQ(read_at(path, 44, 8), size8(file_size - 52));
  EXPECT_EQ(read_at(path, 112, 8), be64_bytes(writer.cues_pos - 52));
  // 272 frames of 1000 ms each.
  EXPECT_EQ(read_at(path, 135, 8), double_bytes(frames * 1000.0));

  // Each cue points at a Cluster ID, and each Cluster's size leads exactly to
  // the next Cluster (the last one to the Cues).
  for (int k = 0; k < frames; ++k) {
    // Cue positions count from the Segment payload at 52.
    const int64_t position = 52 + cues[k].cluster_position;
    EXPECT_EQ(cues[k].time, k * 1000);
    const Bytes start = read_at(path, position, 12);
    ASSERT_EQ(slice(start, 0, 4), Bytes({0x1F, 0x43, 0xB6, 0x75})) << k;
    const int64_t next = k + 1 < frames ? 52 + cues[k + 1].cluster_position : writer.cues_pos;
    // Each Cluster's size runs from after its 12-byte ID and size to the next Cluster, or to the
    // Cues for the last one.
    EXPECT_EQ(start, concat({{0x1F, 0x43, 0xB6, 0x75}, size8(next - position - 12)})) << k;
  }
  // The Cues element as the file holds it.
  const Bytes tail = read_at(path, writer.cues_pos, file_size - writer.cues_pos);
  const Element cues_element = read_element(tail, 0);
  ASSERT_EQ(cues_element.id, 0x1C53BB6Bu);
  ASSERT_EQ(cues_element.end(), tail.size());
  const std::vector<CuePoint> points = cues_of(tail, cues_element);
  ASSERT_EQ(points.size(), static_cast<size_t>(frames));
  EXPECT_GT(points.back().cluster_position, uint64_t{1} << 32);
  for (int k = 0; k < frames; ++k) {
    EXPECT_EQ(points[k].time, static_cast<uint64_t>(k) * 1000);
    EXPECT_EQ(points[k].cluster_position, static_cast<uint64_t>(cues[k].cluster_position));
  }

  // Checked with mkvinfo only when it is installed.
  if (std::system("command -v mkvinfo >/dev/null 2>&1") == 0) {
    const std::string command = "mkvinfo -a '" + path + "' 2>&1";
    std::FILE* pipe = popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string output;
    char buffer[4096];
    size_t got;
    while ((got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0) output.append(buffer, got);
    const int status = pclose(pipe);
    EXPECT_EQ(status, 0) << output.substr(0, 2000);
    // Any "Error" or "Warning" in its output fails the test.
    EXPECT_EQ(output.find("Error"), std::string::npos);
    EXPECT_EQ(output.find("Warning"), std::string::npos);
    const std::string last_cue = "Cue cluster position: " + std::to_string(points.back().cluster_position);
    // mkvinfo must report the last cue's position, which lies past 2^32.
    EXPECT_NE(output.find(last_cue), std::string::npos) << last_cue;
  }
}

TEST_F(WriterTest, TagsAndDateAreInTheStreamHeaderOnlyWhenGiven) {
  Writer writer;
  writer.open(file("tags.mkv"), track_16x16());
  // With one attachment and tags the header masters carry CRC elements, as the checks below show.
  writer.add_attachment({"a.txt", "text/plain", text("a")});
  const std::vector<kest::mkv::SimpleTag> tags = {{"units", "mm", {{"KEST_TYPE", "character", {}}}}};
  writer.set_tags(tags);
  // 2024-03-01T00:00:00Z: 730 944 000 s after 2001-01-01.
  const int64_t date = int64_t{730944000} * 1000000000;
  writer.set_date_utc(date);
  write_frames(writer, 2, 4);
  // Like attachments, tags and the date must come before the first frame.
  expect_error<std::logic_error>([&] { writer.set_tags({}); }, "MKV writer: tags must precede frames");
  expect_error<std::logic_error>([&] { writer.set_date_utc(0); }, "MKV writer: the date must precede frames");
  // The SeekHead holds its CRC-32 and five entries: Info, Tracks,
  // Attachments, Tags, Cues.
  EXPECT_EQ(writer.places.tags_seek_position_pos, 139);
  EXPECT_EQ(writer.places.cues_seek_entry_pos, 147);
  EXPECT_EQ(writer.places.info_pos, 168);
  writer.close();

  const Bytes bytes = read_file(file("tags.mkv"));
  // 111 = 6 for the CRC element + 5 x 21 entries.
  EXPECT_EQ(slice(bytes, 52, 5), Bytes({0x11, 0x4D, 0x9B, 0x74, 0x80 + 111}));
  // The entry at 126 points at the Tags, counted from the Segment payload.
  EXPECT_EQ(slice(bytes, 126, 21), concat({{0x4D, 0xBB, 0x92, 0x53, 0xAB, 0x84, 0x12, 0x54, 0xC3, 0x67, 0x53, 0xAC, 0x88},
                                           be64_bytes(writer.places.tags_pos - 52)}));
  // Info: the date follows the Duration as a signed 8-byte integer.
  const Element info = read_element(bytes, 168);
  EXPECT_EQ(info.id, 0x1549A966u);
  // 6 for the CRC element, 32 for the payload Info has without a date (37 - 5), 11 for the date
  // element.
  EXPECT_EQ(info.size, 6u + 32u + 11u);
  // The first 18 payload bytes after the CRC element end with the Duration (135 - 120 - 5 + 8 =
  // 18); the date's 3 head bytes and 8 value bytes follow.
  EXPECT_EQ(slice(bytes, info.data + 6 + 18, 11), concat({{0x44, 0x61, 0x88}, be64_bytes(static_cast<uint64_t>(date))}));
  // The Tags follow the Attachments and precede the first Cluster: the
  // element tags.h lays out, with a CRC-32 first.
  const Element attachments = read_element(bytes, static_cast<size_t>(writer.places.attachments_pos));
  EXPECT_EQ(static_cast<int64_t>(attachments.end()), writer.places.tags_pos);
  Bytes expected_tags;
  kest::mkv::append_tags(expected_tags, tags);
  const Element written_tags = read_element(bytes, static_cast<size_t>(writer.places.tags_pos));
  const Element plain_tags = read_element(expected_tags, 0);
  // Written Tags are the layout append_tags gives, with 6 more bytes for the CRC element placed
  // first in the payload.
  EXPECT_EQ(written_tags.size, plain_tags.size + 6);
  EXPECT_EQ(slice(bytes, written_tags.data + 6, plain_tags.size), slice(expected_tags, plain_tags.data, plain_tags.size));
  // The first Cluster follows the Tags directly.
  EXPECT_EQ(read_element(bytes, written_tags.end()).id, 0x1F43B675u);
  for (const int64_t position : {int64_t{52}, writer.places.info_pos, writer.places.tracks_pos,
                                 writer.places.attachments_pos, writer.places.tags_pos}) {
    // Every header master's CRC must match its payload after close.
    expect_checked(bytes, static_cast<size_t>(position), read_element(bytes, static_cast<size_t>(position)).id);
  }

  kest::mkv::FileReader reader(file("tags.mkv"));
  // The reader gets back the tags and the date that were set.
  const kest::mkv::Archive archive = kest::mkv::read_archive(reader);
  ASSERT_EQ(archive.tags.size(), 1u);
  EXPECT_EQ(archive.tags[0].name, "units");
  EXPECT_EQ(archive.tags[0].value, "mm");
  ASSERT_EQ(archive.tags[0].children.size(), 1u);
  EXPECT_EQ(archive.tags[0].children[0].value, "character");
  EXPECT_FALSE(archive.tags_damaged);
  EXPECT_TRUE(archive.has_date_utc);
  EXPECT_EQ(archive.date_utc, date);
  EXPECT_EQ(archive.frames.size(), 2u);
}

// Timecodes of their own place the frames; Clusters, Cues and the Duration
// follow them. Timecodes that are the rate's give the file written without.
TEST_F(WriterTest, FramesAtTimecodesOfTheirOwn) {
  // Own timecodes: 999 still fits the first Cluster, 1000 opens the second, repeated 1000 is
  // allowed, and 5000 opens the third.
  const std::vector<int64_t> timecodes = {0, 100, 250, 999, 1000, 1000, 5000, 5001};
  Writer writer;
  writer.open(file("timed.mkv"), track_16x16());
  Bytes frame(3);
  for (size_t i = 0; i < timecodes.size(); ++i) {
    std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(i));
    writer.write_frame(frame.data(), frame.size(), true, timecodes[i]);
  }
  // Once a timecode differs from the rate's (100 ms is not frame 1's 40 ms), the file no longer
  // counts as written at the rate.
  EXPECT_FALSE(writer.timecodes_at_rate);
  writer.close();
  const Bytes bytes = read_file(file("timed.mkv"));
  const std::vector<Cluster> clusters = clusters_of(bytes);
  ASSERT_EQ(clusters.size(), 3u);
  const std::vector<std::vector<int>> relative = {{0, 100, 250, 999}, {0, 0}, {0, 1}};
  const uint64_t cluster_timecodes[] = {0, 1000, 5000};
  for (size_t c = 0; c < 3; ++c) {
    EXPECT_EQ(clusters[c].timecode, cluster_timecodes[c]);
    ASSERT_EQ(clusters[c].blocks.size(), relative[c].size());
    for (size_t b = 0; b < relative[c].size(); ++b) EXPECT_EQ(clusters[c].blocks[b].relative_timecode, relative[c][b]);
  }
  const std::vector<Element> top = children(bytes, segment_of(bytes));
  const std::vector<CuePoint> cues = cues_of(bytes, top.back());
  ASSERT_EQ(cues.size(), 3u);
  for (size_t c = 0; c < 3; ++c) EXPECT_EQ(cues[c].time, cluster_timecodes[c]);
  // The Duration is the last timecode plus one frame at 25 fps: 5001 + 40 ms.
  EXPECT_EQ(slice(bytes, 135, 8), double_bytes(5001 + 40.0));

  // At 30000/1001 fps the rate's own timecodes, given explicitly.
  for (const bool own : {false, true}) {
    Writer rate;
    rate.open(file(own ? "own.mkv" : "rate.mkv"), track_16x16(30000.0 / 1001));
    for (int i = 0; i < 70; ++i) {
      std::fill(frame.begin(), frame.end(), static_cast<uint8_t>(i));
      if (own) {
        // frame_timecode(i, fps) gives the rate's timecode, so the writer keeps timecodes_at_rate.
        rate.write_frame(frame.data(), frame.size(), true, kest::mkv::frame_timecode(i, 30000.0 / 1001));
      } else {
        rate.write_frame(frame.data(), frame.size(), true);
      }
    }
    EXPECT_TRUE(rate.timecodes_at_rate);
    rate.close();
  }
  // Timecodes that match the rate give the same file byte for byte as writing without them.
  EXPECT_EQ(read_file(file("own.mkv")), read_file(file("rate.mkv")));
}

TEST_F(WriterTest, TimecodesThatDecreaseOrDoNotFitAreRefusedAndWriteNothing) {
  const std::string path = file("refused.mkv");
  Writer writer;
  writer.open(path, track_16x16());
  const Bytes frame(3, 1);
  // The first frame at 2000 ms opens the first Cluster there.
  writer.write_frame(frame.data(), frame.size(), true, 2000);
  writer.flush();
  // Length after flush, to show the refused frames write nothing.
  const uintmax_t length = fs::file_size(path);
  const struct {
    int64_t timecode;
    bool from_rate;
    const char* message;
  } refused[] = {
      {1999, false, "MKV writer: frame 2's timecode 1999 ms lies before frame 1's (2000 ms)"},
      {-1, false, "MKV writer: frame 2's timecode -1 ms does not fit: a file holds 0 to 9223372036854743040 ms"},
      {kest::mkv::kMaxTimecode + 1, false,
       "MKV writer: frame 2's timecode 9223372036854743041 ms does not fit: a file holds 0 to 9223372036854743040 ms"},
      // Frame 2 at the rate lies at 40 ms, before the frame at 2000 ms.
      {0, true, "MKV writer: frame 2's timecode 40 ms lies before frame 1's (2000 ms)"},
  };
  for (const auto& r : refused) {
    try {
      if (r.from_rate) {
        writer.write_frame(frame.data(), frame.size(), true);
      } else {
        writer.write_frame(frame.data(), frame.size(), true, r.timecode);
      }
      ADD_FAILURE() << "written at " << r.timecode;
    } catch (const kest::Error& e) {
      EXPECT_EQ(e.kind(), kest::ErrorKind::argument);
      EXPECT_EQ(std::string(e.what()), r.message);
    }
  }
  // None of the refused frames was counted.
  EXPECT_EQ(writer.frames_written, 1);
  writer.flush();
  EXPECT_EQ(fs::file_size(path), length);
  // The same timecode again is taken, and so is the largest.
  writer.write_frame(frame.data(), frame.size(), true, 2000);
  writer.write_frame(frame.data(), frame.size(), true, kest::mkv::kMaxTimecode);
  EXPECT_EQ(writer.frames_written, 3);
  writer.close();
}

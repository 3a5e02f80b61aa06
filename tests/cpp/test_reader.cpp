// Matroska reader: files made by the writer, finished and unfinished (both
// size placeholders, cut at every byte of the last Cluster), hand-made files
// with BlockGroups and laced blocks, element heads, and frames whose slices
// stand in another order than the encoder's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "ffv1/crc32.h"
#include "ffv1/decoder.h"
#include "ffv1/encoder.h"
#include "mkv/ebml.h"
#include "mkv/layout.h"
#include "mkv/cue_index.h"
#include "mkv/reader.h"
#include "mkv/writer.h"
#include "test_support.h"

using kest::test::Bytes;
using kest::test::concat;
using kest::test::failure_of;
using kest::test::failure_kind;
using kest::test::read_file;
using kest::test::write_file;
using kest::ffv1::Config;
using kest::ffv1::Decoder;
using kest::ffv1::Encoder;
using kest::mkv::Archive;
using kest::mkv::ElementHead;
using kest::mkv::FileReader;
using kest::mkv::HeadStatus;
namespace ids = kest::mkv::ids;
namespace fs = std::filesystem;

namespace {

// A file in the test's temporary folder, removed at the end of the test.
class TempFile {
 public:
  explicit TempFile(const std::string& name)
      : path_(fs::temp_directory_path() / ("kest_reader_" + std::to_string(::getpid()) + "_" + name)) {}
  ~TempFile() { fs::remove(path_); }
  std::string path() const { return path_.string(); }

 private:
  fs::path path_;
};

// Frame k of a test sequence: `size` bytes that tell the frame apart.
Bytes test_frame(int k, size_t size) {
  Bytes frame(size);
  for (size_t i = 0; i < size; ++i) frame[i] = static_cast<uint8_t>(k * 31 + i * 7);
  return frame;
}

struct Written {
  std::vector<Bytes> frames;
  kest::mkv::Writer writer;  // its recorded positions, for comparison
};

// Writes `count` frames of growing size at `fps`; closes the file when
// `finish` is set, otherwise leaves it as a crash would (flushed, not closed).
// Frames are `frame_size` bytes when it is given.
void write_archive(const std::string& path, int count, double fps, bool finish, Written& written,
                   bool with_attachment = false, size_t frame_size = 0) {
  kest::mkv::TrackInfo track;
  track.width = 8;
  track.height = 6;
  track.fps = fps;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = kest::mkv::vfw_codec_private("FFV1", 8, 6, 24, Encoder(Config{8, 6, 2, 1, 0, 2}).extradata());
  written.writer.open(path, track);
  if (with_attachment) {
    written.writer.add_attachment({"notes.txt", "text/plain", Bytes{'h', 'e', 'l', 'l', 'o'}});
    written.writer.add_attachment({"empty.bin", "application/octet-stream", Bytes{}});
  }
  for (int k = 0; k < count; ++k) {
    written.frames.push_back(test_frame(k, frame_size > 0 ? frame_size : 20 + static_cast<size_t>(k)));
    written.writer.write_frame(written.frames.back().data(), written.frames.back().size(), true);
  }
  if (finish) {
    written.writer.close();
  } else {
    written.writer.flush();
  }
}

Bytes frame_bytes(FileReader& file, const kest::mkv::BlockInfo& block) {
  return file.read_bytes(block.frame_position, block.frame_size, "a frame");
}

// Expects the archive's frames to be the first `frames.size()` written ones.
void expect_frames(FileReader& file, const Archive& archive, const std::vector<Bytes>& frames, double fps) {
  ASSERT_EQ(archive.frames.size(), frames.size());
  for (size_t k = 0; k < frames.size(); ++k) {
    const kest::mkv::BlockInfo& block = archive.frames[k];
    EXPECT_FALSE(block.truncated) << k;
    EXPECT_TRUE(block.keyframe) << k;
    EXPECT_TRUE(block.simple) << k;
    EXPECT_EQ(block.track, 1u);
    EXPECT_EQ(block.timecode, std::llround(static_cast<double>(k) * 1000.0 / fps)) << k;
    EXPECT_EQ(frame_bytes(file, block), frames[k]) << k;
  }
}

// Overwrites the 8 bytes at `position` with 01 followed by seven `fill` bytes.
void set_size_field(Bytes& bytes, int64_t position, uint8_t fill) {
  bytes[static_cast<size_t>(position)] = 0x01;
  std::fill_n(bytes.begin() + position + 1, 7, fill);
}

// --- Hand-made files --------------------------------------------------------

Bytes element(uint32_t id, const Bytes& payload) {
  Bytes out;
  kest::mkv::append_element(out, id, payload);
  return out;
}

Bytes uint_element(uint32_t id, uint64_t value) {
  Bytes out;
  kest::mkv::append_uint_element(out, id, value);
  return out;
}

Bytes string_element(uint32_t id, const std::string& text) {
  Bytes out;
  kest::mkv::append_string_element(out, id, text);
  return out;
}

// Block payload: track 1, relative timecode, flags, frame bytes.
Bytes block_payload(int16_t relative, uint8_t flags, const Bytes& frame) {
  Bytes out(4 + frame.size());
  out[0] = 0x81;
  out[1] = static_cast<uint8_t>(static_cast<uint16_t>(relative) >> 8);
  out[2] = static_cast<uint8_t>(relative);
  out[3] = flags;
  std::copy(frame.begin(), frame.end(), out.begin() + 4);
  return out;
}

// An EBML header, and a Segment of known size holding Info, Tracks (one
// "V_FFV1" track whose CodecPrivate is the record) and `clusters`.
Bytes hand_made_file(const Bytes& clusters, uint64_t default_duration = 40000000) {
  const Bytes ebml = element(ids::kEbml, concat({uint_element(0x4286, 1), string_element(ids::kDocType, "matroska")}));
  const Bytes info = element(ids::kInfo, uint_element(ids::kTimecodeScale, 1000000));
  const Bytes record = Encoder(Config{4, 2, 1, 1, 1, 1}).extradata();
  const Bytes entry = element(
      ids::kTrackEntry,
      concat({uint_element(ids::kTrackNumber, 1), uint_element(ids::kTrackType, 1), string_element(ids::kCodecId, "V_FFV1"),
              element(ids::kCodecPrivate, record), uint_element(ids::kDefaultDuration, default_duration),
              element(ids::kVideo, concat({uint_element(ids::kPixelWidth, 4), uint_element(ids::kPixelHeight, 2)}))}));
  const Bytes tracks = element(ids::kTracks, entry);
  return concat({ebml, element(ids::kSegment, concat({info, tracks, clusters}))});
}

// ---------------------------------------------------------------------------

TEST(ReaderFile, ReadsAtPositionsAndReportsShortReads) {
  TempFile temp("short.bin");
  Bytes content(100);
  for (size_t i = 0; i < content.size(); ++i) content[i] = static_cast<uint8_t>(i);
  write_file(temp.path(), content);
  FileReader file(temp.path());
  EXPECT_EQ(file.size(), 100);
  uint8_t buffer[16];
  EXPECT_EQ(file.read_at(90, buffer, 16), 10u);
  EXPECT_EQ(buffer[0], 90);
  EXPECT_EQ(buffer[9], 99);
  EXPECT_EQ(file.read_at(100, buffer, 16), 0u);
  EXPECT_EQ(file.read_at(-1, buffer, 16), 0u);
  EXPECT_EQ(failure_of([&] { file.read_exact(95, buffer, 10, "the test element"); }),
            "MKV reader: file ends at byte 100 inside the test element");
  EXPECT_EQ(file.read_bytes(3, 2, "x"), (Bytes{3, 4}));

  EXPECT_EQ(failure_of([&] { FileReader missing(temp.path() + ".none"); }),
            "MKV reader: cannot open " + temp.path() + ".none");
  EXPECT_EQ(failure_of([&] { FileReader folder(fs::temp_directory_path().string()); }),
            "MKV reader: cannot open " + fs::temp_directory_path().string() + " (not a regular file)");
  // A named pipe with no writer is refused at once instead of waiting for one.
  TempFile pipe("pipe.mkv");
  ASSERT_EQ(mkfifo(pipe.path().c_str(), 0600), 0);
  EXPECT_EQ(failure_of([&] { FileReader fifo(pipe.path()); }),
            "MKV reader: cannot open " + pipe.path() + " (not a regular file)");
}

TEST(ReaderElementHead, ReadsIdsSizesAndTheUnknownSize) {
  TempFile temp("heads.bin");
  struct Case {
    Bytes bytes;
    HeadStatus status;
    uint32_t id;
    uint64_t size;
    int size_width;
    bool unknown;
  };
  const Case cases[] = {
      {{0xA3, 0x85}, HeadStatus::ok, 0xA3, 5, 1, false},
      {{0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}, HeadStatus::ok, ids::kCluster, 0, 8, true},
      {{0x1F, 0x43, 0xB6, 0x75, 0x01, 0, 0, 0, 0, 0, 0, 0}, HeadStatus::ok, ids::kCluster, 0, 8, false},
      {{0x18, 0x53, 0x80, 0x67, 0xFF}, HeadStatus::ok, ids::kSegment, 0, 1, true},
      {{0x42, 0x86, 0x40, 0x7F}, HeadStatus::ok, 0x4286, 127, 2, false},
      {{0x42, 0x86}, HeadStatus::end, 0, 0, 0, false},             // size missing
      {{0x1F, 0x43, 0xB6, 0x75, 0x01, 0xFF}, HeadStatus::end, 0, 0, 0, false},  // size cut
      {{0x00, 0x81}, HeadStatus::invalid, 0, 0, 0, false},         // no ID starts with 0
      {{0x08, 0x11, 0x22, 0x33, 0x44, 0x81}, HeadStatus::invalid, 0, 0, 0, false},  // 5-byte ID
      {{0xA3, 0x00, 0x01}, HeadStatus::invalid, 0, 0, 0, false},   // size longer than 8
  };
  for (const Case& c : cases) {
    Bytes content{0xEE};  // the head starts at position 1
    content.insert(content.end(), c.bytes.begin(), c.bytes.end());
    write_file(temp.path(), content);
    FileReader file(temp.path());
    ElementHead head;
    const HeadStatus status = read_element_head(file, 1, file.size(), head);
    EXPECT_EQ(status, c.status) << c.id;
    if (status != HeadStatus::ok) continue;
    EXPECT_EQ(head.id, c.id);
    EXPECT_EQ(head.size, c.size);
    EXPECT_EQ(head.size_width, c.size_width);
    EXPECT_EQ(head.unknown_size, c.unknown);
    EXPECT_EQ(head.position, 1);
    EXPECT_EQ(head.data_position, 1 + static_cast<int64_t>(c.bytes.size()));
  }
  // A limit inside the head ends it, as the end of the file does.
  write_file(temp.path(), Bytes{0x42, 0x86, 0x81, 0x01});
  FileReader file(temp.path());
  ElementHead head;
  EXPECT_EQ(read_element_head(file, 0, 2, head), HeadStatus::end);
  EXPECT_EQ(read_element_head(file, 0, 3, head), HeadStatus::ok);
  EXPECT_EQ(read_element_head(file, 4, 100, head), HeadStatus::end);
}

TEST(ReaderArchive, FindsEverythingTheWriterWrote) {
  TempFile temp("finished.mkv");
  Written written;
  write_archive(temp.path(), 60, 25, true, written, true);
  FileReader file(temp.path());
  const Archive archive = read_archive(file);
  const kest::mkv::ArchiveLayout& layout = archive.layout;

  EXPECT_EQ(layout.doc_type, "matroska");
  EXPECT_EQ(layout.segment.data_position, written.writer.places.segment_data_pos);
  EXPECT_FALSE(layout.segment_open_ended);
  EXPECT_EQ(layout.segment_end, file.size());
  EXPECT_FALSE(layout.truncated);
  EXPECT_EQ(layout.problem, "");
  EXPECT_EQ(layout.scan_end, file.size());
  // SeekHead, Info, Tracks, Attachments, three Clusters of 25, 25 and 10
  // frames, Cues; the Clusters listed on their own.
  std::vector<uint32_t> children;
  for (const kest::mkv::SegmentChild& child : layout.children) children.push_back(child.head.id);
  EXPECT_EQ(children, (std::vector<uint32_t>{ids::kSeekHead, ids::kInfo, ids::kTracks, ids::kAttachments, ids::kCues}));
  ASSERT_EQ(layout.clusters.size(), 3u);
  EXPECT_EQ(layout.clusters[0].position, layout.children[3].end);
  EXPECT_EQ(layout.clusters[2].end, layout.children[4].head.position);
  EXPECT_EQ(layout.clusters[1].timecode, 1000);
  EXPECT_EQ(layout.clusters[2].block_count, 10u);
  EXPECT_EQ(layout.clusters[2].first_block, 50u);
  EXPECT_EQ(layout.clusters[2].size_width, 8);
  EXPECT_EQ(layout.stray_count, 0u);
  // read_archive hands the blocks over to the frames.
  EXPECT_TRUE(layout.blocks.empty());
  EXPECT_EQ(layout.children[1].head.position, written.writer.places.info_pos);
  EXPECT_EQ(layout.children[2].head.position, written.writer.places.tracks_pos);

  EXPECT_EQ(archive.timecode_scale, 1000000u);
  EXPECT_EQ(archive.duration, 2400.0);
  EXPECT_EQ(archive.fps(), 25.0);
  EXPECT_EQ(archive.video.codec_id, "V_MS/VFW/FOURCC");
  EXPECT_EQ(archive.video.width, 8);
  EXPECT_EQ(archive.video.height, 6);
  EXPECT_EQ(archive.video.ffv1_record, Encoder(Config{8, 6, 2, 1, 0, 2}).extradata());
  expect_frames(file, archive, written.frames, 25);

  ASSERT_EQ(archive.attachments.size(), 2u);
  EXPECT_EQ(archive.attachments[0].name, "notes.txt");
  EXPECT_EQ(archive.attachments[0].mime_type, "text/plain");
  EXPECT_EQ(file.read_bytes(archive.attachments[0].data_position, archive.attachments[0].size, "x"),
            (Bytes{'h', 'e', 'l', 'l', 'o'}));
  EXPECT_EQ(archive.attachments[1].name, "empty.bin");
  EXPECT_EQ(archive.attachments[1].size, 0u);

  ASSERT_EQ(archive.cues.size(), 3u);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(archive.cues[i].time, written.writer.cues[i].time);
    EXPECT_EQ(archive.cues[i].track, 1u);
    EXPECT_EQ(static_cast<int64_t>(archive.cues[i].cluster_position), layout.clusters[i].position - layout.segment.data_position);
  }
}

TEST(ReaderArchive, GivesBackTheFrameRateFromDefaultDuration) {
  // Rates stored as whole nanoseconds per frame come back exactly when they
  // are whole or whole per 1001 seconds.
  for (const double fps : {25.0, 24.0, 30.0, 30000.0 / 1001.0, 24000.0 / 1001.0, 0.5, 1000.0, 12.5, 29.97, 23.976,
                           59.94, 7.5}) {
    Archive archive;
    archive.video.default_duration = static_cast<uint64_t>(std::llround(1e9 / fps));
    EXPECT_EQ(archive.fps(), fps);
  }
  // Other writers cut the nanoseconds off: 41666666 for 24 fps.
  Archive truncated;
  truncated.video.default_duration = 41666666;
  EXPECT_EQ(truncated.fps(), 24.0);
  truncated.video.default_duration = 33366666;
  EXPECT_EQ(truncated.fps(), 30000.0 / 1001.0);
  // Without DefaultDuration the timecodes tell: 4 frames over 300 ms.
  Archive archive;
  for (int k = 0; k < 4; ++k) {
    kest::mkv::BlockInfo block;
    block.position = 100 + 10 * k;
    block.frame_position = block.position + 5;
    block.timecode = 100 * k;
    ASSERT_TRUE(archive.frames.push_back(block));
  }
  EXPECT_DOUBLE_EQ(archive.fps(), 10.0);
}

TEST(ReaderArchive, ReadsUnfinishedFilesWithEitherPlaceholder) {
  TempFile temp("unfinished.mkv");
  Written written;
  write_archive(temp.path(), 30, 25, false, written);
  const Bytes unknown_sizes = read_file(temp.path());
  // The older placeholder: 0 in the Segment's and the open Cluster's size.
  Bytes zero_sizes = unknown_sizes;
  set_size_field(zero_sizes, written.writer.places.segment_size_pos, 0x00);
  set_size_field(zero_sizes, written.writer.cluster_size_pos, 0x00);
  ASSERT_EQ(Bytes(unknown_sizes.begin() + written.writer.cluster_size_pos,
                  unknown_sizes.begin() + written.writer.cluster_size_pos + 2),
            (Bytes{0x01, 0xFF}));

  for (const Bytes* content : std::vector<const Bytes*>{&unknown_sizes, &zero_sizes}) {
    write_file(temp.path(), *content);
    FileReader file(temp.path());
    const Archive archive = read_archive(file);
    EXPECT_TRUE(archive.layout.segment_open_ended);
    EXPECT_FALSE(archive.layout.truncated);
    EXPECT_EQ(archive.layout.problem, "");
    ASSERT_EQ(archive.layout.clusters.size(), 2u);
    EXPECT_FALSE(archive.layout.clusters[0].open_ended);
    EXPECT_TRUE(archive.layout.clusters[1].open_ended);
    EXPECT_EQ(archive.layout.clusters[1].end, file.size());
    EXPECT_TRUE(archive.cues.empty());
    EXPECT_EQ(archive.duration, 0.0);
    EXPECT_EQ(archive.fps(), 25.0);
    expect_frames(file, archive, written.frames, 25);
  }

  // An open Cluster followed by Cues (a file finished by another tool that
  // left the Cluster's size unknown) ends where the Cues begin.
  Bytes with_cues = unknown_sizes;
  const Bytes cues = element(ids::kCues, element(ids::kCuePoint, uint_element(ids::kCueTime, 0)));
  with_cues.insert(with_cues.end(), cues.begin(), cues.end());
  write_file(temp.path(), with_cues);
  FileReader file(temp.path());
  const Archive archive = read_archive(file);
  EXPECT_EQ(archive.layout.clusters.back().end, static_cast<int64_t>(unknown_sizes.size()));
  EXPECT_EQ(archive.layout.children.back().head.id, ids::kCues);
  expect_frames(file, archive, written.frames, 25);
}

TEST(ReaderArchive, FileCutAnywhereInTheLastClusterKeepsTheWholeFrames) {
  TempFile temp("cut.mkv");
  Written written;
  write_archive(temp.path(), 30, 25, false, written);
  const Bytes whole = read_file(temp.path());
  // Where each block of the last Cluster starts and ends.
  std::vector<std::pair<int64_t, int64_t>> blocks;
  {
    FileReader file(temp.path());
    const Archive archive = read_archive(file);
    for (const kest::mkv::BlockInfo& block : archive.frames) {
      blocks.emplace_back(block.position, block.frame_position + static_cast<int64_t>(block.frame_size));
    }
  }
  for (int64_t cut = written.writer.cluster_pos; cut < static_cast<int64_t>(whole.size()); ++cut) {
    write_file(temp.path(), Bytes(whole.begin(), whole.begin() + cut));
    FileReader file(temp.path());
    const Archive archive = read_archive(file);
    size_t whole_blocks = 0;
    while (whole_blocks < blocks.size() && blocks[whole_blocks].second <= cut) ++whole_blocks;
    // A cut between elements (before the Cluster, after its head, after its
    // Timecode, between blocks) leaves nothing cut short.
    const bool between = cut == written.writer.cluster_pos || cut == written.writer.cluster_pos + 12 ||
                         std::any_of(blocks.begin(), blocks.end(), [&](const std::pair<int64_t, int64_t>& block) {
                           return cut == block.first || cut == block.second;
                         });
    EXPECT_EQ(archive.layout.truncated, !between) << cut;
    EXPECT_EQ(archive.layout.problem, "") << cut;
    // The frames that are whole, and perhaps the one cut short, listed as
    // such with the bytes that are there.
    ASSERT_GE(archive.frames.size(), whole_blocks) << cut;
    ASSERT_LE(archive.frames.size(), whole_blocks + 1) << cut;
    for (size_t k = 0; k < whole_blocks; ++k) {
      EXPECT_FALSE(archive.frames[k].truncated) << cut;
      EXPECT_EQ(frame_bytes(file, archive.frames[k]), written.frames[k]) << cut;
    }
    if (archive.frames.size() > whole_blocks) {
      const kest::mkv::BlockInfo& last = archive.frames.back();
      EXPECT_TRUE(last.truncated) << cut;
      EXPECT_EQ(last.declared_size, written.frames[whole_blocks].size()) << cut;
      EXPECT_EQ(last.frame_position + static_cast<int64_t>(last.frame_size), cut) << cut;
    }
  }
}

TEST(ReaderArchive, RefusesWhatIsNoMatroskaFileAndCutHeaders) {
  TempFile temp("bad.mkv");
  Written written;
  write_archive(temp.path(), 3, 25, true, written);
  const Bytes whole = read_file(temp.path());
  // The message, and the kind a caller tells failures apart by.
  const auto expect_failure = [&](const Bytes& content, const std::string& message, kest::ErrorKind kind) {
    write_file(temp.path(), content);
    const auto read = [&] {
      FileReader file(temp.path());
      read_archive(file);
    };
    EXPECT_EQ(failure_of(read), message);
    EXPECT_EQ(failure_kind(read), kind) << message;
  };
  constexpr kest::ErrorKind kNotArchive = kest::ErrorKind::not_archive, kDamaged = kest::ErrorKind::damaged;
  expect_failure(Bytes{}, "MKV reader: not a Matroska file (no EBML header at byte 0)", kNotArchive);
  expect_failure(Bytes{'R', 'I', 'F', 'F', 0, 0, 0, 0}, "MKV reader: not a Matroska file (no EBML header at byte 0)",
                 kNotArchive);
  Bytes other_doc = whole;
  std::memcpy(other_doc.data() + 24, "matroskb", 8);  // DocType's text
  expect_failure(other_doc, "MKV reader: not a Matroska file (DocType \"matroskb\")", kNotArchive);
  expect_failure(Bytes(whole.begin(), whole.begin() + 30), "MKV reader: file ends at byte 30 inside the EBML header",
                 kDamaged);
  expect_failure(Bytes(whole.begin(), whole.begin() + 40), "MKV reader: no Segment after the EBML header", kDamaged);
  // Cut inside the Tracks element: no track to read.
  const int64_t inside_tracks = written.writer.places.tracks_pos + 10;
  expect_failure(Bytes(whole.begin(), whole.begin() + inside_tracks),
                 "MKV reader: file ends at byte " + std::to_string(inside_tracks) + " inside the Tracks element", kDamaged);
  expect_failure(Bytes(whole.begin(), whole.begin() + written.writer.places.tracks_pos), "MKV reader: no Tracks element",
                 kDamaged);
  // Laced frames: an intact file of a kind KEST does not read.
  const Bytes laced = element(ids::kCluster, concat({uint_element(ids::kTimecode, 0),
                                                     element(ids::kSimpleBlock, block_payload(0, 0x82, {1, 0, 0}))}));
  const Bytes laced_file = hand_made_file(laced);
  expect_failure(laced_file,
                 "MKV reader: the block at byte " + std::to_string(laced_file.size() - 9) +
                     " holds laced frames, which an FFV1 track does not use",
                 kest::ErrorKind::unsupported);
  // A file that cannot be opened.
  EXPECT_EQ(failure_kind([&] { FileReader file(temp.path() + ".none"); }), kest::ErrorKind::io);
  EXPECT_EQ(failure_kind([&] { FileReader file(fs::temp_directory_path().string()); }), kest::ErrorKind::io);
}

TEST(ReaderArchive, DamageInTheStructureEndsTheScanAndKeepsWhatCameBefore) {
  TempFile temp("damaged.mkv");
  Written written;
  write_archive(temp.path(), 60, 25, true, written);
  Bytes content = read_file(temp.path());
  FileReader before(temp.path());
  const Archive intact = read_archive(before);
  // The second Cluster's ID is overwritten with zeros.
  const int64_t second = intact.layout.clusters[1].position;
  std::fill_n(content.begin() + second, 4, 0x00);
  write_file(temp.path(), content);
  FileReader file(temp.path());
  const Archive archive = read_archive(file);
  EXPECT_EQ(archive.layout.problem, "no element at byte " + std::to_string(second) + " of the Segment");
  EXPECT_EQ(archive.layout.scan_end, second);
  expect_frames(file, archive, std::vector<Bytes>(written.frames.begin(), written.frames.begin() + 25), 25);
}

TEST(ReaderArchive, ReadsBlockGroupsAndRefusesLacedBlocks) {
  const Bytes frame_a = test_frame(1, 12), frame_b = test_frame(2, 9), frame_c = test_frame(3, 5);
  // A Cluster at 2000 ms: a BlockGroup with a Block (a keyframe), a
  // BlockGroup whose Block refers to an earlier frame, and a SimpleBlock.
  const Bytes cluster = element(
      ids::kCluster,
      concat({uint_element(ids::kTimecode, 2000), element(ids::kVoid, Bytes(3, 0)),
              element(ids::kBlockGroup, concat({element(ids::kBlock, block_payload(0, 0x00, frame_a)),
                                                uint_element(0x9B, 40)})),
              element(ids::kBlockGroup, concat({element(ids::kBlock, block_payload(40, 0x00, frame_b)),
                                                uint_element(ids::kReferenceBlock, 0xFFD8)})),
              element(ids::kSimpleBlock, block_payload(-20, 0x80, frame_c))}));
  TempFile temp("groups.mkv");
  write_file(temp.path(), hand_made_file(cluster));
  {
    FileReader file(temp.path());
    const Archive archive = read_archive(file);
    EXPECT_EQ(archive.video.codec_id, "V_FFV1");
    EXPECT_EQ(archive.video.ffv1_record, Encoder(Config{4, 2, 1, 1, 1, 1}).extradata());
    EXPECT_EQ(archive.video.width, 4);
    EXPECT_EQ(archive.video.height, 2);
    ASSERT_EQ(archive.frames.size(), 3u);
    const bool keyframes[] = {true, false, true};
    const bool simple[] = {false, false, true};
    const int64_t timecodes[] = {2000, 2040, 1980};
    const Bytes* frames[] = {&frame_a, &frame_b, &frame_c};
    for (size_t k = 0; k < 3; ++k) {
      EXPECT_EQ(archive.frames[k].keyframe, keyframes[k]) << k;
      EXPECT_EQ(archive.frames[k].simple, simple[k]) << k;
      EXPECT_EQ(archive.frames[k].timecode, timecodes[k]) << k;
      EXPECT_EQ(frame_bytes(file, archive.frames[k]), *frames[k]) << k;
    }
    EXPECT_EQ(archive.cues.size(), 0u);
  }

  // Lacing bits: Xiph (0x02), fixed-size (0x04) and EBML (0x06) lacing.
  for (const uint8_t lacing : {0x02, 0x04, 0x06}) {
    const Bytes laced = element(
        ids::kCluster, concat({uint_element(ids::kTimecode, 0),
                               element(ids::kSimpleBlock, block_payload(0, 0x80, frame_a)),
                               element(ids::kSimpleBlock, block_payload(40, static_cast<uint8_t>(0x80 | lacing),
                                                                        concat({Bytes{0x01, 0x05}, frame_b})))}));
    const Bytes content = hand_made_file(laced);
    write_file(temp.path(), content);
    FileReader file(temp.path());
    const int64_t second_block = static_cast<int64_t>(content.size() - (frame_b.size() + 2 + 4 + 2));
    EXPECT_EQ(failure_of([&] { read_archive(file); }),
              "MKV reader: the block at byte " + std::to_string(second_block) +
                  " holds laced frames, which an FFV1 track does not use");
  }
}

TEST(ReaderArchive, NamesTheTracksWhenNoneIsFfv1) {
  const Bytes ebml = element(ids::kEbml, string_element(ids::kDocType, "webm"));
  const Bytes audio = element(ids::kTrackEntry, concat({uint_element(ids::kTrackNumber, 1), uint_element(ids::kTrackType, 2),
                                                        string_element(ids::kCodecId, "A_OPUS")}));
  const Bytes video = element(ids::kTrackEntry, concat({uint_element(ids::kTrackNumber, 2), uint_element(ids::kTrackType, 1),
                                                        string_element(ids::kCodecId, "V_VP9")}));
  TempFile temp("webm.mkv");
  write_file(temp.path(), concat({ebml, element(ids::kSegment, element(ids::kTracks, concat({audio, video})))}));
  FileReader file(temp.path());
  EXPECT_EQ(failure_of([&] { read_archive(file); }),
            "MKV reader: the video track's codec is V_VP9; KEST reads FFV1 version 3, 16-bit gray");
  EXPECT_EQ(failure_kind([&] { read_archive(file); }), kest::ErrorKind::unsupported);
}

// A file with one video track: the EBML header, and a Segment of known size
// holding Tracks and one Cluster of one 3-byte keyframe.
Bytes one_track_file(const std::string& codec_id, const Bytes& codec_private) {
  const Bytes ebml = element(ids::kEbml, string_element(ids::kDocType, "matroska"));
  Bytes fields = concat({uint_element(ids::kTrackNumber, 1), uint_element(ids::kTrackType, 1),
                         string_element(ids::kCodecId, codec_id)});
  if (!codec_private.empty()) fields = concat({fields, element(ids::kCodecPrivate, codec_private)});
  fields = concat({fields, element(ids::kVideo, concat({uint_element(ids::kPixelWidth, 4), uint_element(ids::kPixelHeight, 2)}))});
  const Bytes cluster = element(ids::kCluster, concat({uint_element(ids::kTimecode, 0),
                                                       element(ids::kSimpleBlock, block_payload(0, 0x80, {1, 2, 3}))}));
  return concat({ebml, element(ids::kSegment, concat({element(ids::kTracks, element(ids::kTrackEntry, fields)), cluster}))});
}

// FFV1 versions 0 and 1 need no configuration record, and ffmpeg writes
// none for them: such a track is still FFV1, with an empty record, for the
// decoder to refuse by its version. A video track of another codec is named.
TEST(ReaderArchive, RecognisesFfv1TracksWithoutARecordAndNamesOtherCodecs) {
  const Bytes record = Encoder(Config{4, 2, 1, 1, 1, 1}).extradata();
  const struct {
    const char* name;
    std::string codec_id;
    Bytes codec_private;
    bool ffv1;
    Bytes ffv1_record;
    std::string message;
  } cases[] = {
      {"V_FFV1 without CodecPrivate", "V_FFV1", {}, true, {}, ""},
      {"V_FFV1 with a record", "V_FFV1", record, true, record, ""},
      {"VFW FFV1, bitmap header only", "V_MS/VFW/FOURCC", kest::mkv::vfw_codec_private("FFV1", 4, 2, 24, {}), true, {}, ""},
      {"VFW FFV1 with a record", "V_MS/VFW/FOURCC", kest::mkv::vfw_codec_private("FFV1", 4, 2, 24, record), true, record, ""},
      {"VFW of another fourcc", "V_MS/VFW/FOURCC", kest::mkv::vfw_codec_private("XVID", 4, 2, 24, {}), false, {},
       "MKV reader: the video track's codec is V_MS/VFW/FOURCC with fourcc XVID; KEST reads FFV1 version 3, 16-bit gray"},
      {"VFW too short for a bitmap header", "V_MS/VFW/FOURCC", Bytes(20, 0), false, {},
       "MKV reader: the video track's codec is V_MS/VFW/FOURCC; KEST reads FFV1 version 3, 16-bit gray"},
      {"H.264", "V_MPEG4/ISO/AVC", {1, 2, 3}, false, {},
       "MKV reader: the video track's codec is V_MPEG4/ISO/AVC; KEST reads FFV1 version 3, 16-bit gray"},
  };
  TempFile temp("tracks.mkv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(temp.path(), one_track_file(c.codec_id, c.codec_private));
    FileReader file(temp.path());
    if (!c.ffv1) {
      EXPECT_EQ(failure_of([&] { read_archive(file); }), c.message);
      EXPECT_EQ(failure_kind([&] { read_archive(file); }), kest::ErrorKind::unsupported);
      continue;
    }
    const Archive archive = read_archive(file);
    EXPECT_TRUE(archive.video.is_ffv1);
    EXPECT_EQ(archive.video.ffv1_record, c.ffv1_record);
    EXPECT_EQ(archive.video.codec_id, c.codec_id);
    EXPECT_EQ(archive.frames.size(), 1u);
  }
}

// A Video-for-Windows track gives its frame size twice, in PixelWidth and
// PixelHeight and in its bitmap header; the decoder fills whichever size it
// is given, so a file where they differ (one of them damaged) is refused
// rather than read into frames of the wrong shape.
TEST(ReaderArchive, TheTrackSizeAndTheBitmapHeaderMustAgree) {
  const Bytes record = Encoder(Config{24, 16, 1, 1, 1, 1}).extradata();
  const auto file_with = [&](const Bytes& codec_private, const Bytes& pixels) {
    const Bytes ebml = element(ids::kEbml, string_element(ids::kDocType, "matroska"));
    Bytes fields = concat({uint_element(ids::kTrackNumber, 1), uint_element(ids::kTrackType, 1),
                           string_element(ids::kCodecId, "V_MS/VFW/FOURCC"), element(ids::kCodecPrivate, codec_private)});
    if (!pixels.empty()) fields = concat({fields, element(ids::kVideo, pixels)});
    const Bytes cluster = element(ids::kCluster, concat({uint_element(ids::kTimecode, 0),
                                                         element(ids::kSimpleBlock, block_payload(0, 0x80, {1, 2, 3}))}));
    return concat({ebml, element(ids::kSegment, concat({element(ids::kTracks, element(ids::kTrackEntry, fields)), cluster}))});
  };
  const auto pixels = [](uint64_t width, uint64_t height) {
    return concat({uint_element(ids::kPixelWidth, width), uint_element(ids::kPixelHeight, height)});
  };
  Bytes top_down = kest::mkv::vfw_codec_private("FFV1", 24, 16, 24, record);
  top_down[8] = 0xF0;  // biHeight -16
  std::fill_n(top_down.begin() + 9, 3, 0xFF);
  const struct {
    const char* name;
    Bytes codec_private;
    Bytes pixels;
    int32_t width, height;  // 0: refused
    std::string message;
  } cases[] = {
      {"both 24 x 16", kest::mkv::vfw_codec_private("FFV1", 24, 16, 24, record), pixels(24, 16), 24, 16, ""},
      {"a top-down bitmap", top_down, pixels(24, 16), 24, 16, ""},
      {"the bitmap header alone", kest::mkv::vfw_codec_private("FFV1", 24, 16, 24, record), {}, 24, 16, ""},
      {"PixelWidth alone", kest::mkv::vfw_codec_private("FFV1", 24, 16, 24, record), uint_element(ids::kPixelWidth, 24),
       24, 16, ""},
      {"PixelHeight 144", kest::mkv::vfw_codec_private("FFV1", 24, 16, 24, record), pixels(24, 144), 0, 0,
       "MKV reader: the video track's frame size (PixelWidth 24, PixelHeight 144) is not its bitmap header's (24 x 16)"},
      {"PixelWidth 96", kest::mkv::vfw_codec_private("FFV1", 24, 16, 24, record), pixels(96, 16), 0, 0,
       "MKV reader: the video track's frame size (PixelWidth 96, PixelHeight 16) is not its bitmap header's (24 x 16)"},
      {"biHeight 24", kest::mkv::vfw_codec_private("FFV1", 24, 24, 24, record), pixels(24, 16), 0, 0,
       "MKV reader: the video track's frame size (PixelWidth 24, PixelHeight 16) is not its bitmap header's (24 x 24)"},
      {"PixelWidth 2^32 + 24", kest::mkv::vfw_codec_private("FFV1", 24, 16, 24, record), pixels((uint64_t{1} << 32) + 24, 16),
       0, 0, "MKV reader: the video track's frame size (PixelWidth -1, PixelHeight 16) is not its bitmap header's (24 x 16)"},
  };
  TempFile temp("sizes.mkv");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(temp.path(), file_with(c.codec_private, c.pixels));
    FileReader file(temp.path());
    if (c.width == 0) {
      EXPECT_EQ(failure_of([&] { read_archive(file); }), c.message);
      EXPECT_EQ(failure_kind([&] { read_archive(file); }), kest::ErrorKind::damaged);
      continue;
    }
    const Archive archive = read_archive(file);
    EXPECT_EQ(archive.video.width, c.width);
    EXPECT_EQ(archive.video.height, c.height);
  }
}

// A Cluster Timecode near 2^63 would overflow a block's timecode (the
// Cluster's plus its signed 16-bit relative one): the reader takes it for
// damage, ends the scan there and keeps the frames before it.
TEST(ReaderArchive, AClusterTimecodeTooLargeForABlockIsDamage) {
  const Bytes frame = test_frame(1, 4);
  const auto cluster = [&](uint64_t timecode, int16_t relative) {
    return element(ids::kCluster, concat({uint_element(ids::kTimecode, timecode),
                                          element(ids::kSimpleBlock, block_payload(relative, 0x80, frame))}));
  };
  const uint64_t largest = static_cast<uint64_t>(kest::mkv::kMaxTimecode);
  TempFile temp("timecode.mkv");
  const struct {
    uint64_t timecode;
    int16_t relative;
    bool kept;
  } cases[] = {{largest, 32767, true}, {largest + 1, 0, false}, {(uint64_t{1} << 63) - 51, 100, false},
               {~uint64_t{0}, 0, false}, {uint64_t{1} << 63, -5, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.timecode);
    const Bytes first = cluster(0, 0);
    const Bytes content = hand_made_file(concat({first, cluster(c.timecode, c.relative)}));
    write_file(temp.path(), content);
    FileReader file(temp.path());
    const Archive archive = read_archive(file);
    ASSERT_EQ(archive.frames.size(), c.kept ? 2u : 1u);
    EXPECT_EQ(archive.frames[0].timecode, 0);
    if (c.kept) {
      EXPECT_EQ(archive.frames[1].timecode, INT64_MAX);
      EXPECT_TRUE(archive.layout.problem.empty());
    } else {
      const int64_t second = static_cast<int64_t>(content.size() - (cluster(c.timecode, c.relative).size()));
      EXPECT_EQ(archive.layout.problem, "the Cluster at byte " + std::to_string(second) + " gives the Timecode " +
                                            std::to_string(c.timecode) + ", past the largest a file can hold");
    }
    // The rate from the first and last frames' timecodes stays finite.
    EXPECT_TRUE(std::isfinite(archive.fps()));
  }
}

// Random damage anywhere in a file: the reader ends in an archive whose
// frames all lie inside the file, or in an "MKV reader: " error; it never
// reads outside the file or loops.
TEST(ReaderArchive, SurvivesRandomDamage) {
  TempFile temp("random.mkv");
  Written written;
  write_archive(temp.path(), 40, 25, true, written, true);
  const Bytes whole = read_file(temp.path());
  std::mt19937 random(11);
  int read = 0, refused = 0;
  for (int trial = 0; trial < 400; ++trial) {
    Bytes damaged = whole;
    const int flips = 1 + static_cast<int>(random() % 4);
    for (int i = 0; i < flips; ++i) damaged[random() % damaged.size()] = static_cast<uint8_t>(random());
    if (trial % 3 == 0) damaged.resize(random() % damaged.size());
    write_file(temp.path(), damaged);
    try {
      FileReader file(temp.path());
      const Archive archive = read_archive(file);
      for (const kest::mkv::BlockInfo& block : archive.frames) {
        ASSERT_GE(block.frame_position, 0);
        ASSERT_LE(block.frame_position + static_cast<int64_t>(block.frame_size), file.size()) << trial;
        frame_bytes(file, block);
      }
      for (const kest::mkv::AttachedFileInfo& attached : archive.attachments) {
        ASSERT_LE(attached.data_position + static_cast<int64_t>(attached.size), file.size()) << trial;
      }
      ++read;
    } catch (const std::runtime_error& e) {
      EXPECT_EQ(std::string(e.what()).rfind("MKV reader: ", 0), 0u) << e.what();
      ++refused;
    }
  }
  EXPECT_GT(read, 0);
  EXPECT_GT(refused, 0);
}

// ---------------------------------------------------------------------------
// Frames found through the Cues

using kest::mkv::BlockInfo;
using kest::mkv::CueIndex;

TEST(ReaderCues, FindsAFrameNearTheEndOfALongFileInAFewReads) {
  TempFile temp("long.mkv");
  Written written;
  write_archive(temp.path(), 5000, 25, true, written, false, 200);
  FileReader file(temp.path());
  Archive archive;
  CueIndex cues;
  ASSERT_TRUE(cues.open(file, archive));
  EXPECT_EQ(cues.frame_count(), 5000);
  EXPECT_TRUE(archive.frames.empty());
  EXPECT_EQ(archive.video.width, 8);
  for (const int64_t index : {4990, 4975, 4999, 0}) {
    BlockInfo block;
    ASSERT_TRUE(cues.find(file, index, block)) << index;
    EXPECT_EQ(frame_bytes(file, block), written.frames[static_cast<size_t>(index)]) << index;
  }
  // The header, the head of each of the 200 Clusters (for the elements
  // among them), the Cues, and the 25 block heads of the last Cluster, the
  // Cluster before it and the first: a read of FileReader::kWindowSize bytes
  // for each head and a few more reads and kB (mostly the Cues, 17 bytes a
  // Cluster), where the scan reads the heads of all 5000 blocks.
  constexpr uint64_t kHeads = 200 + 3 * 25;
  EXPECT_LT(file.reads(), kHeads + 20u);
  EXPECT_LT(file.bytes_read(), kHeads * FileReader::kWindowSize + 8000u);
  FileReader scanned(temp.path());
  EXPECT_EQ(read_archive(scanned).frames.size(), 5000u);
  EXPECT_GT(scanned.reads(), 15 * file.reads()) << file.reads() << " reads, " << file.bytes_read() << " bytes";
  EXPECT_GT(scanned.bytes_read(), 10 * file.bytes_read());
}

TEST(ReaderCues, FindTheFramesTheScanFindsAtEveryRate) {
  // 2000 fps: two frames a millisecond share timecodes, so only the scan
  // tells them apart; the file is not opened through its Cues.
  struct Case {
    double fps;
    int frames;
    bool cued;
  };
  const Case cases[] = {{25, 130, true}, {30000.0 / 1001.0, 95, true}, {0.5, 5, true}, {1000, 2100, true},
                        {2000, 2100, false}};
  TempFile temp("rates.mkv");
  std::mt19937 random(5);
  for (const Case& c : cases) {
    Written written;
    write_archive(temp.path(), c.frames, c.fps, true, written, false, 2);
    FileReader scanned(temp.path());
    const Archive archive = read_archive(scanned);
    ASSERT_EQ(archive.frames.size(), static_cast<size_t>(c.frames));
    FileReader file(temp.path());
    Archive header;
    CueIndex cues;
    ASSERT_EQ(cues.open(file, header), c.cued) << c.fps;
    if (!c.cued) continue;
    ASSERT_EQ(cues.frame_count(), c.frames) << c.fps;
    std::vector<int64_t> order(static_cast<size_t>(c.frames));
    for (size_t k = 0; k < order.size(); ++k) order[k] = static_cast<int64_t>(k);
    std::shuffle(order.begin(), order.end(), random);
    for (const int64_t index : order) {
      BlockInfo block;
      ASSERT_TRUE(cues.find(file, index, block)) << c.fps << " " << index;
      const BlockInfo& expected = archive.frames[static_cast<size_t>(index)];
      EXPECT_EQ(block.position, expected.position) << c.fps << " " << index;
      EXPECT_EQ(block.frame_position, expected.frame_position) << c.fps << " " << index;
      EXPECT_EQ(block.frame_size, expected.frame_size) << c.fps << " " << index;
      EXPECT_EQ(block.timecode, expected.timecode) << c.fps << " " << index;
    }
  }
  // An unfinished file has no Cues to go by.
  Written unfinished;
  write_archive(temp.path(), 60, 25, false, unfinished);
  FileReader file(temp.path());
  Archive header;
  CueIndex cues;
  EXPECT_FALSE(cues.open(file, header));
}

TEST(ReaderCues, MisleadingCuesNeverGiveAWrongFrame) {
  // 130 frames at 25 fps: Clusters at 0, 1000, ... 5000 ms, the last with 5.
  TempFile temp("cues.mkv");
  Written written;
  write_archive(temp.path(), 130, 25, true, written);
  const Bytes whole = read_file(temp.path());
  std::vector<kest::mkv::CueEntry> entries = written.writer.cues;
  ASSERT_EQ(entries.size(), 6u);
  Archive intact;
  {
    FileReader file(temp.path());
    intact = read_archive(file);
  }
  // Each case rewrites the Cues (same length) or a block, and says whether
  // the file still opens through its Cues and whether every frame is found
  // there; a frame not found is left to the scan.
  struct Case {
    const char* name;
    std::function<void(std::vector<kest::mkv::CueEntry>&, Bytes&)> damage;
    bool opens;
    bool all_found;
  };
  const Case cases[] = {
      {"intact", [](auto&, Bytes&) {}, true, true},
      {"a CueTime names the next Cluster", [](auto& cues, Bytes&) { cues[2].time = cues[3].time; }, false, false},
      {"a CueTime is 1 ms off", [](auto& cues, Bytes&) { cues[4].time += 1; }, false, false},
      {"two Clusters' positions swapped", [](auto& cues, Bytes&) { std::swap(cues[1].cluster_position, cues[2].cluster_position); },
       false, false},
      {"a position points 2 bytes into a Cluster", [](auto& cues, Bytes&) { cues[3].cluster_position += 2; }, true, false},
      {"a position points 1 byte before a Cluster", [](auto& cues, Bytes&) { cues[2].cluster_position -= 1; }, true, false},
      {"the last position is off", [](auto& cues, Bytes&) { cues[5].cluster_position += 1; }, false, false},
      {"a block's timecode is off",
       [&](auto&, Bytes& bytes) { bytes[static_cast<size_t>(intact.frames[60].frame_position - 2)] ^= 0x01; }, true, false},
      {"a block belongs to another track",
       [&](auto&, Bytes& bytes) { bytes[static_cast<size_t>(intact.frames[80].frame_position - 4)] = 0x82; }, true, false},
  };
  for (const Case& c : cases) {
    std::vector<kest::mkv::CueEntry> cues = entries;
    Bytes content = whole;
    c.damage(cues, content);
    Bytes element;
    kest::mkv::append_cues(element, cues);
    ASSERT_EQ(static_cast<int64_t>(element.size()), static_cast<int64_t>(whole.size()) - written.writer.cues_pos) << c.name;
    std::copy(element.begin(), element.end(), content.begin() + written.writer.cues_pos);
    write_file(temp.path(), content);

    FileReader file(temp.path());
    Archive header;
    CueIndex index;
    const bool opened = index.open(file, header);
    EXPECT_EQ(opened, c.opens) << c.name;
    if (!opened) continue;
    size_t found = 0;
    for (int64_t k = 0; k < 130; ++k) {
      BlockInfo block;
      if (!index.find(file, k, block)) continue;
      ++found;
      EXPECT_EQ(frame_bytes(file, block), written.frames[static_cast<size_t>(k)]) << c.name << " " << k;
    }
    EXPECT_EQ(found == 130, c.all_found) << c.name << ": " << found;
  }
  // A Duration that gives one frame too many or too few: the last Cluster
  // does not hold the frames it would.
  for (const int frames : {129, 131}) {
    Bytes content = whole;
    const double duration = kest::mkv::duration_ms(frames, 25);
    uint64_t bits;
    std::memcpy(&bits, &duration, sizeof bits);
    for (int i = 0; i < 8; ++i) content[static_cast<size_t>(written.writer.places.duration_pos + i)] = static_cast<uint8_t>(bits >> (56 - 8 * i));
    write_file(temp.path(), content);
    FileReader file(temp.path());
    Archive header;
    CueIndex index;
    EXPECT_FALSE(index.open(file, header)) << frames;
  }
}

// Frames numbered by the Cues index are the writer's frames: its rate must
// be the writer's to the last place that moves a timecode. At 999.9991 fps
// the DefaultDuration alone gives 999.999, whose timecodes part from the
// writer's by a millisecond around frame 500000; with the DefaultDuration's
// bit 8 flipped, 1000 fps reads as 999.744, which puts frame 1999 at 2000
// ms, where the writer put frame 2000, and counts 2499 frames of 2500.
TEST(ReaderCues, FramesComeByTheWritersRateNotByOneNearIt) {
  TempFile temp("rate.mkv");
  const auto numbered = [](int64_t k) {
    return Bytes{static_cast<uint8_t>(k >> 16), static_cast<uint8_t>(k >> 8), static_cast<uint8_t>(k)};
  };
  const auto write = [&](int64_t count, double fps) {
    kest::mkv::Writer writer;
    kest::mkv::TrackInfo track;
    track.width = 1;
    track.height = 1;
    track.fps = fps;
    writer.open(temp.path(), track);
    for (int64_t k = 0; k < count; ++k) {
      const Bytes frame = numbered(k);
      writer.write_frame(frame.data(), frame.size(), true);
    }
    writer.close();
  };
  // Every frame the index finds is the one written at its number, and it
  // finds none past the last.
  const auto expect_right_frames = [&](int64_t count, const std::vector<int64_t>& asked) {
    FileReader file(temp.path());
    Archive header;
    CueIndex cues;
    if (!cues.open(file, header)) return;
    EXPECT_EQ(cues.frame_count(), count);
    for (const int64_t k : asked) {
      BlockInfo block;
      if (cues.find(file, k, block)) {
        EXPECT_EQ(frame_bytes(file, block), numbered(k)) << k;
      }
    }
    BlockInfo block;
    EXPECT_FALSE(cues.find(file, count, block));
  };

  write(600000, 999.9991);
  expect_right_frames(600000, {0, 499999, 500000, 555555, 556000, 556999, 557000, 599999});
  {
    FileReader file(temp.path());
    Archive header;
    CueIndex cues;
    EXPECT_TRUE(cues.open(file, header));  // the Duration proves the rate
  }

  write(2500, 1000);
  Bytes bytes = read_file(temp.path());
  const Bytes stored{0x23, 0xE3, 0x83, 0x83, 0x0F, 0x42, 0x40};  // DefaultDuration 1000000
  const auto at = std::search(bytes.begin(), bytes.end(), stored.begin(), stored.end());
  ASSERT_NE(at, bytes.end());
  at[5] = 0x43;  // 1000256 ns
  write_file(temp.path(), bytes);
  expect_right_frames(2500, {0, 999, 1000, 1999, 2000, 2001, 2499});
  FileReader file(temp.path());
  Archive header;
  CueIndex cues;
  EXPECT_FALSE(cues.open(file, header));
  EXPECT_EQ(header.fps(), 999.744);
}

// ---------------------------------------------------------------------------
// Slices in another order than the encoder's

using Frame = std::vector<uint16_t>;

Frame noise_frame(int32_t width, int32_t height, uint32_t seed) {
  std::mt19937 random(seed);
  Frame frame(static_cast<size_t>(width) * height);
  for (size_t i = 0; i < frame.size(); ++i) frame[i] = static_cast<uint16_t>((i * 37 + random() % 300) & 0xFFFF);
  return frame;
}

TEST(ReaderSlices, DecodesSlicesInAnyOrderWithTheKeyframeBitInTheFirst) {
  const int32_t width = 13, height = 9;
  for (const int32_t coder_type : {1, 2}) {
    Encoder encoder(Config{width, height, 3, 2, 1, coder_type});
    const Bytes record = encoder.extradata();
    Decoder decoder(record.data(), record.size(), width, height);
    const Frame frame = noise_frame(width, height, static_cast<uint32_t>(coder_type));
    std::vector<int> order{0, 1, 2, 3, 4, 5};
    std::mt19937 random(7);
    for (int trial = 0; trial < 8; ++trial) {
      std::shuffle(order.begin(), order.end(), random);
      Bytes coded;
      for (size_t i = 0; i < order.size(); ++i) {
        encoder.encode_slice(frame.data(), order[i] % 3, order[i] / 3, i == 0, coded);
      }
      Frame decoded(frame.size(), 0);
      decoder.decode_frame(coded.data(), coded.size(), decoded.data());
      EXPECT_EQ(decoded, frame) << coder_type << " " << trial;
      EXPECT_TRUE(decoder.last_frame_keyframe());
      EXPECT_EQ(decoder.frame_quant_set(coded.data(), coded.size()), 1);
      EXPECT_EQ(kest::ffv1::check_frame_slices(coded.data(), coded.size(), 3, 2), "");
    }
  }
}

TEST(ReaderSlices, RefusesSlicesThatOverlapOrLeaveACellUncovered) {
  const int32_t width = 6, height = 4;
  Encoder encoder(Config{width, height, 2, 2, 0, 1});
  const Bytes record = encoder.extradata();
  Decoder decoder(record.data(), record.size(), width, height);
  const Frame frame = noise_frame(width, height, 3);
  Frame decoded(frame.size());
  // Slice (1, 0) twice, and (1, 1) never.
  Bytes coded;
  for (const int cell : {0, 1, 2, 1}) encoder.encode_slice(frame.data(), cell % 2, cell / 2, cell == 0 && coded.empty(), coded);
  EXPECT_EQ(failure_of([&] { decoder.decode_frame(coded.data(), coded.size(), decoded.data()); }),
            "FFV1: slice 3 (column 1, row 1) is damaged: header places it at column 1, row 0, size 1 x 1");
  // Three slices for four cells.
  coded.clear();
  for (const int cell : {0, 1, 2}) encoder.encode_slice(frame.data(), cell % 2, cell / 2, cell == 0, coded);
  EXPECT_EQ(failure_of([&] { decoder.decode_frame(coded.data(), coded.size(), decoded.data()); }),
            "FFV1: frame is damaged: no slice covers column 1, row 1 of the slice grid");
}

TEST(ReaderSlices, CheckNamesEverySliceWithAFlippedByteAndNothingElse) {
  const int32_t width = 20, height = 12;
  Encoder encoder(Config{width, height, 2, 2, 1, 2});
  const Frame frame = noise_frame(width, height, 5);
  std::vector<size_t> starts;
  Bytes coded;
  for (int32_t i = 0; i < 4; ++i) {
    starts.push_back(coded.size());
    encoder.encode_slice(frame.data(), i % 2, i / 2, i == 0, coded);
  }
  starts.push_back(coded.size());
  const char* places[] = {"slice 0 (column 0, row 0)", "slice 1 (column 1, row 0)", "slice 2 (column 0, row 1)",
                          "slice 3 (column 1, row 1)"};
  for (size_t i = 0; i < coded.size(); ++i) {
    Bytes damaged = coded;
    damaged[i] ^= 0x04;
    size_t slice = 0;
    while (starts[slice + 1] <= i) ++slice;
    const std::string found = kest::ffv1::check_frame_slices(damaged.data(), damaged.size(), 2, 2);
    // The damaged slice is named first; a damaged size field leaves the
    // slices before it unchecked rather than blamed.
    EXPECT_EQ(found.rfind(std::string(places[slice]) + ": ", 0), 0u) << i << ": " << found;
    const bool size_field = i >= starts[slice + 1] - 8 && i < starts[slice + 1] - 5;
    if (!size_field) {
      EXPECT_EQ(found, std::string(places[slice]) + ": CRC mismatch") << i;
    }
  }
  // Two damaged slices are both named.
  Bytes twice = coded;
  twice[starts[0] + 1] ^= 1;
  twice[starts[2] + 1] ^= 1;
  EXPECT_EQ(kest::ffv1::check_frame_slices(twice.data(), twice.size(), 2, 2),
            "slice 2 (column 0, row 1): CRC mismatch; slice 0 (column 0, row 0): CRC mismatch");
  // Without a grid the slices are counted from the end.
  EXPECT_EQ(kest::ffv1::check_frame_slices(twice.data(), twice.size(), 0, 0),
            "slice 2 from the end: CRC mismatch; slice 4 from the end: CRC mismatch");
  EXPECT_EQ(kest::ffv1::check_frame_slices(coded.data(), coded.size() - 3, 2, 2).rfind("slice 3 (column 1, row 1): ", 0),
            0u);
  EXPECT_EQ(kest::ffv1::check_frame_slices(coded.data(), 0, 2, 2), "slice 3 (column 1, row 1): missing or truncated");
  Bytes padded(3, 0);
  padded.insert(padded.end(), coded.begin(), coded.end());
  EXPECT_EQ(kest::ffv1::check_frame_slices(padded.data(), padded.size(), 2, 2), "3 bytes before the first slice");
}

}  // namespace

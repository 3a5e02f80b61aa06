// Repair of unfinished archives: files the writer left without close(), cut
// at every place a crash can cut them, must become byte for byte the file
// that close() writes for the complete frames; finished files stay as they
// are, and files that are not such archives are refused and left alone.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/repair.h"
#include "mkv/seek_head.h"
#include "mkv/writer.h"
#include "test_support.h"

using kest::test::Bytes;
using kest::test::read_file;
using kest::test::write_file;
using kest::test::failure_of;
using kest::test::failure_kind;
using kest::mkv::Attachment;
using kest::mkv::repair_archive;
using kest::mkv::RepairResult;
using kest::mkv::TrackInfo;
using kest::mkv::Writer;
namespace fs = std::filesystem;

namespace {

Bytes prefix(const Bytes& bytes, int64_t length) { return Bytes(bytes.begin(), bytes.begin() + length); }

double duration_at(const Bytes& bytes, size_t position) {
  uint64_t bits = 0;
  for (size_t i = 0; i < 8; ++i) bits = bits << 8 | bytes.at(position + i);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

// The first byte of Info's Duration value: after 44 89 88.
size_t duration_value_at(const Bytes& bytes) {
  const Bytes head{0x44, 0x89, 0x88};
  return static_cast<size_t>(std::search(bytes.begin(), bytes.end(), head.begin(), head.end()) - bytes.begin()) + 3;
}

// The file offsets of the SeekHead's SeekPosition values, which close()
// fills in. The SeekHead is the Segment's first child, at byte 52.
std::vector<uint64_t> seek_positions(const Bytes& bytes) {
  kest::mkv::ElementHead head;
  const int taken = kest::mkv::decode_element_head(bytes.data() + 52, 12, head);
  const uint64_t payload = 52 + static_cast<uint64_t>(taken);
  std::vector<uint64_t> positions;
  for (const kest::mkv::SeekEntry& entry : kest::mkv::parse_seek_head(bytes.data() + payload, head.size).entries) {
    if (entry.has_position) positions.push_back(payload + entry.position_offset);
  }
  return positions;
}

// Frame i: 40 to 239 bytes, so that some blocks have a 1-byte size and some
// a 2-byte one.
Bytes frame_bytes(int i) {
  Bytes frame(40 + (i * 37) % 200);
  for (size_t k = 0; k < frame.size(); ++k) frame[k] = static_cast<uint8_t>(i * 7 + k * 13);
  return frame;
}

struct Options {
  double fps = 25.0;
  bool attachment = false;
  std::function<bool(int)> keyframe = [](int) { return true; };
  bool tags_and_date = false;           // a second attachment, tags and a DateUTC too
  std::function<int64_t(int)> timecode;  // frame i's own timecode; none: the rate's
};

// Where the writer put things in a file.
struct Written {
  int64_t header_end = -1;           // first byte of the first Cluster
  std::vector<int64_t> frame_start;  // first byte written for frame i (a Cluster head or its block)
  std::vector<int64_t> block_start;  // first byte of frame i's SimpleBlock
  std::vector<int64_t> block_end;    // one past its last byte
};

// Writes `frames` frames and closes the file, or leaves it as a destroyed
// writer does.
Written write_archive(const std::string& path, int frames, const Options& options, bool close) {
  Written written;
  Writer writer;
  TrackInfo track;
  track.width = 16;
  track.height = 8;
  track.fps = options.fps;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = kest::mkv::vfw_codec_private("FFV1", 16, 8, 24, Bytes{3, 0, 4, 2, 1, 0});
  writer.open(path, track);
  if (options.attachment) writer.add_attachment(Attachment{"notes.txt", "text/plain", Bytes(300, 'n')});
  if (options.tags_and_date) {
    writer.add_attachment(Attachment{"scan.json", "application/json", Bytes(40, '{')});
    std::vector<kest::mkv::SimpleTag> tags = {{"voxel_size", "[0.5, 0.5, 1.2]", {{"KEST_TYPE", "double", {}}}},
                                        {"KEST_DIM", "8 16 2 5", {}}};
    // Frames at times of their own are told so, and their Clusters then
    // carry CRC-32s too.
    if (options.timecode) tags.push_back({kest::mkv::kFrameTimesTag, "own", {}});
    writer.set_tags(tags);
    writer.set_date_utc(int64_t{730944000} * 1000000000 + 123456789);
  }
  for (int i = 0; i < frames; ++i) {
    const int64_t before = writer.tell();
    const Bytes frame = frame_bytes(i);
    if (options.timecode) {
      writer.write_frame(frame.data(), frame.size(), options.keyframe(i), options.timecode(i));
    } else {
      writer.write_frame(frame.data(), frame.size(), options.keyframe(i));
    }
    const int64_t after = writer.tell();
    written.block_end.push_back(after);
    if (i == 0) written.header_end = writer.cluster_pos;
    written.frame_start.push_back(i == 0 ? written.header_end : before);
    // A3, the size (1 or 2 bytes here), track, relative timecode, flags.
    written.block_start.push_back(after - static_cast<int64_t>(frame.size()) - 5 -
                                  (frame.size() + 4 > 126 ? 2 : 1));
  }
  if (close) writer.close();
  return written;
}

class RepairTest : public kest::test::TempDirTest {
 protected:

  // The file close() writes for the first `frames` frames.
  Bytes closed(int frames, const Options& options = {}) {
    write_archive(file("reference.mkv"), frames, options, true);
    return read_file(file("reference.mkv"));
  }
};

// A file's modification time, to show that a repair did not write to it.
struct timespec modified(const std::string& path) {
  struct stat info;
  EXPECT_EQ(stat(path.c_str(), &info), 0);
  return info.st_mtim;
}

void set_old_modification_time(const std::string& path) {
  const struct timespec times[2] = {{946684800, 0}, {946684800, 0}};  // 2000-01-01
  ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
}

}  // namespace

TEST_F(RepairTest, AnUnfinishedFileBecomesTheFileCloseWrites) {
  // 25 fps: frames 0-24 fill the first Cluster, frame 25 opens the second.
  struct Case {
    int frames;
    bool attachment;
    bool zero_sizes;  // files of older versions hold 0, not the unknown size
  };
  for (const Case& c : {Case{1, false, false}, Case{25, false, false}, Case{26, false, false},
                        Case{40, true, false}, Case{1, false, true}, Case{26, true, true}}) {
    SCOPED_TRACE(testing::Message() << c.frames << " frames, attachment " << c.attachment << ", zero sizes "
                                    << c.zero_sizes);
    Options options;
    options.attachment = c.attachment;
    const std::string path = file("unfinished.mkv");
    const Written written = write_archive(path, c.frames, options, false);
    if (c.zero_sizes) {
      Bytes bytes = read_file(path);
      const Bytes zero = {0x01, 0, 0, 0, 0, 0, 0, 0};
      std::copy(zero.begin(), zero.end(), bytes.begin() + 44);
      const int64_t last_cluster = c.frames > 25 ? written.frame_start[25] : written.header_end;
      std::copy(zero.begin(), zero.end(), bytes.begin() + last_cluster + 4);
      write_file(path, bytes);
    }
    const RepairResult result = repair_archive(path);
    EXPECT_EQ(result.frames, c.frames);
    EXPECT_EQ(result.clusters, c.frames > 25 ? 2 : 1);
    EXPECT_EQ(result.cue_points, result.clusters);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.cut_bytes, 0u);
    EXPECT_EQ(result.fps, 25.0);
    EXPECT_TRUE(read_file(path) == closed(c.frames, options));

    // A second repair finds nothing to do.
    const RepairResult again = repair_archive(path);
    EXPECT_FALSE(again.changed);
    EXPECT_EQ(again.frames, c.frames);
  }
}

TEST_F(RepairTest, APartialBlockOrClusterHeadIsCutOff) {
  // 27 frames at 25 fps: the second Cluster holds frames 25 and 26.
  for (const bool attachment : {false, true}) {
    Options options;
    options.attachment = attachment;
    const Written w = write_archive(file("whole.mkv"), 27, options, false);
    const Bytes whole = read_file(file("whole.mkv"));
    const int64_t second_cluster = w.frame_start[25];
    const int64_t last_block = w.block_start[26];
    struct Cut {
      int64_t length;    // bytes left of the unfinished file
      int frames;        // complete frames in them
      const char* what;  // what the repair cuts off
    };
    const Cut cuts[] = {
        {static_cast<int64_t>(whole.size()) - 1, 26, "a partial block"},  // the last payload byte missing
        {last_block + 1, 26, "a partial block"},                          // only A3
        {last_block + 2, 26, "a partial block"},                          // A3 and the block size
        {last_block + 5, 26, "a partial block"},                          // no flags
        {last_block + 6, 26, "a partial block"},                          // no frame byte
        {second_cluster, 25, ""},                                         // at the Cluster boundary
        {second_cluster + 1, 25, "a partial Cluster head"},
        {second_cluster + 4, 25, "a partial Cluster head"},               // the ID only
        {second_cluster + 11, 25, "a partial Cluster head"},              // inside the size
        {second_cluster + 12, 25, "a partial Cluster head"},              // no Timecode
        {second_cluster + 14, 25, "a partial Cluster head"},              // inside the Timecode
        {second_cluster + 16, 25, "a Cluster without a complete block"},  // head complete, no block
        {w.block_start[25] + 3, 25, "a Cluster without a complete block"},
        {w.block_start[25] - 1, 25, "a partial Cluster head"},
    };
    for (const Cut& cut : cuts) {
      SCOPED_TRACE(testing::Message() << "cut at " << cut.length << ", attachment " << attachment);
      const std::string path = file("cut.mkv");
      write_file(path, prefix(whole, cut.length));
      const RepairResult result = repair_archive(path);
      const Bytes expected = closed(cut.frames, options);
      EXPECT_EQ(result.frames, cut.frames);
      EXPECT_TRUE(result.changed);
      const int64_t kept = cut.frames == 26 ? last_block : second_cluster;
      EXPECT_EQ(result.cut_bytes, static_cast<uint64_t>(cut.length - kept));
      EXPECT_EQ(result.cut_what, cut.what);
      EXPECT_TRUE(read_file(path) == expected);
    }
  }
}

TEST_F(RepairTest, AFileWithoutACompleteFrameIsRefusedAndLeftAlone) {
  const Written w = write_archive(file("whole.mkv"), 2, {}, false);
  const Bytes whole = read_file(file("whole.mkv"));
  struct Cut {
    int64_t length;
    const char* message;
  };
  // Each is a file this package's writer began and stopped before a whole
  // frame: damaged, not another kind of file.
  const Cut cuts[] = {
      {0, "the file is empty: no frame was written"},
      {w.header_end, "no complete frame: the file holds only the stream header"},
      {w.header_end + 3, "no complete frame: the file holds only the stream header"},
      {w.block_start[0] + 4, "no complete frame: the file holds only the stream header"},
      {52, "the stream header is cut short, before any frame was written"},   // after the Segment's head
      {60, "the stream header is cut short, before any frame was written"},   // inside the SeekHead
      {150, "the stream header is cut short, before any frame was written"},  // inside Info
      {250, "the stream header is cut short, before any frame was written"},  // inside Tracks
  };
  for (const Cut& cut : cuts) {
    SCOPED_TRACE(testing::Message() << "cut at " << cut.length);
    const std::string path = file("cut.mkv");
    write_file(path, prefix(whole, cut.length));
    EXPECT_EQ(failure_of([&] { repair_archive(path); }), "MKV repair: " + path + ": " + cut.message);
    EXPECT_EQ(failure_kind([&] { repair_archive(path); }), kest::ErrorKind::damaged);
    EXPECT_TRUE(read_file(path) == prefix(whole, cut.length));
  }

  // The attachment is the last part of the header; the header is written
  // in one piece, which a full buffer may split.
  Options attached;
  attached.attachment = true;
  const Written with = write_archive(file("attached.mkv"), 1, attached, false);
  const Bytes header = prefix(read_file(file("attached.mkv")), with.header_end - 100);
  write_file(file("cut.mkv"), header);
  EXPECT_EQ(failure_of([&] { repair_archive(file("cut.mkv")); }),
            "MKV repair: " + file("cut.mkv") + ": the stream header is cut short, before any frame was written");
  EXPECT_TRUE(read_file(file("cut.mkv")) == header);
}

TEST_F(RepairTest, WithoutAKeyframeClusterAVoidReplacesTheCuesEntryAsInClose) {
  // At 1 fps every frame opens a Cluster; only those beginning with a
  // keyframe become cue points.
  struct Case {
    const char* name;
    std::function<bool(int)> keyframe;
    int cue_points;
  };
  const Case cases[] = {
      {"no keyframe", [](int) { return false; }, 0},
      {"keyframes in the middle", [](int i) { return i == 1 || i == 2; }, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Options options;
    options.fps = 1;
    options.keyframe = c.keyframe;
    const std::string path = file("unfinished.mkv");
    write_archive(path, 4, options, false);
    const RepairResult result = repair_archive(path);
    EXPECT_EQ(result.cue_points, c.cue_points);
    EXPECT_EQ(result.clusters, 4);
    EXPECT_TRUE(read_file(path) == closed(4, options));
  }
}

TEST_F(RepairTest, AFinishedFileIsNotWrittenTo) {
  Options void_cues;
  void_cues.keyframe = [](int) { return false; };
  Options attached;
  attached.attachment = true;
  Options uncommon_rate;
  uncommon_rate.fps = 23.7123;  // close's Duration uses the exact rate, which the file does not hold
  for (const Options& options : {Options{}, void_cues, attached, uncommon_rate}) {
    const std::string path = file("finished.mkv");
    write_archive(path, 30, options, true);
    const Bytes before = read_file(path);
    set_old_modification_time(path);
    const RepairResult result = repair_archive(path);
    EXPECT_FALSE(result.changed);
    EXPECT_EQ(result.frames, 30);
    EXPECT_EQ(result.cut_bytes, 0u);
    EXPECT_TRUE(result.duration_kept);
    EXPECT_TRUE(read_file(path) == before);
    EXPECT_EQ(modified(path).tv_sec, 946684800);
  }
}

TEST_F(RepairTest, AFinishedFileIsToldByItsStructureNotByItsDuration) {
  // close() writes the Duration before the SeekHead positions: once these,
  // the sizes and the Cues are in place, the file was finished, and a
  // Duration that does not fit the DefaultDuration (either damaged since)
  // is left as it is rather than computed anew from a damaged rate.
  write_archive(file("finished.mkv"), 20, {}, true);
  const Bytes finished = read_file(file("finished.mkv"));
  // Info's Duration value at 135; the DefaultDuration 40000000 (02 62 5A 00)
  // after its ID 23 E3 83 and size 84.
  const Bytes default_duration{0x23, 0xE3, 0x83, 0x84, 0x02, 0x62, 0x5A, 0x00};
  const auto at = std::search(finished.begin(), finished.end(), default_duration.begin(), default_duration.end());
  ASSERT_NE(at, finished.end());
  const size_t rate_byte = static_cast<size_t>(at - finished.begin()) + 6;
  struct Case {
    const char* name;
    size_t position;
    uint8_t flip;
  };
  for (const Case& c : {Case{"DefaultDuration", rate_byte, 0x01}, Case{"DefaultDuration", rate_byte + 1, 0x40},
                        Case{"Duration", 135, 0x10}, Case{"Duration", 142, 0x01}}) {
    SCOPED_TRACE(testing::Message() << c.name << " byte " << c.position);
    Bytes damaged = finished;
    damaged[c.position] ^= c.flip;
    const std::string path = file("damaged.mkv");
    write_file(path, damaged);
    const RepairResult result = repair_archive(path);
    EXPECT_FALSE(result.changed);
    EXPECT_TRUE(result.duration_kept);
    EXPECT_EQ(result.frames, 20);
    EXPECT_TRUE(read_file(path) == damaged);
  }
}

// Regression: one damaged Cluster Timecode in a finished file made its Cues
// disagree, and the repair took the file for unfinished and wrote Cues and
// a Duration from the damaged time, so that the time every reader had
// flagged read back as true. Old Cues, whole or cut short, that are not
// those of the Clusters mean damage on one side or the other: the file is
// refused as damaged and left as it was, at the rate's timecodes and at
// times of its own alike.
TEST_F(RepairTest, ADamagedClusterTimecodeOrCueInAFinishedFileIsRefusedNotLaundered) {
  Options own_times;
  own_times.timecode = [](int i) { return int64_t{i} * 40 + (i >= 30 ? 500 : 0); };
  for (const Options& options : {Options{}, own_times}) {
    const Written w = write_archive(file("finished.mkv"), 60, options, true);
    const Bytes finished = read_file(file("finished.mkv"));
    // 25 frames a Cluster; a Cluster's head is its ID, 8 size bytes and
    // its Timecode E7, 81 or 82, the value. The Cues follow the last block.
    const size_t second_cluster = static_cast<size_t>(w.frame_start[25]);
    const size_t cues = static_cast<size_t>(w.block_end.back());
    ASSERT_EQ(finished.at(second_cluster + 12), 0xE7);
    ASSERT_EQ(finished.at(cues), 0x1C);
    // The second CuePoint's CueTime, 1000 ms: B3 82 03 E8.
    const Bytes cue_time{0xB3, 0x82, 0x03, 0xE8};
    const auto cue_time_at = std::search(finished.begin() + static_cast<int64_t>(cues), finished.end(),
                                         cue_time.begin(), cue_time.end());
    ASSERT_NE(cue_time_at, finished.end());
    struct Case {
      const char* name;
      size_t position;
      int64_t cut;  // bytes cut off the end: a close() interrupted in its Cues
    };
    const Case cases[] = {{"first Cluster's Timecode", static_cast<size_t>(w.frame_start[0]) + 14, 0},
                          {"second Cluster's Timecode", second_cluster + 15, 0},
                          {"second Cluster's Timecode, Cues cut short", second_cluster + 15, 3},
                          {"a CueTime", static_cast<size_t>(cue_time_at - finished.begin()) + 3, 0}};
    for (const Case& c : cases) {
      SCOPED_TRACE(c.name);
      Bytes damaged = prefix(finished, static_cast<int64_t>(finished.size()) - c.cut);
      damaged.at(c.position) ^= 0x04;
      const std::string path = file("damaged.mkv");
      write_file(path, damaged);
      EXPECT_EQ(failure_kind([&] { repair_archive(path); }), kest::ErrorKind::damaged);
      EXPECT_NE(failure_of([&] { repair_archive(path); }).find("disagree with the Clusters"), std::string::npos);
      EXPECT_TRUE(read_file(path) == damaged);
    }
  }
}

size_t find_bytes(const Bytes& bytes, const Bytes& what, size_t from) {
  return static_cast<size_t>(std::search(bytes.begin() + static_cast<int64_t>(from), bytes.end(), what.begin(),
                                         what.end()) -
                             bytes.begin());
}

// The writer gives the header elements of an archive with tags a CRC-32,
// and its Clusters one when its frames lie at times of their own (the test
// below repairs such files cut anywhere). The repair makes new only the
// CRCs over what it writes, and only where they were right: a SeekHead or
// an Info whose CRC fails is refused, since finishing the file writes into
// them; damage under a CRC that the repair does not write (the Tags, a
// finished Cluster) is kept, and stays flagged.
TEST_F(RepairTest, CrcsAreMadeNewOnlyWhereTheyWereRight) {
  Options options;
  options.attachment = true;
  options.tags_and_date = true;
  options.timecode = [](int i) { return int64_t{1100} * i + i % 3; };
  const int frames = 12;
  write_archive(file("unfinished.mkv"), frames, options, false);
  const Bytes unfinished = read_file(file("unfinished.mkv"));
  const Bytes expected = closed(frames, options);
  write_file(file("intact.mkv"), unfinished);
  EXPECT_TRUE(repair_archive(file("intact.mkv")).changed);
  EXPECT_TRUE(read_file(file("intact.mkv")) == expected);

  // The last byte of the first element with the 4-byte ID `id` from
  // `from` on (the SeekHead's entries hold the other IDs).
  const auto last_byte = [&](const Bytes& id, size_t from) {
    const size_t at = find_bytes(unfinished, id, from);
    kest::mkv::ElementHead head;
    const int taken = kest::mkv::decode_element_head(&unfinished.at(at), 12, head);
    EXPECT_FALSE(head.open_ended());
    return at + static_cast<size_t>(taken) + static_cast<size_t>(head.size) - 1;
  };
  const size_t seek_head_end = last_byte({0x11, 0x4D, 0x9B, 0x74}, 0) + 1;
  struct Case {
    const char* name;
    size_t at;
    bool refused;
  };
  const Case cases[] = {
      {"SeekHead", seek_head_end - 1, true},
      {"Info", last_byte({0x15, 0x49, 0xA9, 0x66}, seek_head_end), true},
      {"Tags", last_byte({0x12, 0x54, 0xC3, 0x67}, seek_head_end), false},
      {"Cluster", last_byte({0x1F, 0x43, 0xB6, 0x75}, seek_head_end), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes damaged = unfinished;
    damaged.at(c.at) ^= 0x01;
    const std::string path = file("damaged.mkv");
    write_file(path, damaged);
    if (c.refused) {
      EXPECT_EQ(failure_kind([&] { repair_archive(path); }), kest::ErrorKind::damaged);
      const std::string message = failure_of([&] { repair_archive(path); });
      EXPECT_NE(message.find(std::string("the ") + c.name + " at byte"), std::string::npos) << message;
      EXPECT_NE(message.find("fails its CRC-32"), std::string::npos) << message;
      EXPECT_TRUE(read_file(path) == damaged);
    } else {
      EXPECT_TRUE(repair_archive(path).changed);
      // The file close() writes, with the damaged byte and the CRC that
      // flags it as they were.
      Bytes flagged = expected;
      flagged.at(c.at) ^= 0x01;
      EXPECT_TRUE(read_file(path) == flagged);
    }
  }
}

TEST_F(RepairTest, AnInterruptedCloseIsFinished) {
  write_archive(file("finished.mkv"), 26, {}, true);
  const Bytes finished = read_file(file("finished.mkv"));
  // The unfinished file is the finished one without its Cues.
  write_archive(file("unfinished.mkv"), 26, {}, false);
  const size_t cues_size = finished.size() - read_file(file("unfinished.mkv")).size();
  // Close finishes the last Cluster, appends the Cues, then patches the
  // Segment size, the Duration and the SeekHead, in that order.
  struct Case {
    const char* name;
    std::function<Bytes()> make;
    const char* cut_what;
  };
  const Case cases[] = {
      {"Cues cut short",
       [&] {
         Bytes bytes = prefix(finished, static_cast<int64_t>(finished.size() - 5));
         std::fill(bytes.begin() + 44 + 1, bytes.begin() + 52, 0xFF);  // Segment size unknown
         return bytes;
       },
       "an unfinished Cues element"},
      {"two bytes of the Cues ID",
       [&] { return prefix(finished, static_cast<int64_t>(finished.size() - cues_size + 2)); },
       "an unfinished Cues element"},
      {"Cues written, nothing patched",
       [&] {
         Bytes bytes = finished;
         std::fill(bytes.begin() + 45, bytes.begin() + 52, 0xFF);
         std::fill(bytes.begin() + 135, bytes.begin() + 143, 0);
         for (size_t place : {70, 91, 112}) std::fill(bytes.begin() + place, bytes.begin() + place + 8, 0);
         return bytes;
       },
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("interrupted.mkv");
    write_file(path, c.make());
    const RepairResult result = repair_archive(path);
    EXPECT_TRUE(result.changed);
    EXPECT_EQ(result.frames, 26);
    EXPECT_EQ(result.cut_what, c.cut_what);
    EXPECT_TRUE(read_file(path) == finished);
  }
}

TEST_F(RepairTest, WhatIsNotSuchAnArchiveIsRefusedAndLeftAlone) {
  constexpr kest::ErrorKind kNotArchive = kest::ErrorKind::not_archive;
  const Written w = write_archive(file("unfinished.mkv"), 3, {}, false);
  const Bytes unfinished = read_file(file("unfinished.mkv"));
  write_archive(file("finished.mkv"), 3, {}, true);
  const Bytes finished = read_file(file("finished.mkv"));

  struct Case {
    const char* name;
    Bytes bytes;
    const char* message;
    kest::ErrorKind kind;
  };
  Bytes webm = unfinished;
  std::memcpy(webm.data() + 24, "webmwebm", 8);
  Bytes bad_size = unfinished;
  bad_size.at(w.block_start[0] + 1) = 0x82;  // the first block shrinks to 2 bytes
  Bytes track_two = unfinished;
  track_two.at(w.block_start[0] + 2) = 0x82;  // A3, size, track
  Bytes appended = finished;
  appended.insert(appended.end(), {'a', 'b', 'c', 'd'});
  Bytes zeros = unfinished;
  zeros.insert(zeros.end(), 16, 0);
  Bytes no_duration = unfinished;
  no_duration[133] = 0x44;  // Duration's ID becomes 0x4444
  // The SeekHead's payload begins at 57, its entries for Info, Tracks and
  // the Cues 21 bytes each: the Tracks entry's SeekID at 84 made Info's,
  // and Info's SeekID made to run past its entry.
  Bytes two_info_entries = unfinished;
  std::copy_n(unfinished.begin() + 63, 4, two_info_entries.begin() + 84);
  Bytes seek_id_past_entry = unfinished;
  seek_id_past_entry[62] = 0x90;
  Bytes xvid = unfinished;
  const Bytes fourcc{'F', 'F', 'V', '1'};
  std::copy_n("XVID", 4, std::search(xvid.begin(), xvid.end(), fourcc.begin(), fourcc.end()));
  const Case cases[] = {
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "not a Matroska file (no EBML header at byte 0)", kNotArchive},
      {"another DocType", webm, "not a Matroska file (DocType \"webmwebm\")", kNotArchive},
      {"a block of track 2", track_two, "is not one the writer writes", kNotArchive},
      {"a block of the wrong size", bad_size, "no element at byte", kest::ErrorKind::damaged},
      {"bytes after a finished file", appended, "there are bytes after the Segment at byte", kNotArchive},
      {"zeros after an unfinished file", zeros, "no element at byte", kest::ErrorKind::damaged},
      {"no Duration", no_duration, "the Info has no 8-byte Duration", kNotArchive},
      {"two Seek entries for Info", two_info_entries, "the SeekHead holds an entry the writer does not make at byte 78",
       kNotArchive},
      {"a damaged Seek entry", seek_id_past_entry, "the SeekHead is damaged at byte 60", kest::ErrorKind::damaged},
      // The reader finds a track of a kind it does not read: not one this
      // package's writer made.
      {"another codec", xvid, "the video track's codec is V_MS/VFW/FOURCC with fourcc XVID", kNotArchive},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file("other.mkv");
    write_file(path, c.bytes);
    const std::string message = failure_of([&] { repair_archive(path); });
    EXPECT_EQ(message.rfind("MKV repair: " + path + ": ", 0), 0u) << message;
    EXPECT_NE(message.find(c.message), std::string::npos) << message;
    EXPECT_EQ(failure_kind([&] { repair_archive(path); }), c.kind) << message;
    EXPECT_TRUE(read_file(path) == c.bytes);
  }
  EXPECT_EQ(failure_of([&] { repair_archive(file("missing.mkv")); }),
            "MKV repair: " + file("missing.mkv") + ": cannot open the file");
  EXPECT_EQ(failure_kind([&] { repair_archive(file("missing.mkv")); }), kest::ErrorKind::io);
  EXPECT_EQ(failure_of([&] { repair_archive(dir); }), "MKV repair: " + dir + ": not a regular file");
  EXPECT_EQ(failure_kind([&] { repair_archive(dir); }), kest::ErrorKind::io);
}

TEST_F(RepairTest, TheDurationIsCloseToTheBitWhereTheRateIsSureAndWithinANanosecondAFrameOtherwise) {
  // 12345.678 stores what 12345.679 and 12358000/1001 store, 999.9991 what
  // 999.999 stores, 1000 what 1000.0004 stores: the rate cannot be told,
  // and the result says so, for the message of kest_repair(). 80.0000001
  // stores what 80 stores, which would be exact, but puts frame 1 at 12 ms
  // where 80 puts it at 13: the timecodes tell them apart.
  const struct {
    double fps;
    bool exact;
  } cases[] = {{30000.0 / 1001, true}, {29.97, true}, {0.5, true}, {80, true},       {23.7123, false},
               {12345.678, false},     {999.9991, false}, {1000, false}, {80.0000001, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.fps);
    Options options;
    options.fps = c.fps;
    const std::string path = file("unfinished.mkv");
    write_archive(path, 40, options, false);
    const RepairResult result = repair_archive(path);
    const Bytes reference = closed(40, options);
    Bytes repaired = read_file(path);
    ASSERT_EQ(repaired.size(), reference.size());
    EXPECT_FALSE(result.duration_kept);
    EXPECT_EQ(result.exact_rate, c.exact);
    if (result.exact_rate) {
      EXPECT_EQ(result.fps, c.fps);
      EXPECT_TRUE(repaired == reference);
    } else {
      EXPECT_NEAR(duration_at(repaired, 135), duration_at(reference, 135), 40 * 1e-6);
      std::copy(reference.begin() + 135, reference.begin() + 143, repaired.begin() + 135);
      EXPECT_TRUE(repaired == reference);
    }
  }
}

// close() patches the Duration before the SeekHead positions: a file it
// left there holds the Duration close() writes, which the repair keeps even
// where the rate cannot be told from the file (23.7123 fps), for frames at
// the rate's timecodes and at their own. A Duration of other frames than
// those kept (here one frame fewer) is not close()'s, and is computed anew.
TEST_F(RepairTest, AnInterruptedCloseKeepsTheDurationItWroteForTheFramesKept) {
  const int64_t own_timecodes[] = {0, 40, 40, 700, 1650, 1700, 4000, 9999};
  const int frames = static_cast<int>(std::size(own_timecodes));
  for (const bool own_times : {false, true}) {
    Options options;
    options.fps = 23.7123;
    if (own_times) options.timecode = [&](int i) { return own_timecodes[i]; };
    const Bytes finished = closed(frames, options);
    const size_t duration = duration_value_at(finished);
    for (const bool fewer_frames : {false, true}) {
      SCOPED_TRACE(testing::Message() << (own_times ? "own times" : "the rate's times")
                                      << (fewer_frames ? ", the Duration of one frame fewer" : ""));
      Bytes interrupted = finished;
      for (const uint64_t position : seek_positions(finished))
        std::fill_n(interrupted.begin() + static_cast<int64_t>(position), 8, 0);
      if (fewer_frames) {
        const Bytes other = closed(frames - 1, options);
        std::copy_n(other.begin() + static_cast<int64_t>(duration_value_at(other)), 8,
                    interrupted.begin() + static_cast<int64_t>(duration));
      }
      const std::string path = file("interrupted.mkv");
      write_file(path, interrupted);
      const RepairResult result = repair_archive(path);
      EXPECT_TRUE(result.changed);
      EXPECT_EQ(result.duration_kept, !fewer_frames);
      EXPECT_FALSE(result.exact_rate);
      Bytes repaired = read_file(path);
      ASSERT_EQ(repaired.size(), finished.size());
      if (fewer_frames) {
        EXPECT_NEAR(duration_at(repaired, duration), duration_at(finished, duration), frames * 1e-6);
        const int64_t at = static_cast<int64_t>(duration);
        std::copy_n(finished.begin() + at, 8, repaired.begin() + at);
      }
      EXPECT_TRUE(repaired == finished);
    }
  }
}

// An archive with two attachments, tags, a date and frames at timecodes of
// their own (irregular, some equal, past several Clusters), cut at every
// byte from the end of its first frame on, becomes the file close() writes
// for its complete frames: the tags, the date and the timecodes kept, the
// Cues and the Duration following the timecodes.
TEST_F(RepairTest, AnArchiveWithTagsDateAndOwnTimecodesCutAnywhereBecomesTheFileCloseWrites) {
  const int64_t timecodes[] = {0, 10, 10, 700, 1650, 1651, 1700, 4000, 4000, 9999, 10000, 12345};
  const int frame_count = static_cast<int>(std::size(timecodes));
  // At common rates the repair knows the exact rate (see the Duration test
  // below for the others).
  for (const double fps : {25.0, 30000.0 / 1001}) {
    Options options;
    options.fps = fps;
    options.attachment = true;
    options.tags_and_date = true;
    options.timecode = [&](int i) { return timecodes[i]; };
    const Written w = write_archive(file("whole.mkv"), frame_count, options, false);
    const Bytes whole = read_file(file("whole.mkv"));
    std::vector<Bytes> expected;
    for (int frames = 1; frames <= frame_count; ++frames) expected.push_back(closed(frames, options));
    // The Duration is the last timecode and one frame.
    const Bytes& all = expected.back();
    EXPECT_EQ(duration_at(all, duration_value_at(all)), 12345 + 1000 / fps);
    for (int64_t length = w.block_end[0]; length <= static_cast<int64_t>(whole.size()); ++length) {
      int complete = 0;
      while (complete < frame_count && w.block_end[complete] <= length) ++complete;
      SCOPED_TRACE(testing::Message() << fps << " fps, cut at " << length << ", " << complete << " frames");
      const std::string path = file("cut.mkv");
      write_file(path, prefix(whole, length));
      const RepairResult result = repair_archive(path);
      EXPECT_EQ(result.frames, complete);
      ASSERT_TRUE(read_file(path) == expected[complete - 1]);
    }
  }
}

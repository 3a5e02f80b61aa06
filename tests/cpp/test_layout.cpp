// The container's layout rules (layout.h), which the writer, the reader, the
// Cues index and the repair share: the frame rate a DefaultDuration gives
// back, the limits of rates and timecodes, the Cluster cut, the Seek entry
// and what close() writes over the placeholders.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "mkv/ids.h"
#include "mkv/layout.h"
#include "mkv/reader.h"

namespace mkv = kest::mkv;

namespace {

// The rate the reader gives for a track stored at `fps`.
double reader_rate(double fps) {
  mkv::Archive archive;
  archive.video.default_duration = mkv::default_duration_ns(fps);
  return archive.fps();
}

}  // namespace

// Each rate is written as R parses the literal (29.97 is the double nearest
// 29.97) and must come back in the same bits, from the repair's rule and
// from the reader, so that kest_info() reports the rate the archive was
// written at and a repaired Duration is the one close() writes. It is
// exact where no other rate of up to four decimals, nor another family's
// member, stores the same DefaultDuration.
TEST(FrameRate, CommonRatesComeBackInTheSameBits) {
  const struct {
    double fps;
    bool exact;
  } rates[] = {
      {25, true}, {30, true}, {24, true}, {50, true}, {60, true}, {1, true}, {250, true},          // whole
      {1000, false}, {100000, false},  // 1000.0004 and 100000.01 store the same
      {24000.0 / 1001, true}, {30000.0 / 1001, true}, {60000.0 / 1001, true}, {120000.0 / 1001, true},  // NTSC
      {0.5, true}, {12.5, true}, {7.5, true}, {29.97, true}, {23.976, true}, {59.94, true}, {2.5, true},
      {0.1, true}, {119.88, true}, {0.001, true}, {999.999, false},                               // decimal
      {1.0 / 3, true}, {1.0 / 60, true}, {1e-9, true},                                            // slow
  };
  for (const auto& rate : rates) {
    const mkv::RecoveredRate recovered = mkv::recover_frame_rate(mkv::default_duration_ns(rate.fps));
    EXPECT_EQ(recovered.fps, rate.fps) << rate.fps;
    EXPECT_TRUE(recovered.common) << rate.fps;
    EXPECT_EQ(recovered.exact, rate.exact) << rate.fps;
    EXPECT_EQ(reader_rate(rate.fps), rate.fps) << rate.fps;
  }
}

TEST(FrameRate, OtherRatesGiveTheRateTheirDefaultDurationStandsFor) {
  // Rates outside the families, and whole rates so high that neighbours
  // share one DefaultDuration (3e8 fps and 333333333 fps both store 3 ns).
  // Where a rate of the families stores the same as the writer's rate,
  // that rate comes back, but not as exact: 999.9991 stores what 999.999
  // does, and 12345.678 what 12358000/1001 and 12345.679 do.
  const struct {
    double fps;
    double recovered;
    bool common;
  } cases[] = {{23.7123, 1e9 / 42172206, false}, {31.41592653, 1e9 / 31830989, false}, {3e8, 333333333, true},
               {999.9991, 999.999, true}, {12345.678, 12358000.0 / 1001, true}};
  for (const auto& c : cases) {
    const uint64_t stored = mkv::default_duration_ns(c.fps);
    const mkv::RecoveredRate recovered = mkv::recover_frame_rate(stored);
    EXPECT_EQ(recovered.fps, c.recovered) << c.fps;
    EXPECT_EQ(recovered.common, c.common) << c.fps;
    EXPECT_FALSE(recovered.exact) << c.fps;
    EXPECT_EQ(mkv::default_duration_ns(recovered.fps), stored) << c.fps;
  }
}

// The DefaultDuration and the Duration close() writes together give back
// the writer's rate, or one within an ulp of it, and the frame count, also
// where the DefaultDuration alone does not, for as many frames as they tell
// apart; a damaged one of the two gives nothing rather than a rate that
// would place frames elsewhere.
TEST(FrameRate, TheDurationAndTheDefaultDurationTogetherGiveTheWritersRate) {
  for (const double fps : {25.0, 30000.0 / 1001, 23.7123, 999.9991, 1000.0, 12345.678, 0.5, 31.41592653}) {
    for (const int64_t frames : {int64_t{1}, int64_t{7}, int64_t{2500}, int64_t{600000}, int64_t{123456789}}) {
      double rate = 0;
      int64_t count = 0;
      const uint64_t stored = mkv::default_duration_ns(fps);
      const double duration = mkv::duration_ms(frames, fps);
      // Far more frames than nanoseconds a frame: neighbouring counts share
      // the two records (123456777 frames at 999.999002 fps give the same).
      const bool found = mkv::rate_behind_duration(stored, duration, &rate, &count);
      const int64_t per_frame = static_cast<int64_t>(stored);
      if (frames < per_frame / 2) {
        EXPECT_TRUE(found) << fps << " " << frames;
      }
      if (frames > per_frame * 2) {
        EXPECT_FALSE(found) << fps << " " << frames;
      }
      if (!found) continue;
      EXPECT_EQ(count, frames) << fps;
      EXPECT_NEAR(rate, fps, fps * 1e-15) << fps << " " << frames;
      // Every frame lies where the writer put it: the first, the last and
      // those on either side of a whole second.
      for (const int64_t k : {int64_t{0}, frames - 1, frames / 2, frames / 3}) {
        EXPECT_EQ(mkv::frame_timecode(k, rate), mkv::frame_timecode(k, fps)) << fps << " frame " << k;
      }
    }
  }
  double rate = 0;
  int64_t count = 0;
  // 2500 frames at 1000 fps, the DefaultDuration's bit 8 flipped: alone it
  // gives 999.744 fps, which puts frame 2000 where frame 2001 lies.
  EXPECT_EQ(mkv::recover_frame_rate(1000256).fps, 999.744);
  EXPECT_FALSE(mkv::rate_behind_duration(1000256, mkv::duration_ms(2500, 1000), &rate, &count));
  // The Duration damaged, missing, or one that another writer rounded.
  EXPECT_FALSE(mkv::rate_behind_duration(40000000, 4000.5, &rate, &count));
  EXPECT_FALSE(mkv::rate_behind_duration(40000000, 0, &rate, &count));
  EXPECT_FALSE(mkv::rate_behind_duration(33366667, 1335, &rate, &count));  // 40 frames at 30000/1001
  EXPECT_FALSE(mkv::rate_behind_duration(0, 1000, &rate, &count));
}

TEST(FrameRate, TheWritersLimitsAreR_sLimits) {
  // R's check_rate refuses outside [1e-9, 1e9] with these same numbers.
  EXPECT_EQ(mkv::kMinFps, 1e-9);
  EXPECT_EQ(mkv::kMaxFps, 1e9);
  for (const double fps : {1e-9, 1e9, 25.0}) EXPECT_TRUE(mkv::frame_rate_fits(fps)) << fps;
  for (const double fps : {std::nextafter(1e-9, 0.0), std::nextafter(1e9, 2e9), 0.0, -25.0, std::nan(""), HUGE_VAL})
    EXPECT_FALSE(mkv::frame_rate_fits(fps)) << fps;
  // Both ends store a DefaultDuration that a signed 64-bit count holds.
  EXPECT_EQ(mkv::default_duration_ns(1e9), 1u);
  EXPECT_EQ(mkv::default_duration_ns(1e-9), 1000000000000000000u);
}

TEST(FrameTimecode, RoundsHalfAwayFromZeroAndStopsAtTheLargestTimecode) {
  EXPECT_EQ(mkv::frame_timecode(0, 25), 0);
  EXPECT_EQ(mkv::frame_timecode(30, 30000.0 / 1001), 1001);
  EXPECT_EQ(mkv::frame_timecode(1, 2000), 1);  // 0.5 ms rounds up
  EXPECT_EQ(mkv::kMaxTimecode, INT64_MAX - 32767);
  // At 1 fps frame i lies at i seconds: the last frame that fits is the one
  // at or below kMaxTimecode.
  const int64_t last = mkv::kMaxTimecode / 1000 - 1024;  // doubles are 1024 apart here
  EXPECT_GT(mkv::frame_timecode(last, 1), 0);
  EXPECT_EQ(mkv::frame_timecode(INT64_MAX / 1000, 1), -1);
  EXPECT_EQ(mkv::frame_timecode(9223373, 1e-9), -1);
  EXPECT_GT(mkv::frame_timecode(9223372, 1e-9), 0);
}

// The Cues index finds each Cluster's first frame with next_cluster_frame;
// the writer opens a Cluster frame by frame with opens_cluster. Both must
// give the same Clusters, at rates where frames share a timecode, leave one
// Cluster each, or fall just before or after a whole second.
TEST(ClusterCut, NextClusterFrameIsTheWritersFrameByFrameRule) {
  for (const double fps : {25.0, 30.0, 30000.0 / 1001, 29.97, 23.976, 7.5, 0.5, 1.0, 999.0, 1000.0, 2500.0, 1e6}) {
    const int64_t count = 5000;
    int64_t first = 0;
    int64_t cluster_timecode = 0;
    for (int64_t frame = 1; frame <= count; ++frame) {
      const bool opens = frame == count || mkv::opens_cluster(mkv::frame_timecode(frame, fps), cluster_timecode);
      if (!opens) continue;
      ASSERT_EQ(mkv::next_cluster_frame(first, count, fps), frame) << fps << " after frame " << first;
      first = frame;
      cluster_timecode = mkv::frame_timecode(frame, fps);
    }
  }
}

TEST(SeekEntry, IsTwentyOneBytesWithTheEightBytePositionLast) {
  for (const uint32_t target : {mkv::ids::kInfo, mkv::ids::kTracks, mkv::ids::kAttachments, mkv::ids::kCues}) {
    std::vector<uint8_t> payload{0xAA};
    const uint64_t position = mkv::append_seek_entry(payload, target);
    EXPECT_EQ(payload.size() - 1, mkv::kSeekEntrySize);
    EXPECT_EQ(mkv::kSeekEntrySize, 21u);
    EXPECT_EQ(position, 1 + mkv::kSeekEntrySize - mkv::kSeekPositionSize);
    EXPECT_EQ(std::vector<uint8_t>(payload.begin(), payload.begin() + 4), std::vector<uint8_t>({0xAA, 0x4D, 0xBB, 0x92}));
  }
}

// Close and the repair decide with the same rule whether frames lie at their
// rate's timecodes, the repair knowing only the DefaultDuration: every
// timecode some rate with that DefaultDuration gives frame i counts, and
// nothing else.
TEST(FrameTimecode, FollowsTheRateForEveryRateWithTheSameDefaultDuration) {
  for (const double fps : {25.0, 30000.0 / 1001, 23.7123, 2.0 / 3, 1000.0, 0.5, 1e-9}) {
    const uint64_t stored = mkv::default_duration_ns(fps);
    for (const int64_t index : {int64_t{0}, int64_t{1}, int64_t{7}, int64_t{1000}, int64_t{123456}, int64_t{9000000}}) {
      // Milliseconds are whole doubles up to 2^53 (some 285 000 years).
      const int64_t timecode = mkv::frame_timecode(index, fps);
      if (timecode < 0 || timecode > (int64_t{1} << 53)) continue;
      EXPECT_TRUE(mkv::timecode_follows_rate(index, timecode, stored)) << fps << " frame " << index;
      // The rates sharing the DefaultDuration reach at most these.
      const double earliest = static_cast<double>(index) * (static_cast<double>(stored) - 0.5) / 1e6;
      const double latest = static_cast<double>(index) * (static_cast<double>(stored) + 0.5) / 1e6;
      EXPECT_FALSE(mkv::timecode_follows_rate(index, std::llround(earliest) - 1, stored)) << fps << " frame " << index;
      EXPECT_FALSE(mkv::timecode_follows_rate(index, std::llround(latest) + 1, stored)) << fps << " frame " << index;
    }
  }
  // 23.7123 fps: 42 172 374 ns a frame, which also stands for 23.71229... and
  // 23.71230...; at frame 9 000 000 they are 4 ms apart, and all count.
  const uint64_t stored = mkv::default_duration_ns(23.7123);
  EXPECT_TRUE(mkv::timecode_follows_rate(9000000, std::llround(9000000 * (stored - 0.49) / 1e6), stored));
  EXPECT_TRUE(mkv::timecode_follows_rate(9000000, std::llround(9000000 * (stored + 0.49) / 1e6), stored));
}

TEST(Duration, FramesAtTheRateOrTheLastTimecodeAndOneFrame) {
  EXPECT_EQ(mkv::archive_duration_ms(10, 360, true, 25), 400.0);
  EXPECT_EQ(mkv::archive_duration_ms(7, 200, true, 30000.0 / 1001), mkv::duration_ms(7, 30000.0 / 1001));
  EXPECT_EQ(mkv::archive_duration_ms(3, 5000, false, 25), 5040.0);
  EXPECT_EQ(mkv::archive_duration_ms(1, 0, false, 0.5), 2000.0);
  EXPECT_EQ(mkv::archive_duration_ms(2, 10, false, 30000.0 / 1001), 10 + 1000 / (30000.0 / 1001));
}

// What close() and the repair write over the placeholders, byte for byte:
// sizes as 8-byte VINTs, the Duration's binary64 bits, positions relative
// to the Segment payload in 8 bytes, and a Void over the whole Cues entry
// when there are no Cues.
TEST(ClosePatches, FillThePlaceholdersWithTheseBytes) {
  using Bytes = std::vector<uint8_t>;
  // A stream header with attachments and tags: the Segment payload at 52,
  // the SeekHead's five entries from 57, Info at 162 with its Duration value
  // at 200, Tracks at 240, Attachments at 300, Tags at 420.
  mkv::HeaderPlaces places;
  places.segment_size_pos = 44;
  places.segment_data_pos = 52;
  places.duration_pos = 200;
  places.info_seek_position_pos = 70;
  places.tracks_seek_position_pos = 91;
  places.attachments_seek_position_pos = 112;
  places.tags_seek_position_pos = 133;
  places.cues_seek_entry_pos = 141;
  places.cues_seek_entry_size = mkv::kSeekEntrySize;
  places.cues_seek_position_pos = 154;
  places.info_pos = 162;
  places.tracks_pos = 240;
  places.attachments_pos = 300;
  places.tags_pos = 420;
  const auto be64 = [](uint64_t value) {
    Bytes bytes;
    for (int shift = 56; shift >= 0; shift -= 8) bytes.push_back(static_cast<uint8_t>(value >> shift));
    return bytes;
  };
  const std::vector<mkv::Patch> header_patches = {
      {44, {0x01, 0, 0, 0, 0, 0, 0x07, 0xB4}},  // 2024 - 52 = 1972
      {200, {0x40, 0x44, 0, 0, 0, 0, 0, 0}},    // 40.0
      {70, be64(162 - 52)},
      {91, be64(240 - 52)},
      {112, be64(300 - 52)},
      {133, be64(420 - 52)},
  };
  struct Case {
    const char* name;
    int64_t cues_pos;
    mkv::Patch cues_patch;
  };
  const Case cases[] = {
      {"Cues at 2000", 2000, {154, be64(2000 - 52)}},
      {"no Cues", -1, {141, [] {
                          Bytes void_element{0xEC, 0x93};
                          void_element.resize(mkv::kSeekEntrySize, 0);
                          return void_element;
                        }()}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<mkv::Patch> expected = header_patches;
    expected.push_back(c.cues_patch);
    const std::vector<mkv::Patch> patches = mkv::close_patches(places, 2024, 40.0, c.cues_pos);
    ASSERT_EQ(patches.size(), expected.size());
    for (size_t i = 0; i < patches.size(); ++i) {
      EXPECT_EQ(patches[i].position, expected[i].position) << "patch " << i;
      EXPECT_EQ(patches[i].bytes, expected[i].bytes) << "patch " << i;
    }
  }

  // A Cluster whose size field lies at 1000 and whose last block ends at
  // 1500: 492 bytes after the size field.
  const mkv::Patch cluster = mkv::cluster_size_patch(1000, 1500);
  EXPECT_EQ(cluster.position, 1000);
  EXPECT_EQ(cluster.bytes, Bytes({0x01, 0, 0, 0, 0, 0, 0x01, 0xEC}));
  EXPECT_EQ(cluster.bytes.size(), static_cast<size_t>(mkv::kSizeFieldWidth));
}

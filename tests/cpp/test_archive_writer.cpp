// The archive writer pipeline: samples in memory to a finished Matroska file
// and its manifest. Every file written here is read back with the core's
// own reader and decoder. Run under ThreadSanitizer too (tools/check-
// sanitize.sh, part tsan), so the frames stay small.
#include "archive/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "error.h"
#include "ffv1/decoder.h"
#include "fixity/framemd5.h"
#include "mkv/file_reader.h"
#include "mkv/reader.h"
#include "test_support.h"

namespace {

using kest::ErrorKind;
using kest::archive::ArchiveWriter;
using kest::archive::ArrayFrames;
using kest::archive::BadSampleRule;
using kest::test::Bytes;
using kest::test::failure_kind;
using kest::test::failure_of;
using kest::test::read_file;

constexpr int32_t kWidth = 37;
constexpr int32_t kHeight = 23;
constexpr size_t kFrameSamples = static_cast<size_t>(kWidth) * kHeight;

kest::ffv1::Config config(int32_t columns = 2, int32_t rows = 2) {
  kest::ffv1::Config c;
  c.width = kWidth;
  c.height = kHeight;
  c.num_h_slices = columns;
  c.num_v_slices = rows;
  c.context_model = 0;
  c.coder_type = 2;
  return c;
}

// An R integer array [height, width, n], column-major: frame k's sample
// (row y, column x) is a gradient that moves with k, so that every frame
// differs and a transposed or mirrored frame does not pass for the right one.
std::vector<int32_t> r_array(int frames) {
  std::vector<int32_t> values(kFrameSamples * static_cast<size_t>(frames));
  for (int k = 0; k < frames; ++k)
    for (int32_t x = 0; x < kWidth; ++x)
      for (int32_t y = 0; y < kHeight; ++y)
        values[static_cast<size_t>(k) * kFrameSamples + static_cast<size_t>(x) * kHeight + y] =
            (1000 * k + 257 * x + 31 * y * y) % 65536;
  return values;
}

// Frame k of r_array as the row-major samples a decoder gives back.
std::vector<uint16_t> expected_frame(const std::vector<int32_t>& values, int k) {
  std::vector<uint16_t> frame(kFrameSamples);
  for (int32_t y = 0; y < kHeight; ++y)
    for (int32_t x = 0; x < kWidth; ++x)
      frame[static_cast<size_t>(y) * kWidth + x] =
          static_cast<uint16_t>(values[static_cast<size_t>(k) * kFrameSamples + static_cast<size_t>(x) * kHeight + y]);
  return frame;
}

ArrayFrames integers(const std::vector<int32_t>& values, int64_t first = 0) {
  ArrayFrames frames;
  frames.integers = values.data();
  frames.first = first;
  return frames;
}

struct Decoded {
  std::vector<std::vector<uint16_t>> frames;
  std::vector<int64_t> timecodes;
};

// Every frame of the file at `path`, through the core's reader and decoder.
Decoded decode_file(const std::string& path) {
  kest::mkv::FileReader file(path);
  const kest::mkv::Archive archive = kest::mkv::read_archive(file);
  kest::ffv1::Decoder decoder(archive.video.ffv1_record.data(), archive.video.ffv1_record.size(), archive.video.width,
                              archive.video.height);
  Decoded out;
  for (const kest::mkv::BlockInfo block : archive.frames) {
    const Bytes coded = file.read_bytes(block.frame_position, block.frame_size, "a frame");
    std::vector<uint16_t> frame(static_cast<size_t>(archive.video.width) * archive.video.height);
    decoder.decode_frame(coded.data(), coded.size(), frame.data());
    out.frames.push_back(std::move(frame));
    out.timecodes.push_back(block.timecode);
  }
  return out;
}

class ArchiveWriterTest : public kest::test::TempDirTest {};

// Threads only change who does the work: the file and the manifest are byte
// for byte those of one thread, for batches that fill the slots, fall
// short of them, and a frame alone (coded slice by slice).
TEST_F(ArchiveWriterTest, ThreadsWriteTheFileAndManifestOfOneThread) {
  const std::vector<int32_t> values = r_array(11);
  const int64_t calls[][2] = {{0, 5}, {5, 1}, {6, 0}, {6, 4}, {10, 1}};
  Bytes one_file;
  Bytes one_manifest;
  for (int threads : {1, 2, 3, 4}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string path = file("threads-" + std::to_string(threads) + ".mkv");
    {
      ArchiveWriter writer(path, config(), 25);
      writer.start_manifest(path + ".framemd5", "KEST test");
      writer.use_threads(threads);
      ASSERT_EQ(writer.threads(), threads);
      for (const auto& call : calls) {
        writer.write(integers(values, call[0]), nullptr, call[1], BadSampleRule::whole_batch, {});
      }
      EXPECT_EQ(writer.frame_count(), 11);
      writer.close();
    }
    const Bytes archive = read_file(path);
    const Bytes manifest = read_file(path + ".framemd5");
    if (threads == 1) {
      one_file = archive;
      one_manifest = manifest;
      const Decoded decoded = decode_file(path);
      ASSERT_EQ(decoded.frames.size(), 11u);
      kest::fixity::FrameHasher hasher;
      std::string lines;
      for (int k = 0; k < 11; ++k) {
        EXPECT_EQ(decoded.frames[k], expected_frame(values, k)) << "frame " << k;
        EXPECT_EQ(decoded.timecodes[k], 40 * k);
        lines += kest::fixity::data_line(k, 2 * kFrameSamples, hasher.gray16le(decoded.frames[k].data(), kFrameSamples));
      }
      // The manifest's lines are the decoded frames' MD5s.
      const std::string text(manifest.begin(), manifest.end());
      EXPECT_EQ(text.substr(text.size() - lines.size()), lines);
    } else {
      EXPECT_TRUE(archive == one_file);
      EXPECT_TRUE(manifest == one_manifest);
    }
  }
}

// Effort levels: level 1 is the stream of a writer never told one; at a
// level that learns from the first frame, the record in the track is the
// trained encoder's, and threads chosen before or after the training code
// as one thread does. Every file decodes to the frames written.
TEST_F(ArchiveWriterTest, EffortLevelsDecodeAndThreadsLearnAlike) {
  const std::vector<int32_t> values = r_array(6);
  const auto write = [&](const std::string& name, int effort, int threads_before, int threads_after) {
    const std::string path = file(name);
    ArchiveWriter writer(path, config(), 25);
    if (effort >= 0) writer.use_effort(effort, 6);
    writer.use_threads(threads_before);
    writer.write(integers(values, 0), nullptr, 1, BadSampleRule::whole_batch, {});
    writer.use_threads(threads_after);
    writer.write(integers(values, 1), nullptr, 5, BadSampleRule::whole_batch, {});
    writer.close();
    const Decoded decoded = decode_file(path);
    EXPECT_EQ(decoded.frames.size(), 6u) << name;
    for (int k = 0; k < 6 && k < static_cast<int>(decoded.frames.size()); ++k) {
      EXPECT_EQ(decoded.frames[k], expected_frame(values, k)) << name << ", frame " << k;
    }
    return read_file(path);
  };
  EXPECT_TRUE(write("plain.mkv", -1, 1, 1) == write("effort1.mkv", 1, 1, 1));
  for (int effort : {0, 2, 3}) {
    SCOPED_TRACE("effort " + std::to_string(effort));
    const Bytes one = write("one.mkv", effort, 1, 1);
    EXPECT_TRUE(write("before.mkv", effort, 3, 3) == one);
    EXPECT_TRUE(write("after.mkv", effort, 1, 2) == one);
    EXPECT_FALSE(write("plain-again.mkv", -1, 1, 1) == one);
  }
  ArchiveWriter late(file("late.mkv"), config(), 25);
  late.write(integers(values, 0), nullptr, 1, BadSampleRule::whole_batch, {});
  EXPECT_EQ(failure_kind([&] { late.use_effort(2, 0); }), ErrorKind::argument);
}

// Effort 0 writes Golomb-Rice codes only of frames that every decoder reads
// alike: first frames that differ too much from sample to sample take
// effort 1's coder, byte for byte; such frames after them are counted, the
// first named, also when threads code them in a batch or in runs of slices.
TEST_F(ArchiveWriterTest, EffortZeroKeepsToCodesReadAlike) {
  std::vector<int32_t> values = r_array(5);  // calm frames 0-2, noise over the whole range in 3 and 4
  std::mt19937 random(7);
  for (size_t i = 3 * kFrameSamples; i < values.size(); ++i) values[i] = static_cast<int32_t>(random() & 0xFFFF);
  const auto check_file = [&](const std::string& path, int first, int count) {
    const Decoded decoded = decode_file(path);
    ASSERT_EQ(decoded.frames.size(), static_cast<size_t>(count));
    for (int k = 0; k < count; ++k) EXPECT_EQ(decoded.frames[k], expected_frame(values, first + k)) << "frame " << k;
  };
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    // Noise first: the coder is effort 1's.
    const auto noise_file = [&](const std::string& name, int effort) {
      ArchiveWriter writer(file(name), config(), 25);
      writer.use_effort(effort, 2);
      writer.use_threads(threads);
      writer.write(integers(values, 3), nullptr, 2, BadSampleRule::whole_batch, {});
      EXPECT_EQ(writer.profile().golomb_declined, effort == 0);
      EXPECT_EQ(writer.profile().ambiguous_frames, 0);
      writer.close();
      check_file(file(name), 3, 2);
      return read_file(file(name));
    };
    EXPECT_TRUE(noise_file("noise0.mkv", 0) == noise_file("noise1.mkv", 1));

    // Calm first: Golomb-Rice codes throughout (not effort 1's stream),
    // frames 3 and 4 counted.
    const auto calm_file = [&](const std::string& name, int effort) {
      ArchiveWriter writer(file(name), config(), 25);
      writer.use_effort(effort, 5);
      writer.use_threads(threads);
      writer.write(integers(values, 0), nullptr, 2, BadSampleRule::whole_batch, {});
      EXPECT_EQ(writer.profile().ambiguous_frames, 0);
      writer.write(integers(values, 2), nullptr, 2, BadSampleRule::whole_batch, {});
      writer.write(integers(values, 4), nullptr, 1, BadSampleRule::whole_batch, {});
      EXPECT_FALSE(writer.profile().golomb_declined);
      EXPECT_EQ(writer.profile().ambiguous_frames, effort == 0 ? 2 : 0);
      EXPECT_EQ(writer.profile().first_ambiguous_frame, effort == 0 ? 3 : -1);
      writer.close();
      check_file(file(name), 0, 5);
      return read_file(file(name));
    };
    EXPECT_FALSE(calm_file("calm0.mkv", 0) == calm_file("calm1.mkv", 1));
  }
}

// What a batch with a bad sample leaves, by the rule, the frame it is in and
// the threads: the frames before it (frame by frame), or none at all (the
// whole batch checked first); a single frame is refused before any byte.
// At effort 2 the first call's frames train the encoder, the bad one among
// them, and the frames before it are written all the same.
TEST_F(ArchiveWriterTest, BadSampleLeavesWhatItsRuleSays) {
  struct Case {
    BadSampleRule rule;
    int64_t count;
    int64_t bad_frame;
    int32_t bad_value;
    int64_t written;
  };
  const Case cases[] = {
      {BadSampleRule::frames_before, 6, 4, 70000, 4},  {BadSampleRule::frames_before, 6, 0, -1, 0},
      {BadSampleRule::frames_before, 6, 5, INT32_MIN, 5}, {BadSampleRule::whole_batch, 6, 4, 70000, 0},
      {BadSampleRule::whole_batch, 6, 5, -1, 0},       {BadSampleRule::whole_batch, 1, 0, 65536, 0},
  };
  for (const auto& [threads, effort] : {std::pair{1, 1}, std::pair{3, 1}, std::pair{1, 2}, std::pair{3, 2}}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(std::to_string(threads) + " threads, effort " + std::to_string(effort) + ", " +
                   std::to_string(c.count) + " frames, bad frame " + std::to_string(c.bad_frame) +
                   (c.rule == BadSampleRule::whole_batch ? ", whole batch" : ""));
      std::vector<int32_t> values = r_array(static_cast<int>(c.count));
      values[static_cast<size_t>(c.bad_frame) * kFrameSamples + kFrameSamples / 2] = c.bad_value;
      const std::string path = file("bad.mkv");
      ArchiveWriter writer(path, config(), 25);
      if (effort != 1) writer.use_effort(effort, c.count + 1);
      writer.use_threads(threads);
      EXPECT_EQ(failure_of([&] { writer.write(integers(values), nullptr, c.count, c.rule, {}); }),
                "frames must contain gray16 values in 0..65535 without NA (frame " + std::to_string(c.bad_frame + 1) +
                    ")");
      EXPECT_EQ(writer.frame_count(), c.written);
      EXPECT_EQ(writer.frames_in_file(), c.written);
      // The writer goes on: a good frame follows the ones written.
      const std::vector<int32_t> good = r_array(1);
      writer.write(integers(good), nullptr, 1, c.rule, {});
      writer.close();
      const Decoded decoded = decode_file(path);
      ASSERT_EQ(decoded.frames.size(), static_cast<size_t>(c.written + 1));
      for (int64_t k = 0; k < c.written; ++k) EXPECT_EQ(decoded.frames[k], expected_frame(values, static_cast<int>(k)));
      EXPECT_EQ(decoded.frames.back(), expected_frame(good, 0));
    }
  }
}

// The check runs after each batch: the batch in progress is stored, the
// later ones are not, and the frames stored are in the file at once.
TEST_F(ArchiveWriterTest, InterruptStopsAfterTheBatchInProgress) {
  const std::vector<int32_t> values = r_array(10);
  for (int threads : {1, 3}) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    const std::string path = file("interrupted.mkv");
    ArchiveWriter writer(path, config(), 25);
    writer.use_threads(threads);
    int checks = 0;
    const auto second_check = [&] { return ++checks == 2; };
    EXPECT_EQ(failure_kind([&] { writer.write(integers(values), nullptr, 10, BadSampleRule::whole_batch, second_check); }),
              ErrorKind::interrupted);
    EXPECT_EQ(checks, 2);
    EXPECT_EQ(writer.frame_count(), 2 * threads);
    EXPECT_EQ(writer.frames_in_file(), 2 * threads);
    // Flushed: a reader sees every stored frame before the writer closes.
    EXPECT_EQ(decode_file(path).frames.size(), static_cast<size_t>(2 * threads));
    writer.close();
    EXPECT_EQ(decode_file(path).frames.size(), static_cast<size_t>(2 * threads));
  }
}

// Regression: after a write the disk refused, R was told the frames the
// writer had stored, some of which never reached the file. The frames in
// the file are those stored when it was last flushed.
TEST_F(ArchiveWriterTest, FramesTheDiskRefusedAreNotInTheFile) {
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  const std::vector<int32_t> values = r_array(3);
  ArchiveWriter writer("/dev/full", config(), 25);
  EXPECT_EQ(failure_of([&] { writer.write(integers(values), nullptr, 3, BadSampleRule::whole_batch, {}); }),
            "MKV writer: write failed");
  EXPECT_EQ(writer.frames_in_file(), 0);
  EXPECT_EQ(failure_kind([&] { writer.write(integers(values), nullptr, 1, BadSampleRule::whole_batch, {}); }),
            ErrorKind::io);
  EXPECT_EQ(writer.frames_in_file(), 0);
}

// Closing without frames leaves neither the file nor its manifest.
TEST_F(ArchiveWriterTest, CloseWithoutFramesRemovesFileAndManifest) {
  const std::string path = file("empty.mkv");
  ArchiveWriter writer(path, config(), 25);
  writer.start_manifest(path + ".framemd5", "KEST test");
  EXPECT_TRUE(std::filesystem::exists(path));
  EXPECT_TRUE(std::filesystem::exists(path + ".framemd5"));
  EXPECT_EQ(failure_of([&] { writer.close(); }), "MKV writer: no frames written");
  EXPECT_FALSE(std::filesystem::exists(path));
  EXPECT_FALSE(std::filesystem::exists(path + ".framemd5"));
}

// Timecodes of their own: checked whole before any frame is written; one
// before the last frame's stops the call after the frames before it.
TEST_F(ArchiveWriterTest, TimecodesAreCheckedBeforeAndStoredAsGiven) {
  const std::vector<int32_t> values = r_array(4);
  const std::string path = file("timed.mkv");
  ArchiveWriter writer(path, config(), 25);
  for (double bad : {-1.0, 0.5, std::nan(""), 1e19}) {
    const double timecodes[] = {0, 10, bad, 30};
    EXPECT_EQ(failure_of([&] { writer.write(integers(values), timecodes, 4, BadSampleRule::whole_batch, {}); }),
              "`timecodes` must be whole numbers of milliseconds from 0 on");
    EXPECT_EQ(writer.frame_count(), 0);
  }
  const double decreasing[] = {0, 2500, 2499, 3000};
  EXPECT_EQ(failure_kind([&] { writer.write(integers(values), decreasing, 4, BadSampleRule::whole_batch, {}); }),
            ErrorKind::argument);
  EXPECT_EQ(writer.frame_count(), 2);
  const double later[] = {2500, 4000};
  writer.write(integers(values, 2), later, 2, BadSampleRule::whole_batch, {});
  writer.close();
  const Decoded decoded = decode_file(path);
  EXPECT_EQ(decoded.timecodes, (std::vector<int64_t>{0, 2500, 2500, 4000}));
  EXPECT_EQ(decoded.frames[3], expected_frame(values, 3));
}

// A file being written is nobody else's: a second writer is refused and
// leaves it as it is; once the first is gone the path is free again. The
// manifest starts only once, and only before the first frame.
TEST_F(ArchiveWriterTest, OneWriterHoldsItsFileAndManifestStartsBeforeFrames) {
  const std::string path = file("held.mkv");
  const std::vector<int32_t> values = r_array(1);
  {
    ArchiveWriter writer(path, config(), 25);
    writer.start_manifest(path + ".framemd5", "KEST test");
    EXPECT_EQ(failure_kind([&] { writer.start_manifest(path + ".2.framemd5", "KEST test"); }), ErrorKind::argument);
    writer.write(integers(values), nullptr, 1, BadSampleRule::whole_batch, {});
    const Bytes before = read_file(path);
    EXPECT_EQ(failure_of([&] { ArchiveWriter second(path, config(), 25); }),
              "an open archive session is writing " + path + "; close or abort it first");
    EXPECT_EQ(failure_kind([&] { ArchiveWriter second(path, config(), 25); }), ErrorKind::busy);
    EXPECT_TRUE(kest::archive::file_being_written(path.c_str()));
    EXPECT_EQ(read_file(path), before);
  }
  EXPECT_FALSE(kest::archive::file_being_written(path.c_str()));
  ArchiveWriter late(path, config(), 25);
  late.write(integers(values), nullptr, 1, BadSampleRule::whole_batch, {});
  EXPECT_EQ(failure_of([&] { late.start_manifest(path + ".framemd5", "KEST test"); }),
            "a manifest must be started before the session's first frame");
}

// A configuration the encoder refuses, or a rate the container refuses,
// leaves no file behind.
TEST_F(ArchiveWriterTest, RefusedConfigurationLeavesNoFile) {
  kest::ffv1::Config too_many = config(kWidth + 1, 1);
  EXPECT_EQ(failure_of([&] { ArchiveWriter writer(file("slices.mkv"), too_many, 25); }), "FFV1: invalid slice count");
  EXPECT_FALSE(std::filesystem::exists(file("slices.mkv")));
  EXPECT_EQ(failure_of([&] { ArchiveWriter writer(file("rate.mkv"), config(), 0); }),
            "MKV writer: invalid track parameters");
  EXPECT_FALSE(std::filesystem::exists(file("rate.mkv")));
}

}  // namespace

// Every damage of a small archive that one flipped byte or one cut can do,
// read the way kest_read() and kest_verify() read (ArchiveReader, through
// the Cues and by the scan): each input must end in a clean error, the
// frames as written, the frames found with a warning that frames are
// missing, or a failing check, and never in frames other than the written
// ones given as right. The decoded samples are compared with the originals.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "ffv1/encoder.h"
#include "mkv/frame_audit.h"
#include "mkv/frame_source.h"
#include "mkv/reader.h"
#include "mkv/repair.h"
#include "mkv/tags.h"
#include "mkv/writer.h"
#include "test_support.h"

using kest::test::Bytes;
using kest::test::read_file;
using kest::test::write_file;
namespace mkv = kest::mkv;
namespace ffv1 = kest::ffv1;

namespace {

constexpr int32_t kWidth = 5;
constexpr int32_t kHeight = 3;
constexpr int kFrames = 6;
using Frame = std::vector<uint16_t>;

std::vector<Frame> original_frames() {
  std::mt19937 random(19);
  std::vector<Frame> frames(kFrames, Frame(kWidth * kHeight));
  for (Frame& frame : frames) {
    for (uint16_t& sample : frame) sample = static_cast<uint16_t>(random());
  }
  return frames;
}

// The frames at 4 fps, two slices a frame: frames 1-4 in the first Cluster,
// 5 and 6 in the second; an attached file; closed or left unfinished.
// Opens `writer` at `path` for frames at 4 fps that `encoder` codes, with
// the attached file every archive of the sweeps holds.
void open_writer(mkv::Writer& writer, ffv1::Encoder& encoder, const std::string& path) {
  mkv::TrackInfo track;
  track.width = kWidth;
  track.height = kHeight;
  track.fps = 4;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = mkv::vfw_codec_private("FFV1", kWidth, kHeight, 24, encoder.extradata());
  writer.open(path, track);
  writer.add_attachment({"a.txt", "text/plain", Bytes{'a', 'b', 'c'}});
}

Bytes write_archive(const std::string& path, const std::vector<Frame>& frames, bool finish) {
  ffv1::Encoder encoder(ffv1::Config{kWidth, kHeight, 1, 2, 0, 2});
  mkv::Writer writer;
  open_writer(writer, encoder, path);
  Bytes coded;
  for (const Frame& frame : frames) {
    coded.clear();
    encoder.encode_frame(frame.data(), coded);
    writer.write_frame(coded.data(), coded.size(), true);
  }
  if (finish) {
    writer.close();
  } else {
    writer.flush();
  }
  return read_file(path);
}

enum class Outcome {
  error,     // the readers refuse the file, or the frame asked for
  right,     // every frame comes back as written
  warned,    // the frames found come back, with a warning that frames are missing
  flagged,   // kest_verify fails a row, and what kest_read gives is right as far as it goes
  wrong,     // frames other than the written ones, reported as right
};

const char* outcome_name(Outcome outcome) {
  switch (outcome) {
    case Outcome::error: return "clean error";
    case Outcome::right: return "right frames";
    case Outcome::warned: return "frames found, with a warning";
    case Outcome::flagged: return "a failing row of kest_verify";
    case Outcome::wrong: return "WRONG FRAMES REPORTED AS RIGHT";
  }
  return "";
}

// A frame as kest_read() gives it: column by column.
std::vector<int32_t> as_array(const Frame& frame) {
  std::vector<int32_t> out;
  for (int32_t x = 0; x < kWidth; ++x) {
    for (int32_t y = 0; y < kHeight; ++y) out.push_back(frame[static_cast<size_t>(y) * kWidth + x]);
  }
  return out;
}

const kest::archive::KeepGoing kAlways = [](int64_t) { return true; };

// The frames asked for (all found, for none), split into frames; empty
// where the size is not the one written, which no written frame has.
std::vector<std::vector<int32_t>> read_frames(kest::archive::ArchiveReader& reader, const std::vector<int32_t>& numbers) {
  const kest::archive::FramesAsked asked{numbers.empty() ? nullptr : numbers.data(),
                                         static_cast<int64_t>(numbers.size())};
  const int64_t count = reader.check_request(asked);
  if (reader.width() != kWidth || reader.height() != kHeight) return {{}};
  std::vector<int32_t> out(static_cast<size_t>(count) * kWidth * kHeight);
  reader.read_frames(asked, 1, out.data(), kAlways);
  std::vector<std::vector<int32_t>> decoded;
  for (int64_t k = 0; k < count; ++k) {
    decoded.emplace_back(out.begin() + k * kWidth * kHeight, out.begin() + (k + 1) * kWidth * kHeight);
  }
  return decoded;
}

// kest_read(path): the frames found, decoded; whether it warns; and whether
// kest_verify(path) passes every row.
Outcome read_all(const std::string& path, const std::vector<Frame>& frames, bool* verify_passes) {
  *verify_passes = false;
  std::vector<std::vector<int32_t>> decoded;
  std::string missing;
  try {
    kest::archive::ArchiveReader reader(path, kest::archive::ArchiveReader::Finding::scan);
    const kest::archive::VerifyReport report = reader.verify(nullptr, 0, 1, kAlways);
    *verify_passes = report.findings.empty() &&
                     std::all_of(report.frames.begin(), report.frames.end(),
                                 [](const kest::archive::VerifyReport::Frame& frame) { return frame.problem.empty(); });
    decoded = read_frames(reader, {});
    missing = reader.missing_frames(static_cast<int64_t>(decoded.size()));
  } catch (const kest::Error&) {
    return Outcome::error;
  }
  if (!missing.empty()) {
    // The frames found: each one written, in the order written.
    size_t next = 0;
    for (const std::vector<int32_t>& frame : decoded) {
      while (next < frames.size() && as_array(frames[next]) != frame) ++next;
      if (next == frames.size()) return Outcome::wrong;
      ++next;
    }
    return Outcome::warned;
  }
  // Frames other than the written ones, or fewer frames than written, each
  // right, but said nowhere to be missing.
  for (size_t k = 0; k < decoded.size(); ++k) {
    if (k >= frames.size() || decoded[k] != as_array(frames[k])) return Outcome::wrong;
  }
  if (decoded.size() == frames.size()) return *verify_passes ? Outcome::right : Outcome::flagged;
  return *verify_passes ? Outcome::wrong : Outcome::flagged;
}

// kest_read(path, frames = k + 1), for every k and one past the last.
Outcome read_by_number(const std::string& path, const std::vector<Frame>& frames, int64_t k) {
  try {
    kest::archive::ArchiveReader reader(path, kest::archive::ArchiveReader::Finding::cues);
    const std::vector<std::vector<int32_t>> decoded = read_frames(reader, {static_cast<int32_t>(k + 1)});
    if (k >= static_cast<int64_t>(frames.size()) || decoded[0] != as_array(frames[static_cast<size_t>(k)])) {
      return Outcome::wrong;
    }
    return Outcome::right;
  } catch (const kest::Error&) {
    return Outcome::error;
  }
}

class DamageSweep : public kest::test::TempDirTest {
 protected:
  void SetUp() override {
    TempDirTest::SetUp();
    // Thousands of small files are written and read: in memory where the
    // system has a folder there, which is many times faster than a disk.
    std::string pattern = "/dev/shm/kest-sweep-XXXXXX";
    if (mkdtemp(pattern.data())) scratch = pattern;
  }
  void TearDown() override {
    if (!scratch.empty()) {
      std::remove((scratch + "/damaged.mkv").c_str());
      rmdir(scratch.c_str());
    }
    TempDirTest::TearDown();
  }

  // Reads `bytes` every way; counts the outcomes and reports each wrong one.
  void sweep_input(const Bytes& bytes, const std::string& what) {
    const std::string path = scratch.empty() ? file("damaged.mkv") : scratch + "/damaged.mkv";
    write_file(path, bytes);
    bool verify_passes = false;
    const Outcome all = read_all(path, frames, &verify_passes);
    ++outcomes["kest_read(path): " + std::string(outcome_name(all))];
    EXPECT_NE(all, Outcome::wrong) << what;
    for (int64_t k = 0; k <= kFrames; ++k) {
      const Outcome one = read_by_number(path, frames, k);
      ++outcomes["kest_read(path, frames = k): " + std::string(outcome_name(one))];
      EXPECT_NE(one, Outcome::wrong) << what << ", frame " << k + 1;
    }
    ++inputs;
  }

  void report(const char* name) {
    std::printf("%s: %d inputs\n", name, inputs);
    for (const auto& [outcome, count] : outcomes) std::printf("  %6d  %s\n", count, outcome.c_str());
  }

  const std::vector<Frame> frames = original_frames();
  std::string scratch;
  std::map<std::string, int> outcomes;
  int inputs = 0;
};

TEST_F(DamageSweep, EveryFlippedByteAndEveryCutOfAFinishedArchive) {
  const Bytes whole = write_archive(file("archive.mkv"), frames, true);
  sweep_input(whole, "the intact archive");
  EXPECT_EQ(outcomes["kest_read(path): right frames"], 1);
  for (size_t at = 0; at < whole.size(); ++at) {
    for (const uint8_t flip : {0x01, 0x10, 0x80, 0xFF}) {
      Bytes damaged = whole;
      damaged[at] ^= flip;
      sweep_input(damaged, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
    }
  }
  for (size_t length = 0; length < whole.size(); ++length) {
    sweep_input(Bytes(whole.begin(), whole.begin() + static_cast<int64_t>(length)),
                "cut at " + std::to_string(length));
  }
  report("finished archive, every byte flipped four ways and every cut");
}

TEST_F(DamageSweep, EveryFlippedByteOfAnUnfinishedArchive) {
  const Bytes whole = write_archive(file("archive.mkv"), frames, false);
  for (size_t at = 0; at < whole.size(); ++at) {
    for (const uint8_t flip : {0x01, 0x80}) {
      Bytes damaged = whole;
      damaged[at] ^= flip;
      sweep_input(damaged, "byte " + std::to_string(at) + " ^ " + std::to_string(flip));
    }
  }
  report("unfinished archive, every byte flipped two ways");
}

// --- A data set: everything beside the frames ------------------------------

// Signed samples, times of their own that two frames share, metadata with
// a nested type, two attached files: the archive that carries CRC-32s.
const std::vector<int64_t> kOwnTimes = {0, 0, 250, 250, 1700, 1750};
const std::vector<kest::mkv::SimpleTag> kDataSetTags = {
    {mkv::kSampleOffsetTag, "32768", {}},
    {mkv::kFrameTimesTag, "own", {}},
    {"units", "mm", {{mkv::kTypeTag, "character", {}}}}};

Bytes write_data_set(const std::string& path, const std::vector<Frame>& frames) {
  ffv1::Encoder encoder(ffv1::Config{kWidth, kHeight, 1, 2, 0, 2});
  mkv::Writer writer;
  open_writer(writer, encoder, path);
  writer.add_attachment({"b.bin", "application/octet-stream", Bytes{0, 1}});
  writer.set_tags(kDataSetTags);
  Bytes coded;
  for (size_t k = 0; k < frames.size(); ++k) {
    coded.clear();
    encoder.encode_frame(frames[k].data(), coded);
    writer.write_frame(coded.data(), coded.size(), true, kOwnTimes[k]);
  }
  writer.close();
  return read_file(path);
}

// Everything the reading functions give of a file, each part as text ("!"
// and the message where the function fails), so that parts compare whole.
struct DataSetView {
  bool verify_passes = false;
  std::string info, tags, times, attachments, frames;
  std::vector<std::string> by_number;  // kest_read(path, frames = k) and its times, k = 1 .. kFrames
};

template <class Body>
std::string caught(Body&& body) {
  try {
    return body();
  } catch (const kest::Error& e) {
    return std::string("!") + e.what();
  }
}

std::string joined(const std::vector<int32_t>& values) {
  std::string out;
  for (const int32_t v : values) out += std::to_string(v) + ",";
  return out;
}

DataSetView view_data_set(const std::string& path) {
  using kest::archive::ArchiveReader;
  DataSetView view;
  try {
    ArchiveReader reader(path, ArchiveReader::Finding::scan);
    const kest::archive::VerifyReport report = reader.verify(nullptr, 0, 1, kAlways);
    view.verify_passes = report.findings.empty() && report.record_problem.empty() &&
                         std::all_of(report.frames.begin(), report.frames.end(),
                                     [](const kest::archive::VerifyReport::Frame& f) { return f.problem.empty(); });
  } catch (const kest::Error&) {
  }
  const auto open = [&](ArchiveReader::Finding finding) { return std::make_unique<ArchiveReader>(path, finding); };
  view.info = caught([&] {
    auto reader = open(ArchiveReader::Finding::scan);
    const kest::archive::ArchiveInfo info = reader->info();
    std::string out = std::to_string(info.width) + "x" + std::to_string(info.height) + " " +
                      std::to_string(info.fps) + " fps " + std::to_string(info.frames) + " frames " +
                      std::to_string(info.duration) + " s";
    return out;
  });
  // kest_info(): the tags and times given with the info.
  view.tags = caught([&] {
    auto reader = open(ArchiveReader::Finding::scan);
    reader->info();
    std::string out;
    for (const kest::archive::TagRow& row : reader->tag_rows()) {
      out += row.name + "=" + row.value + "@" + std::to_string(row.parent) + ";";
    }
    return out;
  });
  view.times = caught([&] {
    auto reader = open(ArchiveReader::Finding::scan);
    std::string out;
    for (const int64_t t : reader->timecodes()) out += std::to_string(t) + ",";
    return out;
  });
  view.attachments = caught([&] {
    auto reader = open(ArchiveReader::Finding::scan);
    std::string out;
    for (const mkv::AttachedFileInfo& listed : reader->attachments()) {
      const mkv::AttachedFileInfo& attached = reader->attachment(listed.name);
      Bytes data(attached.size);
      reader->read_attachment(attached, data.data());
      out += attached.name + "|" + attached.mime_type + "|" + std::string(data.begin(), data.end()) + ";";
    }
    return out;
  });
  // kest_read(path): every frame found, and whether frames are missing.
  view.frames = caught([&] {
    auto reader = open(ArchiveReader::Finding::scan);
    const kest::archive::FramesAsked all{nullptr, 0};
    const int64_t count = reader->check_request(all);
    std::vector<int32_t> out(static_cast<size_t>(count) * static_cast<size_t>(reader->width()) *
                             static_cast<size_t>(reader->height()));
    reader->read_frames(all, 1, out.data(), kAlways);
    reader->tag_rows();
    return joined(out) + reader->missing_frames(count);
  });
  for (int32_t k = 1; k <= kFrames; ++k) {
    view.by_number.push_back(caught([&] {
      auto reader = open(ArchiveReader::Finding::cues);
      const kest::archive::FramesAsked one{&k, 1};
      const int64_t count = reader->check_request(one);
      std::vector<int32_t> out(static_cast<size_t>(count) * static_cast<size_t>(reader->width()) *
                               static_cast<size_t>(reader->height()));
      reader->read_frames(one, 1, out.data(), kAlways);
      return joined(out) + "@" + std::to_string(reader->frame_timecodes(one).at(0));
    }));
  }
  return view;
}

// What a damaged file gave (`view`) is what the intact one gave, part by
// part, or the function failed, or kest_verify() fails a row; a frame asked
// for by number is the written one or an error.
void expect_caught_or_harmless(const DataSetView& view, const DataSetView& intact, const std::string& what) {
  const auto same_or_failed = [&](const std::string& got, const std::string& want, const char* part) {
    if (got == want || got.substr(0, 1) == "!") return;
    EXPECT_FALSE(view.verify_passes) << what << ": " << part << " differs, verify passes\n" << got << "\nwas\n" << want;
  };
  same_or_failed(view.info, intact.info, "info");
  same_or_failed(view.tags, intact.tags, "tags");
  same_or_failed(view.times, intact.times, "times");
  same_or_failed(view.attachments, intact.attachments, "attached files");
  same_or_failed(view.frames, intact.frames, "frames");
  for (size_t k = 0; k < view.by_number.size(); ++k) {
    const std::string& got = view.by_number[k];
    EXPECT_TRUE(got == intact.by_number[k] || got.substr(0, 1) == "!") << what << ", frame " << k + 1 << ": " << got;
  }
}

// Regression: flips in the tags, the attached files and the frames' times
// of such an archive came back as other metadata, other attached files,
// other times, or samples shifted by 32768, with every check passing.
// Now each flipped byte either changes nothing that a function gives, or
// makes it fail, or makes kest_verify() fail a row; a frame asked for by
// number is the written one or an error. The same holds after a repair of
// the damaged file: a repair launders nothing.
TEST_F(DamageSweep, EveryFlippedByteOfADataSetIsCaughtOrHarmless) {
  const Bytes whole = write_data_set(file("data-set.mkv"), frames);
  const std::string path = scratch.empty() ? file("damaged.mkv") : scratch + "/damaged.mkv";
  write_file(path, whole);
  const DataSetView intact = view_data_set(path);
  ASSERT_TRUE(intact.verify_passes);
  for (const std::string& part : {intact.info, intact.tags, intact.times, intact.attachments, intact.frames}) {
    ASSERT_NE(part.substr(0, 1), "!") << part;
  }
  // The samples come back signed, at the times written.
  std::vector<int32_t> first(as_array(frames[2]));
  for (int32_t& v : first) v -= 32768;
  ASSERT_EQ(intact.by_number[2], joined(first) + "@250");
  ASSERT_NE(intact.tags.find("units=mm@0;KEST_TYPE=character@3;"), std::string::npos) << intact.tags;

  int caught_inputs = 0;
  int repaired_inputs = 0;
  for (size_t at = 0; at < whole.size(); ++at) {
    for (const uint8_t flip : {0x01, 0x80}) {
      Bytes damaged = whole;
      damaged[at] ^= flip;
      write_file(path, damaged);
      const DataSetView seen = view_data_set(path);
      const std::string flipped = "byte " + std::to_string(at) + " ^ " + std::to_string(flip);
      expect_caught_or_harmless(seen, intact, flipped);
      caught_inputs += seen.verify_passes ? 0 : 1;
      ++inputs;
      bool repaired = false;
      try {
        repaired = kest::mkv::repair_archive(path).changed;
      } catch (const kest::Error&) {
      }
      if (repaired) {
        expect_caught_or_harmless(view_data_set(path), intact, flipped + ", repaired");
        ++repaired_inputs;
      }
    }
  }
  std::printf("data set of %zu bytes: %d inputs, %d with a failing verify, %d changed by a repair\n", whole.size(),
              inputs, caught_inputs, repaired_inputs);
}

// The same archive as a killed session leaves it (its Cues not written),
// each byte flipped, then repaired: what the repaired file gives is what
// the finished one gave, or a function fails, or kest_verify() fails a row.
// Regression: a flipped byte in the head of the last Cluster's CRC-32,
// Timecode or a block made the repair take that whole Cluster for one cut
// short, and cut its two intact frames off the file.
TEST_F(DamageSweep, EveryFlippedByteOfAnUnfinishedDataSetIsCaughtOrHarmlessAfterARepair) {
  const Bytes whole = write_data_set(file("data-set.mkv"), frames);
  const std::string path = scratch.empty() ? file("damaged.mkv") : scratch + "/damaged.mkv";
  write_file(path, whole);
  const DataSetView intact = view_data_set(path);
  const Bytes cues_id{0x1C, 0x53, 0xBB, 0x6B};
  const auto cues = std::find_end(whole.begin(), whole.end(), cues_id.begin(), cues_id.end());
  ASSERT_NE(cues, whole.end());
  const Bytes cut(whole.begin(), cues);
  write_file(path, cut);
  ASSERT_TRUE(kest::mkv::repair_archive(path).changed);
  ASSERT_TRUE(read_file(path) == whole);

  int repaired_inputs = 0;
  for (size_t at = 0; at < cut.size(); ++at) {
    for (const uint8_t flip : {0x01, 0x80}) {
      Bytes damaged = cut;
      damaged[at] ^= flip;
      write_file(path, damaged);
      try {
        if (!kest::mkv::repair_archive(path).changed) continue;
      } catch (const kest::Error&) {
        continue;
      }
      expect_caught_or_harmless(view_data_set(path), intact,
                                "byte " + std::to_string(at) + " ^ " + std::to_string(flip) + ", repaired");
      ++repaired_inputs;
      ++inputs;
    }
  }
  std::printf("unfinished data set of %zu bytes: %d inputs repaired\n", cut.size(), repaired_inputs);
}

}  // namespace

// The archive reader (archive/reader.h): one view of a file answers every
// question, whichever way its frames are found (the Cues or the scan) and
// over however many threads; frames come back as written, signed samples
// as their values; a damaged frame is blamed alone; an interrupt stops.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "archive/writer.h"
#include "error.h"
#include "archive/samples.h"
#include "ffv1/encoder.h"
#include "fixity/framemd5.h"
#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/layout.h"
#include "mkv/reader.h"
#include "mkv/tags.h"
#include "mkv/writer.h"
#include "test_support.h"

using kest::archive::ArchiveReader;
using kest::archive::FramesAsked;
using kest::test::Bytes;
using kest::test::read_file;
using kest::test::write_file;
namespace mkv = kest::mkv;
namespace ffv1 = kest::ffv1;
namespace fixity = kest::fixity;

namespace {

constexpr int32_t kWidth = 13;
constexpr int32_t kHeight = 7;
constexpr size_t kSamples = static_cast<size_t>(kWidth) * kHeight;
using Frame = std::vector<uint16_t>;

// Random frames: every sample differs, so that a frame in the wrong place,
// a transposed one or a missing offset shows.
std::vector<Frame> random_frames(int count, uint32_t seed) {
  std::mt19937 random(seed);
  std::vector<Frame> frames(static_cast<size_t>(count), Frame(kSamples));
  for (Frame& frame : frames) {
    for (uint16_t& sample : frame) sample = static_cast<uint16_t>(random());
  }
  return frames;
}

struct ArchiveSpec {
  double fps = 10;
  std::vector<mkv::SimpleTag> tags;
  bool attachment = false;
  bool second_attachment = false;
  std::vector<int64_t> timecodes;  // the frames' own, when not empty
  bool finish = true;
};

// The frames coded in a 2 x 2 grid of slices into an archive at `path`.
void write_archive(const std::string& path, const std::vector<Frame>& frames, const ArchiveSpec& spec) {
  ffv1::Encoder encoder(ffv1::Config{kWidth, kHeight, 2, 2, 1, 2});
  mkv::Writer writer;
  mkv::TrackInfo track;
  track.width = kWidth;
  track.height = kHeight;
  track.fps = spec.fps;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = mkv::vfw_codec_private("FFV1", kWidth, kHeight, 24, encoder.extradata());
  writer.open(path, track);
  if (spec.attachment) writer.add_attachment({"a.txt", "text/plain", Bytes{'a', 'b', 'c'}});
  if (spec.second_attachment) writer.add_attachment({"b.txt", "text/plain", Bytes{'d', 'e'}});
  if (!spec.tags.empty()) writer.set_tags(spec.tags);
  Bytes coded;
  for (size_t k = 0; k < frames.size(); ++k) {
    coded.clear();
    encoder.encode_frame(frames[k].data(), coded);
    if (spec.timecodes.empty()) {
      writer.write_frame(coded.data(), coded.size(), true);
    } else {
      writer.write_frame(coded.data(), coded.size(), true, spec.timecodes[k]);
    }
  }
  if (spec.finish) {
    writer.close();
  } else {
    writer.flush();
  }
}

const mkv::SimpleTag kSignedTag{mkv::kSampleOffsetTag, "32768", {}};

// What kest_read() gives for frame numbers `numbers` (0-based): each frame
// column by column, less `offset`.
std::vector<int32_t> expected_array(const std::vector<Frame>& frames, const std::vector<int>& numbers,
                                    int32_t offset) {
  std::vector<int32_t> out;
  for (const int k : numbers) {
    const Frame& frame = frames[static_cast<size_t>(k)];
    for (int32_t x = 0; x < kWidth; ++x) {
      for (int32_t y = 0; y < kHeight; ++y) out.push_back(frame[static_cast<size_t>(y) * kWidth + x] - offset);
    }
  }
  return out;
}

// The same frames as files hold them: row by row, a signed sample (less
// `offset`) as its two's complement.
std::vector<uint16_t> expected_rows(const std::vector<Frame>& frames, const std::vector<int>& numbers,
                                    int32_t offset) {
  std::vector<uint16_t> out;
  for (const int k : numbers) {
    for (const uint16_t sample : frames[static_cast<size_t>(k)]) out.push_back(static_cast<uint16_t>(sample - offset));
  }
  return out;
}

// 0 .. count - 1.
std::vector<int> first_numbers(int count) {
  std::vector<int> numbers(static_cast<size_t>(count));
  for (int k = 0; k < count; ++k) numbers[static_cast<size_t>(k)] = k;
  return numbers;
}

std::vector<int32_t> read_all(ArchiveReader& reader, const std::vector<int32_t>& numbers, int threads) {
  const FramesAsked asked{numbers.empty() ? nullptr : numbers.data(), static_cast<int64_t>(numbers.size())};
  std::vector<int32_t> out(static_cast<size_t>(reader.check_request(asked)) * kSamples, -1);
  reader.read_frames(asked, threads, out.data(), [](int64_t) { return true; });
  return out;
}

std::vector<uint16_t> read_rows(ArchiveReader& reader, const std::vector<int32_t>& numbers, int threads) {
  const FramesAsked asked{numbers.empty() ? nullptr : numbers.data(), static_cast<int64_t>(numbers.size())};
  std::vector<uint16_t> out(static_cast<size_t>(reader.check_request(asked)) * kSamples, 0xFFFF);
  reader.read_frames(asked, threads, kest::archive::FramesOut{nullptr, out.data()}, [](int64_t) { return true; });
  return out;
}

const kest::archive::KeepGoing kAlways = [](int64_t) { return true; };

// Appends `element` to the Segment of the finished archive at `path`, past
// its Cues, where no SeekHead entry points; the Segment's size grows by it.
void append_to_segment(const std::string& path, const Bytes& element) {
  Bytes bytes = read_file(path);
  mkv::FileReader file(path);
  const mkv::ArchiveLayout layout = mkv::scan_archive(file);
  ASSERT_EQ(layout.segment.size_width, 8);
  Bytes size;
  mkv::append_vint(size, layout.segment.size + element.size(), 8);
  std::copy(size.begin(), size.end(), bytes.begin() + layout.segment.position + 4);
  bytes.insert(bytes.end(), element.begin(), element.end());
  write_file(path, bytes);
}

Bytes attachments_element(const std::string& name, const Bytes& data) {
  Bytes attached;
  mkv::append_string_element(attached, mkv::ids::kFileName, name);
  mkv::append_string_element(attached, mkv::ids::kFileMimeType, "text/plain");
  mkv::append_element(attached, mkv::ids::kFileData, data);
  mkv::append_uint_element(attached, mkv::ids::kFileUid, 7);
  Bytes list;
  mkv::append_element(list, mkv::ids::kAttachedFile, attached);
  Bytes element;
  mkv::append_element(element, mkv::ids::kAttachments, list);
  return element;
}

class ArchiveReaderTest : public kest::test::TempDirTest {};

// Every way of reading (the whole file scanned or frames found by the Cues,
// in order or side by side over threads) gives the frames written, as R's
// arrays and as rows.
TEST_F(ArchiveReaderTest, EveryWayOfReadingGivesTheFramesWritten) {
  const std::vector<Frame> frames = random_frames(7, 3);
  const std::string plain = file("plain.mkv");
  const std::string signed_path = file("signed.mkv");
  write_archive(plain, frames, ArchiveSpec{});
  ArchiveSpec signed_spec;
  signed_spec.tags = {kSignedTag};
  write_archive(signed_path, frames, signed_spec);
  const std::vector<int> all = first_numbers(7);
  const std::vector<int32_t> some = {6, 1, 1, 4, 7, 7, 2};  // 1-based, repeats and out of order
  const std::vector<int> some_index = {5, 0, 0, 3, 6, 6, 1};
  for (const bool is_signed : {false, true}) {
    for (const bool by_number : {false, true}) {
      for (int threads = 1; threads <= 4; ++threads) {
        SCOPED_TRACE(std::string(is_signed ? "signed" : "unsigned") + (by_number ? ", by number, " : ", all, ") +
                     std::to_string(threads) + " threads");
        ArchiveReader reader(is_signed ? signed_path : plain,
                             by_number ? ArchiveReader::Finding::cues : ArchiveReader::Finding::scan);
        EXPECT_EQ(reader.sample_offset(), is_signed ? kest::archive::kSignedOffset : 0u);
        const std::vector<int32_t> got = read_all(reader, by_number ? some : std::vector<int32_t>(), threads);
        EXPECT_EQ(got, expected_array(frames, by_number ? some_index : all, is_signed ? 32768 : 0));
        EXPECT_EQ(read_rows(reader, by_number ? some : std::vector<int32_t>(), threads),
                  expected_rows(frames, by_number ? some_index : all, is_signed ? 32768 : 0));
        std::vector<int64_t> times;
        for (const int k : by_number ? some_index : all) times.push_back(100 * k);
        EXPECT_EQ(reader.frame_timecodes(FramesAsked{by_number ? some.data() : nullptr, 7}), times);
      }
    }
  }
}

// A Cluster that does not hold what the Cues say sends the reader to the
// scan while the lanes decode: the frames are still the ones asked for.
TEST_F(ArchiveReaderTest, CuesThatMisleadMidReadGiveWayToTheScanOverThreads) {
  const std::vector<Frame> frames = random_frames(25, 17);
  const std::string path = file("misleading.mkv");
  write_archive(path, frames, ArchiveSpec{});  // Clusters of frames 1-10, 11-20 and 21-25
  Bytes bytes = read_file(path);
  {
    mkv::FileReader file(path);
    const mkv::Archive archive = mkv::read_archive(file);
    const size_t flags = static_cast<size_t>(archive.frames[2].frame_position) - 1;
    ASSERT_EQ(bytes[flags], 0x80);
    bytes[flags] = 0x00;  // frame 3's block is no keyframe by its flag, which the Cues path refuses
  }
  write_file(path, bytes);
  const std::vector<int32_t> numbers = {25, 24, 3, 1, 12};
  for (int threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    ArchiveReader reader(path, ArchiveReader::Finding::cues);
    ASSERT_TRUE(reader.archive().frames.empty());
    EXPECT_EQ(read_all(reader, numbers, threads), expected_array(frames, {24, 23, 2, 0, 11}, 0));
    EXPECT_FALSE(reader.archive().frames.empty());
  }
}

// Regression: a Tags element that the SeekHead did not list was seen by
// kest_info() and the scan, not by the Cues path, so one file read as
// signed samples one way and unsigned the other. Attached files there were
// not listed either.
TEST_F(ArchiveReaderTest, TagsAndAttachmentsAfterTheClustersCountForEveryRead) {
  const std::vector<Frame> frames = random_frames(25, 5);
  const std::string path = file("moved.mkv");
  write_archive(path, frames, ArchiveSpec{});
  Bytes tags;
  mkv::append_tags(tags, {kSignedTag, {"units", "mm", {{mkv::kTypeTag, "character", {}}}}});
  append_to_segment(path, tags);
  append_to_segment(path, attachments_element("late.txt", Bytes{'x', 'y'}));

  for (const ArchiveReader::Finding finding : {ArchiveReader::Finding::scan, ArchiveReader::Finding::cues}) {
    SCOPED_TRACE(finding == ArchiveReader::Finding::cues ? "through the Cues" : "by the scan");
    ArchiveReader reader(path, finding);
    // The Cues path reads no Cluster before a frame is asked for.
    EXPECT_EQ(reader.archive().frames.empty(), finding == ArchiveReader::Finding::cues);
    EXPECT_EQ(reader.sample_offset(), kest::archive::kSignedOffset);
    const std::vector<kest::archive::TagRow> rows = reader.tag_rows();
    ASSERT_EQ(rows.size(), 3u);
    EXPECT_EQ(rows[0].name, mkv::kSampleOffsetTag);
    EXPECT_EQ(rows[1].value, "mm");
    EXPECT_EQ(rows[2].name, mkv::kTypeTag);
    EXPECT_EQ(rows[2].parent, 2);
    ASSERT_EQ(reader.attachments().size(), 1u);
    const mkv::AttachedFileInfo& late = reader.attachment("late.txt");
    Bytes data(late.size);
    reader.read_attachment(late, data.data());
    EXPECT_EQ(data, (Bytes{'x', 'y'}));
    const std::vector<int32_t> numbers = {25, 1};
    EXPECT_EQ(read_all(reader, finding == ArchiveReader::Finding::cues ? numbers : std::vector<int32_t>(), 1),
              expected_array(frames, finding == ArchiveReader::Finding::cues ? std::vector<int>{24, 0} : first_numbers(25),
                             32768));
  }
}

// Regression: kest_framemd5() took the rate of a DefaultDuration cut short
// (24 fps as 41666666 ns) as 24.0000004 while kest_info() said 24.
TEST_F(ArchiveReaderTest, ACutDefaultDurationGivesTheWritersRateToEveryFunction) {
  const std::string path = file("24fps.mkv");
  ArchiveSpec spec;
  spec.fps = 24;
  write_archive(path, random_frames(3, 7), spec);
  Bytes bytes = read_file(path);
  const Bytes rounded = {0x23, 0xE3, 0x83, 0x84, 0x02, 0x7B, 0xC8, 0x6B};  // DefaultDuration 41666667
  const auto at = std::search(bytes.begin(), bytes.end(), rounded.begin(), rounded.end());
  ASSERT_NE(at, bytes.end());
  at[7] = 0x6A;  // 41666666
  write_file(path, bytes);
  for (const ArchiveReader::Finding finding : {ArchiveReader::Finding::scan, ArchiveReader::Finding::cues}) {
    ArchiveReader reader(path, finding);
    ASSERT_EQ(reader.archive().video.default_duration, 41666666u);
    EXPECT_EQ(reader.fps(), 24);
    EXPECT_EQ(reader.info().fps, 24);
    const fixity::Fraction rate = fixity::rate_fraction(reader.fps());
    EXPECT_EQ(rate.num, 24);
    EXPECT_EQ(rate.den, 1);
  }
}

TEST_F(ArchiveReaderTest, AnAttachedFileNotThereIsAnArgumentError) {
  struct Case {
    bool attachment;
    const char* message;
  };
  const Case cases[] = {{true, "no attached file is named \"nope\" (attached: \"a.txt\")"},
                        {false, "no attached file is named \"nope\" (the file has none)"}};
  for (const Case& c : cases) {
    const std::string path = file(c.attachment ? "with.mkv" : "without.mkv");
    ArchiveSpec spec;
    spec.attachment = c.attachment;
    write_archive(path, random_frames(1, 1), spec);
    ArchiveReader reader(path, ArchiveReader::Finding::cues);
    EXPECT_EQ(kest::test::failure_of([&] { reader.attachment("nope"); }), c.message);
    EXPECT_EQ(kest::test::failure_kind([&] { reader.attachment("nope"); }), kest::ErrorKind::argument);
  }
}

TEST_F(ArchiveReaderTest, InfoTellsWhatTheFileHolds) {
  const std::string finished = file("finished.mkv");
  const std::string unfinished = file("unfinished.mkv");
  write_archive(finished, random_frames(12, 2), ArchiveSpec{});
  ArchiveSpec open_spec;
  open_spec.finish = false;
  write_archive(unfinished, random_frames(12, 2), open_spec);
  for (const bool finish : {true, false}) {
    ArchiveReader reader(finish ? finished : unfinished, ArchiveReader::Finding::scan);
    const kest::archive::ArchiveInfo info = reader.info();
    EXPECT_EQ(info.width, kWidth);
    EXPECT_EQ(info.height, kHeight);
    EXPECT_EQ(info.fps, 10);
    EXPECT_EQ(info.frames, 12);
    EXPECT_DOUBLE_EQ(info.duration, 1.2);
    EXPECT_EQ(info.h_slices, 2);
    EXPECT_EQ(info.v_slices, 2);
    EXPECT_EQ(info.context_model, 1);
    EXPECT_EQ(info.coder_type, 2);
    EXPECT_EQ(info.codec_id, "V_MS/VFW/FOURCC");
    EXPECT_EQ(info.complete, finish);
    EXPECT_EQ(info.notes.size(), finish ? 0u : 1u);
    std::vector<int64_t> expected_times;
    for (int64_t k = 0; k < 12; ++k) expected_times.push_back(k * 100);
    EXPECT_EQ(reader.timecodes(), expected_times);
  }
}

// The manifest text of `frames` as the writer would make it, with frame
// `wrong`'s digest another's and a line for a frame past them.
std::string manifest_text(const std::vector<Frame>& frames, int wrong) {
  fixity::StreamInfo stream;
  stream.width = kWidth;
  stream.height = kHeight;
  stream.fps = 10;
  std::string text = fixity::header(stream);
  fixity::FrameHasher hasher;
  for (size_t k = 0; k < frames.size(); ++k) {
    const Frame& hashed = frames[static_cast<int>(k) == wrong ? (k + 1) % frames.size() : k];
    text += fixity::data_line(static_cast<int64_t>(k), 2 * kSamples, hasher.gray16le(hashed.data(), kSamples));
  }
  text += fixity::data_line(99, 2 * kSamples, hasher.gray16le(frames[0].data(), kSamples));
  return text + "not a line\n";
}

// Flips a byte inside the first slice of frame `k` (0-based) of the archive.
void damage_frame(const std::string& path, int k) {
  Bytes bytes = read_file(path);
  mkv::FileReader file(path);
  const mkv::Archive archive = mkv::read_archive(file);
  bytes[static_cast<size_t>(archive.frames[static_cast<size_t>(k)].frame_position) + 3] ^= 0x10;
  write_file(path, bytes);
}

TEST_F(ArchiveReaderTest, VerifyBlamesEachFaultOnItsFrameAloneOverThreads) {
  const std::vector<Frame> frames = random_frames(9, 11);
  const std::string path = file("damaged.mkv");
  write_archive(path, frames, ArchiveSpec{});
  damage_frame(path, 4);
  write_file(path + ".framemd5", kest::test::text(manifest_text(frames, 6)));
  std::vector<std::string> first_problems;
  for (int threads = 1; threads <= 4; ++threads) {
    for (const bool decode : {false, true}) {
      SCOPED_TRACE(std::to_string(threads) + " threads" + (decode ? ", decoding" : ""));
      fixity::FrameCheck check;
      check.compare_with(path + ".framemd5");
      ArchiveReader reader(path, ArchiveReader::Finding::scan);
      const kest::archive::VerifyReport report = reader.verify(decode ? &check : nullptr, 2, threads, kAlways);
      ASSERT_EQ(report.frames.size(), frames.size());
      for (size_t k = 0; k < frames.size(); ++k) {
        const kest::archive::VerifyReport::Frame& frame = report.frames[k];
        SCOPED_TRACE("frame " + std::to_string(k + 1));
        if (k == 4) {
          EXPECT_NE(frame.problem.find("CRC mismatch"), std::string::npos) << frame.problem;
        } else if (decode && k == 6) {
          EXPECT_EQ(frame.problem, "MD5 mismatch");
        } else {
          EXPECT_EQ(frame.problem, "");
        }
        EXPECT_EQ(frame.hashed, decode && k >= 2 && k != 4);
        if (frame.hashed) {
          fixity::FrameHasher hasher;
          EXPECT_EQ(frame.md5, fixity::hex(hasher.gray16le(frames[k].data(), kSamples)));
        }
      }
      EXPECT_EQ(report.beyond, decode ? std::vector<int64_t>{99} : std::vector<int64_t>());
      ASSERT_EQ(report.unreadable.size(), decode ? 1u : 0u);
      if (decode) {
        EXPECT_EQ(report.unreadable[0].rfind("manifest line 21: ", 0), 0u) << report.unreadable[0];
      }
      EXPECT_TRUE(report.findings.empty());
    }
  }
}

TEST_F(ArchiveReaderTest, StopsWhenToldOverThreads) {
  const std::string path = file("stop.mkv");
  write_archive(path, random_frames(10, 13), ArchiveSpec{});
  for (int threads = 1; threads <= 4; ++threads) {
    SCOPED_TRACE(std::to_string(threads) + " threads");
    int64_t told = 0;
    const kest::archive::KeepGoing stop_at_three = [&](int64_t done) {
      told = done;
      return done < 3;
    };
    ArchiveReader reader(path, ArchiveReader::Finding::scan);
    std::vector<int32_t> out(10 * kSamples);
    const FramesAsked all{nullptr, 0};
    EXPECT_EQ(kest::test::failure_kind([&] { reader.read_frames(all, threads, out.data(), stop_at_three); }),
              kest::ErrorKind::interrupted);
    EXPECT_EQ(told, 3);
    fixity::FrameCheck check;
    told = 0;
    EXPECT_EQ(kest::test::failure_kind([&] { reader.verify(&check, 0, threads, stop_at_three); }),
              kest::ErrorKind::interrupted);
    EXPECT_EQ(told, 3);
  }
}

}  // namespace

namespace {

// The first byte of `text` in `bytes`.
size_t find_text(const Bytes& bytes, const std::string& text) {
  const auto at = std::search(bytes.begin(), bytes.end(), text.begin(), text.end());
  EXPECT_NE(at, bytes.end()) << text;
  return static_cast<size_t>(at - bytes.begin());
}

// Sets the CRC-32 element first in the master whose payload begins at
// `payload` and ends at `end` to the CRC of the bytes after it, as one who
// changes a file on purpose would.
void fix_crc(Bytes& bytes, size_t payload, size_t end) {
  ASSERT_EQ(bytes[payload], 0xBF);
  const uint32_t crc = mkv::element_crc32(bytes.data() + payload + 6, end - payload - 6);
  for (int i = 0; i < 4; ++i) bytes[payload + 2 + static_cast<size_t>(i)] = static_cast<uint8_t>(crc >> (8 * i));
}

// A time-lapse archive with everything a data set adds: tags (signed
// samples, times of their own, a unit), two attached files, and frames
// that share their times.
const std::vector<int64_t> kLapse = {0, 0, 30000, 30000, 60000, 60000};

std::string write_data_set(const std::string& path, const std::vector<Frame>& frames) {
  ArchiveSpec spec;
  spec.fps = 1.0 / 30;
  spec.tags = {kSignedTag, {mkv::kFrameTimesTag, "own", {}}, {"units", "mm", {}}};
  spec.attachment = true;
  spec.second_attachment = true;
  spec.timecodes = kLapse;
  write_archive(path, frames, spec);
  return path;
}

// What the functions of a reader do with the file at `path`: "" where they
// give a result, else the damaged error's message.
struct Answers {
  std::string frames, times, info, attachments, verify;
};

Answers ask(const std::string& path, ArchiveReader::Finding finding) {
  Answers answers;
  ArchiveReader reader(path, finding);
  const auto caught = [](auto&& body) -> std::string {
    try {
      body();
    } catch (const kest::Error& e) {
      EXPECT_EQ(e.kind(), kest::ErrorKind::damaged) << e.what();
      return e.what();
    }
    return "";
  };
  const std::vector<int32_t> numbers = {3, 1};
  answers.frames = caught([&] { read_all(reader, numbers, 1); });
  answers.times = caught([&] { reader.frame_timecodes(FramesAsked{numbers.data(), 2}); });
  answers.info = caught([&] { reader.info(); });
  answers.attachments = caught([&] {
    for (const mkv::AttachedFileInfo& attached : reader.attachments()) reader.attachment(attached.name);
  });
  for (const std::string& finding : reader.verify(nullptr, 0, 1, kAlways).findings) answers.verify += finding + "\n";
  return answers;
}

}  // namespace

TEST_F(ArchiveReaderTest, ADataSetIsReadAsWrittenFromItsCheckedElements) {
  const std::vector<Frame> frames = random_frames(6, 8);
  const std::string path = write_data_set(file("lapse.mkv"), frames);
  for (const ArchiveReader::Finding finding : {ArchiveReader::Finding::scan, ArchiveReader::Finding::cues}) {
    const Answers answers = ask(path, finding);
    EXPECT_EQ(answers.frames + answers.times + answers.info + answers.attachments + answers.verify, "");
    ArchiveReader reader(path, finding);
    EXPECT_TRUE(reader.archive().checksummed);
    EXPECT_EQ(reader.sample_offset(), kest::archive::kSignedOffset);
    const std::vector<int32_t> numbers = {4, 3};
    EXPECT_EQ(read_all(reader, numbers, 1), expected_array(frames, {3, 2}, 32768));
    EXPECT_EQ(reader.frame_timecodes(FramesAsked{numbers.data(), 2}), (std::vector<int64_t>{30000, 30000}));
    EXPECT_EQ(reader.timecodes(), kLapse);
  }
}

// Each change to what the file says beside its frames stops the functions
// that depend on it with a damaged error naming it, and verify reports it;
// the others go on.
TEST_F(ArchiveReaderTest, AChangedByteBesideTheFramesStopsWhatDependsOnIt) {
  const std::vector<Frame> frames = random_frames(6, 9);
  const Bytes intact = read_file(write_data_set(file("intact.mkv"), frames));
  mkv::FileReader intact_file(file("intact.mkv"));
  const mkv::Archive layout = mkv::read_archive(intact_file);
  const auto child = [&](uint32_t id) {
    for (const mkv::SegmentChild& c : layout.layout.children) {
      if (c.head.id == id) return c;
    }
    ADD_FAILURE() << std::hex << id;
    return mkv::SegmentChild();
  };
  const mkv::SegmentChild tags = child(mkv::ids::kTags);
  const size_t tags_payload = static_cast<size_t>(tags.head.data_position);
  const size_t tags_end = static_cast<size_t>(tags.head.data_end());
  enum Stops { header = 1, tag = 2, attached = 4, timed = 8 };
  const struct {
    const char* what;
    std::function<void(Bytes&)> change;
    int stops;
    const char* message;
  } cases[] = {
      // Regression: one byte of the tag's name made frames be numbered by
      // the rate, and kest_read(frames = 3) gave frame 2.
      {"a byte of the KEST_FRAME_TIMES tag's name", [&](Bytes& b) { b[find_text(b, "KEST_FRAME_TIMES") + 6] ^= 1; },
       tag, "the Tags element at byte"},
      // Regression: "32768" made "32769" shifted every sample.
      {"the offset changed, its CRC made right",
       [&](Bytes& b) {
         b[find_text(b, "32768") + 4] = '9';
         fix_crc(b, tags_payload, tags_end);
       },
       tag, "KEST_SAMPLE_OFFSET gives \"32769\""},
      {"the Tags' ID", [&](Bytes& b) { b[static_cast<size_t>(tags.head.position)] ^= 0x01; }, tag,
       "the SeekHead puts the Tags element at"},
      {"the Tags' CRC-32 element's ID", [&](Bytes& b) { b[tags_payload] ^= 0x02; }, tag, "carries no CRC-32"},
      {"an attached file's data", [&](Bytes& b) { b[find_text(b, "de") + 1] ^= 0x20; }, attached,
       "the Attachments element at byte"},
      {"Info's MuxingApp", [&](Bytes& b) { b[find_text(b, "KEST")] = 'k'; }, header | tag | attached,
       "the Info element at byte"},
      {"a SeekPosition",
       [&](Bytes& b) { b[static_cast<size_t>(child(mkv::ids::kSeekHead).head.data_position) + 6 + 20] ^= 0x01; },
       header | tag | attached, "the SeekHead element at byte"},
      {"a block's time", [&](Bytes& b) { b[static_cast<size_t>(layout.frames[3].frame_position) - 2] ^= 0x01; },
       timed, "fails its CRC-32 check: the times of its frames cannot be trusted"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = intact;
    c.change(bytes);
    ASSERT_NE(bytes, intact);
    const std::string path = file("changed.mkv");
    write_file(path, bytes);
    for (const ArchiveReader::Finding finding : {ArchiveReader::Finding::scan, ArchiveReader::Finding::cues}) {
      const Answers answers = ask(path, finding);
      EXPECT_NE(answers.verify.find(c.message), std::string::npos) << answers.verify;
      const auto stopped = [&](const std::string& message, bool stops) {
        if (stops) {
          EXPECT_NE(message.find(c.message), std::string::npos) << message;
        } else {
          EXPECT_EQ(message, "");
        }
      };
      stopped(answers.frames, (c.stops & (header | tag)) != 0);
      stopped(answers.info, (c.stops & (header | tag | attached)) != 0);
      stopped(answers.attachments, (c.stops & (header | attached)) != 0);
      if (c.stops & timed) stopped(answers.times, true);
    }
  }
}

// A second Tags element, or an offset that is neither 0 nor 32768, is
// damage in any file: which samples are meant cannot be told.
TEST_F(ArchiveReaderTest, OffsetsThatDisagreeOrAreNoneOfTheTwoAreDamage) {
  const std::vector<Frame> frames = random_frames(3, 10);
  const struct {
    const char* what;
    std::vector<mkv::SimpleTag> written;  // by the writer, checked
    std::vector<mkv::SimpleTag> appended;  // a second Tags element, unchecked
    const char* message;
  } cases[] = {
      {"two offsets that disagree", {kSignedTag, {mkv::kSampleOffsetTag, "0", {}}}, {}, "disagree"},
      {"an offset of 1", {{mkv::kSampleOffsetTag, "1", {}}}, {}, "gives \"1\""},
      {"a second Tags element saying 0", {kSignedTag}, {{mkv::kSampleOffsetTag, "0", {}}}, "holds 2 Tags elements"},
      {"appended to a plain archive", {}, {{mkv::kSampleOffsetTag, "32767", {}}}, "gives \"32767\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    ArchiveSpec spec;
    spec.tags = c.written;
    const std::string path = file("offset.mkv");
    write_archive(path, frames, spec);
    if (!c.appended.empty()) {
      Bytes element;
      mkv::append_tags(element, c.appended);
      append_to_segment(path, element);
    }
    const Answers answers = ask(path, ArchiveReader::Finding::scan);
    EXPECT_NE(answers.frames.find(c.message), std::string::npos) << answers.frames;
    EXPECT_NE(answers.verify.find(c.message), std::string::npos) << answers.verify;
  }
}

namespace {

// Samples 0 .. n - 1 of an R integer array of `frames` frames.
std::vector<int32_t> counting_array(int frames) {
  std::vector<int32_t> values(kSamples * static_cast<size_t>(frames));
  for (size_t k = 0; k < values.size(); ++k) values[k] = static_cast<int32_t>(k * 37 % 65536);
  return values;
}

// An archive of 3 frames through the archive writer with a manifest, with
// tags, two attached files and a date when `data_set`, at times of their
// own when `timed`.
std::string write_with_manifest(const std::string& path, bool data_set, bool timed = false) {
  const std::vector<int32_t> values = counting_array(3);
  const double own_times[] = {0, 0, 1700};
  kest::archive::ArchiveWriter writer(path, ffv1::Config{kWidth, kHeight, 1, 1, 0, 2}, 5);
  if (data_set) {
    writer.add_attachment({"a.txt", "text/plain", Bytes{'a', 'b', 'c'}});
    writer.add_attachment({"b.txt", "text/plain", Bytes{'d', 'e'}});
    std::vector<mkv::SimpleTag> tags = {{"units", "mm", {{mkv::kTypeTag, "character", {}}}}};
    if (timed) tags.push_back({mkv::kFrameTimesTag, "own", {}});
    writer.set_tags(tags);
    writer.set_date_utc(123456789);
  }
  writer.start_manifest(path + ".framemd5", "KEST test");
  kest::archive::ArrayFrames frames;
  frames.integers = values.data();
  writer.write(frames, timed ? own_times : nullptr, 3, kest::archive::BadSampleRule::whole_batch, {});
  writer.close();
  return path;
}

std::string verify_findings(const std::string& path) {
  fixity::FrameCheck check;
  check.compare_with(path + ".framemd5");
  ArchiveReader reader(path, ArchiveReader::Finding::scan);
  std::string out;
  for (const std::string& finding : reader.verify(&check, 0, 1, kAlways).findings) out += finding + "\n";
  return out;
}

}  // namespace

// The manifest proves what the file holds beside its frames end to end: a
// change that leaves every CRC-32 right (made right again, or an element
// hidden from the reader with the SeekHead made to agree) is found by
// verify with the manifest. A plain archive's manifest has no such line.
TEST_F(ArchiveReaderTest, TheManifestProvesTheTagsAttachedFilesAndDate) {
  const std::string plain = write_with_manifest(file("plain.mkv"), false);
  const Bytes plain_manifest = read_file(plain + ".framemd5");
  EXPECT_EQ(std::string(plain_manifest.begin(), plain_manifest.end()).find("#data set"), std::string::npos);
  EXPECT_EQ(verify_findings(plain), "");

  const std::string path = write_with_manifest(file("data-set.mkv"), true);
  EXPECT_EQ(verify_findings(path), "");
  const Bytes intact = read_file(path);
  mkv::FileReader intact_file(path);
  const mkv::Archive layout = mkv::read_archive(intact_file);
  ASSERT_TRUE(layout.checksummed);
  const auto child = [&](uint32_t id) {
    for (const mkv::SegmentChild& c : layout.layout.children) {
      if (c.head.id == id) return c;
    }
    ADD_FAILURE() << std::hex << id;
    return mkv::SegmentChild();
  };
  const auto fix = [&](Bytes& b, uint32_t id) {
    const mkv::SegmentChild c = child(id);
    fix_crc(b, static_cast<size_t>(c.head.data_position), static_cast<size_t>(c.head.data_end()));
  };
  const struct {
    const char* what;
    std::function<void(Bytes&)> change;
  } cases[] = {
      {"a tag's value, its CRC made right",
       [&](Bytes& b) {
         b[find_text(b, "mm")] = 'c';
         fix(b, mkv::ids::kTags);
       }},
      {"an attached file's data, its CRC made right",
       [&](Bytes& b) {
         b[find_text(b, "abc") + 1] = 'x';
         fix(b, mkv::ids::kAttachments);
       }},
      {"the Tags hidden under another ID, the SeekHead made to agree",
       [&](Bytes& b) {
         const size_t tags = static_cast<size_t>(child(mkv::ids::kTags).head.position);
         const size_t seek_head = static_cast<size_t>(child(mkv::ids::kSeekHead).head.data_position);
         const Bytes tags_id = {0x12, 0x54, 0xC3, 0x67};
         const auto seek_id = std::search(b.begin() + static_cast<int64_t>(seek_head), b.end(), tags_id.begin(),
                                          tags_id.end());
         ASSERT_EQ(b[tags + 3], 0x67);
         b[tags + 3] = 0x68;
         seek_id[3] = 0x68;
         fix(b, mkv::ids::kSeekHead);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes bytes = intact;
    c.change(bytes);
    ASSERT_NE(bytes, intact);
    write_file(path, bytes);
    // Every CRC-32 holds: only the manifest can tell.
    EXPECT_EQ(ArchiveReader(path, ArchiveReader::Finding::scan).header_faults(), std::vector<std::string>());
    EXPECT_NE(verify_findings(path).find("the tags, attached files or date differ from those the manifest records"),
              std::string::npos)
        << verify_findings(path);
  }
}

// The manifest of frames at times of their own ends with the chained MD5 of
// their times: a block's time changed, its Cluster's CRC-32 made right, is
// found by verify with the manifest alone.
TEST_F(ArchiveReaderTest, TheManifestProvesTheFramesTimes) {
  const std::string path = write_with_manifest(file("timed.mkv"), true, true);
  const Bytes manifest = read_file(path + ".framemd5");
  const std::string text(manifest.begin(), manifest.end());
  EXPECT_NE(text.find("\n#frame times md5: "), std::string::npos) << text;
  EXPECT_EQ(verify_findings(path), "");
  Bytes bytes = read_file(path);
  {
    mkv::FileReader file(path);
    const mkv::Archive archive = mkv::read_archive(file);
    ASSERT_EQ(archive.frames.size(), 3u);
    ASSERT_EQ(archive.frames[1].timecode, 0);
    bytes[static_cast<size_t>(archive.frames[1].frame_position) - 2] = 5;  // the second frame at 5 ms
    const mkv::ClusterInfo& cluster = archive.layout.clusters[archive.frames[1].cluster];
    fix_crc(bytes, static_cast<size_t>(cluster.data_position()), static_cast<size_t>(cluster.end));
  }
  write_file(path, bytes);
  ArchiveReader reader(path, ArchiveReader::Finding::scan);
  EXPECT_EQ(reader.timecodes(), (std::vector<int64_t>{0, 5, 1700}));  // every CRC-32 holds
  EXPECT_NE(verify_findings(path).find("the times of the 3 frames found differ from those the manifest records"),
            std::string::npos)
      << verify_findings(path);
}

// Regression: with the Tags and their SeekHead entry made Void elements
// (the SeekHead's CRC-32 made right: every check of the header holds), an
// archive of frames at times of their own lost its KEST_FRAME_TIMES tag,
// and its frames were numbered by the rate. Its Clusters' CRC-32s still
// say that the frames lie at times of their own: they are counted, and the
// missing tag is damage.
TEST_F(ArchiveReaderTest, FramesAtTheirOwnTimesAreCountedWithoutTheirTag) {
  const std::vector<Frame> frames = random_frames(6, 11);
  const std::string path = write_data_set(file("hidden.mkv"), frames);
  Bytes bytes = read_file(path);
  {
    mkv::FileReader file(path);
    const mkv::Archive layout = mkv::read_archive(file);
    size_t tags = 0, seek_head = 0, seek_end = 0;
    for (const mkv::SegmentChild& c : layout.layout.children) {
      if (c.head.id == mkv::ids::kTags) tags = static_cast<size_t>(c.head.position);
      if (c.head.id == mkv::ids::kSeekHead) {
        seek_head = static_cast<size_t>(c.head.data_position);
        seek_end = static_cast<size_t>(c.head.data_end());
      }
    }
    // The Tags' ID and 1-byte size become a Void's ID and 4-byte size.
    ASSERT_EQ(bytes[tags + 4] & 0x80, 0x80);
    const uint8_t size = bytes[tags + 4] & 0x7F;
    const Bytes as_void = {0xEC, 0x10, 0x00, 0x00, size};
    std::copy(as_void.begin(), as_void.end(), bytes.begin() + static_cast<int64_t>(tags));
    // The Seek entry of the Tags (ID 4D BB, size 0x92) becomes a Void of 18 bytes.
    const Bytes tags_seek = {0x4D, 0xBB, 0x92, 0x53, 0xAB, 0x84, 0x12, 0x54, 0xC3, 0x67};
    const auto seek = std::search(bytes.begin() + static_cast<int64_t>(seek_head),
                                  bytes.begin() + static_cast<int64_t>(seek_end), tags_seek.begin(), tags_seek.end());
    ASSERT_NE(seek, bytes.begin() + static_cast<int64_t>(seek_end));
    seek[0] = 0xEC;
    seek[1] = 0x40;
    seek[2] = 0x12;
    fix_crc(bytes, seek_head, seek_end);
  }
  write_file(path, bytes);
  for (const ArchiveReader::Finding finding : {ArchiveReader::Finding::scan, ArchiveReader::Finding::cues}) {
    SCOPED_TRACE(finding == ArchiveReader::Finding::cues ? "through the Cues" : "by the scan");
    {
      ArchiveReader reader(path, finding);
      EXPECT_TRUE(reader.tag_rows().empty());
    }
    ArchiveReader reader(path, finding);
    for (const int32_t number : {2, 3, 4, 6}) {
      const std::vector<int32_t> one = {number};
      try {
        // Without the tag the samples are not taken as signed.
        EXPECT_EQ(read_all(reader, one, 1), expected_array(frames, {number - 1}, 0)) << "frame " << number;
      } catch (const kest::Error& e) {
        EXPECT_EQ(e.kind(), kest::ErrorKind::damaged) << e.what();
      }
    }
    const std::string verify = ask(path, finding).verify;
    EXPECT_NE(verify.find("KEST_FRAME_TIMES"), std::string::npos) << verify;
  }
}

#include "fixity/framemd5.h"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"

namespace {

using kest::fixity::Digest;
using kest::fixity::FrameHasher;
using kest::fixity::Manifest;
using kest::fixity::StreamInfo;
using kest::test::failure_of;
using kest::test::read_file;

std::string md5_of_text(FrameHasher& hasher, const std::string& text) {
  return kest::fixity::hex(hasher.bytes(text.data(), text.size()));
}

std::string as_text(const kest::test::Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Digest digest_of(FrameHasher& hasher, const std::vector<uint16_t>& samples) {
  return hasher.gray16le(samples.data(), samples.size());
}

// Known values from RFC 1321's test suite.
TEST(FrameHasher, KnownValues) {
  FrameHasher hasher;
  EXPECT_EQ(md5_of_text(hasher, ""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(md5_of_text(hasher, "abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_EQ(md5_of_text(hasher, "abcdefghijklmnopqrstuvwxyz"), "c3fcd3d76192e4007dfb496cca67e13b");
  EXPECT_EQ(md5_of_text(hasher,
                        "12345678901234567890123456789012345678901234567890123456789012345678901234567890"),
            "57edf4a22be3c955ac49da2e2107b67a");
}

// Samples are hashed as gray16le bytes, low byte first: the bytes written
// out one by one hash the same, in both of the hasher's byte orders, for
// frames shorter and longer than the swap buffer.
TEST(FrameHasher, HashesSamplesAsLittleEndianBytes) {
  FrameHasher hasher;
  const std::vector<uint16_t> known = {0, 1, 255, 256, 65535, 32768, 4660};
  EXPECT_EQ(kest::fixity::hex(digest_of(hasher, known)), "597ef554746fa60f2df7a3521cdc25fe");

  std::mt19937 random(7);
  for (size_t count : {size_t{0}, size_t{1}, size_t{4095}, size_t{4096}, size_t{4097}, size_t{10000}}) {
    std::vector<uint16_t> samples(count);
    for (uint16_t& sample : samples) sample = static_cast<uint16_t>(random());
    std::string bytes;
    for (uint16_t sample : samples) {
      bytes += static_cast<char>(sample & 0xFF);
      bytes += static_cast<char>(sample >> 8);
    }
    const std::string expected = md5_of_text(hasher, bytes);
    EXPECT_EQ(kest::fixity::hex(digest_of(hasher, samples)), expected) << count;
    // The big-endian path given the samples as a big-endian machine holds
    // them.
    std::vector<uint16_t> swapped(samples);
    for (uint16_t& sample : swapped) sample = static_cast<uint16_t>((sample >> 8) | (sample << 8));
    EXPECT_EQ(kest::fixity::hex(hasher.gray16le_swapped(swapped.data(), swapped.size())), expected) << count;
  }
}

TEST(RateFraction, GivesTheFractionRWouldDivide) {
  struct Case {
    double fps;
    int64_t num, den;
  };
  const Case cases[] = {
      {25, 25, 1},           {30000.0 / 1001, 30000, 1001}, {24000.0 / 1001, 24000, 1001},
      {0.5, 1, 2},           {29.97, 2997, 100},            {23.976, 2997, 125},
      {12.5, 25, 2},         {1.0 / 3, 1, 3},               {1000, 1000, 1},
      {1e-9, 1, 1000000000}, {1e9, 1000000000, 1},          {7.3, 73, 10},
  };
  for (const Case& c : cases) {
    const kest::fixity::Fraction rate = kest::fixity::rate_fraction(c.fps);
    EXPECT_EQ(rate.num, c.num) << c.fps;
    EXPECT_EQ(rate.den, c.den) << c.fps;
  }
  // A rate that is no short fraction still gets one close to it.
  const kest::fixity::Fraction pi = kest::fixity::rate_fraction(3.141592653589793);
  EXPECT_NEAR(static_cast<double>(pi.num) / pi.den, 3.141592653589793, 1e-15);
}

// The header and a line as ffmpeg 5.1 prints them for a 32 x 16 stream at 5
// frames a second, but for the #software line.
TEST(ManifestText, HeaderAndLinesInFfmpegsLayout) {
  StreamInfo stream;
  stream.width = 32;
  stream.height = 16;
  stream.fps = 5;
  stream.software = "KEST 0.1.0";
  EXPECT_EQ(kest::fixity::header(stream),
            "#format: frame checksums\n"
            "#version: 2\n"
            "#hash: MD5\n"
            "#software: KEST 0.1.0\n"
            "#tb 0: 1/5\n"
            "#media_type 0: video\n"
            "#codec_id 0: rawvideo\n"
            "#dimensions 0: 32x16\n"
            "#sar 0: 1/1\n"
            "#stream#, dts,        pts, duration,     size, hash\n");
  stream.fps = 30000.0 / 1001;
  EXPECT_NE(kest::fixity::header(stream).find("\n#tb 0: 1001/30000\n"), std::string::npos);
  stream.fps = 0.5;
  EXPECT_NE(kest::fixity::header(stream).find("\n#tb 0: 2/1\n"), std::string::npos);

  Digest digest{};
  for (size_t i = 0; i < digest.size(); ++i) digest[i] = static_cast<uint8_t>(0x10 * i + 0x0f - i);
  EXPECT_EQ(kest::fixity::data_line(1, 1024, digest),
            "0,          1,          1,        1,     1024, 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
  // Wider numbers widen their fields.
  EXPECT_EQ(kest::fixity::data_line(12345678901, 134217728, digest),
            "0, 12345678901, 12345678901,        1, 134217728, 0f1e2d3c4b5a69788796a5b4c3d2e1f0\n");
}

TEST(ParseManifest, ReadsLinesAndNamesWhatItCannotRead) {
  const std::string text =
      "#format: frame checksums\n"
      "#hash: MD5\n"
      "0,          0,          0,        1,     1024, 4E64FDAC304CF07D1E6CAAA459AD0976\n"
      "1,          0,          0,     1024,     4096, 00000000000000000000000000000000\n"  // sound: skipped
      "0,1,1,1,1024,bef14ea88d4f470141fb8a43da3ce852\r\n"                                 // tight, CRLF
      "\n"
      "0,          1,          1,        1,     1024, bef14ea88d4f470141fb8a43da3ce852\n"  // frame 2 again
      "0,          2,          2,        1,     1024, bef14ea88d4f470141fb8a43da3ce85\n"   // 31 digits
      "0,          3,          3,        1,     1024\n"                                    // no hash
      "0,         -4,         -4,        1,     1024, bef14ea88d4f470141fb8a43da3ce852\n"  // negative
      "0,          5,          5,        1,     1024, bef14ea88d4f";                       // cut
  const Manifest manifest = kest::fixity::parse_manifest(text);
  ASSERT_EQ(manifest.lines.size(), 2u);
  EXPECT_EQ(manifest.lines[0].frame, 0);
  EXPECT_EQ(manifest.lines[0].size, 1024u);
  EXPECT_EQ(manifest.lines[0].md5, "4e64fdac304cf07d1e6caaa459ad0976");
  EXPECT_EQ(manifest.lines[0].number, 3u);
  EXPECT_EQ(manifest.lines[1].frame, 1);
  EXPECT_EQ(manifest.lines[1].number, 5u);
  EXPECT_EQ(manifest.find(1), &manifest.lines[1]);
  EXPECT_EQ(manifest.find(2), nullptr);
  EXPECT_TRUE(manifest.has_header);
  EXPECT_TRUE(manifest.last_line_cut);
  ASSERT_EQ(manifest.problems.size(), 5u);
  EXPECT_EQ(manifest.problems[0].number, 7u);
  EXPECT_EQ(manifest.problems[0].text, "frame 2 has a line already (line 5)");
  for (size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(manifest.problems[i].number, 7u + i);
    EXPECT_EQ(manifest.problems[i].text, "not a frame checksum line");
  }
  EXPECT_EQ(manifest.problems[4].number, 11u);
  EXPECT_EQ(manifest.problems[4].text, "the manifest ends inside this line");
  EXPECT_EQ(manifest.spans.size(), 11u);

  // A last line without its newline that is whole counts.
  const Manifest unterminated = kest::fixity::parse_manifest("0, 0, 0, 1, 2, d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(unterminated.lines.size(), 1u);
  EXPECT_FALSE(unterminated.last_line_cut);
  EXPECT_FALSE(unterminated.has_header);
}

TEST(ParseManifest, RefusesChecksumsOfAnotherHash) {
  try {
    kest::fixity::parse_manifest("#format: frame checksums\n#hash: SHA256\n");
    FAIL() << "no error";
  } catch (const kest::Error& e) {
    EXPECT_EQ(e.kind(), kest::ErrorKind::unsupported);
    EXPECT_STREQ(e.what(), "framemd5 manifest: it holds SHA256 checksums; KEST checks MD5 (line 2)");
  }
}

class ManifestFile : public kest::test::TempDirTest {
 protected:
  StreamInfo stream() const {
    StreamInfo info;
    info.width = 3;
    info.height = 2;
    info.fps = 25;
    info.software = "KEST test";
    return info;
  }
};

// Each line is in the file as soon as add_digest returns, before close; a
// stream that ends without frames leaves no file.
TEST_F(ManifestFile, WriterFlushesEveryLine) {
  const std::string path = file("a.framemd5");
  kest::fixity::ManifestWriter writer;
  writer.open(path, stream());
  EXPECT_EQ(as_text(read_file(path)), kest::fixity::header(stream()));
  FrameHasher hasher;
  std::vector<uint16_t> frame = {1, 2, 3, 4, 5, 65535};
  writer.add_digest(0, hasher.gray16le(frame.data(), frame.size()));
  frame[5] = 6;
  writer.add_digest(1, hasher.gray16le(frame.data(), frame.size()));
  const std::string expected = kest::fixity::header(stream()) +
                               kest::fixity::data_line(0, 12, digest_of(hasher, {1, 2, 3, 4, 5, 65535})) +
                               kest::fixity::data_line(1, 12, digest_of(hasher, frame));
  EXPECT_EQ(as_text(read_file(path)), expected);
  // A line taken back leaves the file as it was before it.
  writer.add_digest(2, hasher.gray16le(frame.data(), frame.size()));
  writer.retract_frame();
  EXPECT_EQ(as_text(read_file(path)), expected);
  writer.add_digest(2, hasher.gray16le(frame.data(), frame.size()));
  EXPECT_EQ(as_text(read_file(path)), expected + kest::fixity::data_line(2, 12, digest_of(hasher, frame)));
  writer.retract_frame();
  writer.close();
  EXPECT_EQ(as_text(read_file(path)), expected);

  kest::fixity::ManifestWriter empty;
  empty.open(file("b.framemd5"), stream());
  empty.discard();
  EXPECT_FALSE(std::filesystem::exists(file("b.framemd5")));
}

TEST_F(ManifestFile, WriterFailsAndKeepsFailing) {
  EXPECT_EQ(failure_of([&] {
              kest::fixity::ManifestWriter writer;
              writer.open(file("no/such/folder.framemd5"), stream());
            }),
            "framemd5 manifest: cannot open " + file("no/such/folder.framemd5"));
  // A write that fails fails every later one; a device is written to but
  // never removed.
  if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  kest::fixity::ManifestWriter writer;
  EXPECT_EQ(failure_of([&] { writer.open("/dev/full", stream()); }), "framemd5 manifest: write failed");
  EXPECT_EQ(failure_of([&] { writer.add_digest(0, kest::fixity::Digest{}); }), "framemd5 manifest: write failed");
  EXPECT_TRUE(std::filesystem::exists("/dev/full"));
}

// Repair for an archive of 3 frames: a cut line goes, frames 2 and 3,
// missing, are added after their comment; the rest stays, the lines of
// frame 4, which the archive lacks, too.
TEST(RepairedManifest, KeepsLinesPastTheEndAndAddsTheMissingOnes) {
  StreamInfo stream;
  stream.width = 2;
  stream.height = 1;
  const std::string line1 = "0,          0,          0,        1,        4, 0123456789abcdef0123456789abcdef\n";
  const std::string line4 = "0,          3,          3,        1,        4, 0123456789abcdef0123456789abcdef\n";
  // Frame 4's line comes twice: both stay, evidence of a frame lost.
  const std::string text = "#format: frame checksums\n# a note\n" + line1 + line4 + line4 + "0,   4,   4,  1, 4, 01";
  const Manifest manifest = kest::fixity::parse_manifest(text);
  const std::string two = "02000000000000000000000000000000";
  const std::string three = "03000000000000000000000000000000";
  const std::string repaired = kest::fixity::repaired_manifest(text, manifest, {{1, two}, {2, three}}, stream);
  EXPECT_EQ(repaired, "#format: frame checksums\n# a note\n" + line1 + line4 + line4 +
                          "#kest_repair: frames 2 to 3 hashed from the archive by kest_repair, not from the source\n" +
                          kest::fixity::data_line(1, 4, two) + kest::fixity::data_line(2, 4, three));

  // Runs apart get a comment each; a manifest lost entirely gets a header.
  const std::string rebuilt =
      kest::fixity::repaired_manifest("", kest::fixity::parse_manifest(""), {{0, two}, {3, three}}, stream);
  EXPECT_EQ(rebuilt, kest::fixity::header(stream) +
                         "#kest_repair: frame 1 hashed from the archive by kest_repair, not from the source\n" +
                         kest::fixity::data_line(0, 4, two) +
                         "#kest_repair: frame 4 hashed from the archive by kest_repair, not from the source\n" +
                         kest::fixity::data_line(3, 4, three));
  // A manifest that is whole is given back as it was.
  const std::string whole = kest::fixity::header(stream) + line1;
  EXPECT_EQ(kest::fixity::repaired_manifest(whole, kest::fixity::parse_manifest(whole), {}, stream), whole);
}

// Frames at times of their own: the lines added are at the frames' times in
// ticks, after the line that says so where the text has none yet, and the
// times MD5 that a stopped session never wrote goes in, marked; one the
// text has stays as it is.
TEST(RepairedManifest, TimedFramesGetTimedLinesAndTheTimesDigest) {
  StreamInfo stream;
  stream.width = 2;
  stream.height = 1;
  stream.fps = 25;
  const std::string md5 = "02000000000000000000000000000000";
  const std::string times = "#frame times md5: 0123456789abcdef0123456789abcdef\n";
  const std::string own = std::string(kest::fixity::kOwnTimesLine) + "\n";
  const std::string timed_line = kest::fixity::data_line(0, 4, md5);
  const std::string head = kest::fixity::header(stream);
  // 1500 ms at 25 frames a second: tick 38 (37.5 rounded away from zero).
  const std::vector<kest::fixity::AddedFrame> added = {{1, md5, 1500}};
  const std::string added_line =
      "#kest_repair: frame 2 hashed from the archive by kest_repair, not from the source\n" +
      kest::fixity::data_line(38, 4, md5);
  const std::string times_added =
      "#kest_repair: the frames' times hashed from the archive by kest_repair, not from the source\n" +
      std::string("#frame times md5: ffeeddccbbaa99887766554433221100\n");
  struct Case {
    std::string text;
    std::string expected;
  };
  const Case cases[] = {
      {head + own + timed_line, head + own + timed_line + added_line + times_added},
      {head, head + own + added_line + times_added},
      {head + own + timed_line + times, head + own + timed_line + times + added_line},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kest::fixity::repaired_manifest(c.text, kest::fixity::parse_manifest(c.text), added, stream,
                                              "ffeeddccbbaa99887766554433221100"),
              c.expected)
        << c.text;
  }
}

TEST_F(ManifestFile, ReplaceTextFileLeavesOnlyTheNewText) {
  const std::string path = file("m.framemd5");
  kest::test::write_file(path, {'o', 'l', 'd'});
  kest::fixity::replace_text_file(path, "new text\n");
  EXPECT_EQ(kest::fixity::read_text_file(path), "new text\n");
  size_t entries = 0;
  for (const auto& entry : std::filesystem::directory_iterator(dir)) entries += entry.exists() ? 1 : 0;
  EXPECT_EQ(entries, 1u);
  EXPECT_EQ(failure_of([&] { kest::fixity::read_text_file(file("none")); }),
            "framemd5 manifest: cannot open " + file("none"));
}

// The verdicts of the decoding check, for frames of 12 bytes against a
// manifest with lines for frames 1 and 2 (0-based 0 and 1), the second of
// another size.
TEST_F(ManifestFile, FrameCheckJudgesFramesByTheirLines) {
  FrameHasher hasher;
  const std::vector<uint16_t> frame = {1, 2, 3, 4, 5, 6};
  const std::string path = file("m.framemd5");
  const std::string text = kest::fixity::header(stream()) +
                           kest::fixity::data_line(0, 12, digest_of(hasher, frame)) +
                           kest::fixity::data_line(1, 10, digest_of(hasher, frame));
  kest::test::write_file(path, kest::test::Bytes(text.begin(), text.end()));

  kest::fixity::FrameCheck unlisted;
  const std::string unlisted_md5 = unlisted.hash(frame.data(), frame.size());
  std::string problem;
  unlisted.judge(5, 12, &unlisted_md5, problem);
  EXPECT_EQ(problem, "");  // without a manifest nothing is compared

  kest::fixity::FrameCheck check;
  check.compare_with(path);
  const std::string md5 = check.hash(frame.data(), frame.size());
  EXPECT_EQ(md5, kest::fixity::hex(digest_of(hasher, frame)));
  struct Case {
    int64_t frame;
    bool hashed;
    std::string before, after;
  };
  const Case cases[] = {
      {0, true, "", ""},
      {1, true, "", "size mismatch: the manifest gives 10 bytes, the frame has 12"},
      {2, true, "", "not in the manifest"},
      {2, false, "FFV1: damaged", "FFV1: damaged; not in the manifest"},
      {0, false, "FFV1: damaged", "FFV1: damaged"},
  };
  for (const Case& c : cases) {
    std::string judged = c.before;
    check.judge(c.frame, 12, c.hashed ? &md5 : nullptr, judged);
    EXPECT_EQ(judged, c.after) << c.frame;
  }
  const std::vector<uint16_t> other = {1, 2, 3, 4, 5, 7};
  const std::string other_md5 = check.hash(other.data(), other.size());
  std::string judged;
  check.judge(0, 12, &other_md5, judged);
  EXPECT_EQ(judged, "MD5 mismatch");
  check.select_lines_from(1);
  ASSERT_EQ(check.selected_lines().size(), 1u);
  EXPECT_EQ(check.selected_lines()[0]->frame, 1);
  check.select_lines_from(2);
  EXPECT_TRUE(check.selected_lines().empty());
}

}  // namespace

// The ticks ffmpeg prints for a Matroska time (milliseconds) at the time
// base 1 / fps, rounded half away from zero: measured with ffmpeg 5.1 for
// the time-lapse at 1/30 fps and irregular times at 25 fps.
TEST(TimeTicks, RescalesMillisecondsToTheTimeBase) {
  const struct {
    int64_t timecode;
    double fps;
    int64_t ticks;
  } cases[] = {{0, 25, 0},          {400, 25, 10},       {1700, 25, 43},       {1750, 25, 44},
               {1720, 25, 43},      {30000, 1.0 / 30, 1}, {90000, 1.0 / 30, 3}, {44999, 1.0 / 30, 1},
               {45000, 1.0 / 30, 2}, {1001, 30000.0 / 1001, 30}, {9000000000000, 1000, 9000000000000}};
  for (const auto& c : cases) {
    EXPECT_EQ(kest::fixity::time_ticks(c.timecode, c.fps), c.ticks) << c.timecode << " ms at " << c.fps;
  }
}

// A manifest of frames at their own times: the comment, then lines whose
// dts and pts are the frames' times; read back, the lines are numbered in
// order, though two share a time.
TEST_F(ManifestFile, FramesAtTheirOwnTimesAreNumberedInLineOrder) {
  const std::string path = file("own.framemd5");
  kest::fixity::ManifestWriter writer;
  writer.open(path, stream());
  FrameHasher hasher;
  const std::vector<uint16_t> a = {1, 2, 3, 4, 5, 6}, b = {6, 5, 4, 3, 2, 1};
  writer.add_timed_digest(digest_of(hasher, a), 0);
  writer.add_timed_digest(digest_of(hasher, b), 0);
  writer.add_timed_digest(digest_of(hasher, a), 1700);
  writer.retract_frame();
  writer.add_timed_digest(digest_of(hasher, b), 1750);
  writer.close();
  const std::string text = as_text(read_file(path));
  EXPECT_EQ(text, kest::fixity::header(stream()) + kest::fixity::kOwnTimesLine + "\n" +
                      kest::fixity::data_line(0, 12, digest_of(hasher, a)) +
                      kest::fixity::data_line(0, 12, digest_of(hasher, b)) +
                      kest::fixity::data_line(44, 12, digest_of(hasher, b)));
  const Manifest manifest = kest::fixity::parse_manifest(text);
  EXPECT_TRUE(manifest.own_times);
  EXPECT_TRUE(manifest.problems.empty());
  ASSERT_EQ(manifest.lines.size(), 3u);
  for (int64_t k = 0; k < 3; ++k) EXPECT_EQ(manifest.lines[static_cast<size_t>(k)].frame, k);
  EXPECT_EQ(manifest.find(1)->md5, kest::fixity::hex(digest_of(hasher, b)));
  // Without the comment the same lines name frame 0 twice.
  const Manifest plain = kest::fixity::parse_manifest(kest::fixity::header(stream()) +
                                                      kest::fixity::data_line(0, 12, digest_of(hasher, a)) +
                                                      kest::fixity::data_line(0, 12, digest_of(hasher, b)));
  EXPECT_FALSE(plain.own_times);
  EXPECT_EQ(plain.problems.size(), 1u);
}

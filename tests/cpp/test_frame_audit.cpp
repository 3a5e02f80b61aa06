// The reader's proof of frame numbers (frame_audit.h, frame_source.h): one
// damaged byte that makes the scan lose frames (a block's ID or track, a
// Cluster's ID, the TrackNumber, a size that swallows what follows) is
// found from what the file promises, and a frame asked for by number is
// then the frame written at that number or an error, never its neighbour.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "mkv/frame_audit.h"
#include "mkv/frame_source.h"
#include "mkv/reader.h"
#include "mkv/writer.h"
#include "test_support.h"

using kest::test::Bytes;
using kest::test::read_file;
using kest::test::write_file;
namespace mkv = kest::mkv;

namespace {

// Frame k: 12 bytes that name it.
Bytes numbered_frame(int k) {
  Bytes frame(12, static_cast<uint8_t>(0xC0 + k));
  frame[0] = static_cast<uint8_t>(k);
  return frame;
}

struct Archive {
  Bytes bytes;
  std::vector<int64_t> blocks;    // first byte of each frame's SimpleBlock
  std::vector<int64_t> clusters;  // first byte of each Cluster
  int64_t track_number = -1;      // the TrackNumber's value byte
  int64_t default_duration = -1;  // the DefaultDuration's last byte
  int64_t attachments = -1;       // the Attachments' first byte
};

// `count` frames at `fps`, closed or left as a crash leaves them.
Archive write_archive(const std::string& path, int count, double fps, bool finish, bool attachment = false) {
  Archive written;
  mkv::Writer writer;
  mkv::TrackInfo track;
  track.width = 4;
  track.height = 4;
  track.fps = fps;
  writer.open(path, track);
  if (attachment) writer.add_attachment({"notes.txt", "text/plain", Bytes(40, 'n')});
  for (int k = 0; k < count; ++k) {
    const Bytes frame = numbered_frame(k);
    const int64_t clusters_before = static_cast<int64_t>(writer.cues.size());
    writer.write_frame(frame.data(), frame.size(), true);
    if (static_cast<int64_t>(writer.cues.size()) > clusters_before) written.clusters.push_back(writer.cluster_pos);
    written.blocks.push_back(writer.tell() - static_cast<int64_t>(frame.size()) - 6);  // A3 90 81 tt tt 80
  }
  written.attachments = writer.places.attachments_pos;
  if (finish) {
    writer.close();
  } else {
    writer.flush();
  }
  written.bytes = read_file(path);
  const auto find = [&](const Bytes& pattern) {
    const auto at = std::search(written.bytes.begin(), written.bytes.end(), pattern.begin(), pattern.end());
    return at == written.bytes.end() ? -1 : static_cast<int64_t>(at - written.bytes.begin());
  };
  written.track_number = find({0xD7, 0x81, 0x01}) + 2;
  const int64_t duration = find({0x23, 0xE3, 0x83});
  written.default_duration = duration + 3 + written.bytes[static_cast<size_t>(duration + 3)] - 0x80;
  return written;
}

class FrameAuditTest : public kest::test::TempDirTest {
 protected:
  // Frames by number from the file at `path`, as kest_read() gets them,
  // checked: each is the frame written at that number, or an error. Returns
  // how many came.
  int frames_by_number(const std::string& path, int written, bool through_cues) {
    mkv::FileReader file(path);
    mkv::FrameSource source(file, through_cues);
    int given = 0;
    for (int k = 0; k <= written; ++k) {
      try {
        const mkv::BlockInfo block = source.frame(k);
        EXPECT_LT(k, written) << "frame " << k + 1 << " of " << written;
        EXPECT_EQ(file.read_bytes(block.frame_position, block.frame_size, "a frame"), numbered_frame(k))
            << "frame " << k + 1;
        ++given;
      } catch (const kest::Error& e) {
        EXPECT_TRUE(e.kind() == kest::ErrorKind::damaged || e.kind() == kest::ErrorKind::argument) << e.what();
        if (k < written) {
          EXPECT_EQ(e.kind(), kest::ErrorKind::damaged) << "frame " << k + 1 << ": " << e.what();
        }
      }
    }
    return given;
  }
};

TEST_F(FrameAuditTest, IntactArchivesKeepEveryPromise) {
  for (const bool finish : {true, false}) {
    for (const double fps : {25.0, 1000.0, 23.7123, 0.5}) {
      SCOPED_TRACE(testing::Message() << fps << (finish ? " fps, finished" : " fps, unfinished"));
      const Archive written = write_archive(file("intact.mkv"), 60, fps, finish, true);
      mkv::FileReader file_reader(file("intact.mkv"));
      const mkv::Archive archive = mkv::read_archive(file_reader);
      const mkv::FrameAudit audit(archive);
      EXPECT_TRUE(audit.findings().empty()) << audit.findings().front();
      EXPECT_FALSE(audit.frames_lost());
      EXPECT_EQ(audit.promised_frames(), 60);
      for (int64_t k = 0; k < 60; ++k) EXPECT_EQ(audit.frame_of(k), k);
      EXPECT_EQ(audit.frame_of(60), -1);
      EXPECT_EQ(frames_by_number(file("intact.mkv"), 60, true), 60);
    }
  }
  // Cut inside its last frame, an unfinished file is what a crash leaves:
  // nothing is missing; the cut frame can be asked for, to fail as cut.
  const Archive written = write_archive(file("cut.mkv"), 30, 25, false);
  write_file(file("cut.mkv"), Bytes(written.bytes.begin(), written.bytes.end() - 3));
  mkv::FileReader file_reader(file("cut.mkv"));
  const mkv::FrameAudit audit(mkv::read_archive(file_reader));
  EXPECT_TRUE(audit.findings().empty());
  EXPECT_EQ(audit.promised_frames(), 30);
  EXPECT_EQ(audit.frame_of(29), 29);
}

// Each damage hides frames from the scan without an error of the reader's
// own: the audit names what the file promises and does not hold, and frames
// by number are the written ones where they are found, else errors.
TEST_F(FrameAuditTest, LostFramesAreFoundFromWhatTheFilePromises) {
  // 60 frames at 25 fps: Clusters of 25, 25 and 10 frames.
  struct Case {
    const char* name;
    bool finish;
    bool attachment;
    std::function<void(Bytes&, const Archive&)> damage;
    int found;             // frames the scan finds
    const char* finding;   // the start of the first finding
    int given;             // frames that come by number
  };
  const Case cases[] = {
      {"a SimpleBlock's ID", true, false, [](Bytes& b, const Archive& w) { b[w.blocks[30]] = 0xA2; }, 59,
       "the scan found an element that is no part of a Cluster, 0xA2 at byte ", 59},
      {"a SimpleBlock's ID, unfinished", false, false, [](Bytes& b, const Archive& w) { b[w.blocks[30]] = 0xA2; }, 59,
       "the scan found an element that is no part of a Cluster, 0xA2 at byte ", 59},
      {"a SimpleBlock's ID made a Void's", true, false, [](Bytes& b, const Archive& w) { b[w.blocks[30]] = 0xEC; },
       59, "the scan found an element 0xEC at byte ", 59},
      {"the last SimpleBlock's ID", true, false, [](Bytes& b, const Archive& w) { b[w.blocks[59]] = 0xA2; }, 59,
       "the scan found an element that is no part of a Cluster, 0xA2 at byte ", 59},
      {"a block's track", true, false, [](Bytes& b, const Archive& w) { b[w.blocks[40] + 2] = 0x82; }, 59,
       "1 blocks belong to no track the Tracks list (the first, at byte ", 59},
      {"a Cluster's ID", true, false, [](Bytes& b, const Archive& w) { b[w.clusters[1]] = 0x1E; }, 35,
       "the scan found an element that is no part of a Segment, 0x1E43B675 at byte ", 35},
      {"the TrackNumber", true, false, [](Bytes& b, const Archive& w) { b[w.track_number] = 0x02; }, 0,
       "60 blocks belong to no track the Tracks list (the first, at byte ", 0},
      {"a Cluster's size swallowing the next", true, false,
       [](Bytes& b, const Archive& w) {
         // The second Cluster's 8-byte size grows by the whole third one.
         const auto size_at = [&](int64_t cluster) {
           uint64_t size = 0;
           for (int i = 1; i < 8; ++i) size = size << 8 | b[static_cast<size_t>(cluster + 4 + i)];
           return size;
         };
         const uint64_t grown = size_at(w.clusters[1]) + 12 + size_at(w.clusters[2]);
         for (int i = 1; i < 8; ++i) b[static_cast<size_t>(w.clusters[1] + 4 + i)] = static_cast<uint8_t>(grown >> (8 * (7 - i)));
       },
       50, "the scan found an element that is no part of a Cluster, 0x1F43B675 at byte ", 50},
      {"the Attachments' size swallowing the Clusters", true, true,
       [](Bytes& b, const Archive& w) { b[w.attachments + 4] = 0x01; b[w.attachments + 5] = 0x70; }, 0,
       "the element 0x1941A469 at byte ", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Archive written = write_archive(file("written.mkv"), 60, 25, c.finish, c.attachment);
    Bytes damaged = written.bytes;
    c.damage(damaged, written);
    write_file(file("damaged.mkv"), damaged);
    mkv::FileReader file_reader(file("damaged.mkv"));
    const mkv::Archive archive = mkv::read_archive(file_reader);
    const mkv::FrameAudit audit(archive);
    EXPECT_EQ(static_cast<int>(archive.frames.size()), c.found);
    ASSERT_FALSE(audit.findings().empty());
    EXPECT_EQ(audit.findings().front().rfind(c.finding, 0), 0u) << audit.findings().front();
    EXPECT_TRUE(audit.frames_lost());
    EXPECT_EQ(audit.loss(), audit.findings().front());
    // Frames come by number right or not at all, through the Cues or not.
    EXPECT_EQ(frames_by_number(file("damaged.mkv"), 60, false), c.given);
    frames_by_number(file("damaged.mkv"), 60, true);
  }
}

TEST_F(FrameAuditTest, TheFindingsSayWhatIsMissing) {
  const Archive written = write_archive(file("written.mkv"), 60, 25, true);
  const auto audit_of = [&](const std::function<void(Bytes&)>& damage) {
    Bytes damaged = written.bytes;
    damage(damaged);
    write_file(file("damaged.mkv"), damaged);
    mkv::FileReader file_reader(file("damaged.mkv"));
    return mkv::FrameAudit(mkv::read_archive(file_reader)).findings();
  };
  const std::string block_30 = std::to_string(written.blocks[30]);
  const std::string cluster_1 = std::to_string(written.clusters[1]);
  EXPECT_EQ(audit_of([&](Bytes& b) { b[written.blocks[30]] = 0xA2; }),
            (std::vector<std::string>{
                "the scan found an element that is no part of a Cluster, 0xA2 at byte " + block_30 +
                    " of the Cluster at byte " + cluster_1 + "; frames may be hidden there",
                "the Duration promises 60 frames, the scan found 59",
                "1 frames are missing: no block lies where the frame rate puts frame 31"}));
  EXPECT_EQ(audit_of([&](Bytes& b) { b[written.clusters[1]] = 0x1E; }),
            (std::vector<std::string>{
                "the scan found an element that is no part of a Segment, 0x1E43B675 at byte " + cluster_1 +
                    " of the Segment; frames may be hidden there",
                "1 CuePoints name frames the scan did not find (the first, a frame at 1000 ms in a Cluster at byte " +
                    cluster_1 + ")",
                "the Duration promises 60 frames, the scan found 35",
                "25 frames are missing: no block lies where the frame rate puts frame 26 and others"}));
  // A damaged DefaultDuration or Duration hides no frame: the file is
  // damaged, the frames are counted.
  const auto rate_damage = audit_of([&](Bytes& b) { b[written.default_duration] ^= 0x01; });
  ASSERT_EQ(rate_damage.size(), 1u);
  EXPECT_EQ(rate_damage.front().rfind("the Duration (2400 ms) and the frame duration (40000001 ns) disagree", 0), 0u)
      << rate_damage.front();
  write_file(file("damaged.mkv"), [&] {
    Bytes b = written.bytes;
    b[written.default_duration] ^= 0x01;
    return b;
  }());
  EXPECT_EQ(frames_by_number(file("damaged.mkv"), 60, true), 60);
}

}  // namespace

// The Cues index on arbitrary files: whatever the Cues, the SeekHead and the
// Clusters say, a frame k it finds is a whole keyframe of the video track at
// frame k's timecode, inside the file; in a file whose Clusters hold nothing
// but their Timecode and such frames, back to back, it is the very frame the
// full scan finds at that number. It never
// crashes, hangs or reads outside the file; where the file is not laid out
// as it expects, it says so and leaves the frames to the scan. (Where a
// Cluster it has not read holds a block of another track, an element in
// place of a block, or a block that swallowed the next ones, the scan
// numbers the frames after it otherwise than the index, which numbers them
// by their timecodes as the writer wrote them; and where the Cues point at a
// Cluster inside an element that the scan steps over, the index finds frames
// there that the scan does not.)
// The input is the file's bytes.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "fuzz_file.h"
#include "mkv/cue_index.h"
#include "mkv/ebml.h"
#include "mkv/layout.h"
#include "mkv/reader.h"

namespace {

using namespace kest::mkv;

[[noreturn]] void fault(const char* what, long long value) {
  std::fprintf(stderr, "fuzz_cues: %s (%lld)\n", what, value);
  std::abort();
}

// True when the Segment holds the header elements, then Clusters and the
// Cues, every Cluster its Timecode and then whole keyframes of the video
// track back to back, and nothing else, and frame k lies at frame k's
// timecode: the frames are where the writer put them.
bool laid_out_as_written(const Archive& archive, double fps) {
  const ArchiveLayout& layout = archive.layout;
  if (!layout.problem.empty() || layout.truncated || layout.stray_count > 0 || layout.clusters.empty()) return false;
  const int64_t clusters_begin = layout.clusters.front().position;
  for (const SegmentChild& child : layout.children) {
    const uint32_t id = child.head.id;
    const bool header = id == ids::kSeekHead || id == ids::kInfo || id == ids::kTracks || id == ids::kAttachments;
    if (child.head.position > clusters_begin ? id != ids::kCues : !header) return false;
  }
  // Every block is a frame: the Clusters' blocks are the frames, in order.
  uint64_t blocks = 0;
  for (const ClusterInfo& cluster : layout.clusters) blocks += cluster.block_count;
  if (blocks != archive.frames.size()) return false;
  for (const ClusterInfo& cluster : layout.clusters) {
    if (!cluster.has_timecode) return false;
    std::vector<uint8_t> timecode;
    append_uint_element(timecode, ids::kTimecode, static_cast<uint64_t>(cluster.timecode));
    int64_t next = cluster.data_position() + static_cast<int64_t>(timecode.size());
    for (size_t b = cluster.first_block; b < cluster.first_block + cluster.block_count; ++b) {
      const BlockInfo block = archive.frames[b];
      if (block.position != next || block.track != archive.video.number || !block.keyframe || block.truncated ||
          block.timecode != frame_timecode(static_cast<int64_t>(b), fps))
        return false;
      next = block.frame_position + static_cast<int64_t>(block.declared_size);
    }
    if (next != cluster.end) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("cues");
  const std::string& path = input.write(data, size);
  try {
    FileReader file(path);
    Archive indexed;
    CueIndex cues;
    if (!cues.open(file, indexed)) return 0;
    const int64_t count = cues.frame_count();
    if (count < 1) fault("an index without frames", count);
    const double fps = indexed.fps();
    Archive scanned;
    bool clean = true;
    try {
      scanned = read_archive(file);
      clean = laid_out_as_written(scanned, fps);
    } catch (const ReaderError&) {
      clean = false;  // laced blocks elsewhere, say: nothing to compare with
    }
    // The first and last frames, and some between, in an order that makes
    // the index load Clusters again.
    const int64_t picks[] = {count - 1, 0, count / 2, count / 3, count - 2, 1};
    for (const int64_t index : picks) {
      if (index < 0 || index >= count) continue;
      BlockInfo block;
      if (!cues.find(file, index, block)) continue;
      if (block.frame_position < 0 || block.frame_size > static_cast<uint64_t>(file.size() - block.frame_position))
        fault("a frame outside the file", index);
      if (block.track != indexed.video.number || !block.keyframe || block.truncated || block.laced)
        fault("a frame that is no whole keyframe of the video track", index);
      if (block.timecode != frame_timecode(index, fps)) fault("a frame at another timecode", index);
      if (!clean) continue;
      if (index >= static_cast<int64_t>(scanned.frames.size())) fault("a frame the scan does not find", index);
      const BlockInfo expected = scanned.frames[static_cast<size_t>(index)];
      if (expected.position != block.position || expected.frame_size != block.frame_size)
        fault("another frame than the scan's", index);
    }
  } catch (const ReaderError& e) {
    if (std::string(e.what()).rfind("MKV reader: ", 0) != 0) fault("a reader error without its prefix", 0);
  }
  return 0;
}

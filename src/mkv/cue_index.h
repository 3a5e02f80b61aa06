// Frames of a finished archive found through its Cues: the Cues index.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "mkv/file_reader.h"
#include "mkv/reader.h"

namespace kest::mkv {

// The frames of a finished archive found through its Cues, reading only the
// header elements, the head of each Cluster (passed over by its size, so
// that the header elements after the Clusters are found as the scan finds
// them: list_segment_children), the Cues and the Cluster that holds a frame
// asked for, instead of every block head of the file.
//
// It serves only files whose layout maps a frame number to its Cluster and
// timecode exactly, the way the writer lays them out: a Segment of known
// size, a SeekHead that points at the Cues, a TimecodeScale of 1 ms, a
// DefaultDuration and a Duration that together give back the writer's rate
// and frame count (rate_behind_duration, layout.h), at most 1000 frames per
// second (so that frame k has the timecode round(k x 1000 / fps), distinct
// from every other), and Cues with one CuePoint per Cluster, exactly the
// Clusters the writer makes for that many frames: a new one for the first
// frame 1000 ms or more after the open Cluster's timecode. The last Cluster
// is read at once to check the frame count; each Cluster read later is
// checked too (its Timecode is the CueTime, its blocks are keyframes of the
// video track with exactly the timecodes of its frames). Any other file, and
// any check that fails, leaves the caller to read_archive's full scan.
class CueIndex {
 public:
  // Reads the header elements and Cues of `file` into `archive`, whose
  // frames stay empty. False when the file is not laid out as above (the
  // caller then scans); throws ReaderError where read_archive would, for
  // damaged header elements.
  bool open(FileReader& file, Archive& archive);
  int64_t frame_count() const { return count; }
  // Frame `index` (0-based, below frame_count()) into `block`; false when
  // its Cluster does not hold what the Cues and the frame rate say.
  bool find(FileReader& file, int64_t index, BlockInfo& block);

 private:
  struct ClusterSpan {
    int64_t timecode;     // the CueTime, which the Cluster's Timecode must equal
    int64_t position;     // first byte of the Cluster in the file
    int64_t first_frame;  // the frame its first block holds
  };
  // The Cues' position, where the SeekHead of the header in `layout` puts
  // them past the first Cluster, into `cues_position`; false when it does
  // not place them so.
  bool find_cues(FileReader& file, const ArchiveLayout& layout);
  // The Clusters the writer makes for `count` frames at `fps`, each where
  // its CuePoint says (positions from the Segment's payload at `origin`,
  // the first at `first_cluster`); false where the Cues say otherwise.
  bool place_clusters(const std::vector<CuePointInfo>& cues, int64_t origin, int64_t first_cluster);
  // The blocks of cluster `c` into `blocks`, checked; false on a mismatch.
  bool load_cluster(FileReader& file, size_t c);

  double fps = 0;
  uint64_t track = 0;
  int64_t count = 0;
  int64_t segment_end = -1;
  int64_t cues_position = -1;
  std::vector<ClusterSpan> clusters;
  size_t loaded = SIZE_MAX;        // the cluster whose blocks `blocks` holds
  BlockList blocks;
};

}  // namespace kest::mkv

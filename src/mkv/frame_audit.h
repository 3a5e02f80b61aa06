// What a file promises about its frames, held against what the scan found:
// the reader's proof that the frame it gives as number k is the frame that
// was written as number k.
//
// A scan numbers frames by counting the video track's blocks, which is
// right as long as no block was lost on the way. One damaged byte loses
// blocks silently: in a block's ID or track number, in a Cluster's ID, in
// the TrackNumber, or in a size that makes an element swallow those after
// it. But a file says in several ways what it holds, and every way is
// checked:
//
//   structure   the scan reached the end of the Segment, and the file ends
//               where the Segment does (a finished file);
//   elements    nothing stands where Matroska puts no such element, nor
//               anything that hides a block (strays, reader.h); in a file
//               this package wrote, nothing but Timecodes and SimpleBlocks
//               stands in a Cluster;
//   tracks      every block belongs to a track the Tracks list;
//   Cues        every CuePoint of the video track names a Cluster the scan
//               found, holding a frame at the CueTime;
//   Duration    the frames found are the frames the Duration and the rate
//               promise: exactly, where the two records prove the rate
//               (rate_behind_duration, layout.h); else within the rounding
//               of a millisecond;
//   timecodes   in a file this package wrote, at a rate the file proves,
//               frame k lies at frame_timecode(k) (layout.h), so a frame
//               missing in the middle shows as a jump.
//
// Each broken promise is a finding, a sentence for people. Where one says
// that frames may be missing, counting blocks no longer numbers them, and
// frames are placed instead: by their timecodes, in a file this package
// wrote at a rate the file proves; otherwise by counting, but only up to the
// first place where something was found.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "mkv/reader.h"

namespace kest::mkv {

class FrameAudit {
 public:
  // Audits `archive` as read_archive gave it.
  explicit FrameAudit(const Archive& archive);

  // What is wrong with the file, one sentence each; empty when every
  // promise is kept.
  const std::vector<std::string>& findings() const { return found; }
  // A finding says frames may be missing or out of place, so that the
  // frames found are not numbered by counting them.
  bool frames_lost() const { return lost; }
  // The first finding that says so; empty when none does.
  const std::string& loss() const { return first_loss; }
  // The frames the file holds as it promises them: the frames found, or
  // more where the Duration or the placed frames say so.
  int64_t promised_frames() const { return promised; }
  // The Duration says how many frames the file holds. Where it does not
  // (an unfinished file) and frames are lost, any number may be one of
  // them.
  bool count_promised() const { return duration_count; }

  // The frame found (an index in Archive::frames) that is frame `number`
  // (0-based); -1 when no frame found is proven to be it.
  int64_t frame_of(int64_t number) const;

 private:
  // Frames [number, number + count) are found frames [index, index + count).
  struct Run {
    int64_t number;
    int64_t index;
    int64_t count;
  };
  void finding(std::string text, bool frames_lost, int64_t position);
  void check_structure(const Archive& archive);
  void check_strays(const Archive& archive);
  void check_tracks(const Archive& archive);
  void check_cues(const Archive& archive);
  void check_duration(const Archive& archive);
  // The Duration of frames at times of their own: their last time plus one
  // frame (layout.h); one that runs past that promises frames not found.
  void check_own_times_duration(const Archive& archive);
  // Numbers the frames by their timecodes at `fps`.
  void place_by_timecodes(const Archive& archive, double fps);

  std::vector<std::string> found;
  bool lost = false;
  std::string first_loss;
  bool timecodes_place = false;  // `runs` are place_by_timecodes's
  bool duration_count = false;
  int64_t first_damage = INT64_MAX;  // the first byte where something was found
  int64_t promised = 0;
  std::vector<Run> runs;
};

}  // namespace kest::mkv

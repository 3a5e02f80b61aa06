// Repair of an archive the writer never finished: a session that was
// aborted, collected by R's garbage collector, or whose process crashed or
// was killed while writing.
//
// Such a file holds the stream header and the Clusters written so far, but
// close() never ran, so it lacks what close() adds:
//
//     Segment size          8-byte unknown size (older files: 0)
//     SeekHead positions    8-byte zeros
//     Duration              0.0
//     last Cluster's size   8-byte unknown size (older files: 0)
//     Cues                  missing
//
// (a Tags element and a DateUTC in the stream header are kept as they are)
//
// and, when the writer was stopped in the middle of a write, it may end in
// a partial block or a partial Cluster head.
//
// repair_archive() cuts the file after its last complete block and writes
// exactly what close() would have written for the frames it keeps, so the
// result is byte for byte the file a session that wrote those frames and
// closed would have left. The only value that close() knows and the file
// does not is the exact frame rate, needed for the Duration (frames x 1000 /
// fps unrounded, or for frames at timecodes of their own the last timecode +
// 1000 / fps; layout.h): it is recovered from the track's DefaultDuration by
// recover_frame_rate (layout.h), which says whether the rate it gives is
// surely the writer's; where it is not, the Duration may differ from
// close()'s by up to a nanosecond per frame. A Duration that close() had
// already written before it was stopped is kept: one that a rate storing
// the DefaultDuration gives for the kept frames, bit for bit
// (rate_behind_duration, layout.h, for frames at the rate's timecodes).
// What the repair writes comes from the rules close() follows (layout.h),
// so it is what close() writes.
//
// A finished archive is recognised by its structure (its Cues, the sizes
// and the SeekHead positions in place, which close() writes after the
// Duration) and left untouched, whatever its Duration; the file is not even
// opened for writing. Repairing twice is the same as repairing once, and a
// repair that is itself interrupted can be run again.
//
// CRC-32 elements (in the header elements of archives that hold more than
// the plain one, and in their Clusters when the frames lie at times of
// their own) are kept right as close() keeps them: the repair makes new the
// CRC of each header element it patches and that of a last Cluster the
// writer did not finish. A header element it would patch whose CRC fails is
// damage (a CRC made new over it would hide it): the file is refused and
// left as it was. Damage under a CRC it does not write (the Tags, a
// finished Cluster) is left as it is, and stays flagged.
//
// Only files laid out as this package's writer lays them out are accepted.
// Anything else is refused with kest::Error("MKV repair: <path>: <what is
// wrong>"), and the file is left as it was. Its kind: not_archive for a file
// this package's writer did not lay out, damaged for one cut short before
// any frame or whose bytes contradict themselves, io where the file cannot
// be opened, read or written.
#pragma once

#include <cstdint>
#include <string>

#include "mkv/layout.h"

namespace kest::mkv {

struct RepairResult {
  int64_t frames = 0;          // complete frames in the archive
  int64_t clusters = 0;        // Clusters kept
  int64_t cue_points = 0;      // CuePoints in the Cues (0: a Void replaces the Seek entry)
  bool changed = false;        // false: already finished, not written to
  uint64_t cut_bytes = 0;      // bytes cut off the end (old Cues included)
  std::string cut_what;        // what they were, e.g. "a partial block"; empty when none
  double fps = 0;              // the rate the Duration was computed with
  bool duration_kept = false;  // the file's Duration was already right and was kept
  bool exact_rate = true;      // fps is the writer's: recover_frame_rate finds it exact, and
                               // every frame's timecode is the one it gives
};

// Finishes the archive at `path` in place; see the top of this file.
RepairResult repair_archive(const std::string& path);

}  // namespace kest::mkv

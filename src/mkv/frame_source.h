// The frames of a file by number, as the readers ask for them: through the
// Cues index (cue_index.h) where it opens, which proves each frame's number
// by its timecode, and otherwise through the full scan (read_archive), held
// to what the file promises (FrameAudit). The one place where a frame
// number becomes a block: kest_read(), kest_info() and kest_verify() go
// through it, and so do the tests that flip every byte of an archive.
#pragma once

#include <cstdint>
#include <memory>

#include "mkv/cue_index.h"
#include "mkv/file_reader.h"
#include "mkv/frame_audit.h"
#include "mkv/reader.h"

namespace kest::mkv {

class FrameSource {
 public:
  // Reads `file`'s layout (which must outlive this). With `through_cues`, a
  // finished archive whose Cues place every frame exactly is not scanned:
  // its frames are found one Cluster at a time. Throws as read_archive.
  FrameSource(FileReader& file, bool through_cues);

  // The archive: its frames are empty while the Cues find them.
  const Archive& archive() const { return read; }
  // What the scan found against what the file promises; null while the
  // Cues find the frames.
  const FrameAudit* audit() const { return checked.get(); }

  // The frames whole in the file. A file that ends inside its last block
  // (a crash in the middle of a write) lists that block too, as cut short;
  // it is not counted.
  int64_t frame_count() const;
  bool last_frame_cut() const;
  // The frame numbers that can be asked for: the whole frames and a cut
  // one, which then fails with what is missing, and those that a damaged
  // file promises but lacks, which fail as missing (every number, where
  // frames are lost from a file that does not say how many it holds).
  int64_t frames_listed() const;

  // Frame `index` (0-based). A Cluster that does not hold what the Cues say
  // sends the source back to the full scan, which finds every frame that is
  // there; where the scan finds frames missing, only a frame whose number
  // is proven is given. kest::Error: argument for a number past
  // frames_listed(), damaged for one the file lacks or cannot place. With
  // `as_found`, the index-th frame the scan found, whatever its number.
  BlockInfo frame(int64_t index, bool as_found = false);

  // Reads the whole layout and audits it, if that is not done yet.
  void scan();
  // The frames are found through the Cues, which prove each frame's
  // number and time by the rate.
  bool through_cues() const { return cued; }

 private:
  FileReader& file;
  Archive read;
  CueIndex cues;
  bool cued = false;
  std::unique_ptr<FrameAudit> checked;
};

}  // namespace kest::mkv

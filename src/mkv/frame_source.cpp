/*
 * Turns a frame number into a block. The constructor tries the Cues index first and falls back to
 * a full scan with an audit. frame() also drops to that scan whenever the Cues cannot place a
 * frame. Once scan() has run, cued stays false, so every later call reads the scanned frames and
 * the audit.
 */
#include "mkv/frame_source.h"

#include <algorithm>
#include <string>

namespace kest::mkv {

FrameSource::FrameSource(FileReader& file, bool through_cues) : file(file) {
  // cues.open runs only when asked for; a Cues index that does not open leaves cued false, and the
  // constructor scans at once.
  cued = through_cues && cues.open(file, read);
  if (!cued) scan();
}

void FrameSource::scan() {
  // checked doubles as the done mark, so a second call, including frame()'s fallback, reads
  // nothing again.
  if (checked) return;
  read = read_archive(file);
  checked = std::make_unique<FrameAudit>(read);
  // After a scan the Cues are no longer asked, so frame_count and frames_listed switch to the
  // scanned frames.
  cued = false;
}

int64_t FrameSource::frame_count() const {
  if (cued) return cues.frame_count();
  return static_cast<int64_t>(read.frames.size()) - (last_frame_cut() ? 1 : 0);
}

bool FrameSource::last_frame_cut() const { return !cued && !read.frames.empty() && read.frames.back().truncated; }

int64_t FrameSource::frames_listed() const {
  if (cued) return cues.frame_count();
  // Frames lost with no promised count leave every number open to ask for, so each fails as
  // damaged rather than as past the end.
  if (checked->frames_lost() && !checked->count_promised()) return INT64_MAX;
  return std::max(static_cast<int64_t>(read.frames.size()), checked->promised_frames());
}

BlockInfo FrameSource::frame(int64_t index, bool as_found) {
  BlockInfo block;
  if (cued && !as_found) {
    if (cues.find(file, index, block)) return block;
  }
  scan();
  const int64_t found = static_cast<int64_t>(read.frames.size());
  // With frames lost, only a number the audit can place is served, since a raw index into
  // read.frames would name the wrong frame after a gap.
  if (checked->frames_lost() && !as_found) {
    const int64_t placed = checked->frame_of(index);
    if (placed >= 0) return read.frames[static_cast<size_t>(placed)];
    if (index >= 0 && index < frames_listed()) {
      throw Error(ErrorKind::damaged, "frame " + std::to_string(index + 1) +
                                          " is missing, or cannot be told from the frames around it: " +
                                          checked->loss());
    }
  } else if (index >= 0 && index < found) {
    return read.frames[static_cast<size_t>(index)];
  }
  // Numbers in the messages count from 1, so index 0 reads as frame 1.
  throw Error(ErrorKind::argument, "frame " + std::to_string(index + 1) + " was asked for, but the file holds " +
                                       std::to_string(frame_count()) + " frames");
}

}  // namespace kest::mkv

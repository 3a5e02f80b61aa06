#include "mkv/frame_audit.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "mkv/layout.h"

namespace kest::mkv {

namespace {

long long as_long(int64_t value) { return static_cast<long long>(value); }
unsigned long long as_unsigned(uint64_t value) { return static_cast<unsigned long long>(value); }

// The first index in [0, count) for which `before` is false, where `before`
// holds for a leading part of the indexes and for none after it.
template <class Before>
int64_t first_not_before(int64_t count, Before&& before) {
  int64_t low = 0, high = count;
  while (low < high) {
    const int64_t middle = low + (high - low) / 2;
    if (before(middle)) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

// The CuePoints checked and the blocks looked at for each: bounds on the
// work a file of damaged or hostile Cues can ask for.
constexpr size_t kMaxCuesChecked = 1 << 20;
constexpr int64_t kMaxBlocksPerCue = 4096;

}  // namespace

FrameAudit::FrameAudit(const Archive& archive) {
  const int64_t listed = static_cast<int64_t>(archive.frames.size());
  promised = listed - (listed > 0 && archive.frames.back().truncated ? 1 : 0);
  check_structure(archive);
  check_strays(archive);
  check_tracks(archive);
  check_cues(archive);
  check_duration(archive);
  if (timecodes_place) return;
  // Counted, up to the first place where something was found.
  const int64_t counted =
      !lost ? listed
            : first_not_before(listed, [&](int64_t index) {
                return archive.frames[static_cast<size_t>(index)].position < first_damage;
              });
  if (counted > 0) runs.push_back(Run{0, 0, counted});
}

int64_t FrameAudit::frame_of(int64_t number) const {
  const int64_t run = first_not_before(static_cast<int64_t>(runs.size()), [&](int64_t r) {
                        return runs[static_cast<size_t>(r)].number + runs[static_cast<size_t>(r)].count <= number;
                      });
  if (run == static_cast<int64_t>(runs.size()) || runs[static_cast<size_t>(run)].number > number) return -1;
  const Run& found_run = runs[static_cast<size_t>(run)];
  return found_run.index + (number - found_run.number);
}

void FrameAudit::finding(std::string text, bool frames_lost, int64_t position) {
  found.push_back(std::move(text));
  if (!frames_lost) return;
  if (!lost) first_loss = found.back();
  lost = true;
  first_damage = std::min(first_damage, position);
}

void FrameAudit::check_structure(const Archive& archive) {
  const ArchiveLayout& layout = archive.layout;
  if (!layout.problem.empty()) {
    finding("the file's structure is damaged (" + layout.problem + "); frames after it cannot be found", true,
            layout.scan_end);
  }
  const bool finished = !layout.segment_open_ended;
  if (finished && layout.segment.data_end() > layout.file_size) {
    finding(format_text("the file ends at byte %lld, before the end of its Segment at byte %lld: it was cut short",
                        as_long(layout.file_size), as_long(layout.segment.data_end())),
            true, layout.file_size);
  } else if (finished && layout.segment_end < layout.file_size) {
    finding(format_text("%lld bytes follow the end of the Segment at byte %lld", as_long(layout.file_size - layout.segment_end),
                        as_long(layout.segment_end)),
            true, layout.segment_end);
  }
  for (const SegmentChild& child : layout.children) {
    if (!child.truncated) continue;
    // An unfinished file ends where the writer stopped: in a Cluster, or in
    // the Cues that an interrupted close() was writing. A finished file cut
    // short is found above.
    const bool cues = child.head.id == ids::kCues;
    if (cues && (!finished || layout.segment.data_end() > layout.file_size)) continue;
    finding(format_text("the element 0x%X at byte %lld runs past the end of the Segment%s", child.head.id,
                        as_long(child.head.position), cues ? "" : ": it may hold what follows it"),
            !cues, child.head.position);
  }
}

void FrameAudit::check_strays(const Archive& archive) {
  const ArchiveLayout& layout = archive.layout;
  // Elements Matroska allows where they stand are evidence only in a file
  // this package wrote, which holds none.
  const bool strict = archive.written_by_kest();
  const Stray* first = nullptr;
  uint64_t count = 0;
  for (const Stray& stray : layout.strays) {
    if (stray.allowed && !strict) continue;
    if (!first) first = &stray;
    ++count;
  }
  count += layout.stray_count - layout.strays.size();
  if (!first) return;
  std::string text = "the scan found " + first->what;
  if (count > 1) text += format_text(" and %llu more elements out of place", as_unsigned(count - 1));
  finding(text + "; frames may be hidden there", true, first->position);
}

void FrameAudit::check_tracks(const Archive& archive) {
  if (archive.unlisted_blocks == 0) return;
  finding(format_text("%llu blocks belong to no track the Tracks list (the first, at byte %lld, to track %llu)",
                      as_unsigned(archive.unlisted_blocks), as_long(archive.first_unlisted_position),
                      as_unsigned(archive.first_unlisted_track)),
          true, archive.first_unlisted_position);
}

void FrameAudit::check_cues(const Archive& archive) {
  const ArchiveLayout& layout = archive.layout;
  const BlockList& frames = archive.frames;
  const int64_t frame_count = static_cast<int64_t>(frames.size());
  const int64_t cluster_count = static_cast<int64_t>(layout.clusters.size());
  const auto listed = [&](uint64_t track) {
    return std::find(archive.track_numbers.begin(), archive.track_numbers.end(), track) != archive.track_numbers.end();
  };
  uint64_t missed = 0;
  const CuePointInfo* first_missed = nullptr;
  const size_t checked = std::min(archive.cues.size(), kMaxCuesChecked);
  for (size_t i = 0; i < checked; ++i) {
    const CuePointInfo& cue = archive.cues[i];
    if (cue.track != archive.video.number && listed(cue.track)) continue;  // another track's
    if (cue.cluster_position > static_cast<uint64_t>(INT64_MAX - layout.segment.data_position)) continue;
    const int64_t target = layout.segment.data_position + static_cast<int64_t>(cue.cluster_position);
    // Where the scan did not get (found above), it found nothing to check.
    if (target >= layout.scan_end || target >= layout.file_size) continue;
    const int64_t c = first_not_before(cluster_count, [&](int64_t k) {
      return layout.clusters[static_cast<size_t>(k)].position < target;
    });
    bool holds = false;
    if (c < cluster_count && layout.clusters[static_cast<size_t>(c)].position == target) {
      // The video frames of that Cluster; frames lie in Cluster order.
      const int64_t begin = first_not_before(frame_count, [&](int64_t k) {
        return frames[static_cast<size_t>(k)].cluster < static_cast<size_t>(c);
      });
      for (int64_t k = begin; k < frame_count && k < begin + kMaxBlocksPerCue && !holds; ++k) {
        const BlockInfo block = frames[static_cast<size_t>(k)];
        if (block.cluster != static_cast<size_t>(c)) break;
        holds = block.timecode >= 0 && static_cast<uint64_t>(block.timecode) == cue.time;
      }
    }
    if (holds) continue;
    if (missed++ == 0) first_missed = &cue;
  }
  if (missed == 0) return;
  const int64_t target = layout.segment.data_position + static_cast<int64_t>(first_missed->cluster_position);
  finding(format_text("%llu CuePoints name frames the scan did not find (the first, a frame at %llu ms in a Cluster "
                      "at byte %lld)",
                      as_unsigned(missed), as_unsigned(first_missed->time * archive.timecode_scale / kTimecodeScaleNs),
                      as_long(target)),
          true, target);
}

void FrameAudit::check_own_times_duration(const Archive& archive) {
  if (!(archive.duration > 0) || archive.timecode_scale != kTimecodeScaleNs) return;
  const double fps = archive.fps();
  if (!(fps > 0)) return;
  const BlockList& frames = archive.frames;
  const int64_t found_frames = static_cast<int64_t>(frames.size());
  const int64_t last_timecode = found_frames > 0 ? frames[frames.size() - 1].timecode : 0;
  const double expected = archive_duration_ms(found_frames, last_timecode, false, fps);
  // The rate comes back to within half a nanosecond a frame: well under a
  // millisecond of slack.
  if (found_frames == 0 || archive.duration > expected + 0.5) {
    finding(format_text("the Duration (%.9g ms) runs past the last frame found (at %lld ms): frames after it are "
                        "missing",
                        archive.duration, as_long(last_timecode)),
            true, 0);
  }
}

void FrameAudit::check_duration(const Archive& archive) {
  if (archive.frames_at_own_times()) {
    check_own_times_duration(archive);
    return;
  }
  const int64_t found_frames = promised;
  const bool ms_scale = archive.timecode_scale == kTimecodeScaleNs;
  double proven_fps = 0;
  int64_t proven_frames = 0;
  const bool proven = ms_scale && archive.duration > 0 &&
                      rate_behind_duration(archive.video.default_duration, archive.duration, &proven_fps, &proven_frames);
  if (proven) {
    duration_count = true;
    promised = std::max(promised, proven_frames);
    if (proven_frames != found_frames) {
      finding(format_text("the Duration promises %lld frames, the scan found %lld", as_long(proven_frames),
                          as_long(found_frames)),
              true, 0);
    }
  } else if (archive.duration > 0) {
    const double fps = archive.fps();
    const double duration_ms = archive.duration * static_cast<double>(archive.timecode_scale) / 1e6;
    const double expected = duration_ms * fps / 1000.0;
    // The rate is known to half a nanosecond a frame, and other writers
    // round the Duration to a millisecond or so: only a frame more than
    // that is missing.
    const double per_frame_ns = static_cast<double>(archive.video.default_duration);
    const double slack = 0.5 + fps / 1000.0 + (per_frame_ns > 0 ? expected * 0.5 / per_frame_ns : 0.0);
    duration_count = fps > 0 && std::isfinite(expected);
    const double found_ms = static_cast<double>(found_frames) * per_frame_ns / 1e6;
    const double half_ns_ms = static_cast<double>(found_frames) * 0.5 / 1e6;
    if (fps > 0 && std::isfinite(expected) && expected - static_cast<double>(found_frames) > slack) {
      finding(format_text("the Duration (%.9g ms at %.9g fps) promises about %.0f frames, the scan found %lld", duration_ms,
                          fps, std::round(expected), as_long(found_frames)),
              true, 0);
      if (expected < 9e15) promised = std::max(promised, static_cast<int64_t>(std::round(expected)));
    } else if (archive.written_by_kest() && !archive.layout.segment_open_ended && ms_scale &&
               std::abs(duration_ms - found_ms) > half_ns_ms * (1 + 1e-9) + 1e-9) {
      // close() writes the Duration from the rate the DefaultDuration
      // stores, within half a nanosecond a frame of it.
      finding(format_text("the Duration (%.9g ms) and the frame duration (%llu ns) disagree: one of them is damaged",
                          duration_ms, as_unsigned(archive.video.default_duration)),
              false, 0);
    }
  }

  // The frames of a file this package wrote lie where the rate puts them,
  // at a rate the file proves: by both records, or, in an unfinished file,
  // by a DefaultDuration that only one rate stores.
  if (!archive.written_by_kest() || !ms_scale) return;
  const RecoveredRate recovered = recover_frame_rate(archive.video.default_duration);
  const double fps = proven ? proven_fps : recovered.exact ? recovered.fps : 0;
  // Above 1000 fps two frames may share a timecode.
  if (fps > 0 && fps <= 1000) place_by_timecodes(archive, fps);
}

void FrameAudit::place_by_timecodes(const Archive& archive, double fps) {
  const BlockList& frames = archive.frames;
  const int64_t listed = static_cast<int64_t>(frames.size());
  timecodes_place = true;
  runs.clear();
  const auto place = [&](int64_t number, int64_t index) {
    if (!runs.empty() && runs.back().number + runs.back().count == number &&
        runs.back().index + runs.back().count == index) {
      ++runs.back().count;
    } else {
      runs.push_back(Run{number, index, 1});
    }
  };
  int64_t previous = -1;     // the number of the last frame its timecode placed
  int64_t pending_from = 0;  // the frames found since then, which no timecode placed
  int64_t missing = 0, first_missing = -1;
  int64_t unplaced = 0, first_unplaced = -1;
  int64_t counted = 0, first_counted = -1;
  // The frames between two that their timecodes placed take the numbers
  // between when they are as many (their timecodes are damaged); otherwise
  // no number is theirs for sure, and numbers are left without a frame.
  const auto settle = [&](int64_t next_number, int64_t next_index) {
    const int64_t between = next_index - pending_from;
    const int64_t numbers = next_number - previous - 1;
    if (between == 0 && numbers == 0) return;
    const int64_t first_position = between > 0 ? frames[static_cast<size_t>(pending_from)].position : -1;
    if (between == numbers) {
      for (int64_t k = 0; k < between; ++k) place(previous + 1 + k, pending_from + k);
      if (counted == 0) first_counted = first_position;
      counted += between;
      return;
    }
    if (between > 0) {
      if (unplaced == 0) first_unplaced = first_position;
      unplaced += between;
    }
    if (numbers > 0) {
      if (missing == 0) first_missing = previous + 1;
      missing += numbers;
    }
  };
  for (int64_t index = 0; index < listed; ++index) {
    const int64_t timecode = frames[static_cast<size_t>(index)].timecode;
    const double estimate = std::round(static_cast<double>(timecode) * fps / 1000.0);
    int64_t number = -1;
    if (timecode >= 0 && estimate < 9e15) {
      for (const int64_t candidate : {static_cast<int64_t>(estimate) - 1, static_cast<int64_t>(estimate),
                                      static_cast<int64_t>(estimate) + 1}) {
        if (number < 0 && candidate > previous && frame_timecode(candidate, fps) == timecode) number = candidate;
      }
    }
    if (number < 0) continue;
    settle(number, index);
    place(number, index);
    previous = number;
    pending_from = index + 1;
  }
  // After the last frame placed: the frames the Duration promises, or as
  // many as were found.
  settle(std::max(promised, previous + 1 + (listed - pending_from)), listed);
  promised = std::max(promised, previous + 1);

  if (missing > 0) {
    finding(format_text("%lld frames are missing: no block lies where the frame rate puts frame %lld%s", as_long(missing),
                        as_long(first_missing + 1), missing > 1 ? " and others" : ""),
            true, 0);
  }
  if (unplaced > 0) {
    finding(format_text("%lld blocks (the first at byte %lld) lie where the frame rate puts no frame, and no "
                        "number is theirs for sure",
                        as_long(unplaced), as_long(first_unplaced)),
            true, 0);
  }
  if (counted > 0) {
    finding(format_text("%lld blocks (the first at byte %lld) lie elsewhere than the frame rate puts them; the "
                        "frames around them give their numbers",
                        as_long(counted), as_long(first_counted)),
            false, 0);
  }
}

}  // namespace kest::mkv

/*
 * Implements the layout rules that the writer, reader, Cues index and repair share: rate and
 * timecode arithmetic, and recovering a rate from a stored DefaultDuration and from the Duration.
 * It also sets Cluster boundaries and builds the bytes of Seek entries, Cues, Void and CRC-32
 * elements. close_patches yields the header placeholders' final bytes. Those patches must then
 * pass through crc32_element_patch, so that every CRC-32 over a patched range is recomputed and
 * added as one more patch.
 */
#include "mkv/layout.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include <zlib.h>

#include "mkv/ebml.h"
#include "mkv/ids.h"

namespace kest::mkv {

// Two ordered comparisons, so NaN, which compares false, is refused.
bool frame_rate_fits(double fps) { return fps >= kMinFps && fps <= kMaxFps; }

// At 25 fps this gives exactly 40000000; at 30000/1001 fps, 33366666.67 rounds to 33366667.
uint64_t default_duration_ns(double fps) { return static_cast<uint64_t>(std::llround(1000000000.0 / fps)); }

double duration_ms(int64_t frames, double fps) { return static_cast<double>(frames) * 1000.0 / fps; }

bool timecode_follows_rate(int64_t index, int64_t timecode, uint64_t default_duration_ns) {
  // The rates with this DefaultDuration put frame `index` between these two
  // times.
  const double frames = static_cast<double>(index);
  const double nanoseconds = static_cast<double>(default_duration_ns);
  // Example: frame 3 at 33366667 ns gives 100.0999995 and 100.1000025. Both round to 100, so only
  // 100 ms passes.
  const double earliest = frames * (nanoseconds - 0.5) / 1e6;
  const double latest = frames * (nanoseconds + 0.5) / 1e6;
  const double at = static_cast<double>(timecode);
  return at >= std::round(earliest) && at <= std::round(latest);
}

double archive_duration_ms(int64_t frames, int64_t last_timecode, bool at_rate, double fps) {
  // Off-rate frames: the last timecode plus one frame. For example, last at 2000 ms at 25 fps
  // gives 2040 ms.
  if (at_rate) return duration_ms(frames, fps);
  return static_cast<double>(last_timecode) + 1000.0 / fps;
}

namespace {

bool stores(double fps, uint64_t stored_ns) {
  // The fps > 0 test comes first, so a candidate that rounded to 0 never reaches the division.
  return fps > 0 && std::isfinite(fps) && default_duration_ns(fps) == stored_ns;
}

}  // namespace

RecoveredRate recover_frame_rate(uint64_t stored_ns) {
  const double stored = static_cast<double>(stored_ns);
  // The member of each family nearest the stored rate, in the order they
  // are tried.
  std::vector<double> candidates;
  // Example: stored 33366667 gives whole 30, which stores 33333333 and fails, while ntsc is also
  // 30, giving 30000/1001, which stores 33366667.
  const double whole = std::round(1e9 / stored);
  candidates.push_back(whole);
  const double ntsc = std::round(1.001e9 / stored);
  if (ntsc >= 1) candidates.push_back(ntsc * 1000.0 / 1001.0);
  // Decimal members at one, two and three places. Stored 80000000 gives 12.5 at scale 10, and
  // again at 100 and 1000; an equal repeat leaves exact set.
  for (const double scale : {10.0, 100.0, 1000.0}) candidates.push_back(std::round(1e9 * scale / stored) / scale);
  // Slow rates: stored 3e9 gives period 3 and fps 1/3.
  const double period = std::round(stored / 1e9);
  if (period >= 1) candidates.push_back(1.0 / period);

  RecoveredRate rate;
  for (const double candidate : candidates) {
    if (!stores(candidate, stored_ns)) continue;
    if (!rate.common) {
      rate.fps = candidate;
      rate.common = true;
      rate.exact = true;
    } else if (candidate != rate.fps) {
      rate.exact = false;  // two families' members store the same
    }
  }
  // No family fits, so the plain quotient is returned with common and exact both false.
  if (!rate.common) {
    rate.fps = 1e9 / stored;
    return rate;
  }
  // The rates of four decimals next to it: where the DefaultDuration spans
  // less than 0.0001 fps, at most one of them stores it, and one of these.
  const double tenths_of_thousandths = std::round(rate.fps * 1e4);
  for (const double step : {-1.0, 0.0, 1.0}) {
    const double neighbour = (tenths_of_thousandths + step) / 1e4;
    if (neighbour != rate.fps && stores(neighbour, stored_ns)) rate.exact = false;
  }
  return rate;
}

bool rate_behind_duration(uint64_t stored_ns, double duration, double* fps, int64_t* frames) {
  // The negated tests also refuse NaN, and a zero DefaultDuration would divide by zero below.
  if (!(duration > 0) || !(duration < 9e15) || stored_ns == 0) return false;
  // Every rate that stores this DefaultDuration lies within half a
  // nanosecond per frame of it, so the frames behind the Duration lie
  // between these two counts. Only one whole count between them is proof.
  const double stored = static_cast<double>(stored_ns);
  // The 1e-12 margins widen the range against rounding in these divisions.
  const double fewest = duration * 1e6 / (stored + 0.5) * (1 - 1e-12);
  const double most = duration * 1e6 / (stored - 0.5) * (1 + 1e-12);
  const double count = std::ceil(fewest);
  // Example: 40000 ms at 40000000 ns gives fewest 999.9999875 and most 1000.0000125. Count 1000
  // lies in range and 1001 does not, so 1000 frames.
  if (!(count >= 1) || count + 1 <= most || count > most) return false;
  const auto fits = [&](double rate) {
    // A rate fits only when it stores the DefaultDuration and duration_ms gives back the Duration
    // bit for bit.
    if (!stores(rate, stored_ns) || duration_ms(static_cast<int64_t>(count), rate) != duration) return false;
    *fps = rate;
    *frames = static_cast<int64_t>(count);
    return true;
  };
  // The recovered family rate is tried first, so it wins whenever it reproduces both records.
  if (fits(recover_frame_rate(stored_ns).fps)) return true;
  // Another rate of the same DefaultDuration: the Duration, frames x 1000 /
  // fps rounded once, gives it back to within an ulp or two.
  double rate = count * 1000.0 / duration;
  // Three steps down, then seven tries up, test the doubles from three ulps below the quotient to
  // three above.
  for (int step = 0; step < 3; ++step) rate = std::nextafter(rate, 0.0);
  for (int step = 0; step < 7; ++step, rate = std::nextafter(rate, HUGE_VAL)) {
    if (fits(rate)) return true;
  }
  return false;
}

int64_t frame_timecode(int64_t index, double fps) {
  // Example: frame 1 at 30000/1001 fps gives 33.3667, rounded to 33 ms.
  const double timecode = static_cast<double>(index) * 1000.0 / fps;
  // kMaxTimecode, 2^63 - 2^15, is a double exactly; below it llround cannot
  // overflow.
  if (!(timecode <= static_cast<double>(kMaxTimecode))) return -1;
  return std::llround(timecode);
}

int64_t next_cluster_frame(int64_t first, int64_t count, double fps) {
  const int64_t timecode = frame_timecode(first, fps);
  // Estimate the frame from the rate, then step to the exact one: timecodes
  // are rounded, so the estimate may be off by one either way.
  const double target = static_cast<double>(timecode + kClusterSpan);
  // Example at 25 fps from first 0: target 1000 and ceil(999.5 x 25 / 1000) = 25. Frame 25 at 1000
  // ms opens, and frame 24 at 960 does not, so 25.
  const double estimate = std::ceil((target - 0.5) * fps / 1000.0);
  int64_t next = estimate < static_cast<double>(count) ? std::max<int64_t>(first + 1, static_cast<int64_t>(estimate))
                                                       : count;
  while (next > first + 1 && opens_cluster(frame_timecode(next - 1, fps), timecode)) --next;
  while (next < count && !opens_cluster(frame_timecode(next, fps), timecode)) ++next;
  return next;
}

uint64_t append_seek_entry(std::vector<uint8_t>& payload, uint32_t target_id) {
  std::vector<uint8_t> target;
  append_id(target, target_id);
  std::vector<uint8_t> seek;
  append_element(seek, ids::kSeekId, target);
  const uint64_t position_offset =
      append_element(seek, ids::kSeekPosition, std::vector<uint8_t>(kSeekPositionSize, 0));
  // position_offset is relative to seek, so adding seek's payload offset within payload gives the
  // placeholder's place in payload.
  return append_element(payload, ids::kSeek, seek) + position_offset;
}

void append_cues(std::vector<uint8_t>& out, const std::vector<CueEntry>& cues) {
  std::vector<uint8_t> points;
  for (const CueEntry& cue : cues) {
    std::vector<uint8_t> positions;
    // Each CuePoint names track 1 only.
    append_uint_element(positions, ids::kCueTrack, 1);
    append_uint_element(positions, ids::kCueClusterPosition, static_cast<uint64_t>(cue.cluster_position));
    std::vector<uint8_t> point;
    append_uint_element(point, ids::kCueTime, static_cast<uint64_t>(cue.time));
    append_element(point, ids::kCueTrackPositions, positions);
    append_element(points, ids::kCuePoint, point);
  }
  append_element(out, ids::kCues, points);
}

void append_void(std::vector<uint8_t>& out, uint64_t length) {
  append_id(out, ids::kVoid);
  // A 1-byte size, so ID plus size plus length - 2 zeros makes exactly length; a 21-byte Seek
  // entry gives EC, 19, then 19 zeros.
  append_vint(out, length - 2, 1);
  out.insert(out.end(), length - 2, 0);
}

Patch cluster_size_patch(int64_t cluster_size_pos, int64_t end) {
  Patch patch{cluster_size_pos, {}};
  // Counted from the byte after the 8-byte field: a field at 100 and end 1108 give 1000.
  append_vint(patch.bytes, static_cast<uint64_t>(end - cluster_size_pos - kSizeFieldWidth), kSizeFieldWidth);
  return patch;
}

std::vector<Patch> close_patches(const HeaderPlaces& header, int64_t end, double duration, int64_t cues_pos) {
  std::vector<Patch> patches;
  const auto be64 = [&](int64_t position, uint64_t value) {
    patches.push_back(Patch{position, {}});
    append_be64(patches.back().bytes, value);
  };
  // The Segment size and every SeekPosition are relative to the Segment payload.
  const auto relative = [&](int64_t position) { return static_cast<uint64_t>(position - header.segment_data_pos); };

  patches.push_back(Patch{header.segment_size_pos, {}});
  append_vint(patches.back().bytes, relative(end), kSizeFieldWidth);
  uint64_t duration_bits;
  // memcpy takes the double's bits unchanged for be64 to write.
  std::memcpy(&duration_bits, &duration, sizeof duration_bits);
  be64(header.duration_pos, duration_bits);
  // Each SeekPosition is patched only where the header has that entry, -1 meaning none.
  if (header.info_seek_position_pos >= 0) be64(header.info_seek_position_pos, relative(header.info_pos));
  if (header.tracks_seek_position_pos >= 0) be64(header.tracks_seek_position_pos, relative(header.tracks_pos));
  if (header.attachments_seek_position_pos >= 0) be64(header.attachments_seek_position_pos, relative(header.attachments_pos));
  if (header.tags_seek_position_pos >= 0) be64(header.tags_seek_position_pos, relative(header.tags_pos));
  if (cues_pos < 0) {
    // No Cues: a Void element of the Seek entry's length takes its place, so
    // the SeekHead keeps its size.
    patches.push_back(Patch{header.cues_seek_entry_pos, {}});
    // append_void needs 2 to 128 bytes, which a kSeekEntrySize entry meets.
    append_void(patches.back().bytes, header.cues_seek_entry_size);
  } else if (header.cues_seek_position_pos >= 0) {
    be64(header.cues_seek_position_pos, relative(cues_pos));
  }
  return patches;
}

uint32_t element_crc32(const uint8_t* data, uint64_t size, uint32_t running) {
  // zlib takes at most a uInt of bytes at a time.
  constexpr uint64_t kStep = uint64_t{1} << 30;
  uLong crc = running;
  while (size > 0) {
    const uint64_t step = std::min(size, kStep);
    crc = crc32(crc, data, static_cast<uInt>(step));
    data += step;
    size -= step;
  }
  return static_cast<uint32_t>(crc);
}

void append_crc32_element(std::vector<uint8_t>& out, uint32_t crc) {
  append_id(out, ids::kCrc32);
  append_vint(out, 4);
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(crc >> shift));
}

uint64_t append_checked_element(std::vector<uint8_t>& out, uint32_t id, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> checked;
  checked.reserve(kCrc32ElementSize + payload.size());
  // The CRC covers only the payload, not the CRC-32 element before it.
  append_crc32_element(checked, element_crc32(payload.data(), payload.size()));
  checked.insert(checked.end(), payload.begin(), payload.end());
  // Adding kCrc32ElementSize steps over the 6-byte CRC-32 element, so the offset lands on
  // payload's first byte.
  return append_element(out, id, checked) + kCrc32ElementSize;
}

bool patch_touches(const Patch& patch, const CheckedBytes& range) {
  // Half-open overlap of [position, position + size) with [begin, begin + size); an empty patch
  // never touches.
  return patch.position < range.begin + static_cast<int64_t>(range.bytes.size()) &&
         patch.position + static_cast<int64_t>(patch.bytes.size()) > range.begin;
}

Patch crc32_patch(int64_t position, uint32_t crc) {
  Patch patch{position, {}};
  for (int shift = 0; shift < 32; shift += 8) patch.bytes.push_back(static_cast<uint8_t>(crc >> shift));
  return patch;
}

void crc32_element_patch(std::vector<Patch>& patches, std::vector<CheckedBytes>& checked) {
  std::vector<Patch> crcs;
  for (CheckedBytes& range : checked) {
    const int64_t end = range.begin + static_cast<int64_t>(range.bytes.size());
    bool changed = false;
    for (const Patch& patch : patches) {
      if (!patch_touches(patch, range)) continue;
      const int64_t patch_end = patch.position + static_cast<int64_t>(patch.bytes.size());
      // Only the overlapping bytes are copied, so a patch straddling the range's edge updates just
      // its inside part.
      for (int64_t at = std::max(patch.position, range.begin); at < std::min(patch_end, end); ++at) {
        range.bytes[static_cast<size_t>(at - range.begin)] = patch.bytes[static_cast<size_t>(at - patch.position)];
      }
      changed = true;
    }
    if (!changed) continue;
    // The CRC is recomputed over the whole patched copy; a range that no patch changed gets no CRC
    // patch.
    crcs.push_back(crc32_patch(range.crc_pos, element_crc32(range.bytes.data(), range.bytes.size())));
  }
  // The CRC patches go after all the others in the list.
  patches.insert(patches.end(), crcs.begin(), crcs.end());
}

}  // namespace kest::mkv

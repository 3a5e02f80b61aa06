// The container's layout rules: what the writer decides about a file and
// every other program over the same files (the reader, the Cues index, the
// repair of unfinished files) must agree on. Each rule lives here once; the
// others call it instead of deriving it again.
//
//   frame rate      the rates a file can carry, the DefaultDuration that
//                   stores one and the rate that a DefaultDuration gives back
//   timecodes       frame i lies at round(i x 1000 / fps) ms, unless the
//                   frames were given their own; the largest timecode a
//                   file holds
//   duration        what Info's Duration says of the frames: one rule for
//                   close() and the repair
//   Clusters        a frame 1000 ms or more past the open Cluster's timecode
//                   opens the next one
//   SeekHead        every Seek entry is 21 bytes, its position an 8-byte
//                   placeholder
//   closing         what close() writes over the placeholders of the stream
//                   header, the last Cluster's size and the Cues
//   CRC-32          the checked elements: which masters carry a CRC-32
//                   element, and the patches that keep it right when bytes
//                   under it are overwritten
#pragma once

#include <cstdint>
#include <vector>

namespace kest::mkv {

// --- Frame rate -------------------------------------------------------------

// The rates the writer accepts, in frames per second. A frame lasts a whole
// number of nanoseconds in the file (DefaultDuration): from 1 at 1e9 fps to
// 1e18 at 1e-9 fps, well inside a signed 64-bit count. R's check_rate
// (R/checks.R) refuses the same rates with the same two numbers.
constexpr double kMinFps = 1e-9;
constexpr double kMaxFps = 1e9;
// True for a rate within [kMinFps, kMaxFps]; NaN is not.
bool frame_rate_fits(double fps);

// Nanoseconds per frame, the track's DefaultDuration: 1e9 / fps rounded half
// away from zero.
uint64_t default_duration_ns(double fps);

// frames x 1000 / fps in milliseconds, not rounded: the Duration of frames
// at their rate's timecodes (see archive_duration_ms).
double duration_ms(int64_t frames, double fps);

// The frame rate behind a DefaultDuration.
struct RecoveredRate {
  double fps = 0;
  // `fps` is the first of these whose DefaultDuration is exactly the one
  // stored:
  //
  //     n                 whole rates (25, 30, 1000)
  //     n * 1000 / 1001   the NTSC family (24000/1001, 30000/1001, 60000/1001)
  //     n / 10^d, d=1..3  decimal rates (12.5, 7.5, 29.97, 59.94, 23.976)
  //     1 / n             slow rates (1/3, 1/60)
  //
  // each computed the way R computes the literal (one correctly rounded
  // division), so that it is the very double the writer was given and the
  // Duration comes out in the same bits as close() writes. Otherwise `fps`
  // is 1e9 / DefaultDuration and `common` is false.
  bool common = false;
  // `fps` is the writer's rate, unless the writer was given one of more
  // than four decimals: no other rate of these families, and no other rate
  // of up to four decimals, has the same DefaultDuration. Above about 300
  // fps neighbouring rates of four decimals share one (999.999 and
  // 999.9991 both store 1000001 ns), and above about 1000 fps rates of
  // three (12345.678 and 12345.679 both store 81000 ns): the rate is then
  // common but not exact.
  bool exact = false;
};
RecoveredRate recover_frame_rate(uint64_t default_duration_ns);

// A finished file records its rate twice: in the DefaultDuration and in
// the Duration, which close() computes as duration_ms(frames, fps) from the
// rate itself. Every rate that stores the DefaultDuration lies within half
// a nanosecond per frame of it, so the Duration allows a range of frame
// counts; where only one whole count lies in it (up to about as many frames
// as the DefaultDuration has nanoseconds: a million at 1000 fps, 40 million
// at 25), that count and the rate that give back both records bit for bit:
// the recovered rate when it does, else the rate nearest frames x 1000 /
// duration that does. It is within an ulp or two of the writer's, so that
// the frame timecodes it gives are the writer's but where one lies within
// that of a half millisecond. False otherwise: a damaged record, another
// writer's rounded Duration, or more frames than the records tell apart.
bool rate_behind_duration(uint64_t default_duration_ns, double duration, double* fps, int64_t* frames);

// --- Timecodes --------------------------------------------------------------

// The writer counts time in milliseconds: Info's TimecodeScale, in
// nanoseconds per timecode unit. The Cues index and the repair serve only
// files that count time so.
constexpr uint64_t kTimecodeScaleNs = 1000000;

// The largest timecode, in milliseconds, that a file holds: 2^63 - 32768, so
// that a block's timecode, its Cluster's plus the signed 16-bit relative
// one, stays within a signed 64-bit count. The Cluster Timecode and the
// CueTime are unsigned elements; the writer never goes past this, and the
// reader takes a Cluster Timecode past it for damage.
constexpr int64_t kMaxTimecode = INT64_MAX - 32767;

// Frame `index`'s timecode in milliseconds (frame 0 at 0): index x 1000 /
// fps, the multiplication first, in double precision, rounded half away
// from zero. -1 when it would pass kMaxTimecode.
int64_t frame_timecode(int64_t index, double fps);

// True when `timecode` is one that frame `index` gets at a rate whose
// DefaultDuration is `default_duration_ns`: a rounding of index x 1000 / fps
// for some fps with that DefaultDuration, that is, a whole number of
// milliseconds between round(index x (ns - 0.5) / 1e6) and
// round(index x (ns + 0.5) / 1e6). Both close() and the repair, which knows
// the DefaultDuration but not always the exact rate, ask this, so that they
// reach the same answer for the same frames.
bool timecode_follows_rate(int64_t index, int64_t timecode, uint64_t default_duration_ns);

// --- Duration ---------------------------------------------------------------

// The Info Duration in milliseconds of `frames` frames, the last at
// `last_timecode`: frames x 1000 / fps (duration_ms) when every frame lies at
// a timecode of its rate (timecode_follows_rate), else the last frame's
// timecode + one frame's duration, 1000 / fps. Frames written without
// timecodes of their own always take the first form, so such files keep
// the Duration they always had.
double archive_duration_ms(int64_t frames, int64_t last_timecode, bool at_rate, double fps);

// --- Clusters ---------------------------------------------------------------

// A Cluster holds the frames less than this many milliseconds after its own
// timecode, so that a block's relative timecode stays in 0..999.
constexpr int64_t kClusterSpan = 1000;

// True when a frame at `timecode` opens a new Cluster after the open one,
// whose timecode is `cluster_timecode`.
inline bool opens_cluster(int64_t timecode, int64_t cluster_timecode) {
  return timecode - cluster_timecode >= kClusterSpan;
}

// The first frame after `first` that opens a new Cluster when `first` opened
// the one before, or `count` when none of the frames up to `count` does.
// `fps` must give frame timecodes that fit (frame_timecode >= 0).
int64_t next_cluster_frame(int64_t first, int64_t count, double fps);

// --- SeekHead ---------------------------------------------------------------

// A Seek entry: 4D BB 92 | SeekID 53 AB 84 + the target's 4 ID bytes |
// SeekPosition 53 AC 88 + the 8-byte position, which close() fills in.
constexpr uint64_t kSeekPositionSize = 8;
constexpr uint64_t kSeekEntrySize = 3 + (3 + 4) + (3 + kSeekPositionSize);

// Appends a Seek entry for `target_id` whose position holds 8 zero bytes.
// Returns the offset in `payload` of the position's first byte.
uint64_t append_seek_entry(std::vector<uint8_t>& payload, uint32_t target_id);

// --- Closing ----------------------------------------------------------------

// A Cluster that begins with a keyframe.
struct CueEntry {
  int64_t time;              // the Cluster's timecode, in milliseconds
  int64_t cluster_position;  // the Cluster's first byte, relative to the Segment payload
};

// The Cues element, one CuePoint per entry in order:
//
//     Cues 1C 53 BB 6B
//       CuePoint BB
//         CueTime B3                 time
//         CueTrackPositions B7
//           CueTrack F7              1
//           CueClusterPosition F1    cluster_position
void append_cues(std::vector<uint8_t>& out, const std::vector<CueEntry>& cues);

// A Void element exactly `length` bytes long (2 to 128): EC, the 1-byte
// size length - 2, then zero bytes.
void append_void(std::vector<uint8_t>& out, uint64_t length);

constexpr int kSizeFieldWidth = 8;  // bytes of the Segment's and each Cluster's size, which close() fills in

// The places in the stream header that close() fills in, as absolute file
// offsets; -1 where the file has none. Each Seek entry of the SeekHead
// points at one element: its SeekPosition value (X_seek_position_pos) is
// patched with the element's position. When the file ends without Cues, the
// whole Cues Seek entry (cues_seek_entry_pos, cues_seek_entry_size bytes)
// is covered by a Void element instead.
struct HeaderPlaces {
  int64_t segment_size_pos = -1;               // the Segment's 8-byte size field
  int64_t segment_data_pos = -1;               // first byte of the Segment payload
  int64_t duration_pos = -1;                   // the 8-byte Duration value
  int64_t info_seek_position_pos = -1;         // the 8-byte SeekPosition values
  int64_t tracks_seek_position_pos = -1;
  int64_t attachments_seek_position_pos = -1;  // -1 without attachments
  int64_t tags_seek_position_pos = -1;         // -1 without tags
  int64_t cues_seek_position_pos = -1;
  int64_t cues_seek_entry_pos = -1;            // the first byte of the whole Cues Seek entry
  uint64_t cues_seek_entry_size = 0;           // and its length
  int64_t info_pos = -1;                       // first bytes of the elements
  int64_t tracks_pos = -1;
  int64_t attachments_pos = -1;
  int64_t tags_pos = -1;
};

// Bytes to write over a placeholder.
struct Patch {
  int64_t position;
  std::vector<uint8_t> bytes;
};

// A finished Cluster's size: the 8-byte VINT of the bytes between its size
// field and `end`, one past its last block.
Patch cluster_size_patch(int64_t cluster_size_pos, int64_t end);

// What close() writes over the stream header's placeholders, in its order,
// once the file ends at `end`: the Segment size, the Duration (`duration`,
// in milliseconds, its binary64 bits), the SeekPositions of Info, Tracks,
// Attachments and Tags, and the Cues' position, or, when there are no Cues
// (`cues_pos` < 0), a Void element over the whole Cues Seek entry.
std::vector<Patch> close_patches(const HeaderPlaces& header, int64_t end, double duration, int64_t cues_pos);

// --- CRC-32 -----------------------------------------------------------------

// A master element may carry a CRC-32 element as its first child (RFC 8794,
// 11.3.1): the CRC of every byte of the master's payload after it.
//
//     BF | 84 | CRC, 4 bytes, least significant byte first
//
// The CRC is the usual one of zlib and Ethernet: polynomial 0x04C11DB7,
// bits reflected, initial value and final XOR 0xFFFFFFFF. (The FFV1 slices'
// CRC, ffv1/crc32.h, is another.)
//
// Files of the plain archive (a track, at most one attached file) carry
// none, and are what they always were. An archive that holds more (tags,
// more attached files) gives each header master a CRC-32: the SeekHead,
// Info, Tracks, Attachments and Tags; so a changed byte in what the file
// says beside its frames is found. When its frames lie at times of their
// own (the KEST_FRAME_TIMES tag, tags.h), the block timecodes decide each
// frame's time, and every Cluster carries one too.
constexpr uint64_t kCrc32ElementSize = 6;

// The CRC of `size` bytes at `data`, going on from `running` (the CRC of
// the bytes before them; 0 for none).
uint32_t element_crc32(const uint8_t* data, uint64_t size, uint32_t running = 0);

// Appends the CRC-32 element holding `crc`.
void append_crc32_element(std::vector<uint8_t>& out, uint32_t crc);

// Appends master `id` with the CRC-32 element of `payload` first and then
// `payload`. Returns the offset in `out` of `payload`'s first byte.
uint64_t append_checked_element(std::vector<uint8_t>& out, uint32_t id, const std::vector<uint8_t>& payload);

// The bytes a master's CRC-32 covers, as they stand in the file: from
// `begin` (the byte after the CRC-32 element), with the CRC's 4 bytes at
// `crc_pos`.
struct CheckedBytes {
  int64_t crc_pos = -1;
  int64_t begin = -1;
  std::vector<uint8_t> bytes;
};

// Whether `patch` writes any byte that `range` covers.
bool patch_touches(const Patch& patch, const CheckedBytes& range);

// The patch that writes `crc` as a CRC-32 element's value at `position`.
Patch crc32_patch(int64_t position, uint32_t crc);

// Writes each patch that falls inside one of `checked` over its copy of the
// bytes, and appends to `patches` the new CRC of each copy a patch changed.
// Whoever overwrites bytes under a CRC-32 (close(), the repair) calls this
// on its patches before writing them, so that the CRCs stay right.
void crc32_element_patch(std::vector<Patch>& patches, std::vector<CheckedBytes>& checked);

}  // namespace kest::mkv

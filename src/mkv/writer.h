// Matroska writer: one file with one video track, optional attached files,
// frames as SimpleBlocks in Clusters, and Cues.
//
// File layout (positions for a file without attachments):
//
//     0    EBML header (40 bytes, DocType "matroska")
//     40   Segment ID, 44 8-byte size (unknown until close patches it)
//     52   Segment payload, the origin of every Segment-relative position:
//            SeekHead   Seek entries for Info, Tracks, [Attachments], [Tags], Cues;
//                       each SeekPosition is an 8-byte placeholder
//            Info       TimecodeScale 1 ms, Duration (8-byte float placeholder),
//                       [DateUTC]
//            Tracks     one video track
//            [Attachments]
//            [Tags]     tags about the whole file (tags.h)
//            Cluster*   8-byte size (unknown until the Cluster ends), Timecode,
//                       SimpleBlocks
//            Cues       one CuePoint per Cluster that begins with a keyframe
//
// An archive that holds more than the plain one (tags, a date, more than one
// attached file) gives each header master a CRC-32 element as its first
// child, and when its frames lie at times of their own (the
// KEST_FRAME_TIMES tag) each Cluster too (layout.h):
//
//     SeekHead  BF 84 crc | Seek entries
//     Info      BF 84 crc | TimecodeScale, Duration, ...
//     Cluster   8-byte size | BF 84 crc | Timecode | SimpleBlocks
//
// close() recomputes the CRCs over the placeholders it fills in (the
// SeekPositions, the Duration), and finish_cluster() the Cluster's, kept as
// the Cluster's bytes are written.
//
// Placeholders have fixed lengths and are overwritten in place by close(), so
// the file never changes length when they are filled in. A writer that is
// destroyed without close() leaves the placeholders as they are: the open
// Cluster and the Segment keep their unknown sizes, so readers still find
// every frame of such a file.
//
// Use: construct, open(), add_attachment() as often as needed, set_tags() and
// set_date_utc() when wanted, write_frame() for every frame (the first one
// writes the stream header), close(). A writer serves one file. Without tags,
// a date or timecodes of their own, files are what they always were.
//
// Frames lie at their rate's timecodes (frame i at round(i x 1000 / fps) ms)
// unless write_frame() is given one; given timecodes must not decrease. The
// Clusters, the Cues and the Duration follow the timecodes (layout.h).
//
// Errors are standard exceptions whose messages begin with "MKV writer: ";
// failures of the system (open, write, seek, close) are kest::Error of kind
// io, which are std::runtime_error; a frame whose timecode or size a file
// cannot hold, and a close without any frame, are kest::Error of kind
// argument.
// Once a write or seek has failed the file's contents are unknown, so every
// later write_frame() and close() fails with that same message instead of
// finishing a damaged file.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/layout.h"
#include "mkv/tags.h"

namespace kest::mkv {

struct TrackInfo {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 25.0;
  std::string codec_id = "V_FFV1";
  std::vector<uint8_t> codec_private;  // left out of the file when empty
};

struct Attachment {
  std::string name;
  std::string mime_type;
  std::vector<uint8_t> data;
};

// The Video-for-Windows codec-private block: a 40-byte BITMAPINFOHEADER,
// little-endian, followed by `extra` unchanged.
//
//     0  biSize         40 + extra bytes     20  biSizeImage  width*height*bit_count/8
//     4  biWidth        width                24  biXPelsPerMeter, biYPelsPerMeter,
//     8  biHeight       height                   biClrUsed, biClrImportant: 0
//     12 biPlanes       1  (2 bytes)         40  extra
//     14 biBitCount     bit_count (2 bytes)
//     16 biCompression  the first four characters of `fourcc`
std::vector<uint8_t> vfw_codec_private(const std::string& fourcc, int32_t width, int32_t height,
                                       uint16_t bit_count, const std::vector<uint8_t>& extra);

// True when a file with these holds more than the plain archive, so that its
// header masters carry CRC-32 elements; its Clusters carry them when the
// tags say that the frames lie at times of their own.
bool header_checksummed(const std::vector<SimpleTag>& tags, size_t attachments, bool has_date_utc);
bool clusters_checksummed(const std::vector<SimpleTag>& tags);

class Writer {
 public:
  Writer() = default;
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;
  // Closes a still-open file without finishing it; never throws.
  ~Writer();

  // Creates or truncates the file and writes nothing.
  void open(const std::string& path, const TrackInfo& track);
  // Only before the first frame.
  void add_attachment(const Attachment& attachment);
  // Only before the first frame: the file's Tags (none when empty).
  void set_tags(const std::vector<SimpleTag>& new_tags);
  // Only before the first frame: Info's DateUTC, the time of timecode 0, in
  // nanoseconds since 2001-01-01T00:00:00 UTC.
  void set_date_utc(int64_t nanoseconds);
  // The track's CodecPrivate, replaced before the stream header is written
  // (an encoder that learns its configuration record from the first frame
  // gives it then); std::logic_error afterwards.
  void set_codec_private(const std::vector<uint8_t>& codec_private);
  // The file holds more than the plain archive (header_checksummed) by
  // what was set so far.
  bool checksummed() const { return header_checksummed(tags, attachments.size(), has_date_utc); }
  // The frames lie at times of their own, and the Clusters carry CRC-32s.
  bool frames_at_own_times() const { return checksummed() && clusters_checksummed(tags); }
  // Stores `size` bytes from `data` as the next frame. The bytes go to the
  // file straight from `data` and are not kept.
  void write_frame(const uint8_t* data, uint64_t size, bool keyframe);
  // The same at `timecode` milliseconds, which must be 0 to kMaxTimecode and
  // not before the previous frame's (kest::Error of kind argument).
  void write_frame(const uint8_t* data, uint64_t size, bool keyframe, int64_t timecode);
  // Finishes the last Cluster, appends the Cues, patches the placeholders and
  // closes the file. Without any frame the file is deleted and close throws
  // "MKV writer: no frames written".
  // Does nothing when no file is open.
  void close();

  // The steps of write_frame and close.
  void write_header();
  void start_cluster(int64_t timecode);
  void finish_cluster();
  void write_cues();

  // File primitives: every byte reaches the file through these. Positions
  // are 64-bit, so files past 4 GiB are written correctly.
  void write_bytes(const uint8_t* data, uint64_t size);
  void write_bytes(const std::vector<uint8_t>& bytes);
  int64_t tell();
  void seek(int64_t position);
  // Hands the buffered bytes to the operating system, so that every frame
  // written so far is in the file even if the process dies right after.
  void flush();

  bool is_open() const { return file != nullptr; }

  // The writer's state. Callers and tests may read it; only the operations
  // above change it. Positions are absolute file offsets, -1 while unknown.
  std::string path;
  TrackInfo track;
  std::vector<Attachment> attachments;
  std::vector<SimpleTag> tags;
  bool has_date_utc = false;
  int64_t date_utc = 0;
  bool header_written = false;
  int64_t frames_written = 0;
  HeaderPlaces places;                // what close() patches, as write_header() found it
  int64_t cues_pos = -1;              // -1 until write_cues wrote Cues
  int64_t cluster_pos = -1;           // -1 when no Cluster is open
  int64_t cluster_size_pos = -1;
  int64_t cluster_timecode = 0;
  int64_t last_timecode = 0;          // the last frame's timecode
  bool timecodes_at_rate = true;      // every frame lies at a timecode of the rate
  std::vector<CueEntry> cues;
  // Set by write_header(): the header masters carry CRC-32 elements
  // (header_checksummed), and so do the Clusters.
  bool checksums = false;
  bool cluster_checksums = false;
  // The bytes under the SeekHead's and Info's CRCs, which close() patches.
  std::vector<CheckedBytes> checked;
  int64_t cluster_crc_pos = -1;       // the open Cluster's CRC value, -1 without
  uint32_t cluster_crc = 0;           // the CRC of its bytes so far

 private:
  // The parts of the stream header, each appended to `header`, which
  // starts at file position `start`; each records its places.
  void append_ebml_header(std::vector<uint8_t>& header);
  void append_segment_start(std::vector<uint8_t>& header, int64_t start);
  void append_info(std::vector<uint8_t>& header, int64_t start);
  void append_tracks(std::vector<uint8_t>& header, int64_t start);
  void append_attachments(std::vector<uint8_t>& header, int64_t start);
  void append_tags_element(std::vector<uint8_t>& header, int64_t start);
  // Appends master `id` with `payload`, checked when the header is; returns
  // the payload's offset in `header`. `keep` keeps a copy of the checked
  // bytes for close().
  uint64_t append_master(std::vector<uint8_t>& header, int64_t start, uint32_t id,
                         const std::vector<uint8_t>& payload, bool keep);
  void write_cluster_bytes(const uint8_t* data, uint64_t size);
  void fail_io(const char* message);
  // write_frame at `timecode`; `from_rate` when the rate gave it.
  void store_frame(const uint8_t* data, uint64_t size, bool keyframe, int64_t timecode, bool from_rate);

  std::FILE* file = nullptr;
  bool used = false;                     // open() has succeeded once
  const char* io_failure = nullptr;      // message of the first failed write or seek
  std::vector<uint8_t> scratch;          // a SimpleBlock's header, reused frame after frame
};

}  // namespace kest::mkv

// Matroska reader: finds the video track, the attachments, the Cues and the
// frames of a Matroska file, finished or not, reading only what it needs.
//
// Three layers, each usable on its own:
//
//   FileReader       a read-only file with 64-bit positions; a read past the
//                    end is reported as short, never as garbage.
//   read_element_head
//                    one EBML element head (RFC 8794) at a position:
//
//                      +-----------+---------------+--------------------+
//                      | ID        | size (VINT)   | payload            |
//                      | 1-4 bytes | 1-8 bytes     | size bytes         |
//                      +-----------+---------------+--------------------+
//
//                    The ID keeps its length marker (Cluster 0x1F43B675);
//                    a size whose value bits are all ones is "unknown".
//   scan_archive     the layout of a file: EBML header, Segment, every
//                    element of the Segment in file order, and the Clusters
//                    with the head of every block (payloads are not read).
//   read_archive     the layout plus what the header elements say: track,
//                    frame size and rate, attachments, Cues, and the frames
//                    of the video track.
//
// What an unfinished file holds, and how it is read:
//   - a Segment or Cluster whose size is unknown (01 FF FF FF FF FF FF FF) or
//     0 (01 00 00 00 00 00 00 00, written by older versions): the Segment
//     runs to the end of the file, a Cluster up to the next element that
//     cannot be inside a Cluster (another Cluster, Cues, ...);
//   - no Cues, and SeekHead positions and a Duration of 0;
//   - a last block cut short: it is listed with `truncated` set and the
//     bytes that are there.
//
// Errors are std::runtime_error whose messages begin with "MKV reader: " and
// say where in the file the problem lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "mkv/ids.h"

namespace kest::mkv {


// A file opened for reading. Positions are 64-bit, so files past 4 GiB are
// read correctly. Reads go straight to the system (pread), except small ones:
// those are served from a window of the next few dozen bytes, so that the
// heads of an element and of the block inside it cost one system call.
class FileReader {
 public:
  // std::runtime_error("MKV reader: cannot open <path>") when the file cannot
  // be opened or is not a regular file.
  explicit FileReader(const std::string& path);
  FileReader(const FileReader&) = delete;
  FileReader& operator=(const FileReader&) = delete;
  ~FileReader();

  const std::string& path() const { return file_path; }
  // The file's length when it was opened.
  int64_t size() const { return file_size; }

  // Reads up to `count` bytes at `position` into `out` and returns how many
  // were read: fewer than `count` only where the file ends. A position at or
  // past the end reads nothing. std::runtime_error("MKV reader: read failed
  // at byte N") when the system reports an error.
  uint64_t read_at(int64_t position, uint8_t* out, uint64_t count);
  // Reads exactly `count` bytes, or throws "MKV reader: file ends at byte N
  // inside <what>".
  void read_exact(int64_t position, uint8_t* out, uint64_t count, const char* what);
  // The `count` bytes at `position` as a vector (read_exact).
  std::vector<uint8_t> read_bytes(int64_t position, uint64_t count, const char* what);

  // The system reads made so far, and the bytes they asked for.
  uint64_t reads() const { return read_count; }
  uint64_t bytes_read() const { return read_bytes_count; }

  // The bytes a small read fetches at once: an element head (up to 12
  // bytes) and a block header (up to 11) with room to spare.
  static constexpr uint64_t kWindowSize = 64;

 private:
  // Reads up to `count` bytes at `position` from the system.
  uint64_t read_through(int64_t position, uint8_t* out, uint64_t count);

  int descriptor = -1;
  std::string file_path;
  int64_t file_size = 0;
  uint8_t window[kWindowSize];
  int64_t window_position = -1;  // -1: the window holds nothing
  uint64_t window_size = 0;
  uint64_t read_count = 0;
  uint64_t read_bytes_count = 0;
};

struct ElementHead {
  uint32_t id = 0;             // with its length marker, as the element list writes it
  int64_t position = -1;       // first byte of the ID
  int64_t data_position = -1;  // first byte of the payload
  uint64_t size = 0;           // payload size as stored; 0 when unknown
  int size_width = 0;          // bytes of the size field, 1..8
  bool unknown_size = false;   // the size's value bits are all ones

  // The size says nothing: unknown, or the 0 that older unfinished files
  // hold in a Segment's or Cluster's size field.
  bool open_ended() const { return unknown_size || size == 0; }
  // One past the payload's last byte, for a known size.
  int64_t data_end() const { return data_position + static_cast<int64_t>(size); }
};

enum class HeadStatus {
  ok,
  end,      // fewer bytes than a whole head before `limit` (or the file's end)
  invalid,  // not an element head: a zero first byte, an ID longer than 4
            // bytes or a size longer than 8
};

// Reads the element head at `position`; the head must end at or before
// `limit` (the end of the parent's payload, at most the file's size).
HeadStatus read_element_head(FileReader& file, int64_t position, int64_t limit, ElementHead& head);

// A SimpleBlock, or the Block of a BlockGroup. Its header:
//
//     track (VINT) | timecode relative to the Cluster, int16 BE | flags | frame
//
// flags: 0x80 keyframe (SimpleBlock only), 0x06 lacing, 0x08 invisible.
struct BlockInfo {
  int64_t position = -1;        // first byte of the SimpleBlock or BlockGroup element
  int64_t frame_position = -1;  // first byte of the frame (or of the lacing header)
  uint64_t frame_size = 0;      // frame bytes present in the file
  uint64_t declared_size = 0;   // frame bytes the block's size announces
  uint64_t track = 0;
  int64_t timecode = 0;         // the Cluster's timecode + the relative one
  bool keyframe = false;        // SimpleBlock flag 0x80; a Block without ReferenceBlock
  bool simple = true;           // false for the Block of a BlockGroup
  bool laced = false;           // lacing bits set: several frames in one block
  bool truncated = false;       // the file ends inside the block
  size_t cluster = 0;           // index in ArchiveLayout::clusters
};

struct ClusterInfo {
  ElementHead head;
  int64_t end = -1;              // one past its last byte as read
  bool open_ended = false;       // its size is unknown or 0
  bool truncated = false;        // the file ends before its stated size
  bool has_timecode = false;
  int64_t timecode = 0;
  size_t first_block = 0;        // index in ArchiveLayout::blocks
  size_t block_count = 0;
};

// A child of the Segment, Clusters included.
struct SegmentChild {
  ElementHead head;
  int64_t end = -1;              // one past its last byte as read (an open-ended
                                 // Cluster ends where the scan found its end)
  bool truncated = false;        // the file ends before its stated size
};

struct ArchiveLayout {
  int64_t file_size = 0;
  ElementHead ebml_header;
  std::string doc_type;
  ElementHead segment;
  bool segment_open_ended = false;  // size unknown or 0: runs to the file's end
  int64_t segment_end = -1;         // one past the Segment's last byte as read
  std::vector<SegmentChild> children;
  std::vector<ClusterInfo> clusters;
  std::vector<BlockInfo> blocks;    // every block of every track, in file order
  bool truncated = false;           // the file ends inside an element
  int64_t scan_end = -1;            // first byte the scan did not account for
  std::string problem;              // why the scan stopped before the Segment's
                                    // end; empty when it did not
};

// Walks the file's structure. Throws "MKV reader: ..." only when the file is
// not Matroska at all (no EBML header, another DocType, no Segment); damage
// further on ends the scan with `problem` set and everything before it kept.
ArchiveLayout scan_archive(FileReader& file);

struct VideoTrack {
  uint64_t number = 0;
  std::string codec_id;
  std::vector<uint8_t> codec_private;
  int32_t width = 0;
  int32_t height = 0;
  uint64_t default_duration = 0;  // nanoseconds per frame, 0 when not given
  // The FFV1 configuration record: CodecPrivate itself for "V_FFV1", the
  // bytes after the BITMAPINFOHEADER for "V_MS/VFW/FOURCC" with fourcc FFV1.
  std::vector<uint8_t> ffv1_record;
};

struct AttachedFileInfo {
  std::string name;
  std::string mime_type;
  int64_t data_position = -1;  // first byte of FileData's payload
  uint64_t size = 0;
};

struct CuePointInfo {
  uint64_t time = 0;              // in TimecodeScale units
  uint64_t track = 0;
  uint64_t cluster_position = 0;  // relative to the Segment payload
};

struct Archive {
  ArchiveLayout layout;
  uint64_t timecode_scale = 1000000;  // nanoseconds per timecode unit
  double duration = 0;                // in timecode units; 0 when not given
  VideoTrack video;
  std::vector<AttachedFileInfo> attachments;
  std::vector<CuePointInfo> cues;
  std::vector<BlockInfo> frames;      // the video track's blocks, in file order
  // Frames per second: from DefaultDuration, else from the timecodes of the
  // first two frames, else 0.
  double fps() const;
};

// scan_archive plus the Info, Tracks, Attachments and Cues. Throws "MKV
// reader: ..." for a file without an FFV1 video track, or whose header
// elements are damaged.
Archive read_archive(FileReader& file);

// The frames of a finished archive found through its Cues, reading only the
// header elements, the Cues and the Cluster that holds a frame asked for,
// instead of every block head of the file.
//
// It serves only files whose layout maps a frame number to its Cluster and
// timecode exactly, the way the writer lays them out: a Segment of known
// size, a SeekHead that points at the Cues, a TimecodeScale of 1 ms, a
// DefaultDuration of at most 1000 frames per second (so that frame k has the
// timecode round(k x 1000 / fps), distinct from every other), a Duration that
// gives the frame count, and Cues with one CuePoint per Cluster, exactly the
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
  // caller then scans); throws "MKV reader: ..." where read_archive would,
  // for damaged header elements.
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
  int64_t timecode_of(int64_t index) const;
  // The blocks of cluster `c` into `blocks`, checked; false on a mismatch.
  bool load_cluster(FileReader& file, size_t c);

  double fps = 0;
  uint64_t track = 0;
  int64_t count = 0;
  int64_t segment_end = -1;
  int64_t cues_position = -1;
  std::vector<ClusterSpan> clusters;
  size_t loaded = SIZE_MAX;        // the cluster whose blocks `blocks` holds
  std::vector<BlockInfo> blocks;
};

}  // namespace kest::mkv

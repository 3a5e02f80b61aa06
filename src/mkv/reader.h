// Matroska reader: finds the video track, the attachments, the Cues and the
// frames of a Matroska file, finished or not, reading only what it needs.
//
// It stands on two layers of its own files: FileReader (file_reader.h), a
// read-only file with 64-bit positions, and the EBML decoders (ebml.h),
// which read element heads and values. Here:
//
//   scan_archive     the layout of a file: EBML header, Segment, the
//                    elements of the Segment in file order, and the Clusters
//                    with the head of every block (payloads are not read),
//                    kept in a few bytes each; and what the scan found out of
//                    place (strays), which may hide frames.
//   read_archive     the layout plus what the header elements say: track,
//                    frame size and rate, attachments, Cues, and the frames
//                    of the video track.
//
// CueIndex (cue_index.h) finds the frames of a finished archive through its
// Cues instead of scanning every Cluster.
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
// Errors are ReaderError (file_reader.h): kest::Error with a kind, whose
// messages begin with "MKV reader: " and say where in the file the problem
// lies.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <utility>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/file_reader.h"
#include "mkv/ids.h"
#include "mkv/layout.h"
#include "mkv/tags.h"

namespace kest::mkv {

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
  int16_t relative = 0;         // the timecode relative to the Cluster's
  bool keyframe = false;        // SimpleBlock flag 0x80; a Block without ReferenceBlock
  bool simple = true;           // false for the Block of a BlockGroup
  bool laced = false;           // lacing bits set: several frames in one block
  bool truncated = false;       // the file ends inside the block
  size_t cluster = 0;           // index in ArchiveLayout::clusters
};

// Blocks in file order, kept in 16 bytes each, so that a file of millions
// of tiny blocks does not take many times its size in memory:
//
//     bits 63..16  frame_position        bits 63..24  declared_size
//     bits 15..4   frame_position -      bits 23..8   relative timecode
//                  position              bits  7..0   track, 255: larger
//     bits  3..0   keyframe, simple,
//                  laced, truncated
//
// The Cluster and its timecode are kept once for each run of blocks of one
// Cluster; the rare track past 254 and frame_size of a block cut short, in
// lists of their own. Records live in chunks (a deque), so the list grows
// without copying what it holds. Reading gives a BlockInfo by value.
class BlockList {
 public:
  // The limits of a record.
  static constexpr uint64_t kMaxPosition = (uint64_t{1} << 48) - 1;
  static constexpr uint64_t kMaxFrameSize = (uint64_t{1} << 40) - 1;
  static constexpr int64_t kMaxLead = (1 << 12) - 1;

  // Appends `block`, whose Cluster is not before the last block's. False,
  // and nothing appended, where a record cannot hold it: a frame past
  // kMaxPosition or larger than kMaxFrameSize, or more than kMaxLead bytes
  // from the block's element to its frame.
  bool push_back(const BlockInfo& block);
  BlockInfo operator[](size_t index) const;
  BlockInfo front() const { return (*this)[0]; }
  BlockInfo back() const { return (*this)[records.size() - 1]; }
  size_t size() const { return records.size(); }
  bool empty() const { return records.empty(); }
  void clear();

  class Iterator {
   public:
    Iterator(const BlockList* list, size_t index) : list(list), index(index) {}
    BlockInfo operator*() const { return (*list)[index]; }
    Iterator& operator++() {
      ++index;
      return *this;
    }
    bool operator!=(const Iterator& other) const { return index != other.index; }

   private:
    const BlockList* list;
    size_t index;
  };
  Iterator begin() const { return Iterator(this, 0); }
  Iterator end() const { return Iterator(this, records.size()); }

 private:
  struct Record {
    uint64_t place;
    uint64_t rest;
  };
  // Blocks from `first` on belong to `cluster`, whose timecode was
  // `timecode` when they were read.
  struct Run {
    uint64_t first;
    uint64_t cluster;
    int64_t timecode;
  };
  std::deque<Record> records;
  std::deque<Run> runs;
  std::vector<std::pair<uint64_t, uint64_t>> large_tracks;  // (index, track)
  std::vector<std::pair<uint64_t, uint64_t>> cut_sizes;     // (index, frame_size)
};

// A Cluster as the scan found it, in 40 bytes.
struct ClusterInfo {
  int64_t position = -1;         // first byte of its ID
  int64_t end = -1;              // one past its last byte as read
  int64_t timecode = 0;
  uint64_t first_block = 0;      // index in ArchiveLayout::blocks
  uint32_t block_count = 0;
  uint8_t size_width = 0;        // bytes of its size field
  bool open_ended = false;       // its size is unknown or 0
  bool truncated = false;        // the file ends before its stated size
  bool has_timecode = false;
  bool has_crc = false;          // a CRC-32 element comes first in it
  // First byte of its payload (a Cluster's ID is 4 bytes).
  int64_t data_position() const { return position + 4 + size_width; }
};

// A child of the Segment other than a Cluster.
struct SegmentChild {
  ElementHead head;
  int64_t end = -1;              // one past its last byte as read
  bool truncated = false;        // the file ends before its stated size
};

// Where the scan found an element that Matroska does not put there, or one
// that hides a block KEST would read: evidence that frames may have been
// lost (a damaged ID turns a block or a Cluster into such an element).
struct Stray {
  int64_t position = -1;
  uint32_t id = 0;
  // Matroska allows the element there (a Void in a Cluster): evidence
  // only in a file this package wrote, which holds none. (An
  // EncryptedBlock is allowed too, but hides a frame: it is not.)
  bool allowed = false;
  std::string what;              // e.g. "an element 0xA2 in the Cluster at byte 1234"
};

// The scan keeps at most this many children of the Segment besides its
// Clusters (a file holds a handful), and the first strays of each file.
constexpr size_t kMaxSegmentChildren = 4096;
constexpr size_t kMaxStrays = 16;

struct ArchiveLayout {
  int64_t file_size = 0;
  ElementHead ebml_header;
  std::string doc_type;
  ElementHead segment;
  bool segment_open_ended = false;  // size unknown or 0: runs to the file's end
  int64_t segment_end = -1;         // one past the Segment's last byte as read
  std::vector<SegmentChild> children;  // the Segment's children but its Clusters
  std::deque<ClusterInfo> clusters;
  BlockList blocks;                 // every block of every track, in file order
                                    // (read_archive hands the video track's to
                                    // Archive::frames and leaves this empty)
  bool truncated = false;           // the file ends inside an element
  int64_t scan_end = -1;            // first byte the scan did not account for
  std::string problem;              // why the scan stopped before the Segment's
                                    // end; empty when it did not
  std::vector<Stray> strays;        // the first kMaxStrays
  uint64_t stray_count = 0;         // all of them
};

// Walks the file's structure. Throws only when the file is not Matroska at
// all (not_archive: no EBML header, another DocType) or its EBML header or
// Segment head is damaged; damage further on ends the scan with `problem`
// set and everything before it kept. A Cluster Timecode past kMaxTimecode
// (layout.h) is such damage.
ArchiveLayout scan_archive(FileReader& file);

// scan_archive up to the first Cluster, which is neither listed nor read:
// the header elements only.
ArchiveLayout scan_header(FileReader& file);

// The Segment's children from layout.scan_end (where scan_header stopped)
// to its end into layout.children, as the scan lists them, each Cluster
// passed over by its size, unread; layout.scan_end stays. So the header
// elements after the Clusters (Tags, Attachments, Cues) are found without a
// scan, whether or not a SeekHead lists them. False, with the children as
// they were, where a Cluster's size is unknown, an element is damaged or is
// none that Matroska puts in a Segment: the scan tells what is wrong.
bool list_segment_children(FileReader& file, ArchiveLayout& layout);

// Reads the Cluster whose head is `head`, at most up to `limit`, adding it
// and its blocks to `layout`. Returns one past its last byte as read.
int64_t scan_cluster(FileReader& file, const ElementHead& head, int64_t limit, ArchiveLayout& layout);

struct VideoTrack {
  uint64_t number = 0;
  std::string codec_id;
  std::vector<uint8_t> codec_private;
  // The frame size: PixelWidth and PixelHeight, or, where they are not
  // given, the bitmap header's of a Video-for-Windows track (read_archive
  // requires both to agree where both are there).
  int32_t width = 0;
  int32_t height = 0;
  uint64_t default_duration = 0;  // nanoseconds per frame, 0 when not given
  // The track carries FFV1: CodecID "V_FFV1", or "V_MS/VFW/FOURCC" with a
  // BITMAPINFOHEADER whose fourcc is "FFV1".
  bool is_ffv1 = false;
  // Its configuration record: CodecPrivate itself for "V_FFV1", the bytes
  // after the BITMAPINFOHEADER for "V_MS/VFW/FOURCC". Empty when the track
  // carries none, as FFV1 versions 0 and 1 need none.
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

// A header element that fails its checks: its CRC-32, or where the SeekHead
// puts it (check_header_elements). `id` is the element whose content can no
// longer be trusted: Info, Tracks or the SeekHead, which decide everything
// read, the Tags or the Attachments.
struct HeaderFault {
  uint32_t id = 0;
  std::string text;
};

struct Archive {
  ArchiveLayout layout;
  uint64_t timecode_scale = kTimecodeScaleNs;  // nanoseconds per timecode unit
  double duration = 0;                // in timecode units; 0 when not given
  std::string muxing_app;             // Info's MuxingApp and WritingApp
  std::string writing_app;
  VideoTrack video;
  std::vector<uint64_t> track_numbers;  // every track's, in the Tracks' order
  std::vector<AttachedFileInfo> attachments;
  std::vector<SimpleTag> tags;        // the tags about the whole file (tags.h)
  bool tags_damaged = false;          // a Tags element that could not be read whole
  // The header masters carry CRC-32 elements (layout.h): one of them does,
  // so every one must.
  bool checksummed = false;
  std::vector<HeaderFault> header_faults;
  bool has_date_utc = false;          // Info holds a DateUTC:
  int64_t date_utc = 0;               // nanoseconds since 2001-01-01T00:00:00 UTC
  std::vector<CuePointInfo> cues;
  BlockList frames;                   // the video track's blocks, in file order
  // Blocks of a track the Tracks do not list (read_archive): how many, the
  // first one's element and track.
  uint64_t unlisted_blocks = 0;
  int64_t first_unlisted_position = -1;
  uint64_t first_unlisted_track = 0;
  // This package's writer wrote the file: MuxingApp and WritingApp "KEST".
  bool written_by_kest() const;
  // The frames lie at times of their own, not at the rate's: a tag about
  // the whole file named KEST_FRAME_TIMES (kFrameTimesTag) says so, or
  // (with the tag lost) a Cluster of this package's writer that carries a
  // CRC-32, which it gives only to the Clusters of such frames.
  bool frames_at_own_times() const;
  // A Cluster found carries a CRC-32.
  bool clusters_carry_crc() const;
  // Frames per second: from DefaultDuration by recover_frame_rate
  // (layout.h), which gives back the writer's rate exactly for the common
  // ones, also where another writer cut the nanoseconds off instead of
  // rounding them; else from the timecodes of the first and last frames;
  // else 0.
  double fps() const;
};

// scan_archive plus the Info, Tracks, Attachments and Cues. Throws
// ReaderError: unsupported for a file without an FFV1 video track (the
// message names the video track's codec, or all the tracks when none is
// video), damaged where the header elements are.
Archive read_archive(FileReader& file);

// Checks the header masters of `archive.layout` (its children listed whole):
// each CRC-32 element they carry, and where a file's masters carry them, that
// every master has one, that the SeekHead, Info and Tracks are there once
// and that the SeekHead puts each element where it is and lists the Tags and
// Attachments. In any file, a second Tags element is a fault: which one
// counts cannot be told. Fills checksummed and header_faults.
void check_header_elements(FileReader& file, Archive& archive);

// What a Cluster's CRC-32 element says of it.
enum class ClusterCheck {
  none,       // it carries none
  intact,
  failed,
  unknown,    // its size is unknown or the file ends inside it
};
ClusterCheck check_cluster(FileReader& file, const ClusterInfo& cluster);

// The CRC (element_crc32, layout.h) of the file's bytes [begin, end), read
// in pieces.
uint32_t file_crc32(FileReader& file, int64_t begin, int64_t end);

// Header elements (Info, Tracks, Cues, the EBML header) are read whole into
// memory; a size beyond this is damage, not a header.
constexpr uint64_t kMaxHeaderElement = uint64_t{64} << 20;

// The payload of a header element among the Segment's children; ReaderError
// (damaged) when it is cut short or larger than kMaxHeaderElement.
std::vector<uint8_t> read_payload(FileReader& file, const SegmentChild& child, const char* what);

// The Info, Tracks, Attachments, Tags and Cues among `archive.layout`'s
// children into `archive`, and its video track; throws as read_archive. Tags
// are kept whatever else the file holds: a Tags element cut short or
// damaged only sets `tags_damaged`. Then check_header_elements.
void read_header_elements(FileReader& file, Archive& archive);

}  // namespace kest::mkv

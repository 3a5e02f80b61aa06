// The archive reader: one view of a file, from which every question asked
// of it is answered. It opens the file once, reads its layout once (through
// the Cues, or by a scan of every Cluster) and answers from that view alone:
//
//   info          what kest_info() tells: size, rate, frame count,
//                 duration, slice grid, coder, whether the file is finished
//                 and what is wrong with it
//   tags, times   the tags about the whole file, Info's DateUTC and the
//                 frames' timecodes
//   attachments   the attached files and the bytes of one of them
//   frames        frames by number or all those found, decoded into an
//                 integer array [height, width, n] (samples.h), on one
//                 thread or side by side on several
//   verify        every frame's slices checked, and frames decoded, hashed
//                 and judged against a manifest of frame checksums, and
//                 the MD5 of what the file holds beside its frames
//                 against the manifest's, where it gives one
//
// Both ways of finding frames see the same header elements: the Cues path
// walks the heads of the Segment's children past the first Cluster
// (CueIndex), so that Tags and Attachments that the SeekHead does not list
// count as they do for the scan. A signed archive (its KEST_SAMPLE_OFFSET
// tag) has the offset taken off while frames go into the array.
//
// What the file says beside its frames is checked before it is given: in an
// archive whose header elements carry CRC-32s (mkv/layout.h), a fault in
// the SeekHead, Info or Tracks makes every function but verify() fail with
// Error (damaged) naming it; one in the Tags, the functions that give the
// data set or its samples (info, frames); one in the Attachments, those
// that give attached files; and where the frames lie at times of their own,
// a Cluster whose CRC-32 fails, those that give its frames' times. A sample
// offset other than 0 or 32768, or two that disagree, is a fault of the
// Tags. verify() reports each fault as a finding.
//
// Nothing here touches R. A long operation reports each frame to a
// KeepGoing callback on the calling thread, which the R glue fills with its
// progress bar and interrupt check; when it answers false the operation
// stops with Error(interrupted, "interrupted by user").
//
// Errors are kest::Error with a kind: argument for frames or an attached
// file the file does not hold, damaged, unsupported, io as the reader and the
// decoder give them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ffv1/decoder.h"
#include "ffv1/frame_lanes.h"
#include "fixity/framemd5.h"
#include "mkv/file_reader.h"
#include "mkv/frame_source.h"
#include "mkv/reader.h"
#include "parallel/workers.h"

namespace kest::archive {

// Called after each frame with the frames done so far; false stops.
using KeepGoing = std::function<bool(int64_t done)>;

// What kest_info() returns of a file beside its tags and times. Values that
// cannot be known are negative (0 for fps and duration).
struct ArchiveInfo {
  int32_t width = 0;
  int32_t height = 0;
  double fps = 0;             // 0: not known
  int64_t frames = 0;         // whole frames (a last one cut short is not counted)
  double duration = 0;        // seconds; 0: not known
  int32_t h_slices = -1;      // the slice grid, -1 when the record is damaged
  int32_t v_slices = -1;
  int32_t context_model = -1; // of the first frame; -1 when it cannot be read
  int32_t coder_type = -1;
  std::string codec_id;
  bool complete = false;      // finished, intact, every promise about its frames kept
  std::vector<std::string> notes;
};

// A tag about the whole file as one row of a flat table: `parent` is the
// 1-based row of the tag it is nested in, 0 at the top; parents come first.
struct TagRow {
  std::string name;
  std::string value;
  int32_t parent = 0;
};

// Frames asked for: the 1-based `numbers`, or every frame found, in order,
// where `numbers` is null.
struct FramesAsked {
  const int32_t* numbers = nullptr;
  int64_t count = 0;
};

// Where read_frames() puts the frames, one after another: R's integer
// arrays [height, width] (frame_to_array), or row-major 16-bit samples as
// files hold them, a signed sample as its two's complement (frame_to_rows).
// One of the two is set.
struct FramesOut {
  int32_t* integers = nullptr;
  uint16_t* rows = nullptr;
};

// What verify() finds.
struct VerifyReport {
  struct Frame {
    std::string problem;  // "" for an intact frame
    bool hashed = false;  // decoded; its MD5 is `md5`
    std::string md5;
  };
  std::vector<Frame> frames;             // one for each frame found
  std::vector<int64_t> beyond;           // manifest lines (0-based frames) of frames the file lacks
  std::vector<std::string> unreadable;   // "manifest line 12: ..."
  std::vector<std::string> findings;     // what is wrong with the file as a whole
  std::string record_problem;            // why the configuration record is unusable; "" when it is not
};

class ArchiveReader {
 public:
  // How frames are found. `scan`: every Cluster is read at once, which every
  // question about all frames needs. `cues`: a finished archive whose Cues
  // place every frame exactly reads its Clusters as frames are asked for
  // (others are scanned).
  enum class Finding { scan, cues };

  // Opens `path` and reads its layout; throws as mkv::read_archive.
  ArchiveReader(const std::string& path, Finding finding);
  ArchiveReader(const ArchiveReader&) = delete;
  ArchiveReader& operator=(const ArchiveReader&) = delete;
  ~ArchiveReader();

  const mkv::Archive& archive() const { return source.archive(); }
  int32_t width() const { return archive().video.width; }
  int32_t height() const { return archive().video.height; }
  // The whole frames in the file.
  int64_t frame_count() const { return source.frame_count(); }
  // The frame rate every function gives: Archive::fps, 0 when not known.
  double fps() const { return archive().fps(); }
  // What each stored sample has added to it: kSignedOffset when the tag
  // KEST_SAMPLE_OFFSET about the whole file reads "32768", else 0.
  uint32_t sample_offset() const { return offset; }
  // Every fault found in what the file says beside its frames, one sentence
  // each (the header's, the tags'); empty for none.
  std::vector<std::string> header_faults() const;

  // --- What the file says ---------------------------------------------
  // The tags, the date and the attached files are those the file showed
  // when it was opened: Cues that give way to the scan in the middle of a
  // read (a damaged file) change none of them, nor the offset taken off.
  //
  // Scans the file, if not done, and reads its first frame.
  ArchiveInfo info();
  std::vector<TagRow> tag_rows() const;
  bool tags_damaged() const { return damaged_tags; }
  // Info's DateUTC, nanoseconds since 2001-01-01T00:00:00 UTC; false
  // without one.
  bool date_utc(int64_t& nanoseconds) const;
  // The timecodes (in TimecodeScale units, milliseconds for this package's
  // files) of the whole frames found; scans the file, if not done.
  std::vector<int64_t> timecodes();

  // The attached files; Error (damaged) for a fault of the Attachments.
  const std::vector<mkv::AttachedFileInfo>& attachments() const;
  // The attached file named `name` as the file holds it or as
  // mkv::readable_text shows it; Error (argument) "no attached file is
  // named ..." listing those there are.
  const mkv::AttachedFileInfo& attachment(const std::string& name) const;
  // Its bytes, attached.size of them, into `out`.
  void read_attachment(const mkv::AttachedFileInfo& attached, uint8_t* out);
  // The MD5 of the tags, the attached files and the date the file showed
  // when it was opened (archive/data_set.h), in hex; throws as
  // read_attachment.
  std::string data_set_md5();

  // --- Frames ---------------------------------------------------------
  // Checks a request: Error (damaged) when the configuration record is, or
  // (unsupported) when the stream has none; (argument) for a number the
  // file does not hold, or more frames found than an array holds. Returns
  // the frames the result has.
  int64_t check_request(const FramesAsked& asked);
  // The frames asked for into `out`, an integer array [height, width, n]
  // (n frames of check_request), over `threads` threads, the offset taken
  // off. `keep_going` is told of each frame in order.
  void read_frames(const FramesAsked& asked, int threads, int32_t* out, const KeepGoing& keep_going) {
    read_frames(asked, threads, FramesOut{out, nullptr}, keep_going);
  }
  // The same into either kind of output.
  void read_frames(const FramesAsked& asked, int threads, const FramesOut& out, const KeepGoing& keep_going);
  // The timecodes of the frames asked for, in the order asked.
  std::vector<int64_t> frame_timecodes(const FramesAsked& asked);
  // Where reading every frame found leaves frames out (FrameAudit): the
  // warning's text, "" when none are missing.
  std::string missing_frames(int64_t returned) const;

  // --- Verification ---------------------------------------------------
  // Every frame found checked, over `threads` threads; with `check`, the
  // frames from `decode_from` (0-based) on decoded too, their MD5 taken and
  // judged by it (FrameCheck, which holds a manifest or none). `keep_going`
  // is told of each frame decoded, and of every 64th otherwise.
  VerifyReport verify(fixity::FrameCheck* check, int64_t decode_from, int threads, const KeepGoing& keep_going);

 private:
  bool make_decoder();
  void start_lanes(int threads);
  mkv::BlockInfo frame(int64_t index, bool as_found) { return source.frame(index, as_found); }
  void load_frame(int64_t index, bool as_found, std::vector<uint8_t>& into);
  int64_t decoding_start(int64_t index, int64_t decoded, bool as_found);
  void read_in_order(const FramesAsked& asked, int threads, const FramesOut& out, const KeepGoing& keep_going);
  void read_side_by_side(const FramesAsked& asked, const FramesOut& out, const KeepGoing& keep_going);

  void check_batch(int64_t first, size_t batch, int64_t first_decoded, bool decode_on_lanes,
                   VerifyReport& report);
  void decode_batch(fixity::FrameCheck* check, int64_t first, size_t batch, int64_t first_decoded,
                    bool decode_on_lanes, VerifyReport& report);

  // Error (damaged) for the first fault of the header, and of the Tags or
  // the Attachments when asked.
  void require(bool tags, bool attachments) const;
  // Error (damaged) where the times of the frames at `blocks` are in a
  // Cluster whose CRC-32 fails (times of their own only).
  template <class Blocks>
  void require_times(Blocks&& blocks);
  // Where a Cluster's CRC-32 fails, or it lacks one that it must carry,
  // what is wrong; "" otherwise.
  std::string cluster_fault(size_t cluster);
  // Once the Clusters are scanned: a fault of the Tags where this
  // package's Clusters carry CRC-32s (frames at times of their own) and no
  // tag says that the frames lie at times of their own.
  void note_untold_times();

  mkv::FileReader file;
  mkv::FrameSource source;
  // The faults of what the file says beside its frames, by what they
  // decide: the SeekHead, Info and Tracks everything read.
  std::vector<std::string> layout_faults;
  std::vector<std::string> tag_faults;
  std::vector<std::string> attachment_faults;
  // The frames lie at times of their own and the Clusters carry CRC-32s;
  // the Clusters checked so far.
  bool clusters_checked = false;
  bool untold_times_noted = false;
  std::vector<char> cluster_intact;
  // What the file showed when it was opened.
  std::vector<mkv::SimpleTag> tags;
  bool damaged_tags = false;
  bool has_date = false;
  int64_t date = 0;
  std::vector<mkv::AttachedFileInfo> attached_files;
  uint32_t offset = 0;
  std::unique_ptr<ffv1::Decoder> decoder;
  std::string record_problem;      // why the decoder could not be made, if it could not
  std::vector<uint8_t> packet;     // one coded frame; reused
  std::vector<uint16_t> samples;   // one decoded frame, row-major; reused
  // Threads for a call with more than one, and their lanes (a decoder of the
  // track and buffers each); verify runs a lane on the caller for one.
  std::unique_ptr<parallel::Workers> workers;
  std::unique_ptr<ffv1::FrameLanes> lanes;
  std::vector<std::unique_ptr<fixity::FrameHasher>> hashers;  // one for each lane
};

}  // namespace kest::archive

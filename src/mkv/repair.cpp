// 64-bit file positions for fseeko and ftruncate, also where off_t defaults
// to 32 bits.
#define _FILE_OFFSET_BITS 64

#include "mkv/repair.h"

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/layout.h"
#include "mkv/reader.h"
#include "mkv/writer.h"

namespace kest::mkv {

static_assert(sizeof(off_t) == 8, "the repair needs 64-bit file positions");

namespace {

using Bytes = std::vector<uint8_t>;

// Refuses the repair: kest::Error of `kind` with "MKV repair: <path>: <what>".
class Refusal {
 public:
  explicit Refusal(const std::string& path) : prefix("MKV repair: " + path + ": ") {}
  [[noreturn]] void operator()(ErrorKind kind, const std::string& what) const { throw Error(kind, prefix + what); }

 private:
  std::string prefix;
};

std::string at_byte(int64_t position) { return " at byte " + std::to_string(position); }

std::string hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", id);
  return text;
}

// True when `bytes` are the first bytes of the element ID `id` (or all of
// them): what a file holds when it ends inside that element's head.
bool starts_id(const Bytes& bytes, uint32_t id) {
  Bytes id_bytes;
  append_id(id_bytes, id);
  if (bytes.empty()) return false;
  for (size_t i = 0; i < bytes.size() && i < id_bytes.size(); ++i)
    if (bytes[i] != id_bytes[i]) return false;
  return true;
}

// What the stream header tells: the places close() fills in, and what the
// repair needs besides.
struct Header {
  HeaderPlaces places;
  uint64_t default_duration = 0;  // nanoseconds per frame
  size_t clusters_from = 0;       // index of the first Segment child after the header
};

// Reads the stream header through the layout's first Segment children and
// checks that it is laid out as the writer lays it out.
class HeaderReader {
 public:
  HeaderReader(FileReader& file, const ArchiveLayout& layout, const Refusal& refuse)
      : file(file), layout(layout), refuse(refuse) {}

  Header read() {
    Header header;
    HeaderPlaces& places = header.places;
    if (layout.segment.size_width != 8) refuse(ErrorKind::not_archive, "the Segment's size field is not 8 bytes wide");
    places.segment_size_pos = layout.segment.data_position - 8;
    places.segment_data_pos = layout.segment.data_position;

    const auto& children = layout.children;
    size_t next = 0;
    const auto expect_child = [&](uint32_t id, const char* name) -> const SegmentChild& {
      // The scan goes on to the end of the file, so a header element that
      // is missing or incomplete is one the end of the file cut off.
      if (next >= children.size() || children[next].truncated)
        refuse(ErrorKind::damaged, "the stream header is cut short, before any frame was written");
      if (children[next].head.id != id) {
        refuse(ErrorKind::not_archive, std::string("no ") + name + " where the writer puts it (element 0x" +
               hex(children[next].head.id) + at_byte(children[next].head.position) + ")");
      }
      return children[next++];
    };
    const SegmentChild& seek_head = expect_child(ids::kSeekHead, "SeekHead");
    const SegmentChild& info = expect_child(ids::kInfo, "Info");
    const SegmentChild& tracks = expect_child(ids::kTracks, "Tracks");
    places.info_pos = info.head.position;
    places.tracks_pos = tracks.head.position;
    if (next < children.size() && children[next].head.id == ids::kAttachments) {
      if (children[next].truncated)
        refuse(ErrorKind::damaged, "the stream header is cut short, before any frame was written");
      places.attachments_pos = children[next].head.position;
      ++next;
    }
    if (next < children.size() && children[next].head.id == ids::kTags) {
      if (children[next].truncated)
        refuse(ErrorKind::damaged, "the stream header is cut short, before any frame was written");
      places.tags_pos = children[next].head.position;
      ++next;
    }
    header.clusters_from = next;

    read_seek_head(seek_head, places);
    read_info(info, places);
    read_tracks(tracks, header);
    if (places.info_seek_position_pos < 0 || places.tracks_seek_position_pos < 0 || places.cues_seek_entry_pos < 0)
      refuse(ErrorKind::not_archive, "the SeekHead lacks the entries the writer makes");
    if ((places.attachments_pos >= 0) != (places.attachments_seek_position_pos >= 0))
      refuse(ErrorKind::not_archive, "the SeekHead and the Attachments do not match");
    if ((places.tags_pos >= 0) != (places.tags_seek_position_pos >= 0))
      refuse(ErrorKind::not_archive, "the SeekHead and the Tags do not match");
    return header;
  }

 private:
  // Calls visit(head) for every child of `parent`; refuses a child that does
  // not fit.
  template <class Visit>
  void for_each_field(const ElementHead& parent, const char* name, Visit&& visit) {
    int64_t last = parent.data_position;
    const bool whole = for_each_child(file, parent, parent.data_end(), [&](const ElementHead& head) {
      visit(head);
      last = head.data_end();
    });
    if (!whole) refuse(ErrorKind::damaged, std::string("the ") + name + " is damaged" + at_byte(last));
  }

  uint64_t read_uint(const ElementHead& head, const char* name) {
    if (head.size < 1 || head.size > 8)
      refuse(ErrorKind::damaged, std::string("the ") + name + " is damaged" + at_byte(head.position));
    const Bytes value = file.read_bytes(head.data_position, head.size, name);
    return decode_uint(value.data(), value.size());
  }

  // Seek entries for Info, Tracks, [Attachments], Cues; once finished
  // without Cues, a Void of the same length stands for the Cues entry.
  void read_seek_head(const SegmentChild& seek_head, HeaderPlaces& header) {
    for_each_field(seek_head.head, "SeekHead", [&](const ElementHead& entry) {
      const uint64_t entry_bytes = static_cast<uint64_t>(entry.data_end() - entry.position);
      if (entry.id == ids::kVoid) {
        // What close() writes over the Cues entry when there are no Cues.
        if (header.cues_seek_entry_pos >= 0 || entry_bytes != kSeekEntrySize)
          refuse(ErrorKind::not_archive, "the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
        header.cues_seek_entry_pos = entry.position;
        header.cues_seek_entry_size = entry_bytes;
        return;
      }
      if (entry.id != ids::kSeek || entry_bytes != kSeekEntrySize)
        refuse(ErrorKind::not_archive, "the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
      uint32_t target = 0;
      int64_t value_pos = -1;
      for_each_field(entry, "SeekHead", [&](const ElementHead& field) {
        if (field.id == ids::kSeekId && field.size == 4) {
          target = static_cast<uint32_t>(read_uint(field, "SeekHead"));
        } else if (field.id == ids::kSeekPosition && field.size == kSeekPositionSize) {
          value_pos = field.data_position;
        } else {
          refuse(ErrorKind::not_archive, "the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
        }
      });
      int64_t* slot = nullptr;
      switch (target) {
        case ids::kInfo:
          slot = &header.info_seek_position_pos;
          break;
        case ids::kTracks:
          slot = &header.tracks_seek_position_pos;
          break;
        case ids::kAttachments:
          slot = &header.attachments_seek_position_pos;
          break;
        case ids::kTags:
          slot = &header.tags_seek_position_pos;
          break;
        case ids::kCues:
          slot = &header.cues_seek_entry_pos;
          break;
        default:
          break;
      }
      if (slot == nullptr || value_pos < 0 || *slot >= 0)
        refuse(ErrorKind::not_archive, "the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
      if (target == ids::kCues) {
        header.cues_seek_entry_pos = entry.position;
        header.cues_seek_entry_size = entry_bytes;
        header.cues_seek_position_pos = value_pos;
      } else {
        *slot = value_pos;
      }
    });
  }

  void read_info(const SegmentChild& info, HeaderPlaces& header) {
    uint64_t timecode_scale = 0;
    for_each_field(info.head, "Info", [&](const ElementHead& field) {
      if (field.id == ids::kTimecodeScale) timecode_scale = read_uint(field, "Info");
      if (field.id == ids::kDuration && field.size == 8) header.duration_pos = field.data_position;
    });
    if (timecode_scale != kTimecodeScaleNs) refuse(ErrorKind::not_archive, "the Info does not count time in milliseconds");
    if (header.duration_pos < 0) refuse(ErrorKind::not_archive, "the Info has no 8-byte Duration");
  }

  void read_tracks(const SegmentChild& tracks, Header& header) {
    int entries = 0;
    uint64_t number = 0;
    for_each_field(tracks.head, "Tracks", [&](const ElementHead& entry) {
      if (entry.id != ids::kTrackEntry) return;
      ++entries;
      for_each_field(entry, "Tracks", [&](const ElementHead& field) {
        if (field.id == ids::kTrackNumber) number = read_uint(field, "Tracks");
        if (field.id == ids::kDefaultDuration) header.default_duration = read_uint(field, "Tracks");
      });
    });
    if (entries != 1 || number != 1)
      refuse(ErrorKind::not_archive, "the archive does not hold exactly one track, numbered 1");
    if (header.default_duration == 0) refuse(ErrorKind::not_archive, "the track has no DefaultDuration");
  }

  FileReader& file;
  const ArchiveLayout& layout;
  const Refusal& refuse;
};

}  // namespace

RepairResult repair_archive(const std::string& path) {
  const Refusal refuse(path);
  RepairResult result;
  int64_t keep = -1;  // bytes kept: up to the end of the last complete block
  int64_t file_size = 0;
  Bytes cues;  // the Cues element that follows them; empty without cue points
  bool tail_matches = false;
  std::vector<Patch> patches;
  try {
    FileReader file;
    switch (file.open(path)) {
      case FileReader::OpenStatus::ok: break;
      case FileReader::OpenStatus::cannot_open: refuse(ErrorKind::io, "cannot open the file");
      case FileReader::OpenStatus::not_regular_file: refuse(ErrorKind::io, "not a regular file");
    }
    file_size = file.size();
    if (file_size == 0) refuse(ErrorKind::damaged, "the file is empty: no frame was written");
    const ArchiveLayout layout = scan_archive(file);
    if (!layout.problem.empty()) refuse(ErrorKind::damaged, layout.problem);
    if (layout.segment_end < file_size)
      refuse(ErrorKind::not_archive, "there are bytes after the Segment" + at_byte(layout.segment_end));
    const Header header = HeaderReader(file, layout, refuse).read();

    // The Segment's children after the stream header, but the Clusters: at
    // the end the Cues, whole or cut short, when close() had begun.
    const std::vector<SegmentChild>& children = layout.children;
    const SegmentChild* cues_child = nullptr;
    for (size_t i = header.clusters_from; i < children.size(); ++i) {
      const uint32_t id = children[i].head.id;
      if (id == ids::kCues && i + 1 == children.size()) {
        cues_child = &children[i];
      } else {
        refuse(ErrorKind::not_archive, "element 0x" + hex(id) + at_byte(children[i].head.position) +
               " is not one the writer puts there");
      }
    }

    // Every Cluster is its head, its Timecode and its blocks back to back.
    // Only the last may be unfinished: open-ended, or cut short by the end
    // of the file in the middle of a block or of its own head.
    std::vector<CueEntry> cue_entries;
    // The rate close() would compute the Duration with; it is the writer's
    // only when it is exact and, for frames at the rate's timecodes, every
    // frame lies where it puts them.
    const RecoveredRate rate = recover_frame_rate(header.default_duration);
    bool timecodes_follow_rate = true;  // every frame at frame_timecode() of that rate
    bool timecodes_at_rate = true;      // every frame at a timecode its DefaultDuration allows
    int64_t last_timecode = 0;          // of the last complete block
    size_t kept_clusters = 0;
    int64_t last_kept_size_pos = -1;  // the size field of the last Cluster kept
    std::string tail_what;  // what lies between the last complete block and the Cues or the end
    const size_t cluster_count = layout.clusters.size();
    for (size_t c = 0; c < cluster_count; ++c) {
      const ClusterInfo& cluster = layout.clusters[c];
      const bool last = c + 1 == cluster_count;
      const int64_t at = cluster.position;
      if (cluster.size_width != 8)
        refuse(ErrorKind::not_archive, "the Cluster" + at_byte(at) + " has a size field that is not 8 bytes wide");
      if (!last && (cluster.open_ended || cluster.truncated))
        refuse(ErrorKind::damaged, "the Cluster" + at_byte(at) + " is unfinished but is not the last one");
      if (!cluster.has_timecode) {
        // The end of the file may leave a Cluster head without its Timecode.
        const bool cut_short = cluster.truncated || (cluster.open_ended && cluster.end == file_size);
        if (!last || !cut_short) refuse(ErrorKind::not_archive, "the Cluster" + at_byte(at) + " has no Timecode");
        tail_what = "a partial Cluster head";
        break;
      }
      Bytes timecode;
      append_uint_element(timecode, ids::kTimecode, static_cast<uint64_t>(cluster.timecode));
      if (cluster.timecode != frame_timecode(result.frames, rate.fps)) timecodes_follow_rate = false;
      int64_t block_end = cluster.data_position() + static_cast<int64_t>(timecode.size());
      int64_t complete = 0;
      for (size_t b = cluster.first_block; b < cluster.first_block + cluster.block_count; ++b) {
        const BlockInfo block = layout.blocks[b];
        if (block.position != block_end)
          refuse(ErrorKind::not_archive, "the Cluster" + at_byte(at) + " holds an element the writer does not write" +
                 at_byte(block_end));
        if (!block.simple || block.track != 1 || block.laced)
          refuse(ErrorKind::not_archive, "the block" + at_byte(block.position) + " is not one the writer writes");
        if (block.truncated) break;  // the scan ends with it
        if (complete == 0 && block.keyframe) {
          cue_entries.push_back(CueEntry{cluster.timecode, at - header.places.segment_data_pos});
        }
        if (!timecode_follows_rate(result.frames, block.timecode, header.default_duration)) timecodes_at_rate = false;
        if (block.timecode != frame_timecode(result.frames, rate.fps)) timecodes_follow_rate = false;
        last_timecode = block.timecode;
        ++complete;
        ++result.frames;
        block_end = block.frame_position + static_cast<int64_t>(block.declared_size);
      }
      if (block_end != cluster.end) {
        // Whatever follows the last complete block must be a block that the
        // end of the file cut short.
        Bytes lead(1);
        if (!last || !cluster.truncated || file.read_at(block_end, lead.data(), 1) != 1 ||
            !starts_id(lead, ids::kSimpleBlock))
          refuse(ErrorKind::not_archive, "the Cluster" + at_byte(at) + " holds an element the writer does not write" +
                 at_byte(block_end));
        tail_what = "a partial block";
      }
      if (complete == 0) {
        if (!last) refuse(ErrorKind::not_archive, "the Cluster" + at_byte(at) + " holds no block");
        tail_what = "a Cluster without a complete block";
        break;
      }
      kept_clusters = c + 1;
      last_kept_size_pos = cluster.data_position() - 8;
      keep = block_end;
    }
    if (kept_clusters == 0) refuse(ErrorKind::damaged, "no complete frame: the file holds only the stream header");
    result.clusters = static_cast<int64_t>(kept_clusters);

    // After the last Cluster: nothing, the Cues, or the first bytes of an
    // element whose head the end of the file cut short.
    const int64_t children_end = std::max(children.back().end, layout.clusters.back().end);
    if (children_end < file_size) {
      Bytes lead(static_cast<size_t>(std::min<int64_t>(4, file_size - children_end)));
      file.read_exact(children_end, lead.data(), lead.size(), "the last element");
      if (starts_id(lead, ids::kCluster)) {
        if (tail_what.empty()) tail_what = "a partial Cluster head";
      } else if (starts_id(lead, ids::kCues) && cues_child == nullptr) {
        if (tail_what.empty()) tail_what = "an unfinished Cues element";
      } else {
        refuse(ErrorKind::not_archive, "the file ends in bytes the writer does not write" + at_byte(children_end));
      }
    }
    if (cues_child != nullptr) {
      // close() appends the Cues right after the last block, and nothing after them.
      if (cues_child->head.position != keep || children_end < file_size)
        refuse(ErrorKind::not_archive, "the Cues" + at_byte(cues_child->head.position) + " do not end the file after the last block");
      tail_what = cues_child->truncated ? "an unfinished Cues element" : "old Cues";
    }

    if (!cue_entries.empty()) append_cues(cues, cue_entries);
    result.cue_points = static_cast<int64_t>(cue_entries.size());
    const int64_t end = keep + static_cast<int64_t>(cues.size());
    if (file_size == end) {
      tail_matches = cues.empty() || file.read_bytes(keep, cues.size(), "the Cues") == cues;
    }
    if (!tail_matches) {
      result.cut_bytes = static_cast<uint64_t>(file_size - keep);
      result.cut_what = result.cut_bytes == 0 ? "" : tail_what;
    }

    // What close() patches, in its order: the last Cluster's size, then the
    // stream header.
    patches.push_back(cluster_size_patch(last_kept_size_pos, keep));
    const Bytes stored_bits = file.read_bytes(header.places.duration_pos, 8, "the Duration");
    const double stored_duration = decode_float(stored_bits.data(), stored_bits.size());
    const double frames = static_cast<double>(result.frames);
    const double per_frame = static_cast<double>(header.default_duration);
    // close() writes the Duration with the exact rate (archive_duration_ms):
    // frames x 1000 / fps, or the last timecode + 1000 / fps for frames at
    // timecodes of their own; the DefaultDuration is 1e9 / fps rounded to a
    // nanosecond. A Duration within half a nanosecond per frame of what the
    // DefaultDuration gives was written by close() for these frames and
    // stays.
    const double counted = timecodes_at_rate ? frames : 1.0;
    const double before = timecodes_at_rate ? 0.0 : static_cast<double>(last_timecode);
    result.duration_kept = stored_duration > 0 &&
                           stored_duration >= (before + counted * (per_frame - 0.5) / 1e6) * (1 - 1e-12) &&
                           stored_duration <= (before + counted * (per_frame + 0.5) / 1e6) * (1 + 1e-12);
    result.fps = rate.fps;
    // Frames at times of their own say nothing of the rate; frames at the
    // rate's timecodes must lie exactly where the recovered rate puts them.
    result.exact_rate = rate.exact && (timecodes_follow_rate || !timecodes_at_rate);
    const double duration = result.duration_kept
                                ? stored_duration
                                : archive_duration_ms(result.frames, last_timecode, timecodes_at_rate, result.fps);
    if (!cues.empty() && header.places.cues_seek_position_pos < 0)
      refuse(ErrorKind::not_archive, "the SeekHead has no entry for the Cues");
    for (Patch& patch : close_patches(header.places, end, duration, cues.empty() ? -1 : keep))
      patches.push_back(std::move(patch));

    // Only what differs is written.
    std::vector<Patch> needed;
    bool only_duration = true;
    for (Patch& patch : patches) {
      if (file.read_bytes(patch.position, patch.bytes.size(), "the stream header") != patch.bytes) {
        only_duration = only_duration && patch.position == header.places.duration_pos;
        needed.push_back(std::move(patch));
      }
    }
    patches.swap(needed);
    // close() patches the Duration before the SeekHead: a file whose Cues,
    // sizes and SeekHead are all in place was finished by close(), and the
    // Duration it holds is close()'s, whatever the DefaultDuration says now.
    if (tail_matches && only_duration && !patches.empty()) {
      patches.clear();
      result.duration_kept = true;
    }
  } catch (const ReaderError& e) {
    // The reader's failures say what it found instead of an archive; they
    // are passed on in the repair's words, with their kind.
    refuse(e.kind(), e.detail());
  }  // the file is closed for reading

  result.changed = !tail_matches || !patches.empty();
  if (!result.changed) return result;

  std::FILE* out = std::fopen(path.c_str(), "r+b");
  if (!out) refuse(ErrorKind::io, "cannot open the file for writing");
  bool ok = true;
  if (!tail_matches) {
    // The file is cut after the last complete block before the Cues go on,
    // so that a repair interrupted here can be run again.
    ok = std::fflush(out) == 0 && ftruncate(fileno(out), static_cast<off_t>(keep)) == 0 &&
         fseeko(out, static_cast<off_t>(keep), SEEK_SET) == 0 &&
         (cues.empty() || std::fwrite(cues.data(), 1, cues.size(), out) == cues.size());
  }
  for (const Patch& patch : patches) {
    if (!ok) break;
    ok = fseeko(out, static_cast<off_t>(patch.position), SEEK_SET) == 0 &&
         std::fwrite(patch.bytes.data(), 1, patch.bytes.size(), out) == patch.bytes.size();
  }
  const bool closed = std::fclose(out) == 0;
  if (!ok || !closed) refuse(ErrorKind::io, "write failed; the repair can be run again");
  return result;
}

}  // namespace kest::mkv

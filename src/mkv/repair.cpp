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
#include <utility>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/layout.h"
#include "mkv/reader.h"
#include "mkv/seek_head.h"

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

constexpr char kHeaderCutShort[] = "the stream header is cut short, before any frame was written";
constexpr char kForeignSeekEntry[] = "the SeekHead holds an entry the writer does not make";

// --- The stream header --------------------------------------------------------

// What the stream header tells: the places close() fills in, and what the
// repair needs besides.
struct Header {
  HeaderPlaces places;
  uint64_t default_duration = 0;  // nanoseconds per frame
  size_t clusters_from = 0;       // index of the first Segment child after the header
  // The header elements that carry a CRC-32 element, what each covers as
  // the file holds it; the repair's patches keep their CRCs right.
  std::vector<CheckedBytes> checked;
  // Those whose CRC fails: a patch into one is refused, since a CRC made
  // new over damaged bytes would hide the damage.
  std::vector<std::pair<CheckedBytes, std::string>> failing;
};

// The stream header's elements where the writer puts them: SeekHead, Info,
// Tracks, then Attachments and Tags where it wrote any. Their places go to
// `places`; returns the index of the first Segment child after them.
size_t check_header_order(const ArchiveLayout& layout, HeaderPlaces& places, const Refusal& refuse) {
  const std::vector<SegmentChild>& children = layout.children;
  size_t next = 0;
  const auto expect = [&](uint32_t id, const char* name) {
    // The scan goes on to the end of the file, so a header element that is
    // missing or incomplete is one the end of the file cut off.
    if (next >= children.size() || children[next].truncated) refuse(ErrorKind::damaged, kHeaderCutShort);
    if (children[next].head.id != id) {
      refuse(ErrorKind::not_archive, std::string("no ") + name + " where the writer puts it (element 0x" +
             hex(children[next].head.id) + at_byte(children[next].head.position) + ")");
    }
    return children[next++].head.position;
  };
  const auto optional = [&](uint32_t id) -> int64_t {
    if (next >= children.size() || children[next].head.id != id) return -1;
    if (children[next].truncated) refuse(ErrorKind::damaged, kHeaderCutShort);
    return children[next++].head.position;
  };
  expect(ids::kSeekHead, "SeekHead");
  places.info_pos = expect(ids::kInfo, "Info");
  places.tracks_pos = expect(ids::kTracks, "Tracks");
  places.attachments_pos = optional(ids::kAttachments);
  places.tags_pos = optional(ids::kTags);
  return next;
}

// The place in `places` of the SeekPosition of a Seek entry for `target`;
// nullptr for a target the writer makes no entry for.
int64_t* seek_slot(HeaderPlaces& places, uint32_t target) {
  switch (target) {
    case ids::kInfo: return &places.info_seek_position_pos;
    case ids::kTracks: return &places.tracks_seek_position_pos;
    case ids::kAttachments: return &places.attachments_seek_position_pos;
    case ids::kTags: return &places.tags_seek_position_pos;
    case ids::kCues: return &places.cues_seek_position_pos;
    default: return nullptr;
  }
}

// The SeekHead's entries, as the writer makes them (seek_head.h): one of
// kSeekEntrySize bytes for each of Info, Tracks, [Attachments], [Tags] and
// Cues, holding a 4-byte SeekID and an 8-byte SeekPosition; once close()
// found no Cues, a Void of the same length stands for the Cues entry.
void read_seek_entries(FileReader& file, const SegmentChild& seek_head, HeaderPlaces& places, const Refusal& refuse) {
  const Bytes payload = read_payload(file, seek_head, "the SeekHead");
  const SeekHead parsed = parse_seek_head(payload.data(), payload.size());
  const int64_t base = seek_head.head.data_position;
  for (const SeekEntry& entry : parsed.entries) {
    const int64_t at = base + static_cast<int64_t>(entry.offset);
    if (entry.id == ids::kCrc32) continue;  // checked with the SeekHead (checked_header)
    const auto foreign = [&] { refuse(ErrorKind::not_archive, kForeignSeekEntry + at_byte(at)); };
    if ((entry.id != ids::kSeek && entry.id != ids::kVoid) || entry.size != kSeekEntrySize) foreign();
    const bool for_cues = entry.id == ids::kVoid || entry.target == ids::kCues;
    if (for_cues && places.cues_seek_entry_pos >= 0) foreign();
    if (entry.id == ids::kSeek) {
      // A field the writer does not write tells first, damage after it.
      if (entry.other_fields > 0 || (entry.has_target && entry.target_size != 4) ||
          (entry.has_position && entry.position_size != kSeekPositionSize))
        foreign();
      if (!entry.whole)
        refuse(ErrorKind::damaged, "the SeekHead is damaged" + at_byte(base + static_cast<int64_t>(entry.fields_end)));
      int64_t* slot = entry.has_target ? seek_slot(places, entry.target) : nullptr;
      if (slot == nullptr || !entry.has_position || *slot >= 0) foreign();
      *slot = base + static_cast<int64_t>(entry.position_offset);
    }
    if (for_cues) {
      places.cues_seek_entry_pos = at;
      places.cues_seek_entry_size = entry.size;
    }
  }
  if (!parsed.whole)
    refuse(ErrorKind::damaged, "the SeekHead is damaged" + at_byte(base + static_cast<int64_t>(parsed.end)));
}

// Calls visit(head) for every child of the header element `parent`. The
// reader passes over damage in the header elements; the repair refuses it,
// since it writes only into files laid out as its writer lays them out.
template <class Visit>
void for_each_field(FileReader& file, const ElementHead& parent, const char* name, const Refusal& refuse,
                    Visit&& visit) {
  int64_t last = parent.data_position;
  const bool whole = for_each_child(file, parent, parent.data_end(), [&](const ElementHead& head) {
    visit(head);
    last = head.data_end();
  });
  if (!whole) refuse(ErrorKind::damaged, std::string("the ") + name + " is damaged" + at_byte(last));
}

// The name of the stream header's element `id` in messages.
const char* header_name(uint32_t id) {
  switch (id) {
    case ids::kSeekHead: return "SeekHead";
    case ids::kInfo: return "Info";
    case ids::kTracks: return "Tracks";
    case ids::kAttachments: return "Attachments";
    default: return "Tags";
  }
}

// A header element that begins with a CRC-32 element (as the writer makes
// them in archives that hold more than the plain one): what the CRC covers,
// into `header.checked`, or `header.failing` when it does not match. CRC-32s
// inside its entries cover nothing the repair patches.
void note_header_crc(FileReader& file, const SegmentChild& child, const char* name, Header& header) {
  if (child.truncated) return;
  const Bytes payload = read_payload(file, child, name);
  if (payload.size() < kCrc32ElementSize || payload[0] != 0xBF || payload[1] != 0x84) return;
  uint32_t stored = 0;
  for (int i = 3; i >= 0; --i) stored = stored << 8 | payload[static_cast<size_t>(2 + i)];
  const int64_t data = child.head.data_position;
  CheckedBytes range{data + 2, data + static_cast<int64_t>(kCrc32ElementSize),
                     Bytes(payload.begin() + kCrc32ElementSize, payload.end())};
  if (element_crc32(range.bytes.data(), range.bytes.size()) == stored) {
    header.checked.push_back(std::move(range));
  } else {
    header.failing.emplace_back(std::move(range), std::string("the ") + name + at_byte(child.head.position));
  }
}

// The place of Info's 8-byte Duration value, which close() fills in; -1
// where there is none.
int64_t duration_place(FileReader& file, const SegmentChild& info, const Refusal& refuse) {
  int64_t place = -1;
  for_each_field(file, info.head, "Info", refuse, [&](const ElementHead& field) {
    if (field.id == ids::kDuration && field.size == sizeof(double)) place = field.data_position;
  });
  return place;
}

// Reads the stream header (the reader's read_header_elements gives what
// Info and Tracks say) and checks that it is laid out as the writer lays it
// out.
Header read_stream_header(FileReader& file, Archive& archive, const Refusal& refuse) {
  const ArchiveLayout& layout = archive.layout;
  Header header;
  HeaderPlaces& places = header.places;
  if (layout.segment.size_width != kSizeFieldWidth)
    refuse(ErrorKind::not_archive, "the Segment's size field is not 8 bytes wide");
  places.segment_size_pos = layout.segment.data_position - kSizeFieldWidth;
  places.segment_data_pos = layout.segment.data_position;
  header.clusters_from = check_header_order(layout, places, refuse);
  for (size_t i = 0; i < header.clusters_from; ++i) {
    const SegmentChild& child = layout.children[i];
    note_header_crc(file, child, header_name(child.head.id), header);
  }
  // The header's first three children are the SeekHead, Info and Tracks.
  read_seek_entries(file, layout.children[0], places, refuse);
  places.duration_pos = duration_place(file, layout.children[1], refuse);
  for_each_field(file, layout.children[2].head, "Tracks", refuse, [&](const ElementHead& entry) {
    if (entry.id == ids::kTrackEntry) for_each_field(file, entry, "Tracks", refuse, [](const ElementHead&) {});
  });
  read_header_elements(file, archive);

  if (archive.timecode_scale != kTimecodeScaleNs)
    refuse(ErrorKind::not_archive, "the Info does not count time in milliseconds");
  if (places.duration_pos < 0) refuse(ErrorKind::not_archive, "the Info has no 8-byte Duration");
  if (archive.track_numbers.size() != 1 || archive.video.number != 1)
    refuse(ErrorKind::not_archive, "the archive does not hold exactly one track, numbered 1");
  header.default_duration = archive.video.default_duration;
  if (header.default_duration == 0) refuse(ErrorKind::not_archive, "the track has no DefaultDuration");
  if (places.info_seek_position_pos < 0 || places.tracks_seek_position_pos < 0 || places.cues_seek_entry_pos < 0)
    refuse(ErrorKind::not_archive, "the SeekHead lacks the entries the writer makes");
  if ((places.attachments_pos >= 0) != (places.attachments_seek_position_pos >= 0))
    refuse(ErrorKind::not_archive, "the SeekHead and the Attachments do not match");
  if ((places.tags_pos >= 0) != (places.tags_seek_position_pos >= 0))
    refuse(ErrorKind::not_archive, "the SeekHead and the Tags do not match");
  return header;
}

// The Segment's children after the stream header, but the Clusters: only
// the Cues, whole or cut short, at the end, when close() had begun. Returns
// them, or nullptr.
const SegmentChild* find_old_cues(const ArchiveLayout& layout, size_t from, const Refusal& refuse) {
  const std::vector<SegmentChild>& children = layout.children;
  for (size_t i = from; i < children.size(); ++i) {
    if (children[i].head.id != ids::kCues || i + 1 != children.size()) {
      refuse(ErrorKind::not_archive, "element 0x" + hex(children[i].head.id) + at_byte(children[i].head.position) +
             " is not one the writer puts there");
    }
  }
  return from < children.size() ? &children.back() : nullptr;
}

// --- The frames -------------------------------------------------------------

// The complete frames, which the repair keeps.
struct KeptFrames {
  int64_t frames = 0;
  int64_t clusters = 0;
  int64_t end = -1;            // one past the last complete block: the file is cut here
  int64_t last_size_pos = -1;  // the size field of the last Cluster kept
  int64_t last_crc_pos = -1;   // its CRC-32's value, where it carries one; -1: none
  int64_t last_timecode = 0;   // of the last complete block
  bool at_rate = true;         // every frame at a timecode its DefaultDuration allows
  bool follow_rate = true;     // every frame at frame_timecode() of the recovered rate
  std::vector<CueEntry> cues;  // the Clusters that begin with a keyframe
  std::string tail_what;       // what lies between the last complete block and the Cues or the end
  int64_t old_cues_pos = -1;   // Cues that close() wrote, whole or in part, at the end; -1: none
};

// Walks the Clusters. Every Cluster is its head, its Timecode and its
// blocks back to back. Only the last may be unfinished: open-ended, or cut
// short by the end of the file in the middle of a block or of its own head.
// One that the file holds whole by its size was finished by the writer, and
// what does not fit in it is damage.
class FrameKeeper {
 public:
  // `fps`: the rate the DefaultDuration gives back (recover_frame_rate).
  FrameKeeper(FileReader& file, const ArchiveLayout& layout, const Header& header, double fps, const Refusal& refuse)
      : file(file), layout(layout), header(header), fps(fps), refuse(refuse) {}

  KeptFrames keep() {
    for (size_t c = 0; c < layout.clusters.size(); ++c) {
      if (!keep_cluster(c)) break;
    }
    if (kept.clusters == 0) refuse(ErrorKind::damaged, "no complete frame: the file holds only the stream header");
    return kept;
  }

 private:
  // Keeps Cluster `c`'s complete blocks; false when the walk ends with it.
  bool keep_cluster(size_t c) {
    const ClusterInfo& cluster = layout.clusters[c];
    const bool last = c + 1 == layout.clusters.size();
    const std::string cluster_at = "the Cluster" + at_byte(cluster.position);
    if (cluster.size_width != kSizeFieldWidth)
      refuse(ErrorKind::not_archive, cluster_at + " has a size field that is not 8 bytes wide");
    if (!last && (cluster.open_ended || cluster.truncated))
      refuse(ErrorKind::damaged, cluster_at + " is unfinished but is not the last one");
    // A Cluster whose size the writer filled in, and that the file holds
    // whole, was finished: what does not fit in it is damage, not the end of
    // a recording, and its frames are not cut off.
    const bool whole = !cluster.open_ended && stated_end(cluster) <= file.size();
    const auto cut_inside = [&] {
      if (whole)
        refuse(ErrorKind::damaged, cluster_at + " is damaged: its elements do not fill the size it was given, " +
               "which the writer gives only a whole Cluster; the file is left as it was");
    };
    if (!cluster.has_timecode) {
      // The end of the file may leave a Cluster head without its Timecode.
      const bool cut_short = cluster.truncated || (cluster.open_ended && cluster.end == file.size());
      if (!last || !cut_short) refuse(ErrorKind::not_archive, cluster_at + " has no Timecode");
      cut_inside();
      kept.tail_what = "a partial Cluster head";
      return false;
    }
    if (cluster.timecode != frame_timecode(kept.frames, fps)) kept.follow_rate = false;
    const int64_t crc_size = cluster.has_crc ? static_cast<int64_t>(kCrc32ElementSize) : 0;
    Bytes timecode;
    append_uint_element(timecode, ids::kTimecode, static_cast<uint64_t>(cluster.timecode));
    int64_t complete = 0;
    const int64_t blocks_from = cluster.data_position() + crc_size + static_cast<int64_t>(timecode.size());
    const int64_t block_end = keep_blocks(cluster, blocks_from, complete);
    if (block_end != cluster.end) {
      // Whatever follows the last complete block must be a block that the
      // end of the file cut short.
      Bytes lead(1);
      if (!last || !cluster.truncated || file.read_at(block_end, lead.data(), 1) != 1 ||
          !starts_id(lead, ids::kSimpleBlock))
        refuse(ErrorKind::not_archive, cluster_at + " holds an element the writer does not write" + at_byte(block_end));
      cut_inside();
      kept.tail_what = "a partial block";
    }
    if (complete == 0) {
      if (!last) refuse(ErrorKind::not_archive, cluster_at + " holds no block");
      cut_inside();
      kept.tail_what = "a Cluster without a complete block";
      return false;
    }
    ++kept.clusters;
    kept.last_size_pos = cluster.data_position() - kSizeFieldWidth;
    // The CRC of a Cluster that the writer did not finish is made here;
    // one that can be checked is left as it is, failing or not, so that a
    // damaged time or frame stays flagged.
    kept.last_crc_pos =
        cluster.has_crc && check_cluster(file, cluster) == ClusterCheck::unknown ? cluster.data_position() + 2 : -1;
    kept.end = block_end;
    return true;
  }

  // One past the last byte of `cluster` by its 8-byte size field.
  int64_t stated_end(const ClusterInfo& cluster) {
    const Bytes size = file.read_bytes(cluster.data_position() - kSizeFieldWidth, kSizeFieldWidth, "a Cluster's size");
    // The first byte holds only the length marker (0x01).
    uint64_t value = 0;
    for (size_t i = 1; i < size.size(); ++i) value = value << 8 | size[i];
    return cluster.data_position() + static_cast<int64_t>(value);
  }

  // Keeps the complete blocks of `cluster`, the first at `block_end`,
  // counting them in `complete`; returns one past the last.
  int64_t keep_blocks(const ClusterInfo& cluster, int64_t block_end, int64_t& complete) {
    for (uint64_t b = cluster.first_block; b < cluster.first_block + cluster.block_count; ++b) {
      const BlockInfo block = layout.blocks[b];
      if (block.position != block_end) {
        refuse(ErrorKind::not_archive, "the Cluster" + at_byte(cluster.position) +
               " holds an element the writer does not write" + at_byte(block_end));
      }
      if (!block.simple || block.track != 1 || block.laced)
        refuse(ErrorKind::not_archive, "the block" + at_byte(block.position) + " is not one the writer writes");
      if (block.truncated) break;  // the scan ends with it
      if (complete == 0 && block.keyframe)
        kept.cues.push_back(CueEntry{cluster.timecode, cluster.position - header.places.segment_data_pos});
      if (!timecode_follows_rate(kept.frames, block.timecode, header.default_duration)) kept.at_rate = false;
      if (block.timecode != frame_timecode(kept.frames, fps)) kept.follow_rate = false;
      kept.last_timecode = block.timecode;
      ++complete;
      ++kept.frames;
      block_end = block.frame_position + static_cast<int64_t>(block.declared_size);
    }
    return block_end;
  }

  FileReader& file;
  const ArchiveLayout& layout;
  const Header& header;
  const double fps;
  const Refusal& refuse;
  KeptFrames kept;
};

// After the last Cluster: nothing, the Cues (`old_cues`), or the first
// bytes of an element whose head the end of the file cut short. Says in
// `kept.tail_what` what the repair cuts off.
void check_tail(FileReader& file, const ArchiveLayout& layout, const SegmentChild* old_cues, KeptFrames& kept,
                const Refusal& refuse) {
  const int64_t file_size = file.size();
  const int64_t children_end = std::max(layout.children.back().end, layout.clusters.back().end);
  if (children_end < file_size) {
    Bytes lead(static_cast<size_t>(std::min<int64_t>(4, file_size - children_end)));
    file.read_exact(children_end, lead.data(), lead.size(), "the last element");
    if (starts_id(lead, ids::kCluster)) {
      if (kept.tail_what.empty()) kept.tail_what = "a partial Cluster head";
    } else if (starts_id(lead, ids::kCues) && old_cues == nullptr) {
      if (kept.tail_what.empty()) kept.tail_what = "an unfinished Cues element";
      kept.old_cues_pos = children_end;
    } else {
      refuse(ErrorKind::not_archive, "the file ends in bytes the writer does not write" + at_byte(children_end));
    }
  }
  if (old_cues != nullptr) {
    // close() appends the Cues right after the last block, and nothing after them.
    if (old_cues->head.position != kept.end || children_end < file_size)
      refuse(ErrorKind::not_archive,
             "the Cues" + at_byte(old_cues->head.position) + " do not end the file after the last block");
    kept.tail_what = old_cues->truncated ? "an unfinished Cues element" : "old Cues";
    kept.old_cues_pos = old_cues->head.position;
  }
}

// Cues that close() wrote, whole or in part, are the first bytes of those
// the repair writes for the frames it keeps: close() writes them only
// after the last block. Cues that say otherwise were finished and are
// damaged, or the Clusters they name are (a Cluster's Timecode): nothing in
// the file tells which, so the repair writes neither, lest a damaged time
// pass for a true one.
void check_old_cues(FileReader& file, const KeptFrames& kept, const Bytes& cues, const Refusal& refuse) {
  if (kept.old_cues_pos < 0) return;
  const int64_t length = file.size() - kept.old_cues_pos;
  bool agree = kept.old_cues_pos == kept.end && length <= static_cast<int64_t>(cues.size());
  if (agree) {
    const Bytes old = file.read_bytes(kept.old_cues_pos, static_cast<uint64_t>(length), "the Cues");
    agree = std::equal(old.begin(), old.end(), cues.begin());
  }
  if (!agree) {
    refuse(ErrorKind::damaged, "the Cues" + at_byte(kept.old_cues_pos) +
           " disagree with the Clusters: one or the other is damaged, and the file cannot tell which");
  }
}

// --- Closing ----------------------------------------------------------------

// True when `stored` is a Duration close() writes for the kept frames at a
// rate that stores the file's DefaultDuration, by the rules of layout.h:
// for frames at the rate's timecodes, the rate and the frame count behind
// the Duration (rate_behind_duration) are there and the count is theirs;
// for frames at timecodes of their own, the Duration is the last timecode
// and one frame (archive_duration_ms), and the rate that one frame gives
// back stores the DefaultDuration and gives the same Duration.
bool written_by_close(double stored, const KeptFrames& kept, uint64_t default_duration) {
  if (!(stored > 0)) return false;
  if (kept.at_rate) {
    double fps = 0;
    int64_t frames = 0;
    return rate_behind_duration(default_duration, stored, &fps, &frames) && frames == kept.frames;
  }
  const double fps = 1000.0 / (stored - static_cast<double>(kept.last_timecode));
  return frame_rate_fits(fps) && default_duration_ns(fps) == default_duration &&
         archive_duration_ms(kept.frames, kept.last_timecode, false, fps) == stored;
}

// The Duration the finished file holds: the file's own where close() wrote
// it for the kept frames, else the one close() computes at the rate the
// DefaultDuration gives back. Fills in what `result` says of it.
double settle_duration(FileReader& file, const Header& header, const KeptFrames& kept, const RecoveredRate& rate,
                       RepairResult& result) {
  const Bytes stored_bits = file.read_bytes(header.places.duration_pos, sizeof(double), "the Duration");
  const double stored = decode_float(stored_bits.data(), stored_bits.size());
  result.duration_kept = written_by_close(stored, kept, header.default_duration);
  result.fps = rate.fps;
  // Frames at times of their own say nothing of the rate; frames at the
  // rate's timecodes must lie exactly where the recovered rate puts them.
  result.exact_rate = rate.exact && (kept.follow_rate || !kept.at_rate);
  return result.duration_kept ? stored : archive_duration_ms(kept.frames, kept.last_timecode, kept.at_rate, rate.fps);
}

// What the repair writes.
struct Plan {
  int64_t keep = -1;           // bytes kept: up to the end of the last complete block
  Bytes cues;                  // the Cues that follow them; empty without cue points
  bool tail_matches = false;   // the file already ends there, in those Cues
  std::vector<Patch> patches;  // what close() patches, where the file differs
};

// The CRC-32 of the last Cluster kept, over its payload from the CRC-32
// element's end (`crc_pos` + 4) to `end`, as finish_cluster() writes it.
Patch cluster_crc_patch(FileReader& file, int64_t crc_pos, int64_t end) {
  return crc32_patch(crc_pos, file_crc32(file, crc_pos + 4, end));
}

// What close() patches, in its order (the last Cluster's size and CRC, then
// the stream header, then the CRCs over what changed), where the file
// differs.
std::vector<Patch> needed_patches(FileReader& file, const Header& header, const KeptFrames& kept, const Plan& plan,
                                  double duration, RepairResult& result) {
  std::vector<Patch> patches;
  patches.push_back(cluster_size_patch(kept.last_size_pos, kept.end));
  if (kept.last_crc_pos >= 0) patches.push_back(cluster_crc_patch(file, kept.last_crc_pos, kept.end));
  const int64_t end = plan.keep + static_cast<int64_t>(plan.cues.size());
  for (Patch& patch : close_patches(header.places, end, duration, plan.cues.empty() ? -1 : plan.keep))
    patches.push_back(std::move(patch));
  std::vector<Patch> needed;
  bool only_duration = true;
  for (Patch& patch : patches) {
    if (file.read_bytes(patch.position, patch.bytes.size(), "the stream header") != patch.bytes) {
      only_duration = only_duration && patch.position == header.places.duration_pos;
      needed.push_back(std::move(patch));
    }
  }
  // close() patches the Duration before the SeekHead: a file whose Cues,
  // sizes and SeekHead are all in place was finished by close(), and the
  // Duration it holds is close()'s, whatever the DefaultDuration says now.
  if (plan.tail_matches && only_duration && !needed.empty()) {
    needed.clear();
    result.duration_kept = true;
  }
  return needed;
}

// Reads the file through and plans the repair, or refuses it.
Plan plan_repair(FileReader& file, const Refusal& refuse, RepairResult& result) {
  const int64_t file_size = file.size();
  if (file_size == 0) refuse(ErrorKind::damaged, "the file is empty: no frame was written");
  Archive archive;
  archive.layout = scan_archive(file);
  const ArchiveLayout& layout = archive.layout;
  if (!layout.problem.empty()) refuse(ErrorKind::damaged, layout.problem);
  if (layout.segment_end < file_size)
    refuse(ErrorKind::not_archive, "there are bytes after the Segment" + at_byte(layout.segment_end));
  const Header header = read_stream_header(file, archive, refuse);
  const SegmentChild* old_cues = find_old_cues(layout, header.clusters_from, refuse);
  // The rate close() would compute the Duration with; it is the writer's
  // only when it is exact and, for frames at the rate's timecodes, every
  // frame lies where it puts them.
  const RecoveredRate rate = recover_frame_rate(header.default_duration);
  KeptFrames kept = FrameKeeper(file, layout, header, rate.fps, refuse).keep();
  check_tail(file, layout, old_cues, kept, refuse);

  Plan plan;
  plan.keep = kept.end;
  if (!kept.cues.empty()) append_cues(plan.cues, kept.cues);
  check_old_cues(file, kept, plan.cues, refuse);
  plan.tail_matches = file_size == plan.keep + static_cast<int64_t>(plan.cues.size()) &&
                      (plan.cues.empty() || file.read_bytes(plan.keep, plan.cues.size(), "the Cues") == plan.cues);
  result.frames = kept.frames;
  result.clusters = kept.clusters;
  result.cue_points = static_cast<int64_t>(kept.cues.size());
  if (!plan.tail_matches) {
    result.cut_bytes = static_cast<uint64_t>(file_size - plan.keep);
    result.cut_what = result.cut_bytes == 0 ? "" : kept.tail_what;
  }
  const double duration = settle_duration(file, header, kept, rate, result);
  if (!plan.cues.empty() && header.places.cues_seek_position_pos < 0)
    refuse(ErrorKind::not_archive, "the SeekHead has no entry for the Cues");
  plan.patches = needed_patches(file, header, kept, plan, duration, result);
  for (const auto& [range, name] : header.failing) {
    for (const Patch& patch : plan.patches) {
      if (patch_touches(patch, range))
        refuse(ErrorKind::damaged, name + " fails its CRC-32: its bytes changed after they were written, and "
               "finishing the file would write into it; the file is left as it was");
    }
  }
  std::vector<CheckedBytes> checked = header.checked;
  crc32_element_patch(plan.patches, checked);
  return plan;
}

// Writes what `plan` says into the file at `path`.
void write_repair(const std::string& path, const Plan& plan, const Refusal& refuse) {
  std::FILE* out = std::fopen(path.c_str(), "r+b");
  if (!out) refuse(ErrorKind::io, "cannot open the file for writing");
  bool ok = true;
  if (!plan.tail_matches) {
    // The file is cut after the last complete block before the Cues go on,
    // so that a repair interrupted here can be run again.
    ok = std::fflush(out) == 0 && ftruncate(fileno(out), static_cast<off_t>(plan.keep)) == 0 &&
         fseeko(out, static_cast<off_t>(plan.keep), SEEK_SET) == 0 &&
         (plan.cues.empty() || std::fwrite(plan.cues.data(), 1, plan.cues.size(), out) == plan.cues.size());
  }
  for (const Patch& patch : plan.patches) {
    if (!ok) break;
    ok = fseeko(out, static_cast<off_t>(patch.position), SEEK_SET) == 0 &&
         std::fwrite(patch.bytes.data(), 1, patch.bytes.size(), out) == patch.bytes.size();
  }
  const bool closed = std::fclose(out) == 0;
  if (!ok || !closed) refuse(ErrorKind::io, "write failed; the repair can be run again");
}

}  // namespace

RepairResult repair_archive(const std::string& path) {
  const Refusal refuse(path);
  RepairResult result;
  Plan plan;
  try {
    FileReader file;
    switch (file.open(path)) {
      case FileReader::OpenStatus::ok: break;
      case FileReader::OpenStatus::cannot_open: refuse(ErrorKind::io, "cannot open the file");
      case FileReader::OpenStatus::not_regular_file: refuse(ErrorKind::io, "not a regular file");
    }
    plan = plan_repair(file, refuse, result);
  } catch (const ReaderError& e) {
    // The reader's failures say what it found instead of an archive; they
    // are passed on in the repair's words, with their kind. A file of a kind
    // the reader does not read is not one this package's writer made.
    refuse(e.kind() == ErrorKind::unsupported ? ErrorKind::not_archive : e.kind(), e.detail());
  }  // the file is closed for reading

  result.changed = !plan.tail_matches || !plan.patches.empty();
  if (result.changed) write_repair(path, plan, refuse);
  return result;
}

}  // namespace kest::mkv

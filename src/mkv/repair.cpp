// 64-bit file positions for fseeko and ftruncate, also where off_t defaults
// to 32 bits.
#define _FILE_OFFSET_BITS 64

#include "mkv/repair.h"

#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <vector>

#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/reader.h"
#include "mkv/writer.h"

namespace kest::mkv {

static_assert(sizeof(off_t) == 8, "the repair needs 64-bit file positions");

namespace {

using Bytes = std::vector<uint8_t>;

// A Seek entry in the writer's layout, its 8-byte SeekPosition value last:
// 4D BB 92 | 53 AB 84 + 4 ID bytes | 53 AC 88 + value.
constexpr uint64_t kSeekEntryBytes = 21;

class Refusal {
 public:
  explicit Refusal(const std::string& path) : prefix("MKV repair: " + path + ": ") {}
  [[noreturn]] void operator()(const std::string& what) const { throw std::runtime_error(prefix + what); }

 private:
  std::string prefix;
};

std::string at_byte(int64_t position) { return " at byte " + std::to_string(position); }

std::string hex(uint32_t id) {
  char text[16];
  std::snprintf(text, sizeof text, "%X", id);
  return text;
}

Bytes vint8(uint64_t value) {
  Bytes out;
  append_vint(out, value, 8);
  return out;
}

Bytes be64(uint64_t value) {
  Bytes out;
  append_be64(out, value);
  return out;
}

uint64_t be_value(const Bytes& bytes) {
  uint64_t value = 0;
  for (uint8_t byte : bytes) value = value << 8 | byte;
  return value;
}

double double_of(const Bytes& bytes) {
  const uint64_t bits = be_value(bytes);
  double value;
  std::memcpy(&value, &bits, sizeof value);
  return value;
}

uint64_t bits_of(double value) {
  uint64_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  return bits;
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

// The places close() fills in, as the stream header gives them. Positions
// are absolute file offsets.
struct Header {
  int64_t segment_size_pos = -1;
  int64_t segment_data_pos = -1;
  int64_t duration_pos = -1;
  int64_t seek_info_pos = -1;
  int64_t seek_tracks_pos = -1;
  int64_t seek_attachments_pos = -1;
  int64_t seek_cues_pos = -1;  // -1 when a Void stands for the Cues entry
  int64_t cues_seek_pos = -1;  // the whole Cues Seek entry (or its Void)
  uint64_t cues_seek_size = 0;
  int64_t info_pos = -1;
  int64_t tracks_pos = -1;
  int64_t attachments_pos = -1;
  uint64_t default_duration = 0;  // nanoseconds per frame
  size_t clusters_from = 0;       // index of the first Segment child after the header
};

// One change to the file: `bytes` at `position`.
struct Patch {
  int64_t position;
  Bytes bytes;
};

// Reads the stream header through the layout's first Segment children and
// checks that it is laid out as the writer lays it out.
class HeaderReader {
 public:
  HeaderReader(FileReader& file, const ArchiveLayout& layout, const Refusal& refuse)
      : file(file), layout(layout), refuse(refuse) {}

  Header read() {
    Header header;
    if (layout.segment.size_width != 8) refuse("the Segment's size field is not 8 bytes wide");
    header.segment_size_pos = layout.segment.data_position - 8;
    header.segment_data_pos = layout.segment.data_position;

    const auto& children = layout.children;
    size_t next = 0;
    const auto expect_child = [&](uint32_t id, const char* name) -> const SegmentChild& {
      // The scan goes on to the end of the file, so a header element that
      // is missing or incomplete is one the end of the file cut off.
      if (next >= children.size() || children[next].truncated)
        refuse("the stream header is cut short, before any frame was written");
      if (children[next].head.id != id) {
        refuse(std::string("no ") + name + " where the writer puts it (element 0x" +
               hex(children[next].head.id) + at_byte(children[next].head.position) + ")");
      }
      return children[next++];
    };
    const SegmentChild& seek_head = expect_child(ids::kSeekHead, "SeekHead");
    const SegmentChild& info = expect_child(ids::kInfo, "Info");
    const SegmentChild& tracks = expect_child(ids::kTracks, "Tracks");
    header.info_pos = info.head.position;
    header.tracks_pos = tracks.head.position;
    if (next < children.size() && children[next].head.id == ids::kAttachments) {
      if (children[next].truncated) refuse("the stream header is cut short, before any frame was written");
      header.attachments_pos = children[next].head.position;
      ++next;
    }
    header.clusters_from = next;

    read_seek_head(seek_head, header);
    read_info(info, header);
    read_tracks(tracks, header);
    if (header.seek_info_pos < 0 || header.seek_tracks_pos < 0 || header.cues_seek_pos < 0)
      refuse("the SeekHead lacks the entries the writer makes");
    if ((header.attachments_pos >= 0) != (header.seek_attachments_pos >= 0))
      refuse("the SeekHead and the Attachments do not match");
    return header;
  }

 private:
  // Calls visit(head) for every child of `parent`; refuses a child that does
  // not fit.
  template <class Visit>
  void for_each_child(const ElementHead& parent, const char* name, Visit&& visit) {
    int64_t pos = parent.data_position;
    while (pos < parent.data_end()) {
      ElementHead head;
      if (read_element_head(file, pos, parent.data_end(), head) != HeadStatus::ok || head.unknown_size ||
          head.data_end() > parent.data_end()) {
        refuse(std::string("the ") + name + " is damaged" + at_byte(pos));
      }
      visit(head);
      pos = head.data_end();
    }
  }

  uint64_t read_uint(const ElementHead& head, const char* name) {
    if (head.size < 1 || head.size > 8)
      refuse(std::string("the ") + name + " is damaged" + at_byte(head.position));
    return be_value(file.read_bytes(head.data_position, head.size, name));
  }

  // Seek entries for Info, Tracks, [Attachments], Cues; once finished
  // without Cues, a Void of the same length stands for the Cues entry.
  void read_seek_head(const SegmentChild& seek_head, Header& header) {
    for_each_child(seek_head.head, "SeekHead", [&](const ElementHead& entry) {
      const uint64_t entry_bytes = static_cast<uint64_t>(entry.data_end() - entry.position);
      if (entry.id == ids::kVoid) {
        // What close() writes over the Cues entry when there are no Cues.
        if (header.cues_seek_pos >= 0 || entry_bytes != kSeekEntryBytes)
          refuse("the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
        header.cues_seek_pos = entry.position;
        header.cues_seek_size = entry_bytes;
        return;
      }
      if (entry.id != ids::kSeek || entry_bytes != kSeekEntryBytes)
        refuse("the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
      uint32_t target = 0;
      int64_t value_pos = -1;
      for_each_child(entry, "SeekHead", [&](const ElementHead& field) {
        if (field.id == ids::kSeekId && field.size == 4) {
          target = static_cast<uint32_t>(read_uint(field, "SeekHead"));
        } else if (field.id == ids::kSeekPosition && field.size == 8) {
          value_pos = field.data_position;
        } else {
          refuse("the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
        }
      });
      int64_t* slot = nullptr;
      switch (target) {
        case ids::kInfo:
          slot = &header.seek_info_pos;
          break;
        case ids::kTracks:
          slot = &header.seek_tracks_pos;
          break;
        case ids::kAttachments:
          slot = &header.seek_attachments_pos;
          break;
        case ids::kCues:
          slot = &header.cues_seek_pos;
          break;
        default:
          break;
      }
      if (slot == nullptr || value_pos < 0 || *slot >= 0)
        refuse("the SeekHead holds an entry the writer does not make" + at_byte(entry.position));
      if (target == ids::kCues) {
        header.cues_seek_pos = entry.position;
        header.cues_seek_size = entry_bytes;
        header.seek_cues_pos = value_pos;
      } else {
        *slot = value_pos;
      }
    });
  }

  void read_info(const SegmentChild& info, Header& header) {
    uint64_t timecode_scale = 0;
    for_each_child(info.head, "Info", [&](const ElementHead& field) {
      if (field.id == ids::kTimecodeScale) timecode_scale = read_uint(field, "Info");
      if (field.id == ids::kDuration && field.size == 8) header.duration_pos = field.data_position;
    });
    if (timecode_scale != 1000000) refuse("the Info does not count time in milliseconds");
    if (header.duration_pos < 0) refuse("the Info has no 8-byte Duration");
  }

  void read_tracks(const SegmentChild& tracks, Header& header) {
    int entries = 0;
    uint64_t number = 0;
    for_each_child(tracks.head, "Tracks", [&](const ElementHead& entry) {
      if (entry.id != ids::kTrackEntry) return;
      ++entries;
      for_each_child(entry, "Tracks", [&](const ElementHead& field) {
        if (field.id == ids::kTrackNumber) number = read_uint(field, "Tracks");
        if (field.id == ids::kDefaultDuration) header.default_duration = read_uint(field, "Tracks");
      });
    });
    if (entries != 1 || number != 1) refuse("the archive does not hold exactly one track, numbered 1");
    if (header.default_duration == 0) refuse("the track has no DefaultDuration");
  }

  FileReader& file;
  const ArchiveLayout& layout;
  const Refusal& refuse;
};

}  // namespace

double recover_frame_rate(uint64_t stored_ns, bool* common) {
  const double stored = static_cast<double>(stored_ns);
  const auto fits = [&](double fps) {
    return fps > 0 && std::isfinite(fps) && default_duration_ns(fps) == stored_ns;
  };
  if (common) *common = true;
  const double whole = std::round(1e9 / stored);
  if (fits(whole)) return whole;
  const double ntsc = std::round(1.001e9 / stored);
  if (ntsc >= 1 && fits(ntsc * 1000.0 / 1001.0)) return ntsc * 1000.0 / 1001.0;
  for (const double scale : {10.0, 100.0, 1000.0}) {
    const double scaled = std::round(1e9 * scale / stored);
    if (fits(scaled / scale)) return scaled / scale;
  }
  const double period = std::round(stored / 1e9);
  if (period >= 1 && fits(1.0 / period)) return 1.0 / period;
  if (common) *common = false;
  return 1e9 / stored;
}

RepairResult repair_archive(const std::string& path) {
  const Refusal refuse(path);
  RepairResult result;
  int64_t keep = -1;  // bytes kept: up to the end of the last complete block
  int64_t file_size = 0;
  Bytes cues;  // the Cues element that follows them; empty without cue points
  bool tail_matches = false;
  std::vector<Patch> patches;
  try {
    FileReader file(path);
    file_size = file.size();
    if (file_size == 0) refuse("the file is empty: no frame was written");
    const ArchiveLayout layout = scan_archive(file);
    if (!layout.problem.empty()) refuse(layout.problem);
    if (layout.segment_end < file_size)
      refuse("there are bytes after the Segment" + at_byte(layout.segment_end));
    const Header header = HeaderReader(file, layout, refuse).read();

    // The Segment's children after the stream header: Clusters, and at the
    // end the Cues, whole or cut short, when close() had begun.
    const std::vector<SegmentChild>& children = layout.children;
    const SegmentChild* cues_child = nullptr;
    for (size_t i = header.clusters_from; i < children.size(); ++i) {
      const uint32_t id = children[i].head.id;
      if (id == ids::kCues && i + 1 == children.size()) {
        cues_child = &children[i];
      } else if (id != ids::kCluster) {
        refuse("element 0x" + hex(id) + at_byte(children[i].head.position) +
               " is not one the writer puts there");
      }
    }

    // Every Cluster is its head, its Timecode and its blocks back to back.
    // Only the last may be unfinished: open-ended, or cut short by the end
    // of the file in the middle of a block or of its own head.
    std::vector<CueEntry> cue_entries;
    const ClusterInfo* last_kept = nullptr;
    std::string tail_what;  // what lies between the last complete block and the Cues or the end
    const size_t cluster_count = layout.clusters.size();
    for (size_t c = 0; c < cluster_count; ++c) {
      const ClusterInfo& cluster = layout.clusters[c];
      const bool last = c + 1 == cluster_count;
      const int64_t at = cluster.head.position;
      if (cluster.head.size_width != 8)
        refuse("the Cluster" + at_byte(at) + " has a size field that is not 8 bytes wide");
      if (!last && (cluster.open_ended || cluster.truncated))
        refuse("the Cluster" + at_byte(at) + " is unfinished but is not the last one");
      if (!cluster.has_timecode) {
        // The end of the file may leave a Cluster head without its Timecode.
        const bool cut_short = cluster.truncated || (cluster.open_ended && cluster.end == file_size);
        if (!last || !cut_short) refuse("the Cluster" + at_byte(at) + " has no Timecode");
        tail_what = "a partial Cluster head";
        break;
      }
      Bytes timecode;
      append_uint_element(timecode, ids::kTimecode, static_cast<uint64_t>(cluster.timecode));
      int64_t block_end = cluster.head.data_position + static_cast<int64_t>(timecode.size());
      int64_t complete = 0;
      for (size_t b = cluster.first_block; b < cluster.first_block + cluster.block_count; ++b) {
        const BlockInfo& block = layout.blocks[b];
        if (block.position != block_end)
          refuse("the Cluster" + at_byte(at) + " holds an element the writer does not write" +
                 at_byte(block_end));
        if (!block.simple || block.track != 1 || block.laced)
          refuse("the block" + at_byte(block.position) + " is not one the writer writes");
        if (block.truncated) break;  // the scan ends with it
        if (complete == 0 && block.keyframe) {
          cue_entries.push_back(CueEntry{cluster.timecode, at - header.segment_data_pos});
        }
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
          refuse("the Cluster" + at_byte(at) + " holds an element the writer does not write" +
                 at_byte(block_end));
        tail_what = "a partial block";
      }
      if (complete == 0) {
        if (!last) refuse("the Cluster" + at_byte(at) + " holds no block");
        tail_what = "a Cluster without a complete block";
        break;
      }
      last_kept = &cluster;
      keep = block_end;
    }
    if (last_kept == nullptr) refuse("no complete frame: the file holds only the stream header");
    result.clusters = static_cast<int64_t>(last_kept - layout.clusters.data()) + 1;

    // After the last Cluster: nothing, the Cues, or the first bytes of an
    // element whose head the end of the file cut short.
    const int64_t children_end = children.back().end;
    if (children_end < file_size) {
      Bytes lead(static_cast<size_t>(std::min<int64_t>(4, file_size - children_end)));
      file.read_exact(children_end, lead.data(), lead.size(), "the last element");
      if (starts_id(lead, ids::kCluster)) {
        if (tail_what.empty()) tail_what = "a partial Cluster head";
      } else if (starts_id(lead, ids::kCues) && cues_child == nullptr) {
        if (tail_what.empty()) tail_what = "an unfinished Cues element";
      } else {
        refuse("the file ends in bytes the writer does not write" + at_byte(children_end));
      }
    }
    if (cues_child != nullptr) {
      // close() appends the Cues right after the last block, and nothing after them.
      if (cues_child->head.position != keep || children_end < file_size)
        refuse("the Cues" + at_byte(cues_child->head.position) + " do not end the file after the last block");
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

    // What close() patches, in its order.
    patches.push_back({last_kept->head.data_position - 8,
                       vint8(static_cast<uint64_t>(keep - last_kept->head.data_position))});
    patches.push_back({header.segment_size_pos, vint8(static_cast<uint64_t>(end - header.segment_data_pos))});
    const double stored_duration = double_of(file.read_bytes(header.duration_pos, 8, "the Duration"));
    const double frames = static_cast<double>(result.frames);
    const double per_frame = static_cast<double>(header.default_duration);
    // close() writes frames x 1000 / fps with the exact rate, and the
    // DefaultDuration is 1e9 / fps rounded to a nanosecond: a Duration
    // within half a nanosecond per frame of frames x DefaultDuration was
    // written by close() for these frames and stays.
    result.duration_kept = stored_duration > 0 &&
                           stored_duration >= frames * (per_frame - 0.5) / 1e6 * (1 - 1e-12) &&
                           stored_duration <= frames * (per_frame + 0.5) / 1e6 * (1 + 1e-12);
    result.fps = recover_frame_rate(header.default_duration, &result.common_rate);
    const double duration = result.duration_kept ? stored_duration : duration_ms(result.frames, result.fps);
    patches.push_back({header.duration_pos, be64(bits_of(duration))});
    const auto relative = [&](int64_t position) {
      return be64(static_cast<uint64_t>(position - header.segment_data_pos));
    };
    patches.push_back({header.seek_info_pos, relative(header.info_pos)});
    patches.push_back({header.seek_tracks_pos, relative(header.tracks_pos)});
    if (header.seek_attachments_pos >= 0)
      patches.push_back({header.seek_attachments_pos, relative(header.attachments_pos)});
    if (cues.empty()) {
      Bytes filler;
      append_void(filler, header.cues_seek_size);
      patches.push_back({header.cues_seek_pos, filler});
    } else {
      if (header.seek_cues_pos < 0) refuse("the SeekHead has no entry for the Cues");
      patches.push_back({header.seek_cues_pos, relative(keep)});
    }

    // Only what differs is written.
    std::vector<Patch> needed;
    for (Patch& patch : patches) {
      if (file.read_bytes(patch.position, patch.bytes.size(), "the stream header") != patch.bytes) {
        needed.push_back(std::move(patch));
      }
    }
    patches.swap(needed);
  } catch (const std::runtime_error& e) {
    // The reader's failures say what it found instead of an archive; they
    // are passed on in the repair's words.
    const std::string what = e.what();
    const std::string reader = "MKV reader: ";
    if (what.compare(0, reader.size(), reader) != 0) throw;
    if (what.compare(reader.size(), 12, "cannot open ") == 0) {
      refuse(what.find("(not a regular file)") != std::string::npos ? "not a regular file"
                                                                    : "cannot open the file");
    }
    refuse(what.substr(reader.size()));
  }  // the file is closed for reading

  result.changed = !tail_matches || !patches.empty();
  if (!result.changed) return result;

  std::FILE* out = std::fopen(path.c_str(), "r+b");
  if (!out) refuse("cannot open the file for writing");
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
  if (!ok || !closed) refuse("write failed; the repair can be run again");
  return result;
}

}  // namespace kest::mkv

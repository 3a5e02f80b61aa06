// 64-bit file positions, also where off_t defaults to 32 bits.
#define _FILE_OFFSET_BITS 64

#include "mkv/reader.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mkv/layout.h"

namespace kest::mkv {

namespace {

// Assembles four bytes as a little-endian unsigned 32-bit value, low byte first. For example, 28
// 00 00 00 gives 40. The bitmap header fields and the stored CRC-32 are read this way.
uint32_t read_le32(const uint8_t* data) {
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
}

// Elements that stand directly in a Segment. Inside a Cluster of unknown
// size, the first of these ends the Cluster.
bool is_segment_level(uint32_t id) {
  // The Segment and EBML ids are among these, so a following Segment or a new EBML header also
  // ends an open-ended Cluster.
  switch (id) {
    case ids::kCluster:
    case ids::kCues:
    case ids::kSeekHead:
    case ids::kInfo:
    case ids::kTracks:
    case ids::kAttachments:
    case ids::kTags:
    case ids::kChapters:
    case ids::kSegment:
    case ids::kEbml:
      return true;
    default:
      return false;
  }
}

// take_block tells the two failures apart. `short_of_bytes` may be a crash cut where the file
// ends. `invalid` is always noted as a stray.
enum class BlockHeader {
  ok,
  short_of_bytes,  // the block, or the file, ends before its header does
  invalid,         // a zero byte where the track number begins
};

// A block's header, the bytes before its frame: track number (VINT), the
// relative timecode and the flags. Reads it at `position` (first payload
// byte of a SimpleBlock or Block) within `limit`.
BlockHeader read_block_header(FileReader& file, int64_t position, int64_t limit, BlockInfo& block,
                              int64_t cluster_timecode) {
  // Eleven bytes is the longest header: a track number VINT of up to 8 bytes, 2 bytes of relative
  // timecode and 1 flags byte.
  uint8_t bytes[11];
  // Reads at most 11 bytes, fewer where `limit` comes first. A short read is judged by the width
  // checks below, not by the read itself.
  const uint64_t wanted = static_cast<uint64_t>(std::min<int64_t>(11, limit - position));
  const uint64_t got = file.read_at(position, bytes, wanted);
  if (got < 1) return BlockHeader::short_of_bytes;
  // A zero first byte carries no length marker, so no width comes back and the block is `invalid`.
  const int track_width = vint_width(bytes[0]);
  if (track_width == 0) return BlockHeader::invalid;
  // The header needs the track bytes plus three more. For example, a 1-byte track number needs 4
  // bytes read.
  if (got < static_cast<uint64_t>(track_width) + 3) return BlockHeader::short_of_bytes;
  // Masks off the VINT length marker, then appends the remaining bytes big-endian. For example,
  // 0x81 (width 1) gives track 1, and 0x40 0x02 (width 2) gives track 2.
  uint64_t track = bytes[0] & (0xFF >> track_width);
  for (int i = 1; i < track_width; ++i) track = track << 8 | bytes[i];
  // The relative timecode is a big-endian signed 16-bit value. For example, 0xFF 0xFE is -2, so a
  // cluster timecode of 1000 gives a block timecode of 998.
  const int16_t relative = static_cast<int16_t>(bytes[track_width] << 8 | bytes[track_width + 1]);
  const uint8_t flags = bytes[track_width + 2];
  block.track = track;
  block.relative = relative;
  block.timecode = cluster_timecode + relative;
  // Bit 0x80 is the keyframe flag of a SimpleBlock. For a BlockGroup, take_block overwrites it
  // from the ReferenceBlocks. Bits 0x06 hold the lacing type, and any nonzero value means laced.
  block.keyframe = (flags & 0x80) != 0;
  block.laced = (flags & 0x06) != 0;
  block.frame_position = position + track_width + 3;
  return BlockHeader::ok;
}

}  // namespace

// --- Block list -----------------------------------------------------------

namespace {

// These flag bits fill the low 4 bits of Record::place. Bits 4 to 15 hold the lead, and the frame
// position sits above them.
constexpr uint64_t kKeyframeFlag = 1, kSimpleFlag = 2, kLacedFlag = 4, kTruncatedFlag = 8;
// The track field of Record::rest is 8 bits wide. Track numbers of 255 and above are stored as
// 255, and the real number goes into `large_tracks`.
constexpr uint64_t kLargeTrack = 255;

// The entry of `list`, sorted by its first member, for `index`: the last
// whose first member is at or before it.
template <class List, class First>
size_t last_at_or_before(const List& list, uint64_t index, First&& first) {
  // Requires a non-empty list sorted ascending by `first`. Position `low` is always taken as at or
  // before `index`, so 0 comes back when even the first entry is later. For example, with firsts
  // 0, 5, 9 and index 7, the result is 1.
  size_t low = 0, high = list.size();
  while (high - low > 1) {
    const size_t middle = low + (high - low) / 2;
    if (first(list[middle]) <= index) {
      low = middle;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

// Packs a block into one Record of two 64-bit words. It returns false, storing nothing, when a
// value falls outside the limits it packs into those words, or when the frame size exceeds the
// declared size.
bool BlockList::push_back(const BlockInfo& block) {
  const int64_t lead = block.frame_position - block.position;
  if (block.frame_position < 0 || static_cast<uint64_t>(block.frame_position) > kMaxPosition || lead < 0 ||
      lead > kMaxLead || block.declared_size > kMaxFrameSize || block.frame_size > block.declared_size) {
    return false;
  }
  // The record's index is the key that `runs`, `large_tracks` and `cut_sizes` use to find it
  // again. Each of those lists stays sorted by it because entries are appended only here.
  const uint64_t index = records.size();
  // Recovers the cluster timecode that read_block_header added. For example, a timecode of 998
  // with a relative of -2 gives 1000.
  const int64_t cluster_timecode = block.timecode - block.relative;
  // Consecutive blocks of one Cluster with one cluster timecode share a single Run. Only the index
  // of the first record of each Run is kept, which is what operator[] searches.
  if (runs.empty() || runs.back().cluster != block.cluster || runs.back().timecode != cluster_timecode) {
    runs.push_back(Run{index, block.cluster, cluster_timecode});
  }
  const uint64_t flags = (block.keyframe ? kKeyframeFlag : 0) | (block.simple ? kSimpleFlag : 0) |
                         (block.laced ? kLacedFlag : 0) | (block.truncated ? kTruncatedFlag : 0);
  const uint64_t track = block.track < kLargeTrack ? block.track : kLargeTrack;
  if (track == kLargeTrack) large_tracks.emplace_back(index, block.track);
  // Only a truncated block stores its cut size. For every other block, the frame size equals the
  // declared size.
  if (block.truncated) cut_sizes.emplace_back(index, block.frame_size);
  // For example, frame_position 1000, lead 4 and flags keyframe|simple (3) give place = 1000<<16 |
  // 4<<4 | 3 = 65536067. The rest word holds the declared size above bit 24, then the relative as
  // 16 bits, then the 8-bit track.
  records.push_back(Record{static_cast<uint64_t>(block.frame_position) << 16 | static_cast<uint64_t>(lead) << 4 | flags,
                           block.declared_size << 24 | uint64_t{static_cast<uint16_t>(block.relative)} << 8 | track});
  return true;
}

// Unpacks record `index`. It finds its Run by binary search and rebuilds the timecode and cluster
// from it. Track and frame size come from the side lists only when the record's track field is 255
// or its truncated flag is set.
BlockInfo BlockList::operator[](size_t index) const {
  const Record& record = records[index];
  const Run& run = runs[last_at_or_before(runs, index, [](const Run& r) { return r.first; })];
  BlockInfo block;
  block.frame_position = static_cast<int64_t>(record.place >> 16);
  // The block's own start lies `lead` bytes before its frame. The lead is the 12-bit field above
  // the flags.
  block.position = block.frame_position - static_cast<int64_t>(record.place >> 4 & 0xFFF);
  block.keyframe = (record.place & kKeyframeFlag) != 0;
  block.simple = (record.place & kSimpleFlag) != 0;
  block.laced = (record.place & kLacedFlag) != 0;
  block.truncated = (record.place & kTruncatedFlag) != 0;
  block.declared_size = record.rest >> 24;
  // Going through uint16_t and then int16_t restores the sign. For example, -2 was stored as
  // 0xFFFE and comes back as -2.
  block.relative = static_cast<int16_t>(static_cast<uint16_t>(record.rest >> 8));
  block.track = record.rest & 0xFF;
  block.timecode = run.timecode + block.relative;
  block.cluster = static_cast<size_t>(run.cluster);
  // Each side list holds an entry with exactly this index whenever the flag that sends us here is
  // set. The last entry at or before `index` is therefore that one.
  const auto entry_for = [&](const std::vector<std::pair<uint64_t, uint64_t>>& list) {
    return list[last_at_or_before(list, index, [](const std::pair<uint64_t, uint64_t>& e) { return e.first; })].second;
  };
  if (block.track == kLargeTrack) block.track = entry_for(large_tracks);
  block.frame_size = block.truncated ? entry_for(cut_sizes) : block.declared_size;
  return block;
}

void BlockList::clear() {
  records.clear();
  runs.clear();
  large_tracks.clear();
  cut_sizes.clear();
}

// --- Layout ---------------------------------------------------------------

namespace {

// The children Matroska puts in a Cluster besides Timecode, SimpleBlock and
// BlockGroup: SilentTracks, Position, PrevSize, Void and CRC-32. (An
// EncryptedBlock holds a frame that KEST cannot read: not among them.)
bool allowed_in_cluster(uint32_t id) {
  return id == 0x5854 || id == 0xA7 || id == 0xAB || id == ids::kVoid || id == ids::kCrc32;
}

// Every stray is counted, but only the first kMaxStrays are kept in detail, so a badly damaged
// file cannot grow the list without limit.
void note_stray(ArchiveLayout& layout, int64_t position, uint32_t id, bool allowed, std::string what) {
  ++layout.stray_count;
  if (layout.strays.size() < kMaxStrays) layout.strays.push_back(Stray{position, id, allowed, std::move(what)});
}

}  // namespace

namespace {

// One Cluster being scanned into `layout`.
struct ClusterScan {
  FileReader& file;
  ArchiveLayout& layout;
  // A reference to the caller's head. The scan lives only for one scan_cluster call.
  const ElementHead& head;
  // Built during the scan and appended to `layout.clusters` only when the scan ends.
  ClusterInfo cluster;
  // Taken as `layout.clusters.size()` before the scan, which is the index this Cluster gets when
  // it is appended.
  size_t index;  // in layout.clusters

  std::string where() const {
    return format_text("the Cluster at byte %lld", static_cast<long long>(head.position));
  }
};

// The Cluster's Timecode, the child `child` at `pos` (`cut`: the file or the
// Cluster ends inside it). False, with the layout's problem set, where the
// scan must stop.
bool take_timecode(ClusterScan& scan, const ElementHead& child, int64_t pos, bool cut) {
  // A second Timecode or an oversized one is a stray and leaves the first value in place. A cut
  // Timecode, or one whose bytes cannot all be read, is passed over silently, and `has_timecode`
  // stays false.
  ClusterInfo& cluster = scan.cluster;
  uint8_t value[8];
  const uint64_t length = std::min<uint64_t>(child.size, 8);
  if (cluster.has_timecode) {
    note_stray(scan.layout, pos, child.id, false, "a second Timecode in " + scan.where());
  } else if (child.size > 8) {
    // An unsigned integer holds at most 8 bytes: the size is damaged, and it
    // may hide the blocks after it.
    note_stray(scan.layout, pos, child.id, false,
               format_text("a Timecode of %llu bytes in %s", static_cast<unsigned long long>(child.size),
                           scan.where().c_str()));
  } else if (!cut && scan.file.read_at(child.data_position, value, length) == length) {
    // Values larger than kMaxTimecode end the whole scan with a problem, rather than being
    // recorded as a stray.
    const uint64_t timecode = decode_uint(value, length);
    if (timecode > static_cast<uint64_t>(kMaxTimecode)) {
      // A block's timecode, this plus a signed 16-bit one, would not fit.
      scan.layout.problem = format_text("the Cluster at byte %lld gives the Timecode %llu, past the largest a file "
                                        "can hold", static_cast<long long>(scan.head.position),
                                        static_cast<unsigned long long>(timecode));
      return false;
    }
    cluster.has_timecode = true;
    cluster.timecode = static_cast<int64_t>(timecode);
  }
  return true;
}

// The Block of the BlockGroup `group` (ending at `end`) into `block_head`,
// and whether a ReferenceBlock says that its frame depends on another.
// False when the group holds no Block.
bool find_group_block(FileReader& file, const ElementHead& group, int64_t end, ElementHead& block_head,
                      bool& referenced) {
  // Walks the group's children, keeping the first Block and noting any ReferenceBlock. An
  // unreadable head or an unknown size ends the walk with what was found so far.
  bool found = false;
  int64_t inner = group.data_position;
  while (inner < end) {
    ElementHead part;
    if (read_element_head(file, inner, end, part) != HeadStatus::ok || part.unknown_size) break;
    if (part.id == ids::kBlock && !found) {
      block_head = part;
      found = true;
    } else if (part.id == ids::kReferenceBlock) {
      referenced = true;
    }
    // Stops at the group's end, or where the size wraps the position round (data_end below
    // data_position), so the walk never runs backwards.
    if (part.data_end() >= end || part.data_end() < part.data_position) break;
    inner = part.data_end();
  }
  return found;
}

// A SimpleBlock or BlockGroup, the child `child` at `pos` that ends at
// `child_end` within the Cluster's `bound`. False, with the layout's
// problem set, where the scan must stop.
bool take_block(ClusterScan& scan, const ElementHead& child, int64_t pos, int64_t child_end, int64_t bound,
                bool cut) {
  ArchiveLayout& layout = scan.layout;
  BlockInfo block;
  block.position = pos;
  block.cluster = scan.index;
  block.simple = child.id == ids::kSimpleBlock;
  ElementHead block_head = child;
  bool referenced = false;
  // A SimpleBlock is its own block element. For a BlockGroup, the Block inside it supplies the
  // head read below.
  const bool found = block.simple || find_group_block(scan.file, child, child_end, block_head, referenced);
  const BlockHeader header = found ? read_block_header(scan.file, block_head.data_position, child_end, block,
                                                       scan.cluster.timecode)
                                   : BlockHeader::short_of_bytes;
  if (header == BlockHeader::ok) {
    // In a BlockGroup, the keyframe flag comes from the absence of any ReferenceBlock, replacing
    // the flag bit that read_block_header took.
    if (!block.simple) block.keyframe = !referenced;
    // Header bytes are the track width plus 3.
    const int64_t header_bytes = block.frame_position - block_head.data_position;
    // The declared frame size is the block element's size minus its header, or 0 when the element
    // is smaller than its header. For example, a 1000-byte SimpleBlock with a 1-byte track number
    // declares 996 frame bytes.
    block.declared_size =
        block_head.size >= static_cast<uint64_t>(header_bytes) ? block_head.size - static_cast<uint64_t>(header_bytes) : 0;
    // Counts the frame bytes present before the Cluster's bound or the file's end, whichever comes
    // first. For example, a frame at 5000 in a 5600-byte file with bound 8000 has 600 available,
    // so a declared 996 becomes a truncated 600.
    const int64_t available = std::max<int64_t>(0, std::min(bound, scan.file.size()) - block.frame_position);
    block.frame_size = std::min<uint64_t>(block.declared_size, static_cast<uint64_t>(available));
    block.truncated = block.frame_size < block.declared_size;
    if (block.truncated) layout.truncated = true;
    // Checked before the increment below, so block_count never wraps past UINT32_MAX.
    if (scan.cluster.block_count == UINT32_MAX) {
      layout.problem = scan.where() + " holds more blocks than a Cluster can";
      return false;
    }
    // A block the list cannot pack is noted as a stray, and the scan goes on.
    if (layout.blocks.push_back(block)) {
      ++scan.cluster.block_count;
    } else {
      note_stray(layout, pos, child.id, false,
                 format_text("a block at byte %lld of %s that KEST cannot hold", static_cast<long long>(pos),
                             scan.where().c_str()));
    }
  } else if (cut && header == BlockHeader::short_of_bytes) {
    // The file ends inside the block's header: where a crash cut it.
    layout.truncated = true;
  } else {
    // Picks the message in order: no Block at all, then a zero track byte, then a header cut short
    // inside a child that was not itself cut.
    note_stray(layout, pos, child.id, false,
               format_text(!found                             ? "a BlockGroup without a Block at byte %lld of %s"
                           : header == BlockHeader::invalid ? "a block without a track number at byte %lld of %s"
                                                            : "a block too short for its header at byte %lld of %s",
                           static_cast<long long>(pos), scan.where().c_str()));
  }
  // Strays and cut headers do not stop the scan. Only the two problems above do.
  return true;
}

}  // namespace

// Scans one Cluster's children into `layout` and returns the byte where the scan stopped, from
// which scan_segment goes on. A sized Cluster is bounded by its own end. An open-ended one runs to
// `limit` or to the first segment-level element. A sized Cluster whose end lies past `limit` or
// wraps is marked truncated and bounded by `limit`.
int64_t scan_cluster(FileReader& file, const ElementHead& head, int64_t limit, ArchiveLayout& layout) {
  ClusterScan scan{file, layout, head, ClusterInfo(), layout.clusters.size()};
  ClusterInfo& cluster = scan.cluster;
  cluster.position = head.position;
  cluster.size_width = static_cast<uint8_t>(head.size_width);
  cluster.open_ended = head.open_ended();
  // A Cluster's blocks sit contiguously in `layout.blocks` from this index on.
  cluster.first_block = layout.blocks.size();
  int64_t bound = limit;
  if (!cluster.open_ended) {
    if (head.data_end() > limit || head.data_end() < head.data_position) {
      cluster.truncated = true;
      layout.truncated = true;
    } else {
      bound = head.data_end();
    }
  }

  int64_t pos = head.data_position;
  while (pos < bound) {
    ElementHead child;
    const HeadStatus status = read_element_head(file, pos, bound, child);
    // Fewer than a head's bytes remain before the bound: the file was cut there.
    if (status == HeadStatus::end) {
      // Fewer bytes than a head: the file was cut here.
      cluster.truncated = true;
      layout.truncated = true;
      pos = bound;
      break;
    }
    // The problem set here also stops scan_segment's loop, which checks `layout.problem` before
    // each element.
    if (status == HeadStatus::invalid) {
      layout.problem = format_text("no element at byte %lld inside the Cluster at byte %lld",
                                   static_cast<long long>(pos), static_cast<long long>(head.position));
      break;
    }
    // `pos` is left at that element's head, so the caller reads it next as a Segment child. This
    // element is also where `cluster.end` is set.
    if (cluster.open_ended && is_segment_level(child.id)) break;
    // An element of unknown size cannot be skipped, since nothing tells where it ends.
    if (child.unknown_size) {
      layout.problem = format_text("element 0x%X at byte %lld inside a Cluster has an unknown size",
                                   child.id, static_cast<long long>(pos));
      break;
    }
    int64_t child_end = child.data_end();
    // A child is cut when it runs past the bound or its size wraps the position. Its end is then
    // clamped to the bound so the handlers read no further.
    const bool cut = child_end > bound || child_end < child.data_position;
    if (cut) child_end = bound;

    // A CRC-32 counts only as the Cluster's first child with a 4-byte value. Elsewhere it falls
    // through to the stray branch as an allowed element.
    if (child.id == ids::kCrc32 && pos == head.data_position && child.size == 4) {
      // A CRC-32 element first in the Cluster: its bytes are checked when
      // a reader asks (check_cluster).
      cluster.has_crc = true;
    } else if (child.id == ids::kTimecode) {
      if (!take_timecode(scan, child, pos, cut)) break;
    } else if (child.id == ids::kSimpleBlock || child.id == ids::kBlockGroup) {
      if (!take_block(scan, child, pos, child_end, bound, cut)) break;
    } else {
      const bool allowed = allowed_in_cluster(child.id);
      note_stray(layout, pos, child.id, allowed,
                 format_text("%s 0x%X at byte %lld of %s", allowed ? "an element" : "an element that is no part of a Cluster,",
                             child.id, static_cast<long long>(pos), scan.where().c_str()));
    }
    // Nothing can follow a cut child, so the scan ends at the bound after the child has been
    // handled.
    if (cut) {
      cluster.truncated = true;
      layout.truncated = true;
      pos = bound;
      break;
    }
    pos = child_end;
  }
  // For an intact sized Cluster, this is its data end. Otherwise it is the bound or the head where
  // scanning stopped.
  cluster.end = pos;
  layout.clusters.push_back(cluster);
  return pos;
}

namespace {

// The children Matroska puts in a Segment besides the Clusters.
bool allowed_in_segment(uint32_t id) { return is_segment_level(id) && id != ids::kSegment && id != ids::kEbml; }

// The EBML header and the Segment's head into `layout`; returns the first
// byte of the Segment's payload.
int64_t read_segment_head(FileReader& file, ArchiveLayout& layout) {
  // Fails with `not_archive` when byte 0 holds no EBML header or the DocType is neither "matroska"
  // nor "webm". Fails with `damaged` when the header is unusable or no Segment follows.
  ElementHead ebml;
  if (read_element_head(file, 0, layout.file_size, ebml) != HeadStatus::ok || ebml.id != ids::kEbml) {
    fail_reader(ErrorKind::not_archive, "not a Matroska file (no EBML header at byte 0)");
  }
  // The whole EBML header is read into memory, so its size is capped first.
  if (ebml.unknown_size || ebml.size > kMaxHeaderElement) fail_reader(ErrorKind::damaged, "the EBML header is damaged");
  const std::vector<uint8_t> header = file.read_bytes(ebml.data_position, ebml.size, "the EBML header");
  layout.ebml_header = ebml;
  // A repeated DocType leaves the last value.
  for_each_child(header, [&](const ElementHead& child, const uint8_t* data) {
    if (child.id == ids::kDocType) layout.doc_type = decode_string(data, child.size);
  });
  if (layout.doc_type != "matroska" && layout.doc_type != "webm") {
    fail_reader(ErrorKind::not_archive, "not a Matroska file (DocType \"%s\")", readable_text(layout.doc_type).c_str());
  }

  // The Segment follows the EBML header, perhaps after Void elements.
  int64_t pos = ebml.data_end();
  ElementHead segment;
  // Only Void elements of known size may stand between the header and the Segment. Any other
  // element, or an unreadable head, fails.
  for (;;) {
    const HeadStatus status = read_element_head(file, pos, layout.file_size, segment);
    if (status != HeadStatus::ok) fail_reader(ErrorKind::damaged, "no Segment after the EBML header");
    if (segment.id == ids::kSegment) break;
    if (segment.id != ids::kVoid || segment.unknown_size) {
      fail_reader(ErrorKind::damaged, "no Segment after the EBML header (element 0x%X at byte %lld)", segment.id,
                  static_cast<long long>(pos));
    }
    pos = segment.data_end();
  }
  layout.segment = segment;
  layout.segment_open_ended = segment.open_ended();
  // The Segment ends at the file's end unless a sized Segment ends inside the file. A size that
  // runs past the file or wraps marks the layout truncated and keeps the file size.
  layout.segment_end = layout.file_size;
  if (!layout.segment_open_ended) {
    if (segment.data_end() > layout.file_size || segment.data_end() < segment.data_position) {
      layout.truncated = true;
    } else {
      layout.segment_end = segment.data_end();
    }
  }
  return segment.data_position;
}

// The layout of the file up to the Segment's end, or, with `header_only`,
// up to its first Cluster (which is then neither listed nor read).
ArchiveLayout scan_segment(FileReader& file, bool header_only) {
  // Walks the Segment's children in file order, handing Clusters to scan_cluster and listing the
  // rest. A damaged element sets `layout.problem` and ends the walk instead of failing, so
  // whatever came before stays usable.
  ArchiveLayout layout;
  layout.file_size = file.size();
  int64_t pos = read_segment_head(file, layout);
  while (pos < layout.segment_end && layout.problem.empty()) {
    ElementHead head;
    const HeadStatus status = read_element_head(file, pos, layout.segment_end, head);
    if (status == HeadStatus::end) {
      layout.truncated = true;
      pos = layout.segment_end;
      break;
    }
    if (status == HeadStatus::invalid) {
      layout.problem = format_text("no element at byte %lld of the Segment", static_cast<long long>(pos));
      break;
    }
    // With `header_only`, the loop stops at the first Cluster's head, which becomes `scan_end` for
    // list_segment_children.
    if (header_only && head.id == ids::kCluster) break;
    // Clusters are kept in `layout.clusters`, never in `children`.
    if (head.id == ids::kCluster) {
      pos = scan_cluster(file, head, layout.segment_end, layout);
      continue;
    }
    if (head.unknown_size) {
      layout.problem = format_text("element 0x%X at byte %lld has an unknown size", head.id,
                                   static_cast<long long>(pos));
      break;
    }
    // Caps the number of listed children, so a file of many small elements cannot grow the list
    // without limit.
    if (layout.children.size() == kMaxSegmentChildren) {
      layout.problem = format_text("the Segment holds more than %zu elements besides its Clusters",
                                   kMaxSegmentChildren);
      break;
    }
    SegmentChild child;
    child.head = head;
    child.end = head.data_end();
    // A child running past the Segment's end, or wrapping, is clamped to it and marked truncated.
    // read_payload later refuses such a child.
    if (child.end > layout.segment_end || child.end < head.data_position) {
      child.end = layout.segment_end;
      child.truncated = true;
      layout.truncated = true;
    }
    // Strays are still listed as children. Void and CRC-32 count as allowed, and anything else is
    // noted as not belonging to a Segment.
    if (!allowed_in_segment(head.id)) {
      const bool allowed = head.id == ids::kVoid || head.id == ids::kCrc32;
      note_stray(layout, pos, head.id, allowed,
                 format_text("%s 0x%X at byte %lld of the Segment", allowed ? "an element" : "an element that is no part of a Segment,",
                             head.id, static_cast<long long>(pos)));
    }
    layout.children.push_back(child);
    pos = child.end;
  }
  // This is where the walk stopped: the Segment's end, the first Cluster with `header_only`, or
  // the element that set the problem.
  layout.scan_end = pos;
  return layout;
}

}  // namespace

ArchiveLayout scan_archive(FileReader& file) { return scan_segment(file, false); }

// Leaves `scan_end` at the first Cluster's head, so list_segment_children can later list the
// header elements that follow the Clusters.
ArchiveLayout scan_header(FileReader& file) { return scan_segment(file, true); }

// Goes on from `scan_end`, stepping over Clusters by their size without reading them and listing
// the other children. The change is all or nothing: any unreadable, unknown-size, overlong or
// unexpected element, or the cap, restores the earlier list and returns false. An open-ended
// Cluster therefore fails it.
bool list_segment_children(FileReader& file, ArchiveLayout& layout) {
  const size_t listed = layout.children.size();
  int64_t pos = layout.scan_end;
  while (pos < layout.segment_end) {
    ElementHead head;
    if (read_element_head(file, pos, layout.segment_end, head) != HeadStatus::ok || head.unknown_size ||
        head.data_end() > layout.segment_end || head.data_end() < head.data_position ||
        (head.id != ids::kCluster && !allowed_in_segment(head.id)) || layout.children.size() == kMaxSegmentChildren) {
      layout.children.resize(listed);
      return false;
    }
    if (head.id != ids::kCluster) {
      SegmentChild child;
      child.head = head;
      child.end = head.data_end();
      layout.children.push_back(child);
    }
    pos = head.data_end();
  }
  return true;
}

// --- Archive --------------------------------------------------------------

double Archive::fps() const {
  // DefaultDuration gives nanoseconds per frame. recover_frame_rate decides whether that matches a
  // common rate.
  if (video.default_duration > 0) {
    const RecoveredRate rate = recover_frame_rate(video.default_duration);
    if (rate.common) return rate.fps;
    // Other writers cut the nanoseconds off instead of rounding them (24 fps
    // as 41666666): such a rate rounds to one nanosecond more.
    const RecoveredRate cut = recover_frame_rate(video.default_duration + 1);
    return cut.common ? cut.fps : rate.fps;
  }
  // Without a DefaultDuration, the rate comes from the frames' span. For example, 25 frames at
  // timecodes 0 to 960 with a TimecodeScale of 1000000 span 960e6 ns, giving 24 × 1e9 / 960e6 = 25
  // fps.
  if (frames.size() >= 2 && frames.back().timecode > frames.front().timecode) {
    // Block timecodes lie in -2^15 .. kMaxTimecode: their difference fits an
    // unsigned count.
    const uint64_t span = static_cast<uint64_t>(frames.back().timecode) - static_cast<uint64_t>(frames.front().timecode);
    const double span_ns = static_cast<double>(span) * static_cast<double>(timecode_scale);
    return static_cast<double>(frames.size() - 1) * 1e9 / span_ns;
  }
  // Returns 0 when neither way gives a rate: fewer than two frames, or no positive span.
  return 0;
}

// Reads a Segment child's whole payload into memory. It fails as damaged for a child the file cuts
// short or one larger than kMaxHeaderElement.
std::vector<uint8_t> read_payload(FileReader& file, const SegmentChild& child, const char* what) {
  if (child.truncated) {
    fail_reader(ErrorKind::damaged, "file ends at byte %lld inside %s", static_cast<long long>(file.size()), what);
  }
  if (child.head.size > kMaxHeaderElement) {
    fail_reader(ErrorKind::damaged, "%s at byte %lld is damaged (size %llu)", what,
                static_cast<long long>(child.head.position), static_cast<unsigned long long>(child.head.size));
  }
  return file.read_bytes(child.head.data_position, child.head.size, what);
}

namespace {

constexpr char kVfwCodecId[] = "V_MS/VFW/FOURCC";
// A BITMAPINFOHEADER is 40 bytes long. Its biCompression fourcc starts at byte 16.
constexpr size_t kBitmapHeaderSize = 40;
constexpr size_t kFourccOffset = 16;

// Marks the track as FFV1 and takes its configuration record, when it
// carries FFV1: CodecPrivate itself for "V_FFV1"; for a Video-for-Windows
// track whose fourcc is FFV1, the bytes after the BITMAPINFOHEADER, which
// may be none.
void find_ffv1_record(VideoTrack& track) {
  const std::vector<uint8_t>& codec_private = track.codec_private;
  if (track.codec_id == "V_FFV1") {
    track.is_ffv1 = true;
    track.ffv1_record = codec_private;
  } else if (track.codec_id == kVfwCodecId && codec_private.size() >= kBitmapHeaderSize &&
             std::memcmp(codec_private.data() + kFourccOffset, "FFV1", 4) == 0) {
    track.is_ffv1 = true;
    // biSize counts the header and the extra bytes that belong to it.
    uint64_t end = read_le32(codec_private.data());
    // biSize is trusted only between 40 and the CodecPrivate size. Otherwise the record runs to
    // the end of CodecPrivate. For example, 60 bytes with biSize 60 give a 20-byte record, and
    // biSize 30 also gives 20 bytes.
    if (end < kBitmapHeaderSize || end > codec_private.size()) end = codec_private.size();
    track.ffv1_record.assign(codec_private.begin() + kBitmapHeaderSize,
                             codec_private.begin() + static_cast<int64_t>(end));
  }
}

// The codec of a video track that is not FFV1, for a message: the CodecID,
// and for a Video-for-Windows track its fourcc.
std::string codec_name(const VideoTrack& track) {
  // Each fourcc byte outside printable ASCII shows as '?', so the message stays readable.
  if (track.codec_id.empty()) return "none";
  std::string name = readable_text(track.codec_id);
  if (track.codec_id == kVfwCodecId && track.codec_private.size() >= kBitmapHeaderSize) {
    name += " with fourcc ";
    for (size_t i = 0; i < 4; ++i) {
      const uint8_t letter = track.codec_private[kFourccOffset + i];
      name += letter >= 0x20 && letter < 0x7F ? static_cast<char>(letter) : '?';
    }
  }
  return name;
}

// PixelWidth or PixelHeight as a frame side: -1 for a value no frame has.
int32_t frame_side(uint64_t value) { return value <= INT32_MAX ? static_cast<int32_t>(value) : -1; }

// Reads any track's fields into a VideoTrack, whatever its type, and passes TrackType out through
// `type`. If a field repeats, the last value wins.
VideoTrack read_track_entry(const uint8_t* entry, uint64_t size, uint64_t& type) {
  VideoTrack track;
  for_each_child(entry, size, [&](const ElementHead& head, const uint8_t* data) {
    switch (head.id) {
      case ids::kTrackNumber: track.number = decode_uint(data, head.size); break;
      case ids::kTrackType: type = decode_uint(data, head.size); break;
      case ids::kCodecId: track.codec_id = decode_string(data, head.size); break;
      case ids::kCodecPrivate: track.codec_private.assign(data, data + head.size); break;
      case ids::kDefaultDuration: track.default_duration = decode_uint(data, head.size); break;
      case ids::kVideo:
        for_each_child(data, head.size, [&](const ElementHead& video, const uint8_t* value) {
          if (video.id == ids::kPixelWidth) track.width = frame_side(decode_uint(value, video.size));
          if (video.id == ids::kPixelHeight) track.height = frame_side(decode_uint(value, video.size));
        });
        break;
      default: break;
    }
  });
  return track;
}

// Attached files can be large: only the heads are read, and the FileData's
// place is remembered.
void read_attachments(FileReader& file, const SegmentChild& child, Archive& archive) {
  // Reads the Attachments straight from the file, head by head, without taking its payload into
  // memory.
  for_each_child(file, child.head, child.end, [&](const ElementHead& file_head) {
    if (file_head.id != ids::kAttachedFile) return;
    AttachedFileInfo attached;
    for_each_child(file, file_head, file_head.data_end(), [&](const ElementHead& part) {
      if (part.id == ids::kFileData) {
        attached.data_position = part.data_position;
        attached.size = part.size;
      } else if ((part.id == ids::kFileName || part.id == ids::kFileMimeType) && part.size < 65536) {
        const std::vector<uint8_t> text = file.read_bytes(part.data_position, part.size, "an attached file's name");
        (part.id == ids::kFileName ? attached.name : attached.mime_type) = decode_string(text.data(), text.size());
      }
    });
    // An AttachedFile is kept only when a FileData gave it a data position that is not negative.
    if (attached.data_position >= 0) archive.attachments.push_back(attached);
  });
}

// Each CueTrackPositions becomes one entry. Its CueTime is applied after the whole CuePoint is
// read, so a CueTime placed after its positions still counts.
void read_cues(const std::vector<uint8_t>& cues, Archive& archive) {
  for_each_child(cues, [&](const ElementHead& point_head, const uint8_t* point_data) {
    if (point_head.id != ids::kCuePoint) return;
    uint64_t time = 0;
    std::vector<CuePointInfo> positions;
    for_each_child(point_data, point_head.size, [&](const ElementHead& head, const uint8_t* data) {
      if (head.id == ids::kCueTime) time = decode_uint(data, head.size);
      if (head.id != ids::kCueTrackPositions) return;
      CuePointInfo cue;
      for_each_child(data, head.size, [&](const ElementHead& field, const uint8_t* value) {
        if (field.id == ids::kCueTrack) cue.track = decode_uint(value, field.size);
        if (field.id == ids::kCueClusterPosition) cue.cluster_position = decode_uint(value, field.size);
      });
      positions.push_back(cue);
    });
    for (CuePointInfo& cue : positions) {
      cue.time = time;
      archive.cues.push_back(cue);
    }
  });
}

}  // namespace

namespace {
// Declared ahead because read_header_elements calls it, and it is defined further down in this
// file.
void take_frame_size(VideoTrack& video);
}  // namespace

// Reads the listed header children in file order. Only the first Tracks counts, as does the first
// Cues that yields entries. A later Info overrides fields an earlier one set. It ends by checking
// the frame size and then the CRC-32s and SeekHead.
void read_header_elements(FileReader& file, Archive& archive) {
  const ArchiveLayout& layout = archive.layout;

  std::vector<VideoTrack> tracks;
  std::string codec_ids;
  std::string other_video;  // the codec of the first video track that is not FFV1
  bool tracks_found = false;
  for (const SegmentChild& child : layout.children) {
    const uint32_t id = child.head.id;
    if (id == ids::kInfo) {
      const std::vector<uint8_t> info = read_payload(file, child, "the Info element");
      for_each_child(info, [&](const ElementHead& head, const uint8_t* data) {
        if (head.id == ids::kTimecodeScale) archive.timecode_scale = decode_uint(data, head.size);
        if (head.id == ids::kDuration) archive.duration = decode_float(data, head.size);
        // DateUTC is taken only in its 8-byte form.
        if (head.id == ids::kDateUtc && head.size == 8) {
          archive.has_date_utc = true;
          archive.date_utc = static_cast<int64_t>(decode_uint(data, head.size));
        }
        if (head.id == ids::kMuxingApp) archive.muxing_app = decode_string(data, head.size);
        if (head.id == ids::kWritingApp) archive.writing_app = decode_string(data, head.size);
      });
      // fps() divides by the span times TimecodeScale, so a scale of 0 is refused here.
      if (archive.timecode_scale == 0) fail_reader(ErrorKind::damaged, "the Info element gives a TimecodeScale of 0");
    } else if (id == ids::kTracks && !tracks_found) {
      tracks_found = true;
      const std::vector<uint8_t> payload = read_payload(file, child, "the Tracks element");
      for_each_child(payload, [&](const ElementHead& entry_head, const uint8_t* entry_data) {
        if (entry_head.id != ids::kTrackEntry) return;
        uint64_t type = 0;
        VideoTrack track = read_track_entry(entry_data, entry_head.size, type);
        // Every track's number is recorded, whatever its type. read_archive uses these to tell
        // blocks of unlisted tracks.
        archive.track_numbers.push_back(track.number);
        if (!codec_ids.empty()) codec_ids += ", ";
        codec_ids += track.codec_id.empty() ? "none" : readable_text(track.codec_id);
        // Type 1 is video. Other tracks count only toward `codec_ids` and `track_numbers`.
        if (type != 1) return;
        find_ffv1_record(track);
        if (track.is_ffv1) {
          tracks.push_back(std::move(track));
        } else if (other_video.empty()) {
          other_video = codec_name(track);
        }
      });
    } else if (id == ids::kAttachments) {
      // A truncated Attachments is passed over without a fault.
      if (!child.truncated) read_attachments(file, child, archive);
    } else if (id == ids::kTags) {
      bool whole = false;
      // A Tags element that is cut, oversized, or that parse_tags does not read whole marks the
      // tags damaged, rather than failing the read.
      if (!child.truncated && child.head.size <= kMaxHeaderElement) {
        const std::vector<uint8_t> payload = file.read_bytes(child.head.data_position, child.head.size, "the Tags");
        whole = parse_tags(payload.data(), payload.size(), archive.tags);
      }
      if (!whole) archive.tags_damaged = true;
    } else if (id == ids::kCues && archive.cues.empty() && !child.truncated && child.head.size <= kMaxHeaderElement) {
      read_cues(file.read_bytes(child.head.data_position, child.head.size, "the Cues"), archive);
    }
  }

  if (!tracks_found) {
    // A file cut short before its Tracks is damaged; an intact one without
    // them holds nothing KEST reads.
    const bool cut = layout.truncated || !layout.problem.empty();
    // The layout tells a cut file from an intact one through `truncated` or a problem that stopped
    // the scan.
    fail_reader(cut ? ErrorKind::damaged : ErrorKind::unsupported, "no Tracks element");
  }
  // The message names the first other video codec when there is one. Otherwise it lists every
  // track's CodecID.
  if (tracks.empty()) {
    if (!other_video.empty()) {
      fail_reader(ErrorKind::unsupported, "the video track's codec is %s; KEST reads FFV1 version 3, 16-bit gray",
                  other_video.c_str());
    }
    fail_reader(ErrorKind::unsupported, "no FFV1 video track (tracks: %s)", codec_ids.empty() ? "none" : codec_ids.c_str());
  }
  // The first FFV1 video track is the one read. Any further FFV1 tracks are ignored.
  archive.video = tracks.front();
  take_frame_size(archive.video);
  check_header_elements(file, archive);
}

namespace {

// The header masters this package's writer may give a CRC-32.
bool checked_master(uint32_t id) {
  return id == ids::kSeekHead || id == ids::kInfo || id == ids::kTracks || id == ids::kAttachments ||
         id == ids::kTags;
}

const char* element_name(uint32_t id) {
  switch (id) {
    case ids::kSeekHead: return "SeekHead";
    case ids::kInfo: return "Info";
    case ids::kTracks: return "Tracks";
    case ids::kAttachments: return "Attachments";
    case ids::kTags: return "Tags";
    case ids::kCues: return "Cues";
    case ids::kCluster: return "Cluster";
    default: return "unknown";
  }
}

}  // namespace

// Computes the CRC-32 over [begin, end) in pieces of up to 64 KiB, chaining the running value
// through element_crc32. For example, 150000 bytes are read as 65536, 65536 and 18928. An empty
// range gives 0.
uint32_t file_crc32(FileReader& file, int64_t begin, int64_t end) {
  std::vector<uint8_t> piece(std::min<int64_t>(end - begin, int64_t{1} << 16));
  uint32_t crc = 0;
  for (int64_t at = begin; at < end;) {
    const uint64_t want = static_cast<uint64_t>(std::min<int64_t>(end - at, static_cast<int64_t>(piece.size())));
    file.read_exact(at, piece.data(), want, "a checked element");
    crc = element_crc32(piece.data(), want, crc);
    at += static_cast<int64_t>(want);
  }
  return crc;
}

namespace {

// The CRC-32 element that begins the payload [begin, end), when there is
// one, into `stored`.
bool stored_crc32(FileReader& file, int64_t begin, int64_t end, uint32_t& stored) {
  // The CRC-32 must be the payload's first element, with a 4-byte value that ends within the
  // payload.
  ElementHead head;
  if (read_element_head(file, begin, end, head) != HeadStatus::ok || head.id != ids::kCrc32 || head.size != 4 ||
      head.data_end() > end) {
    return false;
  }
  uint8_t value[4];
  file.read_exact(head.data_position, value, 4, "a CRC-32 element");
  stored = read_le32(value);
  return true;
}

enum class CrcCheck { none, intact, failed };

// The stored value covers the payload after the whole CRC-32 element, up to `end`.
CrcCheck check_payload_crc(FileReader& file, int64_t begin, int64_t end) {
  uint32_t stored = 0;
  if (!stored_crc32(file, begin, end, stored)) return CrcCheck::none;
  return file_crc32(file, begin + static_cast<int64_t>(kCrc32ElementSize), end) == stored ? CrcCheck::intact
                                                                                         : CrcCheck::failed;
}

// The Seek entries of the SeekHead `seek_head` against the children: each
// must name the element at its position, and the Tags and Attachments must
// be listed. An unfinished file's positions are still 0.
void check_seek_entries(FileReader& file, const SegmentChild& seek_head, Archive& archive) {
  const ArchiveLayout& layout = archive.layout;
  // A SeekPosition is relative to the Segment's payload. For example, with origin 40, a position
  // of 4000 names the child whose head is at byte 4040.
  const int64_t origin = layout.segment.data_position;
  const std::vector<uint8_t> payload = read_payload(file, seek_head, "the SeekHead");
  std::vector<uint32_t> listed;
  for_each_child(payload, [&](const ElementHead& head, const uint8_t* data) {
    if (head.id != ids::kSeek) return;
    uint32_t target = 0;
    uint64_t position = 0;
    for_each_child(data, head.size, [&](const ElementHead& field, const uint8_t* value) {
      // A SeekId of more than 4 bytes leaves `target` at 0.
      if (field.id == ids::kSeekId && field.size <= 4) target = static_cast<uint32_t>(decode_uint(value, field.size));
      if (field.id == ids::kSeekPosition) position = decode_uint(value, field.size);
    });
    // Every target is recorded, even an unchecked one, so the listing check below still sees it.
    listed.push_back(target);
    // An open-ended Segment is taken as unfinished, so its zero positions are not faults.
    if (position == 0 && layout.segment_open_ended) return;
    // Guards the addition `origin + position` against overflow before any child is compared.
    const bool there = position < static_cast<uint64_t>(INT64_MAX - origin) &&
                       std::any_of(layout.children.begin(), layout.children.end(), [&](const SegmentChild& child) {
                         return child.head.position == origin + static_cast<int64_t>(position) &&
                                child.head.id == target;
                       });
    if (there) return;
    // A wrong entry for the Tags or Attachments is charged to that element. Every other wrong
    // entry is charged to the SeekHead.
    const uint32_t blamed = target == ids::kTags || target == ids::kAttachments ? target : ids::kSeekHead;
    archive.header_faults.push_back(HeaderFault{
        blamed, format_text("the SeekHead puts the %s element at byte %llu of the Segment, where there is none",
                            element_name(target), static_cast<unsigned long long>(position))});
  });
  // Only a Segment of known size must list its Tags and Attachments.
  if (layout.segment_open_ended) return;
  for (const SegmentChild& child : layout.children) {
    const uint32_t id = child.head.id;
    if ((id == ids::kTags || id == ids::kAttachments) && std::find(listed.begin(), listed.end(), id) == listed.end()) {
      archive.header_faults.push_back(HeaderFault{
          id, format_text("the %s element at byte %lld is not in the SeekHead", element_name(id),
                          static_cast<long long>(child.head.position))});
    }
  }
}

}  // namespace

// Rebuilds `checksummed` and `header_faults` from the layout. More than one Tags element is always
// a fault. The other faults apply only once any checked master carries a CRC-32: then each master
// missing or failing one, each count other than one (Attachments may also be absent), and the
// entries of the first SeekHead if its CRC holds.
void check_header_elements(FileReader& file, Archive& archive) {
  const ArchiveLayout& layout = archive.layout;
  archive.checksummed = false;
  archive.header_faults.clear();
  std::vector<std::pair<const SegmentChild*, CrcCheck>> masters;
  int tags = 0;
  for (const SegmentChild& child : layout.children) {
    if (!checked_master(child.head.id)) continue;
    tags += child.head.id == ids::kTags;
    // A truncated master is treated as carrying no CRC-32, since its payload cannot be read whole.
    const CrcCheck crc = child.truncated ? CrcCheck::none : check_payload_crc(file, child.head.data_position, child.end);
    if (crc != CrcCheck::none) archive.checksummed = true;
    masters.emplace_back(&child, crc);
  }
  const auto fault = [&](uint32_t id, std::string text) { archive.header_faults.push_back(HeaderFault{id, std::move(text)}); };
  if (tags > 1) fault(ids::kTags, format_text("the file holds %d Tags elements: which one counts cannot be told", tags));
  if (!archive.checksummed) return;

  const SegmentChild* seek_head = nullptr;
  bool seek_head_intact = false;
  // Entry k of `count` counts the id at entry k of `order`.
  int count[5] = {0, 0, 0, 0, 0};  // SeekHead, Info, Tracks, Attachments, Tags
  const uint32_t order[5] = {ids::kSeekHead, ids::kInfo, ids::kTracks, ids::kAttachments, ids::kTags};
  for (const auto& [child, crc] : masters) {
    const uint32_t id = child->head.id;
    const long long at = static_cast<long long>(child->head.position);
    for (int k = 0; k < 5; ++k) count[k] += order[k] == id;
    if (crc == CrcCheck::failed) {
      fault(id, format_text("the %s element at byte %lld fails its CRC-32 check", element_name(id), at));
    } else if (crc == CrcCheck::none) {
      fault(id, format_text("the %s element at byte %lld carries no CRC-32, as every header element of this file does",
                            element_name(id), at));
    }
    if (id == ids::kSeekHead && !seek_head) {
      seek_head = child;
      seek_head_intact = crc == CrcCheck::intact;
    }
  }
  // Tags (k = 4) are left out here because their count was judged above. For example, two Info
  // elements give "the file holds 2 Info elements, where its writer put one".
  for (int k = 0; k < 4; ++k) {
    if (count[k] == 1 || (k == 3 && count[k] == 0)) continue;
    fault(order[k], format_text("the file holds %d %s elements, where its writer put %s", count[k],
                                element_name(order[k]), k == 3 ? "at most one" : "one"));
  }
  // The entries of a SeekHead whose CRC fails, or which has none, are not checked.
  if (seek_head && seek_head_intact) check_seek_entries(file, *seek_head, archive);
}

// An open-ended or truncated Cluster gives `unknown`, since its stored end is not a declared end
// the CRC-32 could cover.
ClusterCheck check_cluster(FileReader& file, const ClusterInfo& cluster) {
  if (cluster.open_ended || cluster.truncated) return ClusterCheck::unknown;
  switch (check_payload_crc(file, cluster.data_position(), cluster.end)) {
    case CrcCheck::none: return ClusterCheck::none;
    case CrcCheck::intact: return ClusterCheck::intact;
    case CrcCheck::failed: return ClusterCheck::failed;
  }
  return ClusterCheck::none;
}

namespace {

// A Video-for-Windows track gives its frame size twice: in PixelWidth and
// PixelHeight, and in the bitmap header, where biHeight is negative for a
// top-down bitmap. Where both are there they must agree: the decoder fills
// the size it is given, and the frame holds no size of its own.
void take_frame_size(VideoTrack& video) {
  // biWidth and biHeight are signed 32-bit values at bytes 4 and 8. PixelWidth and PixelHeight of
  // 0 count as not given and are filled from the bitmap header.
  if (video.codec_private.size() >= kBitmapHeaderSize && video.codec_id == kVfwCodecId) {
    const int64_t bitmap_width = static_cast<int32_t>(read_le32(video.codec_private.data() + 4));
    const int64_t bitmap_height = std::llabs(static_cast<int32_t>(read_le32(video.codec_private.data() + 8)));
    if ((video.width != 0 && video.width != bitmap_width) || (video.height != 0 && video.height != bitmap_height)) {
      fail_reader(ErrorKind::damaged,
                  "the video track's frame size (PixelWidth %d, PixelHeight %d) is not its bitmap header's (%lld x %lld)",
                  video.width, video.height, static_cast<long long>(bitmap_width),
                  static_cast<long long>(bitmap_height));
    }
    if (video.width == 0) video.width = static_cast<int32_t>(bitmap_width);
    // biHeight −2^31 has an absolute value of 2^31, which does not fit. The height then stays 0
    // and is refused below.
    if (video.height == 0 && bitmap_height <= INT32_MAX) video.height = static_cast<int32_t>(bitmap_height);
  }
  // Rejects a zero side, and a negative one, whether it comes from frame_side (-1) or from a
  // negative biWidth.
  if (video.width <= 0 || video.height <= 0) fail_reader(ErrorKind::damaged, "the video track gives no frame size");
}

}  // namespace

bool Archive::written_by_kest() const { return muxing_app == "KEST" && writing_app == "KEST"; }

// The frame-times tag decides alone. Failing that, a file is taken as one whose frames sit at
// their own times when both app names are "KEST" and some Cluster carries a CRC-32.
bool Archive::frames_at_own_times() const {
  for (const SimpleTag& tag : tags) {
    if (tag.name == kFrameTimesTag) return true;
  }
  return written_by_kest() && clusters_carry_crc();
}

bool Archive::clusters_carry_crc() const {
  return std::any_of(layout.clusters.begin(), layout.clusters.end(),
                     [](const ClusterInfo& cluster) { return cluster.has_crc; });
}

// Scans the whole file, reads the header elements, and then moves the video track's blocks into
// `frames`. A laced video block fails the read. Blocks of listed tracks other than the video track
// are dropped. Those of unlisted tracks are counted, and the first one is recorded.
Archive read_archive(FileReader& file) {
  Archive archive;
  archive.layout = scan_archive(file);
  read_header_elements(file, archive);
  const VideoTrack& video = archive.video;
  BlockList& blocks = archive.layout.blocks;
  bool all_video = true;
  for (const BlockInfo& block : blocks) {
    if (block.track != video.number) {
      all_video = false;
      continue;
    }
    if (block.laced) {
      fail_reader(ErrorKind::unsupported, "the block at byte %lld holds laced frames, which an FFV1 track does not use",
                  static_cast<long long>(block.position));
    }
  }
  // The video track's blocks go to `frames`: in one piece where every
  // block is one (a file of one track), otherwise one by one, counting those
  // of a track that the Tracks do not list.
  if (all_video) {
    // When every block belongs to the video track, the whole list is moved rather than copied
    // block by block.
    archive.frames = std::move(blocks);
    // Clearing after the move leaves `layout.blocks` plainly empty, whatever the move left in it.
    blocks.clear();
    return archive;
  }
  for (const BlockInfo& block : blocks) {
    if (block.track == video.number) {
      archive.frames.push_back(block);
    } else if (std::find(archive.track_numbers.begin(), archive.track_numbers.end(), block.track) ==
               archive.track_numbers.end()) {
      // The post-increment is zero only for the first unlisted block, so only its position and
      // track are kept.
      if (archive.unlisted_blocks++ == 0) {
        archive.first_unlisted_position = block.position;
        archive.first_unlisted_track = block.track;
      }
    }
  }
  // The layout keeps no blocks once `frames` holds the video track's blocks.
  blocks.clear();
  return archive;
}

}  // namespace kest::mkv

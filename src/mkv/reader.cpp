// 64-bit file positions for pread, also where off_t defaults to 32 bits.
#define _FILE_OFFSET_BITS 64

#include "mkv/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdarg>
#include <cstring>
#include <stdexcept>

namespace kest::mkv {

static_assert(sizeof(off_t) == 8, "the reader needs 64-bit file positions");

namespace {

[[noreturn]] void fail(const char* format, ...) __attribute__((format(printf, 1, 2)));

void fail(const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  throw std::runtime_error(message);
}

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));

std::string format_text(const char* format, ...) {
  char message[512];
  va_list args;
  va_start(args, format);
  std::vsnprintf(message, sizeof message, format, args);
  va_end(args);
  return message;
}

// Header elements (Info, Tracks, Cues, the EBML header) are read whole into
// memory; a size beyond this is damage, not a header.
constexpr uint64_t kMaxHeaderElement = uint64_t{64} << 20;

// The width of a VINT from its first byte: the count of leading zero bits + 1;
// 0 for a zero byte, which starts no VINT of 8 bytes or less.
int vint_width(uint8_t first) {
  for (int width = 1; width <= 8; ++width) {
    if (first & (0x80 >> (width - 1))) return width;
  }
  return 0;
}

// Decodes the element head in `bytes` (`available` of them, at most 12):
// returns the bytes it takes, 0 when `available` is too short, -1 when the
// bytes are no element head.
int decode_head(const uint8_t* bytes, uint64_t available, ElementHead& head) {
  if (available < 1) return 0;
  const int id_width = vint_width(bytes[0]);
  if (id_width == 0 || id_width > 4) return -1;
  if (available < static_cast<uint64_t>(id_width) + 1) return 0;
  uint32_t id = 0;
  for (int i = 0; i < id_width; ++i) id = id << 8 | bytes[i];
  const uint8_t first = bytes[id_width];
  const int size_width = vint_width(first);
  if (size_width == 0) return -1;
  if (available < static_cast<uint64_t>(id_width + size_width)) return 0;
  uint64_t size = first & (0xFF >> size_width);
  bool all_ones = size == (0xFFu >> size_width);
  for (int i = 1; i < size_width; ++i) {
    const uint8_t byte = bytes[id_width + i];
    size = size << 8 | byte;
    all_ones = all_ones && byte == 0xFF;
  }
  head.id = id;
  head.size_width = size_width;
  head.unknown_size = all_ones;
  head.size = all_ones ? 0 : size;
  return id_width + size_width;
}

uint64_t read_uint(const uint8_t* data, uint64_t size) {
  uint64_t value = 0;
  for (uint64_t i = 0; i < size && i < 8; ++i) value = value << 8 | data[i];
  return value;
}

double read_float(const uint8_t* data, uint64_t size) {
  if (size == 4) {
    const uint32_t bits = static_cast<uint32_t>(read_uint(data, 4));
    float value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  if (size == 8) {
    const uint64_t bits = read_uint(data, 8);
    double value;
    std::memcpy(&value, &bits, sizeof value);
    return value;
  }
  return 0;
}

uint32_t read_le32(const uint8_t* data) {
  return uint32_t{data[0]} | uint32_t{data[1]} << 8 | uint32_t{data[2]} << 16 | uint32_t{data[3]} << 24;
}

// Elements that stand directly in a Segment. Inside a Cluster of unknown
// size, the first of these ends the Cluster.
bool is_segment_level(uint32_t id) {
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

// The children of a master element held in memory: calls visit(head, data)
// for each, with head.position relative to `data`'s start. Stops at the
// first child that does not fit.
template <class Visit>
void for_each_child(const std::vector<uint8_t>& payload, Visit&& visit) {
  uint64_t pos = 0;
  while (pos < payload.size()) {
    ElementHead head;
    const int taken = decode_head(payload.data() + pos, std::min<uint64_t>(12, payload.size() - pos), head);
    if (taken <= 0 || head.unknown_size) return;
    if (head.size > payload.size() - pos - static_cast<uint64_t>(taken)) return;
    head.position = static_cast<int64_t>(pos);
    head.data_position = static_cast<int64_t>(pos) + taken;
    visit(head, payload.data() + head.data_position);
    pos = static_cast<uint64_t>(head.data_end());
  }
}

std::vector<uint8_t> sub_payload(const ElementHead& head, const uint8_t* data) {
  return std::vector<uint8_t>(data, data + head.size);
}

// A block's header, the bytes before its frame: track number (VINT), the
// relative timecode and the flags. Reads it at `position` (first payload
// byte of a SimpleBlock or Block) within `limit`; false when it does not fit.
bool read_block_header(FileReader& file, int64_t position, int64_t limit, BlockInfo& block, int64_t cluster_timecode) {
  uint8_t bytes[11];
  const uint64_t wanted = static_cast<uint64_t>(std::min<int64_t>(11, limit - position));
  const uint64_t got = file.read_at(position, bytes, wanted);
  if (got < 1) return false;
  const int track_width = vint_width(bytes[0]);
  if (track_width == 0 || got < static_cast<uint64_t>(track_width) + 3) return false;
  uint64_t track = bytes[0] & (0xFF >> track_width);
  for (int i = 1; i < track_width; ++i) track = track << 8 | bytes[i];
  const int16_t relative = static_cast<int16_t>(bytes[track_width] << 8 | bytes[track_width + 1]);
  const uint8_t flags = bytes[track_width + 2];
  block.track = track;
  block.timecode = cluster_timecode + relative;
  block.keyframe = (flags & 0x80) != 0;
  block.laced = (flags & 0x06) != 0;
  block.frame_position = position + track_width + 3;
  return true;
}

}  // namespace

// --- FileReader -----------------------------------------------------------

FileReader::FileReader(const std::string& path) : file_path(path) {
  // Opened without blocking, so that a named pipe or a device is refused
  // below instead of waiting in open() for a writer that may never come.
  const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) throw std::runtime_error("MKV reader: cannot open " + path);
  struct stat info;
  if (fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(opened);
    throw std::runtime_error("MKV reader: cannot open " + path + " (not a regular file)");
  }
  fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  descriptor = opened;
  file_size = static_cast<int64_t>(info.st_size);
}

FileReader::~FileReader() {
  if (descriptor >= 0) ::close(descriptor);
}

uint64_t FileReader::read_through(int64_t position, uint8_t* out, uint64_t count) {
  ++read_count;
  read_bytes_count += count;
  uint64_t got = 0;
  while (got < count) {
    const ssize_t step = ::pread(descriptor, out + got, static_cast<size_t>(count - got),
                                 static_cast<off_t>(position + static_cast<int64_t>(got)));
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) fail("MKV reader: read failed at byte %lld", static_cast<long long>(position + got));
    if (step == 0) break;  // the end of the file
    got += static_cast<uint64_t>(step);
  }
  return got;
}

uint64_t FileReader::read_at(int64_t position, uint8_t* out, uint64_t count) {
  if (count == 0 || position < 0 || position >= file_size) return 0;
  if (count > kWindowSize) return read_through(position, out, count);
  if (window_position < 0 || position < window_position ||
      position + static_cast<int64_t>(count) > window_position + static_cast<int64_t>(window_size)) {
    window_size = read_through(position, window, kWindowSize);
    window_position = position;
  }
  const uint64_t available = window_size - static_cast<uint64_t>(position - window_position);
  const uint64_t got = std::min(count, available);
  std::memcpy(out, window + (position - window_position), got);
  return got;
}

void FileReader::read_exact(int64_t position, uint8_t* out, uint64_t count, const char* what) {
  const uint64_t got = read_at(position, out, count);
  if (got < count) {
    fail("MKV reader: file ends at byte %lld inside %s", static_cast<long long>(position + got), what);
  }
}

std::vector<uint8_t> FileReader::read_bytes(int64_t position, uint64_t count, const char* what) {
  if (position < 0 || count > static_cast<uint64_t>(file_size) ||
      position > file_size - static_cast<int64_t>(count)) {
    fail("MKV reader: file ends at byte %lld inside %s", static_cast<long long>(file_size), what);
  }
  std::vector<uint8_t> bytes(count);
  read_exact(position, bytes.data(), count, what);
  return bytes;
}

// --- Element heads --------------------------------------------------------

HeadStatus read_element_head(FileReader& file, int64_t position, int64_t limit, ElementHead& head) {
  if (limit > file.size()) limit = file.size();
  if (position < 0 || position >= limit) return HeadStatus::end;
  uint8_t bytes[12];
  const uint64_t wanted = static_cast<uint64_t>(std::min<int64_t>(12, limit - position));
  const uint64_t got = file.read_at(position, bytes, wanted);
  ElementHead read;
  const int taken = decode_head(bytes, got, read);
  if (taken < 0) return HeadStatus::invalid;
  if (taken == 0) return HeadStatus::end;
  read.position = position;
  read.data_position = position + taken;
  head = read;
  return HeadStatus::ok;
}

// --- Layout ---------------------------------------------------------------

namespace {

// Reads the Cluster whose head is `head`, at most up to `limit`, adding its
// blocks to the layout. Returns one past its last byte as read.
int64_t scan_cluster(FileReader& file, const ElementHead& head, int64_t limit, ArchiveLayout& layout) {
  ClusterInfo cluster;
  cluster.head = head;
  cluster.open_ended = head.open_ended();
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
  const size_t cluster_index = layout.clusters.size();

  int64_t pos = head.data_position;
  while (pos < bound) {
    ElementHead child;
    const HeadStatus status = read_element_head(file, pos, bound, child);
    if (status == HeadStatus::end) {
      // Fewer bytes than a head: the file was cut here.
      cluster.truncated = true;
      layout.truncated = true;
      pos = bound;
      break;
    }
    if (status == HeadStatus::invalid) {
      layout.problem = format_text("no element at byte %lld inside the Cluster at byte %lld",
                                   static_cast<long long>(pos), static_cast<long long>(head.position));
      break;
    }
    if (cluster.open_ended && is_segment_level(child.id)) break;
    if (child.unknown_size) {
      layout.problem = format_text("element 0x%X at byte %lld inside a Cluster has an unknown size",
                                   child.id, static_cast<long long>(pos));
      break;
    }
    int64_t child_end = child.data_end();
    const bool cut = child_end > bound || child_end < child.data_position;
    if (cut) child_end = bound;

    if (child.id == ids::kTimecode) {
      uint8_t value[8];
      const uint64_t length = std::min<uint64_t>(child.size, 8);
      if (!cut && file.read_at(child.data_position, value, length) == length) {
        cluster.has_timecode = true;
        cluster.timecode = static_cast<int64_t>(read_uint(value, length));
      }
    } else if (child.id == ids::kSimpleBlock || child.id == ids::kBlockGroup) {
      BlockInfo block;
      block.position = pos;
      block.cluster = cluster_index;
      block.simple = child.id == ids::kSimpleBlock;
      ElementHead block_head = child;
      bool found = block.simple;
      bool referenced = false;
      if (!block.simple) {
        // A BlockGroup: its Block, and a ReferenceBlock when the frame
        // depends on another.
        int64_t inner = child.data_position;
        while (inner < child_end) {
          ElementHead part;
          if (read_element_head(file, inner, child_end, part) != HeadStatus::ok || part.unknown_size) break;
          if (part.id == ids::kBlock && !found) {
            block_head = part;
            found = true;
          } else if (part.id == ids::kReferenceBlock) {
            referenced = true;
          }
          if (part.data_end() >= child_end || part.data_end() < part.data_position) break;
          inner = part.data_end();
        }
      }
      if (found && read_block_header(file, block_head.data_position, child_end, block, cluster.timecode)) {
        if (!block.simple) block.keyframe = !referenced;
        const int64_t header_bytes = block.frame_position - block_head.data_position;
        block.declared_size = block_head.size >= static_cast<uint64_t>(header_bytes)
                                  ? block_head.size - static_cast<uint64_t>(header_bytes)
                                  : 0;
        const int64_t available = std::max<int64_t>(0, std::min(bound, file.size()) - block.frame_position);
        block.frame_size = std::min<uint64_t>(block.declared_size, static_cast<uint64_t>(available));
        block.truncated = block.frame_size < block.declared_size;
        if (block.truncated) layout.truncated = true;
        layout.blocks.push_back(block);
      } else if (cut) {
        layout.truncated = true;
      }
    }
    if (cut) {
      cluster.truncated = true;
      layout.truncated = true;
      pos = bound;
      break;
    }
    pos = child_end;
  }
  cluster.end = pos;
  cluster.block_count = layout.blocks.size() - cluster.first_block;
  layout.clusters.push_back(cluster);
  return pos;
}

// The layout of the file up to the Segment's end, or, with `header_only`,
// up to its first Cluster (which is then neither listed nor read).
ArchiveLayout scan_segment(FileReader& file, bool header_only) {
  ArchiveLayout layout;
  layout.file_size = file.size();

  ElementHead ebml;
  if (read_element_head(file, 0, layout.file_size, ebml) != HeadStatus::ok || ebml.id != ids::kEbml) {
    fail("MKV reader: not a Matroska file (no EBML header at byte 0)");
  }
  if (ebml.unknown_size || ebml.size > kMaxHeaderElement) fail("MKV reader: the EBML header is damaged");
  const std::vector<uint8_t> header = file.read_bytes(ebml.data_position, ebml.size, "the EBML header");
  layout.ebml_header = ebml;
  for_each_child(header, [&](const ElementHead& child, const uint8_t* data) {
    if (child.id == ids::kDocType) {
      layout.doc_type.assign(reinterpret_cast<const char*>(data), child.size);
      // Strings may be padded with zero bytes.
      layout.doc_type.resize(std::strlen(layout.doc_type.c_str()));
    }
  });
  if (layout.doc_type != "matroska" && layout.doc_type != "webm") {
    fail("MKV reader: not a Matroska file (DocType \"%s\")", layout.doc_type.c_str());
  }

  // The Segment follows the EBML header, perhaps after Void elements.
  int64_t pos = ebml.data_end();
  ElementHead segment;
  for (;;) {
    const HeadStatus status = read_element_head(file, pos, layout.file_size, segment);
    if (status != HeadStatus::ok) fail("MKV reader: no Segment after the EBML header");
    if (segment.id == ids::kSegment) break;
    if (segment.id != ids::kVoid || segment.unknown_size) {
      fail("MKV reader: no Segment after the EBML header (element 0x%X at byte %lld)", segment.id,
           static_cast<long long>(pos));
    }
    pos = segment.data_end();
  }
  layout.segment = segment;
  layout.segment_open_ended = segment.open_ended();
  layout.segment_end = layout.file_size;
  if (!layout.segment_open_ended) {
    if (segment.data_end() > layout.file_size || segment.data_end() < segment.data_position) {
      layout.truncated = true;
    } else {
      layout.segment_end = segment.data_end();
    }
  }

  pos = segment.data_position;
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
    if (header_only && head.id == ids::kCluster) break;
    SegmentChild child;
    child.head = head;
    if (head.id == ids::kCluster) {
      const size_t index = layout.clusters.size();
      child.end = scan_cluster(file, head, layout.segment_end, layout);
      child.truncated = layout.clusters[index].truncated;
    } else if (head.unknown_size) {
      layout.problem = format_text("element 0x%X at byte %lld has an unknown size", head.id,
                                   static_cast<long long>(pos));
      break;
    } else {
      child.end = head.data_end();
      if (child.end > layout.segment_end || child.end < head.data_position) {
        child.end = layout.segment_end;
        child.truncated = true;
        layout.truncated = true;
      }
    }
    layout.children.push_back(child);
    pos = child.end;
  }
  layout.scan_end = pos;
  return layout;
}

}  // namespace

ArchiveLayout scan_archive(FileReader& file) { return scan_segment(file, false); }

// --- Archive --------------------------------------------------------------

double Archive::fps() const {
  if (video.default_duration > 0) {
    const double duration = static_cast<double>(video.default_duration);
    // A rate of whole frames per second, or per 1001 seconds (29.97), is
    // stored as whole nanoseconds, rounded or cut off; give it back exactly.
    for (const double denominator : {1.0, 1001.0}) {
      const double numerator = std::round(1e9 * denominator / duration);
      if (numerator >= 1 && std::fabs(1e9 * denominator / numerator - duration) <= 1.0) {
        return numerator / denominator;
      }
    }
    return 1e9 / duration;
  }
  if (frames.size() >= 2 && frames.back().timecode > frames.front().timecode) {
    const double span_ns = static_cast<double>(frames.back().timecode - frames.front().timecode) *
                           static_cast<double>(timecode_scale);
    return static_cast<double>(frames.size() - 1) * 1e9 / span_ns;
  }
  return 0;
}

namespace {

std::vector<uint8_t> read_payload(FileReader& file, const SegmentChild& child, const char* what) {
  if (child.truncated) fail("MKV reader: file ends at byte %lld inside %s", static_cast<long long>(file.size()), what);
  if (child.head.size > kMaxHeaderElement) fail("MKV reader: %s at byte %lld is damaged (size %llu)", what,
                                                static_cast<long long>(child.head.position),
                                                static_cast<unsigned long long>(child.head.size));
  return file.read_bytes(child.head.data_position, child.head.size, what);
}

std::string read_string(const ElementHead& head, const uint8_t* data) {
  std::string text(reinterpret_cast<const char*>(data), head.size);
  text.resize(std::strlen(text.c_str()));
  return text;
}

// The FFV1 configuration record of a track, or an empty vector when the
// track does not carry FFV1.
std::vector<uint8_t> ffv1_record_of(const std::string& codec_id, const std::vector<uint8_t>& codec_private) {
  if (codec_id == "V_FFV1") return codec_private;
  if (codec_id == "V_MS/VFW/FOURCC" && codec_private.size() >= 40 &&
      std::memcmp(codec_private.data() + 16, "FFV1", 4) == 0) {
    // biSize counts the header and the extra bytes that belong to it.
    uint64_t end = read_le32(codec_private.data());
    if (end < 40 || end > codec_private.size()) end = codec_private.size();
    return std::vector<uint8_t>(codec_private.begin() + 40, codec_private.begin() + static_cast<int64_t>(end));
  }
  return {};
}

// The Info, Tracks, Attachments and Cues among the layout's children, and
// the video track.
void read_header_elements(FileReader& file, Archive& archive) {
  const ArchiveLayout& layout = archive.layout;

  std::vector<VideoTrack> tracks;
  std::string codec_ids;
  bool tracks_found = false;
  for (const SegmentChild& child : layout.children) {
    const uint32_t id = child.head.id;
    if (id == ids::kInfo) {
      const std::vector<uint8_t> info = read_payload(file, child, "the Info element");
      for_each_child(info, [&](const ElementHead& head, const uint8_t* data) {
        if (head.id == ids::kTimecodeScale) archive.timecode_scale = read_uint(data, head.size);
        if (head.id == ids::kDuration) archive.duration = read_float(data, head.size);
      });
      if (archive.timecode_scale == 0) fail("MKV reader: the Info element gives a TimecodeScale of 0");
    } else if (id == ids::kTracks && !tracks_found) {
      tracks_found = true;
      const std::vector<uint8_t> payload = read_payload(file, child, "the Tracks element");
      for_each_child(payload, [&](const ElementHead& entry_head, const uint8_t* entry_data) {
        if (entry_head.id != ids::kTrackEntry) return;
        VideoTrack track;
        uint64_t type = 0;
        for_each_child(sub_payload(entry_head, entry_data), [&](const ElementHead& head, const uint8_t* data) {
          switch (head.id) {
            case ids::kTrackNumber: track.number = read_uint(data, head.size); break;
            case ids::kTrackType: type = read_uint(data, head.size); break;
            case ids::kCodecId: track.codec_id = read_string(head, data); break;
            case ids::kCodecPrivate: track.codec_private.assign(data, data + head.size); break;
            case ids::kDefaultDuration: track.default_duration = read_uint(data, head.size); break;
            case ids::kVideo:
              for_each_child(sub_payload(head, data), [&](const ElementHead& video, const uint8_t* value) {
                if (video.id == ids::kPixelWidth) track.width = static_cast<int32_t>(read_uint(value, video.size));
                if (video.id == ids::kPixelHeight) track.height = static_cast<int32_t>(read_uint(value, video.size));
              });
              break;
            default: break;
          }
        });
        if (!codec_ids.empty()) codec_ids += ", ";
        codec_ids += track.codec_id.empty() ? "none" : track.codec_id;
        if (type != 1) return;
        track.ffv1_record = ffv1_record_of(track.codec_id, track.codec_private);
        if (!track.ffv1_record.empty()) tracks.push_back(track);
      });
    } else if (id == ids::kAttachments) {
      if (child.truncated) continue;
      // Attached files can be large: only the heads are read, and the
      // FileData's place is remembered.
      int64_t pos = child.head.data_position;
      while (pos < child.end) {
        ElementHead file_head;
        if (read_element_head(file, pos, child.end, file_head) != HeadStatus::ok || file_head.unknown_size ||
            file_head.data_end() > child.end) {
          break;
        }
        if (file_head.id == ids::kAttachedFile) {
          AttachedFileInfo attached;
          int64_t inner = file_head.data_position;
          while (inner < file_head.data_end()) {
            ElementHead part;
            if (read_element_head(file, inner, file_head.data_end(), part) != HeadStatus::ok || part.unknown_size ||
                part.data_end() > file_head.data_end()) {
              break;
            }
            if (part.id == ids::kFileData) {
              attached.data_position = part.data_position;
              attached.size = part.size;
            } else if ((part.id == ids::kFileName || part.id == ids::kFileMimeType) && part.size < 65536) {
              const std::vector<uint8_t> text = file.read_bytes(part.data_position, part.size, "an attached file's name");
              (part.id == ids::kFileName ? attached.name : attached.mime_type) = read_string(part, text.data());
            }
            inner = part.data_end();
          }
          if (attached.data_position >= 0) archive.attachments.push_back(attached);
        }
        pos = file_head.data_end();
      }
    } else if (id == ids::kCues && archive.cues.empty() && !child.truncated && child.head.size <= kMaxHeaderElement) {
      const std::vector<uint8_t> cues = file.read_bytes(child.head.data_position, child.head.size, "the Cues");
      for_each_child(cues, [&](const ElementHead& point_head, const uint8_t* point_data) {
        if (point_head.id != ids::kCuePoint) return;
        uint64_t time = 0;
        std::vector<CuePointInfo> positions;
        for_each_child(sub_payload(point_head, point_data), [&](const ElementHead& head, const uint8_t* data) {
          if (head.id == ids::kCueTime) time = read_uint(data, head.size);
          if (head.id != ids::kCueTrackPositions) return;
          CuePointInfo cue;
          for_each_child(sub_payload(head, data), [&](const ElementHead& field, const uint8_t* value) {
            if (field.id == ids::kCueTrack) cue.track = read_uint(value, field.size);
            if (field.id == ids::kCueClusterPosition) cue.cluster_position = read_uint(value, field.size);
          });
          positions.push_back(cue);
        });
        for (CuePointInfo& cue : positions) {
          cue.time = time;
          archive.cues.push_back(cue);
        }
      });
    }
  }

  if (!tracks_found) fail("MKV reader: no Tracks element");
  if (tracks.empty()) {
    fail("MKV reader: no FFV1 video track (tracks: %s)", codec_ids.empty() ? "none" : codec_ids.c_str());
  }
  archive.video = tracks.front();
  VideoTrack& video = archive.video;
  if (video.width <= 0 || video.height <= 0) {
    // A Video-for-Windows track may carry its size only in the bitmap header.
    if (video.codec_private.size() >= 40 && video.codec_id == "V_MS/VFW/FOURCC") {
      video.width = static_cast<int32_t>(read_le32(video.codec_private.data() + 4));
      video.height = std::abs(static_cast<int32_t>(read_le32(video.codec_private.data() + 8)));
    }
    if (video.width <= 0 || video.height <= 0) fail("MKV reader: the video track gives no frame size");
  }
}

}  // namespace

Archive read_archive(FileReader& file) {
  Archive archive;
  archive.layout = scan_archive(file);
  read_header_elements(file, archive);
  const VideoTrack& video = archive.video;
  for (const BlockInfo& block : archive.layout.blocks) {
    if (block.track != video.number) continue;
    if (block.laced) {
      fail("MKV reader: the block at byte %lld holds laced frames, which an FFV1 track does not use",
           static_cast<long long>(block.position));
    }
    archive.frames.push_back(block);
  }
  return archive;
}

// --- Frames through the Cues ------------------------------------------------

namespace {

// A Cluster holds the frames less than this many milliseconds after its own
// timecode, as the writer makes them.
constexpr int64_t kClusterSpan = 1000;

}  // namespace

int64_t CueIndex::timecode_of(int64_t index) const {
  return std::llround(static_cast<double>(index) * 1000.0 / fps);
}

bool CueIndex::open(FileReader& file, Archive& archive) {
  *this = CueIndex();
  archive = Archive();
  archive.layout = scan_segment(file, true);
  ArchiveLayout& layout = archive.layout;
  if (layout.segment_open_ended || layout.truncated || !layout.problem.empty()) return false;
  segment_end = layout.segment_end;
  // The header elements end where the first Cluster begins.
  ElementHead first;
  if (read_element_head(file, layout.scan_end, segment_end, first) != HeadStatus::ok || first.id != ids::kCluster) {
    return false;
  }
  const SegmentChild* seek_head = nullptr;
  bool info_found = false, tracks_found = false;
  for (const SegmentChild& child : layout.children) {
    if (child.head.id == ids::kSeekHead && !seek_head) seek_head = &child;
    info_found = info_found || child.head.id == ids::kInfo;
    tracks_found = tracks_found || child.head.id == ids::kTracks;
  }
  if (!seek_head || !info_found || !tracks_found || seek_head->truncated || seek_head->head.size > kMaxHeaderElement) {
    return false;
  }

  // The Cues, where the SeekHead says, after the Clusters.
  const int64_t origin = layout.segment.data_position;
  const std::vector<uint8_t> seeks = read_payload(file, *seek_head, "the SeekHead");
  for_each_child(seeks, [&](const ElementHead& head, const uint8_t* data) {
    if (head.id != ids::kSeek) return;
    uint64_t target = 0, position = 0;
    bool placed = false;
    for_each_child(sub_payload(head, data), [&](const ElementHead& field, const uint8_t* value) {
      if (field.id == ids::kSeekId) target = read_uint(value, field.size);
      if (field.id == ids::kSeekPosition) {
        position = read_uint(value, field.size);
        placed = true;
      }
    });
    if (target == ids::kCues && placed && cues_position < 0 &&
        position < static_cast<uint64_t>(segment_end - origin)) {
      cues_position = origin + static_cast<int64_t>(position);
    }
  });
  ElementHead cues_head;
  if (cues_position <= layout.scan_end ||
      read_element_head(file, cues_position, segment_end, cues_head) != HeadStatus::ok || cues_head.id != ids::kCues ||
      cues_head.unknown_size || cues_head.data_end() > segment_end || cues_head.data_end() < cues_head.data_position) {
    return false;
  }
  SegmentChild cues_child;
  cues_child.head = cues_head;
  cues_child.end = cues_head.data_end();
  layout.children.push_back(cues_child);
  read_header_elements(file, archive);

  // A frame rate and a frame count that give every frame's timecode.
  if (archive.timecode_scale != 1000000 || archive.video.default_duration == 0) return false;
  fps = archive.fps();
  track = archive.video.number;
  if (!(fps > 0) || fps > 1000 || !(archive.duration > 0) || !(archive.duration < 1e15)) return false;
  // Each frame is a block of at least 6 bytes.
  const double frames = std::round(archive.duration * fps / 1000.0);
  if (!(frames >= 1) || frames > static_cast<double>(file.size()) / 6) return false;
  count = static_cast<int64_t>(frames);

  // The Clusters the writer makes for `count` frames, one CuePoint each.
  const std::vector<CuePointInfo>& cues = archive.cues;
  int64_t start = 0;
  while (start < count) {
    const size_t c = clusters.size();
    if (c >= cues.size()) return false;
    const CuePointInfo& cue = cues[c];
    const int64_t timecode = timecode_of(start);
    if (cue.track != track || cue.time != static_cast<uint64_t>(timecode) ||
        cue.cluster_position >= static_cast<uint64_t>(segment_end - origin)) {
      return false;
    }
    const int64_t position = origin + static_cast<int64_t>(cue.cluster_position);
    if (c == 0 ? position != layout.scan_end : position <= clusters.back().position) return false;
    clusters.push_back(ClusterSpan{timecode, position, start});
    // The next Cluster starts at the first frame kClusterSpan ms or more
    // after this one's timecode.
    const double target = static_cast<double>(timecode + kClusterSpan);
    int64_t next = std::max<int64_t>(start + 1, static_cast<int64_t>(std::ceil((target - 0.5) * fps / 1000.0)));
    while (next > start + 1 && timecode_of(next - 1) >= timecode + kClusterSpan) --next;
    while (next < count && timecode_of(next) < timecode + kClusterSpan) ++next;
    start = next;
  }
  if (clusters.size() != cues.size()) return false;
  // The last Cluster holds the frames up to the count.
  return load_cluster(file, clusters.size() - 1);
}

bool CueIndex::load_cluster(FileReader& file, size_t c) {
  loaded = SIZE_MAX;
  blocks.clear();
  const ClusterSpan& span = clusters[c];
  ElementHead head;
  if (read_element_head(file, span.position, segment_end, head) != HeadStatus::ok || head.id != ids::kCluster ||
      head.open_ended() || head.data_end() > segment_end || head.data_end() < head.data_position) {
    return false;
  }
  ArchiveLayout layout;
  layout.file_size = file.size();
  const int64_t end = scan_cluster(file, head, segment_end, layout);
  const ClusterInfo& cluster = layout.clusters.front();
  // Clusters follow one another, and the Cues follow the last.
  const int64_t next = c + 1 < clusters.size() ? clusters[c + 1].position : cues_position;
  const int64_t last_frame = c + 1 < clusters.size() ? clusters[c + 1].first_frame : count;
  if (!layout.problem.empty() || layout.truncated || end != next || !cluster.has_timecode ||
      cluster.timecode != span.timecode || static_cast<int64_t>(layout.blocks.size()) != last_frame - span.first_frame) {
    return false;
  }
  for (size_t k = 0; k < layout.blocks.size(); ++k) {
    const BlockInfo& block = layout.blocks[k];
    if (block.track != track || block.laced || block.truncated || !block.keyframe ||
        block.timecode != timecode_of(span.first_frame + static_cast<int64_t>(k))) {
      return false;
    }
  }
  blocks = std::move(layout.blocks);
  loaded = c;
  return true;
}

bool CueIndex::find(FileReader& file, int64_t index, BlockInfo& block) {
  if (index < 0 || index >= count || clusters.empty()) return false;
  // The last Cluster whose first frame is at or before `index`.
  const auto after = std::upper_bound(clusters.begin(), clusters.end(), index,
                                      [](int64_t frame, const ClusterSpan& span) { return frame < span.first_frame; });
  const size_t c = static_cast<size_t>(after - clusters.begin()) - 1;
  if (loaded != c && !load_cluster(file, c)) return false;
  block = blocks[static_cast<size_t>(index - clusters[c].first_frame)];
  return true;
}

}  // namespace kest::mkv

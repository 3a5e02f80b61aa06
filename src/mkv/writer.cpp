// 64-bit file positions for ftello/fseeko, also where off_t defaults to 32 bits.
#define _FILE_OFFSET_BITS 64

#include "mkv/writer.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "mkv/ids.h"

namespace kest::mkv {

static_assert(sizeof(off_t) == 8, "the writer needs 64-bit file positions");

namespace {

using namespace ids;

// A Cluster holds the frames less than this many milliseconds after its own
// timecode; the SimpleBlock's 16-bit relative timecode then stays in 0..999.
constexpr int64_t kMaxClusterSpan = 999;

void append_le16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void append_le32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// Milliseconds from the first frame to frame `index`, rounded half away from
// zero.
int64_t frame_timecode(int64_t index, double fps) {
  return std::llround(static_cast<double>(index) * 1000.0 / fps);
}

// A Seek entry of 21 bytes: 4D BB 92, SeekID 53 AB 84 + the target's ID,
// SeekPosition 53 AC 88 + eight zero bytes. Returns the offset in `payload`
// of the SeekPosition's first value byte.
uint64_t append_seek_entry(std::vector<uint8_t>& payload, uint32_t target_id) {
  std::vector<uint8_t> target;
  append_id(target, target_id);
  std::vector<uint8_t> seek;
  append_element(seek, kSeekId, target);
  const uint64_t position_offset = append_element(seek, kSeekPosition, std::vector<uint8_t>(8, 0));
  return append_element(payload, kSeek, seek) + position_offset;
}

}  // namespace

uint64_t default_duration_ns(double fps) {
  return static_cast<uint64_t>(std::llround(1000000000.0 / fps));
}

double duration_ms(int64_t frames, double fps) { return static_cast<double>(frames) * 1000.0 / fps; }

void append_cues(std::vector<uint8_t>& out, const std::vector<CueEntry>& cues) {
  std::vector<uint8_t> points;
  for (const CueEntry& cue : cues) {
    std::vector<uint8_t> positions;
    append_uint_element(positions, kCueTrack, 1);
    append_uint_element(positions, kCueClusterPosition, static_cast<uint64_t>(cue.cluster_position));
    std::vector<uint8_t> point;
    append_uint_element(point, kCueTime, static_cast<uint64_t>(cue.time));
    append_element(point, kCueTrackPositions, positions);
    append_element(points, kCuePoint, point);
  }
  append_element(out, kCues, points);
}

void append_void(std::vector<uint8_t>& out, uint64_t length) {
  append_id(out, kVoid);
  append_vint(out, length - 2, 1);
  out.insert(out.end(), length - 2, 0);
}

std::vector<uint8_t> vfw_codec_private(const std::string& fourcc, int32_t width, int32_t height,
                                       uint16_t bit_count, const std::vector<uint8_t>& extra) {
  std::vector<uint8_t> out;
  out.reserve(40 + extra.size());
  append_le32(out, static_cast<uint32_t>(40 + extra.size()));
  append_le32(out, static_cast<uint32_t>(width));
  append_le32(out, static_cast<uint32_t>(height));
  append_le16(out, 1);
  append_le16(out, bit_count);
  for (size_t i = 0; i < 4; ++i) out.push_back(i < fourcc.size() ? static_cast<uint8_t>(fourcc[i]) : 0);
  // The product wraps instead of overflowing; for every real frame size it is
  // the plain signed product.
  const int64_t bits = static_cast<int64_t>(static_cast<uint64_t>(int64_t{width}) *
                                            static_cast<uint64_t>(int64_t{height}) * bit_count);
  append_le32(out, static_cast<uint32_t>(bits / 8));
  for (int field = 0; field < 4; ++field) append_le32(out, 0);
  out.insert(out.end(), extra.begin(), extra.end());
  return out;
}

Writer::~Writer() {
  if (file) std::fclose(file);
}

void Writer::open(const std::string& new_path, const TrackInfo& new_track) {
  if (file) throw std::logic_error("MKV writer: already open");
  // The header and cluster state belong to the first file; a second file
  // needs a fresh writer.
  if (used) throw std::logic_error("MKV writer: already used");
  // A frame lasts a whole number of nanoseconds in the file (DefaultDuration):
  // at least 1, which allows up to 2e9 frames per second, and few enough for
  // a signed 64-bit count, which allows down to about 1.1e-10. Rates beyond
  // these would give a DefaultDuration of 0 or an overflowed one.
  const double frame_ns = 1e9 / new_track.fps;
  if (new_track.width <= 0 || new_track.height <= 0 || !(new_track.fps > 0) || !(frame_ns >= 0.5) ||
      !(frame_ns < 9.2e18))
    throw std::invalid_argument("MKV writer: invalid track parameters");
  TrackInfo track_copy = new_track;
  std::string path_copy = new_path;
  std::FILE* opened = std::fopen(new_path.c_str(), "wb");
  if (!opened) throw std::runtime_error("MKV writer: cannot open " + new_path);
  file = opened;
  used = true;
  track = std::move(track_copy);
  path = std::move(path_copy);
}

void Writer::add_attachment(const Attachment& attachment) {
  if (header_written) throw std::logic_error("MKV writer: attachments must precede frames");
  attachments.push_back(attachment);
}

void Writer::write_header() {
  header_written = true;
  const int64_t start = tell();
  std::vector<uint8_t> header;

  std::vector<uint8_t> ebml;
  append_uint_element(ebml, kEbmlVersion, 1);
  append_uint_element(ebml, kEbmlReadVersion, 1);
  append_uint_element(ebml, kEbmlMaxIdLength, 4);
  append_uint_element(ebml, kEbmlMaxSizeLength, 8);
  append_string_element(ebml, kDocType, "matroska");
  append_uint_element(ebml, kDocTypeVersion, 4);
  append_uint_element(ebml, kDocTypeReadVersion, 2);
  append_element(header, kEbml, ebml);

  append_id(header, kSegment);
  const uint64_t segment_size_offset = header.size();
  append_unknown_size(header);
  const uint64_t segment_data_offset = header.size();

  const bool with_attachments = !attachments.empty();
  std::vector<uint8_t> seek_head;
  const uint64_t seek_info_in = append_seek_entry(seek_head, kInfo);
  const uint64_t seek_tracks_in = append_seek_entry(seek_head, kTracks);
  const uint64_t seek_attachments_in = with_attachments ? append_seek_entry(seek_head, kAttachments) : 0;
  const uint64_t cues_seek_in = seek_head.size();
  const uint64_t seek_cues_in = append_seek_entry(seek_head, kCues);
  const uint64_t cues_seek_length = seek_head.size() - cues_seek_in;
  const uint64_t seek_head_payload = append_element(header, kSeekHead, seek_head);

  std::vector<uint8_t> info;
  append_uint_element(info, kTimecodeScale, 1000000);
  // Duration: a binary64 0.0, patched by close().
  const uint64_t duration_in = append_element(info, kDuration, std::vector<uint8_t>(8, 0));
  append_string_element(info, kMuxingApp, "KEST");
  append_string_element(info, kWritingApp, "KEST");
  const uint64_t info_offset = header.size();
  const uint64_t info_payload = append_element(header, kInfo, info);

  std::vector<uint8_t> entry;
  append_uint_element(entry, kTrackNumber, 1);
  append_uint_element(entry, kTrackUid, 1);
  append_uint_element(entry, kTrackType, 1);  // video
  append_uint_element(entry, kFlagLacing, 0);
  append_string_element(entry, kCodecId, track.codec_id);
  if (!track.codec_private.empty()) append_element(entry, kCodecPrivate, track.codec_private);
  append_uint_element(entry, kDefaultDuration, default_duration_ns(track.fps));
  std::vector<uint8_t> video;
  append_uint_element(video, kPixelWidth, static_cast<uint64_t>(track.width));
  append_uint_element(video, kPixelHeight, static_cast<uint64_t>(track.height));
  append_element(entry, kVideo, video);
  std::vector<uint8_t> tracks;
  append_element(tracks, kTrackEntry, entry);
  const uint64_t tracks_offset = header.size();
  append_element(header, kTracks, tracks);

  uint64_t attachments_offset = 0;
  if (with_attachments) {
    std::vector<uint8_t> files;
    for (size_t i = 0; i < attachments.size(); ++i) {
      std::vector<uint8_t> attached;
      append_string_element(attached, kFileName, attachments[i].name);
      append_string_element(attached, kFileMimeType, attachments[i].mime_type);
      append_element(attached, kFileData, attachments[i].data);
      append_uint_element(attached, kFileUid, i + 1);
      append_element(files, kAttachedFile, attached);
    }
    attachments_offset = header.size();
    append_element(header, kAttachments, files);
  }

  write_bytes(header);

  segment_size_pos = start + static_cast<int64_t>(segment_size_offset);
  segment_data_pos = start + static_cast<int64_t>(segment_data_offset);
  seek_info_pos = start + static_cast<int64_t>(seek_head_payload + seek_info_in);
  seek_tracks_pos = start + static_cast<int64_t>(seek_head_payload + seek_tracks_in);
  if (with_attachments)
    seek_attachments_pos = start + static_cast<int64_t>(seek_head_payload + seek_attachments_in);
  seek_cues_pos = start + static_cast<int64_t>(seek_head_payload + seek_cues_in);
  cues_seek_pos = start + static_cast<int64_t>(seek_head_payload + cues_seek_in);
  cues_seek_size = cues_seek_length;
  info_pos = start + static_cast<int64_t>(info_offset);
  duration_pos = start + static_cast<int64_t>(info_payload + duration_in);
  tracks_pos = start + static_cast<int64_t>(tracks_offset);
  if (with_attachments) attachments_pos = start + static_cast<int64_t>(attachments_offset);
}

// A frame is one SimpleBlock:
//
//     A3 | size (VINT) = n + 4 | 81 (track 1) | relative timecode, int16 BE | flags | n bytes
//
// flags is 80 for a keyframe and 00 otherwise; no lacing.
void Writer::write_frame(const uint8_t* data, uint64_t size, bool keyframe) {
  if (!file) throw std::logic_error("MKV writer: not open");
  if (io_failure) throw std::runtime_error(io_failure);
  if (size > kMaxVintValue - 4) throw std::length_error("MKV: element size does not fit VINT");
  if (!header_written) write_header();

  const int64_t timecode = frame_timecode(frames_written, track.fps);
  if (cluster_pos < 0 || timecode - cluster_timecode > kMaxClusterSpan) {
    finish_cluster();
    start_cluster(timecode);
    if (keyframe) cues.push_back(CueEntry{timecode, cluster_pos - segment_data_pos});
  }

  const uint16_t relative = static_cast<uint16_t>(timecode - cluster_timecode);
  // The header is built in a vector that keeps its capacity, so that a long
  // session allocates nothing per frame.
  std::vector<uint8_t>& block_header = scratch;
  block_header.clear();
  block_header.push_back(static_cast<uint8_t>(kSimpleBlock));
  append_vint(block_header, size + 4);
  block_header.push_back(0x81);
  block_header.push_back(static_cast<uint8_t>(relative >> 8));
  block_header.push_back(static_cast<uint8_t>(relative));
  block_header.push_back(keyframe ? 0x80 : 0x00);
  write_bytes(block_header);
  write_bytes(data, size);
  ++frames_written;
}

// A Cluster starts as 1F 43 B6 75, the 8-byte unknown size, and its
// Timecode element; finish_cluster() patches the size.
void Writer::start_cluster(int64_t timecode) {
  cluster_pos = tell();
  cluster_timecode = timecode;
  std::vector<uint8_t> start;
  append_id(start, kCluster);
  cluster_size_pos = cluster_pos + static_cast<int64_t>(start.size());
  append_unknown_size(start);
  append_uint_element(start, kTimecode, static_cast<uint64_t>(timecode));
  write_bytes(start);
}

void Writer::finish_cluster() {
  if (cluster_pos < 0) return;
  const int64_t end = tell();
  std::vector<uint8_t> size;
  append_vint(size, static_cast<uint64_t>(end - cluster_size_pos - 8), 8);
  seek(cluster_size_pos);
  write_bytes(size);
  seek(end);
  cluster_pos = -1;
}

void Writer::write_cues() {
  if (cues.empty()) return;
  std::vector<uint8_t> element;
  append_cues(element, cues);
  cues_pos = tell();
  write_bytes(element);
}

void Writer::close() {
  if (!file) return;
  if (frames_written == 0) {
    // Only a regular file is removed: the path may name a device or a FIFO
    // (/dev/null), which is not ours to delete.
    struct stat info;
    const bool regular = fstat(fileno(file), &info) == 0 && S_ISREG(info.st_mode);
    std::fclose(file);
    file = nullptr;
    if (regular) std::remove(path.c_str());
    throw std::runtime_error("MKV writer: no frames written");
  }
  if (io_failure) throw std::runtime_error(io_failure);

  finish_cluster();
  write_cues();
  const int64_t end = tell();

  const auto patch = [this](int64_t position, const std::vector<uint8_t>& bytes) {
    seek(position);
    write_bytes(bytes);
  };
  const auto be64 = [](uint64_t value) {
    std::vector<uint8_t> bytes;
    append_be64(bytes, value);
    return bytes;
  };
  std::vector<uint8_t> segment_size;
  append_vint(segment_size, static_cast<uint64_t>(end - segment_data_pos), 8);
  patch(segment_size_pos, segment_size);

  const double duration = duration_ms(frames_written, track.fps);
  uint64_t duration_bits;
  std::memcpy(&duration_bits, &duration, sizeof duration_bits);
  patch(duration_pos, be64(duration_bits));

  const auto relative = [this](int64_t position) {
    return static_cast<uint64_t>(position - segment_data_pos);
  };
  if (seek_info_pos >= 0) patch(seek_info_pos, be64(relative(info_pos)));
  if (seek_tracks_pos >= 0) patch(seek_tracks_pos, be64(relative(tracks_pos)));
  if (seek_attachments_pos >= 0) patch(seek_attachments_pos, be64(relative(attachments_pos)));
  if (cues_pos < 0) {
    // No Cues: a Void element of the Seek entry's length takes its place, so
    // the SeekHead keeps its size.
    std::vector<uint8_t> filler;
    append_void(filler, cues_seek_size);
    patch(cues_seek_pos, filler);
  } else if (seek_cues_pos >= 0) {
    patch(seek_cues_pos, be64(relative(cues_pos)));
  }

  // fclose flushes what is still buffered; a failure there loses data.
  const int closed = std::fclose(file);
  file = nullptr;
  if (closed != 0) throw std::runtime_error("MKV writer: close failed");
}

void Writer::write_bytes(const uint8_t* data, uint64_t size) {
  if (size == 0) return;
  if (!file) throw std::logic_error("MKV writer: not open");
  if (std::fwrite(data, 1, size, file) != size) fail_io("MKV writer: write failed");
}

void Writer::write_bytes(const std::vector<uint8_t>& bytes) { write_bytes(bytes.data(), bytes.size()); }

int64_t Writer::tell() { return file ? static_cast<int64_t>(ftello(file)) : -1; }

void Writer::seek(int64_t position) {
  if (!file) throw std::logic_error("MKV writer: not open");
  // The buffered bytes go out first, so that a full disk shows as the write
  // failure it is rather than as a refused position.
  if (std::fflush(file) != 0) fail_io("MKV writer: write failed");
  if (position < 0 || fseeko(file, static_cast<off_t>(position), SEEK_SET) != 0)
    fail_io("MKV writer: seek failed");
}

void Writer::flush() {
  if (!file) throw std::logic_error("MKV writer: not open");
  if (io_failure) throw std::runtime_error(io_failure);
  if (std::fflush(file) != 0) fail_io("MKV writer: write failed");
}

void Writer::fail_io(const char* message) {
  if (!io_failure) io_failure = message;
  throw std::runtime_error(message);
}

}  // namespace kest::mkv

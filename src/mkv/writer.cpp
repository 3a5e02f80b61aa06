// 64-bit file positions for ftello/fseeko, also where off_t defaults to 32 bits.
#define _FILE_OFFSET_BITS 64

#include "mkv/writer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cmath>
#include <cstring>
#include <stdexcept>

#include "error.h"
#include "mkv/ids.h"

namespace kest::mkv {

static_assert(sizeof(off_t) == 8, "the writer needs 64-bit file positions");

namespace {

using namespace ids;

void append_le16(std::vector<uint8_t>& out, uint16_t value) {
  out.push_back(static_cast<uint8_t>(value));
  out.push_back(static_cast<uint8_t>(value >> 8));
}

void append_le32(std::vector<uint8_t>& out, uint32_t value) {
  for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<uint8_t>(value >> shift));
}

// What a path is when it is no file to write to, for the message; nullptr
// for a file, a device or no such path.
const char* not_writable_kind(const std::string& path) {
  struct stat info;
  if (stat(path.c_str(), &info) != 0) return nullptr;
  if (S_ISFIFO(info.st_mode)) return "a named pipe";
  if (S_ISSOCK(info.st_mode)) return "a socket";
  return nullptr;
}

// Creates or truncates the file at `path` as fopen(path, "wb") does, but
// without blocking: a named pipe that no program reads would hold open()
// forever, where even the interrupt key does not end it. A named pipe or a
// socket is refused at once; a regular file or a device (/dev/null) opens.
std::FILE* open_output(const std::string& path) {
  const auto refuse = [&] {
    const char* kind = not_writable_kind(path);
    throw Error(ErrorKind::io, "MKV writer: cannot open " + path + (kind ? std::string(" (") + kind + ")" : ""));
  };
  const int descriptor = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NONBLOCK | O_CLOEXEC, 0666);
  if (descriptor < 0) refuse();
  struct stat info;
  if (fstat(descriptor, &info) != 0 || S_ISFIFO(info.st_mode) || S_ISSOCK(info.st_mode) || S_ISDIR(info.st_mode)) {
    ::close(descriptor);
    refuse();
  }
  fcntl(descriptor, F_SETFL, fcntl(descriptor, F_GETFL) & ~O_NONBLOCK);
  std::FILE* opened = fdopen(descriptor, "wb");
  if (!opened) {
    ::close(descriptor);
    refuse();
  }
  return opened;
}

}  // namespace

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

bool header_checksummed(const std::vector<SimpleTag>& tags, size_t attachments, bool has_date_utc) {
  return !tags.empty() || attachments > 1 || has_date_utc;
}

bool clusters_checksummed(const std::vector<SimpleTag>& tags) {
  for (const SimpleTag& tag : tags) {
    if (tag.name == kFrameTimesTag) return true;
  }
  return false;
}

Writer::~Writer() {
  if (file) std::fclose(file);
}

void Writer::open(const std::string& new_path, const TrackInfo& new_track) {
  if (file) throw std::logic_error("MKV writer: already open");
  // The header and cluster state belong to the first file; a second file
  // needs a fresh writer.
  if (used) throw std::logic_error("MKV writer: already used");
  if (new_track.width <= 0 || new_track.height <= 0 || !frame_rate_fits(new_track.fps))
    throw std::invalid_argument("MKV writer: invalid track parameters");
  TrackInfo track_copy = new_track;
  std::string path_copy = new_path;
  file = open_output(new_path);
  used = true;
  track = std::move(track_copy);
  path = std::move(path_copy);
}

void Writer::add_attachment(const Attachment& attachment) {
  if (header_written) throw std::logic_error("MKV writer: attachments must precede frames");
  attachments.push_back(attachment);
}

void Writer::set_tags(const std::vector<SimpleTag>& new_tags) {
  if (header_written) throw std::logic_error("MKV writer: tags must precede frames");
  tags = new_tags;
}

void Writer::set_codec_private(const std::vector<uint8_t>& codec_private) {
  if (header_written) throw std::logic_error("MKV writer: the codec private data must precede frames");
  track.codec_private = codec_private;
}

void Writer::set_date_utc(int64_t nanoseconds) {
  if (header_written) throw std::logic_error("MKV writer: the date must precede frames");
  has_date_utc = true;
  date_utc = nanoseconds;
}

// The stream header is built whole in memory and written at once, before
// the first frame: EBML header, Segment start, SeekHead, Info, Tracks,
// [Attachments], [Tags]. Each part records where its placeholders lie.
void Writer::write_header() {
  header_written = true;
  checksums = header_checksummed(tags, attachments.size(), has_date_utc);
  cluster_checksums = checksums && clusters_checksummed(tags);
  const int64_t start = tell();
  std::vector<uint8_t> header;
  append_ebml_header(header);
  append_segment_start(header, start);
  append_info(header, start);
  append_tracks(header, start);
  if (!attachments.empty()) append_attachments(header, start);
  if (!tags.empty()) append_tags_element(header, start);
  write_bytes(header);
}

uint64_t Writer::append_master(std::vector<uint8_t>& header, int64_t start, uint32_t id,
                               const std::vector<uint8_t>& payload, bool keep) {
  if (!checksums) return append_element(header, id, payload);
  const uint64_t offset = append_checked_element(header, id, payload);
  if (keep) {
    const int64_t begin = start + static_cast<int64_t>(offset);
    checked.push_back(CheckedBytes{begin - 4, begin, payload});
  }
  return offset;
}

// The Tags element as tags.h lays it out, its payload checked when the
// header is.
void Writer::append_tags_element(std::vector<uint8_t>& header, int64_t start) {
  places.tags_pos = start + static_cast<int64_t>(header.size());
  std::vector<uint8_t> element;
  append_tags(element, tags);
  ElementHead head;
  const int taken = decode_element_head(element.data(), element.size(), head);
  append_master(header, start, kTags, std::vector<uint8_t>(element.begin() + taken, element.end()), false);
}

void Writer::append_ebml_header(std::vector<uint8_t>& header) {
  std::vector<uint8_t> ebml;
  append_uint_element(ebml, kEbmlVersion, 1);
  append_uint_element(ebml, kEbmlReadVersion, 1);
  append_uint_element(ebml, kEbmlMaxIdLength, 4);
  append_uint_element(ebml, kEbmlMaxSizeLength, 8);
  append_string_element(ebml, kDocType, "matroska");
  append_uint_element(ebml, kDocTypeVersion, 4);
  append_uint_element(ebml, kDocTypeReadVersion, 2);
  append_element(header, kEbml, ebml);
}

// The Segment's ID and unknown size, then the SeekHead: one entry for each
// element the header holds and one for the Cues, every SeekPosition an
// 8-byte placeholder.
void Writer::append_segment_start(std::vector<uint8_t>& header, int64_t start) {
  const auto at = [&](uint64_t offset) { return start + static_cast<int64_t>(offset); };
  append_id(header, kSegment);
  places.segment_size_pos = at(header.size());
  append_unknown_size(header);
  places.segment_data_pos = at(header.size());

  std::vector<uint8_t> seek_head;
  const uint64_t info_in = append_seek_entry(seek_head, kInfo);
  const uint64_t tracks_in = append_seek_entry(seek_head, kTracks);
  const uint64_t attachments_in = attachments.empty() ? 0 : append_seek_entry(seek_head, kAttachments);
  const uint64_t tags_in = tags.empty() ? 0 : append_seek_entry(seek_head, kTags);
  const uint64_t cues_entry_in = seek_head.size();
  const uint64_t cues_in = append_seek_entry(seek_head, kCues);
  const uint64_t cues_entry_size = seek_head.size() - cues_entry_in;
  const uint64_t payload = append_master(header, start, kSeekHead, seek_head, true);

  places.info_seek_position_pos = at(payload + info_in);
  places.tracks_seek_position_pos = at(payload + tracks_in);
  if (!attachments.empty()) places.attachments_seek_position_pos = at(payload + attachments_in);
  if (!tags.empty()) places.tags_seek_position_pos = at(payload + tags_in);
  places.cues_seek_position_pos = at(payload + cues_in);
  places.cues_seek_entry_pos = at(payload + cues_entry_in);
  places.cues_seek_entry_size = cues_entry_size;
}

void Writer::append_info(std::vector<uint8_t>& header, int64_t start) {
  std::vector<uint8_t> info;
  append_uint_element(info, kTimecodeScale, kTimecodeScaleNs);
  // Duration: a binary64 0.0, patched by close().
  const uint64_t duration_in = append_element(info, kDuration, std::vector<uint8_t>(8, 0));
  if (has_date_utc) {
    // A date is a signed 8-byte integer.
    std::vector<uint8_t> date;
    append_be64(date, static_cast<uint64_t>(date_utc));
    append_element(info, kDateUtc, date);
  }
  append_string_element(info, kMuxingApp, "KEST");
  append_string_element(info, kWritingApp, "KEST");
  places.info_pos = start + static_cast<int64_t>(header.size());
  const uint64_t payload = append_master(header, start, kInfo, info, true);
  places.duration_pos = start + static_cast<int64_t>(payload + duration_in);
}

void Writer::append_tracks(std::vector<uint8_t>& header, int64_t start) {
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
  places.tracks_pos = start + static_cast<int64_t>(header.size());
  append_master(header, start, kTracks, tracks, false);
}

void Writer::append_attachments(std::vector<uint8_t>& header, int64_t start) {
  std::vector<uint8_t> files;
  for (size_t i = 0; i < attachments.size(); ++i) {
    std::vector<uint8_t> attached;
    append_string_element(attached, kFileName, attachments[i].name);
    append_string_element(attached, kFileMimeType, attachments[i].mime_type);
    append_element(attached, kFileData, attachments[i].data);
    append_uint_element(attached, kFileUid, i + 1);
    append_element(files, kAttachedFile, attached);
  }
  places.attachments_pos = start + static_cast<int64_t>(header.size());
  append_master(header, start, kAttachments, files, false);
}

// A frame is one SimpleBlock:
//
//     A3 | size (VINT) = n + 4 | 81 (track 1) | relative timecode, int16 BE | flags | n bytes
//
// flags is 80 for a keyframe and 00 otherwise; no lacing.
void Writer::write_frame(const uint8_t* data, uint64_t size, bool keyframe) {
  store_frame(data, size, keyframe, frame_timecode(frames_written, track.fps), true);
}

void Writer::write_frame(const uint8_t* data, uint64_t size, bool keyframe, int64_t timecode) {
  store_frame(data, size, keyframe, timecode, false);
}

void Writer::store_frame(const uint8_t* data, uint64_t size, bool keyframe, int64_t timecode, bool from_rate) {
  if (!file) throw std::logic_error("MKV writer: not open");
  if (io_failure) throw Error(ErrorKind::io, io_failure);
  // A frame larger than a SimpleBlock's size field holds (2^56 bytes) is
  // one the file cannot take.
  if (size > kMaxVintValue - 4) throw Error(ErrorKind::argument, "MKV: element size does not fit VINT");
  char message[256];
  if (timecode < 0 || timecode > kMaxTimecode) {
    if (from_rate) {
      std::snprintf(message, sizeof message,
                    "MKV writer: frame %lld's timecode does not fit: at %g fps it lies %.6g ms after the first "
                    "frame, past the %lld ms a file can hold",
                    static_cast<long long>(frames_written + 1), track.fps,
                    static_cast<double>(frames_written) * 1000.0 / track.fps, static_cast<long long>(kMaxTimecode));
    } else {
      std::snprintf(message, sizeof message, "MKV writer: frame %lld's timecode %lld ms does not fit: a file holds 0 to %lld ms",
                    static_cast<long long>(frames_written + 1), static_cast<long long>(timecode),
                    static_cast<long long>(kMaxTimecode));
    }
    throw Error(ErrorKind::argument, message);
  }
  if (frames_written > 0 && timecode < last_timecode) {
    std::snprintf(message, sizeof message, "MKV writer: frame %lld's timecode %lld ms lies before frame %lld's (%lld ms)",
                  static_cast<long long>(frames_written + 1), static_cast<long long>(timecode),
                  static_cast<long long>(frames_written), static_cast<long long>(last_timecode));
    throw Error(ErrorKind::argument, message);
  }
  if (!header_written) write_header();

  if (cluster_pos < 0 || opens_cluster(timecode, cluster_timecode)) {
    finish_cluster();
    start_cluster(timecode);
    if (keyframe) cues.push_back(CueEntry{timecode, cluster_pos - places.segment_data_pos});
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
  write_cluster_bytes(block_header.data(), block_header.size());
  write_cluster_bytes(data, size);
  if (!from_rate && !timecode_follows_rate(frames_written, timecode, default_duration_ns(track.fps)))
    timecodes_at_rate = false;
  last_timecode = timecode;
  ++frames_written;
}

// A Cluster starts as 1F 43 B6 75, the 8-byte unknown size, [a CRC-32
// element, 0 for now,] and its Timecode element; finish_cluster() patches
// the size [and the CRC].
void Writer::start_cluster(int64_t timecode) {
  cluster_pos = tell();
  cluster_timecode = timecode;
  cluster_crc_pos = -1;
  std::vector<uint8_t> start;
  append_id(start, kCluster);
  cluster_size_pos = cluster_pos + static_cast<int64_t>(start.size());
  append_unknown_size(start);
  if (cluster_checksums) {
    append_crc32_element(start, 0);
    cluster_crc_pos = cluster_pos + static_cast<int64_t>(start.size()) - 4;
  }
  const size_t timecode_at = start.size();
  append_uint_element(start, kTimecode, static_cast<uint64_t>(timecode));
  cluster_crc = element_crc32(start.data() + timecode_at, start.size() - timecode_at);
  write_bytes(start);
}

// Bytes of the open Cluster's payload: into the file and its CRC.
void Writer::write_cluster_bytes(const uint8_t* data, uint64_t size) {
  write_bytes(data, size);
  if (cluster_crc_pos >= 0) cluster_crc = element_crc32(data, size, cluster_crc);
}

void Writer::finish_cluster() {
  if (cluster_pos < 0) return;
  const int64_t end = tell();
  Patch size = cluster_size_patch(cluster_size_pos, end);
  if (cluster_crc_pos >= 0) {
    // The CRC-32 element follows the size field: one patch for both.
    append_crc32_element(size.bytes, cluster_crc);
  }
  seek(size.position);
  write_bytes(size.bytes);
  seek(end);
  cluster_pos = -1;
  cluster_crc_pos = -1;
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
    throw Error(ErrorKind::argument, "MKV writer: no frames written");
  }
  if (io_failure) throw Error(ErrorKind::io, io_failure);

  finish_cluster();
  write_cues();
  const double duration = archive_duration_ms(frames_written, last_timecode, timecodes_at_rate, track.fps);
  std::vector<Patch> patches = close_patches(places, tell(), duration, cues_pos);
  crc32_element_patch(patches, checked);
  for (const Patch& patch : patches) {
    seek(patch.position);
    write_bytes(patch.bytes);
  }

  // fclose flushes what is still buffered; a failure there loses data.
  const int closed = std::fclose(file);
  file = nullptr;
  if (closed != 0) throw Error(ErrorKind::io, "MKV writer: close failed");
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
  if (io_failure) throw Error(ErrorKind::io, io_failure);
  if (std::fflush(file) != 0) fail_io("MKV writer: write failed");
}

void Writer::fail_io(const char* message) {
  if (!io_failure) io_failure = message;
  throw Error(ErrorKind::io, message);
}

}  // namespace kest::mkv

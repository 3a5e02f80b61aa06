// The archive reader (see reader.h).
#include "archive/reader.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "archive/data_set.h"
#include "archive/samples.h"
#include "error.h"
#include "ffv1/slices.h"
#include "mkv/ebml.h"
#include "mkv/tags.h"
#include "mkv/writer.h"

namespace kest::archive {

namespace {

// Frames of one size and offset going to a FramesOut: slices as they are
// decoded, and a frame asked for right after itself copied. Made before any
// lane starts, so that lanes never ask the reader for the frame size.
struct Placing {
  FramesOut out;
  int32_t width;
  int32_t height;
  uint32_t offset;

  size_t frame_samples() const { return static_cast<size_t>(width) * static_cast<size_t>(height); }

  void slice(size_t k, const uint16_t* decoded, const ffv1::SliceRect& rect) const {
    if (out.integers) {
      frame_to_array(decoded, width, height, rect, offset, out.integers + k * frame_samples());
    } else {
      frame_to_rows(decoded, width, rect, offset, out.rows + k * frame_samples());
    }
  }

  void repeat(size_t k) const {
    const size_t samples = frame_samples();
    if (out.integers) {
      std::memcpy(out.integers + k * samples, out.integers + (k - 1) * samples, samples * sizeof(int32_t));
    } else {
      std::memcpy(out.rows + k * samples, out.rows + (k - 1) * samples, samples * sizeof(uint16_t));
    }
  }
};

[[noreturn]] void stop_interrupted() { throw Error(ErrorKind::interrupted, "interrupted by user"); }

// A frame's failure as kest_read() reports it: "frame 3: FFV1: ...".
Error frame_failure(int64_t index, const std::runtime_error& e) {
  return Error(kind_of(e), "frame " + std::to_string(index + 1) + ": " + e.what());
}

// The frame a request's k-th frame is: 0-based.
int64_t asked_index(const FramesAsked& asked, int64_t k) { return asked.numbers ? asked.numbers[k] - 1 : k; }

// A frame asked for right after itself, which is copied from the result.
bool repeated(const FramesAsked& asked, int64_t k) {
  return asked.numbers && k > 0 && asked.numbers[k] == asked.numbers[k - 1];
}

// Runs `body`, catching what it throws into `problem` (its message).
template <class Body>
bool run_caught(Body&& body, std::string& problem) {
  try {
    body();
    return true;
  } catch (const std::exception& e) {
    problem = e.what();
  }
  return false;
}

}  // namespace

ArchiveReader::ArchiveReader(const std::string& path, Finding finding)
    : file(path), source(file, finding == Finding::cues) {
  const mkv::Archive& opened = archive();
  tags = opened.tags;
  damaged_tags = opened.tags_damaged;
  has_date = opened.has_date_utc;
  date = opened.date_utc;
  attached_files = opened.attachments;
  for (const mkv::HeaderFault& fault : opened.header_faults) {
    (fault.id == mkv::ids::kTags ? tag_faults : fault.id == mkv::ids::kAttachments ? attachment_faults : layout_faults)
        .push_back(fault.text);
  }
  // The samples are stored as they are, or signed + 32768: any other
  // offset, or two that disagree, is damage.
  const std::string* offset_given = nullptr;
  for (const mkv::SimpleTag& tag : tags) {
    if (tag.name != mkv::kSampleOffsetTag) continue;
    if (tag.value != "0" && tag.value != std::to_string(kSignedOffset)) {
      tag_faults.push_back("the tag " + std::string(mkv::kSampleOffsetTag) + " gives \"" +
                           mkv::readable_text(tag.value) + "\", where samples are stored with an offset of 0 or " +
                           std::to_string(kSignedOffset));
    } else if (offset_given && *offset_given != tag.value) {
      tag_faults.push_back("two tags " + std::string(mkv::kSampleOffsetTag) + " disagree (" + *offset_given + " and " +
                           tag.value + ")");
    }
    offset_given = &tag.value;
    offset = tag.value == std::to_string(kSignedOffset) ? kSignedOffset : 0;
  }
  clusters_checked = opened.checksummed && mkv::clusters_checksummed(tags);
  note_untold_times();
}

void ArchiveReader::note_untold_times() {
  if (untold_times_noted || !source.audit() || clusters_checked || !archive().written_by_kest() ||
      !archive().clusters_carry_crc()) {
    return;
  }
  untold_times_noted = true;
  tag_faults.push_back("the Clusters carry CRC-32s, as those of frames at times of their own do, but no tag " +
                       std::string(mkv::kFrameTimesTag) + " says so: the Tags are damaged or gone");
}

std::vector<std::string> ArchiveReader::header_faults() const {
  std::vector<std::string> all = layout_faults;
  all.insert(all.end(), tag_faults.begin(), tag_faults.end());
  all.insert(all.end(), attachment_faults.begin(), attachment_faults.end());
  return all;
}

void ArchiveReader::require(bool with_tags, bool with_attachments) const {
  const auto stop_at = [](const std::vector<std::string>& faults) {
    if (!faults.empty()) throw Error(ErrorKind::damaged, faults.front());
  };
  stop_at(layout_faults);
  if (with_tags) stop_at(tag_faults);
  if (with_attachments) stop_at(attachment_faults);
}

std::string ArchiveReader::cluster_fault(size_t cluster) {
  const mkv::ClusterInfo& info = archive().layout.clusters[cluster];
  const mkv::ClusterCheck checked = mkv::check_cluster(file, info);
  const long long at = static_cast<long long>(info.position);
  if (checked == mkv::ClusterCheck::failed) {
    return mkv::format_text("the Cluster at byte %lld fails its CRC-32 check: the times of its frames cannot be trusted",
                            at);
  }
  if (checked == mkv::ClusterCheck::none && clusters_checked) {
    return mkv::format_text("the Cluster at byte %lld carries no CRC-32, as every Cluster of this archive does", at);
  }
  return "";
}

template <class Blocks>
void ArchiveReader::require_times(Blocks&& blocks) {
  // Through the Cues every frame lies at its rate's time, which the index
  // checks block by block.
  if (!clusters_checked || source.through_cues()) return;
  cluster_intact.resize(archive().layout.clusters.size(), 0);
  for (const mkv::BlockInfo& block : blocks) {
    if (cluster_intact[block.cluster]) continue;
    const std::string fault = cluster_fault(block.cluster);
    if (!fault.empty()) throw Error(ErrorKind::damaged, fault);
    cluster_intact[block.cluster] = 1;
  }
}

const std::vector<mkv::AttachedFileInfo>& ArchiveReader::attachments() const {
  require(false, true);
  return attached_files;
}

ArchiveReader::~ArchiveReader() = default;

bool ArchiveReader::date_utc(int64_t& nanoseconds) const {
  nanoseconds = date;
  return has_date;
}

// --- What the file says ---------------------------------------------------

ArchiveInfo ArchiveReader::info() {
  require(true, true);
  source.scan();
  ArchiveInfo info;
  // The slice grid and context model need a readable record and first
  // frame found; a damaged one leaves them unknown.
  if (make_decoder() && !archive().frames.empty()) {
    try {
      load_frame(0, true, packet);
      info.context_model = decoder->frame_quant_set(packet.data(), packet.size());
    } catch (const std::runtime_error&) {
      info.context_model = -1;
    }
  }
  const mkv::Archive& read = archive();
  const mkv::ArchiveLayout& layout = read.layout;
  info.width = read.video.width;
  info.height = read.video.height;
  info.fps = fps();
  info.frames = frame_count();
  info.duration = read.duration * static_cast<double>(read.timecode_scale) / 1e9;
  if (!(info.duration > 0)) info.duration = info.fps > 0 ? static_cast<double>(info.frames) / info.fps : 0;
  if (decoder) {
    info.h_slices = decoder->num_h_slices();
    info.v_slices = decoder->num_v_slices();
    info.coder_type = decoder->coder_type();
  }
  info.codec_id = read.video.codec_id;
  const std::vector<std::string>& findings = source.audit()->findings();
  // Finished: the Segment has its size, the file ends where it says, every
  // Cluster was read to its end, and the file keeps every promise it makes
  // about its frames.
  info.complete = !layout.segment_open_ended && !layout.truncated && layout.problem.empty() && !read.cues.empty() &&
                  findings.empty();
  if (source.last_frame_cut()) {
    const mkv::BlockInfo cut = read.frames.back();
    info.notes.push_back("the file ends inside frame " + std::to_string(read.frames.size()) + " (" +
                         std::to_string(cut.frame_size) + " of its " + std::to_string(cut.declared_size) +
                         " bytes are there); the " + std::to_string(frame_count()) +
                         " frames before it are whole and counted");
  }
  info.notes.insert(info.notes.end(), findings.begin(), findings.end());
  if (layout.segment_open_ended) {
    info.notes.push_back("the archive was never finished (it has no final sizes and no Cues); "
                         "kest_repair() finishes it");
  }
  return info;
}

std::vector<TagRow> ArchiveReader::tag_rows() const {
  std::vector<TagRow> rows;
  const auto flatten = [&](auto&& self, const std::vector<mkv::SimpleTag>& level, int32_t parent) -> void {
    for (const mkv::SimpleTag& tag : level) {
      rows.push_back(TagRow{tag.name, tag.value, parent});
      self(self, tag.children, static_cast<int32_t>(rows.size()));
    }
  };
  flatten(flatten, tags, 0);
  return rows;
}

std::vector<int64_t> ArchiveReader::timecodes() {
  require(true, false);
  source.scan();
  std::vector<int64_t> out(static_cast<size_t>(frame_count()));
  std::vector<mkv::BlockInfo> blocks(out.size());
  for (size_t k = 0; k < out.size(); ++k) blocks[k] = archive().frames[k];
  require_times(blocks);
  for (size_t k = 0; k < out.size(); ++k) out[k] = blocks[k].timecode;
  return out;
}

const mkv::AttachedFileInfo& ArchiveReader::attachment(const std::string& name) const {
  std::string known;
  const mkv::AttachedFileInfo* found = nullptr;
  for (const mkv::AttachedFileInfo& attached : attachments()) {
    const std::string shown = mkv::readable_text(attached.name);
    if ((attached.name == name || shown == name) && !found) found = &attached;
    known += (known.empty() ? "\"" : ", \"") + shown + "\"";
  }
  if (!found) {
    throw Error(ErrorKind::argument, "no attached file is named \"" + mkv::readable_text(name) + "\" (" +
                                         (known.empty() ? "the file has none" : "attached: " + known) + ")");
  }
  return *found;
}

void ArchiveReader::read_attachment(const mkv::AttachedFileInfo& attached, uint8_t* out) {
  file.read_exact(attached.data_position, out, attached.size, "an attached file");
}

std::string ArchiveReader::data_set_md5() {
  DataSetDigest digest;
  fixity::FrameHasher hasher;
  digest.set_tags(tags);
  std::vector<uint8_t> data;
  for (const mkv::AttachedFileInfo& attached : attached_files) {
    data.resize(static_cast<size_t>(attached.size));
    read_attachment(attached, data.data());
    digest.add_attachment(attached.name, attached.mime_type, data.data(), attached.size, hasher);
  }
  if (has_date) digest.set_date(date);
  return digest.hex(hasher);
}

// --- Frames ---------------------------------------------------------------

// The decoder for the track's configuration record; false, with the reason
// in `record_problem`, when the record is damaged. A stream KEST does not
// decode throws (kind unsupported): a track without a record (FFV1 versions
// 0 and 1) is named by the version its first frame gives.
bool ArchiveReader::make_decoder() {
  if (decoder) return true;
  const mkv::VideoTrack& video = archive().video;
  if (video.ffv1_record.empty()) {
    bool first_frame = false;
    if (frame_count() > 0) {
      try {
        load_frame(0, false, packet);
        first_frame = true;
      } catch (const std::runtime_error&) {
        // A first frame that cannot be read names no version.
      }
    }
    throw ffv1::missing_record_error(first_frame ? packet.data() : nullptr, first_frame ? packet.size() : 0);
  }
  try {
    decoder = std::make_unique<ffv1::Decoder>(video.ffv1_record.data(), video.ffv1_record.size(), video.width,
                                              video.height);
    return true;
  } catch (const Error& e) {
    if (e.kind() != ErrorKind::damaged) throw;
    record_problem = e.what();
    return false;
  }
}

// One thread starts none: its lane is the caller.
void ArchiveReader::start_lanes(int threads) {
  lanes.reset();
  hashers.clear();
  workers = std::make_unique<parallel::Workers>(threads);
  const std::vector<uint8_t>& record = archive().video.ffv1_record;
  lanes = std::make_unique<ffv1::FrameLanes>(*workers, record.data(), decoder ? record.size() : 0, width(),
                                             height());
}

// The coded bytes of frame `index` (0-based) into `into`.
void ArchiveReader::load_frame(int64_t index, bool as_found, std::vector<uint8_t>& into) {
  const mkv::BlockInfo block = frame(index, as_found);
  if (block.truncated) {
    throw Error(ErrorKind::damaged, "frame " + std::to_string(index + 1) + " is cut short: the file ends after " +
                                        std::to_string(block.frame_size) + " of its " +
                                        std::to_string(block.declared_size) + " bytes");
  }
  into.resize(block.frame_size);
  file.read_exact(block.frame_position, into.data(), block.frame_size, "a frame");
}

// Where decoding must start to give frame `index` of a stream whose frames
// may go on from the frame before: at the nearest frame at or before it
// that is a keyframe by its own keyframe bit (its first two bytes; the
// container's keyframe flag may say otherwise), or right after `decoded`,
// the frame the decoder finished last, when that comes first.
int64_t ArchiveReader::decoding_start(int64_t index, int64_t decoded, bool as_found) {
  for (int64_t i = index; i > 0; --i) {
    if (i == decoded + 1) return i;
    const mkv::BlockInfo block = frame(i, as_found);
    uint8_t first_bytes[2];
    const uint64_t got = file.read_at(block.frame_position, first_bytes, block.frame_size < 2 ? block.frame_size : 2);
    if (ffv1::keyframe_bit(first_bytes, got)) return i;
  }
  return 0;
}

int64_t ArchiveReader::check_request(const FramesAsked& asked) {
  require(true, false);
  if (!make_decoder()) throw Error(ErrorKind::damaged, record_problem);
  if (!asked.numbers) {
    // All frames are the frames found, in order, even where some are
    // missing (missing_frames() then says so).
    if (frame_count() > INT_MAX) {
      throw Error(ErrorKind::argument, "the file holds " + std::to_string(frame_count()) +
                                           " frames, more than one array holds (2147483647); read them by number");
    }
    return frame_count();
  }
  const int64_t available = source.frames_listed();
  for (int64_t k = 0; k < asked.count; ++k) {
    const int32_t number = asked.numbers[k];
    if (number == INT32_MIN || number < 1 || number > available) {
      throw Error(ErrorKind::argument, "frame " + (number == INT32_MIN ? std::string("NA") : std::to_string(number)) +
                                           " was asked for, but the file holds " + std::to_string(frame_count()) +
                                           " frames");
    }
  }
  return asked.count;
}

void ArchiveReader::read_frames(const FramesAsked& asked, int threads, const FramesOut& out,
                                const KeepGoing& keep_going) {
  const int64_t count = check_request(asked);
  if (threads > 1) start_lanes(threads);
  if (threads > 1 && decoder->intra() == 1 && count > 1) {
    read_side_by_side(FramesAsked{asked.numbers, count}, out, keep_going);
  } else {
    read_in_order(FramesAsked{asked.numbers, count}, threads, out, keep_going);
  }
}

// The frames one after another on this thread's decoder, the slices of each
// side by side over the workers where there are more threads than one. A
// frame that is not a keyframe is decoded after the frames from the
// keyframe before it; a run of asked frames in order goes on from the last.
// The decoder goes on from its states only into the frame right after
// `decoded`: anywhere else it starts afresh, so that a frame that is no
// keyframe after all is refused, never decoded on from the wrong frame.
void ArchiveReader::read_in_order(const FramesAsked& asked, int threads, const FramesOut& out,
                                  const KeepGoing& keep_going) {
  const bool as_found = asked.numbers == nullptr;
  const Placing placing{out, width(), height(), offset};
  samples.resize(placing.frame_samples());
  int64_t decoded = -1;  // the frame the decoder last finished, -1 for none
  int64_t target = -1;   // the frame of `out` the frame asked for goes to, -1 for none
  // Each slice of the frame asked for goes into the result as soon as it is
  // decoded.
  const ffv1::Decoder::SliceDone pass_on = [&](const ffv1::SliceRect& rect) {
    if (target >= 0) placing.slice(static_cast<size_t>(target), samples.data(), rect);
  };
  const auto decode = [&](int64_t index) {
    load_frame(index, as_found, packet);
    try {
      if (threads > 1) {
        decoder->decode_frame(packet.data(), packet.size(), samples.data(), *workers, pass_on);
      } else {
        decoder->decode_frame(packet.data(), packet.size(), samples.data(), pass_on);
      }
    } catch (const std::runtime_error& e) {
      decoded = -1;
      throw frame_failure(index, e);
    }
    decoded = index;
  };
  for (int64_t k = 0; k < asked.count; ++k) {
    const int64_t index = asked_index(asked, k);
    if (index != decoded) {
      const int64_t start = decoder->intra() == 0 ? decoding_start(index, decoded, as_found) : index;
      if (decoded < 0 || start != decoded + 1) decoder->forget_states();
      for (int64_t i = start; i <= index; ++i) {
        target = i == index ? k : -1;
        decode(i);
      }
    } else {
      // The frame decoded last is the one asked for just before.
      placing.repeat(static_cast<size_t>(k));
    }
    if (!keep_going(k + 1)) stop_interrupted();
  }
}

// The frames of a stream of keyframes alone, decoded side by side by the
// lanes (each lane taking the next frame not yet taken, its coded bytes
// read from the file one lane at a time), each slice going into the result
// as soon as it is decoded, into its own frame's part of `out`. On this
// thread, after each frame it decoded, the frames finished so far count as
// read in the order asked (`keep_going`), a frame asked for right after
// itself copied first; an interrupt stops the lanes after the frames they
// hold. A frame that does not decode, or cannot be read from the file,
// fails once the frames before it have counted, as reading them one after
// another would.
void ArchiveReader::read_side_by_side(const FramesAsked& asked, const FramesOut& out, const KeepGoing& keep_going) {
  const bool as_found = asked.numbers == nullptr;
  // Taken before the lanes start: a frame the Cues cannot place has the
  // lane that loads it scan the file, which makes the archive anew.
  const Placing placing{out, width(), height(), offset};
  int64_t counted = 0;  // the frames that have counted as read
  bool interrupted = false;
  const auto count_up_to = [&](size_t done) {
    for (; counted < static_cast<int64_t>(done); ++counted) {
      if (repeated(asked, counted)) placing.repeat(static_cast<size_t>(counted));
      if (!keep_going(counted + 1)) return !(interrupted = true);
    }
    return true;
  };
  const ffv1::FrameLanes::Outcome outcome = lanes->decode_frames(
      0, static_cast<size_t>(asked.count), [&](size_t k) { return repeated(asked, static_cast<int64_t>(k)); },
      [&](size_t k, std::vector<uint8_t>& into) { load_frame(asked_index(asked, static_cast<int64_t>(k)), as_found, into); },
      [&](size_t k, const uint16_t* decoded, const ffv1::SliceRect& rect) { placing.slice(k, decoded, rect); },
      count_up_to);
  // The frames the lanes finished after this thread's last report count
  // now, unless an interrupt came first.
  if (interrupted || !count_up_to(outcome.done)) stop_interrupted();
  if (!outcome.error) return;
  if (!outcome.loading) {
    try {
      std::rethrow_exception(outcome.error);
    } catch (const std::runtime_error& e) {
      throw frame_failure(asked_index(asked, static_cast<int64_t>(outcome.failed)), e);
    }
  }
  std::rethrow_exception(outcome.error);
}

std::vector<int64_t> ArchiveReader::frame_timecodes(const FramesAsked& asked) {
  std::vector<mkv::BlockInfo> blocks(static_cast<size_t>(asked.count));
  for (int64_t k = 0; k < asked.count; ++k) {
    blocks[static_cast<size_t>(k)] = frame(asked_index(asked, k), asked.numbers == nullptr);
  }
  require_times(blocks);
  std::vector<int64_t> out(blocks.size());
  for (size_t k = 0; k < blocks.size(); ++k) out[k] = blocks[k].timecode;
  return out;
}

std::string ArchiveReader::missing_frames(int64_t returned) const {
  const mkv::FrameAudit* audit = source.audit();
  if (!audit || !audit->frames_lost()) return "";
  return audit->loss() + "; the " + std::to_string(returned) + " frames found are returned";
}

// --- Verification ---------------------------------------------------------

VerifyReport ArchiveReader::verify(fixity::FrameCheck* check, int64_t decode_from, int threads,
                                   const KeepGoing& keep_going) {
  source.scan();
  note_untold_times();
  const mkv::Archive& read = archive();
  const int64_t found = static_cast<int64_t>(read.frames.size());
  make_decoder();
  if (check) check->select_lines_from(found);
  start_lanes(threads);
  if (check) {
    for (int i = 0; i < threads; ++i) hashers.push_back(std::make_unique<fixity::FrameHasher>());
  }

  VerifyReport report;
  report.record_problem = record_problem;
  report.frames.resize(static_cast<size_t>(found));
  if (check) {
    for (const fixity::Manifest::Line* line : check->selected_lines()) report.beyond.push_back(line->frame);
    for (const fixity::Manifest::Problem& problem : check->manifest().problems) {
      report.unreadable.push_back("manifest line " + std::to_string(problem.number) + ": " + problem.text);
    }
  }
  report.findings = source.audit()->findings();
  for (const std::string& fault : header_faults()) report.findings.push_back(fault);
  if (check && !check->manifest().data_set_md5.empty()) {
    // The manifest proves what the file holds beside its frames as it was
    // written: a Tags element or an attached file gone, or changed with
    // its CRC-32, shows here.
    std::string found_md5, problem;
    if (!run_caught([&] { found_md5 = data_set_md5(); }, problem)) {
      report.findings.push_back("the tags and attached files cannot be read to compare with the manifest: " + problem);
    } else if (found_md5 != check->manifest().data_set_md5) {
      report.findings.push_back("the tags, attached files or date differ from those the manifest records (their MD5 "
                                "is " + found_md5 + ", the manifest gives " +
                                mkv::readable_text(check->manifest().data_set_md5.substr(0, 64)) + ")");
    }
  }
  if (check && !check->manifest().times_md5.empty()) {
    TimesDigest times;
    fixity::FrameHasher hasher;
    for (int64_t k = 0; k < frame_count(); ++k) times.add(read.frames[static_cast<size_t>(k)].timecode, hasher);
    if (times.hex() != check->manifest().times_md5) {
      report.findings.push_back("the times of the " + std::to_string(frame_count()) +
                                " frames found differ from those the manifest records");
    }
  }
  for (size_t c = 0; c < read.layout.clusters.size(); ++c) {
    const std::string fault = cluster_fault(c);
    if (!fault.empty()) report.findings.push_back(fault);
  }

  const int64_t first_decoded = check ? decode_from : found;
  // Frames of a stream of keyframes are decoded on the lanes with their
  // check; those that go on from the frame before, in order on the
  // reader's decoder, their slices side by side.
  const bool decode_on_lanes = decoder && decoder->intra() == 1;
  // The frames in batches of one for each lane. Each frame's check runs on
  // its own, so that damage in one frame, even a failed read, stops nothing.
  for (int64_t first = 0; first < found; first += static_cast<int64_t>(lanes->size())) {
    const size_t batch = static_cast<size_t>(std::min<int64_t>(found - first, static_cast<int64_t>(lanes->size())));
    check_batch(first, batch, first_decoded, decode_on_lanes, report);
    decode_batch(check, first, batch, first_decoded, decode_on_lanes, report);
    for (size_t i = 0; i < batch; ++i) {
      const int64_t k = first + static_cast<int64_t>(i);
      if ((check || k % 64 == 63) && !keep_going(k + 1)) stop_interrupted();
    }
  }
  return report;
}

// The coded frames of a batch read into the lanes and checked on them (and,
// on the lanes, decoded and hashed): nothing that reaches R runs there.
void ArchiveReader::check_batch(int64_t first, size_t batch, int64_t first_decoded, bool decode_on_lanes,
                                VerifyReport& report) {
  const mkv::Archive& read = archive();
  const size_t frame_samples = static_cast<size_t>(width()) * static_cast<size_t>(height());
  const int32_t h_slices = decoder ? decoder->num_h_slices() : 0;
  const int32_t v_slices = decoder ? decoder->num_v_slices() : 0;
  std::vector<char> unreadable(batch, 0);
  for (size_t i = 0; i < batch; ++i) {
    VerifyReport::Frame& verdict = report.frames[static_cast<size_t>(first) + i];
    const mkv::BlockInfo block = read.frames[static_cast<size_t>(first) + i];
    if (block.truncated) {
      verdict.problem = "cut short: the file ends after " + std::to_string(block.frame_size) + " of its " +
                        std::to_string(block.declared_size) + " bytes";
    } else if (!run_caught([&] { load_frame(first + static_cast<int64_t>(i), true, lanes->lane(i).packet); },
                           verdict.problem)) {
      unreadable[i] = 1;
    }
  }
  lanes->run(batch, [&](size_t i, ffv1::FrameLanes::Lane& lane) {
    VerifyReport::Frame& verdict = report.frames[static_cast<size_t>(first) + i];
    if (unreadable[i]) return;
    // With the record, the slice headers are checked too, as the decoder
    // checks them; without, the footers alone.
    std::string failure;
    const bool checked = run_caught(
        [&] {
          if (verdict.problem.empty()) {  // read, not cut short
            verdict.problem =
                lane.decoder
                    ? ffv1::describe_problems(lane.decoder->check_frame(lane.packet.data(), lane.packet.size()),
                                              h_slices, v_slices)
                    : ffv1::check_frame_slices(lane.packet.data(), lane.packet.size(), h_slices, v_slices);
          }
          if (!lane.decoder) {
            verdict.problem = "the configuration record is unusable (" + record_problem + ")" +
                              (verdict.problem.empty() ? "" : "; " + verdict.problem);
          }
        },
        failure);
    if (!checked) verdict.problem = failure;
    if (decode_on_lanes && first + static_cast<int64_t>(i) >= first_decoded && verdict.problem.empty()) {
      verdict.hashed = run_caught(
          [&] {
            lane.samples.resize(frame_samples);
            lane.decoder->decode_frame(lane.packet.data(), lane.packet.size(), lane.samples.data());
            verdict.md5 = fixity::hex(hashers[i]->gray16le(lane.samples.data(), frame_samples));
          },
          failure);
      if (!verdict.hashed) verdict.problem = failure;
    }
  });
}

// The frames of a batch that go on from the frame before decoded in order
// on this thread's decoder, and every decoded frame judged by `check`.
void ArchiveReader::decode_batch(fixity::FrameCheck* check, int64_t first, size_t batch, int64_t first_decoded,
                                 bool decode_on_lanes, VerifyReport& report) {
  const uint64_t frame_bytes = 2 * static_cast<uint64_t>(width()) * static_cast<uint64_t>(height());
  for (size_t i = 0; i < batch; ++i) {
    const int64_t k = first + static_cast<int64_t>(i);
    VerifyReport::Frame& verdict = report.frames[static_cast<size_t>(k)];
    const bool decoding = k >= first_decoded;
    if (decoding && !decode_on_lanes && verdict.problem.empty()) {
      const ffv1::FrameLanes::Lane& lane = lanes->lane(i);
      std::string failure;
      verdict.hashed = run_caught(
          [&] {
            samples.resize(frame_bytes / 2);
            decoder->decode_frame(lane.packet.data(), lane.packet.size(), samples.data(), *workers, nullptr);
            verdict.md5 = check->hash(samples.data(), samples.size());
          },
          failure);
      if (!verdict.hashed) verdict.problem = failure;
    } else if (!decode_on_lanes && decoder) {
      // A frame left undecoded leaves nothing to go on from: a frame after
      // it that is no keyframe is refused as such, not decoded on from the
      // states of the frame before it.
      decoder->forget_states();
    }
    const std::string* digest = verdict.hashed ? &verdict.md5 : nullptr;
    std::string failure;
    if (decoding && !run_caught([&] { check->judge(k, frame_bytes, digest, verdict.problem); }, failure)) {
      verdict.problem = failure;
    }
  }
}

}  // namespace kest::archive

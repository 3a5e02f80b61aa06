// The archive writer pipeline (see writer.h).
#include "archive/writer.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <stdexcept>
#include <utility>

#include "error.h"
#include "ffv1/training.h"
#include "mkv/layout.h"

namespace kest::archive {

namespace {

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double seconds_between(int64_t start_ns, int64_t end_ns) { return static_cast<double>(end_ns - start_ns) / 1e9; }

double sum(const std::vector<double>& seconds) {
  double total = 0.0;
  for (double s : seconds) total += s;
  return total;
}

// Timecodes are whole milliseconds the file can hold; the order is the
// Matroska writer's to check, frame by frame.
void check_timecodes(const double* timecodes, int64_t count) {
  for (int64_t k = 0; k < count; ++k) {
    if (!(timecodes[k] >= 0 && timecodes[k] <= static_cast<double>(mkv::kMaxTimecode)) ||
        timecodes[k] != std::floor(timecodes[k])) {
      throw Error(ErrorKind::argument, "`timecodes` must be whole numbers of milliseconds from 0 on");
    }
  }
}

}  // namespace

ArchiveWriter::ArchiveWriter(const std::string& path, const ffv1::Config& config, double fps)
    : frame_width(config.width), frame_height(config.height), frame_rate(fps) {
  use_threads_of(config, 1);
  mkv::TrackInfo track;
  track.width = config.width;
  track.height = config.height;
  track.fps = fps;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = mkv::vfw_codec_private("FFV1", config.width, config.height, 24, coder->extradata());
  // An existing file is locked before the writer empties it, a new one as
  // soon as the writer has made it.
  lock.take(path.c_str());
  writer.open(path, track);
  lock.take(path.c_str());
}

ArchiveWriter::~ArchiveWriter() = default;

void ArchiveWriter::add_attachment(const mkv::Attachment& attachment) {
  writer.add_attachment(attachment);
  fixity::FrameHasher hasher;
  data_set.add_attachment(attachment.name, attachment.mime_type, attachment.data.data(), attachment.data.size(),
                          hasher);
}

void ArchiveWriter::set_tags(const std::vector<mkv::SimpleTag>& tags) {
  writer.set_tags(tags);
  data_set.set_tags(tags);
}

void ArchiveWriter::set_date_utc(int64_t nanoseconds) {
  writer.set_date_utc(nanoseconds);
  data_set.set_date(nanoseconds);
}

void ArchiveWriter::start_manifest(const std::string& path, const std::string& software) {
  if (manifest) throw Error(ErrorKind::argument, "the session keeps a manifest already");
  if (frame_count() > 0) {
    throw Error(ErrorKind::argument, "a manifest must be started before the session's first frame");
  }
  fixity::StreamInfo stream;
  stream.width = frame_width;
  stream.height = frame_height;
  stream.fps = frame_rate;
  stream.software = software;
  auto started = std::make_unique<fixity::ManifestWriter>();
  started->open(path, stream);
  manifest = std::move(started);
  profile_so_far.with_manifest = true;
}

void ArchiveWriter::use_effort(int effort, int64_t stream_frames) {
  if (frame_count() > 0) throw Error(ErrorKind::argument, "the effort must be chosen before the first frame");
  ffv1::Config config = coder->configuration();
  config.golomb_rice = false;
  config.table_sets = ffv1::TableSets::classic;
  config.states_coded = config.choose_sets = config.rising_states = false;
  config.coder_type = 2;
  config = ffv1::effort_config(config, effort);
  use_threads_of(config, workers->threads());
  training_sample.clear();
  training_count = 0;
  training_stream_frames = stream_frames < 0 ? 0 : stream_frames;
  training_pending = config.states_coded || config.choose_sets || config.golomb_rice;
  if (!training_pending) give_record();
}

// The track's configuration record is the coder's.
void ArchiveWriter::give_record() {
  writer.set_codec_private(mkv::vfw_codec_private("FFV1", frame_width, frame_height, 24, coder->extradata()));
}

// Frames of the first write call train the encoder. Should one of them not
// convert, the first frame alone trains it, so that the frames before a bad
// one are written as without training; a first frame that does not convert
// fails here as it would when it is coded.
void ArchiveWriter::train_on(const ArrayFrames& frames, int64_t count) {
  const size_t samples = static_cast<size_t>(frame_width) * static_cast<size_t>(frame_height);
  std::vector<size_t> chosen = ffv1::training_frames(static_cast<size_t>(count), samples);
  std::vector<uint16_t> sample(chosen.size() * samples);
  try {
    for (size_t i = 0; i < chosen.size(); ++i) {
      array_to_frame(frames, static_cast<int64_t>(chosen[i]), frame_width, frame_height, sample.data() + i * samples);
    }
  } catch (const std::invalid_argument&) {
    chosen.assign(1, 0);
    sample.resize(samples);
    array_to_frame(frames, 0, frame_width, frame_height, sample.data());
  }
  training_pending = false;
  if (coder->configuration().golomb_rice) {
    // Nothing to learn: the frames only tell whether Golomb-Rice codes of
    // such content are read alike everywhere.
    if (!ffv1::golomb_reads_alike(coder->configuration(), sample.data(), chosen.size())) {
      ffv1::Config config = coder->configuration();
      config.golomb_rice = false;
      use_threads_of(config, workers->threads());
      profile_so_far.golomb_declined = true;
    }
  } else {
    coder->train(sample.data(), chosen.size(), static_cast<size_t>(training_stream_frames));
    training_sample = std::move(sample);
    training_count = chosen.size();
  }
  give_record();
}

void ArchiveWriter::use_threads(int threads) {
  if (threads != workers->threads()) use_threads_of(coder->configuration(), threads);
}

void ArchiveWriter::use_threads_of(const ffv1::Config& config, int threads) {
  auto new_workers = std::make_unique<parallel::Workers>(threads);
  auto new_coder = std::make_unique<ffv1::ParallelEncoder>(config, *new_workers);
  const size_t slots = new_coder->slots();
  std::vector<std::unique_ptr<fixity::FrameHasher>> new_hashers(slots);
  for (auto& hasher : new_hashers) hasher = std::make_unique<fixity::FrameHasher>();
  std::vector<fixity::Digest> new_digests(slots);
  std::vector<double> new_convert_by_slot(slots);
  std::vector<double> new_hash_by_slot(slots);
  // Coders of a trained stream learn again from the same frames, and so
  // code as the first ones did.
  if (training_count > 0) {
    new_coder->train(training_sample.data(), training_count, static_cast<size_t>(training_stream_frames));
  }
  coder.reset();
  workers = std::move(new_workers);
  coder = std::move(new_coder);
  hashers.swap(new_hashers);
  digests.swap(new_digests);
  convert_by_slot.swap(new_convert_by_slot);
  hash_by_slot.swap(new_hash_by_slot);
  profile_so_far.threads = threads;
}

int64_t ArchiveWriter::write(const ArrayFrames& frames, const double* timecodes, int64_t count, BadSampleRule rule,
                             const InterruptCheck& interrupted) {
  if (timecodes) check_timecodes(timecodes, count);
  if (rule == BadSampleRule::whole_batch && count > 1) {
    const size_t frame_samples = static_cast<size_t>(frame_width) * static_cast<size_t>(frame_height);
    const int64_t bad = first_bad_frame(*workers, frames, count, frame_samples);
    if (bad >= 0) refuse_frame(bad);
  }
  if (training_pending && count > 0) train_on(frames, count);
  const int64_t batch_size = static_cast<int64_t>(coder->slots());
  try {
    for (int64_t first = 0; first < count; first += batch_size) {
      write_batch(frames, timecodes, first, static_cast<size_t>(std::min(count - first, batch_size)));
      if (interrupted && interrupted()) {
        flush();
        throw Error(ErrorKind::interrupted, "interrupted by user");
      }
    }
  } catch (...) {
    // The frames stored before the failure go to the file all the same;
    // should that fail too, the failure that stopped the call is the one
    // reported, and frames_in_file() stays where it was.
    try {
      flush();
    } catch (...) {
    }
    throw;
  }
  // Every frame this call counts is in the file before it returns.
  flush();
  return frame_count();
}

void ArchiveWriter::flush() {
  writer.flush();
  flushed_frames = frame_count();
}

// Frames first .. first + count - 1 of the call, converted, hashed for the
// manifest and coded at once, then stored in order. The frame is hashed
// where it lies, right after the conversion has left it in the cache. The
// frames before a failing one are stored, as one thread would have stored
// them before it came to the failing one.
void ArchiveWriter::write_batch(const ArrayFrames& frames, const double* timecodes, int64_t first, size_t count) {
  const size_t frame_samples = static_cast<size_t>(frame_width) * static_cast<size_t>(frame_height);
  const bool hashing = manifest != nullptr;
  const int64_t t0 = monotonic_ns();
  std::fill(convert_by_slot.begin(), convert_by_slot.end(), 0.0);
  std::fill(hash_by_slot.begin(), hash_by_slot.end(), 0.0);
  size_t coded = count;
  std::exception_ptr failure;
  std::vector<uint64_t> ambiguous_before(coder->slots());
  for (size_t slot = 0; slot < ambiguous_before.size(); ++slot) ambiguous_before[slot] = coder->ambiguous_slices(slot);
  try {
    coder->encode_batch(count, [&](size_t slot, uint16_t* frame) {
      const int64_t start = monotonic_ns();
      array_to_frame(frames, first + static_cast<int64_t>(slot), frame_width, frame_height, frame);
      const int64_t converted = monotonic_ns();
      convert_by_slot[slot] = seconds_between(start, converted);
      if (hashing) {
        digests[slot] = hashers[slot]->gray16le(frame, frame_samples);
        hash_by_slot[slot] = seconds_between(converted, monotonic_ns());
      }
    });
  } catch (...) {
    coded = coder->failed_frame();
    failure = std::current_exception();
  }
  const double converting = sum(convert_by_slot);
  const double hashing_seconds = sum(hash_by_slot);
  profile_so_far.convert_seconds += converting;
  profile_so_far.fixity_seconds += hashing_seconds;
  // With one thread the batch's time less conversion and hashing is the
  // coding; with more, the batch's wall time is all that can be told.
  profile_so_far.encode_seconds +=
      seconds_between(t0, monotonic_ns()) - (coder->slots() == 1 ? converting + hashing_seconds : 0.0);

  // A batch of one frame may be coded in runs of slices over every slot;
  // otherwise slot k coded frame k alone.
  bool any_ambiguous = false;
  for (size_t slot = 0; slot < ambiguous_before.size(); ++slot) {
    any_ambiguous |= coder->ambiguous_slices(slot) != ambiguous_before[slot];
  }
  for (size_t slot = 0; slot < coded; ++slot) {
    store_frame(timecodes, first + static_cast<int64_t>(slot), slot);
    const bool ambiguous = count == 1 ? any_ambiguous : coder->ambiguous_slices(slot) != ambiguous_before[slot];
    if (ambiguous) {
      if (profile_so_far.ambiguous_frames++ == 0) profile_so_far.first_ambiguous_frame = frame_count() - 1;
    }
  }
  if (failure) std::rethrow_exception(failure);
}

// Stores frame `k` of the call, coded in slot `slot`: its manifest line,
// then the frame in the file, then the count. The line goes in before the
// frame goes to the file, and is taken back when the file refuses the frame.
void ArchiveWriter::store_frame(const double* timecodes, int64_t k, size_t slot) {
  const int64_t t0 = monotonic_ns();
  if (manifest) {
    if (!data_set_written && writer.checksummed()) {
      fixity::FrameHasher hasher;
      manifest->add_comment(fixity::kDataSetLine + data_set.hex(hasher));
    }
    data_set_written = true;
    if (timecodes) {
      manifest->add_timed_digest(digests[slot], static_cast<int64_t>(timecodes[k]));
    } else {
      manifest->add_digest(frame_count(), digests[slot]);
    }
  }
  const int64_t t1 = monotonic_ns();
  profile_so_far.fixity_seconds += seconds_between(t0, t1);
  const std::vector<uint8_t>& packet = coder->packet(slot);
  try {
    if (timecodes) {
      writer.write_frame(packet.data(), packet.size(), true, static_cast<int64_t>(timecodes[k]));
    } else {
      writer.write_frame(packet.data(), packet.size(), true);
    }
  } catch (...) {
    if (manifest) manifest->retract_frame();
    throw;
  }
  if (manifest && writer.frames_at_own_times()) {
    if (!timecodes) times_chained = false;
    if (!times_hasher) times_hasher = std::make_unique<fixity::FrameHasher>();
    if (timecodes) times.add(static_cast<int64_t>(timecodes[k]), *times_hasher);
  }
  profile_so_far.mux_seconds += seconds_between(t1, monotonic_ns());
  profile_so_far.frames += 1;
}

void ArchiveWriter::close() {
  // Without frames the writer removes its file, and the manifest goes with
  // it.
  if (manifest && frame_count() == 0) manifest->discard();
  writer.close();
  if (manifest && times_hasher && times_chained) manifest->add_comment(fixity::kFrameTimesLine + times.hex());
  if (manifest) manifest->close();
}

}  // namespace kest::archive

// Archive sessions: one Matroska file of FFV1 frames being written from R.
//
// R holds a session as an external pointer to an ArchiveSession, tagged with
// the symbol `kest_archive_session` so that no other external pointer is
// taken for one. Exactly one of close, abort or the finalizer destroys the
// session and clears the pointer; afterwards the pointer stands for a closed
// session.
//
//     open ──► write* ──► close     finished file with cues (or no file when
//                                   no frame was written)
//                    └──► abort     the file as it stands: header and the
//                    └──► finalizer clusters so far, placeholders unpatched
//
// A session may keep a manifest of frame checksums beside its file (see
// fixity/framemd5.h), started by R_kest_ffv1_manifest before the first frame.
// Each frame is coded first; its line is then in the manifest, flushed,
// before the frame goes to the Matroska writer, and is taken back when the
// writer fails to store it: whenever the writing stops, the manifest covers every frame in
// the file. It may have lines more: for the frame that was being written,
// and for frames of the write call under way that were still in the
// writer's buffer (the file is flushed when a write call returns). The
// Matroska file is the same with or without a manifest.
//
// A session given more than one thread (R_kest_ffv1_threads) converts and
// codes the frames of a write call `threads` at a time on worker threads
// (ffv1/parallel_encoder.h), or the slices of a frame that comes alone; the
// manifest lines, the writer and the frame count then take the coded frames
// in order on R's thread, so the file, the manifest and what a failure
// leaves are those of one thread. The workers never call R: the frames are
// read from memory whose address R gave before the batch.
//
// Every routine does its C++ work inside kest::host::run_guarded and raises
// the R error only after every C++ object it made is gone.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <climits>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

#include "archive/samples.h"
#include "ffv1/encoder.h"
#include "ffv1/parallel_encoder.h"
#include "fixity/framemd5.h"
#include "host.h"
#include "mkv/writer.h"
#include "parallel/workers.h"

namespace {

const char kClosedSession[] = "FFV1 archive session is closed or invalid";

struct ArchiveSession {
  // threads - 1 workers (none for one thread, as at open), and a gray16
  // frame and its packet for each thread.
  std::unique_ptr<kest::parallel::Workers> workers;
  std::unique_ptr<kest::ffv1::ParallelEncoder> coder;
  kest::mkv::Writer writer;
  std::unique_ptr<kest::fixity::ManifestWriter> manifest;  // null: no frame checksums
  // For each slot: the digest of its frame (with a manifest), the hasher
  // that made it, and the seconds its conversion and hashing took, summed
  // after a batch.
  std::vector<kest::fixity::Digest> digests;
  std::vector<std::unique_ptr<kest::fixity::FrameHasher>> hashers;
  std::vector<double> convert_by_slot;
  std::vector<double> hash_by_slot;
  int32_t width;
  int32_t height;
  double fps;
  int64_t frame_count = 0;       // frames the writer has stored
  bool profile = false;          // print the timing report at close
  double convert_seconds = 0.0;  // R frames to gray16 frames (over all threads)
  double encode_seconds = 0.0;   // Encoder::encode_frame (with threads: the batches, convert included)
  double mux_seconds = 0.0;      // Writer::write_frame
  double fixity_seconds = 0.0;   // frames hashed (over all threads) and their lines written
  kest::host::WrittenFile written;  // the file's lock: keeps other writers off it

  ArchiveSession(const kest::ffv1::Config& config, double fps)
      : width(config.width), height(config.height), fps(fps) {
    use_threads(config, 1);
  }
  ArchiveSession(const ArchiveSession&) = delete;
  ArchiveSession& operator=(const ArchiveSession&) = delete;

  // Codes from now on with `threads` threads. The new workers and buffers
  // are made before the old ones go, so a failure leaves the session as it
  // was.
  void use_threads(const kest::ffv1::Config& config, int threads) {
    auto new_workers = std::make_unique<kest::parallel::Workers>(threads);
    auto new_coder = std::make_unique<kest::ffv1::ParallelEncoder>(config, *new_workers);
    const size_t slots = new_coder->slots();
    std::vector<std::unique_ptr<kest::fixity::FrameHasher>> new_hashers(slots);
    for (auto& hasher : new_hashers) hasher = std::make_unique<kest::fixity::FrameHasher>();
    std::vector<kest::fixity::Digest> new_digests(slots);
    std::vector<double> new_convert_by_slot(slots);
    std::vector<double> new_hash_by_slot(slots);
    coder.reset();
    workers = std::move(new_workers);
    coder = std::move(new_coder);
    hashers.swap(new_hashers);
    digests.swap(new_digests);
    convert_by_slot.swap(new_convert_by_slot);
    hash_by_slot.swap(new_hash_by_slot);
  }
};

// The tag that marks an external pointer as one of our sessions.
SEXP session_tag() {
  static SEXP tag = Rf_install("kest_archive_session");
  return tag;
}

bool is_session_pointer(SEXP value) {
  return TYPEOF(value) == EXTPTRSXP && R_ExternalPtrTag(value) == session_tag();
}

// The live session behind `value`, or null for a closed session or anything
// that is not a session.
ArchiveSession* session_of(SEXP value) {
  if (!is_session_pointer(value)) return nullptr;
  return static_cast<ArchiveSession*>(R_ExternalPtrAddr(value));
}

// Destroys the session (the writer's destructor closes the file without
// finishing it) and clears the pointer.
void end_session(SEXP pointer) {
  delete static_cast<ArchiveSession*>(R_ExternalPtrAddr(pointer));
  R_ClearExternalPtr(pointer);
}

void session_finalizer(SEXP pointer) {
  if (R_ExternalPtrAddr(pointer) != nullptr) {
    end_session(pointer);
  } else {
    R_ClearExternalPtr(pointer);
  }
}

// Any set, non-empty value other than "0" turns the timing report on.
bool profile_requested() {
  const char* value = std::getenv("KEST_FFV1_PROFILE");
  return value != nullptr && value[0] != '\0' && std::strcmp(value, "0") != 0;
}

int64_t monotonic_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double seconds_between(int64_t start_ns, int64_t end_ns) {
  return static_cast<double>(end_ns - start_ns) / 1e9;
}


// Stores frame `k` of the write call, coded in slot `slot`: its manifest
// line, then the frame in the file, then the count. The line goes in before
// the frame goes to the file, and is taken back when the file refuses the
// frame.
void store_frame(ArchiveSession& session, const double* timecodes, int64_t k, size_t slot) {
  const int64_t t0 = monotonic_ns();
  if (session.manifest) session.manifest->add_digest(session.frame_count, session.digests[slot]);
  const int64_t t1 = monotonic_ns();
  session.fixity_seconds += seconds_between(t0, t1);
  const std::vector<uint8_t>& packet = session.coder->packet(slot);
  try {
    if (timecodes) {
      session.writer.write_frame(packet.data(), packet.size(), true, static_cast<int64_t>(timecodes[k]));
    } else {
      session.writer.write_frame(packet.data(), packet.size(), true);
    }
  } catch (...) {
    if (session.manifest) session.manifest->retract_frame();
    throw;
  }
  session.mux_seconds += seconds_between(t1, monotonic_ns());
  session.frame_count += 1;
}

// Encodes and stores `count` frames of `source`, as one write call does:
// every frame that passes is in the file and counted; a failing frame stops
// the call after the frames before it; an interrupt stops it after the
// frames of the batch in progress; the file is flushed before the call
// returns. A batch is as many frames as the session has threads (one frame
// for one thread), converted, hashed for the manifest and coded at once,
// then stored in order. The frame is hashed where it lies, right after the
// conversion has left it in the cache.
void write_batch(ArchiveSession& session, const kest::archive::ArrayFrames& source, const double* timecodes,
                 int64_t count) {
  const int64_t batch_size = static_cast<int64_t>(session.coder->slots());
  const size_t frame_samples = static_cast<size_t>(session.width) * static_cast<size_t>(session.height);
  for (int64_t first = 0; first < count; first += batch_size) {
    const size_t frames = static_cast<size_t>(count - first < batch_size ? count - first : batch_size);
    const int64_t t0 = monotonic_ns();
    std::fill(session.convert_by_slot.begin(), session.convert_by_slot.end(), 0.0);
    std::fill(session.hash_by_slot.begin(), session.hash_by_slot.end(), 0.0);
    const bool hashing = session.manifest != nullptr;
    size_t coded = frames;
    std::exception_ptr failure;
    try {
      session.coder->encode_batch(frames, [&](size_t slot, uint16_t* frame) {
        const int64_t start = monotonic_ns();
        kest::archive::array_to_frame(source, first + static_cast<int64_t>(slot), session.width, session.height, frame);
        const int64_t converted = monotonic_ns();
        session.convert_by_slot[slot] = seconds_between(start, converted);
        if (hashing) {
          session.digests[slot] = session.hashers[slot]->gray16le(frame, frame_samples);
          session.hash_by_slot[slot] = seconds_between(converted, monotonic_ns());
        }
      });
    } catch (...) {
      // The frames before the failing one are stored, as one thread would
      // have stored them before it came to the failing one.
      coded = session.coder->failed_frame();
      failure = std::current_exception();
    }
    double converting = 0.0;
    for (double seconds : session.convert_by_slot) converting += seconds;
    double hashing_seconds = 0.0;
    for (double seconds : session.hash_by_slot) hashing_seconds += seconds;
    session.convert_seconds += converting;
    session.fixity_seconds += hashing_seconds;
    session.encode_seconds +=
        seconds_between(t0, monotonic_ns()) - (batch_size == 1 ? converting + hashing_seconds : 0.0);

    for (size_t slot = 0; slot < coded; ++slot) store_frame(session, timecodes, first + static_cast<int64_t>(slot), slot);
    if (failure) std::rethrow_exception(failure);

    if (kest::host::interrupt_pending()) {
      session.writer.flush();
      throw kest::Error(kest::ErrorKind::interrupted, "interrupted by user");
    }
  }
  // Every frame this call counts is in the file before it returns.
  session.writer.flush();
}

}  // namespace

extern "C" {

SEXP R_kest_ffv1_open(SEXP path_sexp, SEXP width_sexp, SEXP height_sexp, SEXP fps_sexp,
                      SEXP slices_sexp, SEXP context_model_sexp, SEXP attachment_name_sexp,
                      SEXP attachment_mime_sexp, SEXP attachment_data_sexp, SEXP backend_sexp) {
  // Every argument is checked before anything is allocated or created; no
  // C++ object that owns memory is alive while these checks may raise.
  using kest::host::StringUse;
  const char* path = kest::host::path_argument(path_sexp, true);
  const char* backend =
      kest::host::string_argument(backend_sexp, StringUse::text, "`backend` must be a character string (not NA)");
  if (std::strcmp(backend, "vulkan") == 0) {
    kest::host::raise_error(kest::ErrorKind::unsupported,
                            "KEST was built without the FFV1 GPU path (needs Vulkan and glslc)");
  }
  if (std::strcmp(backend, "cpu") != 0) kest::host::raise_argument_error("backend must be \"cpu\" or \"vulkan\"");
  if (TYPEOF(slices_sexp) != INTSXP || XLENGTH(slices_sexp) < 2) {
    kest::host::raise_argument_error("`slices` must be an integer vector c(across, down) of at least two elements");
  }
  const bool with_attachment = Rf_length(attachment_name_sexp) > 0;
  const char* attachment_name = nullptr;
  const char* attachment_mime = nullptr;
  if (with_attachment) {
    // Names and MIME types are stored in the file as UTF-8.
    attachment_name = kest::host::string_argument(
        attachment_name_sexp, StringUse::text,
        "`attachment_name` must be a character string, or empty for no attachment");
    attachment_mime = kest::host::string_argument(
        attachment_mime_sexp, StringUse::text,
        "`attachment_mime` must be a character string (not NA) when an attachment is given");
    if (TYPEOF(attachment_data_sexp) != RAWSXP) {
      kest::host::raise_argument_error("`attachment_data` must be a raw vector when an attachment is given");
    }
  }

  kest::ffv1::Config config;
  config.width = Rf_asInteger(width_sexp);
  config.height = Rf_asInteger(height_sexp);
  config.num_h_slices = INTEGER(slices_sexp)[0];
  config.num_v_slices = INTEGER(slices_sexp)[1];
  config.context_model = Rf_asInteger(context_model_sexp);
  config.coder_type = 2;
  const double fps = Rf_asReal(fps_sexp);

  // The pointer is made first, so that no R allocation can fail once the
  // session exists; it stands for a closed session until the open succeeds.
  SEXP pointer = PROTECT(R_MakeExternalPtr(nullptr, session_tag(), R_NilValue));
  R_RegisterCFinalizerEx(pointer, session_finalizer, TRUE);

  ArchiveSession* session = nullptr;
  kest::host::ErrorText failure;
  const bool opened = kest::host::run_guarded(
      [&] {
        kest::mkv::Attachment attachment;
        if (with_attachment) {
          attachment.name = attachment_name;
          attachment.mime_type = attachment_mime;
          const uint8_t* data = RAW(attachment_data_sexp);
          attachment.data.assign(data, data + XLENGTH(attachment_data_sexp));
        }
        // The encoder checks the configuration and the frame buffers are
        // allocated before the writer creates the file, so a bad frame size
        // or slice grid, or frames too large for memory, leave no file
        // behind.
        auto building = std::make_unique<ArchiveSession>(config, fps);
        building->profile = profile_requested();
        kest::mkv::TrackInfo track;
        track.width = config.width;
        track.height = config.height;
        track.fps = fps;
        track.codec_id = "V_MS/VFW/FOURCC";
        track.codec_private = kest::mkv::vfw_codec_private("FFV1", config.width, config.height, 24,
                                                           building->coder->extradata());
        // An existing file is locked before the writer truncates it, a new
        // one as soon as the writer has made it.
        building->written.take(path);
        building->writer.open(path, track);
        building->written.take(path);
        if (with_attachment) building->writer.add_attachment(attachment);
        session = building.release();
      },
      failure);
  UNPROTECT(1);
  if (!opened) kest::host::raise_error(failure);
  R_SetExternalPtrAddr(pointer, session);
  return pointer;
}

SEXP R_kest_ffv1_write(SEXP session_sexp, SEXP frames) {
  ArchiveSession* session = session_of(session_sexp);
  if (session == nullptr) kest::host::raise_argument_error(kClosedSession);

  const int32_t width = session->width;
  const int32_t height = session->height;
  const int64_t frame_bytes = 2 * static_cast<int64_t>(width) * height;
  const bool raw = TYPEOF(frames) == RAWSXP;
  int64_t frame_total = 0;
  if (raw) {
    const int64_t length = XLENGTH(frames);
    if (length % frame_bytes != 0) {
      char message[160];
      std::snprintf(message, sizeof message,
                    "raw frames: %.0f bytes is not a multiple of the frame size %.0f (gray16le %dx%d)",
                    static_cast<double>(length), static_cast<double>(frame_bytes), width, height);
      kest::host::raise_argument_error(message);
    }
    frame_total = length / frame_bytes;
  } else {
    SEXP dim = Rf_getAttrib(frames, R_DimSymbol);
    if (TYPEOF(frames) != INTSXP || Rf_length(dim) != 3) {
      kest::host::raise_argument_error(
          "frames must be an integer array [height, width, n] or a raw vector of gray16le frames");
    }
    const int* dims = INTEGER(dim);
    if (dims[1] != width || dims[0] != height) {
      char message[160];
      std::snprintf(message, sizeof message, "frame size %dx%d does not match session %dx%d", dims[1], dims[0],
                    width, height);
      kest::host::raise_argument_error(message);
    }
    frame_total = dims[2];
  }
  kest::archive::ArrayFrames source;
  if (raw) {
    source.raw = RAW(frames);
  } else {
    // The dims must not promise more samples than the vector holds (an
    // array made by hand or by unserialize() may).
    if (static_cast<double>(XLENGTH(frames)) != static_cast<double>(frame_total) * width * height) {
      kest::host::raise_argument_error("frames: the array holds fewer or more samples than its dim says");
    }
    source.integers = INTEGER(frames);
  }

  kest::host::ErrorText failure;
  const bool written = kest::host::run_guarded([&] { write_batch(*session, source, nullptr, frame_total); }, failure);
  if (!written) kest::host::raise_error(failure);
  return Rf_ScalarReal(static_cast<double>(session->frame_count));
}

// R_kest_ffv1_write_range(session, frames, first, count, offset): writes
// frames first + 1 .. first + count of an integer or double array whose
// first two dimensions are the session's [height, width] (any further
// dimensions follow frame after frame), adding `offset` (0, or 32768 for
// signed samples) to every sample. The array is read in place: no part of
// it is copied or converted in R. Returns the frame count, as a write does.
//
// R_kest_ffv1_write_timed(session, frames, first, count, offset, timecodes)
// is the same with each frame at its own timecode: `timecodes` is a double
// vector of `count` whole numbers of milliseconds, 0 to the largest
// timecode a file holds, not decreasing (the writer refuses a timecode
// before the previous frame's; the frames before it are written).
SEXP R_kest_ffv1_write_timed(SEXP session_sexp, SEXP frames, SEXP first_sexp, SEXP count_sexp, SEXP offset_sexp,
                             SEXP timecodes_sexp) {
  ArchiveSession* session = session_of(session_sexp);
  if (session == nullptr) kest::host::raise_argument_error(kClosedSession);
  if (TYPEOF(frames) != INTSXP && TYPEOF(frames) != REALSXP) {
    kest::host::raise_argument_error("frames must be an integer or double array [height, width, ...]");
  }
  SEXP dim = Rf_getAttrib(frames, R_DimSymbol);
  if (Rf_length(dim) < 2) kest::host::raise_argument_error("frames must be an integer or double array [height, width, ...]");
  const int* dims = INTEGER(dim);
  if (dims[1] != session->width || dims[0] != session->height) {
    char message[160];
    std::snprintf(message, sizeof message, "frame size %dx%d does not match session %dx%d", dims[1], dims[0],
                  session->width, session->height);
    kest::host::raise_argument_error(message);
  }
  const double first = Rf_asReal(first_sexp);
  const double count = Rf_asReal(count_sexp);
  const int offset = Rf_asInteger(offset_sexp);
  const double frame_samples = static_cast<double>(session->width) * session->height;
  const double available = static_cast<double>(XLENGTH(frames)) / frame_samples;
  if (!(first >= 0) || !(count >= 0) || first != std::floor(first) || count != std::floor(count) ||
      first + count > available) {
    kest::host::raise_argument_error("frames: `first` and `count` must select whole frames of the array");
  }
  if (offset != 0 && offset != 32768) kest::host::raise_argument_error("`offset` must be 0 or 32768");
  kest::archive::ArrayFrames source;
  if (TYPEOF(frames) == INTSXP) {
    source.integers = INTEGER(frames);
  } else {
    source.doubles = REAL(frames);
  }
  source.first = static_cast<int64_t>(first);
  source.offset = static_cast<uint32_t>(offset);
  const double* timecodes = nullptr;  // each frame's timecode in ms; null: the rate's
  if (timecodes_sexp != R_NilValue) {
    if (TYPEOF(timecodes_sexp) != REALSXP || static_cast<double>(XLENGTH(timecodes_sexp)) != count) {
      kest::host::raise_argument_error("`timecodes` must be a double vector with one timecode for each frame");
    }
    timecodes = REAL(timecodes_sexp);
    for (R_xlen_t k = 0; k < XLENGTH(timecodes_sexp); ++k) {
      if (!(timecodes[k] >= 0 && timecodes[k] <= static_cast<double>(kest::mkv::kMaxTimecode)) ||
          timecodes[k] != std::floor(timecodes[k])) {
        kest::host::raise_argument_error("`timecodes` must be whole numbers of milliseconds from 0 on");
      }
    }
  }

  kest::host::ErrorText failure;
  const bool written = kest::host::run_guarded(
      [&] {
        // A batch with a sample that does not fit writes nothing: every
        // sample is checked first, in one pass over the array where it lies.
        // A single frame needs no such pass: its conversion finds the sample
        // before anything is written, and names the same frame.
        if (count > 1) {
          const int64_t bad = kest::archive::first_bad_frame(*session->workers, source, static_cast<int64_t>(count),
                                              static_cast<size_t>(frame_samples));
          if (bad >= 0) kest::archive::refuse_frame(bad);
        }
        write_batch(*session, source, timecodes, static_cast<int64_t>(count));
      },
      failure);
  if (!written) kest::host::raise_error(failure);
  return Rf_ScalarReal(static_cast<double>(session->frame_count));
}

SEXP R_kest_ffv1_write_range(SEXP session_sexp, SEXP frames, SEXP first_sexp, SEXP count_sexp, SEXP offset_sexp) {
  return R_kest_ffv1_write_timed(session_sexp, frames, first_sexp, count_sexp, offset_sexp, R_NilValue);
}

// R_kest_ffv1_manifest(session, path, software): starts the manifest of
// frame checksums at `path` (created, or emptied), its header naming
// `software`, for a session that has written no frame yet.
SEXP R_kest_ffv1_manifest(SEXP session_sexp, SEXP path_sexp, SEXP software_sexp) {
  ArchiveSession* session = session_of(session_sexp);
  if (session == nullptr) kest::host::raise_argument_error(kClosedSession);
  using kest::host::StringUse;
  const char* path = kest::host::path_argument(path_sexp);
  const char* software = kest::host::string_argument(software_sexp, StringUse::text,
                                                     "`software` must be a character string (not NA)");
  if (session->manifest) kest::host::raise_argument_error("the session keeps a manifest already");
  if (session->frame_count > 0) {
    kest::host::raise_argument_error("a manifest must be started before the session's first frame");
  }
  kest::host::ErrorText failure;
  const bool started = kest::host::run_guarded(
      [&] {
        kest::fixity::StreamInfo stream;
        stream.width = session->width;
        stream.height = session->height;
        stream.fps = session->fps;
        stream.software = software;
        auto manifest = std::make_unique<kest::fixity::ManifestWriter>();
        manifest->open(path, stream);
        session->manifest = std::move(manifest);
      },
      failure);
  if (!started) kest::host::raise_error(failure);
  return R_NilValue;
}

// R_kest_sample_bounds(samples, threads): the smallest and largest of an
// integer or double vector, NA and NaN left out, as range(samples, na.rm =
// TRUE) gives them (integers for an integer vector; infinities count), or a
// vector of length 0 when nothing is left. The vector is read where it lies,
// in `threads` parts at once (one part for fewer than a million samples).
SEXP R_kest_sample_bounds(SEXP samples, SEXP threads_sexp) {
  if (TYPEOF(samples) != INTSXP && TYPEOF(samples) != REALSXP) {
    kest::host::raise_argument_error("`samples` must be an integer or double vector");
  }
  const int threads = kest::host::threads_argument(threads_sexp);
  const bool integers = TYPEOF(samples) == INTSXP;
  const size_t length = static_cast<size_t>(XLENGTH(samples));
  const int parts = length < (size_t{1} << 20) ? 1 : threads;
  kest::archive::SampleBounds all;
  kest::host::ErrorText failure;
  const bool read = kest::host::run_guarded(
      [&] {
        kest::parallel::Workers workers(parts);
        all = integers ? kest::archive::sample_bounds(workers, INTEGER(samples), length)
                       : kest::archive::sample_bounds(workers, REAL(samples), length);
      },
      failure);
  if (!read) kest::host::raise_error(failure);
  SEXP result = PROTECT(Rf_allocVector(integers ? INTSXP : REALSXP, all.found ? 2 : 0));
  if (all.found && integers) {
    INTEGER(result)[0] = static_cast<int>(all.lowest);
    INTEGER(result)[1] = static_cast<int>(all.highest);
  } else if (all.found) {
    REAL(result)[0] = all.lowest;
    REAL(result)[1] = all.highest;
  }
  UNPROTECT(1);
  return result;
}

// R_kest_ffv1_threads(session, threads): the session codes the frames of
// its next write calls with `threads` threads (1 to 256; a session opens
// with one). The file is the same whatever the number.
SEXP R_kest_ffv1_threads(SEXP session_sexp, SEXP threads_sexp) {
  ArchiveSession* session = session_of(session_sexp);
  if (session == nullptr) kest::host::raise_argument_error(kClosedSession);
  const int threads = kest::host::threads_argument(threads_sexp);
  if (threads == session->workers->threads()) return R_NilValue;
  kest::host::ErrorText failure;
  const bool changed = kest::host::run_guarded(
      [&] { session->use_threads(session->coder->configuration(), threads); }, failure);
  if (!changed) kest::host::raise_error(failure);
  return R_NilValue;
}

// R_kest_file_busy(path): TRUE when an open archive session is writing the
// file at `path` (under any name), so that kest_save() does not rename a
// finished archive over it.
SEXP R_kest_file_busy(SEXP path_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  return Rf_ScalarLogical(kest::host::file_being_written(path) ? TRUE : FALSE);
}

SEXP R_kest_ffv1_close(SEXP session_sexp) {
  ArchiveSession* session = session_of(session_sexp);
  if (session == nullptr) kest::host::raise_argument_error(kClosedSession);

  const double frames = static_cast<double>(session->frame_count);
  kest::host::ErrorText failure;
  const bool closed = kest::host::run_guarded(
      [&] {
        // Without frames the writer removes its file, and the manifest goes
        // with it.
        if (session->manifest && session->frame_count == 0) session->manifest->discard();
        session->writer.close();
        if (session->manifest) session->manifest->close();
      },
      failure);
  if (session->profile) {
    const int threads = session->workers->threads();
    if (threads == 1) {
      REprintf("KEST FFV1 profile: %.0f frames\n", frames);
    } else {
      REprintf("KEST FFV1 profile: %.0f frames, %d threads\n", frames, threads);
    }
    REprintf("  convert  %8.3f s%s\n", session->convert_seconds, threads == 1 ? "" : " (over all threads)");
    REprintf("  encode   %8.3f s%s\n", session->encode_seconds,
             threads == 1 ? "" : " (convert and hashing included)");
    REprintf("  mux      %8.3f s\n", session->mux_seconds);
    if (session->manifest) REprintf("  fixity   %8.3f s\n", session->fixity_seconds);
  }
  end_session(session_sexp);
  if (!closed) kest::host::raise_error(failure);
  return Rf_ScalarReal(frames);
}

SEXP R_kest_ffv1_abort(SEXP session_sexp) {
  if (session_of(session_sexp) != nullptr) end_session(session_sexp);
  return R_NilValue;
}

// R_kest_ffv1_header(session, attachment_names, attachment_mimes,
// attachment_data, tag_names, tag_values, tag_parents, date_utc): what the
// stream header holds beside the track, given before the first frame.
// Attached files (character vectors of names and MIME types and a list of
// raw vectors, one each) are added after any given at open; tags, when
// `tag_names` is not NULL, replace those set before: tag k is named
// tag_names[k] with the value tag_values[k], and is nested in tag
// tag_parents[k] (1-based, an earlier tag) or stands at the top (0);
// `date_utc`, when not NA, is Info's DateUTC in nanoseconds since
// 2001-01-01T00:00:00 UTC. After the first frame the writer refuses
// ("MKV writer: attachments must precede frames", ...).
SEXP R_kest_ffv1_header(SEXP session_sexp, SEXP attachment_names, SEXP attachment_mimes, SEXP attachment_data,
                        SEXP tag_names, SEXP tag_values, SEXP tag_parents, SEXP date_utc_sexp) {
  ArchiveSession* session = session_of(session_sexp);
  if (session == nullptr) kest::host::raise_argument_error(kClosedSession);
  if (TYPEOF(attachment_names) != STRSXP || TYPEOF(attachment_mimes) != STRSXP || TYPEOF(attachment_data) != VECSXP ||
      XLENGTH(attachment_names) != XLENGTH(attachment_data) || XLENGTH(attachment_mimes) != XLENGTH(attachment_data)) {
    kest::host::raise_argument_error("attachments must be given as names, MIME types and a list of raw vectors");
  }
  const R_xlen_t attachment_count = XLENGTH(attachment_data);
  for (R_xlen_t i = 0; i < attachment_count; ++i) {
    if (TYPEOF(VECTOR_ELT(attachment_data, i)) != RAWSXP || STRING_ELT(attachment_names, i) == NA_STRING ||
        STRING_ELT(attachment_mimes, i) == NA_STRING) {
      kest::host::raise_argument_error("attachments must be given as names, MIME types and a list of raw vectors");
    }
  }
  const bool with_tags = tag_names != R_NilValue;
  if (with_tags && (TYPEOF(tag_names) != STRSXP || TYPEOF(tag_values) != STRSXP || TYPEOF(tag_parents) != INTSXP ||
                    XLENGTH(tag_values) != XLENGTH(tag_names) || XLENGTH(tag_parents) != XLENGTH(tag_names))) {
    kest::host::raise_argument_error("tags must be given as names, values and parents of equal length");
  }
  const R_xlen_t tag_count = with_tags ? XLENGTH(tag_names) : 0;
  if (with_tags) {
    for (R_xlen_t k = 0; k < tag_count; ++k) {
      const int parent = INTEGER(tag_parents)[k];
      if (STRING_ELT(tag_names, k) == NA_STRING || STRING_ELT(tag_values, k) == NA_STRING || parent == NA_INTEGER ||
          parent < 0 || parent > k) {
        kest::host::raise_argument_error("a tag's name and value must be strings, and its parent an earlier tag or 0");
      }
    }
  }
  const double date_utc = TYPEOF(date_utc_sexp) == REALSXP && XLENGTH(date_utc_sexp) == 1 ? REAL(date_utc_sexp)[0] : NAN;
  // 2^63 is a double exactly; nanoseconds below it fit a signed 64-bit count.
  if (!ISNA(date_utc) && !(std::fabs(date_utc) < 9223372036854775808.0)) {
    kest::host::raise_argument_error("`date_utc` must be NA or nanoseconds that fit a signed 64-bit count");
  }

  // Names and values go to the file as UTF-8: translated before any C++
  // object exists, while R may still raise an error, into R_alloc'd memory
  // that such an error does not leak.
  const char** texts =
      reinterpret_cast<const char**>(R_alloc(static_cast<size_t>(2 * (attachment_count + tag_count)) + 1, sizeof(char*)));
  for (R_xlen_t i = 0; i < attachment_count; ++i) {
    texts[static_cast<size_t>(2 * i)] = Rf_translateCharUTF8(STRING_ELT(attachment_names, i));
    texts[static_cast<size_t>(2 * i + 1)] = Rf_translateCharUTF8(STRING_ELT(attachment_mimes, i));
  }
  const size_t tag_texts = static_cast<size_t>(2 * attachment_count);
  for (R_xlen_t k = 0; k < tag_count; ++k) {
    texts[tag_texts + static_cast<size_t>(2 * k)] = Rf_translateCharUTF8(STRING_ELT(tag_names, k));
    texts[tag_texts + static_cast<size_t>(2 * k + 1)] = Rf_translateCharUTF8(STRING_ELT(tag_values, k));
  }

  kest::host::ErrorText failure;
  const bool given = kest::host::run_guarded(
      [&] {
        for (R_xlen_t i = 0; i < attachment_count; ++i) {
          kest::mkv::Attachment attachment;
          attachment.name = texts[static_cast<size_t>(2 * i)];
          attachment.mime_type = texts[static_cast<size_t>(2 * i + 1)];
          SEXP data = VECTOR_ELT(attachment_data, i);
          attachment.data.assign(RAW(data), RAW(data) + XLENGTH(data));
          session->writer.add_attachment(attachment);
        }
        if (with_tags) {
          // Each tag's children, then the tree from the top down.
          std::vector<std::vector<size_t>> children(static_cast<size_t>(tag_count) + 1);
          for (R_xlen_t k = 0; k < tag_count; ++k)
            children[static_cast<size_t>(INTEGER(tag_parents)[k])].push_back(static_cast<size_t>(k) + 1);
          const auto build = [&](auto&& self, size_t parent, std::vector<kest::mkv::SimpleTag>& into) -> void {
            for (size_t child : children[parent]) {
              kest::mkv::SimpleTag tag;
              tag.name = texts[tag_texts + 2 * (child - 1)];
              tag.value = texts[tag_texts + 2 * (child - 1) + 1];
              self(self, child, tag.children);
              into.push_back(std::move(tag));
            }
          };
          std::vector<kest::mkv::SimpleTag> tags;
          build(build, 0, tags);
          session->writer.set_tags(tags);
        }
        if (!ISNA(date_utc)) session->writer.set_date_utc(static_cast<int64_t>(std::llround(date_utc)));
      },
      failure);
  if (!given) kest::host::raise_error(failure);
  return R_NilValue;
}

}  // extern "C"

// Reading archives back: what a file holds (info), its frames (read), its
// attached files (attachment) and a check of every frame's slices (verify),
// which can also decode every frame and compare its MD5 with a manifest of
// frame checksums (fixity/framemd5.h).
//
// Every routine keeps its C++ objects (the open file, the archive's layout,
// the decoder) in one ReadJob owned by an external pointer with a finalizer.
// R may then allocate the result while the job lives: should the allocation
// fail, R's error skips this function's frames but the job is still freed,
// by the finalizer. R errors are raised only once the job is gone.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>
#include <R_ext/Utils.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "archive/samples.h"
#include "ffv1/decoder.h"
#include "ffv1/frame_lanes.h"
#include "fixity/framemd5.h"
#include "host.h"
#include "mkv/frame_audit.h"
#include "mkv/frame_source.h"
#include "mkv/reader.h"
#include "mkv/repair.h"
#include "parallel/workers.h"

namespace {

// What kest_verify() finds in one frame.
struct FrameVerdict {
  std::string problem;      // what is wrong, "" for nothing: its coded bytes are in its lane
  bool unreadable = false;  // they could not be read (`problem` says why)
  bool hashed = false;      // it was decoded, and its MD5 is `md5`
  std::string md5;
};

struct ReadJob {
  kest::mkv::FileReader file;
  kest::mkv::FrameSource source;  // the frames by number
  const kest::mkv::Archive& archive;
  bool as_found = false;          // frames are numbered as the scan found them (reading all)
  std::unique_ptr<kest::ffv1::Decoder> decoder;
  std::string record_problem;     // why the decoder could not be made, if it could not
  std::vector<uint8_t> packet;    // one coded frame; reused
  std::vector<uint16_t> samples;  // one decoded frame, row-major; reused
  std::vector<std::string> notes;  // what info says of the file beside its fields

  // Opens the file and reads its layout. With `through_cues`, a finished
  // archive whose Cues place every frame exactly is not scanned: its frames
  // are found one Cluster at a time.
  ReadJob(const char* path, bool through_cues)
      : file(path), source(file, through_cues), archive(source.archive()) {}

  int64_t frame_count() const { return source.frame_count(); }
  bool last_frame_cut() const { return source.last_frame_cut(); }
  int64_t frames_listed() const { return source.frames_listed(); }
  // Where frame `index` (0-based) lies.
  kest::mkv::BlockInfo frame(size_t index) { return source.frame(static_cast<int64_t>(index), as_found); }
  // What the scan found against what the file promises (the job scans).
  const kest::mkv::FrameAudit& audit() {
    source.scan();
    return *source.audit();
  }

  // What is worth saying about the file as a whole: where it ends early,
  // whether it was finished.
  void note_findings() {
    const kest::mkv::ArchiveLayout& layout = archive.layout;
    if (last_frame_cut()) {
      const kest::mkv::BlockInfo& cut = archive.frames.back();
      notes.push_back("the file ends inside frame " + std::to_string(archive.frames.size()) + " (" +
                      std::to_string(cut.frame_size) + " of its " + std::to_string(cut.declared_size) +
                      " bytes are there); the " + std::to_string(frame_count()) +
                      " frames before it are whole and counted");
    }
    for (const std::string& finding : audit().findings()) notes.push_back(finding);
    if (layout.segment_open_ended) {
      notes.push_back("the archive was never finished (it has no final sizes and no Cues); "
                      "kest_repair() finishes it");
    }
  }

  // The decoder for the track's configuration record; false, with the
  // reason in `record_problem`, when the record is damaged. A stream KEST
  // does not decode throws (kind unsupported): a track without a record
  // (FFV1 versions 0 and 1) is named by the version its first frame gives.
  bool make_decoder() {
    const kest::mkv::VideoTrack& video = archive.video;
    if (video.ffv1_record.empty()) {
      bool first_frame = false;
      if (frame_count() > 0) {
        try {
          load_frame(0);
          first_frame = true;
        } catch (const std::runtime_error&) {
          // A first frame that cannot be read names no version.
        }
      }
      throw kest::ffv1::missing_record_error(first_frame ? packet.data() : nullptr, first_frame ? packet.size() : 0);
    }
    try {
      decoder = std::make_unique<kest::ffv1::Decoder>(video.ffv1_record.data(), video.ffv1_record.size(),
                                                      video.width, video.height);
      return true;
    } catch (const kest::Error& e) {
      if (e.kind() != kest::ErrorKind::damaged) throw;
      record_problem = e.what();
      return false;
    }
  }

  // Where decoding must start to give frame `index` of a stream whose frames
  // may go on from the frame before: at the nearest frame at or before it
  // that is a keyframe by its own keyframe bit (its first two bytes; the
  // container's keyframe flag may say otherwise), or right after `decoded`,
  // the frame the decoder finished last, when that comes first.
  int64_t decoding_start(int64_t index, int64_t decoded) {
    for (int64_t i = index; i > 0; --i) {
      if (i == decoded + 1) return i;
      const kest::mkv::BlockInfo block = frame(static_cast<size_t>(i));
      uint8_t first_bytes[2];
      const uint64_t got = file.read_at(block.frame_position, first_bytes, block.frame_size < 2 ? block.frame_size : 2);
      if (kest::ffv1::keyframe_bit(first_bytes, got)) return i;
    }
    return 0;
  }

  // The coded bytes of frame `index` (0-based) into `packet`.
  void load_frame(size_t index) { load_frame(index, packet); }
  void load_frame(size_t index, std::vector<uint8_t>& into) {
    const kest::mkv::BlockInfo block = frame(index);
    if (block.truncated) {
      throw kest::Error(kest::ErrorKind::damaged,
                        "frame " + std::to_string(index + 1) + " is cut short: the file ends after " +
                               std::to_string(block.frame_size) + " of its " +
                               std::to_string(block.declared_size) + " bytes");
    }
    into.resize(block.frame_size);
    file.read_exact(block.frame_position, into.data(), block.frame_size, "a frame");
  }

  // Worker threads and their lanes (a decoder of the track and buffers
  // each), for a call with more than one thread; none start for one.
  std::unique_ptr<kest::parallel::Workers> workers;
  std::unique_ptr<kest::ffv1::FrameLanes> lanes;
  // kest_verify(): what it finds in each frame of a batch, and a hasher of
  // MD5s for each lane.
  std::vector<FrameVerdict> verdicts;
  std::vector<std::unique_ptr<kest::fixity::FrameHasher>> hashers;
  void start_workers(int threads) {
    workers = std::make_unique<kest::parallel::Workers>(threads);
    const std::vector<uint8_t>& record = archive.video.ffv1_record;
    lanes = std::make_unique<kest::ffv1::FrameLanes>(*workers, record.data(), decoder ? record.size() : 0,
                                                     archive.video.width, archive.video.height);
  }
};

using JobOwner = kest::host::Owner<ReadJob>;

ReadJob* job_of(SEXP holder) { return JobOwner::get(holder); }

// Opens the file and reads its layout into a job owned by `holder`.
void start_job(SEXP holder, const char* path, bool through_cues = false) {
  JobOwner::adopt(holder, std::make_unique<ReadJob>(path, through_cues));
}


// Ends the job and raises the R error for `failure`, naming the file.
[[noreturn]] void fail_job(SEXP holder, const char* path, const kest::host::ErrorText& failure) {
  JobOwner::release(holder);
  char message[sizeof failure.text + 256];
  std::snprintf(message, sizeof message, "cannot read \"%s\": %s", path, failure.text);
  kest::host::raise_error(failure.kind, message);
}

SEXP named_list(const char** names, int count) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP list_names = PROTECT(Rf_allocVector(STRSXP, count));
  for (int i = 0; i < count; ++i) SET_STRING_ELT(list_names, i, Rf_mkCharCE(names[i], CE_UTF8));
  Rf_setAttrib(list, R_NamesSymbol, list_names);
  UNPROTECT(2);
  return list;
}

// A new vector of `type` and `length` as element `at` of `list`, which
// protects it.
SEXP list_column(SEXP list, int at, SEXPTYPE type, R_xlen_t length) {
  SEXP column = Rf_allocVector(type, length);
  SET_VECTOR_ELT(list, at, column);
  return column;
}

// Text for R. Text from a file may hold any bytes: it goes through
// readable_text (ebml.h), which makes it valid UTF-8 without zero bytes.
SEXP utf8_char(const std::string& text) {
  return Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8);
}
SEXP file_char(const std::string& bytes) { return utf8_char(kest::mkv::readable_text(bytes)); }
SEXP utf8_string(const std::string& text) { return Rf_ScalarString(utf8_char(text)); }

// list(name, mime_type, size) of the archive's attached files.
SEXP attachment_table(const kest::mkv::Archive& archive) {
  const int count = static_cast<int>(archive.attachments.size());
  const char* attachment_names[] = {"name", "mime_type", "size"};
  SEXP attachments = PROTECT(named_list(attachment_names, 3));
  SEXP names_column = list_column(attachments, 0, STRSXP, count);
  SEXP mime_column = list_column(attachments, 1, STRSXP, count);
  SEXP size_column = list_column(attachments, 2, REALSXP, count);
  for (int i = 0; i < count; ++i) {
    const kest::mkv::AttachedFileInfo& attached = archive.attachments[static_cast<size_t>(i)];
    SET_STRING_ELT(names_column, i, file_char(attached.name));
    SET_STRING_ELT(mime_column, i, file_char(attached.mime_type));
    REAL(size_column)[i] = static_cast<double>(attached.size);
  }
  UNPROTECT(1);
  return attachments;
}

// Asks the system to back the `bytes` at `data`, not yet written, with huge
// pages where it offers them (Linux's transparent huge pages): a large
// result is then filled with one page fault per 2 MiB instead of one per
// 4 KiB, which for a fast-decoding archive would cost more than the
// decoding. Only the whole huge pages inside the block are advised; the
// advice changes nothing else, and a system without it leaves it unheeded.
void advise_huge_pages(void* data, size_t bytes) {
#if defined(__linux__) && defined(MADV_HUGEPAGE)
  constexpr uintptr_t kHugePage = uintptr_t{1} << 21;
  const uintptr_t start = (reinterpret_cast<uintptr_t>(data) + kHugePage - 1) & ~(kHugePage - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(data) + bytes) & ~(kHugePage - 1);
  if (end > start) madvise(reinterpret_cast<void*>(start), end - start, MADV_HUGEPAGE);
#else
  (void)data;
  (void)bytes;
#endif
}

// A frame's failure as kest_read() reports it: "frame 3: FFV1: ...".
kest::Error frame_failure(int64_t index, const std::runtime_error& e) {
  return kest::Error(kest::kind_of(e), "frame " + std::to_string(index + 1) + ": " + e.what());
}

// kest_read()'s frames of a stream of keyframes alone, decoded side by side
// by the lanes (each lane taking the next frame not yet taken, its coded
// bytes read from the file one lane at a time), each slice going into the
// result as soon as it is decoded, into its own frame's part of `out`. On
// this thread, after each frame it decoded, the frames finished so far count
// as read in the order asked (`frame_read`: progress and interrupt), a frame
// asked for right after itself copied first (`repeated`, `copy_previous`);
// an interrupt stops the lanes after the frames they hold. A frame that does
// not decode, or cannot be read from the file, fails once the frames before
// it have counted, as reading them one after another would.
template <class Repeated, class Copy, class Read>
void read_side_by_side(ReadJob& job, R_xlen_t count, const int* asked, int* out, const Repeated& repeated,
                       const Copy& copy_previous, const Read& frame_read) {
  const int32_t width = job.archive.video.width;
  const int32_t height = job.archive.video.height;
  const R_xlen_t frame_samples = static_cast<R_xlen_t>(width) * height;
  const auto index_of = [&](size_t k) { return asked ? asked[k] - 1 : static_cast<int64_t>(k); };
  R_xlen_t counted = 0;  // the frames that have counted as read
  std::exception_ptr interrupted;
  const auto count_up_to = [&](size_t done) {
    try {
      for (; counted < static_cast<R_xlen_t>(done); ++counted) {
        if (repeated(counted)) copy_previous(counted);
        frame_read(counted);
      }
      return true;
    } catch (...) {
      interrupted = std::current_exception();
      return false;
    }
  };
  const kest::ffv1::FrameLanes::Outcome outcome = job.lanes->decode_frames(
      0, static_cast<size_t>(count), [&](size_t k) { return repeated(static_cast<R_xlen_t>(k)); },
      [&](size_t k, std::vector<uint8_t>& packet) { job.load_frame(static_cast<size_t>(index_of(k)), packet); },
      [&](size_t k, const uint16_t* samples, const kest::ffv1::SliceRect& rect) {
        kest::archive::frame_to_array(samples, width, height, rect, 0, out + static_cast<R_xlen_t>(k) * frame_samples);
      },
      count_up_to);
  // The frames the lanes finished after this thread's last report count
  // now, unless an interrupt came first.
  if (interrupted || !count_up_to(outcome.done)) std::rethrow_exception(interrupted);
  if (outcome.error) {
    if (!outcome.loading) {
      try {
        std::rethrow_exception(outcome.error);
      } catch (const std::runtime_error& e) {
        throw frame_failure(index_of(outcome.failed), e);
      }
    }
    std::rethrow_exception(outcome.error);
  }
}

}  // namespace

extern "C" {

SEXP R_kest_ffv1_info(SEXP path_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  int32_t context_model = -1;
  if (!kest::host::run_guarded(
          [&] {
            start_job(holder, path);
            ReadJob& job = *job_of(holder);
            job.as_found = true;
            // The slice grid and context model need a readable record and
            // first frame found; a damaged one leaves them unknown (NA).
            if (job.make_decoder() && !job.archive.frames.empty()) {
              try {
                job.load_frame(0);
                context_model = job.decoder->frame_quant_set(job.packet.data(), job.packet.size());
              } catch (const std::runtime_error&) {
                context_model = -1;
              }
            }
            job.note_findings();
          },
          failure)) {
    fail_job(holder, path, failure);
  }
  const ReadJob& job = *job_of(holder);
  const kest::mkv::Archive& archive = job.archive;
  const double fps = archive.fps();
  const double frames = static_cast<double>(job.frame_count());
  double duration = archive.duration * static_cast<double>(archive.timecode_scale) / 1e9;
  if (!(duration > 0) && fps > 0) duration = frames / fps;

  const char* names[] = {"width",        "height",   "fps",          "frames",   "duration",
                         "slices",       "context_model", "coder_type", "codec_id", "complete",
                         "attachments",  "notes"};
  SEXP info = PROTECT(named_list(names, 12));
  SET_VECTOR_ELT(info, 0, Rf_ScalarInteger(archive.video.width));
  SET_VECTOR_ELT(info, 1, Rf_ScalarInteger(archive.video.height));
  SET_VECTOR_ELT(info, 2, Rf_ScalarReal(fps > 0 ? fps : NA_REAL));
  SET_VECTOR_ELT(info, 3, Rf_ScalarReal(frames));
  SET_VECTOR_ELT(info, 4, Rf_ScalarReal(duration > 0 ? duration : NA_REAL));
  SEXP slices = list_column(info, 5, INTSXP, 2);
  INTEGER(slices)[0] = job.decoder ? job.decoder->num_h_slices() : NA_INTEGER;
  INTEGER(slices)[1] = job.decoder ? job.decoder->num_v_slices() : NA_INTEGER;
  SET_VECTOR_ELT(info, 6, Rf_ScalarInteger(context_model >= 0 ? context_model : NA_INTEGER));
  SET_VECTOR_ELT(info, 7, Rf_ScalarInteger(job.decoder ? job.decoder->coder_type() : NA_INTEGER));
  SET_VECTOR_ELT(info, 8, Rf_ScalarString(file_char(archive.video.codec_id)));
  // Finished: the Segment has its size, the file ends where it says, every
  // Cluster was read to its end, and the file keeps every promise it makes
  // about its frames.
  const bool complete = !archive.layout.segment_open_ended && !archive.layout.truncated &&
                        archive.layout.problem.empty() && !archive.cues.empty() && job.source.audit()->findings().empty();
  SET_VECTOR_ELT(info, 9, Rf_ScalarLogical(complete ? TRUE : FALSE));
  const std::vector<std::string>& notes = job.notes;
  SEXP notes_column = list_column(info, 11, STRSXP, static_cast<R_xlen_t>(notes.size()));
  for (size_t i = 0; i < notes.size(); ++i) {
    SET_STRING_ELT(notes_column, static_cast<R_xlen_t>(i), utf8_char(notes[i]));
  }

  SET_VECTOR_ELT(info, 10, attachment_table(archive));
  JobOwner::release(holder);
  UNPROTECT(2);
  return info;
}

SEXP R_kest_ffv1_read(SEXP path_sexp, SEXP frames_sexp, SEXP progress_sexp, SEXP threads_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  const int threads = kest::host::threads_argument(threads_sexp);
  if (frames_sexp != R_NilValue && TYPEOF(frames_sexp) != INTSXP) {
    kest::host::raise_argument_error("`frames` must be NULL or an integer vector of 1-based frame numbers");
  }
  if (progress_sexp != R_NilValue && !Rf_isFunction(progress_sexp)) {
    kest::host::raise_argument_error("`progress` must be NULL or a function(done, total)");
  }
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  if (!kest::host::run_guarded(
          [&] {
            // Frames asked by number are found through the Cues; reading
            // them all needs the whole layout anyway.
            start_job(holder, path, frames_sexp != R_NilValue);
            ReadJob& job = *job_of(holder);
            // All frames are the frames found, in order, even where some
            // are missing (the result then says so).
            job.as_found = frames_sexp == R_NilValue;
            if (!job.make_decoder()) throw kest::Error(kest::ErrorKind::damaged, job.record_problem);
            if (job.as_found && job.frame_count() > INT_MAX) {
              throw kest::Error(kest::ErrorKind::argument,
                                "the file holds " + std::to_string(job.frame_count()) +
                                    " frames, more than one array holds (2147483647); read them by number");
            }
            const int64_t available = job.frames_listed();
            if (frames_sexp != R_NilValue) {
              const int* asked = INTEGER(frames_sexp);
              for (R_xlen_t i = 0; i < XLENGTH(frames_sexp); ++i) {
                if (asked[i] == NA_INTEGER || asked[i] < 1 || asked[i] > available) {
                  throw kest::Error(kest::ErrorKind::argument,
                                    "frame " + (asked[i] == NA_INTEGER ? std::string("NA")
                                                                              : std::to_string(asked[i])) +
                                           " was asked for, but the file holds " +
                                           std::to_string(job.frame_count()) + " frames");
                }
              }
            }
          },
          failure)) {
    fail_job(holder, path, failure);
  }

  ReadJob* job = job_of(holder);
  const int32_t width = job->archive.video.width;
  const int32_t height = job->archive.video.height;
  const R_xlen_t count = frames_sexp == R_NilValue ? static_cast<R_xlen_t>(job->frame_count())
                                                   : XLENGTH(frames_sexp);
  const R_xlen_t frame_samples = static_cast<R_xlen_t>(width) * height;
  SEXP result = PROTECT(Rf_allocVector(INTSXP, frame_samples * count));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = height;
  INTEGER(dim)[1] = width;
  INTEGER(dim)[2] = static_cast<int>(count);
  Rf_setAttrib(result, R_DimSymbol, dim);
  int* out = INTEGER(result);
  advise_huge_pages(out, static_cast<size_t>(frame_samples * count) * sizeof(int));
  const int* asked = frames_sexp == R_NilValue ? nullptr : INTEGER(frames_sexp);
  kest::host::Progress progress(progress_sexp, static_cast<double>(count));

  if (!kest::host::run_guarded(
          [&] {
            kest::ffv1::Decoder& decoder = *job->decoder;
            if (threads > 1) job->start_workers(threads);
            const auto frame_read = [&](R_xlen_t k) {
              if (kest::host::interrupt_pending() || !progress.report(static_cast<double>(k + 1))) {
                throw kest::Error(kest::ErrorKind::interrupted, "interrupted by user");
              }
            };
            // A frame asked for right after itself is copied from the result.
            const auto repeated = [&](R_xlen_t k) { return asked && k > 0 && asked[k] == asked[k - 1]; };
            const auto copy_previous = [&](R_xlen_t k) {
              std::memcpy(out + k * frame_samples, out + (k - 1) * frame_samples,
                          static_cast<size_t>(frame_samples) * sizeof(int));
            };
            if (threads > 1 && decoder.intra() == 1 && count > 1) {
              read_side_by_side(*job, count, asked, out, repeated, copy_previous, frame_read);
              return;
            }
            job->samples.resize(static_cast<size_t>(frame_samples));
            // The frame the decoder last finished, -1 for none. A frame that
            // is not a keyframe is decoded after the frames from the keyframe
            // before it; a run of asked frames in order goes on from the last.
            // The decoder goes on from its states only into the frame right
            // after `decoded`: anywhere else it starts afresh, so that a frame
            // that is no keyframe after all is refused, never decoded on from
            // the wrong frame. With more than one thread, the slices of each
            // frame are decoded side by side.
            int64_t decoded = -1;
            int* target = nullptr;  // where the frame asked for goes
            const kest::ffv1::Decoder::SliceDone pass_on = [&](const kest::ffv1::SliceRect& rect) {
              if (target) kest::archive::frame_to_array(job->samples.data(), width, height, rect, 0, target);
            };
            const auto decode = [&](int64_t index) {
              job->load_frame(static_cast<size_t>(index));
              try {
                if (job->workers) {
                  decoder.decode_frame(job->packet.data(), job->packet.size(), job->samples.data(), *job->workers,
                                       pass_on);
                } else {
                  decoder.decode_frame(job->packet.data(), job->packet.size(), job->samples.data(), pass_on);
                }
              } catch (const std::runtime_error& e) {
                decoded = -1;
                throw frame_failure(index, e);
              }
              decoded = index;
            };
            for (R_xlen_t k = 0; k < count; ++k) {
              const int64_t index = asked ? asked[k] - 1 : k;
              // Each slice of the frame asked for goes into the result as soon
              // as it is decoded.
              if (index != decoded) {
                const int64_t start = decoder.intra() == 0 ? job->decoding_start(index, decoded) : index;
                if (decoded < 0 || start != decoded + 1) decoder.forget_states();
                for (int64_t i = start; i <= index; ++i) {
                  target = i == index ? out + k * frame_samples : nullptr;
                  decode(i);
                }
              } else {
                // The frame decoded last is the one asked for just before.
                copy_previous(k);
              }
              frame_read(k);
            }
          },
          failure)) {
    UNPROTECT(2);
    fail_job(holder, path, failure);
  }
  // All frames read where frames are missing: the frames found come back,
  // with what is missing in an attribute, for kest_read() to warn of.
  const kest::mkv::FrameAudit* audit = job->source.audit();
  if (job->as_found && audit && audit->frames_lost()) {
    char text[sizeof failure.text];
    std::snprintf(text, sizeof text, "%s; the %lld frames found are returned", audit->loss().c_str(),
                  static_cast<long long>(count));
    Rf_setAttrib(result, Rf_install("kest_incomplete"), Rf_ScalarString(Rf_mkCharCE(text, CE_UTF8)));
  }
  JobOwner::release(holder);
  UNPROTECT(3);
  return result;
}

// R_kest_ffv1_verify(path, decode_from, manifest, progress): a row for every
// frame, list(index, ok, message, record, md5, width, height, fps, frames). Every
// frame's slices are checked; with `decode_from` (1-based) the frames from
// that one on are decoded too and their MD5 goes into `md5` (NA for a frame
// not decoded), and with `manifest` (a path) each is compared with the
// manifest's line for it. Rows follow for manifest lines of frames the file
// does not hold and, with index NA, for manifest lines that cannot be read
// and for damage to the file's structure. `fps` is the rate behind the
// stored frame duration, for a manifest's header; `frames` counts the whole
// frames (not a last one cut short). `progress` is NULL or a
// function(done, total), called while frames are decoded.
SEXP R_kest_ffv1_verify(SEXP path_sexp, SEXP decode_from_sexp, SEXP manifest_sexp, SEXP progress_sexp,
                        SEXP threads_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  const int threads = kest::host::threads_argument(threads_sexp);
  const bool decode = decode_from_sexp != R_NilValue;
  const double decode_from = decode ? Rf_asReal(decode_from_sexp) : 0;
  if (decode && !(decode_from >= 1 && decode_from <= 9e15)) {
    kest::host::raise_argument_error("`decode_from` must be NULL or a frame number from 1 on");
  }
  const char* manifest_path =
      manifest_sexp == R_NilValue
          ? nullptr
          : kest::host::string_argument(manifest_sexp, kest::host::StringUse::path,
                                        "`manifest` must be NULL or a single string");
  if (manifest_path != nullptr && !decode) {
    kest::host::raise_argument_error("a manifest is compared with decoded frames: give `decode_from` too");
  }
  if (progress_sexp != R_NilValue && !Rf_isFunction(progress_sexp)) {
    kest::host::raise_argument_error("`progress` must be NULL or a function(done, total)");
  }

  // What decoding needs beside the job: the hasher and the manifest.
  using FixityOwner = kest::host::Owner<kest::fixity::FrameCheck>;
  SEXP fixity_holder = PROTECT(FixityOwner::make());
  kest::host::ErrorText failure;
  if (decode && !kest::host::run_guarded(
                    [&] {
                      FixityOwner::adopt(fixity_holder, std::make_unique<kest::fixity::FrameCheck>());
                      if (manifest_path) FixityOwner::get(fixity_holder)->compare_with(manifest_path);
                    },
                    failure)) {
    FixityOwner::release(fixity_holder);
    char message[sizeof failure.text + 256];
    std::snprintf(message, sizeof message, "cannot use the manifest \"%s\": %s", manifest_path ? manifest_path : "",
                  failure.text);
    kest::host::raise_error(failure.kind, message);
  }
  kest::fixity::FrameCheck* fixity = FixityOwner::get(fixity_holder);

  SEXP holder = PROTECT(JobOwner::make());
  if (!kest::host::run_guarded(
          [&] {
            start_job(holder, path);
            // Every frame found is checked, whatever its number.
            job_of(holder)->as_found = true;
            ReadJob& job = *job_of(holder);
            job.make_decoder();
            if (fixity) fixity->select_lines_from(static_cast<int64_t>(job.archive.frames.size()));
            // One thread starts none: its lane is the caller.
            job.start_workers(threads);
            job.verdicts.resize(static_cast<size_t>(threads));
            if (decode) {
              for (int i = 0; i < threads; ++i) job.hashers.push_back(std::make_unique<kest::fixity::FrameHasher>());
            }
          },
          failure)) {
    FixityOwner::release(fixity_holder);
    fail_job(holder, path, failure);
  }
  ReadJob* job = job_of(holder);
  const R_xlen_t frame_count = static_cast<R_xlen_t>(job->archive.frames.size());
  const kest::mkv::VideoTrack& video = job->archive.video;
  const uint64_t frame_bytes = 2 * static_cast<uint64_t>(video.width) * static_cast<uint64_t>(video.height);
  // The manifest's lines of frames the file does not hold, and those that
  // cannot be read.
  const kest::fixity::Manifest* manifest = fixity ? &fixity->manifest() : nullptr;
  const R_xlen_t beyond = fixity ? static_cast<R_xlen_t>(fixity->selected_lines().size()) : 0;
  const R_xlen_t unreadable = manifest ? static_cast<R_xlen_t>(manifest->problems.size()) : 0;
  // A row for each frame, for each manifest line beyond them and for each
  // that cannot be read, and one more (index NA) for each thing wrong with
  // the file as a whole: its structure damaged, frames missing (FrameAudit).
  const std::vector<std::string>& findings = job->source.audit()->findings();
  const R_xlen_t rows = frame_count + beyond + unreadable + static_cast<R_xlen_t>(findings.size());

  const char* names[] = {"index", "ok", "message", "record", "md5", "width", "height", "fps", "frames"};
  SEXP result = PROTECT(named_list(names, 9));
  SEXP index = list_column(result, 0, INTSXP, rows);
  SEXP ok = list_column(result, 1, LGLSXP, rows);
  SEXP message = list_column(result, 2, STRSXP, rows);
  SET_VECTOR_ELT(result, 3, utf8_string(job->record_problem));
  SEXP md5 = list_column(result, 4, STRSXP, rows);
  SET_VECTOR_ELT(result, 5, Rf_ScalarInteger(video.width));
  SET_VECTOR_ELT(result, 6, Rf_ScalarInteger(video.height));
  const double fps = video.default_duration > 0 ? kest::mkv::recover_frame_rate(video.default_duration).fps
                                                : job->archive.fps();
  SET_VECTOR_ELT(result, 7, Rf_ScalarReal(fps));
  SET_VECTOR_ELT(result, 8, Rf_ScalarReal(static_cast<double>(job->frame_count())));
  for (R_xlen_t row = 0; row < rows; ++row) SET_STRING_ELT(md5, row, NA_STRING);

  R_xlen_t row = frame_count;
  for (R_xlen_t i = 0; i < beyond; ++i, ++row) {
    const int64_t frame = fixity->selected_lines()[static_cast<size_t>(i)]->frame;
    INTEGER(index)[row] = frame < INT32_MAX ? static_cast<int>(frame + 1) : NA_INTEGER;
    LOGICAL(ok)[row] = FALSE;
    SET_STRING_ELT(message, row, Rf_mkChar("in the manifest, not in the file"));
  }
  for (R_xlen_t i = 0; i < unreadable; ++i, ++row) {
    const kest::fixity::Manifest::Problem& problem = manifest->problems[static_cast<size_t>(i)];
    char text[300];
    std::snprintf(text, sizeof text, "manifest line %zu: %s", problem.number, problem.text.c_str());
    INTEGER(index)[row] = NA_INTEGER;
    LOGICAL(ok)[row] = FALSE;
    SET_STRING_ELT(message, row, Rf_mkCharCE(text, CE_UTF8));
  }
  for (size_t i = 0; i < findings.size(); ++i, ++row) {
    INTEGER(index)[row] = NA_INTEGER;
    LOGICAL(ok)[row] = FALSE;
    SET_STRING_ELT(message, row, utf8_char(findings[i]));
  }

  const int32_t h_slices = job->decoder ? job->decoder->num_h_slices() : 0;
  const int32_t v_slices = job->decoder ? job->decoder->num_v_slices() : 0;
  const int64_t first_decoded = decode ? static_cast<int64_t>(decode_from) - 1 : frame_count;
  // Frames of a stream of keyframes are decoded on the lanes with their
  // check; those that go on from the frame before, in order on the job's
  // decoder, their slices side by side.
  const bool decode_on_lanes = job->decoder && job->decoder->intra() == 1;
  const size_t frame_samples = static_cast<size_t>(video.width) * static_cast<size_t>(video.height);
  kest::host::Progress progress(progress_sexp, static_cast<double>(frame_count));
  kest::ffv1::FrameLanes& lanes = *job->lanes;
  std::vector<FrameVerdict>& verdicts = job->verdicts;
  // The frames in batches of one for each lane. Each frame's check runs on
  // its own, so that damage in one frame, even a failed read, stops nothing.
  for (R_xlen_t first = 0; first < frame_count; first += static_cast<R_xlen_t>(lanes.size())) {
    const size_t batch = static_cast<size_t>(std::min<R_xlen_t>(frame_count - first, lanes.size()));
    for (size_t i = 0; i < batch; ++i) {
      FrameVerdict& verdict = verdicts[i];
      const kest::mkv::BlockInfo& block = job->archive.frames[static_cast<size_t>(first) + i];
      verdict.problem.clear();
      verdict.unreadable = verdict.hashed = false;
      if (block.truncated) {
        verdict.problem = "cut short: the file ends after " + std::to_string(block.frame_size) + " of its " +
                          std::to_string(block.declared_size) + " bytes";
      } else if (!kest::host::run_guarded(
                     [&] { job->load_frame(static_cast<size_t>(first) + i, lanes.lane(i).packet); }, failure)) {
        verdict.problem = failure.text;
        verdict.unreadable = true;
      }
    }
    // On the workers: nothing that reaches R.
    lanes.run(batch, [&](size_t i, kest::ffv1::FrameLanes::Lane& lane) {
      FrameVerdict& verdict = verdicts[i];
      kest::host::ErrorText lane_failure;
      if (verdict.unreadable) return;
      // With the record, the slice headers are checked too, as the decoder
      // checks them; without, the footers alone.
      const bool checked = kest::host::run_guarded(
          [&] {
            if (verdict.problem.empty()) {  // read, not cut short
              verdict.problem = lane.decoder ? kest::ffv1::describe_problems(
                                                   lane.decoder->check_frame(lane.packet.data(), lane.packet.size()),
                                                   h_slices, v_slices)
                                             : kest::ffv1::check_frame_slices(lane.packet.data(), lane.packet.size(),
                                                                              h_slices, v_slices);
            }
            if (!lane.decoder) {
              verdict.problem = "the configuration record is unusable (" + job->record_problem + ")" +
                                (verdict.problem.empty() ? "" : "; " + verdict.problem);
            }
          },
          lane_failure);
      if (!checked) verdict.problem = lane_failure.text;
      if (decode_on_lanes && first + static_cast<R_xlen_t>(i) >= first_decoded && verdict.problem.empty()) {
        verdict.hashed = kest::host::run_guarded(
            [&] {
              lane.samples.resize(frame_samples);
              lane.decoder->decode_frame(lane.packet.data(), lane.packet.size(), lane.samples.data());
              verdict.md5 = kest::fixity::hex(job->hashers[i]->gray16le(lane.samples.data(), frame_samples));
            },
            lane_failure);
        if (!verdict.hashed) verdict.problem = lane_failure.text;
      }
    });

    for (size_t i = 0; i < batch; ++i) {
      const R_xlen_t k = first + static_cast<R_xlen_t>(i);
      FrameVerdict& verdict = verdicts[i];
      std::string& problem = verdict.problem;
      // A frame that passes the check is decoded and hashed; here frames in
      // order, so that a frame that depends on the one before finds it
      // decoded.
      const bool decoding = k >= first_decoded;
      if (decoding && !decode_on_lanes && problem.empty()) {
        const kest::ffv1::FrameLanes::Lane& lane = lanes.lane(i);
        verdict.hashed = kest::host::run_guarded(
            [&] {
              job->samples.resize(frame_samples);
              job->decoder->decode_frame(lane.packet.data(), lane.packet.size(), job->samples.data(),
                                         lanes.workers(), nullptr);
              verdict.md5 = fixity->hash(job->samples.data(), job->samples.size());
            },
            failure);
        if (!verdict.hashed) problem = failure.text;
      } else if (!decode_on_lanes && job->decoder) {
        // A frame left undecoded leaves nothing to go on from: a frame after
        // it that is no keyframe is refused as such, not decoded on from the
        // states of the frame before it.
        job->decoder->forget_states();
      }
      const std::string* digest = verdict.hashed ? &verdict.md5 : nullptr;
      if (decoding && !kest::host::run_guarded([&] { fixity->judge(k, frame_bytes, digest, problem); }, failure)) {
        problem = failure.text;
      }
      INTEGER(index)[k] = static_cast<int>(k + 1);
      LOGICAL(ok)[k] = problem.empty() ? TRUE : FALSE;
      SET_STRING_ELT(message, k, Rf_mkCharLenCE(problem.data(), static_cast<int>(problem.size()), CE_UTF8));
      if (verdict.hashed) SET_STRING_ELT(md5, k, Rf_mkChar(verdict.md5.c_str()));
      const bool look = decode || k % 64 == 63;
      if (look && (kest::host::interrupt_pending() ||
                   (decode && !progress.report(static_cast<double>(k + 1))))) {
        JobOwner::release(holder);
        FixityOwner::release(fixity_holder);
        kest::host::raise_error(kest::ErrorKind::interrupted, "interrupted by user");
      }
    }
  }
  JobOwner::release(holder);
  FixityOwner::release(fixity_holder);
  UNPROTECT(3);
  return result;
}

SEXP R_kest_mkv_attachment(SEXP path_sexp, SEXP name_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  if (TYPEOF(name_sexp) != STRSXP || XLENGTH(name_sexp) != 1) kest::host::raise_argument_error("`name` must be a single string");
  const char* name =
      kest::host::string_argument(name_sexp, kest::host::StringUse::text, "`name` must be a single string");
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  const kest::mkv::AttachedFileInfo* found = nullptr;
  if (!kest::host::run_guarded(
          [&] {
            start_job(holder, path);
            // By its name as the file holds it, or as kest_info() shows it.
            std::string known;
            for (const kest::mkv::AttachedFileInfo& attached : job_of(holder)->archive.attachments) {
              const std::string shown = kest::mkv::readable_text(attached.name);
              if ((attached.name == name || shown == name) && !found) found = &attached;
              known += (known.empty() ? "\"" : ", \"") + shown + "\"";
            }
            if (!found) {
              throw std::runtime_error("no attached file is named \"" + kest::mkv::readable_text(name) + "\" (" +
                                       (known.empty() ? "the file has none" : "attached: " + known) + ")");
            }
          },
          failure)) {
    fail_job(holder, path, failure);
  }
  SEXP data = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(found->size)));
  if (!kest::host::run_guarded(
          [&] { job_of(holder)->file.read_exact(found->data_position, RAW(data), found->size, "an attached file"); },
          failure)) {
    UNPROTECT(1);
    fail_job(holder, path, failure);
  }
  JobOwner::release(holder);
  UNPROTECT(2);
  return data;
}

// R_kest_mkv_dataset(path, with_times): what the file says of its data
// beside the frames: list(tags, tags_damaged, date_utc, timecodes,
// attachments).
// `tags` is list(name, value, parent): the tags about the whole file in the
// form R_kest_archive_header takes them (parent: the 1-based tag a tag is
// nested in, 0 at the top; parents come first); `tags_damaged` says that a
// Tags element could not be read whole; `date_utc` is Info's DateUTC in
// nanoseconds since 2001-01-01T00:00:00 UTC (NA without one); `timecodes`,
// with `with_times`, are the whole frames' timecodes in milliseconds, which
// take a scan of the whole file (NULL without); `attachments` is
// list(name, mime_type, size) of the attached files.
SEXP R_kest_mkv_dataset(SEXP path_sexp, SEXP with_times_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  const bool with_times = Rf_asLogical(with_times_sexp) == TRUE;
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  // Without the times a finished archive is read through its Cues: the
  // header elements and the Cues alone.
  if (!kest::host::run_guarded([&] { start_job(holder, path, !with_times); }, failure)) fail_job(holder, path, failure);
  const kest::mkv::Archive& archive = job_of(holder)->archive;

  const auto count_tags = [](auto&& self, const std::vector<kest::mkv::SimpleTag>& tags) -> R_xlen_t {
    R_xlen_t count = static_cast<R_xlen_t>(tags.size());
    for (const kest::mkv::SimpleTag& tag : tags) count += self(self, tag.children);
    return count;
  };
  const R_xlen_t tag_count = count_tags(count_tags, archive.tags);
  const char* names[] = {"tags", "tags_damaged", "date_utc", "timecodes", "attachments"};
  SEXP result = PROTECT(named_list(names, 5));
  const char* tag_fields[] = {"name", "value", "parent"};
  SEXP tags = named_list(tag_fields, 3);
  SET_VECTOR_ELT(result, 0, tags);
  SEXP tag_names = list_column(tags, 0, STRSXP, tag_count);
  SEXP tag_values = list_column(tags, 1, STRSXP, tag_count);
  SEXP tag_parents = list_column(tags, 2, INTSXP, tag_count);
  R_xlen_t next = 0;
  const auto flatten = [&](auto&& self, const std::vector<kest::mkv::SimpleTag>& level, int parent) -> void {
    for (const kest::mkv::SimpleTag& tag : level) {
      const R_xlen_t at = next++;
      SET_STRING_ELT(tag_names, at, file_char(tag.name));
      SET_STRING_ELT(tag_values, at, file_char(tag.value));
      INTEGER(tag_parents)[at] = parent;
      self(self, tag.children, static_cast<int>(at + 1));
    }
  };
  flatten(flatten, archive.tags, 0);
  SET_VECTOR_ELT(result, 1, Rf_ScalarLogical(archive.tags_damaged ? TRUE : FALSE));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(archive.has_date_utc ? static_cast<double>(archive.date_utc) : NA_REAL));
  if (with_times) {
    const R_xlen_t frames = static_cast<R_xlen_t>(job_of(holder)->frame_count());
    SEXP timecodes = list_column(result, 3, REALSXP, frames);
    for (R_xlen_t k = 0; k < frames; ++k) {
      REAL(timecodes)[k] = static_cast<double>(archive.frames[static_cast<size_t>(k)].timecode);
    }
  }
  SET_VECTOR_ELT(result, 4, attachment_table(archive));
  JobOwner::release(holder);
  UNPROTECT(2);
  return result;
}

// R_kest_samples_offset(samples, offset): subtracts `offset` from every
// element of the integer vector `samples`, in place when nothing else holds
// it: decoded frames of signed samples, stored with 32768 added, become
// their values again without a second copy of them.
SEXP R_kest_samples_offset(SEXP samples, SEXP offset_sexp) {
  if (TYPEOF(samples) != INTSXP) kest::host::raise_argument_error("`samples` must be an integer vector");
  const int offset = Rf_asInteger(offset_sexp);
  if (offset != 0 && offset != 32768) kest::host::raise_argument_error("`offset` must be 0 or 32768");
  if (MAYBE_SHARED(samples)) samples = Rf_duplicate(samples);
  PROTECT(samples);
  int* values = INTEGER(samples);
  for (R_xlen_t i = 0; i < XLENGTH(samples); ++i) {
    if (values[i] != NA_INTEGER) values[i] -= offset;
  }
  UNPROTECT(1);
  return samples;
}

}  // extern "C"

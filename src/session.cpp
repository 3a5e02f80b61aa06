// Archive sessions: R's handle on one kest::archive::ArchiveWriter, the
// Matroska file of FFV1 frames being written (archive/writer.h holds the
// pipeline). The routines here check their arguments, hand R's memory to
// the writer and turn its answers into R values.
//
// R holds a session as an external pointer to a Session, tagged with the
// symbol `kest_archive_session` so that no other external pointer is taken
// for one. Exactly one of close, abort or the finalizer destroys the session
// and clears the pointer; afterwards the pointer stands for a closed
// session.
//
//     open ──► write* ──► close     finished file with cues (or no file when
//                                   no frame was written)
//                    └──► abort     the file as it stands: header and the
//                    └──► finalizer clusters so far, placeholders unpatched
//
// Every routine does its C++ work inside kest::host::run_guarded and raises
// the R error only after every C++ object it made is gone.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "archive/file_lock.h"
#include "archive/samples.h"
#include "archive/writer.h"
#include "host.h"
#include "mkv/layout.h"
#include "mkv/tags.h"
#include "parallel/workers.h"
#include "session.h"

namespace {

using kest::archive::ArchiveWriter;

const char kClosedSession[] = "FFV1 archive session is closed or invalid";

struct Session {
  Session(const std::string& path, const kest::ffv1::Config& config, double fps) : writer(path, config, fps) {}
  ArchiveWriter writer;
  bool profile = false;  // print the timing report at close
  // The names of the files attached so far: a file is fetched by its name,
  // so no two may share one.
  std::vector<std::string> attachment_names;
};

// The tag that marks an external pointer as one of our sessions.
SEXP session_tag() {
  static SEXP tag = Rf_install("kest_archive_session");
  return tag;
}

// The live session behind `value`, or null for a closed session or anything
// that is not a session.
Session* session_of(SEXP value) {
  if (TYPEOF(value) != EXTPTRSXP || R_ExternalPtrTag(value) != session_tag()) return nullptr;
  return static_cast<Session*>(R_ExternalPtrAddr(value));
}

// The live session behind `value`; raises the closed-session error for
// anything else.
Session& live_session(SEXP value) {
  Session* session = session_of(value);
  if (session == nullptr) kest::host::raise_argument_error(kClosedSession);
  return *session;
}

// Destroys the session (the writer's destructor closes the file without
// finishing it) and clears the pointer.
void end_session(SEXP pointer) {
  delete static_cast<Session*>(R_ExternalPtrAddr(pointer));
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

void print_profile(const kest::archive::WriteProfile& profile) {
  const bool one = profile.threads == 1;
  if (one) {
    REprintf("KEST FFV1 profile: %.0f frames\n", static_cast<double>(profile.frames));
  } else {
    REprintf("KEST FFV1 profile: %.0f frames, %d threads\n", static_cast<double>(profile.frames), profile.threads);
  }
  REprintf("  convert  %8.3f s%s\n", profile.convert_seconds, one ? "" : " (over all threads)");
  REprintf("  encode   %8.3f s%s\n", profile.encode_seconds, one ? "" : " (convert and hashing included)");
  REprintf("  mux      %8.3f s\n", profile.mux_seconds);
  if (profile.with_manifest) REprintf("  fixity   %8.3f s\n", profile.fixity_seconds);
}

[[noreturn]] void raise_size_mismatch(const int* dims, const Session& session) {
  char message[160];
  std::snprintf(message, sizeof message, "frame size %dx%d does not match session %dx%d", dims[1], dims[0],
                session.writer.width(), session.writer.height());
  kest::host::raise_argument_error(message);
}

// Runs `count` frames of `source` through the session's writer; raises the
// writer's error, if any, once the writer's work is over.
SEXP write_through(Session& session, const kest::archive::ArrayFrames& source, const double* timecodes, int64_t count,
                   kest::archive::BadSampleRule rule) {
  kest::host::ErrorText failure;
  const bool written = kest::host::run_guarded(
      [&] { session.writer.write(source, timecodes, count, rule, kest::host::interrupt_pending); }, failure);
  if (!written) kest::host::raise_error(failure);
  return Rf_ScalarReal(static_cast<double>(session.writer.frame_count()));
}

// The stream header's tags from R's flat list: tag k is named names[k], has
// the value values[k], and is nested in tag parents[k] (1-based, an earlier
// one) or stands at the top (0).
std::vector<kest::mkv::SimpleTag> tag_tree(const char* const* names, const char* const* values, const int* parents,
                                           size_t count) {
  std::vector<std::vector<size_t>> children(count + 1);
  for (size_t k = 0; k < count; ++k) children[static_cast<size_t>(parents[k])].push_back(k + 1);
  const auto build = [&](auto&& self, size_t parent, std::vector<kest::mkv::SimpleTag>& into) -> void {
    for (size_t child : children[parent]) {
      kest::mkv::SimpleTag tag;
      tag.name = names[child - 1];
      tag.value = values[child - 1];
      self(self, child, tag.children);
      into.push_back(std::move(tag));
    }
  };
  std::vector<kest::mkv::SimpleTag> tags;
  build(build, 0, tags);
  return tags;
}

// UTF-8 copies of a character vector's elements, in memory R_alloc gives
// (freed when the routine returns, and by an R error too).
const char** utf8_texts(SEXP strings) {
  const R_xlen_t count = XLENGTH(strings);
  const char** texts = reinterpret_cast<const char**>(R_alloc(static_cast<size_t>(count) + 1, sizeof(char*)));
  for (R_xlen_t i = 0; i < count; ++i) texts[i] = Rf_translateCharUTF8(STRING_ELT(strings, i));
  return texts;
}

// Raises an argument error unless each of the `count` attachment names
// `names` (UTF-8) is non-empty and differs from the others and from those of
// the files `session` attached before: a file is fetched by its name. Plain
// loops, as an R error may pass over them; attachments are few.
void check_attachment_names(const Session& session, const char** names, R_xlen_t count) {
  for (R_xlen_t i = 0; i < count; ++i) {
    if (names[i][0] == '\0') kest::host::raise_argument_error("an attached file's name must not be empty");
    bool twice = false;
    for (R_xlen_t j = 0; j < i && !twice; ++j) twice = std::strcmp(names[i], names[j]) == 0;
    for (size_t j = 0; j < session.attachment_names.size() && !twice; ++j) {
      twice = session.attachment_names[j] == names[i];
    }
    if (twice) {
      char message[600];
      std::snprintf(message, sizeof message, "attached files need names that differ; \"%.500s\" is given twice",
                    names[i]);
      kest::host::raise_argument_error(message);
    }
  }
}

// Opening's backend: "cpu" is this build's; "vulkan" names a path it does
// not have; anything else is refused.
void check_backend(SEXP backend_sexp) {
  const char* backend = kest::host::string_argument(backend_sexp, kest::host::StringUse::text,
                                                    "`backend` must be a character string (not NA)");
  if (std::strcmp(backend, "vulkan") == 0) {
    kest::host::raise_error(kest::ErrorKind::unsupported,
                            "KEST was built without the FFV1 GPU path (needs Vulkan and glslc)");
  }
  if (std::strcmp(backend, "cpu") != 0) kest::host::raise_argument_error("backend must be \"cpu\" or \"vulkan\"");
}

// The one attachment opening may be given: none when `name` has no element.
struct AttachmentArguments {
  bool given = false;
  const char* name = nullptr;  // UTF-8, as the file stores names and MIME types
  const char* mime = nullptr;
  SEXP data = R_NilValue;  // a raw vector
};

AttachmentArguments attachment_arguments(SEXP name, SEXP mime, SEXP data) {
  AttachmentArguments attached;
  attached.given = Rf_length(name) > 0;
  if (!attached.given) return attached;
  using kest::host::StringUse;
  attached.name = kest::host::string_argument(name, StringUse::text,
                                              "`attachment_name` must be a character string, or empty for no attachment");
  attached.mime = kest::host::string_argument(
      mime, StringUse::text, "`attachment_mime` must be a character string (not NA) when an attachment is given");
  if (TYPEOF(data) != RAWSXP) {
    kest::host::raise_argument_error("`attachment_data` must be a raw vector when an attachment is given");
  }
  attached.data = data;
  return attached;
}

}  // namespace

SEXP write_session_frames(SEXP session, const kest::archive::ArrayFrames& frames, int64_t count) {
  return write_through(live_session(session), frames, nullptr, count, kest::archive::BadSampleRule::whole_batch);
}

extern "C" {

SEXP R_kest_ffv1_open(SEXP path_sexp, SEXP width_sexp, SEXP height_sexp, SEXP fps_sexp,
                      SEXP slices_sexp, SEXP context_model_sexp, SEXP attachment_name_sexp,
                      SEXP attachment_mime_sexp, SEXP attachment_data_sexp, SEXP backend_sexp) {
  // Every argument is checked before anything is allocated or created; no
  // C++ object that owns memory is alive while these checks may raise.
  const char* path = kest::host::path_argument(path_sexp, true);
  check_backend(backend_sexp);
  if (TYPEOF(slices_sexp) != INTSXP || XLENGTH(slices_sexp) < 2) {
    kest::host::raise_argument_error("`slices` must be an integer vector c(across, down) of at least two elements");
  }
  const AttachmentArguments attached =
      attachment_arguments(attachment_name_sexp, attachment_mime_sexp, attachment_data_sexp);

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

  Session* session = nullptr;
  kest::host::ErrorText failure;
  const bool opened = kest::host::run_guarded(
      [&] {
        kest::mkv::Attachment attachment;
        if (attached.given) {
          attachment.name = attached.name;
          attachment.mime_type = attached.mime;
          attachment.data.assign(RAW(attached.data), RAW(attached.data) + XLENGTH(attached.data));
        }
        auto building = std::make_unique<Session>(path, config, fps);
        building->profile = profile_requested();
        if (attached.given) building->writer.add_attachment(attachment);
        session = building.release();
      },
      failure);
  UNPROTECT(1);
  if (!opened) kest::host::raise_error(failure);
  R_SetExternalPtrAddr(pointer, session);
  return pointer;
}

// R_kest_ffv1_write(session, frames): an integer array [height, width, n]
// or a raw vector of gray16le frames, frame by frame: a bad sample stops
// the call after the frames before it.
SEXP R_kest_ffv1_write(SEXP session_sexp, SEXP frames) {
  Session& session = live_session(session_sexp);
  const int32_t width = session.writer.width();
  const int32_t height = session.writer.height();
  const int64_t frame_bytes = 2 * static_cast<int64_t>(width) * height;
  kest::archive::ArrayFrames source;
  int64_t frame_total = 0;
  if (TYPEOF(frames) == RAWSXP) {
    const int64_t length = XLENGTH(frames);
    if (length % frame_bytes != 0) {
      char message[160];
      std::snprintf(message, sizeof message,
                    "raw frames: %.0f bytes is not a multiple of the frame size %.0f (gray16le %dx%d)",
                    static_cast<double>(length), static_cast<double>(frame_bytes), width, height);
      kest::host::raise_argument_error(message);
    }
    frame_total = length / frame_bytes;
    source.raw = RAW(frames);
  } else {
    SEXP dim = Rf_getAttrib(frames, R_DimSymbol);
    if (TYPEOF(frames) != INTSXP || Rf_length(dim) != 3) {
      kest::host::raise_argument_error(
          "frames must be an integer array [height, width, n] or a raw vector of gray16le frames");
    }
    const int* dims = INTEGER(dim);
    if (dims[1] != width || dims[0] != height) raise_size_mismatch(dims, session);
    frame_total = dims[2];
    // The dims must not promise more samples than the vector holds (an
    // array made by hand or by unserialize() may).
    if (static_cast<double>(XLENGTH(frames)) != static_cast<double>(frame_total) * width * height) {
      kest::host::raise_argument_error("frames: the array holds fewer or more samples than its dim says");
    }
    source.integers = INTEGER(frames);
  }
  return write_through(session, source, nullptr, frame_total, kest::archive::BadSampleRule::frames_before);
}

// R_kest_archive_write(session, frames, first, count, offset, timecodes):
// writes frames first + 1 .. first + count of `frames`: a raw vector of
// gray16le frames, or an integer or double array whose first two
// dimensions are the session's [height, width] (any further dimensions
// follow frame after frame), with `offset` (0, or 32768 for signed samples)
// added to every sample. The memory is read where it lies: no part of it
// is copied or converted in R. Every sample is checked before the first
// frame is written: a batch with a bad sample writes nothing. `timecodes`
// is NULL for frames at the rate's times, or a double vector of `count`
// whole numbers of milliseconds, not decreasing (the writer refuses a
// timecode before the previous frame's; the frames before it are written).
// Returns the frame count, as a write does.
SEXP R_kest_archive_write(SEXP session_sexp, SEXP frames, SEXP first_sexp, SEXP count_sexp, SEXP offset_sexp,
                          SEXP timecodes_sexp) {
  Session& session = live_session(session_sexp);
  const double frame_samples = static_cast<double>(session.writer.width()) * session.writer.height();
  double available = 0;
  if (TYPEOF(frames) == RAWSXP) {
    available = std::floor(static_cast<double>(XLENGTH(frames)) / (2 * frame_samples));
  } else {
    SEXP dim = Rf_getAttrib(frames, R_DimSymbol);
    if ((TYPEOF(frames) != INTSXP && TYPEOF(frames) != REALSXP) || Rf_length(dim) < 2) {
      kest::host::raise_argument_error("frames must be a raw vector or an integer or double array [height, width, ...]");
    }
    const int* dims = INTEGER(dim);
    if (dims[1] != session.writer.width() || dims[0] != session.writer.height()) raise_size_mismatch(dims, session);
    available = static_cast<double>(XLENGTH(frames)) / frame_samples;
  }
  const double first = Rf_asReal(first_sexp);
  const double count = Rf_asReal(count_sexp);
  if (!(first >= 0) || !(count >= 0) || first != std::floor(first) || count != std::floor(count) ||
      first + count > available) {
    kest::host::raise_argument_error("frames: `first` and `count` must select whole frames of the array");
  }
  const int offset = Rf_asInteger(offset_sexp);
  if (offset != 0 && offset != static_cast<int>(kest::archive::kSignedOffset)) {
    kest::host::raise_argument_error("`offset` must be 0 or 32768");
  }
  if (timecodes_sexp != R_NilValue &&
      (TYPEOF(timecodes_sexp) != REALSXP || static_cast<double>(XLENGTH(timecodes_sexp)) != count)) {
    kest::host::raise_argument_error("`timecodes` must be a double vector with one timecode for each frame");
  }
  kest::archive::ArrayFrames source;
  if (TYPEOF(frames) == RAWSXP) {
    source.raw = RAW(frames);
  } else if (TYPEOF(frames) == INTSXP) {
    source.integers = INTEGER(frames);
  } else {
    source.doubles = REAL(frames);
  }
  source.first = static_cast<int64_t>(first);
  source.offset = static_cast<uint32_t>(offset);
  const double* timecodes = timecodes_sexp == R_NilValue ? nullptr : REAL(timecodes_sexp);
  return write_through(session, source, timecodes, static_cast<int64_t>(count),
                       kest::archive::BadSampleRule::whole_batch);
}

// R_kest_archive_frames(session): the frames the session has written into
// its file, also after a write that failed part way (frames_in_file: a
// write the file refused leaves the count of the frames before the call).
SEXP R_kest_archive_frames(SEXP session_sexp) {
  return Rf_ScalarReal(static_cast<double>(live_session(session_sexp).writer.frames_in_file()));
}

// R_kest_archive_manifest(session, path, software): starts the manifest of
// frame checksums at `path` (created, or emptied), its header naming
// `software`, for a session that has written no frame yet.
SEXP R_kest_archive_manifest(SEXP session_sexp, SEXP path_sexp, SEXP software_sexp) {
  Session& session = live_session(session_sexp);
  const char* path = kest::host::path_argument(path_sexp);
  const char* software = kest::host::string_argument(software_sexp, kest::host::StringUse::text,
                                                     "`software` must be a character string (not NA)");
  kest::host::ErrorText failure;
  const bool started = kest::host::run_guarded([&] { session.writer.start_manifest(path, software); }, failure);
  if (!started) kest::host::raise_error(failure);
  return R_NilValue;
}

// R_kest_archive_threads(session, threads): the session codes the frames of
// its next write calls with `threads` threads (1 to 256; a session opens
// with one). The file is the same whatever the number.
SEXP R_kest_archive_threads(SEXP session_sexp, SEXP threads_sexp) {
  Session& session = live_session(session_sexp);
  const int threads = kest::host::threads_argument(threads_sexp);
  kest::host::ErrorText failure;
  const bool changed = kest::host::run_guarded([&] { session.writer.use_threads(threads); }, failure);
  if (!changed) kest::host::raise_error(failure);
  return R_NilValue;
}

// R_kest_archive_effort(session, effort, stream_frames): the session codes
// its stream at effort level `effort` (0 to 3; a session opens at 1),
// chosen before its first frame; `stream_frames` is how many frames the
// stream will hold (0: not known), which a level that learns from the first
// frame weighs its record's cost against.
SEXP R_kest_archive_effort(SEXP session_sexp, SEXP effort_sexp, SEXP stream_frames_sexp) {
  Session& session = live_session(session_sexp);
  const bool number = (TYPEOF(effort_sexp) == INTSXP || TYPEOF(effort_sexp) == REALSXP) && XLENGTH(effort_sexp) == 1;
  const double effort = number ? Rf_asReal(effort_sexp) : NA_REAL;
  if (!(effort == 0 || effort == 1 || effort == 2 || effort == 3)) {
    kest::host::raise_argument_error("`effort` must be 0, 1, 2 or 3");
  }
  const double stream_frames = TYPEOF(stream_frames_sexp) == REALSXP && XLENGTH(stream_frames_sexp) == 1
                                   ? REAL(stream_frames_sexp)[0]
                                   : NA_REAL;
  if (!(stream_frames >= 0 && stream_frames <= 9e15)) {
    kest::host::raise_argument_error("`stream_frames` must be a count of frames, 0 when not known");
  }
  kest::host::ErrorText failure;
  const bool chosen = kest::host::run_guarded(
      [&] { session.writer.use_effort(static_cast<int>(effort), static_cast<int64_t>(stream_frames)); }, failure);
  if (!chosen) kest::host::raise_error(failure);
  return R_NilValue;
}

// R_kest_archive_coding(session): what effort 0's Golomb-Rice codes could
// not do, as a named double vector: `declined` 1 when the first frames took
// the range coder instead, `ambiguous` the frames since stored in codes that
// the two readings of 16-bit codes read apart, `first_ambiguous` the
// 0-based number of the first of them (-1 for none).
SEXP R_kest_archive_coding(SEXP session_sexp) {
  const kest::archive::WriteProfile& profile = live_session(session_sexp).writer.profile();
  SEXP result = PROTECT(Rf_allocVector(REALSXP, 3));
  REAL(result)[0] = profile.golomb_declined ? 1.0 : 0.0;
  REAL(result)[1] = static_cast<double>(profile.ambiguous_frames);
  REAL(result)[2] = static_cast<double>(profile.first_ambiguous_frame);
  SEXP names = PROTECT(Rf_allocVector(STRSXP, 3));
  SET_STRING_ELT(names, 0, Rf_mkChar("declined"));
  SET_STRING_ELT(names, 1, Rf_mkChar("ambiguous"));
  SET_STRING_ELT(names, 2, Rf_mkChar("first_ambiguous"));
  Rf_setAttrib(result, R_NamesSymbol, names);
  UNPROTECT(2);
  return result;
}

// R_kest_archive_busy(path): TRUE when an open archive session is writing
// the file at `path` (under any name), so that kest_save() does not rename
// a finished archive over it.
SEXP R_kest_archive_busy(SEXP path_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  return Rf_ScalarLogical(kest::archive::file_being_written(path) ? TRUE : FALSE);
}

SEXP R_kest_ffv1_close(SEXP session_sexp) {
  Session& session = live_session(session_sexp);
  const double frames = static_cast<double>(session.writer.frame_count());
  kest::host::ErrorText failure;
  const bool closed = kest::host::run_guarded([&] { session.writer.close(); }, failure);
  if (session.profile) print_profile(session.writer.profile());
  end_session(session_sexp);
  if (!closed) kest::host::raise_error(failure);
  return Rf_ScalarReal(frames);
}

SEXP R_kest_ffv1_abort(SEXP session_sexp) {
  if (session_of(session_sexp) != nullptr) end_session(session_sexp);
  return R_NilValue;
}

// R_kest_archive_header(session, attachment_names, attachment_mimes,
// attachment_data, tag_names, tag_values, tag_parents, date_utc): what the
// stream header holds beside the track, given before the first frame.
// Attached files (character vectors of names and MIME types and a list of
// raw vectors, one each) are added after any given before; tags, when
// `tag_names` is not NULL, replace those set before: tag k is named
// tag_names[k] with the value tag_values[k], and is nested in tag
// tag_parents[k] (1-based, an earlier tag) or stands at the top (0);
// `date_utc`, when not NA, is Info's DateUTC in nanoseconds since
// 2001-01-01T00:00:00 UTC. After the first frame the writer refuses
// ("MKV writer: attachments must precede frames", ...).
SEXP R_kest_archive_header(SEXP session_sexp, SEXP attachment_names, SEXP attachment_mimes, SEXP attachment_data,
                           SEXP tag_names, SEXP tag_values, SEXP tag_parents, SEXP date_utc_sexp) {
  Session& session = live_session(session_sexp);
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
  for (R_xlen_t k = 0; k < tag_count; ++k) {
    const int parent = INTEGER(tag_parents)[k];
    if (STRING_ELT(tag_names, k) == NA_STRING || STRING_ELT(tag_values, k) == NA_STRING || parent == NA_INTEGER ||
        parent < 0 || parent > k) {
      kest::host::raise_argument_error("a tag's name and value must be strings, and its parent an earlier tag or 0");
    }
  }
  const double date_utc = TYPEOF(date_utc_sexp) == REALSXP && XLENGTH(date_utc_sexp) == 1 ? REAL(date_utc_sexp)[0] : NAN;
  // 2^63 is a double exactly; nanoseconds below it fit a signed 64-bit count.
  if (!ISNA(date_utc) && !(std::fabs(date_utc) < 9223372036854775808.0)) {
    kest::host::raise_argument_error("`date_utc` must be NA or nanoseconds that fit a signed 64-bit count");
  }

  // Names and values go to the file as UTF-8: translated before any C++
  // object exists, while R may still raise an error.
  const char** names = utf8_texts(attachment_names);
  const char** mimes = utf8_texts(attachment_mimes);
  const char** tag_name_texts = with_tags ? utf8_texts(tag_names) : nullptr;
  const char** tag_value_texts = with_tags ? utf8_texts(tag_values) : nullptr;
  check_attachment_names(session, names, attachment_count);

  kest::host::ErrorText failure;
  const bool given = kest::host::run_guarded(
      [&] {
        for (R_xlen_t i = 0; i < attachment_count; ++i) {
          kest::mkv::Attachment attachment;
          attachment.name = names[i];
          attachment.mime_type = mimes[i];
          SEXP data = VECTOR_ELT(attachment_data, i);
          attachment.data.assign(RAW(data), RAW(data) + XLENGTH(data));
          session.writer.add_attachment(attachment);
          session.attachment_names.emplace_back(names[i]);
        }
        if (with_tags) {
          session.writer.set_tags(
              tag_tree(tag_name_texts, tag_value_texts, INTEGER(tag_parents), static_cast<size_t>(tag_count)));
        }
        if (!ISNA(date_utc)) session.writer.set_date_utc(static_cast<int64_t>(std::llround(date_utc)));
      },
      failure);
  if (!given) kest::host::raise_error(failure);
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

// R_kest_mkv_frame_timecode(index, fps): the timecodes in milliseconds of
// frames `index` (0-based, a double vector) at the rate `fps`, as the
// writer gives them (mkv::frame_timecode); NA where a timecode would not
// fit a file.
SEXP R_kest_mkv_frame_timecode(SEXP index_sexp, SEXP fps_sexp) {
  if (TYPEOF(index_sexp) != REALSXP) kest::host::raise_argument_error("`index` must be a double vector");
  const double fps = Rf_asReal(fps_sexp);
  if (!kest::mkv::frame_rate_fits(fps)) {
    kest::host::raise_argument_error("`fps` must lie between 1e-9 and 1e9 frames per second");
  }
  const R_xlen_t count = XLENGTH(index_sexp);
  SEXP result = PROTECT(Rf_allocVector(REALSXP, count));
  const double* index = REAL(index_sexp);
  for (R_xlen_t k = 0; k < count; ++k) {
    const bool whole = index[k] >= 0 && index[k] < 9223372036854775808.0 && index[k] == std::floor(index[k]);
    const int64_t timecode = whole ? kest::mkv::frame_timecode(static_cast<int64_t>(index[k]), fps) : -1;
    REAL(result)[k] = timecode < 0 ? NA_REAL : static_cast<double>(timecode);
  }
  UNPROTECT(1);
  return result;
}

// R_kest_archive_rules(): the values R's code needs from the library, as a
// named list that .onLoad keeps (R/rules.R), so that no value is written
// in both languages.
SEXP R_kest_archive_rules() {
  const char* names[] = {"signed_offset", "max_threads", "min_fps", "max_fps", "reserved_prefix", "offset_tag",
                         "dim_tag", "dimnames_tag", "dimnames_names_tag", "type_tag", "entry_zone_tag", "origin_tag",
                         "frame_times_tag", "busy_message", ""};
  SEXP rules = PROTECT(Rf_mkNamed(VECSXP, names));
  SET_VECTOR_ELT(rules, 0, Rf_ScalarInteger(static_cast<int>(kest::archive::kSignedOffset)));
  SET_VECTOR_ELT(rules, 1, Rf_ScalarInteger(kest::parallel::kMaxThreads));
  SET_VECTOR_ELT(rules, 2, Rf_ScalarReal(kest::mkv::kMinFps));
  SET_VECTOR_ELT(rules, 3, Rf_ScalarReal(kest::mkv::kMaxFps));
  const char* tags[] = {kest::mkv::kReservedPrefix, kest::mkv::kSampleOffsetTag, kest::mkv::kDimTag,
                        kest::mkv::kDimnamesTag,    kest::mkv::kNamesTag,        kest::mkv::kTypeTag,
                        kest::mkv::kTimeZoneTag,    kest::mkv::kTimeOriginTag,   kest::mkv::kFrameTimesTag};
  for (int k = 0; k < 9; ++k) SET_VECTOR_ELT(rules, 4 + k, Rf_mkString(tags[k]));
  SEXP message = PROTECT(Rf_allocVector(STRSXP, 2));
  SET_STRING_ELT(message, 0, Rf_mkChar(kest::archive::kBusyMessageStart));
  SET_STRING_ELT(message, 1, Rf_mkChar(kest::archive::kBusyMessageEnd));
  SET_VECTOR_ELT(rules, 13, message);
  UNPROTECT(2);
  return rules;
}

}  // extern "C"

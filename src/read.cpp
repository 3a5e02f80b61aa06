// Reading archives back, the R side of kest::archive::ArchiveReader
// (archive/reader.h): what a file holds (info), its frames (read), a check
// of every frame (verify) and its attached files (attachment). Each routine
// checks its arguments, opens the file once, asks the reader and turns the
// answers into R values.
//
// Every routine keeps its C++ objects (the reader and its answers) in one
// ReadJob owned by an external pointer with a finalizer. R may then
// allocate the result while the job lives: should the allocation fail, R's
// error skips this function's frames but the job is still freed, by the
// finalizer. R errors are raised only once the job is gone.
#define R_NO_REMAP
#include <R.h>
#include <Rinternals.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "archive/reader.h"
#include "fixity/framemd5.h"
#include "host.h"
#include "mkv/ebml.h"

namespace {

using kest::archive::ArchiveReader;

// The reader of one call and the answers that become its R result.
struct ReadJob {
  ArchiveReader reader;
  kest::archive::ArchiveInfo info;
  std::vector<kest::archive::TagRow> tags;
  std::vector<int64_t> timecodes;
  kest::archive::VerifyReport report;
  std::unique_ptr<kest::fixity::FrameCheck> check;  // verify's, with its manifest

  ReadJob(const char* path, ArchiveReader::Finding finding) : reader(path, finding) {}
};

using JobOwner = kest::host::Owner<ReadJob>;

ReadJob& job_of(SEXP holder) { return *JobOwner::get(holder); }

// Opens the file into a job owned by `holder`.
void start_job(SEXP holder, const char* path, ArchiveReader::Finding finding) {
  JobOwner::adopt(holder, std::make_unique<ReadJob>(path, finding));
}

// Ends the job and raises the R error for `failure`, naming the file.
[[noreturn]] void fail_job(SEXP holder, const char* path, const kest::host::ErrorText& failure) {
  JobOwner::release(holder);
  kest::host::raise_read_error(path, failure);
}

// The job's KeepGoing: R's interrupt key and the progress bar, on R's thread.
kest::archive::KeepGoing keep_going_with(kest::host::Progress& progress) {
  return [&progress](int64_t done) {
    return !kest::host::interrupt_pending() && progress.report(static_cast<double>(done));
  };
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

SEXP string_column(SEXP list, int at, const std::vector<std::string>& texts) {
  SEXP column = list_column(list, at, STRSXP, static_cast<R_xlen_t>(texts.size()));
  for (size_t i = 0; i < texts.size(); ++i) SET_STRING_ELT(column, static_cast<R_xlen_t>(i), utf8_char(texts[i]));
  return column;
}

SEXP double_column(SEXP list, int at, const std::vector<int64_t>& values) {
  SEXP column = list_column(list, at, REALSXP, static_cast<R_xlen_t>(values.size()));
  for (size_t i = 0; i < values.size(); ++i) REAL(column)[i] = static_cast<double>(values[i]);
  return column;
}

// list(name, mime_type, size) of the archive's attached files.
SEXP attachment_table(const ArchiveReader& reader) {
  const std::vector<kest::mkv::AttachedFileInfo>& attached = reader.attachments();
  const int count = static_cast<int>(attached.size());
  const char* names[] = {"name", "mime_type", "size"};
  SEXP table = PROTECT(named_list(names, 3));
  SEXP name_column = list_column(table, 0, STRSXP, count);
  SEXP mime_column = list_column(table, 1, STRSXP, count);
  SEXP size_column = list_column(table, 2, REALSXP, count);
  for (int i = 0; i < count; ++i) {
    SET_STRING_ELT(name_column, i, file_char(attached[static_cast<size_t>(i)].name));
    SET_STRING_ELT(mime_column, i, file_char(attached[static_cast<size_t>(i)].mime_type));
    REAL(size_column)[i] = static_cast<double>(attached[static_cast<size_t>(i)].size);
  }
  UNPROTECT(1);
  return table;
}

// list(name, value, parent) of the tags about the whole file, in the form
// R_kest_archive_header takes them.
SEXP tag_table(const std::vector<kest::archive::TagRow>& tags) {
  const R_xlen_t count = static_cast<R_xlen_t>(tags.size());
  const char* names[] = {"name", "value", "parent"};
  SEXP table = PROTECT(named_list(names, 3));
  SEXP name_column = list_column(table, 0, STRSXP, count);
  SEXP value_column = list_column(table, 1, STRSXP, count);
  SEXP parent_column = list_column(table, 2, INTSXP, count);
  for (R_xlen_t i = 0; i < count; ++i) {
    SET_STRING_ELT(name_column, i, file_char(tags[static_cast<size_t>(i)].name));
    SET_STRING_ELT(value_column, i, file_char(tags[static_cast<size_t>(i)].value));
    INTEGER(parent_column)[i] = tags[static_cast<size_t>(i)].parent;
  }
  UNPROTECT(1);
  return table;
}

// What the file says of its data beside the frames, into elements `at` ..
// `at` + 4 of `list`: tags (tag_table), tags_damaged, date_utc (Info's
// DateUTC in nanoseconds since 2001-01-01T00:00:00 UTC, NA without one),
// sample_offset (added to every stored sample) and timecodes (milliseconds).
void fill_dataset(SEXP list, int at, const ReadJob& job) {
  int64_t date_utc = 0;
  const bool dated = job.reader.date_utc(date_utc);
  SET_VECTOR_ELT(list, at, tag_table(job.tags));
  SET_VECTOR_ELT(list, at + 1, Rf_ScalarLogical(job.reader.tags_damaged() ? TRUE : FALSE));
  SET_VECTOR_ELT(list, at + 2, Rf_ScalarReal(dated ? static_cast<double>(date_utc) : NA_REAL));
  SET_VECTOR_ELT(list, at + 3, Rf_ScalarInteger(static_cast<int>(job.reader.sample_offset())));
  double_column(list, at + 4, job.timecodes);
}

const char* kDatasetNames[] = {"tags", "tags_damaged", "date_utc", "sample_offset", "timecodes"};
constexpr int kDatasetFields = 5;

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

// The array [height, width, count] of kest_read().
SEXP frame_array(int32_t height, int32_t width, R_xlen_t count) {
  SEXP frames = PROTECT(Rf_allocVector(INTSXP, static_cast<R_xlen_t>(width) * height * count));
  SEXP dim = PROTECT(Rf_allocVector(INTSXP, 3));
  INTEGER(dim)[0] = height;
  INTEGER(dim)[1] = width;
  INTEGER(dim)[2] = static_cast<int>(count);
  Rf_setAttrib(frames, R_DimSymbol, dim);
  advise_huge_pages(INTEGER(frames), static_cast<size_t>(XLENGTH(frames)) * sizeof(int));
  UNPROTECT(2);
  return frames;
}

// The rows of verify's result (see R_kest_archive_verify) into its columns.
void fill_verify_rows(SEXP result, const kest::archive::VerifyReport& report) {
  const R_xlen_t found = static_cast<R_xlen_t>(report.frames.size());
  const R_xlen_t rows = found + static_cast<R_xlen_t>(report.beyond.size() + report.unreadable.size() +
                                                      report.findings.size());
  SEXP index = list_column(result, 0, INTSXP, rows);
  SEXP ok = list_column(result, 1, LGLSXP, rows);
  SEXP message = list_column(result, 2, STRSXP, rows);
  SEXP md5 = list_column(result, 4, STRSXP, rows);
  for (R_xlen_t row = 0; row < rows; ++row) {
    INTEGER(index)[row] = NA_INTEGER;
    LOGICAL(ok)[row] = FALSE;
    SET_STRING_ELT(md5, row, NA_STRING);
  }
  for (R_xlen_t k = 0; k < found; ++k) {
    const kest::archive::VerifyReport::Frame& frame = report.frames[static_cast<size_t>(k)];
    INTEGER(index)[k] = static_cast<int>(k + 1);
    LOGICAL(ok)[k] = frame.problem.empty() ? TRUE : FALSE;
    SET_STRING_ELT(message, k, utf8_char(frame.problem));
    if (frame.hashed) SET_STRING_ELT(md5, k, Rf_mkChar(frame.md5.c_str()));
  }
  R_xlen_t row = found;
  for (const int64_t frame : report.beyond) {
    INTEGER(index)[row] = frame < INT32_MAX ? static_cast<int>(frame + 1) : NA_INTEGER;
    SET_STRING_ELT(message, row++, Rf_mkChar("in the manifest, not in the file"));
  }
  for (const std::string& text : report.unreadable) SET_STRING_ELT(message, row++, utf8_char(text));
  for (const std::string& text : report.findings) SET_STRING_ELT(message, row++, utf8_char(text));
}

// Checks verify's arguments; raises an argument error for a bad one.
void check_verify_arguments(SEXP decode_from, const char* manifest_path, SEXP progress) {
  const double from = decode_from == R_NilValue ? 0 : Rf_asReal(decode_from);
  if (decode_from != R_NilValue && !(from >= 1 && from <= 9e15)) {
    kest::host::raise_argument_error("`decode_from` must be NULL or a frame number from 1 on");
  }
  if (manifest_path != nullptr && decode_from == R_NilValue) {
    kest::host::raise_argument_error("a manifest is compared with decoded frames: give `decode_from` too");
  }
  if (progress != R_NilValue && !Rf_isFunction(progress)) {
    kest::host::raise_argument_error("`progress` must be NULL or a function(done, total)");
  }
}

using CheckOwner = kest::host::Owner<kest::fixity::FrameCheck>;

// Verify's FrameCheck, with the manifest at `manifest_path` (null for
// none), into `check_holder`; raises "cannot use the manifest" when it
// cannot be read.
void start_check(SEXP check_holder, const char* manifest_path) {
  kest::host::ErrorText failure;
  if (!kest::host::run_guarded(
          [&] {
            CheckOwner::adopt(check_holder, std::make_unique<kest::fixity::FrameCheck>());
            if (manifest_path) CheckOwner::get(check_holder)->compare_with(manifest_path);
          },
          failure)) {
    CheckOwner::release(check_holder);
    char message[sizeof failure.text + 256];
    std::snprintf(message, sizeof message, "cannot use the manifest \"%s\": %s", manifest_path ? manifest_path : "",
                  failure.text);
    kest::host::raise_error(failure.kind, message);
  }
}

}  // namespace

extern "C" {

// R_kest_archive_info(path): list(width, height, fps, frames, duration,
// slices, context_model, coder_type, codec_id, complete, attachments, notes)
// and what the file says of its data (fill_dataset), from one scan.
SEXP R_kest_archive_info(SEXP path_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  if (!kest::host::run_guarded(
          [&] {
            start_job(holder, path, ArchiveReader::Finding::scan);
            ReadJob& job = job_of(holder);
            job.info = job.reader.info();
            job.tags = job.reader.tag_rows();
            job.timecodes = job.reader.timecodes();
          },
          failure)) {
    fail_job(holder, path, failure);
  }
  const ReadJob& job = job_of(holder);
  const kest::archive::ArchiveInfo& info = job.info;
  const char* names[] = {"width",         "height",         "fps",            "frames",         "duration",
                         "slices",        "context_model",  "coder_type",     "codec_id",       "complete",
                         "attachments",   "notes",          kDatasetNames[0], kDatasetNames[1], kDatasetNames[2],
                         kDatasetNames[3], kDatasetNames[4]};
  SEXP result = PROTECT(named_list(names, 12 + kDatasetFields));
  SET_VECTOR_ELT(result, 0, Rf_ScalarInteger(info.width));
  SET_VECTOR_ELT(result, 1, Rf_ScalarInteger(info.height));
  SET_VECTOR_ELT(result, 2, Rf_ScalarReal(info.fps > 0 ? info.fps : NA_REAL));
  SET_VECTOR_ELT(result, 3, Rf_ScalarReal(static_cast<double>(info.frames)));
  SET_VECTOR_ELT(result, 4, Rf_ScalarReal(info.duration > 0 ? info.duration : NA_REAL));
  SEXP slices = list_column(result, 5, INTSXP, 2);
  INTEGER(slices)[0] = info.h_slices >= 0 ? info.h_slices : NA_INTEGER;
  INTEGER(slices)[1] = info.v_slices >= 0 ? info.v_slices : NA_INTEGER;
  SET_VECTOR_ELT(result, 6, Rf_ScalarInteger(info.context_model >= 0 ? info.context_model : NA_INTEGER));
  SET_VECTOR_ELT(result, 7, Rf_ScalarInteger(info.coder_type >= 0 ? info.coder_type : NA_INTEGER));
  SET_VECTOR_ELT(result, 8, Rf_ScalarString(file_char(info.codec_id)));
  SET_VECTOR_ELT(result, 9, Rf_ScalarLogical(info.complete ? TRUE : FALSE));
  SET_VECTOR_ELT(result, 10, attachment_table(job.reader));
  string_column(result, 11, info.notes);
  fill_dataset(result, 12, job);
  JobOwner::release(holder);
  UNPROTECT(2);
  return result;
}

// R_kest_archive_read(path, frames, progress, threads, times): list(frames,
// dataset, incomplete). `frames` is the integer array [height, width, n] of
// the frames asked for (NULL: every frame found, in order), signed samples
// as their values; `dataset` what the file says of its data (fill_dataset),
// the timecodes those of the frames read, given only with `times`;
// `incomplete`, where reading every frame found leaves frames out, what is
// missing, else NULL.
SEXP R_kest_archive_read(SEXP path_sexp, SEXP frames_sexp, SEXP progress_sexp, SEXP threads_sexp, SEXP times_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  const int threads = kest::host::threads_argument(threads_sexp);
  if (frames_sexp != R_NilValue && TYPEOF(frames_sexp) != INTSXP) {
    kest::host::raise_argument_error("`frames` must be NULL or an integer vector of 1-based frame numbers");
  }
  if (progress_sexp != R_NilValue && !Rf_isFunction(progress_sexp)) {
    kest::host::raise_argument_error("`progress` must be NULL or a function(done, total)");
  }
  const bool times = Rf_asLogical(times_sexp) == TRUE;
  const kest::archive::FramesAsked asked{frames_sexp == R_NilValue ? nullptr : INTEGER(frames_sexp),
                                         frames_sexp == R_NilValue ? 0 : XLENGTH(frames_sexp)};
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  int64_t count = 0;
  // Frames asked by number are found through the Cues; reading them all
  // needs the whole layout anyway.
  if (!kest::host::run_guarded(
          [&] {
            start_job(holder, path, asked.numbers ? ArchiveReader::Finding::cues : ArchiveReader::Finding::scan);
            count = job_of(holder).reader.check_request(asked);
          },
          failure)) {
    fail_job(holder, path, failure);
  }
  ReadJob& job = job_of(holder);
  const char* names[] = {"frames", "dataset", "incomplete"};
  SEXP result = PROTECT(named_list(names, 3));
  SEXP frames = frame_array(job.reader.height(), job.reader.width(), static_cast<R_xlen_t>(count));
  SET_VECTOR_ELT(result, 0, frames);
  kest::host::Progress progress(progress_sexp, static_cast<double>(count));
  if (!kest::host::run_guarded(
          [&] {
            job.reader.read_frames(asked, threads, INTEGER(frames), keep_going_with(progress));
            job.tags = job.reader.tag_rows();
            if (times) job.timecodes = job.reader.frame_timecodes(kest::archive::FramesAsked{asked.numbers, count});
          },
          failure)) {
    UNPROTECT(1);
    fail_job(holder, path, failure);
  }
  SEXP dataset = named_list(kDatasetNames, kDatasetFields);
  SET_VECTOR_ELT(result, 1, dataset);
  fill_dataset(dataset, 0, job);
  if (!times) SET_VECTOR_ELT(dataset, 4, R_NilValue);
  const std::string missing = asked.numbers ? std::string() : job.reader.missing_frames(count);
  if (!missing.empty()) SET_VECTOR_ELT(result, 2, Rf_ScalarString(utf8_char(missing)));
  JobOwner::release(holder);
  UNPROTECT(2);
  return result;
}

// R_kest_archive_verify(path, decode_from, manifest, progress, threads): a
// row for every frame, list(index, ok, message, record, md5, width, height,
// fps, frames). Every frame's slices are checked; with `decode_from`
// (1-based) the frames from that one on are decoded too and their MD5 goes
// into `md5` (NA for a frame not decoded), and with `manifest` (a path)
// each is compared with the manifest's line for it. Rows follow for
// manifest lines of frames the file does not hold and, with index NA, for
// manifest lines that cannot be read and for damage to the file's
// structure. `fps` is the archive's frame rate, for a manifest's header;
// `frames` counts the whole frames (not a last one cut short). `progress`
// is NULL or a function(done, total), called while frames are decoded.
SEXP R_kest_archive_verify(SEXP path_sexp, SEXP decode_from_sexp, SEXP manifest_sexp, SEXP progress_sexp,
                           SEXP threads_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  const int threads = kest::host::threads_argument(threads_sexp);
  const char* manifest_path =
      manifest_sexp == R_NilValue ? nullptr
                                  : kest::host::string_argument(manifest_sexp, kest::host::StringUse::path,
                                                                "`manifest` must be NULL or a single string");
  check_verify_arguments(decode_from_sexp, manifest_path, progress_sexp);
  const bool decode = decode_from_sexp != R_NilValue;
  const int64_t decode_from = decode ? static_cast<int64_t>(Rf_asReal(decode_from_sexp)) - 1 : 0;
  // The manifest is read first: its errors come before the file's.
  SEXP check_holder = PROTECT(CheckOwner::make());
  if (decode) start_check(check_holder, manifest_path);
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  if (!kest::host::run_guarded(
          [&] {
            start_job(holder, path, ArchiveReader::Finding::scan);
            job_of(holder).check.reset(CheckOwner::get(check_holder));
            R_ClearExternalPtr(check_holder);
          },
          failure)) {
    CheckOwner::release(check_holder);
    fail_job(holder, path, failure);
  }
  ReadJob& job = job_of(holder);
  kest::host::Progress progress(progress_sexp, static_cast<double>(job.reader.frame_count()));
  if (!kest::host::run_guarded(
          [&] { job.report = job.reader.verify(job.check.get(), decode_from, threads, keep_going_with(progress)); },
          failure)) {
    if (failure.kind != kest::ErrorKind::interrupted) fail_job(holder, path, failure);
    JobOwner::release(holder);
    kest::host::raise_error(failure);
  }
  const char* names[] = {"index", "ok", "message", "record", "md5", "width", "height", "fps", "frames"};
  SEXP result = PROTECT(named_list(names, 9));
  fill_verify_rows(result, job.report);
  SET_VECTOR_ELT(result, 3, Rf_ScalarString(utf8_char(job.report.record_problem)));
  SET_VECTOR_ELT(result, 5, Rf_ScalarInteger(job.reader.width()));
  SET_VECTOR_ELT(result, 6, Rf_ScalarInteger(job.reader.height()));
  SET_VECTOR_ELT(result, 7, Rf_ScalarReal(job.reader.fps()));
  SET_VECTOR_ELT(result, 8, Rf_ScalarReal(static_cast<double>(job.reader.frame_count())));
  JobOwner::release(holder);
  UNPROTECT(3);
  return result;
}

// R_kest_archive_attachment(path, name): the bytes of the attached file
// named `name`, a raw vector; with `name` NULL, list(name, mime_type, size)
// of every attached file.
SEXP R_kest_archive_attachment(SEXP path_sexp, SEXP name_sexp) {
  const char* path = kest::host::path_argument(path_sexp);
  const char* name = name_sexp == R_NilValue ? nullptr
                                             : kest::host::string_argument(name_sexp, kest::host::StringUse::text,
                                                                           "`name` must be NULL or a single string");
  if (name && XLENGTH(name_sexp) != 1) kest::host::raise_argument_error("`name` must be NULL or a single string");
  SEXP holder = PROTECT(JobOwner::make());
  kest::host::ErrorText failure;
  const kest::mkv::AttachedFileInfo* found = nullptr;
  if (!kest::host::run_guarded(
          [&] {
            start_job(holder, path, ArchiveReader::Finding::cues);
            if (name) {
              found = &job_of(holder).reader.attachment(name);
            } else {
              job_of(holder).reader.attachments();  // fails here for damaged Attachments
            }
          },
          failure)) {
    fail_job(holder, path, failure);
  }
  if (!found) {
    SEXP table = PROTECT(attachment_table(job_of(holder).reader));
    JobOwner::release(holder);
    UNPROTECT(2);
    return table;
  }
  SEXP data = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(found->size)));
  if (!kest::host::run_guarded([&] { job_of(holder).reader.read_attachment(*found, RAW(data)); }, failure)) {
    UNPROTECT(1);
    fail_job(holder, path, failure);
  }
  JobOwner::release(holder);
  UNPROTECT(2);
  return data;
}

}  // extern "C"

// The routines behind kest_import() and kest_export(): a source of frames
// (a TIFF stack, a raw camera file, a NIfTI volume) read a batch at a time,
// and a sink (a TIFF stack, a NIfTI volume) written a batch at a time, so
// that memory holds a batch, never the whole sequence.
//
// An import's batches go from the source into the archive session without
// passing through R (R_kest_source_write), through one buffer the source
// keeps; an export's batches go from the archive into the sink alike
// (R_kest_sink_write_archive), decoded as rows into the sink's buffer.
#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "archive/reader.h"
#include "error.h"
#include "host.h"
#include "io/nifti_volume.h"
#include "io/raw_frames.h"
#include "io/tiff_stack.h"
#include "session.h"

namespace {

using kest::ErrorKind;
using kest::host::ErrorText;
using kest::host::Owner;
using kest::host::run_guarded;

struct Source {
  std::unique_ptr<kest::io::TiffStack> tiff;
  std::unique_ptr<kest::io::RawFrames> raw;
  std::unique_ptr<kest::io::NiftiVolume> nifti;
  uint32_t width = 0;
  uint32_t height = 0;
  uint64_t frames = 0;
  bool is_signed = false;
  std::vector<uint16_t> batch;  // the batch on its way into an archive

  void read(uint64_t first, uint64_t count, uint16_t* out) {
    if (tiff) tiff->read_pages(first, count, out);
    if (raw) raw->read_frames(first, count, out);
    if (nifti) nifti->read_frames(first, count, out);
  }
};

struct Sink {
  std::unique_ptr<kest::io::TiffWriter> tiff;
  std::unique_ptr<kest::io::NiftiWriter> nifti;
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint16_t> batch;  // the batch being written, row-major frames
  // The archive an export reads, kept open from batch to batch so that its
  // index is read once and its buffers (a frame of samples, the coded
  // bytes) are not taken fresh from the system for every batch.
  std::unique_ptr<kest::archive::ArchiveReader> source;
  std::string source_path;

  void write(const uint16_t* batch, uint64_t count) {
    if (tiff) {
      for (uint64_t k = 0; k < count; ++k) tiff->write_page(batch + k * width * height);
    }
    if (nifti) nifti->write_frames(batch, count);
  }
  uint64_t finish() { return tiff ? tiff->finish() : nifti->finish(); }
};

// The element `name` of an R list, or R_NilValue.
SEXP list_element(SEXP list, const char* name) {
  SEXP names = Rf_getAttrib(list, R_NamesSymbol);
  for (R_xlen_t k = 0; k < XLENGTH(list); ++k) {
    if (std::strcmp(CHAR(STRING_ELT(names, k)), name) == 0) return VECTOR_ELT(list, k);
  }
  return R_NilValue;
}

double number_in(SEXP list, const char* name) {
  SEXP value = list_element(list, name);
  return Rf_length(value) >= 1 ? Rf_asReal(value) : 0.0;
}

std::string text_in(SEXP list, const char* name) {
  SEXP value = list_element(list, name);
  return TYPEOF(value) == STRSXP && XLENGTH(value) == 1 && STRING_ELT(value, 0) != NA_STRING
             ? std::string(Rf_translateCharUTF8(STRING_ELT(value, 0)))
             : std::string();
}

void numbers_in(SEXP list, const char* name, double* out, int count) {
  SEXP value = PROTECT(Rf_coerceVector(list_element(list, name), REALSXP));
  for (int k = 0; k < count && k < XLENGTH(value); ++k) out[k] = REAL(value)[k];
  UNPROTECT(1);
}

// A named list built from parallel arrays of names and values.
SEXP named_list(const char* const* names, SEXP* values, int count) {
  SEXP list = PROTECT(Rf_allocVector(VECSXP, count));
  SEXP list_names = PROTECT(Rf_allocVector(STRSXP, count));
  for (int k = 0; k < count; ++k) {
    SET_VECTOR_ELT(list, k, values[k]);
    SET_STRING_ELT(list_names, k, Rf_mkCharCE(names[k], CE_UTF8));
  }
  Rf_setAttrib(list, R_NamesSymbol, list_names);
  UNPROTECT(2);
  return list;
}

SEXP doubles(const double* values, int count) {
  SEXP out = Rf_allocVector(REALSXP, count);
  std::memcpy(REAL(out), values, sizeof(double) * count);
  return out;
}

SEXP utf8(const std::string& text) {
  SEXP out = PROTECT(Rf_allocVector(STRSXP, 1));
  SET_STRING_ELT(out, 0, Rf_mkCharLenCE(text.data(), static_cast<int>(text.size()), CE_UTF8));
  UNPROTECT(1);
  return out;
}

// What a TIFF stack's first page says, for R to map into metadata.
SEXP tiff_tags(const kest::io::TiffTags& tags, int bits) {
  const char* names[] = {"description", "software", "x_resolution", "y_resolution", "resolution_unit",
                         "big_tiff", "compression", "tiled", "bits"};
  SEXP values[9];
  int protected_count = 0;
  values[0] = PROTECT(utf8(tags.description)), ++protected_count;
  values[1] = PROTECT(utf8(tags.software)), ++protected_count;
  values[2] = PROTECT(Rf_ScalarReal(tags.x_resolution)), ++protected_count;
  values[3] = PROTECT(Rf_ScalarReal(tags.y_resolution)), ++protected_count;
  values[4] = PROTECT(Rf_ScalarInteger(tags.resolution_unit)), ++protected_count;
  values[5] = PROTECT(Rf_ScalarLogical(tags.big_tiff)), ++protected_count;
  values[6] = PROTECT(Rf_ScalarInteger(tags.compression)), ++protected_count;
  values[7] = PROTECT(Rf_ScalarLogical(tags.tiled)), ++protected_count;
  values[8] = PROTECT(Rf_ScalarInteger(bits)), ++protected_count;
  SEXP list = named_list(names, values, 9);
  UNPROTECT(protected_count);
  return list;
}

SEXP nifti_tags(const kest::io::NiftiHeader& header) {
  const char* names[] = {"version", "datatype", "dim", "pixdim", "xyz_units", "time_units", "qform_code",
                         "sform_code", "quatern", "qform", "sform", "scl_slope", "scl_inter", "toffset",
                         "intent_code", "descrip", "header_bytes"};
  constexpr int kCount = 17;
  SEXP values[kCount];
  double dims[8];
  for (int k = 0; k < 8; ++k) dims[k] = static_cast<double>(header.dim[k]);
  const int ndim = static_cast<int>(header.dim[0] >= 1 && header.dim[0] <= 7 ? header.dim[0] : 7);
  values[0] = PROTECT(Rf_ScalarInteger(header.version));
  values[1] = PROTECT(utf8(header.datatype_name));
  values[2] = PROTECT(doubles(dims + 1, ndim));
  values[3] = PROTECT(doubles(header.pixdim, 8));
  values[4] = PROTECT(Rf_ScalarInteger(header.xyz_units));
  values[5] = PROTECT(Rf_ScalarInteger(header.time_units));
  values[6] = PROTECT(Rf_ScalarInteger(header.qform_code));
  values[7] = PROTECT(Rf_ScalarInteger(header.sform_code));
  values[8] = PROTECT(doubles(header.quatern, 6));
  values[9] = PROTECT(doubles(header.qform, 12));
  values[10] = PROTECT(doubles(header.sform, 12));
  values[11] = PROTECT(Rf_ScalarReal(header.scl_slope));
  values[12] = PROTECT(Rf_ScalarReal(header.scl_inter));
  values[13] = PROTECT(Rf_ScalarReal(header.toffset));
  values[14] = PROTECT(Rf_ScalarInteger(header.intent_code));
  values[15] = PROTECT(utf8(header.descrip));
  values[16] = PROTECT(Rf_allocVector(RAWSXP, static_cast<R_xlen_t>(header.header_bytes.size())));
  if (!header.header_bytes.empty()) std::memcpy(RAW(values[16]), header.header_bytes.data(), header.header_bytes.size());
  SEXP list = named_list(names, values, kCount);
  UNPROTECT(kCount);
  return list;
}

// A TIFF sink's layout: width, height, pages, signed, big_tiff,
// description, software, x_resolution, y_resolution, resolution_unit.
kest::io::TiffOutput tiff_output_in(SEXP layout) {
  kest::io::TiffOutput tiff;
  tiff.width = static_cast<uint32_t>(number_in(layout, "width"));
  tiff.height = static_cast<uint32_t>(number_in(layout, "height"));
  tiff.pages = static_cast<uint64_t>(number_in(layout, "pages"));
  tiff.is_signed = number_in(layout, "signed") != 0;
  tiff.big_tiff = number_in(layout, "big_tiff") != 0;
  tiff.description = text_in(layout, "description");
  tiff.software = text_in(layout, "software");
  tiff.x_resolution = number_in(layout, "x_resolution");
  tiff.y_resolution = number_in(layout, "y_resolution");
  tiff.resolution_unit = static_cast<int>(number_in(layout, "resolution_unit"));
  return tiff;
}

// A NIfTI sink's layout: the fields of kest::io::NiftiHeader by name.
kest::io::NiftiHeader nifti_header_in(SEXP layout) {
  kest::io::NiftiHeader nifti;
  nifti.version = static_cast<int>(number_in(layout, "version"));
  nifti.datatype = static_cast<int>(number_in(layout, "datatype"));
  double dims[8] = {0};
  numbers_in(layout, "dim", dims, 8);
  for (int k = 0; k < 8; ++k) nifti.dim[k] = static_cast<int64_t>(dims[k]);
  numbers_in(layout, "pixdim", nifti.pixdim, 8);
  nifti.xyz_units = static_cast<int>(number_in(layout, "xyz_units"));
  nifti.time_units = static_cast<int>(number_in(layout, "time_units"));
  nifti.qform_code = static_cast<int>(number_in(layout, "qform_code"));
  nifti.sform_code = static_cast<int>(number_in(layout, "sform_code"));
  numbers_in(layout, "quatern", nifti.quatern, 6);
  numbers_in(layout, "sform", nifti.sform, 12);
  nifti.scl_slope = number_in(layout, "scl_slope");
  nifti.scl_inter = number_in(layout, "scl_inter");
  nifti.toffset = number_in(layout, "toffset");
  nifti.intent_code = static_cast<int>(number_in(layout, "intent_code"));
  nifti.descrip = text_in(layout, "descrip");
  return nifti;
}

Source* source_of(SEXP pointer) {
  Source* source = TYPEOF(pointer) == EXTPTRSXP ? Owner<Source>::get(pointer) : nullptr;
  if (source == nullptr) kest::host::raise_argument_error("the import source is closed");
  return source;
}

Sink* sink_of(SEXP pointer) {
  Sink* sink = TYPEOF(pointer) == EXTPTRSXP ? Owner<Sink>::get(pointer) : nullptr;
  if (sink == nullptr) kest::host::raise_argument_error("the export file is closed");
  return sink;
}

}  // namespace

extern "C" {

// R_kest_source_open(kind, path, layout): opens a TIFF stack ("tiff"), a
// raw file ("raw", its layout a list: width, height, bits, big_endian,
// signed, header, padding) or a NIfTI volume ("nifti"). Returns a list:
// source (the open file), width, height, frames, signed, tags (what the
// file says of its data).
SEXP R_kest_source_open(SEXP kind_sexp, SEXP path_sexp, SEXP layout) {
  // Only R's own strings and plain values here: an R error skips C++
  // destructors.
  const char* kind_text = kest::host::string_argument(kind_sexp, kest::host::StringUse::text, "`kind` must be a string");
  const char* path = kest::host::path_argument(path_sexp);
  const std::string_view kind = kind_text;
  kest::io::RawLayout raw_layout;
  if (kind == "raw") {
    if (TYPEOF(layout) != VECSXP) kest::host::raise_argument_error("`layout` must be a list");
    raw_layout.width = static_cast<uint32_t>(number_in(layout, "width"));
    raw_layout.height = static_cast<uint32_t>(number_in(layout, "height"));
    raw_layout.bits = static_cast<int>(number_in(layout, "bits"));
    raw_layout.big_endian = number_in(layout, "big_endian") != 0;
    raw_layout.is_signed = number_in(layout, "signed") != 0;
    raw_layout.header_bytes = static_cast<uint64_t>(number_in(layout, "header"));
    raw_layout.padding_bytes = static_cast<uint64_t>(number_in(layout, "padding"));
  } else if (kind != "tiff" && kind != "nifti") {
    kest::host::raise_argument_error("`kind` must be \"tiff\", \"raw\" or \"nifti\"");
  }
  SEXP holder = PROTECT(Owner<Source>::make());
  ErrorText failure;
  const bool opened = run_guarded(
      [&] {
        auto source = std::make_unique<Source>();
        if (kind == "tiff") {
          source->tiff = std::make_unique<kest::io::TiffStack>(path);
          source->width = source->tiff->format().width;
          source->height = source->tiff->format().height;
          source->frames = source->tiff->pages();
          source->is_signed = source->tiff->format().is_signed;
        } else if (kind == "raw") {
          source->raw = std::make_unique<kest::io::RawFrames>(path, raw_layout);
          source->width = raw_layout.width;
          source->height = raw_layout.height;
          source->frames = source->raw->frames();
          source->is_signed = raw_layout.is_signed;
        } else {
          source->nifti = std::make_unique<kest::io::NiftiVolume>(path);
          source->width = source->nifti->width();
          source->height = source->nifti->height();
          source->frames = source->nifti->frames();
          source->is_signed = source->nifti->is_signed();
        }
        Owner<Source>::adopt(holder, std::move(source));
      },
      failure);
  if (!opened) {
    UNPROTECT(1);
    kest::host::raise_error(failure);
  }
  Source* source = Owner<Source>::get(holder);
  const char* names[] = {"source", "width", "height", "frames", "signed", "tags"};
  SEXP values[6];
  values[0] = holder;
  values[1] = PROTECT(Rf_ScalarReal(source->width));
  values[2] = PROTECT(Rf_ScalarReal(source->height));
  values[3] = PROTECT(Rf_ScalarReal(static_cast<double>(source->frames)));
  values[4] = PROTECT(Rf_ScalarLogical(source->is_signed));
  values[5] = PROTECT(source->tiff    ? tiff_tags(source->tiff->tags(), source->tiff->format().bits)
                      : source->nifti ? nifti_tags(source->nifti->header())
                                      : R_NilValue);
  SEXP result = named_list(names, values, 6);
  UNPROTECT(6);
  return result;
}

// R_kest_source_write(source, session, first, count, offset): reads frames
// first + 1 .. first + count of the source into its batch buffer and writes
// them into the archive session, as R_kest_archive_write writes raw frames
// with `offset` (32768 for the signed samples of a signed archive: gray16
// memory read as int16). The buffer stays for the next batch, so a stream of
// batches allocates once. Returns the session's frame count.
SEXP R_kest_source_write(SEXP pointer, SEXP session, SEXP first_sexp, SEXP count_sexp, SEXP offset_sexp) {
  Source* source = source_of(pointer);
  const double first = Rf_asReal(first_sexp);
  const double count = Rf_asReal(count_sexp);
  if (!(first >= 0 && count >= 0 && first + count <= static_cast<double>(source->frames))) {
    kest::host::raise_argument_error("frames to read must lie within the source");
  }
  const int offset = Rf_asInteger(offset_sexp);
  if (offset != 0 && offset != static_cast<int>(kest::archive::kSignedOffset)) {
    kest::host::raise_argument_error("`offset` must be 0 or 32768");
  }
  // Raw frames are gray16le: the samples go in as decoded on a
  // little-endian host only.
  const uint16_t probe = 1;
  if (*reinterpret_cast<const uint8_t*>(&probe) != 1) kest::host::raise_argument_error("big-endian hosts are not supported");
  ErrorText failure;
  const bool read = run_guarded(
      [&] {
        source->batch.resize(static_cast<size_t>(source->width) * source->height * static_cast<size_t>(count));
        source->read(static_cast<uint64_t>(first), static_cast<uint64_t>(count), source->batch.data());
      },
      failure);
  if (!read) kest::host::raise_error(failure);
  kest::archive::ArrayFrames frames;
  frames.raw = reinterpret_cast<const uint8_t*>(source->batch.data());
  frames.offset = static_cast<uint32_t>(offset);
  return write_session_frames(session, frames, static_cast<int64_t>(count));
}

SEXP R_kest_source_close(SEXP pointer) {
  if (TYPEOF(pointer) == EXTPTRSXP) Owner<Source>::release(pointer);
  return R_NilValue;
}

// R_kest_sink_open(kind, path, layout): creates a TIFF stack ("tiff";
// layout: width, height, pages, signed, big_tiff, description, software,
// x_resolution, y_resolution, resolution_unit) or a NIfTI volume ("nifti";
// layout: the fields of kest::io::NiftiHeader by name).
SEXP R_kest_sink_open(SEXP kind_sexp, SEXP path_sexp, SEXP layout) {
  const std::string_view kind =
      kest::host::string_argument(kind_sexp, kest::host::StringUse::text, "`kind` must be a string");
  const char* path = kest::host::path_argument(path_sexp);
  if (kind != "tiff" && kind != "nifti") kest::host::raise_argument_error("`kind` must be \"tiff\" or \"nifti\"");
  if (TYPEOF(layout) != VECSXP) kest::host::raise_argument_error("`layout` must be a list");
  SEXP holder = PROTECT(Owner<Sink>::make());
  ErrorText failure;
  bool opened = false;
  {
    // The layout's strings are gone before an R error leaves this routine.
    const kest::io::TiffOutput tiff = kind == "tiff" ? tiff_output_in(layout) : kest::io::TiffOutput();
    const kest::io::NiftiHeader nifti = kind == "nifti" ? nifti_header_in(layout) : kest::io::NiftiHeader();
    opened = run_guarded(
        [&] {
          auto sink = std::make_unique<Sink>();
          if (kind == "tiff") {
            sink->tiff = std::make_unique<kest::io::TiffWriter>(path, tiff);
            sink->width = tiff.width;
            sink->height = tiff.height;
          } else {
            sink->nifti = std::make_unique<kest::io::NiftiWriter>(path, nifti);
            sink->width = static_cast<uint32_t>(nifti.dim[2]);
            sink->height = static_cast<uint32_t>(nifti.dim[1]);
          }
          Owner<Sink>::adopt(holder, std::move(sink));
        },
        failure);
  }
  UNPROTECT(1);
  if (!opened) kest::host::raise_error(failure);
  return holder;
}

// R_kest_sink_write_archive(sink, path, frames, threads): decodes frames
// `frames` (1-based numbers) of the archive at `path`, over `threads`
// threads, into the sink's batch buffer as rows, and appends them to the
// file. The archive stays open in the sink for the next batch from the same
// path. A failure to read names the archive, as kest_read()'s do. Returns
// the frames written.
SEXP R_kest_sink_write_archive(SEXP pointer, SEXP path_sexp, SEXP frames_sexp, SEXP threads_sexp) {
  Sink* sink = sink_of(pointer);
  const char* path = kest::host::path_argument(path_sexp);
  const int threads = kest::host::threads_argument(threads_sexp);
  if (TYPEOF(frames_sexp) != INTSXP) {
    kest::host::raise_argument_error("`frames` must be an integer vector of 1-based frame numbers");
  }
  const kest::archive::FramesAsked asked{INTEGER(frames_sexp), XLENGTH(frames_sexp)};
  ErrorText failure;
  bool reading = true;
  const bool written = run_guarded(
      [&] {
        if (!sink->source || sink->source_path != path) {
          sink->source.reset();
          sink->source = std::make_unique<kest::archive::ArchiveReader>(
              path, kest::archive::ArchiveReader::Finding::cues);
          sink->source_path = path;
        }
        kest::archive::ArchiveReader& reader = *sink->source;
        const int64_t count = reader.check_request(asked);
        if (reader.width() != static_cast<int32_t>(sink->width) || reader.height() != static_cast<int32_t>(sink->height)) {
          throw kest::Error(kest::ErrorKind::argument, "its frames are not the size of the file being written");
        }
        sink->batch.resize(static_cast<size_t>(sink->width) * sink->height * static_cast<size_t>(count));
        reader.read_frames(asked, threads, kest::archive::FramesOut{nullptr, sink->batch.data()},
                           [](int64_t) { return !kest::host::interrupt_pending(); });
        reading = false;
        sink->write(sink->batch.data(), static_cast<uint64_t>(count));
      },
      failure);
  if (!written) {
    sink->source.reset();  // a failed read starts afresh, should the caller go on
    if (reading) kest::host::raise_read_error(path, failure);
    kest::host::raise_error(failure);
  }
  return Rf_ScalarReal(static_cast<double>(asked.count));
}

// R_kest_sink_finish(sink): completes and closes the file; the pages or
// frames written. The sink is closed afterwards, also when it fails.
SEXP R_kest_sink_finish(SEXP pointer) {
  Sink* sink = sink_of(pointer);
  ErrorText failure;
  double written = 0;
  const bool finished = run_guarded([&] { written = static_cast<double>(sink->finish()); }, failure);
  Owner<Sink>::release(pointer);
  if (!finished) kest::host::raise_error(failure);
  return Rf_ScalarReal(written);
}

SEXP R_kest_sink_close(SEXP pointer) {
  if (TYPEOF(pointer) == EXTPTRSXP) Owner<Sink>::release(pointer);
  return R_NilValue;
}

// R_kest_same_samples(x, y): TRUE when two vectors share their samples in
// memory (one was made from the other without a copy).
SEXP R_kest_same_samples(SEXP x, SEXP y) {
  const bool vectors = (TYPEOF(x) == INTSXP || TYPEOF(x) == REALSXP) && TYPEOF(x) == TYPEOF(y) && XLENGTH(x) > 0;
  return Rf_ScalarLogical(vectors && DATAPTR_RO(x) == DATAPTR_RO(y));
}

}  // extern "C"

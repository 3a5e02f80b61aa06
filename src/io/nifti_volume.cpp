/*
 * Reads and writes NIfTI-1 and NIfTI-2 volumes. NiftiVolume checks the stored header's dims
 * itself, then lets the library open the image, keeps a summary of the header and the header's raw
 * bytes, and leaves the znz file at the first voxel. read_frames then streams frames from that
 * point, or seeks elsewhere, and transposes each frame from the file's column order into row-major
 * order. NiftiWriter builds a nifti_image from a NiftiHeader and writes the header and an empty
 * extension list when it is constructed. write_frames appends transposed 16-bit frames, and finish
 * closes the file once the frame count matches the dims.
 */
#include "io/nifti_volume.h"

#include <nifti2_io.h>  // nifti_clib, its headers in include/nifti

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error.h"

namespace kest::io {

namespace {

nifti_image* image_of(void* image) { return static_cast<nifti_image*>(image); }
znzFile file_of(void* file) { return static_cast<znzFile>(file); }

// The header and extensions as the file stores them: the bytes before the
// voxels of a single file (.nii, .nii.gz), or the whole header file of a
// pair (.hdr), at most 16 MiB.
std::vector<uint8_t> stored_header(const nifti_image* image) {
  // 16 << 20 is 16,777,216 bytes.
  constexpr int64_t kMaxHeaderBytes = 16 << 20;
  const bool single_file = image->nifti_type == NIFTI_FTYPE_NIFTI1_1 || image->nifti_type == NIFTI_FTYPE_NIFTI2_1;
  // A single file is read up to its voxel offset, so a NIfTI-1 file with voxels at 352 gives 352
  // bytes. A .hdr of a pair is read up to the 16 MiB cap and then trimmed to what was actually
  // read.
  const int64_t wanted = single_file ? std::min(image->iname_offset, kMaxHeaderBytes) : kMaxHeaderBytes;
  std::vector<uint8_t> bytes(static_cast<size_t>(wanted));
  znzFile header = znzopen(image->fname, "rb", nifti_is_gzfile(image->fname));
  // If the file cannot be reopened, header_bytes is left empty and nothing is thrown.
  if (znz_isnull(header)) return {};
  const size_t got = znzread(bytes.data(), 1, bytes.size(), header);
  znzclose(header);
  bytes.resize(got);
  return bytes;
}

// Copies only the first three rows, row by row, into 12 doubles. The fourth row, 0 0 0 1, is never
// stored.
void copy_matrix(const nifti_dmat44& matrix, double* rows) {
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) rows[4 * r + c] = matrix.m[r][c];
  }
}

NiftiHeader header_of(const nifti_image* image) {
  NiftiHeader header;
  header.datatype = image->datatype;
  header.datatype_name = nifti_datatype_string(image->datatype);
  for (int k = 0; k < 8; ++k) {
    header.dim[k] = image->dim[k];
    header.pixdim[k] = image->pixdim[k];
  }
  header.xyz_units = image->xyz_units;
  header.time_units = image->time_units;
  header.qform_code = image->qform_code;
  header.sform_code = image->sform_code;
  const double quatern[6] = {image->quatern_b, image->quatern_c, image->quatern_d,
                             image->qoffset_x, image->qoffset_y, image->qoffset_z};
  std::copy(quatern, quatern + 6, header.quatern);
  copy_matrix(image->qto_xyz, header.qform);
  copy_matrix(image->sto_xyz, header.sform);
  header.scl_slope = image->scl_slope;
  header.scl_inter = image->scl_inter;
  header.toffset = image->toffset;
  header.intent_code = image->intent_code;
  // descrip may fill its whole array without a terminator, so strnlen bounds the copy to the
  // array's size.
  header.descrip.assign(image->descrip, strnlen(image->descrip, sizeof image->descrip));
  return header;
}

// A suffix longer than the text gives false.
bool ends_with(const std::string& text, const char* suffix) {
  const size_t length = std::strlen(suffix);
  return text.size() >= length && text.compare(text.size() - length, length, suffix) == 0;
}

// The version of the file's header (its size says which), once its dims
// are checked. The library takes the header's dims as they are when it
// makes its image: a count of dims past 7 overruns its arrays, and dims of
// no size or a product past 64 bits make a volume of nonsense. So the
// header as stored, put in host order, is checked first.
int checked_version(const std::string& path) {
  int version = 0;
  void* stored = nifti_read_header(path.c_str(), &version, 0);
  if (stored == nullptr || (version != 1 && version != 2)) {
    std::free(stored);
    throw Error(ErrorKind::unsupported, path + ": not a NIfTI-1 or NIfTI-2 file, or its header is damaged");
  }
  int64_t dims[8];
  if (version == 1) {
    auto* header = static_cast<nifti_1_header*>(stored);
    // A sizeof_hdr that is not the struct's size means the file has the other byte order, so the
    // header is swapped before its dims are trusted.
    if (header->sizeof_hdr != sizeof(nifti_1_header)) swap_nifti_header(header, 1);
    std::copy(header->dim, header->dim + 8, dims);
  } else {
    auto* header = static_cast<nifti_2_header*>(stored);
    if (header->sizeof_hdr != sizeof(nifti_2_header)) swap_nifti_header(header, 2);
    std::copy(header->dim, header->dim + 8, dims);
  }
  std::free(stored);
  // Valid dims need a count from 1 to 7, each used dim at least 1, and a product that neither
  // overflows 64 bits nor passes 2^62. For example, [3, 256, 256, 100] gives 6,553,600 voxels and
  // passes, while any used dim of 0 fails.
  bool valid = dims[0] >= 1 && dims[0] <= 7;
  uint64_t voxels = 1;
  for (int k = 1; valid && k <= dims[0]; ++k) {
    valid = dims[k] >= 1 && !__builtin_mul_overflow(voxels, static_cast<uint64_t>(dims[k]), &voxels) &&
            voxels <= (uint64_t{1} << 62);
  }
  if (!valid) throw Error(ErrorKind::damaged, path + ": the NIfTI header's dims are not valid");
  return version;
}

// Only these four types are read; read_frames widens the two 8-bit ones to 16 bits.
bool is_readable_type(int datatype) {
  return datatype == DT_UINT16 || datatype == DT_INT16 || datatype == DT_UINT8 || datatype == DT_INT8;
}

}  // namespace

void NiftiImageFree::operator()(void* image) const { nifti_image_free(image_of(image)); }

void ZnzClose::operator()(void* file) const {
  znzFile data = file_of(file);
  znzclose(data);
}

// The dims are checked before nifti_image_open, because the library builds its image from whatever
// dims the header holds.
NiftiVolume::NiftiVolume(const std::string& file_path) : path(file_path) {
  nifti_set_debug_level(0);  // the library's complaints go into our messages, not to stderr
  fields.version = checked_version(path);
  nifti_image* opened = nullptr;
  char mode[] = "rb";
  // The nifti_image and the znz file are freed by hand on failure here. They only pass to their
  // owners, and their deleters, after both have opened.
  znzFile data = nifti_image_open(path.c_str(), mode, &opened);
  if (opened == nullptr || znz_isnull(data)) {
    if (!znz_isnull(data)) znzclose(data);
    if (opened) nifti_image_free(opened);
    throw Error(ErrorKind::unsupported, path + ": not a NIfTI-1 or NIfTI-2 file, or its header is damaged");
  }
  image.reset(opened);
  file.reset(data);
  // header_of sets the default version, so the checked version is saved here and put back
  // afterwards.
  const int version = fields.version;
  fields = header_of(opened);
  fields.version = version;
  // The library leaves the file at its start; the voxels begin at the
  // header's vox_offset.
  if (znzseek(data, opened->iname_offset, SEEK_SET) < 0) {
    throw Error(ErrorKind::damaged, path + ": the file ends before its voxels");
  }
  if (!is_readable_type(opened->datatype)) {
    throw Error(ErrorKind::unsupported, path + ": a NIfTI of data type " + fields.datatype_name +
                                            "; KEST takes UINT16, INT16, UINT8 or INT8 voxels");
  }
  // nbyper is 1 or 2 for the accepted types, which is why read_frames only handles these two
  // widths.
  bytes_per_voxel = opened->nbyper;
  // Height and width are returned as uint32_t, so the first two dims must fit that type.
  if (opened->dim[1] > UINT32_MAX || opened->dim[2] > UINT32_MAX || opened->dim[1] < 1 || opened->dim[2] < 1) {
    throw Error(ErrorKind::unsupported, path + ": a NIfTI whose first two dims do not fit a frame");
  }
  frame_count = 1;
  // Every dim past the second multiplies the frame count; a 2-D image stays at 1 frame. For
  // example, dims [4, 64, 64, 30, 200] give 30 * 200 = 6000 frames.
  for (int k = 3; k <= opened->dim[0]; ++k) frame_count *= static_cast<uint64_t>(opened->dim[k]);
  // stored_header opens the file a second time, apart from the znz file held for the voxels.
  fields.header_bytes = stored_header(opened);
}

bool NiftiVolume::is_signed() const { return fields.datatype == DT_INT16 || fields.datatype == DT_INT8; }

void NiftiVolume::read_frames(uint64_t first, uint64_t count, uint16_t* out) {
  const size_t rows = height();
  const size_t columns = width();
  const size_t frame_voxels = rows * columns;
  // The frames run from first to first + count - 1, so first + count may equal frame_count but not
  // pass it.
  if (first + count > frame_count) {
    throw Error(ErrorKind::argument, path + ": frames " + std::to_string(first + 1) + " to " +
                                         std::to_string(first + count) + " are past the volume's " +
                                         std::to_string(frame_count));
  }
  nifti_image* nim = image_of(image.get());
  // next_frame starts at 0 and the constructor has already sought to the voxels, so a first read
  // from frame 0 streams without a seek.
  if (first != next_frame) {
    // For example, frame 3 (first = 2) of a 64 x 64 INT16 volume whose voxels start at 352 lies at
    // 352 + 2 * 4096 * 2 = 16736.
    const int64_t at = nim->iname_offset + static_cast<int64_t>(first * frame_voxels * bytes_per_voxel);
    if (znzseek(file_of(file.get()), at, SEEK_SET) < 0) {
      throw Error(ErrorKind::damaged, path + ": cannot reach frame " + std::to_string(first + 1));
    }
  }
  // scratch holds exactly one stored frame and is refilled for each frame of the batch.
  scratch.resize(frame_voxels * bytes_per_voxel);
  for (uint64_t k = 0; k < count; ++k) {
    // nifti_read_buffer() swaps the bytes of a file of the other byte order.
    const int64_t got = nifti_read_buffer(file_of(file.get()), scratch.data(), static_cast<int64_t>(scratch.size()), nim);
    if (got != static_cast<int64_t>(scratch.size())) {
      // After a short read the file position is unknown, so UINT64_MAX forces the next call to
      // seek.
      next_frame = UINT64_MAX;
      throw Error(ErrorKind::damaged, path + ": the file ends inside frame " + std::to_string(first + k + 1) +
                                          " of " + std::to_string(frame_count) + " (cut short)");
    }
    // Voxel (i, j) lies at j * rows + i in the file, at i * columns + j in
    // the frame.
    uint16_t* frame = out + k * frame_voxels;
    for (size_t j = 0; j < columns; ++j) {
      for (size_t i = 0; i < rows; ++i) {
        const size_t at = j * rows + i;
        uint16_t value;
        if (bytes_per_voxel == 2) {
          // The two bytes are copied unchanged, so INT16 values come out as their two's-complement
          // bit patterns in uint16_t.
          std::memcpy(&value, scratch.data() + 2 * at, 2);
        } else if (fields.datatype == DT_INT8) {
          // INT8 is sign-extended through int16_t, so -1 becomes 0xFFFF, the same bit pattern an
          // INT16 -1 would have.
          value = static_cast<uint16_t>(static_cast<int16_t>(static_cast<int8_t>(scratch[at])));
        } else {
          // UINT8 is zero-extended.
          value = scratch[at];
        }
        frame[i * columns + j] = value;
      }
    }
  }
  // Recording where the stream stopped lets the next call that starts here skip the seek.
  next_frame = first + count;
}

NiftiWriter::NiftiWriter(const std::string& file_path, const NiftiHeader& header) : path(file_path) {
  // Only 16-bit voxels are written, matching the uint16_t frames that write_frames takes.
  if (header.datatype != DT_UINT16 && header.datatype != DT_INT16) {
    throw Error(ErrorKind::argument, path + ": NIfTI volumes are written as UINT16 or INT16");
  }
  // .nii.gz is tested first, since a name ending in .nii.gz does not end in .nii.
  const bool gzipped = ends_with(path, ".nii.gz");
  if (!gzipped && !ends_with(path, ".nii")) {
    throw Error(ErrorKind::argument, path + ": a NIfTI file name must end in .nii or .nii.gz");
  }
  version = header.version == 2 ? 2 : 1;
  // Any dim from 1 to 7 above 32767 forces NIfTI-2, whatever version the header asks for.
  for (int k = 1; k <= 7; ++k) {
    if (header.dim[k] > INT16_MAX) version = 2;
  }
  nifti_set_debug_level(0);
  int64_t dims[8];
  std::copy(header.dim, header.dim + 8, dims);
  // A null image from the library means the dims were refused.
  NiftiImage image(nifti_make_new_nim(dims, header.datatype, 0));
  if (image == nullptr) throw Error(ErrorKind::argument, path + ": the NIfTI dims are not valid");
  nifti_image* nim = image_of(image.get());
  std::copy(header.pixdim, header.pixdim + 8, nim->pixdim);
  // The per-axis spacing fields are kept in step with the copied pixdim.
  nim->dx = nim->pixdim[1], nim->dy = nim->pixdim[2], nim->dz = nim->pixdim[3];
  nim->dt = nim->pixdim[4], nim->du = nim->pixdim[5], nim->dv = nim->pixdim[6], nim->dw = nim->pixdim[7];
  nim->xyz_units = header.xyz_units;
  nim->time_units = header.time_units;
  nim->qform_code = header.qform_code;
  nim->sform_code = header.sform_code;
  nim->quatern_b = header.quatern[0], nim->quatern_c = header.quatern[1], nim->quatern_d = header.quatern[2];
  nim->qoffset_x = header.quatern[3], nim->qoffset_y = header.quatern[4], nim->qoffset_z = header.quatern[5];
  // qfac takes its sign from pixdim[0]; zero counts as 1.
  nim->qfac = header.pixdim[0] < 0 ? -1 : 1;
  for (int r = 0; r < 3; ++r) {
    for (int c = 0; c < 4; ++c) nim->sto_xyz.m[r][c] = header.sform[4 * r + c];
  }
  // The sform's fourth row is set to 0 0 0 1, because NiftiHeader stores only the first three
  // rows.
  nim->sto_xyz.m[3][0] = nim->sto_xyz.m[3][1] = nim->sto_xyz.m[3][2] = 0;
  nim->sto_xyz.m[3][3] = 1;
  nim->scl_slope = header.scl_slope;
  nim->scl_inter = header.scl_inter;
  nim->toffset = header.toffset;
  nim->intent_code = header.intent_code;
  // snprintf cuts descrip to the field's size and always terminates it.
  std::snprintf(nim->descrip, sizeof nim->descrip, "%s", header.descrip.c_str());
  rows = static_cast<uint32_t>(header.dim[1]);
  columns = static_cast<uint32_t>(header.dim[2]);
  frame_count = 1;
  // A dim below 1 counts as 1 here, and k < 8 keeps the loop inside the array whatever dim[0]
  // says.
  for (int k = 3; k <= header.dim[0] && k < 8; ++k) frame_count *= static_cast<uint64_t>(std::max<int64_t>(header.dim[k], 1));
  znzFile opened = znzopen(path.c_str(), "wb", gzipped ? 1 : 0);
  if (znz_isnull(opened)) throw Error(ErrorKind::io, path + ": cannot be created");
  // The file is owned before write_header runs, so a throw from it still closes the file.
  file.reset(opened);
  write_header(nim);
}

// The library turns its nifti_image into the header struct of either
// version (magic, vox_offset, the transforms as stored); the file takes it
// as it is, in host byte order, which readers tell from sizeof_hdr. The
// library's own writer is not used: for a single NIfTI-2 file it opens the
// file a second time for the voxels and so empties it.
void NiftiWriter::write_header(void* image) {
  // The voxel offset is the header size plus the four zero extension bytes: 352 for NIfTI-1 and
  // 544 for NIfTI-2. The converters write this offset into the header as vox_offset.
  nifti_image* nim = image_of(image);
  constexpr uint8_t kNoExtensions[4] = {0, 0, 0, 0};
  nifti_1_header header1;
  nifti_2_header header2;
  const void* header = nullptr;
  size_t header_size = 0;
  int converted = -1;
  // Setting this type marks the output as a single file with the header and voxels together.
  nim->nifti_type = version == 2 ? NIFTI_FTYPE_NIFTI2_1 : NIFTI_FTYPE_NIFTI1_1;
  if (version == 2) {
    nim->iname_offset = sizeof header2 + sizeof kNoExtensions;
    converted = nifti_convert_nim2n2hdr(nim, &header2);
    header = &header2, header_size = sizeof header2;
  } else {
    nim->iname_offset = sizeof header1 + sizeof kNoExtensions;
    converted = nifti_convert_nim2n1hdr(nim, &header1);
    header = &header1, header_size = sizeof header1;
  }
  if (converted != 0) throw Error(ErrorKind::argument, path + ": the NIfTI header cannot be made from these fields");
  znzFile out = file_of(file.get());
  // The header and the four zero bytes must both be written completely, or the voxels would sit at
  // the wrong offset.
  if (znzwrite(header, 1, header_size, out) != header_size ||
      znzwrite(kNoExtensions, 1, sizeof kNoExtensions, out) != sizeof kNoExtensions) {
    throw Error(ErrorKind::io, path + ": the NIfTI header could not be written");
  }
}

void NiftiWriter::write_frames(const uint16_t* frames, uint64_t count) {
  // After finish has released the file, both write_frames and finish refuse to run.
  if (file == nullptr) throw std::logic_error("NIfTI writer: the file is closed");
  if (frames_written + count > frame_count) {
    throw Error(ErrorKind::argument, path + ": more frames than the NIfTI dims hold");
  }
  // The product is taken in size_t so that two uint32_t dims cannot overflow 32 bits.
  const size_t frame_voxels = static_cast<size_t>(rows) * columns;
  scratch.resize(frame_voxels);
  for (uint64_t k = 0; k < count; ++k) {
    const uint16_t* frame = frames + k * frame_voxels;
    for (size_t i = 0; i < rows; ++i) {
      // This is the inverse of read_frames: row-major (i, j) goes to j * rows + i in the file's
      // order.
      for (size_t j = 0; j < columns; ++j) scratch[j * rows + i] = frame[i * columns + j];
    }
    const int64_t bytes = static_cast<int64_t>(2 * frame_voxels);
    // Voxels are written in host byte order, which matches the header that write_header wrote.
    if (nifti_write_buffer(file_of(file.get()), scratch.data(), bytes) != bytes) {
      throw Error(ErrorKind::io, path + ": frame " + std::to_string(frames_written + 1) + " could not be written");
    }
    // The count goes up frame by frame, so after a failure frames_written says how many frames
    // actually reached the file.
    ++frames_written;
  }
}

uint64_t NiftiWriter::finish() {
  if (file == nullptr) throw std::logic_error("NIfTI writer: the file is closed");
  // The file is released before it is closed, so it is closed exactly once even when this method
  // throws.
  znzFile data = file_of(file.release());
  const int closed = znzclose(data);
  // The count is checked only after closing, so a short file is still closed when this throws.
  if (frames_written != frame_count) {
    throw Error(ErrorKind::argument, path + ": " + std::to_string(frames_written) + " frames written, the dims hold " +
                                         std::to_string(frame_count));
  }
  if (closed != 0) throw Error(ErrorKind::io, path + ": the NIfTI file could not be finished");
  return frames_written;
}

}  // namespace kest::io

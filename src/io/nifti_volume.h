// NIfTI-1 and NIfTI-2 volumes in and out, through nifti_clib (its znzlib
// reads and writes .nii.gz through zlib). The header is read and written by
// the library; the voxels stream through its znz file, a few frames at a
// time, so that a volume never has to fit in memory.
//
// Voxels lie with i fastest, then j, k, t, ...: a volume dim = [nx, ny, nz,
// nt, ...] is nz * nt * ... frames of nx x ny voxels. As in R, where an
// array [nx, ny, ...] holds the same voxels in the same order, the frame's
// rows are i (height nx) and its columns j (width ny), so that
// kest_read() of an imported volume equals the array R's NIfTI readers
// give. Frames come out and go in row-major (KEST's frame order): row i,
// column j at i * ny + j.
//
// Data types read: UINT16, INT16, UINT8 and INT8 (widened); any other is
// refused with kest::Error(unsupported) naming the file and the type.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kest::io {

// Frees the library's nifti_image; closes its znz file.
struct NiftiImageFree {
  void operator()(void* image) const;
};
struct ZnzClose {
  void operator()(void* file) const;
};
using NiftiImage = std::unique_ptr<void, NiftiImageFree>;
using ZnzFile = std::unique_ptr<void, ZnzClose>;

// The header fields that say what the voxels mean. Matrices are the
// first three rows of the 4x4 transforms, row by row.
struct NiftiHeader {
  int version = 1;                 // 1 or 2
  int datatype = 0;                // DT_* code
  std::string datatype_name;       // "INT16", "UINT16", ...
  int64_t dim[8] = {0};            // dim[0] = number of dimensions
  double pixdim[8] = {0};          // pixdim[0] = qfac
  int xyz_units = 0;               // NIFTI_UNITS_* codes
  int time_units = 0;
  int qform_code = 0;
  int sform_code = 0;
  double quatern[6] = {0};         // b, c, d, offset x, y, z
  double qform[12] = {0};          // qto_xyz
  double sform[12] = {0};          // sto_xyz
  double scl_slope = 0;
  double scl_inter = 0;
  double toffset = 0;
  int intent_code = 0;
  std::string descrip;
  std::vector<uint8_t> header_bytes;  // the file's header and extensions as stored
};

class NiftiVolume {
 public:
  explicit NiftiVolume(const std::string& path);

  const NiftiHeader& header() const { return fields; }
  uint32_t height() const { return static_cast<uint32_t>(fields.dim[1]); }
  uint32_t width() const { return static_cast<uint32_t>(fields.dim[2]); }
  uint64_t frames() const { return frame_count; }
  bool is_signed() const;

  // Reads frames first .. first + count - 1 into `out` (row-major frames).
  // Reading on from the last frame read streams; other starts seek.
  void read_frames(uint64_t first, uint64_t count, uint16_t* out);

 private:
  std::string path;
  NiftiImage image;  // the library's nifti_image
  ZnzFile file;      // its voxels, at the next frame's
  NiftiHeader fields;
  uint64_t frame_count = 0;
  uint64_t next_frame = 0;
  int bytes_per_voxel = 2;
  std::vector<uint8_t> scratch;  // one batch of voxels as stored
};

// Writes a volume of the header's dims and data type (UINT16 or INT16)
// frame by frame: the header, made by the library from its nifti_image,
// then an empty extension list, then the voxels.
//
//   | header (348 or 540 bytes) | 0 0 0 0 (no extensions) | voxels ... |
//
// It is NIfTI-1 when `version` is 1 and every dim fits NIfTI-1's 16 bits
// (at most 32767), else NIfTI-2. The file name must end in .nii or .nii.gz
// (gzipped).
class NiftiWriter {
 public:
  // Destroyed without finish(), it closes the file, which then lacks
  // voxels.
  NiftiWriter(const std::string& path, const NiftiHeader& header);

  // 1 or 2: the version written.
  int file_version() const { return version; }
  // Appends `count` row-major frames of dim[1] x dim[2] voxels.
  void write_frames(const uint16_t* frames, uint64_t count);
  // Closes the file; fails unless every frame of the dims was written.
  uint64_t finish();

 private:
  void write_header(void* image);

  std::string path;
  ZnzFile file;
  int version = 1;
  uint64_t frame_count = 0;
  uint64_t frames_written = 0;
  uint32_t rows = 0;
  uint32_t columns = 0;
  std::vector<uint16_t> scratch;  // one frame in the file's order
};

}  // namespace kest::io

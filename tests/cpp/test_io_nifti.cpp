// NIfTI volumes in and out: volumes nifti_clib itself writes (NIfTI-1 and
// NIfTI-2, .nii and .nii.gz, 8- and 16-bit voxels, 2 to 5 dims) read as
// frames of rows i and columns j, their header fields, damaged and refused
// volumes, and the writer's volumes read back whole by the library.
#include "io/nifti_volume.h"

#include <gtest/gtest.h>
#include <nifti2_io.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "error.h"
#include "test_support.h"

namespace {

using kest::ErrorKind;
using kest::io::NiftiHeader;
using kest::io::NiftiVolume;
using kest::io::NiftiWriter;
using kest::test::Bytes;
using kest::test::failure_kind;
using kest::test::failure_of;
using kest::test::read_file;
using kest::test::write_file;

struct FreeImage {
  void operator()(nifti_image* image) const { nifti_image_free(image); }
};
using Image = std::unique_ptr<nifti_image, FreeImage>;

// The stored voxel at linear index n (i fastest) in a volume of `datatype`.
int voxel_value(int datatype, size_t n) {
  const int value = static_cast<int>((n * 2654435761u) >> 7);
  switch (datatype) {
    case DT_UINT8: return value & 0xFF;
    case DT_INT8: return static_cast<int8_t>(value & 0xFF);
    case DT_INT16: return static_cast<int16_t>(value & 0xFFFF);
    default: return value & 0xFFFF;
  }
}

// A volume of `dims` (nx, ny, ...) written by the library, with a few
// header fields set, as NIfTI-`version`.
void write_volume(const std::string& path, const std::vector<int64_t>& dims, int datatype, int version) {
  int64_t all[8] = {static_cast<int64_t>(dims.size()), 1, 1, 1, 1, 1, 1, 1};
  for (size_t k = 0; k < dims.size(); ++k) all[k + 1] = dims[k];
  Image image(nifti_make_new_nim(all, datatype, 1));
  ASSERT_NE(image, nullptr);
  for (size_t n = 0; n < static_cast<size_t>(image->nvox); ++n) {
    const int value = voxel_value(datatype, n);
    if (image->nbyper == 1) {
      static_cast<uint8_t*>(image->data)[n] = static_cast<uint8_t>(value);
    } else {
      const uint16_t bits = static_cast<uint16_t>(value);
      std::memcpy(static_cast<uint8_t*>(image->data) + 2 * n, &bits, 2);
    }
  }
  image->pixdim[1] = image->dx = 0.5f;
  image->pixdim[2] = image->dy = 0.25f;
  image->xyz_units = NIFTI_UNITS_MICRON;
  image->time_units = NIFTI_UNITS_MSEC;
  image->scl_slope = 2;
  image->scl_inter = -3;
  image->sform_code = NIFTI_XFORM_SCANNER_ANAT;
  for (int r = 0; r < 4; ++r) {
    for (int c = 0; c < 4; ++c) image->sto_xyz.m[r][c] = r == c ? 1 : 0;
  }
  image->sto_xyz.m[0][3] = 7.5;
  std::snprintf(image->descrip, sizeof image->descrip, "%s", "test volume");
  const char note[] = "an extension of 31 bytes or so";
  ASSERT_EQ(nifti_add_extension(image.get(), note, sizeof note, NIFTI_ECODE_COMMENT), 0);
  if (version == 1) {
    ASSERT_EQ(nifti_set_filenames(image.get(), path.c_str(), 0, 1), 0);
    image->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    nifti_image_write(image.get());
    return;
  }
  // The library's writer empties a single NIfTI-2 file when it comes to the
  // voxels: its header struct is written here, then the extension list (the
  // extender, then the extension padded to 16 bytes), then the voxels.
  nifti_2_header header;
  image->nifti_type = NIFTI_FTYPE_NIFTI2_1;
  const int32_t extension[2] = {8 + 40, NIFTI_ECODE_COMMENT};
  image->iname_offset = sizeof header + 4 + extension[0];
  ASSERT_EQ(nifti_convert_nim2n2hdr(image.get(), &header), 0);
  const uint8_t extender[4] = {1, 0, 0, 0};
  uint8_t text[40] = {0};
  std::memcpy(text, note, sizeof note);
  znzFile out = znzopen(path.c_str(), "wb", nifti_is_gzfile(path.c_str()));
  ASSERT_FALSE(znz_isnull(out));
  znzwrite(&header, 1, sizeof header, out);
  znzwrite(extender, 1, 4, out);
  znzwrite(extension, 1, 8, out);
  znzwrite(text, 1, sizeof text, out);
  znzwrite(image->data, 1, image->nvox * image->nbyper, out);
  znzclose(out);
}

// The frames NiftiVolume gives: frame f's row i, column j is voxel
// (i, j, f) with i fastest in the file.
std::vector<uint16_t> expected_frames(const std::vector<int64_t>& dims, int datatype, uint64_t first,
                                      uint64_t count) {
  const size_t rows = dims[0], columns = dims.size() > 1 ? dims[1] : 1;
  std::vector<uint16_t> out(rows * columns * count);
  for (uint64_t k = 0; k < count; ++k) {
    for (size_t i = 0; i < rows; ++i) {
      for (size_t j = 0; j < columns; ++j) {
        const size_t n = (first + k) * rows * columns + j * rows + i;
        out[k * rows * columns + i * columns + j] = static_cast<uint16_t>(voxel_value(datatype, n));
      }
    }
  }
  return out;
}

class NiftiVolumeTest : public kest::test::TempDirTest {};

TEST_F(NiftiVolumeTest, VolumesGiveTheirVoxelsAsFramesAndTheirHeader) {
  struct Case {
    const char* name;
    std::vector<int64_t> dims;
    int datatype;
    int version;
    const char* file;
  };
  // Each in a file of its own: the library, asked for x.nii.gz, reads the
  // voxels of an x.nii beside it.
  const Case cases[] = {
      {"3D UINT16", {5, 4, 3}, DT_UINT16, 1, "a.nii"},
      {"3D INT16 gzipped", {5, 4, 3}, DT_INT16, 1, "b.nii.gz"},
      {"4D UINT8", {3, 4, 2, 3}, DT_UINT8, 1, "c.nii"},
      {"5D INT8 gzipped", {3, 2, 2, 2, 2}, DT_INT8, 1, "d.nii.gz"},
      {"2D: one frame", {6, 7}, DT_UINT16, 1, "e.nii"},
      {"NIfTI-2 4D INT16", {4, 3, 2, 2}, DT_INT16, 2, "f.nii"},
      {"NIfTI-2 gzipped UINT16", {4, 5, 3}, DT_UINT16, 2, "g.nii.gz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.file);
    write_volume(path, c.dims, c.datatype, c.version);
    NiftiVolume volume(path);
    uint64_t frames = 1;
    for (size_t k = 2; k < c.dims.size(); ++k) frames *= c.dims[k];
    EXPECT_EQ(volume.height(), c.dims[0]);
    EXPECT_EQ(volume.width(), c.dims[1]);
    EXPECT_EQ(volume.frames(), frames);
    EXPECT_EQ(volume.is_signed(), c.datatype == DT_INT16 || c.datatype == DT_INT8);
    const NiftiHeader& header = volume.header();
    EXPECT_EQ(header.version, c.version);
    EXPECT_EQ(header.datatype, c.datatype);
    EXPECT_EQ(header.dim[0], static_cast<int64_t>(c.dims.size()));
    for (size_t k = 0; k < c.dims.size(); ++k) EXPECT_EQ(header.dim[k + 1], c.dims[k]);
    EXPECT_EQ(header.pixdim[1], 0.5);
    EXPECT_EQ(header.pixdim[2], 0.25);
    EXPECT_EQ(header.xyz_units, NIFTI_UNITS_MICRON);
    EXPECT_EQ(header.time_units, NIFTI_UNITS_MSEC);
    EXPECT_EQ(header.scl_slope, 2);
    EXPECT_EQ(header.scl_inter, -3);
    EXPECT_EQ(header.sform_code, NIFTI_XFORM_SCANNER_ANAT);
    EXPECT_EQ(header.sform[3], 7.5);
    EXPECT_EQ(header.sform[5], 1);
    EXPECT_EQ(header.descrip, "test volume");
    // The header as stored: the magic, the extension, up to the voxels.
    const Image stored(nifti_image_read(path.c_str(), 0));
    ASSERT_NE(stored, nullptr);
    ASSERT_EQ(header.header_bytes.size(), static_cast<size_t>(stored->iname_offset));
    const Bytes file_bytes = std::string(c.file).find(".gz") == std::string::npos ? read_file(path) : Bytes();
    if (!file_bytes.empty()) {
      EXPECT_TRUE(std::equal(header.header_bytes.begin(), header.header_bytes.end(), file_bytes.begin()));
    }
    EXPECT_NE(std::search(header.header_bytes.begin(), header.header_bytes.end(), std::begin("an extension"),
                          std::end("an extension") - 1),
              header.header_bytes.end());

    const size_t frame = static_cast<size_t>(c.dims[0]) * c.dims[1];
    std::vector<uint16_t> all(frame * frames, 0xDEAD);
    volume.read_frames(0, frames, all.data());
    EXPECT_EQ(all, expected_frames(c.dims, c.datatype, 0, frames));
    // The last frame, then the first: reading seeks as well as streams.
    std::vector<uint16_t> one(frame, 0xDEAD);
    volume.read_frames(frames - 1, 1, one.data());
    EXPECT_EQ(one, expected_frames(c.dims, c.datatype, frames - 1, 1));
    volume.read_frames(0, 1, one.data());
    EXPECT_EQ(one, expected_frames(c.dims, c.datatype, 0, 1));
  }
}

TEST_F(NiftiVolumeTest, BadVolumesAreRefusedNamingTheFile) {
  const std::string float_volume = file("float.nii");
  write_volume(float_volume, {3, 3, 2}, DT_UINT16, 1);
  {
    // The same volume with FLOAT32 voxels.
    Image image(nifti_image_read(float_volume.c_str(), 1));
    ASSERT_NE(image, nullptr);
    nifti_image_free(image.release());
    int64_t dims[8] = {3, 3, 3, 2, 1, 1, 1, 1};
    Image floats(nifti_make_new_nim(dims, DT_FLOAT32, 1));
    ASSERT_EQ(nifti_set_filenames(floats.get(), float_volume.c_str(), 0, 1), 0);
    floats->nifti_type = NIFTI_FTYPE_NIFTI1_1;
    nifti_image_write(floats.get());
  }
  const std::string cut = file("cut.nii");
  write_volume(cut, {4, 4, 3}, DT_UINT16, 1);
  Bytes bytes = read_file(cut);
  bytes.resize(bytes.size() - 5);  // inside the last frame
  write_file(cut, bytes);
  const std::string text = file("text.nii");
  write_file(text, kest::test::text(std::string(400, 'x')));

  // Headers whose count of dims or dims the library would take as they are
  // (a count past 7 overran its arrays, found by fuzzing:
  // dims-count-past-7-overruns-the-library), in either version and byte
  // order.
  struct BadDims {
    const char* name;
    int version;
    bool big_endian;
    int dim_index;
    int64_t value;
  };
  const BadDims bad_dims[] = {
      {"dims8.nii", 1, false, 0, 8},          {"dims2048.nii", 2, false, 0, 2048},
      {"dims0.nii", 2, true, 0, 0},           {"negative.nii", 1, true, 2, -4},
      {"zero.nii", 2, false, 3, 0},           {"overflow.nii", 2, false, 3, int64_t{1} << 61},
  };
  for (const BadDims& bad : bad_dims) {
    const std::string path = file(bad.name);
    write_volume(path, {4, 3, 2}, DT_UINT16, bad.version);
    Bytes bytes = read_file(path);
    // dim[] lies at byte 40 (int16 each) in NIfTI-1, at 16 (int64 each) in
    // NIfTI-2.
    const size_t width = bad.version == 1 ? 2 : 8;
    const size_t at = (bad.version == 1 ? 40 : 16) + width * bad.dim_index;
    for (size_t b = 0; b < width; ++b) bytes[at + b] = static_cast<uint8_t>(static_cast<uint64_t>(bad.value) >> (8 * b));
    if (bad.big_endian) {
      // The whole header in the other byte order, as the library would
      // swap it.
      swap_nifti_header(bytes.data(), bad.version);
    }
    write_file(path, bytes);
  }

  struct Case {
    std::string path;
    ErrorKind kind;
    const char* message;
  };
  const Case cases[] = {
      {file("dims8.nii"), ErrorKind::damaged, "the NIfTI header's dims are not valid"},
      {file("dims2048.nii"), ErrorKind::damaged, "the NIfTI header's dims are not valid"},
      {file("dims0.nii"), ErrorKind::damaged, "the NIfTI header's dims are not valid"},
      {file("negative.nii"), ErrorKind::damaged, "the NIfTI header's dims are not valid"},
      {file("zero.nii"), ErrorKind::damaged, "the NIfTI header's dims are not valid"},
      {file("overflow.nii"), ErrorKind::damaged, "the NIfTI header's dims are not valid"},
      {float_volume, ErrorKind::unsupported, "a NIfTI of data type FLOAT32"},
      {text, ErrorKind::unsupported, "not a NIfTI-1 or NIfTI-2 file"},
      {file("missing.nii"), ErrorKind::unsupported, "not a NIfTI-1 or NIfTI-2 file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    const auto open = [&] { NiftiVolume volume(c.path); };
    EXPECT_EQ(failure_kind(open), c.kind);
    EXPECT_NE(failure_of(open).find(c.path + ": " + c.message), std::string::npos) << failure_of(open);
  }

  // A volume cut short opens, gives its whole frames, and fails at the cut.
  NiftiVolume volume(cut);
  std::vector<uint16_t> frames(16 * 3);
  volume.read_frames(0, 2, frames.data());
  EXPECT_EQ(std::vector<uint16_t>(frames.begin(), frames.begin() + 32), expected_frames({4, 4, 3}, DT_UINT16, 0, 2));
  const auto read_last = [&] { volume.read_frames(2, 1, frames.data()); };
  EXPECT_EQ(failure_kind(read_last), ErrorKind::damaged);
  EXPECT_NE(failure_of(read_last).find(cut + ": the file ends inside frame 3 of 3"), std::string::npos)
      << failure_of(read_last);
  EXPECT_EQ(failure_kind([&] { volume.read_frames(3, 1, frames.data()); }), ErrorKind::argument);
}

// ---------------------------------------------------------------------------
// Writing

class NiftiWriterTest : public kest::test::TempDirTest {};

NiftiHeader header_for(const std::vector<int64_t>& dims, int datatype) {
  NiftiHeader header;
  header.datatype = datatype;
  header.dim[0] = static_cast<int64_t>(dims.size());
  for (int k = 1; k < 8; ++k) header.dim[k] = 1;
  for (size_t k = 0; k < dims.size(); ++k) header.dim[k + 1] = dims[k];
  for (int k = 0; k < 8; ++k) header.pixdim[k] = 1;
  header.pixdim[1] = 0.75, header.pixdim[4] = 0.2;
  header.xyz_units = NIFTI_UNITS_MM, header.time_units = NIFTI_UNITS_SEC;
  header.sform_code = NIFTI_XFORM_ALIGNED_ANAT;
  header.sform[0] = 0.75, header.sform[5] = 1, header.sform[10] = 1, header.sform[11] = -4;
  header.scl_slope = 0.5, header.scl_inter = 10;
  header.descrip = "written by the test";
  return header;
}

TEST_F(NiftiWriterTest, VolumesComeBackWholeThroughTheLibrary) {
  struct Case {
    const char* name;
    std::vector<int64_t> dims;
    int datatype;
    const char* file;
    int version;        // asked for
    int written;        // the version the file must have
  };
  // Each in a file of its own (see above).
  const Case cases[] = {
      {"3D UINT16", {5, 3, 4}, DT_UINT16, "a.nii", 1, 1},
      {"4D INT16 gzipped", {3, 4, 2, 3}, DT_INT16, "b.nii.gz", 1, 1},
      {"2D", {2, 9}, DT_UINT16, "c.nii", 1, 1},
      {"NIfTI-2 asked for", {3, 4, 2, 3}, DT_INT16, "d.nii", 2, 2},
      {"NIfTI-2 gzipped", {5, 3, 4}, DT_UINT16, "e.nii.gz", 2, 2},
      {"a dim past NIfTI-1's 32767", {40000, 1, 2}, DT_UINT16, "f.nii.gz", 1, 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = file(c.file);
    NiftiHeader header = header_for(c.dims, c.datatype);
    header.version = c.version;
    uint64_t frames = 1;
    for (size_t k = 2; k < c.dims.size(); ++k) frames *= c.dims[k];
    const std::vector<uint16_t> samples = expected_frames(c.dims, c.datatype, 0, frames);
    const size_t frame = static_cast<size_t>(c.dims[0]) * c.dims[1];
    NiftiWriter writer(path, header);
    EXPECT_EQ(writer.file_version(), c.written);
    // The first frame alone, the rest in one batch.
    writer.write_frames(samples.data(), 1);
    writer.write_frames(samples.data() + frame, frames - 1);
    EXPECT_EQ(writer.finish(), frames);

    const Image image(nifti_image_read(path.c_str(), 1));
    ASSERT_NE(image, nullptr);
    // The header's size says the version (the image's nifti_type follows
    // the file name).
    int version = 0;
    void* stored = nifti_read_header(path.c_str(), &version, 1);
    ASSERT_NE(stored, nullptr);
    const int32_t header_size = *static_cast<int32_t*>(stored);
    std::free(stored);
    EXPECT_EQ(version, c.written);
    EXPECT_EQ(header_size, c.written == 2 ? 540 : 348);
    EXPECT_EQ(image->datatype, c.datatype);
    ASSERT_EQ(image->ndim, static_cast<int64_t>(c.dims.size()));
    for (size_t k = 0; k < c.dims.size(); ++k) EXPECT_EQ(image->dim[k + 1], c.dims[k]);
    ASSERT_EQ(static_cast<size_t>(image->nvox), frame * frames);
    for (size_t n = 0; n < frame * frames; ++n) {
      uint16_t value;
      std::memcpy(&value, static_cast<uint8_t*>(image->data) + 2 * n, 2);
      ASSERT_EQ(value, static_cast<uint16_t>(voxel_value(c.datatype, n))) << "voxel " << n;
    }
    EXPECT_EQ(image->pixdim[1], 0.75);
    EXPECT_FLOAT_EQ(static_cast<float>(image->pixdim[4]), 0.2f);
    EXPECT_EQ(image->xyz_units, NIFTI_UNITS_MM);
    EXPECT_EQ(image->time_units, NIFTI_UNITS_SEC);
    EXPECT_EQ(image->sform_code, NIFTI_XFORM_ALIGNED_ANAT);
    EXPECT_EQ(image->sto_xyz.m[2][3], -4);
    EXPECT_EQ(image->scl_slope, 0.5);
    EXPECT_EQ(image->scl_inter, 10);
    EXPECT_STREQ(image->descrip, "written by the test");
  }
}

TEST_F(NiftiWriterTest, MisuseIsRefused) {
  const std::string path = file("w.nii");
  EXPECT_EQ(failure_kind([&] { NiftiWriter writer(path, header_for({4, 4, 2}, DT_FLOAT32)); }), ErrorKind::argument);
  EXPECT_EQ(failure_kind([&] { NiftiWriter writer(file("w.txt"), header_for({4, 4, 2}, DT_UINT16)); }),
            ErrorKind::argument);
  EXPECT_EQ(failure_kind([&] { NiftiWriter writer(file("no/such/folder/w.nii"), header_for({4, 4, 2}, DT_UINT16)); }),
            ErrorKind::io);

  const std::vector<uint16_t> frames(16 * 3, 1);
  NiftiWriter early(path, header_for({4, 4, 2}, DT_UINT16));
  early.write_frames(frames.data(), 1);
  EXPECT_NE(failure_of([&] { early.finish(); }).find("1 frames written, the dims hold 2"), std::string::npos);

  NiftiWriter extra(path, header_for({4, 4, 2}, DT_UINT16));
  EXPECT_EQ(failure_kind([&] { extra.write_frames(frames.data(), 3); }), ErrorKind::argument);
  extra.write_frames(frames.data(), 2);
  EXPECT_EQ(extra.finish(), 2u);
}

}  // namespace

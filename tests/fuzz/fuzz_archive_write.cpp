// The archive writer pipeline end to end: the input chooses a frame size, a
// slice grid, the context model, the form of the samples (integers or
// doubles, signed or not, some of them bad), the rule for a bad sample, the
// threads, a manifest and the frames' own timecodes; one write call goes
// through ArchiveWriter, the archive is closed, and the file is read back
// with the core's reader and decoder. It must hold exactly the frames the
// rules say were written, sample for sample, at their timecodes, and the
// manifest a line of each decoded frame's MD5.
//
// Input: width - 1, height - 1 (up to 24 x 24), slice columns, slice rows,
// a byte of flags (bit 0 context model, 1 doubles, 2 signed, 3 whole-batch
// rule, 4 manifest, 5 own timecodes), threads - 1, frames (0 to 4), then
// for each frame its timecode step (with own timecodes) and its samples,
// each two bytes little-endian, or 0xFF then a byte that picks a bad value.
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "archive/writer.h"
#include "ffv1/decoder.h"
#include "fixity/framemd5.h"
#include "fuzz_input.h"
#include "mkv/file_reader.h"
#include "mkv/reader.h"

namespace {

[[noreturn]] void fault(const char* what) {
  std::fprintf(stderr, "fuzz_archive_write: %s\n", what);
  std::abort();
}

std::string temporary_path(const char* name) {
  const char* tmp = std::getenv("TMPDIR");
  return std::string(tmp && *tmp ? tmp : "/tmp") + "/kest-fuzz-write-" + std::to_string(::getpid()) + name;
}

std::string read_text(const std::string& path) {
  std::string text;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) return text;
  char buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, got);
  std::fclose(file);
  return text;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::fuzz::FuzzInput in(data, size);
  kest::ffv1::Config config{};
  config.width = 1 + in.byte() % 24;
  config.height = 1 + in.byte() % 24;
  config.num_h_slices = 1 + in.byte() % (config.width < 4 ? config.width : 4);
  config.num_v_slices = 1 + in.byte() % (config.height < 4 ? config.height : 4);
  const uint8_t flags = in.byte();
  config.context_model = flags & 1;
  config.coder_type = 2;
  const bool doubles = flags & 2;
  const uint32_t offset = flags & 4 ? kest::archive::kSignedOffset : 0;
  const auto rule = flags & 8 ? kest::archive::BadSampleRule::whole_batch : kest::archive::BadSampleRule::frames_before;
  const bool with_manifest = flags & 16;
  const bool own_timecodes = flags & 32;
  const int threads = 1 + in.byte() % 3;
  const int64_t count = in.byte() % 5;

  // The frames as R lays them out, and what each sample is stored as (-1
  // for a bad one); the first frame with a bad sample and the first whose
  // timecode lies before the one before it.
  const size_t frame_samples = static_cast<size_t>(config.width) * config.height;
  std::vector<int32_t> ints(frame_samples * static_cast<size_t>(count));
  std::vector<double> reals(ints.size());
  std::vector<int32_t> stored(ints.size());
  std::vector<double> timecodes(static_cast<size_t>(count));
  int64_t first_bad = count;
  int64_t first_backwards = count;
  double time = 0;
  for (int64_t k = 0; k < count; ++k) {
    if (own_timecodes) {
      double next = time + 37.0 * static_cast<int8_t>(in.byte());
      if (next < 0) next = 0;
      if (k > 0 && next < time && first_backwards == count) first_backwards = k;
      time = next;
      timecodes[static_cast<size_t>(k)] = time;
    }
    for (size_t i = 0; i < frame_samples; ++i) {
      const size_t at = static_cast<size_t>(k) * frame_samples + i;
      const uint8_t low = in.byte();
      const uint8_t high = in.byte();
      int32_t value = static_cast<int32_t>(low | high << 8) - static_cast<int32_t>(offset);
      double real = value;
      stored[at] = static_cast<int32_t>(low | high << 8);
      if (low == 0xFF) {
        stored[at] = -1;
        const int32_t bad_ints[] = {INT32_MIN, 65536 - static_cast<int32_t>(offset), -1 - static_cast<int32_t>(offset)};
        const double bad_reals[] = {std::nan(""), 0.5, 65536.0 - offset, -1.0 - offset};
        value = bad_ints[high % 3];
        real = bad_reals[high % 4];
        if (first_bad == count) first_bad = k;
      }
      ints[at] = value;
      reals[at] = real;
    }
  }
  // A timecode is checked when its frame is stored, a sample when its
  // frame is converted; a whole batch with a bad sample writes nothing.
  int64_t written = first_bad < first_backwards ? first_bad : first_backwards;
  if (rule == kest::archive::BadSampleRule::whole_batch && first_bad < count && count > 1) written = 0;

  const std::string path = temporary_path(".mkv");
  const std::string manifest_path = path + ".framemd5";
  kest::archive::ArrayFrames frames;
  frames.integers = doubles ? nullptr : ints.data();
  frames.doubles = doubles ? reals.data() : nullptr;
  frames.offset = offset;
  int64_t count_after = -1;
  bool write_failed = false;
  bool close_failed = false;
  {
    kest::archive::ArchiveWriter writer(path, config, 25);
    if (with_manifest) writer.start_manifest(manifest_path, "KEST fuzz");
    writer.use_threads(threads);
    try {
      writer.write(frames, own_timecodes ? timecodes.data() : nullptr, count, rule, {});
    } catch (const std::exception&) {
      write_failed = true;
    }
    count_after = writer.frames_in_file();
    try {
      writer.close();
    } catch (const std::exception&) {
      close_failed = true;
    }
  }
  if (count_after != written) fault("the frames written are not those the rules give");
  if (write_failed != (written < count)) fault("the write call failed, or did not, against the rules");
  if (written == 0) {
    if (!close_failed || access(path.c_str(), F_OK) == 0 || access(manifest_path.c_str(), F_OK) == 0)
      fault("an archive without frames was left behind");
    return 0;
  }
  if (close_failed) fault("close failed");

  kest::mkv::FileReader file(path);
  const kest::mkv::Archive archive = kest::mkv::read_archive(file);
  if (static_cast<int64_t>(archive.frames.size()) != written) fault("the file holds another number of frames");
  kest::ffv1::Decoder decoder(archive.video.ffv1_record.data(), archive.video.ffv1_record.size(), config.width,
                              config.height);
  kest::fixity::FrameHasher hasher;
  std::string lines;
  std::vector<uint16_t> decoded(frame_samples);
  for (int64_t k = 0; k < written; ++k) {
    const kest::mkv::BlockInfo block = archive.frames[static_cast<size_t>(k)];
    const std::vector<uint8_t> coded = file.read_bytes(block.frame_position, block.frame_size, "a frame");
    decoder.decode_frame(coded.data(), coded.size(), decoded.data());
    for (int32_t y = 0; y < config.height; ++y) {
      for (int32_t x = 0; x < config.width; ++x) {
        const int32_t expected =
            stored[static_cast<size_t>(k) * frame_samples + static_cast<size_t>(x) * config.height + y];
        if (decoded[static_cast<size_t>(y) * config.width + x] != expected) fault("a sample came back changed");
      }
    }
    const int64_t expected_time = own_timecodes ? static_cast<int64_t>(timecodes[static_cast<size_t>(k)]) : 40 * k;
    if (block.timecode != expected_time) fault("a frame lies at another timecode");
    // Frames at times of their own are listed at their time in ticks of
    // the time base, as ffmpeg prints them; the others by their number.
    const kest::fixity::Digest digest = hasher.gray16le(decoded.data(), frame_samples);
    lines += own_timecodes ? kest::fixity::timed_data_line(kest::fixity::time_ticks(expected_time, 25),
                                                           2 * frame_samples, digest)
                           : kest::fixity::data_line(k, 2 * frame_samples, digest);
  }
  if (with_manifest) {
    const std::string text = read_text(manifest_path);
    if (text.size() < lines.size() || text.compare(text.size() - lines.size(), lines.size(), lines) != 0)
      fault("the manifest's lines are not the decoded frames'");
  }
  std::remove(path.c_str());
  std::remove(manifest_path.c_str());
  return 0;
}

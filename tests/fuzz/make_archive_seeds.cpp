// Writes the seed archives of the archive reader's fuzz target
// (fuzz_archive_read) into the folder named on the command line: small
// archives whose frames are real FFV1 frames, so that decoding and the
// check of every slice are reached; finished and not, signed (the sample
// offset tag) and not, with an attached file and tags, one slice or four,
// and one with its tags and an attached file past the Cues.
#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "ffv1/encoder.h"
#include "mkv/ebml.h"
#include "mkv/ids.h"
#include "mkv/tags.h"
#include "mkv/writer.h"

namespace {

struct Seed {
  const char* name;
  int frames;
  int slices;           // a side of the slice grid
  bool finish;
  bool dataset;         // the sample offset tag, a metadata tag and an attached file
};

bool write_seed(const std::string& path, const Seed& seed) {
  constexpr int32_t kWidth = 6, kHeight = 4;
  kest::ffv1::Encoder encoder(kest::ffv1::Config{kWidth, kHeight, seed.slices, seed.slices, 0, 2});
  kest::mkv::Writer writer;
  kest::mkv::TrackInfo track;
  track.width = kWidth;
  track.height = kHeight;
  track.fps = 25;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = kest::mkv::vfw_codec_private("FFV1", kWidth, kHeight, 24, encoder.extradata());
  writer.open(path, track);
  if (seed.dataset) {
    writer.add_attachment({"a.txt", "text/plain", {'h', 'i'}});
    writer.set_tags({{kest::mkv::kSampleOffsetTag, "32768", {}}, {"units", "mm", {{kest::mkv::kTypeTag, "character", {}}}}});
  }
  std::mt19937 random(static_cast<uint32_t>(seed.frames));
  std::vector<uint16_t> frame(kWidth * kHeight);
  std::vector<uint8_t> coded;
  for (int k = 0; k < seed.frames; ++k) {
    for (uint16_t& sample : frame) sample = static_cast<uint16_t>(random() % 4096 + 1000 * k);
    coded.clear();
    encoder.encode_frame(frame.data(), coded);
    writer.write_frame(coded.data(), coded.size(), true);
  }
  if (seed.finish) {
    writer.close();
  } else {
    writer.flush();
  }
  return true;
}

std::vector<uint8_t> read_bytes(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* in = std::fopen(path.c_str(), "rb");
  int c;
  while (in && (c = std::fgetc(in)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  if (in) std::fclose(in);
  return bytes;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::FILE* out = std::fopen(path.c_str(), "wb");
  return out && std::fwrite(bytes.data(), 1, bytes.size(), out) == bytes.size() && std::fclose(out) == 0;
}

// The finished seed `from` with Tags appended past its Cues, the Segment's
// 8-byte size grown to hold them (the Segment's ID and size follow the
// EBML header, whose size is its fifth byte in the writer's files).
bool write_tags_past_cues(const std::string& from, const std::string& path) {
  std::vector<uint8_t> bytes = read_bytes(from);
  if (bytes.size() < 64) return false;
  if ((bytes[4] & 0x80) == 0) return false;
  const size_t size_at = 5 + (bytes[4] & 0x7F) + 4;
  uint64_t segment_size = 0;
  for (size_t i = 1; i < 8; ++i) segment_size = segment_size << 8 | bytes[size_at + i];
  std::vector<uint8_t> tags;
  kest::mkv::append_tags(tags, {{kest::mkv::kSampleOffsetTag, "32768", {}}});
  std::vector<uint8_t> size;
  kest::mkv::append_vint(size, segment_size + tags.size(), 8);
  for (size_t i = 0; i < 8; ++i) bytes[size_at + i] = size[i];
  bytes.insert(bytes.end(), tags.begin(), tags.end());
  return write_bytes(path, bytes);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_archive_seeds <folder>\n");
    return 2;
  }
  const std::string folder = argv[1];
  const Seed seeds[] = {
      {"finished", 30, 1, true, false},
      {"finished-dataset", 5, 2, true, true},
      {"unfinished-dataset", 4, 2, false, true},
  };
  for (const Seed& seed : seeds) {
    const std::string path = folder + "/seed-" + seed.name;
    try {
      write_seed(path, seed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_archive_seeds: %s: %s\n", path.c_str(), e.what());
      return 1;
    }
  }
  return write_tags_past_cues(folder + "/seed-finished", folder + "/seed-tags-past-cues") ? 0 : 1;
}

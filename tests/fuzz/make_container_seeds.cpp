// Writes the seed archives of the container's fuzz targets (reader, cues,
// repair) into the folder named on the command line: small files of this
// package's writer, finished and unfinished, with and without attachments,
// at rates that make one Cluster a frame or many frames a Cluster, with tags,
// a date and frames at timecodes of their own, and cut inside the last
// block. Frames are a few bytes, since the container does
// not look inside them.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "mkv/writer.h"

namespace {

using kest::mkv::Writer;

struct Seed {
  const char* name;
  double fps;
  int frames;
  bool attachment;
  bool finish;
  bool keyframes;
  bool dataset = false;  // two attachments, tags, a date, irregular timecodes
};

bool write_seed(const std::string& path, const Seed& seed) {
  Writer writer;
  kest::mkv::TrackInfo track;
  track.width = 4;
  track.height = 2;
  track.fps = seed.fps;
  track.codec_id = "V_MS/VFW/FOURCC";
  track.codec_private = kest::mkv::vfw_codec_private("FFV1", 4, 2, 24, {0x03, 0x00, 0x01});
  writer.open(path, track);
  if (seed.attachment) writer.add_attachment({"a.txt", "text/plain", {'h', 'i'}});
  if (seed.dataset) {
    writer.add_attachment({"b.json", "application/json", {'{', '}'}});
    writer.set_tags({{"units", "mm", {{"KEST_TYPE", "character", {}}}}, {"KEST_DIM", "2 4 3 2", {}}});
    writer.set_date_utc(730944000000000000);
  }
  for (int k = 0; k < seed.frames; ++k) {
    const std::vector<uint8_t> frame(1 + k % 3, static_cast<uint8_t>(k));
    const bool keyframe = seed.keyframes || k % 7 == 0;
    if (seed.dataset) {
      writer.write_frame(frame.data(), frame.size(), keyframe, int64_t{k} * k * 37);
    } else {
      writer.write_frame(frame.data(), frame.size(), keyframe);
    }
  }
  if (seed.finish) {
    writer.close();
  } else {
    writer.flush();
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make_container_seeds <folder>\n");
    return 2;
  }
  const Seed seeds[] = {
      {"finished-25fps", 25, 30, false, true, true},
      {"finished-ntsc-attachment", 30000.0 / 1001, 33, true, true, true},
      {"finished-half-fps", 0.5, 4, false, true, true},
      {"finished-1000fps", 1000, 12, false, true, true},
      {"finished-no-keyframe-cluster", 25, 3, false, true, false},
      {"unfinished-25fps", 25, 28, false, false, true},
      {"unfinished-attachment", 12.5, 15, true, false, true},
      {"finished-dataset", 25, 12, true, true, true, true},
      {"unfinished-dataset", 25, 12, true, false, true, true},
  };
  for (const Seed& seed : seeds) {
    const std::string path = std::string(argv[1]) + "/seed-" + seed.name;
    try {
      write_seed(path, seed);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "make_container_seeds: %s: %s\n", path.c_str(), e.what());
      return 1;
    }
  }
  // An unfinished file cut inside its last block.
  const std::string whole = std::string(argv[1]) + "/seed-unfinished-25fps";
  std::FILE* in = std::fopen(whole.c_str(), "rb");
  std::vector<uint8_t> bytes;
  int c;
  while (in && (c = std::fgetc(in)) != EOF) bytes.push_back(static_cast<uint8_t>(c));
  if (in) std::fclose(in);
  if (bytes.size() > 3) {
    std::FILE* out = std::fopen((std::string(argv[1]) + "/seed-cut-in-a-block").c_str(), "wb");
    if (!out || std::fwrite(bytes.data(), 1, bytes.size() - 3, out) != bytes.size() - 3 || std::fclose(out) != 0) return 1;
  }
  return 0;
}

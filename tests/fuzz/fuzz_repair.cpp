// The repair on arbitrary files, each a copy of the input in a temporary
// file: it either refuses with kest::Error ("MKV repair: <path>: ", a kind
// of not_archive, damaged or io) and leaves the file as it was, or leaves a
// finished archive: a Segment of known size that ends the file, every block
// whole, as many frames as it reports, Cues when it reports cue points; and
// a second repair then finds nothing to change.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "error.h"
#include "fuzz_file.h"
#include "mkv/reader.h"
#include "mkv/repair.h"

namespace {

using namespace kest::mkv;

[[noreturn]] void fault(const char* what, long long value) {
  std::fprintf(stderr, "fuzz_repair: %s (%lld)\n", what, value);
  std::abort();
}

std::vector<uint8_t> contents(const std::string& path) {
  std::vector<uint8_t> bytes;
  std::FILE* file = std::fopen(path.c_str(), "rb");
  if (!file) fault("the file is gone", 0);
  uint8_t buffer[4096];
  size_t got;
  while ((got = std::fread(buffer, 1, sizeof buffer, file)) > 0) bytes.insert(bytes.end(), buffer, buffer + got);
  std::fclose(file);
  return bytes;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("repair");
  const std::string& path = input.write(data, size);
  RepairResult result;
  try {
    result = repair_archive(path);
  } catch (const kest::Error& e) {
    const kest::ErrorKind kind = e.kind();
    if (kind != kest::ErrorKind::not_archive && kind != kest::ErrorKind::damaged && kind != kest::ErrorKind::io)
      fault("a refusal of another kind", static_cast<long long>(kind));
    if (std::string(e.what()).rfind("MKV repair: " + path + ": ", 0) != 0) fault("a refusal without its prefix", 0);
    const std::vector<uint8_t> after = contents(path);
    if (after.size() != size || (size > 0 && std::memcmp(after.data(), data, size) != 0))
      fault("a refused file was changed", static_cast<long long>(size));
    return 0;
  }

  try {
    FileReader file(path);
    const ArchiveLayout layout = scan_archive(file);
    if (!layout.problem.empty() || layout.truncated || layout.segment_open_ended || layout.segment_end != file.size())
      fault("the repaired file is not finished", layout.scan_end);
    if (static_cast<int64_t>(layout.blocks.size()) != result.frames) fault("another frame count", result.frames);
    for (const ClusterInfo& cluster : layout.clusters)
      if (cluster.open_ended) fault("an open-ended Cluster", cluster.position);
    bool has_cues = false;
    for (const SegmentChild& child : layout.children) has_cues = has_cues || child.head.id == ids::kCues;
    if (has_cues != (result.cue_points > 0)) fault("Cues and cue points disagree", result.cue_points);
  } catch (const ReaderError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    fault("the repaired file cannot be read", 0);
  }
  const std::vector<uint8_t> repaired = contents(path);
  const RepairResult again = repair_archive(path);
  if (again.changed || again.frames != result.frames || contents(path) != repaired)
    fault("a second repair changed the file", again.frames);
  return 0;
}

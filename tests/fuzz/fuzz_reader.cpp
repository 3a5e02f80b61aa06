// The Matroska reader on arbitrary files: scan_archive and read_archive
// either describe the file or refuse it with a ReaderError ("MKV reader: ",
// a kind of damaged, not_archive, unsupported or io); they never crash,
// hang or place a frame, a block or an attached file outside the file.
// The input is the file's bytes.
#include <cstdint>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "fuzz_file.h"
#include "mkv/frame_audit.h"
#include "mkv/frame_source.h"
#include "mkv/reader.h"

namespace {

using namespace kest::mkv;

[[noreturn]] void fault(const char* what, long long value) {
  std::fprintf(stderr, "fuzz_reader: %s (%lld)\n", what, value);
  std::abort();
}

void check_refusal(const ReaderError& e) {
  const kest::ErrorKind kind = e.kind();
  if (kind != kest::ErrorKind::damaged && kind != kest::ErrorKind::not_archive &&
      kind != kest::ErrorKind::unsupported && kind != kest::ErrorKind::io)
    fault("a reader error of another kind", static_cast<long long>(kind));
  if (std::string(e.what()).rfind("MKV reader: ", 0) != 0) fault("a reader error without its prefix", 0);
}

void check_block(const BlockInfo& block, int64_t file_size) {
  if (block.frame_position < 0 || block.frame_position > file_size ||
      block.frame_size > static_cast<uint64_t>(file_size - block.frame_position))
    fault("a block outside the file", block.position);
  if (block.frame_size > block.declared_size || block.truncated != (block.frame_size < block.declared_size))
    fault("a block's sizes disagree", block.position);
}

// `blocks`: the blocks the Clusters hold (a scan's; read_archive hands them
// over to the frames).
void check_layout(const ArchiveLayout& layout, int64_t file_size, size_t blocks) {
  for (const BlockInfo& block : layout.blocks) check_block(block, file_size);
  for (const ClusterInfo& cluster : layout.clusters) {
    if (cluster.end > file_size || cluster.end < cluster.data_position()) fault("a Cluster outside the file", cluster.position);
    if (cluster.first_block + cluster.block_count > blocks) fault("a Cluster's blocks", cluster.position);
  }
  if (layout.scan_end > file_size) fault("a scan past the end", layout.scan_end);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("reader");
  const std::string& path = input.write(data, size);
  try {
    FileReader file(path);
    const ArchiveLayout scanned = scan_archive(file);
    check_layout(scanned, file.size(), scanned.blocks.size());
    const Archive archive = read_archive(file);
    check_layout(archive.layout, file.size(), scanned.blocks.size());
    for (const BlockInfo& block : archive.frames) {
      check_block(block, file.size());
      if (block.track != archive.video.number || block.laced) fault("a frame of another track or laced", block.position);
      file.read_bytes(block.frame_position, block.frame_size, "a frame");
    }
    for (const AttachedFileInfo& attached : archive.attachments) {
      if (attached.data_position < 0 || attached.size > static_cast<uint64_t>(file.size() - attached.data_position))
        fault("an attached file outside the file", attached.data_position);
    }
    if (!archive.video.is_ffv1) fault("a video track that is not FFV1", 0);
    const double fps = archive.fps();
    if (!(fps >= 0)) fault("a negative or NaN frame rate", 0);
    // The audit places each frame number on one frame found, or on none.
    const FrameAudit audit(archive);
    const int64_t found = static_cast<int64_t>(archive.frames.size());
    if (audit.frames_lost() != !audit.loss().empty()) fault("a loss without its finding", 0);
    int64_t last = -1;
    for (int64_t number = 0; number < std::min<int64_t>(audit.promised_frames() + 1, 4096); ++number) {
      const int64_t index = audit.frame_of(number);
      if (index < -1 || index >= found) fault("a number placed outside the frames found", number);
      if (index >= 0 && index <= last) fault("frames placed out of order", number);
      if (index >= 0) last = index;
    }
    // Frames by number, as kest_read() asks for them.
    FrameSource source(file, true);
    for (const int64_t number : {int64_t{0}, source.frames_listed() / 2, source.frames_listed() - 1}) {
      try {
        check_block(source.frame(number), file.size());
      } catch (const kest::Error& e) {
        if (e.kind() != kest::ErrorKind::damaged && e.kind() != kest::ErrorKind::argument)
          fault("a frame refused with another kind", static_cast<long long>(e.kind()));
      }
    }
  } catch (const ReaderError& e) {
    check_refusal(e);
  }
  return 0;
}

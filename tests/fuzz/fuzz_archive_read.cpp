// The archive reader's whole read of a file, as kest_info(), kest_read(),
// kest_attachment() and kest_verify() make it: info, tags, times, attached
// files, every frame found and frames by number through the Cues, and the
// check of every frame with decoding. Whatever the bytes, each step gives an
// answer that lies inside the file and the frame, or fails with a kest::Error
// of a kind the R functions report (damaged, not_archive, unsupported, io,
// argument); it never crashes or hangs. The input is the file's bytes.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "archive/reader.h"
#include "archive/samples.h"
#include "error.h"
#include "fixity/framemd5.h"
#include "fuzz_file.h"

namespace {

using kest::archive::ArchiveReader;

// Frames larger than this, or more samples in all, are not decoded: a
// damaged size may promise gigabytes.
constexpr int64_t kMaxSamples = int64_t{1} << 20;

[[noreturn]] void fault(const char* what, long long value) {
  std::fprintf(stderr, "fuzz_archive_read: %s (%lld)\n", what, value);
  std::abort();
}

void check_refusal(const kest::Error& e) {
  switch (e.kind()) {
    case kest::ErrorKind::damaged:
    case kest::ErrorKind::not_archive:
    case kest::ErrorKind::unsupported:
    case kest::ErrorKind::io:
    case kest::ErrorKind::argument:
      return;
    default:
      fault("an error of another kind", static_cast<long long>(e.kind()));
  }
}

const kest::archive::KeepGoing kAlways = [](int64_t) { return true; };

// The frames asked for, decoded; every sample within 16 bits less the offset.
void read_frames(ArchiveReader& reader, const std::vector<int32_t>& numbers) {
  const kest::archive::FramesAsked asked{numbers.empty() ? nullptr : numbers.data(),
                                         static_cast<int64_t>(numbers.size())};
  const int64_t frame_samples = int64_t{reader.width()} * reader.height();
  const int64_t count = reader.check_request(asked);
  if (frame_samples > kMaxSamples || count * frame_samples > kMaxSamples) return;
  std::vector<int32_t> out(static_cast<size_t>(count * frame_samples), INT32_MIN);
  reader.read_frames(asked, 1, out.data(), kAlways);
  const int32_t offset = static_cast<int32_t>(reader.sample_offset());
  for (const int32_t sample : out) {
    if (sample < -offset || sample > 65535 - offset) fault("a sample outside 16 bits", sample);
  }
  if (reader.frame_timecodes(kest::archive::FramesAsked{asked.numbers, count}).size() != static_cast<size_t>(count))
    fault("times that are not the frames'", count);
}

// What kest_info(), kest_read() and kest_verify() ask of the full scan.
void read_scanned(const std::string& path, int64_t file_size) {
  ArchiveReader reader(path, ArchiveReader::Finding::scan);
  const kest::archive::ArchiveInfo info = reader.info();
  if (info.frames < 0 || !(info.fps >= 0) || !(info.duration >= 0)) fault("a negative count, rate or duration", 0);
  if (static_cast<int64_t>(reader.timecodes().size()) != info.frames) fault("times that are not the frames'", 0);
  const std::vector<kest::archive::TagRow> rows = reader.tag_rows();
  for (size_t i = 0; i < rows.size(); ++i) {
    if (rows[i].parent < 0 || static_cast<size_t>(rows[i].parent) > i) fault("a tag nested in a later one", 0);
  }
  for (const kest::mkv::AttachedFileInfo& attached : reader.attachments()) {
    if (attached.data_position < 0 || attached.size > static_cast<uint64_t>(file_size - attached.data_position))
      fault("an attached file outside the file", attached.data_position);
    std::vector<uint8_t> bytes(attached.size);
    reader.read_attachment(reader.attachment(attached.name), bytes.data());
  }
  if (int64_t{reader.width()} * reader.height() <= kMaxSamples) {
    kest::fixity::FrameCheck check;
    const kest::archive::VerifyReport report = reader.verify(&check, 0, 1, kAlways);
    if (report.frames.size() != reader.archive().frames.size()) fault("a report of other frames", 0);
    for (const kest::archive::VerifyReport::Frame& frame : report.frames) {
      if (frame.hashed != (frame.md5.size() == 32)) fault("a frame hashed without its MD5", 0);
    }
  }
  try {
    read_frames(reader, {});
  } catch (const kest::Error& e) {
    check_refusal(e);
  }
}

// What kest_read() asks by number, and kest_attachment(), through the Cues.
void read_through_cues(const std::string& path) {
  ArchiveReader reader(path, ArchiveReader::Finding::cues);
  reader.tag_rows();
  reader.sample_offset();
  const int64_t frames = reader.frame_count();
  if (frames < 1) return;
  read_frames(reader, {static_cast<int32_t>(std::min<int64_t>(frames, INT32_MAX)), 1,
                       static_cast<int32_t>(std::min<int64_t>((frames + 1) / 2, INT32_MAX))});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static kest::fuzz::InputFile input("archive_read");
  const std::string& path = input.write(data, size);
  for (const bool scanned : {true, false}) {
    try {
      if (scanned) {
        read_scanned(path, static_cast<int64_t>(size));
      } else {
        read_through_cues(path);
      }
    } catch (const kest::Error& e) {
      check_refusal(e);
    }
  }
  return 0;
}

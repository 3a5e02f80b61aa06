// The manifest parser on any text, and the repair built on it: the first
// input byte is the archive's frame count (0 to 255), the rest the text of
// a manifest. Parsing must not fail but for a manifest of another hash
// (kest::Error, unsupported); every line it finds must be a frame line as
// the format has it. The repaired text must read back with exactly one line
// for every frame of the archive, the lines of frames beyond them kept as
// they were and no line cut short, and repairing it again must change
// nothing.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "error.h"
#include "fixity/framemd5.h"
#include "fuzz_input.h"

namespace {

[[noreturn]] void fault(const char* what, int64_t value) {
  std::fprintf(stderr, "fuzz_manifest: %s (%lld)\n", what, static_cast<long long>(value));
  std::abort();
}

bool is_lower_hex(const std::string& text) {
  if (text.size() != 32) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Parses `text`; false for a manifest of another hash.
bool parse(const std::string& text, kest::fixity::Manifest& manifest) {
  try {
    manifest = kest::fixity::parse_manifest(text);
    return true;
  } catch (const kest::Error& e) {
    if (e.kind() != kest::ErrorKind::unsupported) fault("parse failed with another kind", 0);
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  kest::fuzz::FuzzInput input(data, size);
  const int64_t frames = input.byte();
  const std::string text(reinterpret_cast<const char*>(input.rest()), input.remaining());

  kest::fixity::Manifest manifest;
  if (!parse(text, manifest)) return 0;
  size_t previous = 0;
  for (const kest::fixity::Manifest::Line& line : manifest.lines) {
    if (line.frame < 0 || !is_lower_hex(line.md5)) fault("a line that is no frame line", line.frame);
    if (line.number <= previous || line.number > manifest.spans.size()) fault("line numbers out of order", 0);
    previous = line.number;
  }

  kest::fixity::StreamInfo stream;
  stream.width = 3;
  stream.height = 2;
  std::vector<kest::fixity::AddedFrame> added;
  for (int64_t frame = 0; frame < frames; ++frame) {
    if (manifest.find(frame) == nullptr) added.push_back({frame, "0123456789abcdef0123456789abcdef"});
  }
  const std::string repaired = kest::fixity::repaired_manifest(text, manifest, added, stream);
  kest::fixity::Manifest again;
  if (!parse(repaired, again)) fault("the repaired text names another hash", 0);
  if (again.last_line_cut) fault("the repaired text ends inside a line", 0);
  for (int64_t frame = 0; frame < frames; ++frame) {
    if (again.find(frame) == nullptr) fault("a frame without a line after repair", frame);
  }
  // The lines of frames the archive lacks are the evidence of their loss.
  for (const kest::fixity::Manifest::Line& line : manifest.lines) {
    const kest::fixity::Manifest::Line* kept = again.find(line.frame);
    if (line.frame >= frames && (kept == nullptr || kept->md5 != line.md5)) {
      fault("a line beyond the archive lost by repair", line.frame);
    }
  }
  if (kest::fixity::repaired_manifest(repaired, again, {}, stream) != repaired) {
    fault("a second repair changes the text", 0);
  }
  return 0;
}

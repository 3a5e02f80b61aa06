// What an archive holds beside its frames, as one MD5: the tags about the
// whole file, each attached file (name, type, size and the MD5 of its
// bytes) and Info's date. The writer puts it in the manifest of an archive
// that holds more than the plain one (the line fixity::kDataSetLine + hex), and
// kest_verify() with that manifest compares it with the file's, so that a
// Tags element or an attached file removed or changed together with its
// CRC-32 is still found.
//
// The bytes hashed, in order:
//
//   'T' | the Tags' SimpleTags as the writer encodes them (mkv/tags.h)
//   'A' | name | 0 | type | 0 | size (8 bytes, little-endian) | MD5 of data   (each attached file)
//   'D' | nanoseconds since 2001 (8 bytes, little-endian)                  (with a date)
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "fixity/framemd5.h"
#include "mkv/tags.h"

namespace kest::archive {

class DataSetDigest {
 public:
  void set_tags(const std::vector<mkv::SimpleTag>& tags) {
    tag_bytes.assign(1, 'T');
    if (!tags.empty()) mkv::append_tags(tag_bytes, tags);
  }
  void add_attachment(const std::string& name, const std::string& type, const uint8_t* data, uint64_t size,
                      fixity::FrameHasher& hasher) {
    attached.push_back('A');
    attached.insert(attached.end(), name.begin(), name.end());
    attached.push_back(0);
    attached.insert(attached.end(), type.begin(), type.end());
    attached.push_back(0);
    append_le64(attached, size);
    const fixity::Digest digest = hasher.bytes(data, static_cast<size_t>(size));
    attached.insert(attached.end(), digest.begin(), digest.end());
  }
  void set_date(int64_t nanoseconds) {
    date.assign(1, 'D');
    append_le64(date, static_cast<uint64_t>(nanoseconds));
  }
  // The digest in hex.
  std::string hex(fixity::FrameHasher& hasher) const {
    std::vector<uint8_t> all = tag_bytes;
    all.insert(all.end(), attached.begin(), attached.end());
    all.insert(all.end(), date.begin(), date.end());
    return fixity::hex(hasher.bytes(all.data(), all.size()));
  }

 private:
  static void append_le64(std::vector<uint8_t>& out, uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
  }

  std::vector<uint8_t> tag_bytes{'T'};
  std::vector<uint8_t> attached;
  std::vector<uint8_t> date;
};

// The frames' times, chained: each frame's digest is the MD5 of the one
// before (16 zero bytes for the first) and its timecode (8 bytes,
// little-endian). The writer puts the last in the manifest of an archive
// whose frames lie at times of their own when it closes (the line
// fixity::kFrameTimesLine + hex); kest_verify() compares it with the
// timecodes of the frames found.
class TimesDigest {
 public:
  void add(int64_t timecode, fixity::FrameHasher& hasher) {
    uint8_t link[24];
    for (size_t i = 0; i < 16; ++i) link[i] = state[i];
    for (int i = 0; i < 8; ++i) link[16 + i] = static_cast<uint8_t>(static_cast<uint64_t>(timecode) >> (8 * i));
    state = hasher.bytes(link, sizeof link);
  }
  std::string hex() const { return fixity::hex(state); }

 private:
  fixity::Digest state{};
};

}  // namespace kest::archive

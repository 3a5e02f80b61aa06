// Matroska tags: named text values about the whole file, which the writer
// puts after the Attachments, before the first Cluster, and which ffprobe
// (-show_format) and mkvinfo list.
//
//     Tags 12 54 C3 67
//       Tag 73 73
//         Targets 63 C0
//           TargetTypeValue 68 CA    50: the tags are about the whole file
//         SimpleTag 67 C8            one per tag, in order
//           TagName 45 A3            the name, UTF-8
//           TagString 44 87          the value, UTF-8
//           SimpleTag 67 C8 ...      tags about this tag, nested the same way
//
// Sizes are shortest VINTs. No TagLanguage is written: its default, "und",
// is what the tags are.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kest::mkv {

struct SimpleTag {
  std::string name;
  std::string value;
  std::vector<SimpleTag> children;  // nested SimpleTags
};

// The TargetTypeValue of tags about the whole file.
constexpr uint64_t kWholeFileTarget = 50;

// The package's own tags about the whole file; every name begins with
// kReservedPrefix, which the caller's metadata may not use. (R/dataset.R
// describes how a data set is kept in them.)
constexpr const char* kReservedPrefix = "KEST_";
// The tag that says an archive's frames lie at times of their own (the
// blocks' timecodes) rather than at the times its frame rate gives: its
// Duration is then the last frame's time plus one frame (layout.h), and
// frame numbers come from counting blocks, not from timecodes. Its value is
// "own".
constexpr const char* kFrameTimesTag = "KEST_FRAME_TIMES";
// The samples are signed, stored as their value + the tag's value, 32768.
constexpr const char* kSampleOffsetTag = "KEST_SAMPLE_OFFSET";
// The array's dim when it is not [height, width, frames], e.g. "33 41 25".
constexpr const char* kDimTag = "KEST_DIM";
// The number of dimensions whose names are kept, in nested tags named after
// a dimension's number; a nested kNamesTag holds the names of the dimnames.
constexpr const char* kDimnamesTag = "KEST_DIMNAMES";
constexpr const char* kNamesTag = "KEST_NAMES";
// A metadata entry's R type, and a date-time's time zone, nested in it.
constexpr const char* kTypeTag = "KEST_TYPE";
constexpr const char* kTimeZoneTag = "KEST_TZONE";
// The first frame's date-time, when the frames' times are date-times.
constexpr const char* kTimeOriginTag = "KEST_TIME_ORIGIN";

// What a reader takes from a file's tags, whatever the file claims: its
// stack must not follow any depth, nor its memory any count or size. The
// package writes a few tags per metadata entry and one per dimension's
// names, far below these.
constexpr int kMaxTagDepth = 8;             // levels of SimpleTags, the top one 1
constexpr size_t kMaxTagCount = 200000;     // SimpleTags, nested ones included
constexpr uint64_t kMaxTagBytes = uint64_t{32} << 20;  // bytes of all names and values

// Appends the Tags element above for `tags` (which must not be empty).
void append_tags(std::vector<uint8_t>& out, const std::vector<SimpleTag>& tags);

// The SimpleTags about the whole file in the payload of a Tags element: those
// of every Tag whose Targets name no track, edition, chapter or attachment,
// in file order, with their TagString (a SimpleTag with a TagBinary instead
// keeps an empty value). Appends them to `tags`. Returns false when part of
// the payload is no element (what could be read is kept). Throws
// kest::Error (damaged) when the tags, with those in `tags` already, pass a
// limit above: nested deeper than kMaxTagDepth, more than kMaxTagCount of
// them, or more than kMaxTagBytes of text. Its time grows with the
// payload's size and the tags in `tags`, linearly.
bool parse_tags(const uint8_t* payload, uint64_t size, std::vector<SimpleTag>& tags);

}  // namespace kest::mkv

#include "mkv/tags.h"

#include "mkv/ebml.h"
#include "mkv/ids.h"

namespace kest::mkv {

namespace {

void append_simple_tag(std::vector<uint8_t>& out, const SimpleTag& tag) {
  std::vector<uint8_t> payload;
  append_string_element(payload, ids::kTagName, tag.name);
  append_string_element(payload, ids::kTagString, tag.value);
  for (const SimpleTag& child : tag.children) append_simple_tag(payload, child);
  append_element(out, ids::kSimpleTag, payload);
}

// One SimpleTag; false when its children do not parse whole.
bool parse_simple_tag(const uint8_t* payload, uint64_t size, int depth, SimpleTag& tag) {
  bool whole = true;
  const bool fits = for_each_child(payload, size, [&](const ElementHead& head, const uint8_t* data) {
    switch (head.id) {
      case ids::kTagName: tag.name = decode_string(data, head.size); break;
      case ids::kTagString: tag.value = decode_string(data, head.size); break;
      case ids::kSimpleTag:
        if (depth < kMaxTagDepth) {
          tag.children.emplace_back();
          whole = parse_simple_tag(data, head.size, depth + 1, tag.children.back()) && whole;
        }
        break;
      default: break;
    }
  });
  return fits && whole;
}

// True when the Targets name nothing: the tags are about the whole file.
bool targets_whole_file(const uint8_t* payload, uint64_t size) {
  bool whole_file = true;
  for_each_child(payload, size, [&](const ElementHead& head, const uint8_t*) {
    if (head.id == ids::kTagTrackUid || head.id == ids::kTagEditionUid || head.id == ids::kTagChapterUid ||
        head.id == ids::kTagAttachmentUid) {
      whole_file = false;
    }
  });
  return whole_file;
}

}  // namespace

void append_tags(std::vector<uint8_t>& out, const std::vector<SimpleTag>& tags) {
  std::vector<uint8_t> targets;
  append_uint_element(targets, ids::kTargetTypeValue, kWholeFileTarget);
  std::vector<uint8_t> tag;
  append_element(tag, ids::kTargets, targets);
  for (const SimpleTag& simple : tags) append_simple_tag(tag, simple);
  std::vector<uint8_t> payload;
  append_element(payload, ids::kTag, tag);
  append_element(out, ids::kTags, payload);
}

bool parse_tags(const uint8_t* payload, uint64_t size, std::vector<SimpleTag>& tags) {
  bool whole = true;
  const bool fits = for_each_child(payload, size, [&](const ElementHead& tag_head, const uint8_t* tag_data) {
    if (tag_head.id != ids::kTag) return;
    bool about_file = true;
    std::vector<SimpleTag> found;
    whole = for_each_child(tag_data, tag_head.size, [&](const ElementHead& head, const uint8_t* data) {
      if (head.id == ids::kTargets) {
        about_file = targets_whole_file(data, head.size);
      } else if (head.id == ids::kSimpleTag) {
        found.emplace_back();
        whole = parse_simple_tag(data, head.size, 1, found.back()) && whole;
      }
    }) && whole;
    if (about_file) tags.insert(tags.end(), found.begin(), found.end());
  });
  return fits && whole;
}

}  // namespace kest::mkv

/*
 * Builds a Matroska Tags element from a list of SimpleTags, and reads SimpleTags back out of a
 * Tags payload. Writing nests each SimpleTag's name, value and children in its own element, all
 * under one Tag whose Targets mark the whole file. Reading walks every Tag and keeps its
 * SimpleTags only when the Targets name no track, edition, chapter or attachment. One TagBudget is
 * shared across the whole parse, so the depth, count and byte limits apply across all Tags
 * together with the tags the caller already holds.
 */
#include "mkv/tags.h"

#include <iterator>
#include <string>

#include "error.h"
#include "mkv/ebml.h"
#include "mkv/ids.h"

namespace kest::mkv {

namespace {

// The child payload is built in full first, because append_element needs its size for the prefix
// that comes before it; nesting recurses once per level.
void append_simple_tag(std::vector<uint8_t>& out, const SimpleTag& tag) {
  std::vector<uint8_t> payload;
  append_string_element(payload, ids::kTagName, tag.name);
  append_string_element(payload, ids::kTagString, tag.value);
  for (const SimpleTag& child : tag.children) append_simple_tag(payload, child);
  append_element(out, ids::kSimpleTag, payload);
}

// What the tags read so far take, against the limits of tags.h.
struct TagBudget {
  size_t count = 0;
  uint64_t bytes = 0;

  // Counts tags already present without checking any limit, so the next take_tag or take_text
  // throws once the combined total passes a limit.
  void take(const std::vector<SimpleTag>& tags) {
    for (const SimpleTag& tag : tags) {
      count += 1;
      bytes += tag.name.size() + tag.value.size();
      take(tag.children);
    }
  }
  void take_text(uint64_t size) {
    bytes += size;
    if (bytes > kMaxTagBytes) {
      throw Error(ErrorKind::damaged, "the file's tags hold more than " + std::to_string(kMaxTagBytes >> 20) +
                                          " MiB of names and values, more than KEST reads");
    }
  }
  void take_tag(int depth) {
    if (depth > kMaxTagDepth) {
      throw Error(ErrorKind::damaged, "the file's tags are nested deeper than " + std::to_string(kMaxTagDepth) +
                                          " levels, more than KEST reads");
    }
    // The increment happens before the comparison, so the 200001st SimpleTag throws.
    if (++count > kMaxTagCount) {
      throw Error(ErrorKind::damaged,
                  "the file's tags number more than " + std::to_string(kMaxTagCount) + ", more than KEST reads");
    }
  }
};

// One SimpleTag at `depth` (1 at the top); false when its children do not
// parse whole.
bool parse_simple_tag(const uint8_t* payload, uint64_t size, int depth, SimpleTag& tag, TagBudget& budget) {
  // Charged before the children are read, so a ninth level throws before any of its children are
  // parsed.
  budget.take_tag(depth);
  bool whole = true;
  const bool fits = for_each_child(payload, size, [&](const ElementHead& head, const uint8_t* data) {
    switch (head.id) {
      case ids::kTagName:
        budget.take_text(head.size);
        tag.name = decode_string(data, head.size);
        break;
      case ids::kTagString:
        budget.take_text(head.size);
        tag.value = decode_string(data, head.size);
        break;
      case ids::kSimpleTag:
        tag.children.emplace_back();
        // The call comes first in the && expression, so later children are still parsed after an
        // earlier one failed.
        whole = parse_simple_tag(data, head.size, depth + 1, tag.children.back(), budget) && whole;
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
  TagBudget budget;
  budget.take(tags);
  bool whole = true;
  const bool fits = for_each_child(payload, size, [&](const ElementHead& tag_head, const uint8_t* tag_data) {
    if (tag_head.id != ids::kTag) return;
    // A Tag with no Targets child counts as being about the whole file.
    bool about_file = true;
    std::vector<SimpleTag> found;
    whole = for_each_child(tag_data, tag_head.size, [&](const ElementHead& head, const uint8_t* data) {
      if (head.id == ids::kTargets) {
        about_file = targets_whole_file(data, head.size);
      } else if (head.id == ids::kSimpleTag) {
        found.emplace_back();
        whole = parse_simple_tag(data, head.size, 1, found.back(), budget) && whole;
      }
    }) && whole;
    // Tags about other targets are still parsed and charged to the budget, but then dropped.
    if (about_file) std::move(found.begin(), found.end(), std::back_inserter(tags));
  });
  return fits && whole;
}

}  // namespace kest::mkv

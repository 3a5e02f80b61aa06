/*
 * Hashes frames with OpenSSL's MD5 and reads, checks, repairs and writes framemd5 manifests.
 * Samples are hashed as 16-bit little-endian values, byte-swapped in chunks on a big-endian host,
 * and a frame rate becomes a fraction through its continued fraction, which sets the header's time
 * base and converts millisecond times to ticks. parse_manifest records each line's byte span and
 * keeps the first line of each frame, indexed by frame for find and lines_from; later lines for
 * the same frame become problems. repair_manifest_file copies those spans, appends the added lines
 * and writes the result to a file beside the manifest, then renames it over the manifest.
 * ManifestWriter flushes after every line so that the last data line can be truncated away.
 */
#include "fixity/framemd5.h"

#include <openssl/evp.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>

#include "error.h"

namespace kest::fixity {

namespace {

// Messages are formatted into plain buffers: a chain of string additions
// costs the library far more code for the same text.
[[noreturn]] void throw_io(const char* what, const std::string& path = std::string()) {
  // The path is cut to 4000 characters by the format, so the prefix and `what` still fit in 4200
  // bytes.
  char message[4200];
  std::snprintf(message, sizeof message, "framemd5 manifest: %s%s%.4000s", what, path.empty() ? "" : " ",
                path.c_str());
  throw Error(ErrorKind::io, message);
}

// Samples swapped at a time on their way to the hash: small enough for the
// stack, large enough that each update is a long run for the assembly loop.
constexpr size_t kSwapChunk = 4096;

// Uses the compiler's byte-order macros where they exist; otherwise it checks whether the value 1
// puts its low byte first in memory.
bool little_endian_host() {
#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
  return __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__;
#else
  const uint16_t probe = 1;
  uint8_t first;
  std::memcpy(&first, &probe, 1);
  return first == 1;
#endif
}

// Leading and trailing spaces and tabs off [begin, end).
void trim(const char*& begin, const char*& end) {
  while (begin < end && (*begin == ' ' || *begin == '\t')) ++begin;
  while (end > begin && (end[-1] == ' ' || end[-1] == '\t' || end[-1] == '\r')) --end;
}

// A whole decimal number, without sign, that fills [begin, end).
bool parse_count(const char* begin, const char* end, uint64_t& value) {
  trim(begin, end);
  // At most 19 digits: the largest, 9999999999999999999, is below 2^64 (about 1.8e19), so value *
  // 10 + digit cannot overflow.
  if (begin == end || end - begin > 19) return false;
  value = 0;
  for (const char* c = begin; c < end; ++c) {
    if (*c < '0' || *c > '9') return false;
    value = value * 10 + static_cast<uint64_t>(*c - '0');
  }
  return true;
}

// 32 hex digits, lowered into `out`.
bool parse_md5(const char* begin, const char* end, std::string& out) {
  trim(begin, end);
  // After trimming, exactly 32 characters are needed; upper-case hex is lowered so that it
  // compares equal to the lower-case digests this code writes.
  if (end - begin != 32) return false;
  out.assign(begin, end);
  for (char& c : out) {
    if (c >= 'A' && c <= 'F') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// "stream, dts, pts, duration, size, hash": true with `stream`, `dts`,
// `size` and `md5` filled in when [begin, end) is such a line.
bool parse_data_line(const char* begin, const char* end, uint64_t& stream, uint64_t& dts, uint64_t& size,
                     std::string& md5) {
  // Field k runs from fields[k] to the character before fields[k+1]; fields[6] is set to end + 1
  // so the last field ends at `end`. Exactly five commas are needed, and a sixth rejects the line
  // at once. For example, "0, 5, 5, 1, 100, <digest>" gives dts 5 and size 100.
  const char* fields[7];
  int count = 0;
  fields[count++] = begin;
  for (const char* c = begin; c < end; ++c) {
    if (*c != ',') continue;
    if (count == 6) return false;
    fields[count++] = c + 1;
  }
  if (count != 6) return false;
  fields[6] = end + 1;
  // pts and duration must be numbers for the line to count, but their values are dropped.
  uint64_t pts = 0, duration = 0;
  return parse_count(fields[0], fields[1] - 1, stream) && parse_count(fields[1], fields[2] - 1, dts) &&
         parse_count(fields[2], fields[3] - 1, pts) && parse_count(fields[3], fields[4] - 1, duration) &&
         parse_count(fields[4], fields[5] - 1, size) && parse_md5(fields[5], fields[6] - 1, md5);
}

// The hash a "#hash: NAME" line names, or empty for another line.
std::string hash_named(const char* begin, const char* end) {
  // The prefix must start the span the caller passes, and it is matched case-sensitively; a bare
  // "#hash:" returns empty and so names no hash.
  static const char kPrefix[] = "#hash:";
  const size_t prefix = sizeof kPrefix - 1;
  if (static_cast<size_t>(end - begin) < prefix || std::memcmp(begin, kPrefix, prefix) != 0) return "";
  begin += prefix;
  trim(begin, end);
  return std::string(begin, end);
}

}  // namespace

std::string hex(const Digest& digest) {
  static const char kDigits[] = "0123456789abcdef";
  std::string out(32, '0');
  for (size_t i = 0; i < digest.size(); ++i) {
    // High nibble first: the byte 0x3f becomes "3f".
    out[2 * i] = kDigits[digest[i] >> 4];
    out[2 * i + 1] = kDigits[digest[i] & 15];
  }
  return out;
}

// A single OpenSSL context per hasher, reused: start() reinitialises it, so each digest is start,
// any number of add calls, then finish.
FrameHasher::FrameHasher() {
  context = EVP_MD_CTX_new();
  if (context == nullptr) throw std::bad_alloc();
}

FrameHasher::~FrameHasher() { EVP_MD_CTX_free(context); }

void FrameHasher::start() {
  if (EVP_DigestInit_ex(context, EVP_md5(), nullptr) != 1) {
    throw Error(ErrorKind::other, "framemd5: OpenSSL's libcrypto does not provide MD5 here");
  }
}

void FrameHasher::add(const void* data, size_t size) {
  // An empty add never reaches OpenSSL.
  if (size > 0 && EVP_DigestUpdate(context, data, size) != 1) {
    throw Error(ErrorKind::other, "framemd5: OpenSSL's MD5 failed");
  }
}

Digest FrameHasher::finish() {
  Digest digest{};
  unsigned int length = 0;
  // A result whose length differs from Digest's size counts as a failure, like a failed call.
  if (EVP_DigestFinal_ex(context, digest.data(), &length) != 1 || length != digest.size()) {
    throw Error(ErrorKind::other, "framemd5: OpenSSL's MD5 failed");
  }
  return digest;
}

Digest FrameHasher::bytes(const void* data, size_t size) {
  start();
  add(data, size);
  return finish();
}

Digest FrameHasher::gray16le(const uint16_t* samples, size_t count) {
  // On a little-endian host the samples already sit in memory in gray16le byte order and are
  // hashed in one call.
  if (!little_endian_host()) return gray16le_swapped(samples, count);
  return bytes(samples, count * sizeof(uint16_t));
}

Digest FrameHasher::gray16le_swapped(const uint16_t* samples, size_t count) {
  uint16_t swapped[kSwapChunk];
  start();
  // At most 4096 samples (8192 bytes) per update; for 10000 samples the runs are 4096, 4096 and
  // 1808.
  for (size_t done = 0; done < count; done += kSwapChunk) {
    const size_t run = count - done < kSwapChunk ? count - done : kSwapChunk;
    for (size_t i = 0; i < run; ++i) {
      const uint16_t sample = samples[done + i];
      swapped[i] = static_cast<uint16_t>((sample >> 8) | (sample << 8));
    }
    add(swapped, run * sizeof(uint16_t));
  }
  return finish();
}

Fraction rate_fraction(double fps) {
  // Convergents h/k of the continued fraction of fps: h(n) = a(n) h(n-1) +
  // h(n-2), likewise k, from h(-1)/k(-1) = 1/0 and h(-2)/k(-2) = 0/1.
  constexpr int64_t kLimit = INT64_C(2147483647);
  // The first guess is fps rounded over 1. If fps is not above zero or not finite, the loop is
  // skipped and this guess is returned. Example: for 12.5 the first term 12 gives 12/1, then rest
  // 2 gives h = 2*12+1 = 25 and k = 2*1+0 = 2, and 25/2 equals fps, so 25/2 is returned.
  Fraction best{static_cast<int64_t>(std::llround(fps)), 1};
  if (!(fps > 0) || !std::isfinite(fps)) return best;
  int64_t h_prev = 1, h_prev2 = 0, k_prev = 0, k_prev2 = 1;
  long double rest = fps;
  for (int step = 0; step < 64; ++step) {
    const long double whole = std::floor(rest);
    // The loop stops before a term or a convergent passes 2^31-1, and the last convergent that
    // fitted stays as the answer.
    if (whole > static_cast<long double>(kLimit)) break;
    const int64_t a = static_cast<int64_t>(whole);
    const long double h = static_cast<long double>(a) * h_prev + h_prev2;
    const long double k = static_cast<long double>(a) * k_prev + k_prev2;
    if (h > kLimit || k > kLimit) break;
    h_prev2 = h_prev;
    k_prev2 = k_prev;
    h_prev = static_cast<int64_t>(h);
    k_prev = static_cast<int64_t>(k);
    // A zero numerator is never kept. For fps 0.5 the first term 0 gives 0/1, which is skipped,
    // and the next term 2 gives 1/2.
    if (h_prev > 0) best = {h_prev, k_prev};
    if (h_prev > 0 && static_cast<double>(h_prev) / static_cast<double>(k_prev) == fps) break;
    const long double fraction = rest - whole;
    // A zero remainder means the last convergent was exact.
    if (fraction <= 0) break;
    rest = 1 / fraction;
  }
  return best;
}

std::string header(const StreamInfo& stream) {
  const Fraction rate = rate_fraction(stream.fps);
  char text[512];
  // The time base is written den/num, the reciprocal of the rate: 12.5 fps gives "#tb 0: 2/25".
  // The column titles line up with data_line's field widths.
  std::snprintf(text, sizeof text,
                "#format: frame checksums\n"
                "#version: 2\n"
                "#hash: MD5\n"
                "#software: %s\n"
                "#tb 0: %" PRId64 "/%" PRId64 "\n"
                "#media_type 0: video\n"
                "#codec_id 0: rawvideo\n"
                "#dimensions 0: %dx%d\n"
                "#sar 0: 1/1\n"
                "#stream#, dts,        pts, duration,     size, hash\n",
                stream.software.c_str(), rate.den, rate.num, stream.width, stream.height);
  return text;
}

std::string data_line(int64_t index, uint64_t size, const std::string& md5) {
  char text[160];
  // The index is both dts and pts, the duration is always 1, and the digest is cut to 64
  // characters.
  std::snprintf(text, sizeof text, "0, %10" PRId64 ", %10" PRId64 ", %8d, %8" PRIu64 ", %.64s\n", index, index, 1,
                size, md5.c_str());
  return text;
}

std::string data_line(int64_t index, uint64_t size, const Digest& digest) {
  return data_line(index, size, hex(digest));
}

std::string timed_data_line(int64_t ticks, uint64_t size, const Digest& digest) {
  // Same format as data_line, with the tick count in place of the frame index.
  return data_line(ticks, size, hex(digest));
}

int64_t time_ticks(int64_t timecode, double fps) {
  // timecode / 1000 seconds in ticks of den / num seconds: timecode x num /
  // (1000 x den), rounded half away from zero; the product fits 128 bits.
  const Fraction rate = rate_fraction(fps);
  // Example: 1000 ms at 12.5 fps (rate 25/2) gives numerator 25000 and denominator 2000, so (50000
  // + 2000) / 4000 = 13, which is 12.5 rounded up.
  const __int128 numerator = static_cast<__int128>(timecode) * rate.num;
  const __int128 denominator = static_cast<__int128>(1000) * rate.den;
  const __int128 ticks = (2 * numerator + denominator) / (2 * denominator);
  // Results above INT64_MAX are clamped to INT64_MAX.
  return ticks > INT64_MAX ? INT64_MAX : static_cast<int64_t>(ticks);
}

namespace {

// The first position in `by_frame` whose line's frame is not below `frame`.
size_t first_from(const std::vector<Manifest::Line>& lines, const std::vector<size_t>& by_frame, int64_t frame) {
  // Lower-bound binary search. by_frame holds indices into `lines` in ascending frame order, so
  // the result is where lines of `frame` or later begin.
  size_t low = 0, high = by_frame.size();
  while (low < high) {
    const size_t middle = low + (high - low) / 2;
    if (lines[by_frame[middle]].frame < frame) {
      low = middle + 1;
    } else {
      high = middle;
    }
  }
  return low;
}

}  // namespace

Manifest::Manifest() = default;
Manifest::Manifest(Manifest&&) noexcept = default;
Manifest& Manifest::operator=(Manifest&&) noexcept = default;
Manifest::~Manifest() = default;

const Manifest::Line* Manifest::find(int64_t frame) const {
  const size_t at = first_from(lines, by_frame, frame);
  return at < by_frame.size() && lines[by_frame[at]].frame == frame ? &lines[by_frame[at]] : nullptr;
}

// Every kept line from `frame` on, in frame order, as pointers into `lines`; they stay valid only
// while the manifest is unchanged.
std::vector<const Manifest::Line*> Manifest::lines_from(int64_t frame) const {
  std::vector<const Line*> found;
  for (size_t at = first_from(lines, by_frame, frame); at < by_frame.size(); ++at) {
    found.push_back(&lines[by_frame[at]]);
  }
  return found;
}

Manifest parse_manifest(const std::string& text) {
  Manifest manifest;
  size_t start = 0;
  while (start < text.size()) {
    const size_t newline = text.find('\n', start);
    const bool terminated = newline != std::string::npos;
    const size_t stop = terminated ? newline : text.size();
    // Each span holds a physical line's bytes with its '\n', so repaired_manifest can copy lines
    // unchanged. `number` is the 1-based line number, and blank lines count toward it.
    manifest.spans.emplace_back(start, terminated ? stop + 1 : stop);
    const size_t number = manifest.spans.size();
    const char* begin = text.data() + start;
    const char* end = text.data() + stop;
    start = stop + 1;

    const char* first = begin;
    const char* last = end;
    trim(first, last);
    if (first == last) continue;
    // Any comment line marks the manifest as having a header. The own-times line switches frame
    // numbering for the data lines that follow it.
    if (*first == '#') {
      manifest.has_header = true;
      const std::string comment(first, last);
      if (comment == kOwnTimesLine) manifest.own_times = true;
      if (comment.compare(0, sizeof kDataSetLine - 1, kDataSetLine) == 0) {
        manifest.data_set_md5 = comment.substr(sizeof kDataSetLine - 1);
      }
      if (comment.compare(0, sizeof kFrameTimesLine - 1, kFrameTimesLine) == 0) {
        manifest.times_md5 = comment.substr(sizeof kFrameTimesLine - 1);
      }
      const std::string hash = hash_named(first, last);
      // A manifest naming any hash other than MD5 ends the parse with an unsupported error.
      if (!hash.empty() && hash != "MD5") {
        char message[300];
        std::snprintf(message, sizeof message,
                      "framemd5 manifest: it holds %.64s checksums; KEST checks MD5 (line %zu)", hash.c_str(),
                      number);
        throw Error(ErrorKind::unsupported, message);
      }
      continue;
    }
    uint64_t stream = 0, dts = 0, size = 0;
    std::string md5;
    // Frame numbers stay far below the largest int64_t, so that one more is
    // a number too.
    if (!parse_data_line(first, last, stream, dts, size, md5) || dts >= (UINT64_C(1) << 62)) {
      // A bad line with no newline after it is taken to be cut off by the end of the file; the
      // repair drops that line instead of keeping it.
      if (!terminated) {
        manifest.last_line_cut = true;
        manifest.problems.push_back({number, "the manifest ends inside this line"});
      } else {
        manifest.problems.push_back({number, "not a frame checksum line"});
      }
      continue;
    }
    // Lines of other streams are skipped and are not reported.
    if (stream != 0) continue;
    // With own times, dts holds ticks, so the frame is the ordinal of the stream-0 line: the third
    // such line is frame 2.
    const int64_t frame = manifest.own_times ? static_cast<int64_t>(manifest.lines.size()) : static_cast<int64_t>(dts);
    manifest.lines.push_back({frame, size, md5, number});
  }
  manifest.keep_first_lines();
  return manifest;
}

void Manifest::keep_first_lines() {
  // The lines in the order of their frames, and of their numbers within a
  // frame. A manifest's lines are mostly in that order already.
  std::vector<size_t> order(lines.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto before = [this](size_t a, size_t b) {
    return lines[a].frame != lines[b].frame ? lines[a].frame < lines[b].frame : a < b;
  };
  // The index tie-break makes the order total, so sorting only when needed is enough and the first
  // line of a frame comes first.
  if (!std::is_sorted(order.begin(), order.end(), before)) std::sort(order.begin(), order.end(), before);

  // A frame's first line counts; a later one is a problem, named in line
  // order among the others.
  std::vector<size_t> first_of(lines.size());
  for (size_t i = 0; i < order.size(); ++i) {
    const bool repeated = i > 0 && lines[order[i]].frame == lines[order[i - 1]].frame;
    // first_of maps each line to the earliest line of its frame; it is read only after the entry
    // it depends on has been set.
    first_of[order[i]] = repeated ? first_of[order[i - 1]] : order[i];
  }
  std::vector<Manifest::Line> kept;
  std::vector<Manifest::Problem> in_order;  // the problems with those of repeated lines
  std::vector<size_t> kept_index(lines.size());
  size_t next_problem = 0;
  for (size_t i = 0; i < lines.size(); ++i) {
    const size_t first = first_of[i];
    if (first == i) {
      kept_index[i] = kept.size();
      kept.push_back(std::move(lines[i]));
      continue;
    }
    // The parse's problems are already in line-number order; merging them with the duplicate-line
    // problems by number keeps the whole list in line order. Each duplicate also carries its
    // frame, which repair_manifest_file uses.
    while (next_problem < problems.size() && problems[next_problem].number < lines[i].number) {
      in_order.push_back(std::move(problems[next_problem++]));
    }
    char message[120];
    std::snprintf(message, sizeof message, "frame %" PRId64 " has a line already (line %zu)", lines[i].frame + 1,
                  kept[kept_index[first]].number);
    in_order.push_back({lines[i].number, message, lines[i].frame});
  }
  while (next_problem < problems.size()) in_order.push_back(std::move(problems[next_problem++]));
  // by_frame is filled in `order` sequence, so it is sorted by frame, and it indexes the compacted
  // `kept` vector.
  for (size_t i : order) {
    if (first_of[i] == i) by_frame.push_back(kept_index[i]);
  }
  lines = std::move(kept);
  problems = std::move(in_order);
}

FrameCheck::FrameCheck() = default;
FrameCheck::~FrameCheck() = default;

void FrameCheck::compare_with(const std::string& path) {
  // Parse errors propagate from here. A check only judges against a manifest once this has
  // succeeded.
  listed = parse_manifest(read_text_file(path));
  with_manifest = true;
}

void FrameCheck::select_lines_from(int64_t frame) { beyond = listed.lines_from(frame); }

std::string FrameCheck::hash(const uint16_t* samples, size_t count) { return hex(hasher.gray16le(samples, count)); }

void FrameCheck::judge(int64_t frame, uint64_t bytes, const std::string* md5, std::string& problem) const {
  if (!with_manifest) return;
  const Manifest::Line* line = listed.find(frame);
  // A missing frame appends to the problem text, while a size or MD5 mismatch replaces it; those
  // two are judged only when a digest is given, and size takes precedence.
  if (line == nullptr) {
    problem += problem.empty() ? "not in the manifest" : "; not in the manifest";
  } else if (md5 && line->size != bytes) {
    char text[120];
    std::snprintf(text, sizeof text, "size mismatch: the manifest gives %" PRIu64 " bytes, the frame has %" PRIu64,
                  line->size, bytes);
    problem = text;
  } else if (md5 && line->md5 != *md5) {
    problem = "MD5 mismatch";
  }
}

std::string read_text_file(const std::string& path, uint64_t max_bytes) {
  // Opened without blocking, so that a named pipe cannot hold the open
  // until a writer comes; then only a regular file is read, so that a
  // pipe, a terminal or /dev/zero (a symlink to it too) cannot make the
  // read wait or go on for ever.
  const int descriptor = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  // Each failure before the read loop closes the descriptor before throwing.
  if (descriptor < 0) throw_io("cannot open", path);
  struct stat status;
  if (::fstat(descriptor, &status) != 0) {
    ::close(descriptor);
    throw_io("cannot read", path);
  }
  if (!S_ISREG(status.st_mode)) {
    ::close(descriptor);
    throw_io("not a regular file:", path);
  }
  const auto too_large = [&] {
    ::close(descriptor);
    char what[120];
    std::snprintf(what, sizeof what, "holds more than %" PRIu64 " bytes, more than KEST reads:", max_bytes);
    throw Error(ErrorKind::damaged, std::string("framemd5 manifest: ") + what + " " + path.substr(0, 4000));
  };
  // Size is checked against st_size first so that the reserve below cannot exceed max_bytes.
  if (static_cast<uint64_t>(status.st_size) > max_bytes) too_large();
  std::string text;
  text.reserve(static_cast<size_t>(status.st_size));
  char buffer[65536];
  bool failed = false;
  for (;;) {
    const ssize_t got = ::read(descriptor, buffer, sizeof buffer);
    // An interrupted read is retried; a read of zero bytes ends the loop.
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) failed = true;
    if (got <= 0) break;
    // Checked as it is read: the file may grow after fstat.
    if (text.size() + static_cast<size_t>(got) > max_bytes) too_large();
    text.append(buffer, static_cast<size_t>(got));
  }
  ::close(descriptor);
  if (failed) throw_io("cannot read", path);
  return text;
}

void replace_text_file(const std::string& path, const std::string& text) {
  // mkstemp fills in the Xs. The file is made beside the target, so the rename replaces it within
  // its own directory.
  std::string temporary = path + ".kest-XXXXXX";
  const int descriptor = mkstemp(temporary.data());
  if (descriptor < 0) throw_io("cannot create a file beside", path);
  size_t written = 0;
  while (written < text.size()) {
    const ssize_t step = ::write(descriptor, text.data() + written, text.size() - written);
    if (step < 0 && errno == EINTR) continue;
    // A write that makes no progress ends the loop, and the byte count below then reports the
    // failure.
    if (step <= 0) break;
    written += static_cast<size_t>(step);
  }
  const bool closed = ::close(descriptor) == 0;
  // On any failure the temporary file is removed and the original stays as it was.
  if (written != text.size() || !closed || std::rename(temporary.c_str(), path.c_str()) != 0) {
    std::remove(temporary.c_str());
    throw_io("cannot write", path);
  }
}

std::string repaired_manifest(const std::string& text, const Manifest& manifest, const std::vector<AddedFrame>& added,
                              const StreamInfo& stream, const std::string& times_md5) {
  // Every line stays, those of frames the archive lacks too: they are the
  // evidence that those frames were written and are lost, which the
  // decoding check goes on reporting. Only a last line cut short goes: it
  // holds no whole digest.
  std::string out;
  // A header is added only when the manifest has no comment lines and there are lines to add.
  if (!manifest.has_header && !added.empty()) out = header(stream);
  // The cut last line is the only span dropped. If the copied text ends without a newline, one is
  // added so that appended lines start on their own line.
  const size_t kept_lines = manifest.spans.size() - (manifest.last_line_cut ? 1 : 0);
  for (size_t i = 0; i < kept_lines; ++i) {
    out.append(text, manifest.spans[i].first, manifest.spans[i].second - manifest.spans[i].first);
  }
  if (!out.empty() && out.back() != '\n') out += '\n';

  const uint64_t frame_bytes = 2 * static_cast<uint64_t>(stream.width) * static_cast<uint64_t>(stream.height);
  bool own_times = manifest.own_times;
  for (size_t i = 0; i < added.size(); ++i) {
    // Consecutive frames share one comment: added frames 4, 5, 6 and 9 (1-based) get "frames 4 to
    // 6" and "frame 9".
    const bool run_starts = i == 0 || added[i].frame != added[i - 1].frame + 1;
    // The own-times marker is written at most once, before the first timed line, unless the
    // manifest already has it.
    if (added[i].timecode >= 0 && !own_times) {
      out += std::string(kOwnTimesLine) + "\n";
      own_times = true;
    }
    if (run_starts) {
      size_t run_end = i;
      while (run_end + 1 < added.size() && added[run_end + 1].frame == added[run_end].frame + 1) ++run_end;
      const int64_t first = added[i].frame + 1;
      const int64_t last = added[run_end].frame + 1;
      char comment[200];
      char range[80];
      if (first == last) {
        std::snprintf(range, sizeof range, "frame %" PRId64, first);
      } else {
        std::snprintf(range, sizeof range, "frames %" PRId64 " to %" PRId64, first, last);
      }
      std::snprintf(comment, sizeof comment,
                    "#kest_repair: %s hashed from the archive by kest_repair, not from the source\n", range);
      out += comment;
    }
    const int64_t at = added[i].timecode >= 0 ? time_ticks(added[i].timecode, stream.fps) : added[i].frame;
    out += data_line(at, frame_bytes, added[i].md5);
  }
  // A times MD5 is added only when the manifest has none, which matches times_added in
  // repair_manifest_file.
  if (!times_md5.empty() && manifest.times_md5.empty()) {
    out += "#kest_repair: the frames' times hashed from the archive by kest_repair, not from the source\n";
    out += std::string(kFrameTimesLine) + times_md5 + "\n";
  }
  return out;
}

ManifestRepair repair_manifest_file(const std::string& path, int64_t frames, const std::vector<AddedFrame>& added,
                                    const StreamInfo& stream, const std::string& times_md5) {
  const std::string text = read_text_file(path);
  const Manifest manifest = parse_manifest(text);
  ManifestRepair done;
  // Only a cut last line counts as removed; no other line ever is.
  done.removed = manifest.last_line_cut ? 1 : 0;
  // Frames at or past the archive's count are collected from kept lines and from duplicate-line
  // problems. beyond_lines counts them before sort and unique reduce them to distinct frames.
  for (const Manifest::Line& line : manifest.lines) {
    if (line.frame >= frames) done.beyond.push_back(line.frame);
  }
  for (const Manifest::Problem& problem : manifest.problems) {
    if (problem.frame >= frames) done.beyond.push_back(problem.frame);
  }
  done.beyond_lines = static_cast<int64_t>(done.beyond.size());
  std::sort(done.beyond.begin(), done.beyond.end());
  done.beyond.erase(std::unique(done.beyond.begin(), done.beyond.end()), done.beyond.end());
  done.times_added = !times_md5.empty() && manifest.times_md5.empty();
  const std::string repaired = repaired_manifest(text, manifest, added, stream, times_md5);
  // An unchanged text leaves the file untouched, including its modification time.
  if (repaired != text) replace_text_file(path, repaired);
  return done;
}

ManifestWriter::~ManifestWriter() {
  if (file != nullptr) std::fclose(file);
}

void ManifestWriter::open(const std::string& manifest_path, const StreamInfo& stream) {
  file = std::fopen(manifest_path.c_str(), "wb");
  if (file == nullptr) throw_io("cannot open", manifest_path);
  path = manifest_path;
  // Each data line's size is 2 bytes per sample.
  samples = static_cast<size_t>(stream.width) * static_cast<size_t>(stream.height);
  fps = stream.fps;
  // If the header cannot be written, the file is closed and removed before the error goes on.
  try {
    write(header(stream));
  } catch (...) {
    // A manifest without its header is no manifest: nothing is left.
    discard();
    throw;
  }
}

void ManifestWriter::write(const std::string& text) {
  // The failure is sticky: once set, every later write throws without writing. The flush after
  // each write means a failed write is noticed at once.
  if (failure == nullptr &&
      (std::fwrite(text.data(), 1, text.size(), file) != text.size() || std::fflush(file) != 0)) {
    failure = "write failed";
  }
  if (failure != nullptr) throw_io(failure);
}

void ManifestWriter::add_digest(int64_t index, const Digest& digest) {
  if (failure != nullptr) throw_io(failure);
  if (file == nullptr) throw std::logic_error("framemd5 manifest: not open");
  const std::string line = data_line(index, 2 * static_cast<uint64_t>(samples), digest);
  // Every line before this one has been flushed, so the stream's position
  // is the file's end.
  line_start = ftello(file);
  write(line);
}

void ManifestWriter::add_comment(const std::string& line) {
  if (failure != nullptr) throw_io(failure);
  if (file == nullptr) throw std::logic_error("framemd5 manifest: not open");
  write(line + "\n");
}

void ManifestWriter::add_timed_digest(const Digest& digest, int64_t timecode) {
  if (failure != nullptr) throw_io(failure);
  if (file == nullptr) throw std::logic_error("framemd5 manifest: not open");
  if (!own_times) {
    write(std::string(kOwnTimesLine) + "\n");
    own_times = true;
  }
  const std::string line = timed_data_line(time_ticks(timecode, fps), 2 * static_cast<uint64_t>(samples), digest);
  line_start = ftello(file);
  write(line);
}

void ManifestWriter::retract_frame() noexcept {
  // Only the last data line can be retracted, and only once, since line_start is reset to -1. An
  // own-times line written just before it stays. Being noexcept, a failure is stored and thrown by
  // the next write or close.
  if (file == nullptr || failure != nullptr || line_start < 0) return;
  if (std::fflush(file) != 0 || ftruncate(fileno(file), static_cast<off_t>(line_start)) != 0 ||
      fseeko(file, static_cast<off_t>(line_start), SEEK_SET) != 0) {
    failure = "write failed";
  }
  line_start = -1;
}

void ManifestWriter::close() {
  if (file == nullptr) return;
  // The file is closed and forgotten even when closing fails or an earlier write failed; the error
  // is thrown after that.
  const bool closed = std::fclose(file) == 0;
  file = nullptr;
  if (!closed || failure != nullptr) throw_io(failure ? failure : "close failed");
}

void ManifestWriter::discard() {
  // Safe to call after close, since the file pointer is null by then; the path is still removed if
  // it names a regular file.
  if (file != nullptr) std::fclose(file);
  file = nullptr;
  // Only a file this writer made is removed, never a device it wrote to.
  struct stat info;
  if (stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode)) std::remove(path.c_str());
}

}  // namespace kest::fixity

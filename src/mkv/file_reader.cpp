// 64-bit file positions for pread, also where off_t defaults to 32 bits.
#define _FILE_OFFSET_BITS 64

#include "mkv/file_reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace kest::mkv {

// The define only takes effect on some platforms, so this assertion stops the build wherever off_t
// would still cut positions past 2 GiB.
static_assert(sizeof(off_t) == 8, "the reader needs 64-bit file positions");

namespace {

std::string format_list(const char* format, va_list args) {
  // vsnprintf cuts text that does not fit the buffer, so a long message comes out truncated
  // instead of overrunning it.
  char text[768];
  std::vsnprintf(text, sizeof text, format, args);
  return text;
}

}  // namespace

void fail_reader(ErrorKind kind, const char* format, ...) {
  va_list args;
  va_start(args, format);
  const std::string detail = format_list(format, args);
  // The argument list is released before the throw, which leaves this function at once.
  va_end(args);
  throw ReaderError(kind, detail);
}

std::string format_text(const char* format, ...) {
  va_list args;
  va_start(args, format);
  std::string text = format_list(format, args);
  va_end(args);
  return text;
}

FileReader::FileReader(const std::string& path) {
  switch (open(path)) {
    case OpenStatus::ok: break;
    case OpenStatus::cannot_open: throw ReaderError(ErrorKind::io, "cannot open " + path);
    case OpenStatus::not_regular_file: throw ReaderError(ErrorKind::io, "cannot open " + path + " (not a regular file)");
  }
}

FileReader::OpenStatus FileReader::open(const std::string& path) {
  // A reader may be reopened: the old descriptor is closed and the window emptied, so bytes of the
  // old file are never served for the new one.
  if (descriptor >= 0) ::close(descriptor);
  descriptor = -1;
  file_size = 0;
  window_position = -1;
  window_size = 0;
  file_path = path;
  const int opened = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (opened < 0) return OpenStatus::cannot_open;
  struct stat info;
  // fstat checks the opened descriptor itself, so the check is on the file that will be read.
  if (fstat(opened, &info) != 0 || !S_ISREG(info.st_mode)) {
    ::close(opened);
    return OpenStatus::not_regular_file;
  }
  // O_NONBLOCK only served to refuse a pipe without waiting; clearing it leaves an ordinary
  // blocking descriptor for pread.
  fcntl(opened, F_SETFL, fcntl(opened, F_GETFL) & ~O_NONBLOCK);
  descriptor = opened;
  // read_at ends the file at this length, even if the file grows after opening.
  file_size = static_cast<int64_t>(info.st_size);
  return OpenStatus::ok;
}

FileReader::~FileReader() {
  if (descriptor >= 0) ::close(descriptor);
}

uint64_t FileReader::read_through(int64_t position, uint8_t* out, uint64_t count) {
  // These count calls and requested bytes, not each pread in the loop nor the bytes it returned.
  ++read_count;
  read_bytes_count += count;
  uint64_t got = 0;
  while (got < count) {
    const ssize_t step = ::pread(descriptor, out + got, static_cast<size_t>(count - got),
                                 static_cast<off_t>(position + static_cast<int64_t>(got)));
    if (step < 0 && errno == EINTR) continue;
    if (step < 0) fail_reader(ErrorKind::io, "read failed at byte %lld", static_cast<long long>(position + got));
    // pread returns 0 at the end of the file, which ends the loop with a short count.
    if (step == 0) break;  // the end of the file
    got += static_cast<uint64_t>(step);
  }
  return got;
}

uint64_t FileReader::read_at(int64_t position, uint8_t* out, uint64_t count) {
  if (count == 0 || position < 0 || position >= file_size) return 0;
  if (count > kWindowSize) return read_through(position, out, count);
  // The window is refilled when the request does not lie wholly inside it: a window at 1000 covers
  // bytes 1000 to 1063, so 10 bytes at 1060 refill it from 1060.
  if (window_position < 0 || position < window_position ||
      position + static_cast<int64_t>(count) > window_position + static_cast<int64_t>(window_size)) {
    window_size = read_through(position, window, kWindowSize);
    window_position = position;
  }
  // Less than count is available only after a refill that met the end of the file: with a
  // 1030-byte file, 20 bytes at 1020 give 10.
  const uint64_t available = window_size - static_cast<uint64_t>(position - window_position);
  const uint64_t got = std::min(count, available);
  std::memcpy(out, window + (position - window_position), got);
  return got;
}

void FileReader::read_exact(int64_t position, uint8_t* out, uint64_t count, const char* what) {
  const uint64_t got = read_at(position, out, count);
  if (got < count) {
    fail_reader(ErrorKind::damaged, "file ends at byte %lld inside %s", static_cast<long long>(position + got), what);
  }
}

std::vector<uint8_t> FileReader::read_bytes(int64_t position, uint64_t count, const char* what) {
  // Checking count against the size first keeps file_size - count from overflowing, and stops a
  // damaged size from allocating a huge vector.
  if (position < 0 || count > static_cast<uint64_t>(file_size) ||
      position > file_size - static_cast<int64_t>(count)) {
    fail_reader(ErrorKind::damaged, "file ends at byte %lld inside %s", static_cast<long long>(file_size), what);
  }
  std::vector<uint8_t> bytes(count);
  read_exact(position, bytes.data(), count, what);
  return bytes;
}

}  // namespace kest::mkv

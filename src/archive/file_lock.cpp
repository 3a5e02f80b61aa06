#include "archive/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "error.h"

namespace kest::archive {

namespace {

[[noreturn]] void throw_busy(const char* path) {
  throw Error(ErrorKind::busy, std::string(kBusyMessageStart) + path + kBusyMessageEnd);
}

// The regular file at `path`, opened for its lock only; -1 when there is no
// such file (none, a folder, a device, a FIFO: opened without blocking).
int open_for_lock(const char* path) {
  const int descriptor = open(path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (descriptor < 0) return -1;
  struct stat info;
  if (fstat(descriptor, &info) != 0 || !S_ISREG(info.st_mode)) {
    close(descriptor);
    return -1;
  }
  return descriptor;
}

}  // namespace

bool file_being_written(const char* path) {
  const int descriptor = open_for_lock(path);
  if (descriptor < 0) return false;
  // A shared lock is refused only while someone holds the exclusive one.
  const bool busy = flock(descriptor, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  close(descriptor);
  return busy;
}

void refuse_file_being_written(const char* path) {
  if (file_being_written(path)) throw_busy(path);
}

bool FileLock::take(const char* path) {
  if (descriptor >= 0) return true;
  const int opened = open_for_lock(path);
  if (opened < 0) return false;
  if (flock(opened, LOCK_EX | LOCK_NB) != 0) {
    const bool busy = errno == EWOULDBLOCK;
    close(opened);
    if (busy) throw_busy(path);
    return false;  // a file system without locks: nothing to hold
  }
  descriptor = opened;
  return true;
}

FileLock::~FileLock() {
  if (descriptor >= 0) close(descriptor);  // closing the last descriptor releases the lock
}

}  // namespace kest::archive

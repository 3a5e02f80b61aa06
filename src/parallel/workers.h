// A fixed set of worker threads that run the items of a batch: frames of a
// batch encoded or decoded at once, or the slices of one large frame. The
// calling thread takes items too, so Workers(1) starts no thread at all and
// runs every item in order on the caller, exactly as code without workers.
//
// Items must not call R (the workers are not R's threads); each writes only
// to what its own index selects. run() returns when every item has ended;
// when items throw, it rethrows the exception of the lowest failing index,
// so that a batch fails as the same batch done in order would have failed
// first, and reports through failed_at() which item that was.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace kest::parallel {

// The most threads a call may use. More than a machine could use are
// refused rather than cut, so that a typo (400) does not start hundreds of
// threads; R asks for this number at load (check_threads).
constexpr int kMaxThreads = 256;

class Workers {
 public:
  // `threads` counts the caller: threads - 1 workers are started (none for 1).
  explicit Workers(int threads);
  ~Workers();
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;

  int threads() const { return static_cast<int>(pool.size()) + 1; }

  // Runs item(0) .. item(count - 1), each once, spread over the workers and
  // the caller; see above for exceptions.
  void run(size_t count, const std::function<void(size_t)>& item);

  // The index of the item whose exception the last run() rethrew.
  size_t failed_at() const { return failed_index; }

 private:
  void work();
  void take_items();

  std::vector<std::thread> pool;
  std::mutex lock;
  std::condition_variable wake;  // a batch started, or the workers must end
  std::condition_variable idle;  // a worker finished its part of a batch
  const std::function<void(size_t)>* current = nullptr;
  size_t batch_size = 0;
  size_t next_item = 0;
  size_t batch_number = 0;
  int busy = 0;
  bool ending = false;
  std::exception_ptr failure;
  size_t failed_index = 0;
};

}  // namespace kest::parallel

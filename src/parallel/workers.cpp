#include "parallel/workers.h"

namespace kest::parallel {

Workers::Workers(int threads) {
  for (int i = 1; i < threads; ++i) pool.emplace_back([this] { work(); });
}

Workers::~Workers() {
  {
    std::lock_guard<std::mutex> guard(lock);
    ending = true;
  }
  wake.notify_all();
  for (std::thread& thread : pool) thread.join();
}

void Workers::run(size_t count, const std::function<void(size_t)>& item) {
  if (pool.empty()) {
    // One thread: the items in order, the first exception straight through.
    for (size_t i = 0; i < count; ++i) {
      failed_index = i;
      item(i);
    }
    return;
  }
  {
    std::lock_guard<std::mutex> guard(lock);
    current = &item;
    batch_size = count;
    next_item = 0;
    failure = nullptr;
    ++batch_number;
  }
  wake.notify_all();
  take_items();
  std::unique_lock<std::mutex> guard(lock);
  idle.wait(guard, [this] { return busy == 0 && next_item >= batch_size; });
  current = nullptr;
  if (failure) {
    std::exception_ptr thrown = failure;
    failure = nullptr;
    std::rethrow_exception(thrown);
  }
}

// Takes items of the current batch until none is left. An item that throws
// is recorded; items after the lowest failing one still run (they may have
// started already), and the lowest index wins.
void Workers::take_items() {
  std::unique_lock<std::mutex> guard(lock);
  while (next_item < batch_size) {
    size_t index = next_item++;
    ++busy;
    const std::function<void(size_t)>* item = current;
    guard.unlock();
    std::exception_ptr thrown;
    try {
      (*item)(index);
    } catch (...) {
      thrown = std::current_exception();
    }
    guard.lock();
    --busy;
    if (thrown && (!failure || index < failed_index)) {
      failure = thrown;
      failed_index = index;
    }
  }
  if (busy == 0) idle.notify_all();
}

void Workers::work() {
  size_t seen = 0;
  std::unique_lock<std::mutex> guard(lock);
  for (;;) {
    wake.wait(guard, [&] { return ending || batch_number != seen; });
    if (ending) return;
    seen = batch_number;
    guard.unlock();
    take_items();
    guard.lock();
  }
}

}  // namespace kest::parallel

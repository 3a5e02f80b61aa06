/*
 * Checks Workers: run(count, fn) calls fn(i) for each i below count, on the caller in order when
 * there is one thread, exactly once each with several. When items throw, run rethrows the lowest
 * failing index's exception, failed_at gives that index, and the next batch runs as usual.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>
#include <vector>

#include "parallel/workers.h"

using kest::parallel::Workers;

TEST(WorkersTest, OneThreadRunsItemsInOrderOnTheCaller) {
  Workers workers(1);
  EXPECT_EQ(workers.threads(), 1);
  std::vector<size_t> order;
  std::set<std::thread::id> threads;
  // With one thread the items run on the caller, so writing order and threads without a lock is
  // sound here.
  workers.run(5, [&](size_t i) {
    order.push_back(i);
    threads.insert(std::this_thread::get_id());
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2, 3, 4}));
  EXPECT_EQ(threads, std::set<std::thread::id>{std::this_thread::get_id()});
}

TEST(WorkersTest, EveryItemRunsOnceInEveryBatch) {
  for (int threads : {2, 3, 8}) {
    Workers workers(threads);
    for (size_t count : {0u, 1u, 2u, 7u, 1000u}) {
      std::vector<std::atomic<int>> runs(count);
      for (auto& r : runs) r = 0;
      workers.run(count, [&](size_t i) { runs[i]++; });
      for (size_t i = 0; i < count; ++i) ASSERT_EQ(runs[i].load(), 1) << threads << " threads, item " << i;
    }
  }
}

TEST(WorkersTest, TheLowestFailingItemsExceptionComesBack) {
  for (int threads : {1, 2, 4}) {
    Workers workers(threads);
    std::atomic<int> ran{0};
    try {
      // Items 17, 30 and 45 throw; with several threads 30 or 45 may fail first, yet 17's
      // exception is the one expected back.
      workers.run(50, [&](size_t i) {
        ran++;
        if (i == 17 || i == 30 || i == 45) throw std::runtime_error("item " + std::to_string(i));
      });
      FAIL() << "no exception";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "item 17");
      EXPECT_EQ(workers.failed_at(), 17u);
    }
    // the workers take the next batch as usual
    std::atomic<int> after{0};
    // The batch after a failure must run all 10 items.
    workers.run(10, [&](size_t) { after++; });
    EXPECT_EQ(after.load(), 10);
  }
}

#include "platform/os/mutex.h"

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

namespace brivel {
namespace {

using std::chrono::steady_clock;

// The hang guard of every wait below; no test waits for it to pass.
constexpr auto kHangLimit = std::chrono::seconds(30);

struct Shared {
  Mutex mutex;
  CondVar changed;
  bool ready GUARDED_BY(mutex) = false;
  int value GUARDED_BY(mutex) = 0;
};

// A waiter wakes on the notification that follows the change, with the lock held again.
TEST(CondVar, AWaiterSeesTheChangeThatWasNotified) {
  Shared s;
  std::thread setter([&] {
    MutexLock lock(s.mutex);
    s.value = 7;
    s.ready = true;
    s.changed.NotifyAll();
  });
  bool in_time = true;
  int seen = 0;
  {
    const auto deadline = steady_clock::now() + kHangLimit;
    MutexLock lock(s.mutex);
    while (!s.ready && in_time) in_time = s.changed.WaitUntil(s.mutex, deadline);
    seen = s.value;
  }
  setter.join();
  EXPECT_TRUE(in_time);
  EXPECT_EQ(seen, 7);
}

// A deadline already passed answers false at once, and the mutex is held as before: the same
// thread can release it and take it again.
TEST(CondVar, APassedDeadlineAnswersFalse) {
  Shared s;
  MutexLock lock(s.mutex);
  EXPECT_FALSE(s.changed.WaitUntil(s.mutex, steady_clock::now() - std::chrono::seconds(1)));
  s.value = 1;
  lock.Unlock();
  lock.Lock();
  EXPECT_EQ(s.value, 1);
}

// Unlock lets another thread in; Lock takes the mutex back; the destructor releases it only
// when held, so that a lock given up early is not released twice.
TEST(MutexLock, UnlockLetsAnotherThreadInAndTheDestructorReleasesOnlyWhenHeld) {
  Shared s;
  std::future<void> done;
  {
    MutexLock lock(s.mutex);
    s.value = 1;
    lock.Unlock();
    done = std::async(std::launch::async, [&] {
      MutexLock other(s.mutex);
      s.value = 2;
    });
    ASSERT_EQ(done.wait_for(kHangLimit), std::future_status::ready);
    lock.Lock();
    EXPECT_EQ(s.value, 2);
  }
  {
    MutexLock lock(s.mutex);  // free again: the scope above released it
    lock.Unlock();
  }
  MutexLock again(s.mutex);  // and the early Unlock was the only release
  EXPECT_EQ(s.value, 2);
}

}  // namespace
}  // namespace brivel

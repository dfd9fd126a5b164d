// SPDX-License-Identifier: MIT
// A thread cancelled in Init, against the fake platform, whose held write is a cancellation
// point as write(2) is: the thread goes with the print lock released, so that the next call,
// from another thread, returns and writes whole (POSIX).
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdlib>
#include <future>

#include "export/export.h"
#include "fake_platform.h"

namespace {

using fake_platform::Counts;

void* CallInit(void*) {
  Init();
  return nullptr;
}

TEST(CancelTest, AThreadCancelledInAHeldWriteLeavesNothingHeld) {
  fake_platform::ReleaseInitialisation();
  Init();  // ready, so that the thread below goes straight to its write

  fake_platform::HoldWrites();
  pthread_t writer;
  ASSERT_EQ(pthread_create(&writer, nullptr, CallInit, nullptr), 0);
  fake_platform::WaitUntil([](const Counts& c) { return c.writesHeld == 1; });
  pthread_cancel(writer);
  void* result = nullptr;
  pthread_join(writer, &result);
  EXPECT_EQ(result, PTHREAD_CANCELED);
  fake_platform::ReleaseWrites();

  auto next = std::async(std::launch::async, [] { Init(); });
  if (next.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    ADD_FAILURE() << "Init hung: the cancelled thread left the print lock held";
    std::_Exit(1);  // the caller can never be joined
  }
  EXPECT_EQ(fake_platform::StandardError(), "somethingsomething");
  const Counts counts = fake_platform::Snapshot();
  EXPECT_EQ(counts.writesHeld, 0);
  EXPECT_FALSE(counts.writesOverlapped) << "the cancelled write was still counted in progress";
}

}  // namespace

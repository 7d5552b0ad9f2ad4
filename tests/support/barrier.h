// A reusable barrier for test threads: arrive_and_wait() returns once `count`
// threads have arrived, then the barrier is ready for the next round. Used
// instead of std::barrier, whose mingw-w64 build hangs under wine.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace qiv::test {

class Barrier {
 public:
  explicit Barrier(std::ptrdiff_t count) : count_(count), left_(count) {}
  void arrive_and_wait() {
    std::unique_lock<std::mutex> lk(mu_);
    const unsigned long round = round_;
    if (--left_ == 0) {
      left_ = count_;
      ++round_;
      cv_.notify_all();
      return;
    }
    cv_.wait(lk, [&] { return round_ != round; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const std::ptrdiff_t count_;
  std::ptrdiff_t left_;       // threads still to arrive in this round
  unsigned long round_ = 0;   // rounds completed
};

}  // namespace qiv::test

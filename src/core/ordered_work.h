// Pieces of work made on several threads and taken in order by the calling
// thread, which reports progress while it waits: the encoders that cut a sound
// into segments use it. At most `ahead` pieces past the one taken last are
// made, so the pieces waiting stay few.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "base/progress.h"

template <class Piece>
class OrderedWork {
 public:
  // `make(i)` makes piece i; it may look at stopping() to give up early.
  OrderedWork(size_t count, size_t threads, size_t ahead, std::function<Piece(size_t)> make)
      : make_(std::move(make)), done_(count), ahead_(ahead) {
    for (size_t t = 0; t < std::max<size_t>(threads, 1); ++t) pool_.emplace_back([this] { run(); });
  }
  ~OrderedWork() {
    stop();
    for (std::thread& t : pool_) t.join();
  }
  OrderedWork(const OrderedWork&) = delete;
  OrderedWork& operator=(const OrderedWork&) = delete;

  // Piece i, the next in order, once made; every 50 ms of waiting reports
  // `taken` of `count` to the progress sink. None when the work is stopped (by
  // the sink or by stop()).
  std::optional<Piece> take(size_t i) {
    std::unique_lock lk(mu_);
    taken_ = i;
    cv_.notify_all();
    for (;;) {
      if (cv_.wait_for(lk, std::chrono::milliseconds(50), [&] { return done_[i].has_value(); })) break;
      lk.unlock();
      const bool go = progress::report(i, done_.size());
      lk.lock();
      if (!go) stop_ = true, cv_.notify_all();
      if (stop_) return std::nullopt;
    }
    if (stop_) return std::nullopt;
    std::optional<Piece> p = std::move(done_[i]);
    done_[i].reset();
    return p;
  }
  void stop() {
    {
      std::lock_guard lk(mu_);
      stop_ = true;
    }
    cv_.notify_all();
  }
  bool stopping() const { return stop_; }

 private:
  void run() {
    for (;;) {
      size_t i;
      {
        std::unique_lock lk(mu_);
        cv_.wait(lk, [&] { return stop_ || next_ >= done_.size() || next_ < taken_ + ahead_; });
        if (stop_ || next_ >= done_.size()) return;
        i = next_++;
      }
      Piece p = make_(i);
      {
        std::lock_guard lk(mu_);
        done_[i] = std::move(p);
      }
      cv_.notify_all();
    }
  }

  std::function<Piece(size_t)> make_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::optional<Piece>> done_;
  std::vector<std::thread> pool_;
  std::atomic<bool> stop_{false};
  size_t next_ = 0, taken_ = 0, ahead_;
};

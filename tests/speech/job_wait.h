// Waiting for a background job in tests, bounded so a stuck worker fails the
// test instead of hanging it (a bound for a hang only: a loaded machine under
// the sanitizers is many times slower). It polls as the UI does (the progress
// row copies the message, progress and log each frame), so the thread checker
// sees every field the worker writes being read meanwhile.
#pragma once
#include <chrono>
#include <thread>

#include "../support/fixtures.h"
#include "speech/speech.h"

inline bool wait_done(const speech::Job& j, int seconds = 300) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
  while (std::chrono::steady_clock::now() < until) {
    {
      std::lock_guard<std::mutex> l(j->mu);
      std::string message = j->message, log = j->log;
      volatile float progress = j->progress;  // kept, as the row's copy is
      (void)progress;
      if (j->done) return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

using fixtures::wait_until;

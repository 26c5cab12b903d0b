// A wait for a state the test cannot be told about: polls until it holds.
#pragma once

#include <chrono>
#include <functional>
#include <thread>

namespace ekv::support {

// Polls pred until it holds or limit passes.
inline bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit,
                       std::chrono::milliseconds step = std::chrono::milliseconds(50)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (pred()) return true;
    std::this_thread::sleep_for(step);
  }
  return pred();
}

}  // namespace ekv::support

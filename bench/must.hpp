// Benchmarks stop at the first failure: a figure measured past one means nothing.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "platform/base/error.hpp"

namespace ekv::bench {

template <class T>
T must(base::Result<T> r) {
  if (!r) {
    std::fprintf(stderr, "%s\n", r.error().what());
    std::exit(1);
  }
  return std::move(*r);
}

inline void must(const base::Status& s) {
  if (!s) {
    std::fprintf(stderr, "%s\n", s.error().what());
    std::exit(1);
  }
}

}  // namespace ekv::bench

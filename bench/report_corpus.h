// Pieces shared by the benchmarks over generated day reports: filler text
// and the median timing of passes.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <random>
#include <string>
#include <vector>

namespace kelto::bench {

// `n` words drawn from a small mixed Korean and English pool.
inline std::string words(std::mt19937_64& rng, size_t n) {
  static const char* pool[] = {"수정", "테스트", "빌드", "the", "handler", "리뷰", "config", "로그", "fix", "query"};
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += pool[rng() % 10];
  }
  return s;
}

inline double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// The median wall time of `passes` runs of `f`, in milliseconds.
template <class F>
double median_ms(int passes, F f) {
  std::vector<double> out;
  for (int i = 0; i < passes; ++i) {
    auto t0 = std::chrono::steady_clock::now();
    f();
    out.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  return median(out);
}

}  // namespace kelto::bench

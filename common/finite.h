#pragma once

#include <cmath>
#include <limits>

namespace tolvane {

// The nearest finite double: an overflow to infinity becomes the largest
// finite value of its sign, and NaN (infinity times 0) becomes 0. Figures
// made from outside numbers (a reward per hash times a hash rate, an amount
// times a currency rate) pass through it before an answer carries them:
// JSON has no infinity, and one such figure would cost the whole answer.
inline double Finite(double value) {
  constexpr double kLargest = std::numeric_limits<double>::max();
  if (std::isnan(value)) return 0;
  if (value > kLargest) return kLargest;
  if (value < -kLargest) return -kLargest;
  return value;
}

}  // namespace tolvane

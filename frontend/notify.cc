/*
 * Computes picture indices, colours and positions for notification pop-ups purely from the
 * arguments, keeping no state between calls.
 */
#include "frontend/notify.h"

#include <algorithm>
#include <cmath>

namespace qiv::frontend {

int imageIndexOfKind(int32_t kind) {
  switch (kind) {
    case kNotifyError: return 1;
    case kNotifyWarning: return 0;
    case kNotifyInformation: return 2;
    case kNotifyRefresh: return 4;
    case kNotifySuccess: return 5;
    case kNotifyKey: return 6;
    case kNotifyUsb: return 7;
    case kNotifyDisk: return 8;
    default: return 0;
  }
}

Rgb textColourOn(Rgb c) {
  return c.r + c.g + c.b <= 384 ? Rgb{255, 255, 255} : Rgb{0, 0, 0};
}

// Rounding down shows when c1 is darker: 0 over 255 at weight 170 gives -43350 / 256, rounded to
// -170, so the result is 85.
Rgb blendColour(Rgb c1, Rgb c2, int weight) {
  // >> on a negative int is an arithmetic shift (C++20): it rounds down.
  auto mix = [weight](int a, int b) { return b + (((a - b) * weight) >> 8); };
  return {mix(c1.r, c2.r), mix(c1.g, c2.g), mix(c1.b, c2.b)};
}

// n must not be 0, since the step divides by it.
Rgb gradientColour(Rgb from, Rgb to, int n, int i) {
  auto channel = [n, i](int f, int t) {
    const double step = double(t - f) / n;
    return std::clamp(int(std::trunc(f + i * step)), 0, 255);
  };
  return {channel(from.r, to.r), channel(from.g, to.g), channel(from.b, to.b)};
}

Place firstPlace(int monitorLeft, int monitorTop, int monitorWidth, int monitorHeight, int w, int h) {
  return {monitorLeft + monitorWidth - w - kNotifyRightMargin,
          monitorTop + monitorHeight - h - kNotifyBottomMargin};
}

// With the bottom at 1080 and heights 100 and 50, the tops are 940 and 880.
void stackTops(int virtualBottom, const int* heights, size_t n, int* tops) {
  int y = virtualBottom - kNotifyBottomMargin;
  for (size_t i = 0; i < n; ++i) {
    y -= heights[i];
    tops[i] = y;
    y -= kNotifyGap;
  }
}

}  // namespace qiv::frontend

// What the notification pop-up decides, whichever toolkit draws it: the
// picture of a kind, the colours, the size of its text block, where it goes,
// how the open pop-ups stack, and the pace of its fade. The front-ends keep
// the windows, timers and the list of open pop-ups. UI thread only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qiv::frontend {

// The kind of a pop-up chooses its picture. Any other value shows picture 0.
enum NotificationKind : int32_t {
  kNotifyError = 1,         // red cross
  kNotifyWarning = 2,       // yellow triangle with an exclamation mark
  kNotifyInformation = 4,   // blue speech bubble with an "i"
  kNotifyRefresh = 8,       // two circular arrows
  kNotifySuccess = 16,      // green tick
  kNotifyProgramIcon = 32,  // the program's own icon
  kNotifyKey = 64,
  kNotifyUsb = 128,
  kNotifyDisk = 256,
};

inline constexpr int kNotifyPictures = 9;      // pictures of 32 x 32, by index
inline constexpr int kFadeTickMs = 40;         // one fade step
inline constexpr int kFadeStep = 10;           // alpha lost per step
inline constexpr int kNotifyGap = 10;          // between stacked pop-ups
inline constexpr int kNotifyBottomMargin = 40; // above the screen's bottom
inline constexpr int kNotifyRightMargin = 10;  // left of the screen's right edge
inline constexpr int kNotifyCorner = 20;       // corner ellipses of the region
inline constexpr int kGradientBand = 30;       // height of each gradient band

// Picture index of a kind (kind 32 draws the program's icon when it has
// one, else picture 0).
int imageIndexOfKind(int32_t kind);

struct Rgb {
  int r;
  int g;
  int b;
  bool operator==(const Rgb&) const = default;
};

// Text on a background: white when R + G + B is at most 384, else black.
Rgb textColourOn(Rgb background);
// Per channel: c2 + floor((c1 - c2) * weight / 256), weight 0..255.
Rgb blendColour(Rgb c1, Rgb c2, int weight);
// The edges of the background: blended toward white (top) and black (bottom).
inline Rgb topColourOf(Rgb colour) { return blendColour(colour, {255, 255, 255}, 170); }
inline Rgb bottomColourOf(Rgb colour) { return blendColour(colour, {0, 0, 0}, 180); }
// Line i (0..n) of a gradient of n steps from `from` to `to`: each channel
// from + i * (to - from) / n, in floating point, truncated toward zero.
Rgb gradientColour(Rgb from, Rgb to, int n, int i);

// The width of a text block: the widest of its lines (split at each line
// feed). measure(start, length) gives the width of one line.
template <typename Text, typename Measure>
int textBlockWidth(const Text& text, Measure measure) {
  int width = 0;
  size_t start = 0;
  const size_t size = static_cast<size_t>(text.size());
  for (size_t i = 0; i <= size; ++i) {
    if (i == size || text[i] == u'\n') {
      const int w = measure(start, i - start);
      if (w > width) width = w;
      start = i + 1;
    }
  }
  return width;
}

// The height of a text block: 0 when empty, else the line height times
// 1 plus the number of line feeds.
template <typename Text>
int textBlockHeight(const Text& text, int lineHeight) {
  if (text.size() == 0) return 0;
  int lines = 1;
  for (size_t i = 0; i < static_cast<size_t>(text.size()); ++i)
    if (text[i] == u'\n') ++lines;
  return lineHeight * lines;
}

struct Place {
  int left;
  int top;
};
// The first place of a pop-up of w x h on a monitor's full bounds: 10 left
// of its right edge, 40 above its bottom (the top is then restacked).
Place firstPlace(int monitorLeft, int monitorTop, int monitorWidth, int monitorHeight, int w, int h);

// The tops of the open pop-ups, oldest first, stacked upwards from 40
// above the virtual screen's bottom, 10 apart.
void stackTops(int virtualBottom, const int* heights, size_t n, int* tops);

// Fading. A close request goes ahead only with alpha blending off or an
// alpha below 10; otherwise the fade starts (or goes on).
inline bool closeGoesAhead(bool alphaBlend, int alpha) { return !alphaBlend || alpha < kFadeStep; }
// One fade tick: close now when the alpha is below 10, else lower it by 10.
struct FadeTick {
  bool close;
  int alpha;
};
inline FadeTick fadeTick(int alpha) {
  return alpha < kFadeStep ? FadeTick{true, alpha} : FadeTick{false, alpha - kFadeStep};
}

}  // namespace qiv::frontend

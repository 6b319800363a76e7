// The tray's icon, drawn in memory: a printer mark of three bars (paper in,
// body, paper out) with a status dot while jobs print. It is a template image:
// black shapes whose alpha alone carries the picture, tinted by the system.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/agent.h"

namespace qv::tray {

enum class IconState { kOffline = 0, kOnline = 1, kPrinting = 2 };

// kOffline unless `running` (an agent exists and has not stopped) and the
// status is connected; then kPrinting while jobs are active, else kOnline.
IconState IconFor(const agent::Status& status, bool running);

// 8-bit red, green, blue and alpha, not premultiplied.
struct Rgba {
  uint8_t r = 0;
  uint8_t g = 0;
  uint8_t b = 0;
  uint8_t a = 0;

  friend bool operator==(const Rgba&, const Rgba&) = default;
};

inline constexpr Rgba kBlack{0, 0, 0, 255};
inline constexpr Rgba kDimmedBlack{0, 0, 0, 89};  // about 35 % of full
inline constexpr Rgba kClear{0, 0, 0, 0};

// A 32 × 32 RGBA image, origin top left, rows top to bottom; starts clear.
class Canvas {
 public:
  static constexpr int kSize = 32;

  Rgba At(int x, int y) const;
  // Replaces the pixel, alpha included; no blending. Outside the canvas: ignored.
  void Set(int x, int y, Rgba color);

  // Row-major R, G, B, A bytes.
  const std::array<uint8_t, kSize * kSize * 4>& RgbaBytes() const { return rgba_; }

 private:
  std::array<uint8_t, kSize * kSize * 4> rgba_{};
};

// `v` limited to [lo, hi]; the low bound is tested first.
double ClampF(double v, double lo, double hi);

// Colours every pixel whose column runs from x0 truncated to x1 truncated
// (exclusive), and whose row runs likewise from y0 to y1.
void FillBox(Canvas& canvas, Rgba color, double x0, double y0, double x1, double y1);

// Over the same pixels as FillBox, colours those whose centre lies within
// `r` of the rectangle shrunk by `r` on every side: a rounded rectangle.
void FillRound(Canvas& canvas, Rgba color, double x0, double y0, double x1, double y1, double r);

// The printer mark in `color`; with `badge`, a clear ring cut out of the lower
// right corner and a black dot inside it.
Canvas DrawTemplateCanvas(Rgba color, bool badge);

// The canvas as a PNG file (8-bit RGBA). Encoding into memory cannot fail;
// a failure aborts the process.
std::string EncodePng(const Canvas& canvas);

// DrawTemplateCanvas encoded as PNG.
std::string DrawTemplate(Rgba color, bool badge);

// The canvas as ARGB32 in network byte order (A, R, G, B bytes per pixel,
// not premultiplied), the form a StatusNotifierItem's IconPixmap takes.
std::vector<uint8_t> Argb32(const Canvas& canvas);

// The blue of the application's icon, which reads on light and dark
// backgrounds alike.
inline constexpr Rgba kAppIconBlue{0x25, 0x63, 0xeb, 255};

// The application's icon for menus and launchers, which do not tint it: the
// printer mark in kAppIconBlue, as PNG.
std::string AppIcon();

struct Icon {
  Canvas pixels;
  std::string png;
};

// The three icons. Built on the first call of Get, from whichever thread comes
// first (concurrent first calls wait for that one build); immutable and shared
// by every thread for the rest of the process.
class IconSet {
 public:
  static const IconSet& Get();

  const Icon& operator[](IconState state) const { return icons_[static_cast<int>(state)]; }

 private:
  IconSet();

  std::array<Icon, 3> icons_;
};

}  // namespace qv::tray

/*
 * Draws the tray's printer mark on a 32 × 32 RGBA canvas and converts it to PNG or to A, R, G, B
 * bytes. Shapes are fractions of the canvas side truncated to whole pixels. Each write replaces
 * the pixel, so a later shape can cut a hole in an earlier one. IconSet draws the three status
 * icons once and keeps each icon's pixels and PNG together.
 */
#include "tray/icons.h"

#include <png.h>

#include <cstdio>
#include <cstdlib>

namespace qv::tray {

namespace {

// The shapes' bounds are fractions of the canvas side.
constexpr double kSide = Canvas::kSize;

// The offset of pixel (x, y) in the RGBA bytes, or -1 outside the canvas.
int Offset(int x, int y) {
  if (x < 0 || y < 0 || x >= Canvas::kSize || y >= Canvas::kSize) return -1;
  // Pixel (1, 0) starts at byte 4, pixel (0, 1) at byte 128.
  return (y * Canvas::kSize + x) * 4;
}

}  // namespace

IconState IconFor(const agent::Status& status, bool running) {
  if (!running || !status.connected) return IconState::kOffline;
  // Only a count above zero selects kPrinting, so a negative active_jobs also gives kOnline.
  return status.active_jobs > 0 ? IconState::kPrinting : IconState::kOnline;
}

Rgba Canvas::At(int x, int y) const {
  int o = Offset(x, y);
  if (o < 0) return kClear;
  return {rgba_[o], rgba_[o + 1], rgba_[o + 2], rgba_[o + 3]};
}

void Canvas::Set(int x, int y, Rgba color) {
  int o = Offset(x, y);
  if (o < 0) return;
  rgba_[o] = color.r;
  rgba_[o + 1] = color.g;
  rgba_[o + 2] = color.b;
  rgba_[o + 3] = color.a;
}

double ClampF(double v, double lo, double hi) {
  if (v < lo) return lo;
  if (v > hi) return hi;
  return v;
}

void FillBox(Canvas& canvas, Rgba color, double x0, double y0, double x1, double y1) {
  // The bounds truncate toward zero and the end is exclusive. The paper-in bar runs from 9.6 to
  // 22.4 and from 4.48 to 12.16, so it fills columns 9 to 21 and rows 4 to 11: 104 pixels.
  for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y) {
    for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x) canvas.Set(x, y, color);
  }
}

void FillRound(Canvas& canvas, Rgba color, double x0, double y0, double x1, double y1, double r) {
  for (int y = static_cast<int>(y0); y < static_cast<int>(y1); ++y) {
    for (int x = static_cast<int>(x0); x < static_cast<int>(x1); ++x) {
      double cx = x + 0.5;
      double cy = y + 0.5;
      // dx and dy measure from the pixel's centre to the nearest point of the inner rectangle.
      // Both are zero inside it, so only the corners round off.
      double dx = cx - ClampF(cx, x0 + r, x1 - r);
      double dy = cy - ClampF(cy, y0 + r, y1 - r);
      if (dx * dx + dy * dy <= r * r) canvas.Set(x, y, color);
    }
  }
}

Canvas DrawTemplateCanvas(Rgba color, bool badge) {
  Canvas canvas;
  FillBox(canvas, color, 0.30 * kSide, 0.14 * kSide, 0.70 * kSide, 0.38 * kSide);  // paper in
  FillBox(canvas, color, 0.14 * kSide, 0.44 * kSide, 0.86 * kSide, 0.66 * kSide);  // body
  FillBox(canvas, color, 0.30 * kSide, 0.72 * kSide, 0.70 * kSide, 0.86 * kSide);  // paper out
  if (badge) {
    // Each badge shape's side is twice its radius, so both collapse to discs centred at (24.32,
    // 24.32). The clear disc has radius 7.68 and the black one 5.76, which leaves a clear ring
    // about two pixels wide.
    FillRound(canvas, kClear, 0.52 * kSide, 0.52 * kSide, 1.00 * kSide, 1.00 * kSide, 0.24 * kSide);
    FillRound(canvas, kBlack, 0.58 * kSide, 0.58 * kSide, 0.94 * kSide, 0.94 * kSide, 0.18 * kSide);
  }
  return canvas;
}

std::string EncodePng(const Canvas& canvas) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = Canvas::kSize;
  image.height = Canvas::kSize;
  image.format = PNG_FORMAT_RGBA;
  png_alloc_size_t size = 0;
  // The first call measures, the second writes.
  if (png_image_write_to_memory(&image, nullptr, &size, 0, canvas.RgbaBytes().data(), 0, nullptr)) {
    std::string png(size, '\0');
    if (png_image_write_to_memory(&image, png.data(), &size, 0, canvas.RgbaBytes().data(), 0, nullptr)) {
      png.resize(size);
      return png;
    }
  }
  std::fprintf(stderr, "qvagent: encoding the tray icon as PNG failed: %s\n", image.message);
  std::abort();
}

std::string DrawTemplate(Rgba color, bool badge) { return EncodePng(DrawTemplateCanvas(color, badge)); }

std::string AppIcon() { return DrawTemplate(kAppIconBlue, false); }

std::vector<uint8_t> Argb32(const Canvas& canvas) {
  const auto& rgba = canvas.RgbaBytes();
  std::vector<uint8_t> argb(rgba.size());
  for (size_t i = 0; i < rgba.size(); i += 4) {
    // Alpha moves to the front: the RGBA pixel 10, 20, 30, 40 becomes 40, 10, 20, 30.
    argb[i] = rgba[i + 3];
    argb[i + 1] = rgba[i];
    argb[i + 2] = rgba[i + 1];
    argb[i + 3] = rgba[i + 2];
  }
  return argb;
}

IconSet::IconSet() {
  auto make = [](Rgba color, bool badge) {
    Icon icon{DrawTemplateCanvas(color, badge), {}};
    icon.png = EncodePng(icon.pixels);
    return icon;
  };
  icons_[static_cast<int>(IconState::kOffline)] = make(kDimmedBlack, false);
  icons_[static_cast<int>(IconState::kOnline)] = make(kBlack, false);
  icons_[static_cast<int>(IconState::kPrinting)] = make(kBlack, true);
}

const IconSet& IconSet::Get() {
  // A function-local static is initialised once; threads that arrive during
  // the build wait for it.
  static const IconSet kSet;
  return kSet;
}

}  // namespace qv::tray

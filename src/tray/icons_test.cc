/*
 * Tests the icon drawing through what a viewer would see. Each tray icon's PNG is decoded with
 * libpng and compared pixel for pixel with the canvas it came from. Its alpha values are then
 * counted, and its bars, badge and ARGB bytes are probed at chosen pixels. The expected numbers
 * follow from the fractions in DrawTemplateCanvas, truncated the way FillBox and FillRound
 * truncate them.
 */
#include "tray/icons.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <png.h>

#include <array>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace qv::tray {
namespace {

// The PNG decoded by libpng as 32 × 32 RGBA, the way a viewer reads it.
Canvas Decode(const std::string& png) {
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  Canvas canvas;
  if (!png_image_begin_read_from_memory(&image, png.data(), png.size())) {
    ADD_FAILURE() << "not a PNG: " << image.message;
    return canvas;
  }
  EXPECT_EQ(image.width, 32u);
  EXPECT_EQ(image.height, 32u);
  // The format is overridden after begin_read has read the file's header, so libpng converts
  // whatever the file holds to 8-bit RGBA.
  image.format = PNG_FORMAT_RGBA;
  std::vector<uint8_t> pixels(PNG_IMAGE_SIZE(image));
  if (!png_image_finish_read(&image, nullptr, pixels.data(), 0, nullptr)) {
    ADD_FAILURE() << "decoding failed: " << image.message;
    return canvas;
  }
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      const uint8_t* p = &pixels[(y * 32 + x) * 4];
      canvas.Set(x, y, {p[0], p[1], p[2], p[3]});
    }
  }
  return canvas;
}

// How many pixels have each alpha value, leaving out the clear ones; and
// whether every pixel's colour is black.
struct Census {
  std::map<int, int> alphas;
  bool all_black = true;
};

Census Count(const Canvas& canvas) {
  Census census;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      Rgba p = canvas.At(x, y);
      if (p.r != 0 || p.g != 0 || p.b != 0) census.all_black = false;
      if (p.a != 0) ++census.alphas[p.a];
    }
  }
  return census;
}

TEST(IconForTest, States) {
  agent::Status busy{.connected = true, .printers = 1, .active_jobs = 3};
  agent::Status idle{.connected = true, .printers = 1, .active_jobs = 0};
  agent::Status offline{.connected = false, .active_jobs = 3};
  EXPECT_EQ(IconFor(busy, false), IconState::kOffline);
  EXPECT_EQ(IconFor(offline, true), IconState::kOffline);
  EXPECT_EQ(IconFor(idle, true), IconState::kOnline);
  // A negative job count is not above zero, so a connected status still reads as online.
  EXPECT_EQ(IconFor({.connected = true, .active_jobs = -1}, true), IconState::kOnline);
  EXPECT_EQ(IconFor(busy, true), IconState::kPrinting);
}

TEST(ClampFTest, LowBoundWins) {
  EXPECT_EQ(ClampF(1, 2, 5), 2);
  EXPECT_EQ(ClampF(7, 2, 5), 5);
  EXPECT_EQ(ClampF(3.5, 2, 5), 3.5);
  EXPECT_EQ(ClampF(3, 4, 2), 4);  // an empty range: the low bound is tested first
}

TEST(FillTest, BoxTruncatesBothEnds) {
  Canvas canvas;
  // The box covers columns 9 to 21 and rows 4 to 11: 13 × 8 = 104 pixels. Column 22 and row 12 are
  // the first ones left out.
  FillBox(canvas, kBlack, 9.6, 4.48, 22.4, 12.16);
  std::set<std::pair<int, int>> set;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      if (canvas.At(x, y) == kBlack) set.insert({x, y});
    }
  }
  EXPECT_EQ(set.size(), 104u);
  EXPECT_TRUE(set.count({9, 4}));
  EXPECT_TRUE(set.count({21, 11}));
  EXPECT_FALSE(set.count({22, 11}));
  EXPECT_FALSE(set.count({9, 12}));
}

TEST(FillTest, LaterShapesReplaceAlpha) {
  Canvas canvas;
  FillBox(canvas, kBlack, 0, 0, 4, 4);
  FillRound(canvas, kClear, 0, 0, 4, 4, 2);
  // A circle of radius 2 in a 4 × 4 square leaves the corner pixels alone.
  EXPECT_EQ(canvas.At(0, 0), kBlack);
  EXPECT_EQ(canvas.At(1, 1), kClear);
  EXPECT_EQ(canvas.At(3, 2), kClear);
  EXPECT_EQ(canvas.At(3, 3), kBlack);
}

TEST(FillTest, ShapesReachingTheEdgeStayOnTheCanvas) {
  Canvas canvas;
  FillBox(canvas, kBlack, 30, 30, 40, 40);
  // Of the 10 × 10 box, only columns 30 and 31 of rows 30 and 31 lie on the canvas, hence 4
  // pixels.
  EXPECT_EQ(Count(canvas).alphas[255], 4);
}

struct StateCase {
  std::string name;
  IconState state;
  std::map<int, int> alphas;  // alpha -> number of pixels that have it
};

class IconSetTest : public testing::TestWithParam<StateCase> {};

TEST_P(IconSetTest, DecodedPixels) {
  const StateCase& c = GetParam();
  const Icon& icon = IconSet::Get()[c.state];
  Canvas decoded = Decode(icon.png);
  Census census = Count(decoded);
  EXPECT_TRUE(census.all_black);
  EXPECT_EQ(census.alphas, c.alphas);
  // The kept pixels are the ones encoded.
  EXPECT_EQ(decoded.RgbaBytes(), icon.pixels.RgbaBytes());
}

// 317 is the three bars of the online mark: paper in 13 × 8, body 23 × 7 and paper out 13 × 4,
// that is 104 + 161 + 52. Offline has the same pixels at alpha 89. Printing adds the badge and
// still has a single alpha value.
INSTANTIATE_TEST_SUITE_P(States, IconSetTest,
                         testing::Values(StateCase{"Offline", IconState::kOffline, {{89, 317}}},
                                         StateCase{"Online", IconState::kOnline, {{255, 317}}},
                                         StateCase{"Printing", IconState::kPrinting, {{255, 367}}}),
                         [](const auto& info) { return info.param.name; });

TEST(IconSetTest, PrintingBadgeCutsARing) {
  Canvas printing = Decode(IconSet::Get()[IconState::kPrinting].png);
  // Measured from pixel centres to the badge centre (24.32, 24.32): pixel (26, 16) is about 8.1
  // away, beyond the cleared radius 7.68. Pixel (26, 17) is about 7.2 away, inside the cleared
  // disc but beyond the dot's 5.76. Pixel (31, 31) is about 10.2 away, outside both.
  EXPECT_EQ(printing.At(26, 16), kBlack);  // body, outside the ring
  EXPECT_EQ(printing.At(26, 17), kClear);  // body, inside the cleared ring
  EXPECT_EQ(printing.At(24, 24), kBlack);  // the dot
  EXPECT_EQ(printing.At(31, 31), kClear);  // the ring's square corner stays clear
  Canvas online = Decode(IconSet::Get()[IconState::kOnline].png);
  EXPECT_EQ(online.At(26, 17), kBlack);
  EXPECT_EQ(online.At(24, 24), kClear);  // right of the paper-out bar: only the badge's dot covers it
}

TEST(IconSetTest, BarsOfTheOnlineIcon) {
  const Canvas& online = IconSet::Get()[IconState::kOnline].pixels;
  struct Bar {
    int x0, y0, x1, y1;
  };
  // Paper in, body, paper out: inclusive columns and rows.
  for (Bar bar : {Bar{9, 4, 21, 11}, Bar{4, 14, 26, 20}, Bar{9, 23, 21, 26}}) {
    SCOPED_TRACE(testing::Message() << "bar at " << bar.x0 << "," << bar.y0);
    // Each bar is checked at its two corners and one pixel beyond each of them, which pins down
    // its truncated extent.
    EXPECT_EQ(online.At(bar.x0, bar.y0), kBlack);
    EXPECT_EQ(online.At(bar.x1, bar.y1), kBlack);
    EXPECT_EQ(online.At(bar.x0 - 1, bar.y0), kClear);
    EXPECT_EQ(online.At(bar.x1 + 1, bar.y1), kClear);
    EXPECT_EQ(online.At(bar.x0, bar.y0 - 1), kClear);
    EXPECT_EQ(online.At(bar.x1, bar.y1 + 1), kClear);
  }
}

TEST(IconSetTest, DrawTemplateMatchesTheSet) {
  // DrawTemplate uses the same drawing and encoding as the set, so decoding it must give back the
  // stored pixels byte for byte.
  EXPECT_EQ(Decode(DrawTemplate(kDimmedBlack, false)).RgbaBytes(),
            IconSet::Get()[IconState::kOffline].pixels.RgbaBytes());
  EXPECT_EQ(Decode(DrawTemplate(kBlack, true)).RgbaBytes(), IconSet::Get()[IconState::kPrinting].pixels.RgbaBytes());
}

TEST(AppIconTest, TheOnlineMarkInBlue) {
  Canvas app = Decode(AppIcon());
  const Canvas& online = IconSet::Get()[IconState::kOnline].pixels;
  int marked = 0;
  for (int y = 0; y < 32; ++y) {
    for (int x = 0; x < 32; ++x) {
      SCOPED_TRACE(testing::Message() << "pixel " << x << "," << y);
      bool mark = online.At(x, y) == kBlack;
      // The app icon has exactly the online mark's pixels, only recoloured; every other pixel must
      // stay clear.
      EXPECT_EQ(app.At(x, y), mark ? kAppIconBlue : kClear);
      marked += mark;
    }
  }
  EXPECT_GT(marked, 0);
}

TEST(IconSetTest, Argb32InNetworkOrder) {
  const Canvas& offline = IconSet::Get()[IconState::kOffline].pixels;
  std::vector<uint8_t> argb = Argb32(offline);
  ASSERT_EQ(argb.size(), 32u * 32u * 4u);
  // The body's top-left pixel is (4, 14), which starts at byte (14 × 32 + 4) × 4 = 1808. Its ARGB
  // bytes are 89, 0, 0, 0.
  size_t body = (14 * 32 + 4) * 4;  // first body pixel
  EXPECT_EQ(argb[body], 89);
  EXPECT_EQ(argb[body + 1], 0);
  EXPECT_EQ(argb[body + 2], 0);
  EXPECT_EQ(argb[body + 3], 0);
  Canvas colored;
  colored.Set(1, 0, {10, 20, 30, 40});
  std::vector<uint8_t> one = Argb32(colored);
  // Pixel (1, 0) occupies bytes 4 to 7, alpha first.
  EXPECT_THAT(std::vector<uint8_t>(one.begin() + 4, one.begin() + 8), testing::ElementsAre(40, 10, 20, 30));
}

TEST(IconSetTest, FirstUseFromManyThreadsSharesOneSet) {
  constexpr int kThreads = 8;
  std::array<const IconSet*, kThreads> seen{};
  std::vector<std::thread> threads;
  for (int i = 0; i < kThreads; ++i) {
    // All the threads race into the first Get, and each must receive the address of the one shared
    // set.
    threads.emplace_back([&seen, i] { seen[i] = &IconSet::Get(); });
  }
  for (auto& t : threads) t.join();
  for (const IconSet* s : seen) EXPECT_EQ(s, &IconSet::Get());
}

}  // namespace
}  // namespace qv::tray

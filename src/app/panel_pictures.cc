/*
 * Draws the panel icon's pictures without any image files. Each PanelState maps to a list of
 * shapes on a 32-unit plate, and every shape is a signed distance field. draw rasterises a list
 * with 4×4 supersampling into ARGB bytes; at each sample the last shape that covers it wins.
 * panelPixmaps draws all five states at four sizes on first use and hands out the cached vectors.
 */
#include "app/panel_pictures.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>

namespace app {

namespace {

// The pictures are laid out on a 32-unit square, as the SVGs are; each
// shape is a signed distance (negative inside) sampled 4×4 times a pixel.
struct Color {
  uint8_t r, g, b;
};
constexpr Color kPlate{0x23, 0x27, 0x2e};
constexpr Color kAmber{0xe8, 0xa3, 0x3d};
constexpr Color kPaper{0xf2, 0xef, 0xe8};
constexpr Color kRed{0xe5, 0x48, 0x4d};
constexpr Color kBlue{0x7c, 0xc4, 0xff};
constexpr Color kGreen{0x46, 0xc3, 0x7b};
constexpr Color kOrange{0xff, 0x8b, 0x3d};

struct Shape {
  enum Kind { kRoundRect, kCircle, kCapsule, kLowerArc } kind;
  // r always holds the radius or half width that is subtracted last, so every kind turns negative
  // inside.
  float a, b, c, d, r;  // rect: x0 y0 x1 y1 radius; circle: cx cy - - radius;
                        // capsule: ends and radius; arc: cx cy radius - half width
  Color color;

  float distance(float x, float y) const {
    switch (kind) {
      case kRoundRect: {
        float cx = (a + c) / 2, cy = (b + d) / 2;
        // q measures how far the point lies past the rectangle shrunk by r on each side. For the
        // plate (1..31, radius 7), the centre gives q = (−8, −8) and distance −15; point (0, 16)
        // gives q = (8, −8) and distance 1, just outside.
        float qx = std::abs(x - cx) - ((c - a) / 2 - r), qy = std::abs(y - cy) - ((d - b) / 2 - r);
        float out = std::hypot(std::max(qx, 0.f), std::max(qy, 0.f));
        return out + std::min(std::max(qx, qy), 0.f) - r;
      }
      case kCircle:
        return std::hypot(x - a, y - b) - r;
      case kCapsule: {
        float px = x - a, py = y - b, vx = c - a, vy = d - b;
        float len2 = vx * vx + vy * vy;
        // Projects the point onto the segment, clamped to its ends. A zero-length segment becomes
        // a circle around (a, b).
        float t = len2 > 0 ? std::clamp((px * vx + py * vy) / len2, 0.f, 1.f) : 0.f;
        return std::hypot(px - t * vx, py - t * vy) - r;
      }
      case kLowerArc: {
        // The lower half of a ring, with round ends.
        if (y >= b) return std::abs(std::hypot(x - a, y - b) - c) - r;
        // Above the centre only the two end caps at (a ± c, b) count.
        return std::min(std::hypot(x - (a - c), y - b), std::hypot(x - (a + c), y - b)) - r;
      }
    }
    // An unknown kind counts as outside.
    return 1;
  }
};

using Picture = std::vector<Shape>;

void addMicrophone(Picture& p, Color capsule) {
  // The capsule in the given colour is the only part that changes with the state; the arc, stem
  // and base are always kPaper.
  p.push_back({Shape::kCapsule, 16, 9, 16, 15, 4.5f, capsule});
  p.push_back({Shape::kLowerArc, 16, 15, 7.5f, 0, 1.1f, kPaper});
  p.push_back({Shape::kCapsule, 16, 22.6f, 16, 25.5f, 1.1f, kPaper});
  p.push_back({Shape::kCapsule, 12, 26, 20, 26, 1.1f, kPaper});
}

Picture pictureOf(PanelState state) {
  // Every picture starts with the dark plate, so later shapes are drawn over it.
  Picture p{{Shape::kRoundRect, 1, 1, 31, 31, 7, kPlate}};
  switch (state) {
    case PanelState::kReady:
      addMicrophone(p, kAmber);
      break;
    case PanelState::kDictation:
      addMicrophone(p, kGreen);
      break;
    case PanelState::kRecording:
      p.push_back({Shape::kCircle, 16, 16, 0, 0, 8, kRed});
      break;
    case PanelState::kProcessing:
      p.push_back({Shape::kCapsule, 9, 11, 23, 11, 1.6f, kBlue});
      p.push_back({Shape::kCapsule, 9, 16, 20, 16, 1.6f, kBlue});
      p.push_back({Shape::kCapsule, 9, 21, 22, 21, 1.6f, kBlue});
      break;
    case PanelState::kFault:
      p.push_back({Shape::kCircle, 16, 16, 0, 0, 9, kOrange});
      // The bar and dot come after the orange disc and take the plate's colour, so they cut
      // through it.
      p.push_back({Shape::kCapsule, 16, 10.5f, 16, 17, 1.7f, kPlate});
      p.push_back({Shape::kCircle, 16, 21.8f, 0, 0, 1.8f, kPlate});
      break;
  }
  return p;
}

platform::Pixmap draw(const Picture& picture, int size) {
  constexpr int kSamples = 4;
  platform::Pixmap out{size, size, std::vector<uint8_t>(size_t(size) * size * 4)};
  // Maps pixels to the 32-unit layout: at size 16 a unit is 2, and pixel 0's first sample sits at
  // x = 0.25.
  const float unit = 32.f / size;
  for (int py = 0; py < size; ++py) {
    for (int px = 0; px < size; ++px) {
      // Straight-alpha "over", shape by shape, averaged over the samples.
      float acc[4] = {0, 0, 0, 0};  // premultiplied r, g, b and alpha
      for (int sy = 0; sy < kSamples; ++sy) {
        for (int sx = 0; sx < kSamples; ++sx) {
          float x = (px + (sx + 0.5f) / kSamples) * unit, y = (py + (sy + 0.5f) / kSamples) * unit;
          float r = 0, g = 0, b = 0, a = 0;
          for (const Shape& s : picture) {
            // Shapes are never blended within a sample; the last covering shape sets the colour
            // with full alpha.
            if (s.distance(x, y) > 0) continue;
            r = s.color.r;
            g = s.color.g;
            b = s.color.b;
            a = 1;
          }
          acc[0] += r * a;
          acc[1] += g * a;
          acc[2] += b * a;
          acc[3] += a;
        }
      }
      uint8_t* o = &out.argb[(size_t(py) * size + px) * 4];
      const float n = kSamples * kSamples;
      // Alpha is the covered fraction: 8 of 16 samples give 0.5, stored as 128.
      float alpha = acc[3] / n;
      o[0] = static_cast<uint8_t>(std::lround(alpha * 255));
      for (int i = 0; i < 3; ++i) {
        // Dividing by the covered count gives the mean colour of the covered samples only, so
        // edges keep full colour and fade through alpha. Uncovered pixels are stored as zero.
        o[1 + i] = alpha > 0 ? static_cast<uint8_t>(std::lround(acc[i] / acc[3])) : 0;
      }
    }
  }
  return out;
}

}  // namespace

std::string panelIconName(PanelState state) {
  switch (state) {
    case PanelState::kRecording:
      return "rechevik-recording";
    case PanelState::kProcessing:
      return "rechevik-processing";
    case PanelState::kDictation:
      return "rechevik-dictation";
    case PanelState::kFault:
      return "rechevik-fault";
    case PanelState::kReady:
      // kReady falls out of the switch to the default name below.
      break;
  }
  return "rechevik-ready";
}

const std::vector<platform::Pixmap>& panelPixmaps(PanelState state) {
  // The lambda runs once, on first call; a function-local static's initialisation is thread-safe,
  // so any thread may call.
  static const auto drawn = [] {
    std::array<std::vector<platform::Pixmap>, 5> all;
    // Casting 0..4 relies on PanelState's enumerators being 0..4 in declaration order.
    for (int s = 0; s < 5; ++s) {
      for (int size : {16, 22, 32, 48}) all[s].push_back(draw(pictureOf(static_cast<PanelState>(s)), size));
    }
    return all;
  }();
  return drawn[static_cast<int>(state)];
}

}  // namespace app

// Draws the tray's three shield images and the application icons and writes
// them as PNG files into the directory named on the command line.
//
// The pictures are computed, not drawn by hand, so they stay reproducible and
// exactly three-coloured: every pixel is decided by a point-in-shape test at
// its centre, without anti-aliasing. Run at build time; the program embeds the
// output.
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>

#include "client/shell/gobject_ptr.h"

namespace {

struct Rgba {
  guint8 r, g, b, a;
};

constexpr Rgba kTransparent{0, 0, 0, 0};
constexpr Rgba kWhite{0xFF, 0xFF, 0xFF, 0xFF};
constexpr Rgba kGrey{0x78, 0x80, 0x8C, 0xFF};
constexpr Rgba kGreen{0x2E, 0xA0, 0x50, 0xFF};
constexpr Rgba kAmber{0xF2, 0xB0, 0x2C, 0xFF};

// The shape lives in a 128 × 128 design space, symmetric about x = 64.
constexpr double kCentre = 64;
constexpr double kTop = 10;        // apex
constexpr double kShoulder = 34;   // the straight sides start here...
constexpr double kWaist = 74;      // ...and end here
constexpr double kBottom = 118;    // lower point
constexpr double kHalfWidth = 48;  // sides at x = 16 and x = 112

// Half the shield's width at height y, or a negative value outside it.
double shield_half_width(double y) {
  if (y < kTop || y > kBottom) return -1;
  if (y < kShoulder) return kHalfWidth * (y - kTop) / (kShoulder - kTop);
  if (y <= kWaist) return kHalfWidth;
  // A parabola that leaves the side without a kink and meets the other half
  // in a point.
  const double t = (y - kWaist) / (kBottom - kWaist);
  return kHalfWidth * (1 - t * t);
}

bool in_keyhole(double x, double y) {
  const double dx = x - kCentre;
  if (dx * dx + (y - 60) * (y - 60) <= 16.0 * 16.0) return true;  // the disc
  if (y < 72 || y > 106) return false;
  const double half = 11 + 2 * (y - 72) / (106 - 72);  // 22 wide at the top, 26 at the bottom
  return std::fabs(dx) <= half;
}

Rgba pixel_at(double x, double y, Rgba fill) {
  const double half = shield_half_width(y);
  if (half < 0 || std::fabs(x - kCentre) > half) return kTransparent;
  return in_keyhole(x, y) ? kWhite : fill;
}

// `size` pixels square; the design space is scaled to fit.
bool write_shield(const std::filesystem::path& file, int size, Rgba fill) {
  corvex::GObjectPtr<GdkPixbuf> image(gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, size, size));
  if (!image) return false;
  const int stride = gdk_pixbuf_get_rowstride(image.get());
  guint8* pixels = gdk_pixbuf_get_pixels(image.get());
  const double scale = 128.0 / size;
  for (int row = 0; row < size; ++row) {
    for (int col = 0; col < size; ++col) {
      const Rgba c = pixel_at((col + 0.5) * scale, (row + 0.5) * scale, fill);
      guint8* p = pixels + row * stride + col * 4;
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
  GError* raw = nullptr;
  if (!gdk_pixbuf_save(image.get(), file.c_str(), "png", &raw, nullptr)) {
    corvex::GErrorPtr error(raw);
    std::fprintf(stderr, "%s: %s\n", file.c_str(), error->message);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s OUTPUT_DIR\n", argv[0]);
    return 2;
  }
  try {
    const std::filesystem::path out = argv[1];
    std::filesystem::create_directories(out / "icons");
    const bool ok = write_shield(out / "tray-disconnected.png", 128, kGrey) &&
                    write_shield(out / "tray-connected.png", 128, kGreen) &&
                    write_shield(out / "tray-working.png", 128, kAmber) &&
                    write_shield(out / "icons" / "128x128.png", 128, kGreen) &&
                    write_shield(out / "icons" / "128x128@2x.png", 256, kGreen);
    return ok ? 0 : 1;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}

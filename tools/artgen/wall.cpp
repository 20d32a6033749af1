// The wall tile: rough sandstone blocks in staggered courses, lit from the
// top left. Everything is computed on a 128-periodic grid so the tile repeats
// without a seam in both directions.
#include "art.h"

#include <algorithm>
#include <cmath>

namespace artgen {
namespace {

constexpr int kSize = 128;
constexpr int kCourses = 4;                   // rows of blocks in the tile
constexpr int kCourseHeight = kSize / kCourses;
constexpr float kMortarHalf = 1.6f;           // half the joint width, pixels
constexpr float kBevel = 4.5f;                // width of a block's rounded edge

uint32_t hash(uint32_t x, uint32_t y, uint32_t seed) {
  uint32_t h = x * 0x8da6b343u ^ y * 0xd8163841u ^ seed * 0xcb1ab31fu;
  h ^= h >> 15;
  h *= 0x2c1b3c6du;
  h ^= h >> 12;
  h *= 0x297a2d39u;
  h ^= h >> 15;
  return h;
}

float unit(uint32_t h) { return float(h >> 8) / float(1u << 24); }

int wrap(int v, int n) { return ((v % n) + n) % n; }

// Smooth value noise with a lattice of cellPx pixels; periodic over the tile.
float valueNoise(float x, float y, int cellPx, uint32_t seed) {
  const int cells = kSize / cellPx;
  float fx = x / float(cellPx), fy = y / float(cellPx);
  int ix = int(std::floor(fx)), iy = int(std::floor(fy));
  float u = fx - float(ix), v = fy - float(iy);
  u = u * u * (3 - 2 * u);
  v = v * v * (3 - 2 * v);
  auto at = [&](int cx, int cy) { return unit(hash(uint32_t(wrap(cx, cells)), uint32_t(wrap(cy, cells)), seed)); };
  float a = at(ix, iy), b = at(ix + 1, iy), c = at(ix, iy + 1), d = at(ix + 1, iy + 1);
  return (a + (b - a) * u) + ((c + (d - c) * u) - (a + (b - a) * u)) * v;
}

// Fractal sum of octaves from cellPx down to 2 pixels, about 0..1.
float fbm(float x, float y, int cellPx, uint32_t seed) {
  float sum = 0, weight = 0, amp = 1;
  for (int cell = cellPx; cell >= 2; cell /= 2, amp *= 0.55f) {
    sum += amp * valueNoise(x, y, cell, seed + uint32_t(cell));
    weight += amp;
  }
  return sum / weight;
}

float smoothstep(float a, float b, float x) {
  float t = std::clamp((x - a) / (b - a), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

// Block layout: each course is split at a few fixed joints.
struct Course {
  int joints[4];  // x of each vertical joint, ascending, in 0..127
  int count;
};
constexpr Course kLayout[kCourses] = {
    {{0, 52, 92}, 3},
    {{26, 70, 108}, 3},
    {{10, 44, 84}, 3},
    {{30, 64, 116}, 3},
};

struct BlockHit {
  float edge;   // distance to the nearest joint centre line, minus the joint half-width
  int block;    // unique id of the block the pixel belongs to
};

BlockHit blockAt(float x, float y) {
  int course = std::clamp(int(y) / kCourseHeight, 0, kCourses - 1);
  const Course& c = kLayout[course];
  float top = float(course * kCourseHeight), bottom = top + kCourseHeight;
  float dy = std::min(y - top, bottom - y);
  int left = c.count - 1;
  for (int j = 0; j < c.count; ++j)
    if (x >= float(c.joints[j])) left = j;
  float jl = float(c.joints[left]);
  float jr = left + 1 < c.count ? float(c.joints[left + 1]) : float(c.joints[0] + kSize);
  if (x < float(c.joints[0])) jl -= kSize, jr = float(c.joints[0]);
  float dx = std::min(x - jl, jr - x);
  return {std::min(dx, dy) - kMortarHalf, course * 8 + left};
}

// Depth (0 or negative) of the round pits weathered into the stone.
float pitDepth(float x, float y) {
  constexpr int kPits = 30;
  float depth = 0;
  for (uint32_t i = 0; i < kPits; ++i) {
    float cx = unit(hash(i, 1, 61)) * kSize, cy = unit(hash(i, 2, 61)) * kSize;
    float radius = 1.1f + 1.9f * unit(hash(i, 3, 61));
    float dx = std::fabs(x - cx), dy = std::fabs(y - cy);
    dx = std::min(dx, kSize - dx), dy = std::min(dy, kSize - dy);
    float d2 = (dx * dx + dy * dy) / (radius * radius);
    if (d2 < 1) depth = std::min(depth, -0.8f * (1 - d2));
  }
  return depth;
}

}  // namespace

Image makeWallTile() {
  Field height(kSize, kSize), albedo(kSize, kSize);
  std::vector<uint8_t> isMortar(size_t(kSize) * kSize);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      float px = float(x) + 0.5f, py = float(y) + 0.5f;
      BlockHit hit = blockAt(px, py);
      // Ragged, chipped edges: the joint wanders with coarse noise.
      float ragged = hit.edge + (fbm(px, py, 16, 11) - 0.5f) * 5.0f;
      float grain = fbm(px, py, 32, 23);
      float fine = valueNoise(px, py, 2, 37);
      uint32_t b = uint32_t(hit.block);
      if (ragged < 0) {
        isMortar[size_t(y) * kSize + size_t(x)] = 1;
        height.at(x, y) = -0.2f + 0.25f * fbm(px, py, 8, 41);
        albedo.at(x, y) = 0.55f + 0.35f * fine;
      } else {
        // Each block: its own tone, a gently domed face, pitted grain.
        float tone = 0.68f + 0.34f * unit(hash(b, 0, 7));
        float bevel = smoothstep(0.0f, kBevel, ragged);
        float relief = fbm(px, py, 8, 71);
        height.at(x, y) = 2.6f * bevel + 1.1f * grain + 0.7f * relief + pitDepth(px, py);
        albedo.at(x, y) = tone * (0.74f + 0.34f * grain + 0.12f * fine);
      }
    }
  }

  // Light from the upper left and a little in front; cast shadows by marching
  // toward the light over the periodic height field.
  const float lx = -0.55f, ly = -0.62f, lz = 0.56f;
  Image tile(kSize, kSize, kStoneFirst);
  for (int y = 0; y < kSize; ++y) {
    for (int x = 0; x < kSize; ++x) {
      auto h = [&](int sx, int sy) { return height.at(wrap(sx, kSize), wrap(sy, kSize)); };
      float gx = (h(x + 1, y) - h(x - 1, y)) * 0.5f * 2.2f;
      float gy = (h(x, y + 1) - h(x, y - 1)) * 0.5f * 2.2f;
      float nx = -gx, ny = -gy, nz = 1.0f;
      float len = std::sqrt(nx * nx + ny * ny + nz * nz);
      float diffuse = std::max(0.0f, (nx * lx + ny * ly + nz * lz) / len);

      float here = height.at(x, y);
      float shadow = 1.0f;
      for (int t = 1; t <= 10; ++t) {
        float rise = h(x - t, y - t) - here;
        if (rise > 0.45f * float(t)) {
          shadow = 0.45f;
          break;
        }
      }
      bool mortar = isMortar[size_t(y) * kSize + size_t(x)] != 0;
      // Joints are recessed: darker the deeper, as little light reaches them.
      float occlusion = mortar ? 0.55f : 1.0f;
      float light = (0.2f + 0.9f * diffuse * shadow) * occlusion * albedo.at(x, y);
      light = std::clamp(light, 0.0f, 1.0f);
      int first = mortar ? kMortarFirst : kStoneFirst;
      int last = mortar ? kMortarLast : kStoneLast;
      tile.at(x, y) = uint8_t(first + int(std::lround(light * float(last - first))));
    }
  }
  return tile;
}

}  // namespace artgen

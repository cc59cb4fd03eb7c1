// What the first frame of a GIF needs beyond its pixels: the logical screen it is drawn on, the
// background colour of that screen, and where on it the frame sits. Read from the raw bytes.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

#include "base/error.h"

namespace rer_over::pkg::imageutil {

struct gifScreen {
  int Width = 0;
  int Height = 0;
  uint8_t Packed = 0;
  uint8_t BackgroundIndex = 0;
  // Three bytes an entry; empty when the file has no global table or is too short for it.
  std::string_view GlobalColorTable;
};

struct RGBA {
  uint8_t R = 0, G = 0, B = 0, A = 0;
  friend bool operator==(const RGBA&, const RGBA&) = default;
};

struct gifFrameBounds {
  int Left = 0, Top = 0, Width = 0, Height = 0;
  friend bool operator==(const gifFrameBounds&, const gifFrameBounds&) = default;
};

// gifLogicalScreen reads the logical-screen descriptor; none when the data is not a GIF header.
std::optional<gifScreen> gifLogicalScreen(std::string_view data);

// gifBackgroundColor is the colour the canvas starts with, or none for a transparent canvas.
std::optional<RGBA> gifBackgroundColor(const gifScreen& screen);

// gifFirstFrameBounds finds the first image descriptor, skipping extension blocks.
base::Result<gifFrameBounds> gifFirstFrameBounds(std::string_view data);

}  // namespace rer_over::pkg::imageutil

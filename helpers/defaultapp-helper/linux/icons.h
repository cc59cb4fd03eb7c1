// Application icons on Linux: the icon a desktop entry names, found as a PNG file under the icon
// theme folders (the fallback theme every theme inherits) or the pixmaps folders, and drawn into
// 64 x 64 pixels.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace helpers::defaultapp_helper::linux {

// IconDirs are the folders searched, in order: each one holding themes ("<dir>/hicolor/48x48/
// apps/name.png"), then the pixmaps folders ("<dir>/name.png").
struct IconDirs {
  std::vector<std::string> themes;
  std::vector<std::string> pixmaps;
};

// SystemIconDirs are the folders of the user's and the system's data folders.
IconDirs SystemIconDirs();

// FindIcon is the file of a desktop entry's icon: an absolute path as it stands, else the theme
// file of the name whose size is nearest at or above 64 pixels (the largest when all are smaller),
// else a pixmap. None for a name that is not a plain file name, or that nothing matches.
std::optional<std::string> FindIcon(std::string_view icon, const IconDirs& dirs);

// RenderPngBase64 draws the image file into 64 x 64 pixels and gives the PNG as Base64 (standard
// alphabet, padded, one line); none when the file is no regular file or no image.
std::optional<std::string> RenderPngBase64(const std::string& imagePath);

}  // namespace helpers::defaultapp_helper::linux

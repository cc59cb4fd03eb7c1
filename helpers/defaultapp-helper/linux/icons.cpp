#include "helpers/defaultapp-helper/linux/icons.h"

#include <glib.h>

#include <QBuffer>
#include <QByteArray>
#include <QImage>
#include <QString>

#include "base/fs.h"
#include "base/strings.h"

namespace helpers::defaultapp_helper::linux {

namespace {

constexpr int kIconPixels = 64;

// themeSize is the pixel size of a theme folder named "48x48"; none for other folders (scaled
// "48x48@2" ones and "scalable" included).
std::optional<int> themeSize(std::string_view name) {
  const size_t x = name.find('x');
  if (x == std::string_view::npos || name.substr(0, x) != name.substr(x + 1)) return std::nullopt;
  auto n = base::ParseInt(name.substr(0, x), 32);
  if (!n || *n <= 0) return std::nullopt;
  return static_cast<int>(*n);
}

// better tells whether an icon of size a is to be preferred over one of size b.
bool better(int a, int b) {
  const bool aFits = a >= kIconPixels, bFits = b >= kIconPixels;
  if (aFits != bFits) return aFits;
  return aFits ? a < b : a > b;
}

bool isRegularFile(const std::string& path) {
  auto info = base::fs::Stat(path);
  return info && info->IsRegular();
}

}  // namespace

IconDirs SystemIconDirs() {
  IconDirs dirs;
  const std::string userData = g_get_user_data_dir();
  dirs.themes.push_back(base::fs::Join({userData, "icons"}));
  if (const char* home = g_get_home_dir()) dirs.themes.push_back(base::fs::Join({home, ".icons"}));
  for (const char* const* d = g_get_system_data_dirs(); d && *d; ++d) {
    dirs.themes.push_back(base::fs::Join({*d, "icons"}));
  }
  dirs.pixmaps.push_back(base::fs::Join({userData, "pixmaps"}));
  for (const char* const* d = g_get_system_data_dirs(); d && *d; ++d) {
    dirs.pixmaps.push_back(base::fs::Join({*d, "pixmaps"}));
  }
  return dirs;
}

std::optional<std::string> FindIcon(std::string_view icon, const IconDirs& dirs) {
  if (icon.empty()) return std::nullopt;
  if (icon.front() == '/') return std::string(icon);
  // A name, written with or without its file extension; a path that is not absolute names nothing.
  std::string name(icon);
  for (std::string_view ext : {".png", ".xpm", ".svg", ".svgz"}) {
    if (name.ends_with(ext)) name.resize(name.size() - ext.size());
  }
  if (name.empty() || name.find('/') != std::string::npos || name == "." || name == "..") return std::nullopt;
  const std::string file = name + ".png";
  std::optional<std::string> best;
  int bestSize = 0;
  for (const std::string& base : dirs.themes) {
    auto sizes = base::fs::ReadDir(base::fs::Join({base, "hicolor"}));
    if (!sizes) continue;
    for (const auto& entry : *sizes) {
      auto size = themeSize(entry.name);
      if (!size || (best && !better(*size, bestSize))) continue;
      const std::string path = base::fs::Join({base, "hicolor", entry.name, "apps", file});
      if (!isRegularFile(path)) continue;
      best = path;
      bestSize = *size;
    }
  }
  if (best) return best;
  for (const std::string& dir : dirs.pixmaps) {
    const std::string path = base::fs::Join({dir, file});
    if (isRegularFile(path)) return path;
  }
  return std::nullopt;
}

std::optional<std::string> RenderPngBase64(const std::string& imagePath) {
  // Only a regular file: opening a pipe or a device an entry names could block for ever.
  if (!isRegularFile(imagePath)) return std::nullopt;
  QImage image;
  if (!image.load(QString::fromStdString(imagePath)) || image.isNull()) return std::nullopt;
  const QImage icon = image.scaled(kIconPixels, kIconPixels, Qt::IgnoreAspectRatio, Qt::SmoothTransformation)
                          .convertToFormat(QImage::Format_ARGB32);
  QByteArray png;
  QBuffer buffer(&png);
  if (!buffer.open(QIODevice::WriteOnly) || !icon.save(&buffer, "PNG") || png.isEmpty()) return std::nullopt;
  return png.toBase64().toStdString();
}

}  // namespace helpers::defaultapp_helper::linux

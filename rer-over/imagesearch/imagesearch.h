// The sizes and aspect ratios an image search may ask for, in the order the search tool lists
// them, and the records of a search's filter and results.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace rer_over::imagesearch {

// Size and Ratio are the texts the search service understands.
struct Size {
  std::string Value;
  // Valid: one of SizeValues.
  bool Valid() const;
};
struct Ratio {
  std::string Value;
  // Valid: one of RatioValues.
  bool Valid() const;
};

const std::vector<std::string>& SizeValues();   // "小图", "中图", "大图", "超大图"
const std::vector<std::string>& RatioValues();  // "细长竖图", "竖图", "方图", "横图", "细长横图"

struct Filter {
  int Count = 0;
  imagesearch::Size Size;
  imagesearch::Ratio Ratio;
  int MinWidth = 0, MinHeight = 0, MaxWidth = 0, MaxHeight = 0;
  std::vector<std::string> Shapes;
};

struct Image {
  std::string ImageURL, URL, Title, SiteName, PublishTime;
  int Width = 0, Height = 0;
  std::string Watermark, BlurDes;
};

struct Result {
  std::vector<std::shared_ptr<Image>> Images;
  std::string Model, Provider;
};

}  // namespace rer_over::imagesearch

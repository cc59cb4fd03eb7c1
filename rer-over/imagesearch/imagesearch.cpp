#include "rer-over/imagesearch/imagesearch.h"

#include <algorithm>

namespace rer_over::imagesearch {

const std::vector<std::string>& SizeValues() {
  static const std::vector<std::string> v{"小图", "中图", "大图", "超大图"};
  return v;
}

const std::vector<std::string>& RatioValues() {
  static const std::vector<std::string> v{"细长竖图", "竖图", "方图", "横图", "细长横图"};
  return v;
}

bool Size::Valid() const { return std::ranges::find(SizeValues(), Value) != SizeValues().end(); }
bool Ratio::Valid() const { return std::ranges::find(RatioValues(), Value) != RatioValues().end(); }

}  // namespace rer_over::imagesearch

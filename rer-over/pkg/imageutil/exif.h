// Reading the EXIF orientation of a JPEG straight from its bytes. Decoders are asked not to
// rotate on their own, so the orientation is undone exactly once and reported.
#pragma once

#include <string_view>

namespace rer_over::pkg::imageutil {

// jpegOrientationValue returns the orientation (1 to 8) of the first EXIF block of a JPEG that
// holds one, or 0 when there is none or the data is malformed.
int jpegOrientationValue(std::string_view data);

// tiffOrientationValue returns the orientation tag (1 to 8) of the first directory of a TIFF
// structure (the payload of an EXIF block after its "Exif\0\0" prefix), or 0.
int tiffOrientationValue(std::string_view tiff);

}  // namespace rer_over::pkg::imageutil

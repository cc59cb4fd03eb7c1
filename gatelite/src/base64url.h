// Base64url as this library writes it: the standard alphabet with its "=" padding kept, then "+"
// as "-" and "/" as "_". The account library's base64url drops the padding: the two do not read
// each other's texts.
#pragma once

#include "gatelite/src/std_types.h"

namespace gatelite {

// toBase64Url encodes bytes; no bytes give the empty text.
StdString toBase64Url(const StdByteArray& bytes);
// fromBase64Url decodes leniently: characters outside the alphabet are skipped, missing padding
// is accepted, and a lone trailing character (six bits, no whole byte) is dropped.
StdByteArray fromBase64Url(const StdString& text);

}  // namespace gatelite

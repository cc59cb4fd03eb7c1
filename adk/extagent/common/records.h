// The JSON records of this package are declared with the record codec of base
// (base/json_record.h): each lists its members once, with Fields; decode errors name them
// "common.X".
#pragma once

#include <string_view>

#include "base/json_record.h"

namespace adk::extagent::common {

constexpr std::string_view JSONRecordPackage(const void*) { return "common"; }
using base::record::JSONList;
using base::record::OmitEmpty;
using base::record::Raw;

}  // namespace adk::extagent::common

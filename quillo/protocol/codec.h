// The wire records use the record codec of base (base/json_record.h): a record lists its fields
// once, in key order, with a template `Fields(self, visitor)`, and the codec reads and writes it.
// This header names the codec's parts in this package, and states that the package's records are
// named "protocol.X" in decode errors.
#pragma once

#include "base/json_record.h"

namespace quillo::protocol {

// Decode errors name the records of this package "protocol.<kRecordName>".
constexpr std::string_view JSONRecordPackage(const void*) { return "protocol"; }

using base::record::AnyObject;
using base::record::AnyValue;
using base::record::Decode;
using base::record::DecodeOptions;
using base::record::Discard;
using base::record::Discarded;
using base::record::Marshal;
using base::record::OmitEmpty;
using base::record::Raw;
using base::record::RawJSON;
using base::record::RecordTraits;
using base::record::Unmarshal;
using base::record::UnmarshalMembers;
using base::record::UnmarshalValue;

namespace codec = ::base::record;

}  // namespace quillo::protocol

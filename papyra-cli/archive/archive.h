// Release archives read entry by entry: gzip-compressed tar and zip, through libarchive (opened on
// first use, so that only an upgrade loads it and the compression libraries behind it).
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "base/io.h"

namespace papyra_cli::archive {

enum class Format { TarGz, Zip };

enum class Kind {
  Regular,    // a file with data
  Directory,  // a folder
  Other,      // a symbolic or hard link, a device, a fifo, ...: never made
};

struct Entry {
  std::string Name;  // as stored
  Kind Type = Kind::Other;
  uint32_t Mode = 0;  // the stored permission and special bits (07777)
};

// Walk calls each for every entry in the archive's order; data reads the entry's bytes (a regular
// file's). An error of each, or of reading the archive, ends the walk with that error.
base::Error Walk(const std::string& path, Format format,
                 const std::function<base::Error(const Entry& entry, base::Reader& data)>& each);

}  // namespace papyra_cli::archive

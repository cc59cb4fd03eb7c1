// The property-list helpers of the macOS key stores: one dictionary of strings a file.
#pragma once

#include <map>
#include <string>

#include "gatelite/src/std_types.h"

namespace gatelite {

// writePlist replaces the file at path by a property list of the map (written aside, then put in
// place); false (and a warning) on an empty path or a failed write.
bool writePlist(const StdString& path, const std::map<StdString, StdString>& map);
// readPlist is the dictionary of the file at path; empty when the path is empty or the file is
// missing, empty or unreadable.
std::map<StdString, StdString> readPlist(const StdString& path);
// homePlistPath is home folder + "/" + folder + "/" + file, the folder (with its missing parents)
// and an empty file made when missing; "" when that fails.
StdString homePlistPath(const std::string& folder, const std::string& file);

}  // namespace gatelite

// What a record of this package's JSON forms declares with its member list (Fields): the Omit flag
// and the list that tells null from []. The codec that reads and writes such records is
// record_json.h, for .cpp files only.
#pragma once

#include <vector>

namespace adk::extagent::common {

// Omit leaves a member out when it is empty (false, 0, "", absent, no element).
inline constexpr int Omit = 1;

// JSONList is a list that tells an absent list (written null) from an empty one (written []), as
// the client's encoder does: a list decoded from [] is written back as [], a list nobody set as
// null. Members that are left out when empty need no such list.
template <class T>
struct JSONList : std::vector<T> {
  using std::vector<T>::vector;
  // Present writes an empty list as [] instead of null; decoding sets it for [].
  bool Present = false;
};

}  // namespace adk::extagent::common

// The one compile of the standard library instances that base/std_instances.h declares.
#include "base/std_instances.h"

template class std::basic_string<char>;
template class std::basic_string_view<char>;

// The one compile of the standard library instances that base/std_instances.h declares.
#include "base/std_instances.h"

template class std::basic_string<char>;
template class std::basic_string_view<char>;
template class std::vector<std::string>;
template class std::map<std::string, std::string>;
template class std::expected<std::string, base::Error>;

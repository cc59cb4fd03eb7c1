#include "base/thread_name.h"

#include <pthread.h>

namespace base {

void SetThreadName(std::string_view role) {
  char name[16] = {};
  role.copy(name, sizeof name - 1);
  (void)::pthread_setname_np(::pthread_self(), name);
}

}  // namespace base

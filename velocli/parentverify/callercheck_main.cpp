// velocli_callercheck: a test program that runs the caller check first, as velocli's entry does,
// and prints "accepted" when the check returns.
#include <cstdio>

#include "velocli/parentverify/parentverify.h"

int main() {
  velocli::parentverify::verify_parent_or_exit();
  std::puts("accepted");
  return 0;
}

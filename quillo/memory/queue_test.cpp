#include "quillo/memory/store_testing.h"

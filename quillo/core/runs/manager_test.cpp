#include "quillo/core/runs/manager.h"

#include <gtest/gtest.h>

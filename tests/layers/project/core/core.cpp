#include "core/core.h"

int core_value() { return 1; }

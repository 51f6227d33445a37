#include "wire.h"

#include "../../core/core.h"
#include <api/server/wire.h>

int wire_value() { return core_value() + 2; }

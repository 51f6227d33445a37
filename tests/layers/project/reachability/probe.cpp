// Every legitimate way of reaching a folder that reachability's line names.
#include "reachability/probe.h"

#include <vector>

#include "core/core.h"
#include <clients/client.h>
#include "../core/core.h"
#  include<core/core.h>
#include "probe.h"

int probe_value() { return static_cast<int>(std::vector<int>{core_value(), client_value()}.size()); }

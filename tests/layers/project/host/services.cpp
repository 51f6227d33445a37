#include "host/services.h"

#include "api/routes.h"
#include "reachability/probe.h"

int services_value() { return routes_value() + probe_value(); }

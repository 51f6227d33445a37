#include "api/routes.h"

#include "server/wire.h"

int routes_value() { return wire_value() + 1; }

#include "clients/client.h"

#include "core/core.h"

int client_value() { return core_value() + 1; }

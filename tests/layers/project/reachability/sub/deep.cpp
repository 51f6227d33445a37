#include "../../clients/client.h"
#include "../probe.h"

int deep_value() { return probe_value() + client_value(); }

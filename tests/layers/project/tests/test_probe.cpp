#include "reachability/probe.h"

int main() { return probe_value() == 2 ? 0 : 1; }

#pragma once
int probe_value();

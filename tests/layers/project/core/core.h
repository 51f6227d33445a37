#pragma once
int core_value();

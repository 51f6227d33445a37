#pragma once
int routes_value();

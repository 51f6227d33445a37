#pragma once
int wire_value();

#pragma once
int services_value();

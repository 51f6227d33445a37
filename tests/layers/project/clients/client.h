#pragma once
int client_value();

// The one-line JSON form that the phone app and the hosted database read: ", " between
// members, ": " between a key and its value, keys in the order they were inserted, every
// character outside ASCII as a lowercase \u escape (surrogate pairs beyond U+FFFF).
#pragma once

#include <string>

#include "core/config.h"

namespace pagora {

std::string json_ascii_spaced(const Json& value);

}  // namespace pagora

#include "core/json_text.h"

namespace pagora {

std::string json_ascii_spaced(const Json& value) {
    if (value.is_object()) {
        std::string out = "{";
        bool first = true;
        for (auto& [k, v] : value.items()) {
            if (!first) out += ", ";
            first = false;
            out += Json(k).dump(-1, ' ', true, Json::error_handler_t::replace);
            out += ": ";
            out += json_ascii_spaced(v);
        }
        return out + "}";
    }
    if (value.is_array()) {
        std::string out = "[";
        bool first = true;
        for (auto& v : value) {
            if (!first) out += ", ";
            first = false;
            out += json_ascii_spaced(v);
        }
        return out + "]";
    }
    return value.dump(-1, ' ', true, Json::error_handler_t::replace);
}

}  // namespace pagora

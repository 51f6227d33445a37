// Random identifiers: device tokens, room ids, nonces.
// A leading underscore on a name here marks a name fixed by the product's documents, not a
// private one.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace pagora {

// URL-safe Base64 (RFC 4648 section 5) without "=" padding.
std::string urlsafe_b64encode(std::string_view bytes);

// `nbytes` bytes from the operating system's secure random source, URL-safe Base64
// encoded without padding. Throws std::runtime_error when the source fails.
std::string random_urlsafe(std::size_t nbytes);

// A device token: 32 random bytes, 43 characters.
std::string _new_token();

// A room identifier: 24 random bytes, 32 characters.
std::string _new_room_id();

// Whether every character of `s` is of the URL-safe Base64 alphabet (and s is not empty).
bool is_urlsafe_b64(std::string_view s);

}  // namespace pagora

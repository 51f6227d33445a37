// Background threads. A thread's body never ends the process: whatever it throws is caught
// at the thread's edge and logged.
#pragma once

#include <exception>
#include <functional>
#include <string>

namespace pagora {

// "type: message" of an exception, the type's name demangled.
std::string describe(const std::exception& e);

// Starts a detached thread running `body`. A failure that escapes `body` is logged as
// "[ERROR] <what>: <type>: <message>"; with an empty `what` it ends the thread without a
// line (workers whose failures their own flags and lines already cover). Throws
// std::system_error when no thread can be made.
void start_background(std::string what, std::function<void()> body);

}  // namespace pagora

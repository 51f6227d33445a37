#include "core/background.h"

#include <cstdlib>
#include <cxxabi.h>
#include <thread>
#include <typeinfo>

#include "core/log_queue.h"
#include "core/text.h"

namespace pagora {

std::string describe(const std::exception& e) {
    int status = 0;
    char* name = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    std::string type = (status == 0 && name) ? name : typeid(e).name();
    std::free(name);
    return type + ": " + to_valid_utf8(e.what());
}

void start_background(std::string what, std::function<void()> body) {
    std::thread([what = std::move(what), body = std::move(body)] {
        try {
            body();
        } catch (const std::exception& e) {
            if (!what.empty()) _log_queue.put("[ERROR] " + what + ": " + describe(e));
        } catch (...) {
            if (!what.empty()) _log_queue.put("[ERROR] " + what + ": 不明なエラー");
        }
    }).detach();
}

}  // namespace pagora

/*
 * Keeps one current check per thread: each RunCheck installs its own and restores the previous one
 * when destroyed, so nested guards must end in reverse order.
 */
#include "reachability/run_check.h"

#include <utility>

namespace pagora::reachability {

namespace {
thread_local const std::function<bool()>* current_check = nullptr;
}  // namespace

RunCheck::RunCheck(std::function<bool()> wanted) : wanted_(std::move(wanted)), previous_(current_check) {
    current_check = &wanted_;
}

RunCheck::~RunCheck() { current_check = previous_; }

bool router_work_wanted() {
    const std::function<bool()>* check = current_check;
    // Calling an empty std::function would throw, so it counts as no check.
    if (!check || !*check) return true;
    try {
        return (*check)();
    } catch (...) {
        return false;
    }
}

}  // namespace pagora::reachability

/*
 * Turns the exception that ended a task into one entry of the log queue, escaped so that its text
 * cannot break the log line.
 */
#include "remote/event_loop.h"

#include "core/log_queue.h"
#include "core/text.h"

namespace pagora::remote {

std::function<void(std::exception_ptr)> log_failure(std::string prefix) {
    return [prefix = std::move(prefix)](std::exception_ptr e) {
        // A null pointer means the task ended normally; rethrowing it would be undefined.
        if (!e) return;
        try {
            std::rethrow_exception(e);
        } catch (const std::exception& ex) {
            _log_queue.put(prefix + escape_for_log(to_valid_utf8(ex.what())));
        } catch (...) {
            _log_queue.put(prefix);
        }
    };
}

}  // namespace pagora::remote

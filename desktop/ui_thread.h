// The window's thread: callbacks that never let a failure into the toolkit, and closures
// handed to the window's event loop from any thread.
#pragma once

#include <QObject>
#include <exception>
#include <functional>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pagora::desktop {

// Window callbacks end on a failure with a log line; nothing escapes into the toolkit.
void log_callback_failure(const std::exception* e);
template <typename F>
auto guarded(F f) {
    return [f = std::move(f)](auto&&... args) {
        try {
            if constexpr (std::is_invocable_v<F&, decltype(args)...>)
                f(std::forward<decltype(args)>(args)...);
            else
                f();
        } catch (const std::exception& e) {
            log_callback_failure(&e);
        } catch (...) {
            log_callback_failure(nullptr);
        }
    };
}

// Closures from any thread to the window's event loop. Posting after the window has gone
// does nothing; closures already posted are dropped with the window.
class UiChannel {
public:
    explicit UiChannel(QObject* target) : target_(target) {}
    void post(std::function<void()> fn);
    void detach();

private:
    std::mutex mutex_;
    QObject* target_;
};

}  // namespace pagora::desktop

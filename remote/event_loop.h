// The signaling thread's event loop and its worker pool, as the remote-access code uses
// them: coroutines on one io_context whose thread never blocks, blocking calls handed to
// the pool and awaited, and a gate through which threads of the WebRTC stack hand their
// callbacks to the loop for as long as it exists.
#pragma once

#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <type_traits>

namespace pagora::remote {

namespace asio = boost::asio;

// The loop and its pool.
struct LoopContext {
    asio::io_context& io;
    asio::thread_pool& pool;
};

// Runs `fn` on a worker of the pool and resumes the awaiting coroutine on its own loop
// with the result; a failure of `fn` is rethrown there. (No coroutine of its own: the
// work and its result travel as plain handlers.)
template <class F>
auto on_pool(asio::thread_pool& pool, F fn) {
    using R = std::invoke_result_t<F&>;
    using Result = std::conditional_t<std::is_void_v<R>, int, R>;
    return asio::async_initiate<const asio::use_awaitable_t<>, void(std::exception_ptr, Result)>(
        [&pool](auto handler, F f) {
            asio::post(pool, [handler = std::move(handler), f = std::move(f)]() mutable {
                std::exception_ptr error;
                Result result{};
                try {
                    if constexpr (std::is_void_v<R>)
                        f();
                    else
                        result = f();
                } catch (...) {
                    error = std::current_exception();
                }
                auto ex = asio::get_associated_executor(handler);
                asio::post(ex, [handler = std::move(handler), error, result = std::move(result)]() mutable {
                    std::move(handler)(error, std::move(result));
                });
            });
        },
        asio::use_awaitable, std::move(fn));
}

// Pauses the coroutine for `d` (wakes early only when the timer is cancelled).
inline asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::steady_clock::duration d) {
    boost::system::error_code ec;
    timer.expires_after(d);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// The completion of a task started with co_spawn whose failure ends only the task: the
// failure is logged as `prefix` followed by its message.
std::function<void(std::exception_ptr)> log_failure(std::string prefix);

// Hands closures from any thread to the loop until the loop closes the gate; after that
// they are dropped. The loop closes it before it goes away.
class LoopGate {
public:
    explicit LoopGate(asio::io_context& io) : io_(&io) {}
    bool post(std::function<void()> fn) {
        std::lock_guard lk(m_);
        if (!io_) return false;
        asio::post(*io_, std::move(fn));
        return true;
    }
    void close() {
        std::lock_guard lk(m_);
        io_ = nullptr;
    }

private:
    std::mutex m_;
    asio::io_context* io_;
};

}  // namespace pagora::remote

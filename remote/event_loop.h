// The signaling thread's event loop and its worker pool, as the remote-access code uses
// them: coroutines on one io_context whose thread never blocks, blocking calls handed to
// the pool and awaited, and a gate through which threads of the WebRTC stack hand their
// callbacks to the loop for as long as it exists.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <type_traits>

namespace pagora::remote {

namespace asio = boost::asio;

// The loop and its pool.
struct LoopContext {
    asio::io_context& io;
    asio::thread_pool& pool;
};

// Runs `fn` on a worker of the pool and resumes the awaiting coroutine on its own loop
// with the result; a failure of `fn` is rethrown there.
template <class F>
auto on_pool(asio::thread_pool& pool, F fn) -> asio::awaitable<std::invoke_result_t<F&>> {
    using R = std::invoke_result_t<F&>;
    co_return co_await asio::co_spawn(
        pool, [f = std::move(fn)]() mutable -> asio::awaitable<R> { co_return f(); }, asio::use_awaitable);
}

// Pauses the coroutine for `d` (wakes early only when the timer is cancelled).
inline asio::awaitable<void> pause(asio::steady_timer& timer, std::chrono::steady_clock::duration d) {
    boost::system::error_code ec;
    timer.expires_after(d);
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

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

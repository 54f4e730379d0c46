#pragma once
// Runs a blocking job (libcurl, file copies, a console stop) on a worker pool and resumes the
// calling coroutine on its own executor with the job's result.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace tarnix::net {

namespace detail {
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> InvokeOnPool(F f) {
    if constexpr (std::is_void_v<std::invoke_result_t<F&>>) {
        f();
        co_return;
    } else {
        co_return f();
    }
}
}  // namespace detail

/// Runs `job` on `pool` and returns its result to the caller's executor. `job` is moved into
/// the pool's coroutine frame, so it may own what it needs.
template <class F>
boost::asio::awaitable<std::invoke_result_t<F&>> RunBlocking(boost::asio::thread_pool& pool,
                                                             F job) {
    co_return co_await boost::asio::co_spawn(
        pool.get_executor(), detail::InvokeOnPool(std::move(job)), boost::asio::use_awaitable);
}

}  // namespace tarnix::net

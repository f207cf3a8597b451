// Asio side of the runtime: the shared io_context and co_await-able bridging
// onto the blocking pool. Include only from .cpp files.
#pragma once

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <exception>
#include <memory>
#include <optional>
#include <type_traits>
#include <variant>

#include "src/base/runtime.h"

namespace vellora::runtime {

boost::asio::io_context& io();

// co_await blocking(f): runs f on the blocking pool and resumes the awaiting
// coroutine on its own executor with f's result. An exception escaping f is
// rethrown in the awaiter. The job is not stopped when the awaiter goes away.
template <class F>
auto blocking(F f) -> boost::asio::awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  using Value = std::conditional_t<std::is_void_v<R>, std::monostate, R>;
  auto initiate = [f = std::move(f)](auto handler) mutable {
    auto ex = boost::asio::get_associated_executor(handler, io().get_executor());
    auto shared_handler = std::make_shared<decltype(handler)>(std::move(handler));
    spawn_blocking([f = std::move(f), ex, shared_handler]() mutable {
      std::exception_ptr error;
      std::optional<Value> value;
      try {
        if constexpr (std::is_void_v<R>) {
          f();
          value.emplace();
        } else {
          value.emplace(f());
        }
      } catch (...) {
        error = std::current_exception();
      }
      boost::asio::post(ex, [shared_handler, error, value = std::move(value)]() mutable {
        (*shared_handler)(error, std::move(value));
      });
    });
  };
  // use_awaitable rethrows a non-null exception_ptr in the awaiter.
  std::optional<Value> value = co_await boost::asio::async_initiate<
      const boost::asio::use_awaitable_t<>, void(std::exception_ptr, std::optional<Value>)>(
      std::move(initiate), boost::asio::use_awaitable);
  if constexpr (!std::is_void_v<R>) co_return std::move(*value);
}

}  // namespace vellora::runtime

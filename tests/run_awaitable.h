// Runs one Asio coroutine to completion on the calling thread and returns its result (or
// rethrows its exception), for tests of awaitable operations.
//
// The result is handed over on the calling thread, not through asio::use_future: that completes
// on asio's system executor, whose thread may drop the last reference to a stored exception
// while the caller still reads it. libstdc++ counts those references where ThreadSanitizer
// cannot see, so it would report a race that is not there.
#pragma once

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>

namespace torvo::test {

// Runs `io` until `operation` and everything else ready on it is done.
template <class T>
T runOn(asio::io_context& io, asio::awaitable<T> operation) {
  std::exception_ptr failure;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error) { failure = error; });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
  } else {
    std::optional<T> value;
    asio::co_spawn(io, std::move(operation), [&](std::exception_ptr error, T result) {
      failure = error;
      if (!error) value.emplace(std::move(result));
    });
    io.restart();
    io.run();
    if (failure) std::rethrow_exception(failure);
    return std::move(*value);
  }
}

// The same on a fresh io_context.
template <class T>
T runAwaitable(asio::awaitable<T> operation) {
  asio::io_context io;
  return runOn(io, std::move(operation));
}

}  // namespace torvo::test

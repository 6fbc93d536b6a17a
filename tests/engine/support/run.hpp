#pragma once
// Runs a coroutine to completion on a private io_context of the calling thread, for tests of
// engine code that needs no runtime.
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

namespace nuvro::test_support {

// The coroutine's value; an exception it throws is rethrown here.
template <class T>
T run(boost::asio::awaitable<T> a) {
  boost::asio::io_context io;
  auto f = boost::asio::co_spawn(io, std::move(a), boost::asio::use_future);
  io.run();
  return f.get();
}

}  // namespace nuvro::test_support

#include "engine/net/io_thread.hpp"

#include <fmt/format.h>

#include "engine/rt/panic.hpp"

namespace nuvro::net {

rt::Runtime& io_thread_runtime() {
  static rt::LazyRuntime* cell = new rt::LazyRuntime([]() -> std::unique_ptr<rt::Runtime> {
    try {
      return std::make_unique<rt::Runtime>(rt::Runtime::Options{"nuvro-net", 1, "nuvro-net-bk"});
    } catch (const std::exception& e) {
      throw rt::Panic(fmt::format("the nuvro-net runtime failed to start: {}", e.what()));
    }
  });
  return cell->get();
}

}  // namespace nuvro::net

#pragma once
// Cyclic collections held off while native code makes many containers that all stay alive to the
// end of the call (a collection meanwhile would only walk them again and again). A collector the
// program had turned off stays off. Lock held for the whole scope.
#include "bindings/frame/python.hpp"

namespace nuvro::py {

struct CollectionsPaused {
  int was = PyGC_Disable();
  CollectionsPaused() = default;
  CollectionsPaused(const CollectionsPaused&) = delete;
  CollectionsPaused& operator=(const CollectionsPaused&) = delete;
  ~CollectionsPaused() {
    if (was) PyGC_Enable();
  }
};

}  // namespace nuvro::py

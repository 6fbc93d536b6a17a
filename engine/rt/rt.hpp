#pragma once
// engine/rt: the engine's async toolkit on Boost.Asio with C++20 coroutines.
#include "engine/rt/broadcast.hpp"
#include "engine/rt/mpsc.hpp"
#include "engine/rt/mutex.hpp"
#include "engine/rt/oneshot.hpp"
#include "engine/rt/panic.hpp"
#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"
#include "engine/rt/time.hpp"

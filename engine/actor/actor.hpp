#pragma once
// engine/actor: a small actor library on engine/rt.
#include "engine/actor/actor_ref.hpp"
#include "engine/actor/cell.hpp"
#include "engine/actor/messages.hpp"
#include "engine/actor/path.hpp"
#include "engine/actor/scheduler.hpp"
#include "engine/actor/system.hpp"

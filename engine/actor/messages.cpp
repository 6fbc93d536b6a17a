/*
 * Connects the sending handles to their receivers: system messages go into a mailbox, and a
 * watcher reference carries either a mailbox or a forwarding target.
 */
#include "engine/actor/messages.hpp"

#include "engine/actor/mailbox.hpp"

#include <cxxabi.h>

#include <cstdlib>

namespace nuvro::actor {

bool SystemSender::send(SystemMessage m) const { return mb_ && mb_->push_system(std::move(m)); }

WatcherRef WatcherRef::local(ActorPath path, SystemSender system) {
  WatcherRef w;
  w.path_ = std::move(path);
  w.local_ = std::move(system);
  return w;
}

WatcherRef WatcherRef::adapter(ActorPath path, std::shared_ptr<SystemTarget> target) {
  WatcherRef w;
  w.path_ = std::move(path);
  w.adapter_ = std::move(target);
  return w;
}

std::string demangled_type_name(const std::type_info& t) {
  int status = 0;
  char* s = abi::__cxa_demangle(t.name(), nullptr, nullptr, &status);
  // A failed demangling falls back to the raw name; free accepts the null pointer left then.
  std::string out = (status == 0 && s) ? s : t.name();
  std::free(s);
  return out;
}

}  // namespace nuvro::actor

#pragma once
// What flows on an actor's system mailbox, who can receive it, and the supervision
// settings. User messages are the actor's own type and travel in Envelopes.
#include "engine/actor/path.hpp"
#include "engine/rt/time.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <typeinfo>
#include <variant>

namespace nuvro::actor {
namespace asio = boost::asio;

struct SystemMessage;
namespace detail {
class MailboxBase;
}

// The sending side of an actor's system mailbox, whatever its message type.
class SystemSender {
 public:
  SystemSender() = default;
  explicit SystemSender(std::shared_ptr<detail::MailboxBase> mb) : mb_(std::move(mb)) {}
  // False when the actor is gone (the message is then dropped).
  bool send(SystemMessage m) const;
  explicit operator bool() const { return mb_ != nullptr; }

 private:
  std::shared_ptr<detail::MailboxBase> mb_;
};

// Anything that takes system messages on behalf of an actor that is not local.
class SystemTarget {
 public:
  virtual ~SystemTarget() = default;
  virtual void deliver_system(SystemMessage msg) = 0;
};

// An untyped reference that can be told of a termination: local (a system mailbox) or
// adapter (a forwarding target). Two watchers are the same when their paths are equal.
class WatcherRef {
 public:
  static WatcherRef local(ActorPath path, SystemSender system);
  static WatcherRef adapter(ActorPath path, std::shared_ptr<SystemTarget> target);

  const ActorPath& path() const { return path_; }
  // Sends Terminated(stopped); a closed mailbox drops it silently.
  void notify_terminated(const ActorPath& stopped) const;

 private:
  ActorPath path_;
  std::optional<SystemSender> local_;
  std::shared_ptr<SystemTarget> adapter_;
};

namespace sys {
struct Stop {};
struct Restart {
  std::string reason;
};
struct Terminated {
  ActorPath path;
};
struct Watch {
  WatcherRef watcher;
};
struct Unwatch {
  ActorPath path;
};
struct ReceiveTimeout {};
struct ChildFailed {
  std::string child;
  std::string reason;
};
}  // namespace sys

struct SystemMessage {
  std::variant<sys::Stop, sys::Restart, sys::Terminated, sys::Watch, sys::Unwatch,
               sys::ReceiveTimeout, sys::ChildFailed>
      kind;
};

inline void WatcherRef::notify_terminated(const ActorPath& stopped) const {
  SystemMessage m{sys::Terminated{stopped}};
  if (local_)
    (void)local_->send(std::move(m));
  else if (adapter_)
    adapter_->deliver_system(std::move(m));
}

// What follows a handler's panic. Any value other than Resume and Restart means Stop.
enum class Directive : std::uint8_t { Resume = 0, Restart = 1, Stop = 2 };

struct SupervisorStrategy {
  enum class Kind { Unlimited, Limited };
  Kind kind = Kind::Unlimited;
  std::uint32_t max_retries = 0;       // most restarts allowed (limited)
  std::optional<rt::Duration> within;  // window of counted restarts; none: the whole life
  std::function<Directive(const std::string& panic_text)> decider;

  static SupervisorStrategy unlimited(std::function<Directive(const std::string&)> decider) {
    return {Kind::Unlimited, 0, std::nullopt, std::move(decider)};
  }
  static SupervisorStrategy limited(std::uint32_t max_retries, std::optional<rt::Duration> within,
                                    std::function<Directive(const std::string&)> decider) {
    return {Kind::Limited, max_retries, within, std::move(decider)};
  }
};

// Told of messages that could not be delivered (the message itself is already destroyed).
class DeadLetterObserver {
 public:
  virtual ~DeadLetterObserver() = default;
  virtual void record_dead_letter(const ActorPath& recipient, const std::optional<ActorPath>& sender,
                                  std::string_view message_type) = 0;
};

class LifecycleObserver {
 public:
  virtual ~LifecycleObserver() = default;
  virtual void actor_spawned(const ActorPath& path, const ActorPath& parent,
                             std::string_view actor_type) = 0;
  virtual void actor_stopped(const ActorPath& path) = 0;
};

// An actor system's failure, e.g. "top-level actor name `a` already taken".
struct ActorError {
  std::string message;
  const std::string& text() const { return message; }
};

std::string demangled_type_name(const std::type_info& t);

// The full type name reported for an actor or message type (dead letters, the lifecycle
// observer). Specialise TypeName for a type that cannot carry a member (a std::variant);
// otherwise a `static constexpr std::string_view type_name` member is used when present
// (the host's message says "nuvro_agents_host::actor::AgentHostMsg"), else the demangled
// C++ name.
template <class T>
struct TypeName {
  static std::string get() {
    if constexpr (requires { std::string_view(T::type_name); })
      return std::string(T::type_name);
    else
      return demangled_type_name(typeid(T));
  }
};

template <class T>
std::string type_name_of() {
  return TypeName<T>::get();
}

}  // namespace nuvro::actor

#pragma once
// An interactive session as the rest of the system knows it: one shared record and the
// handle of its pump (terminal output out, commands in).
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/utc_time.hpp"
#include "engine/coding_cli/isolator.hpp"
#include "engine/coding_cli/request.hpp"
#include "engine/rt/broadcast.hpp"
#include "engine/rt/mpsc.hpp"

namespace nuvro::coding_cli {

inline constexpr std::size_t kPumpEventCapacity = 512;
inline constexpr std::size_t kPumpCommandCapacity = 64;

namespace pty_event {
struct Output {
  Chunk bytes;  // one terminal read, at most 4096 bytes
  bool operator==(const Output&) const = default;
};
struct Exit {
  std::optional<std::int32_t> code;  // empty when waiting for the client failed
  bool operator==(const Exit&) const = default;
};
}  // namespace pty_event
using PtyEvent = std::variant<pty_event::Output, pty_event::Exit>;

namespace pty_command {
struct Write {
  Chunk bytes;
  bool operator==(const Write&) const = default;
};
struct Resize {
  std::uint16_t cols = 0, rows = 0;
  bool operator==(const Resize&) const = default;
};
struct Stop {
  bool operator==(const Stop&) const = default;
};
}  // namespace pty_command
using PtyCommand = std::variant<pty_command::Write, pty_command::Resize, pty_command::Stop>;

struct PtyPump {
  rt::broadcast::Sender<PtyEvent> events;  // capacity kPumpEventCapacity
  rt::mpsc::Sender<PtyCommand> commands;   // capacity kPumpCommandCapacity
};

// Never changed once built; shared by the registry and every handle.
struct InteractiveSessionRecord {
  std::string id;            // "cli-sess-" + UUID
  VendorKind vendor;
  std::string tmux_session;  // tmux_session_name(id)
  UtcDateTime started_at;
  CliRequest request;        // as used: the model filled from the harness default
  PtyPump pump;
};

// "nuvro-cli-" followed by the whole session id.
inline std::string tmux_session_name(std::string_view id) { return "nuvro-cli-" + std::string(id); }

}  // namespace nuvro::coding_cli

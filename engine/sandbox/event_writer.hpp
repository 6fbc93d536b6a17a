/*
 * Turns one sandbox event into named fields on a caller's record, so the same field layout serves
 * each record type. The event's kind goes in first, then a visit over the variant adds the fields
 * of the alternative it holds. The choice of branch is made at compile time for each alternative,
 * so a record type needs only the field writers called here.
 */
#pragma once
// The fields of a sandbox lifecycle event, written into any record kind that has the field
// writers of engine/base/record_writer.hpp: the engine's JSON object (write_sandbox_event), or a
// binding's own.
#include <type_traits>
#include <variant>

#include "engine/base/record_writer.hpp"
#include "engine/base/record_writer_fields.hpp"
#include "engine/sandbox/records.hpp"

namespace nuvro::sandbox {

// The record is only added to: nothing here clears it, and the results of the field writers are
// discarded.
template <class Record>
void write_sandbox_event_fields(Record& o, const SandboxEvent& e) {
  (void)json_field_str(o, "kind", event_kind(e));
  std::visit(
      [&](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        // The decay strips the const reference from x so that the type can match an alternative.
        // One without a branch of its own reaches the last else: it must have an id to compile,
        // and its other fields are not written.
        if constexpr (std::is_same_v<T, event::Created>) {
          (void)json_field_str(o, "id", x.id);
          (void)json_field_str(o, "profile", profile_wire_value(x.profile));
          (void)json_field_u64(o, "boot_ms", x.boot_ms);
        } else if constexpr (std::is_same_v<T, event::ExecStarted>) {
          (void)json_field_str(o, "id", x.id);
          (void)json_field_str(o, "language", language_wire_name(x.language));
        } else if constexpr (std::is_same_v<T, event::ExecEnded>) {
          (void)json_field_str(o, "id", x.id);
          (void)json_field_str(o, "exec_id", x.exec_id);
          (void)json_field_exit_code(o, x.exit_code);
          (void)json_field_u64(o, "elapsed_ms", x.elapsed_ms);
        } else if constexpr (std::is_same_v<T, event::ExecError>) {
          (void)json_field_str(o, "id", x.id);
          (void)json_field_str(o, "error", x.error);
        } else if constexpr (std::is_same_v<T, event::Forked>) {
          (void)json_field_str(o, "parent", x.parent);
          (void)json_field_str(o, "child", x.child);
          (void)json_field_str(o, "snapshot", x.snapshot);
        } else {
          (void)json_field_str(o, "id", x.id);
        }
      },
      e);
}

}  // namespace nuvro::sandbox

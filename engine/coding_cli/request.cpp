/*
 * Reads JSON values into a CliRequest and the records nested in it, and writes a VendorKind back
 * as text or JSON. Each record reader pairs a field table with a callback that gets a field's
 * position in that table and stores the value in a local struct. CliRequest::deserialize sits at
 * the top and calls the readers for the vendor, mode, projection, isolation and budget, which call
 * further ones in turn. A failure at any depth is returned upward as an error, and the partly
 * filled struct is dropped.
 */
#include "engine/coding_cli/request.hpp"

#include <string_view>

namespace nuvro::coding_cli {

namespace {

// Indexed by VendorKind::Kind in text(), so the order must follow the enum. The last entry fills
// the Other position, though text() returns the stored name for that kind.
constexpr std::string_view kVendorNames[] = {"claude", "codex", "antigravity", "cursor", "aider", "other"};

// Wraps read_string in an object that can be passed as the item reader for lists, maps and
// optionals.
auto string_item = [](const Json& x) { return read_string(x); };

// Joins read_optional and assign for optional members. The given reader handles the inner value,
// so the same one serves plain and optional fields.
template <class T, class F>
ReadResult<void> assign_optional(std::optional<T>& target, const Json& x, F read) {
  return assign(target, read_optional(x, read));
}

ReadResult<std::vector<std::string>> read_strings(const Json& x) { return read_list(x, string_item); }

// Shows the pattern the other record readers follow: the position in kFields is the case number in
// the switch, so reordering the table without the cases would store values in the wrong members.
ReadResult<DockerMount> read_docker_mount(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"host_path"}, {"container_path"}, {"read_only", false}};
  static constexpr RecordSpec kSpec{"struct DockerMount", kFields};
  DockerMount m;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(m.host_path, read_path(x));
      case 1: return assign(m.container_path, read_path(x));
      // The default case stands for the last field, index 2. If read_only is not delivered, the
      // struct's own default of false remains.
      default: return assign(m.read_only, read_bool(x));
    }
  });
  // Passes the reader's error on unchanged, so m is returned only after the whole record was read.
  if (!r) return std::unexpected(r.error());
  return m;
}

// Takes what read_tagged left over after the tag was handled, not the original value. It has no
// mode parameter: the record is read with ReadMode::SetAside whatever mode the outer request uses.
ReadResult<DockerIsolation> read_docker(const Json& rest) {
  static constexpr FieldSpec kFields[] = {{"image"}, {"mounts", false}, {"env", false}, {"network", false}};
  static constexpr RecordSpec kSpec{"struct variant IsolationSpec::Docker", kFields};
  DockerIsolation d;
  auto r = read_record(rest, kSpec, ReadMode::SetAside, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(d.image, read_string(x));
      case 1:
        // Mounts lie inside the set-aside value, so they are read with SetAside as well, not with
        // a mode from the caller.
        return assign(d.mounts, read_list(x, [](const Json& m) { return read_docker_mount(m, ReadMode::SetAside); }));
      case 2: return assign(d.env, deserialize_string_map_value(x));
      default: return assign_optional(d.network, x, string_item);
    }
  });
  if (!r) return std::unexpected(r.error());
  return d;
}

// Only identity is listed without the false flag; the traits and tone have an empty value to fall
// back on.
ReadResult<PersonaSnapshot> read_persona(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"identity"}, {"salient_traits", false}, {"style_tone", false}};
  static constexpr RecordSpec kSpec{"struct PersonaSnapshot", kFields};
  PersonaSnapshot p;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(p.identity, read_string(x));
      case 1: return assign(p.salient_traits, read_strings(x));
      default: return assign_optional(p.style_tone, x, string_item);
    }
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

ReadResult<SkillSnapshot> read_skill(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"id"},           {"name"},           {"instruction_fragment"},
                                          {"keywords", false}, {"priority", false}, {"tools", false}};
  static constexpr RecordSpec kSpec{"struct SkillSnapshot", kFields};
  SkillSnapshot s;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(s.id, read_string(x));
      case 1: return assign(s.name, read_string(x));
      case 2: return assign(s.instruction_fragment, read_string(x));
      case 3: return assign(s.keywords, read_strings(x));
      // Read as an 8-bit number, with no narrower range enforced here. A skill without a priority
      // keeps the struct's default of 5.
      case 4: return assign(s.priority, read_u8(x));
      default: return assign(s.tools, read_strings(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

// Each field is flagged false, so an empty policy object leaves the struct's defaults: empty
// lists, no automatic approval and no token limit.
ReadResult<PolicySnapshot> read_policy(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {
      {"allowed_tools", false}, {"allowed_models", false}, {"auto_approve_unrestricted", false},
      {"max_tokens_per_call", false}};
  static constexpr RecordSpec kSpec{"struct PolicySnapshot", kFields};
  PolicySnapshot p;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(p.allowed_tools, read_strings(x));
      case 1: return assign(p.allowed_models, read_strings(x));
      case 2: return assign(p.auto_approve_unrestricted, read_bool(x));
      // The limit is held in 32 bits, unlike the 64-bit max_tokens of the budget, so the two need
      // different readers.
      default: return assign_optional(p.max_tokens_per_call, x, [](const Json& n) { return read_u32(n); });
    }
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

ReadResult<McpServerSnapshot> read_mcp_server(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"name"}, {"command"}, {"args", false}, {"env", false}};
  static constexpr RecordSpec kSpec{"struct McpServerSnapshot", kFields};
  McpServerSnapshot s;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(s.name, read_string(x));
      case 1: return assign(s.command, read_string(x));
      case 2: return assign(s.args, read_strings(x));
      // Uses the same string-map reader as the Docker environment, so both accept the same shape
      // and end up in key order.
      default: return assign(s.env, deserialize_string_map_value(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return s;
}

ReadResult<ToolSetSnapshot> read_toolset(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"id"}, {"mcp_servers", false}, {"tool_names", false}};
  static constexpr RecordSpec kSpec{"struct ToolSetSnapshot", kFields};
  ToolSetSnapshot t;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(t.id, read_string(x));
      // Captures mode so that the nested servers are read in the same mode as the tool set around
      // them.
      case 1: return assign(t.mcp_servers, read_list(x, [&](const Json& m) { return read_mcp_server(m, mode); }));
      default: return assign(t.tool_names, read_strings(x));
    }
  });
  if (!r) return std::unexpected(r.error());
  return t;
}

}  // namespace

// Does not show whether a name is built in: other("claude") and the named Claude kind both give
// "claude", though they compare unequal. Use to_json() or kind() where that matters.
std::string VendorKind::text() const {
  return kind_ == Kind::Other ? other_ : std::string(kVendorNames[static_cast<std::size_t>(kind_)]);
}

Json VendorKind::to_json() const {
  // A named kind becomes a bare string; only Other gets an object, which keeps a custom name apart
  // from a built-in one. read_vendor_kind lists the same names for the way back.
  if (kind_ != Kind::Other) return Json(text());
  Json o = Json::object();
  o["other"] = other_;
  return o;
}

ReadResult<std::vector<std::string>> deserialize_string_vec(const Json& v) { return read_strings(v); }

ReadResult<std::map<std::string, std::string>> deserialize_string_map_value(const Json& v) {
  return read_map(v, string_item);
}

// Maps the matched name's position straight to the enum, so kNames must follow VendorKind::Kind.
// For example, "cursor" is at index 3 and becomes Kind::Cursor.
ReadResult<VendorKind> read_vendor_kind(const Json& v, ReadMode mode) {
  static constexpr VariantName kNames[] = {{"claude"}, {"codex"}, {"antigravity"}, {"cursor"}, {"aider"}, {"other", true}};
  auto e = read_enum(v, kNames, mode);
  if (!e) return std::unexpected(e.error());
  const auto kind = static_cast<VendorKind::Kind>(e->variant);
  if (kind != VendorKind::Kind::Other) return VendorKind(kind);
  // Reached only for "other", the one name flagged true, so the value is dereferenced only where
  // the variant carries one.
  auto name = read_string(*e->value);
  if (!name) return std::unexpected(name.error());
  return VendorKind::other(std::move(*name));
}

// The position is cast to CliMode, so the names must stay in enum order: "headless" is 0 and
// "interactive" is 1.
ReadResult<CliMode> read_cli_mode(const Json& v, ReadMode mode) {
  static constexpr VariantName kNames[] = {{"headless"}, {"interactive"}};
  auto e = read_enum(v, kNames, mode);
  if (!e) return std::unexpected(e.error());
  return static_cast<CliMode>(e->variant);
}

// Each limit is optional on its own, and an empty one is distinct from a limit of 0.
ReadResult<BudgetSpec> read_budget_spec(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {{"wall_clock", false}, {"max_tokens", false}, {"max_money_micro_usd", false}};
  static constexpr RecordSpec kSpec{"struct BudgetSpec", kFields};
  BudgetSpec b;
  auto u64 = [](const Json& x) { return read_u64(x); };
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      // The JSON key is "wall_clock" while the member is wall_clock_secs: the value is a plain
      // whole number of seconds.
      case 0: return assign_optional(b.wall_clock_secs, x, u64);
      case 1: return assign_optional(b.max_tokens, x, u64);
      default: return assign_optional(b.max_money_micro_usd, x, u64);
    }
  });
  if (!r) return std::unexpected(r.error());
  return b;
}

// The "kind" member selects the variant by its position in kVariants, and the remaining members go
// to that variant's reader.
ReadResult<IsolationSpec> read_isolation_spec(const Json& v, ReadMode mode) {
  static constexpr std::string_view kVariants[] = {"local", "docker"};
  static constexpr TaggedSpec kSpec{"kind", "internally tagged enum IsolationSpec", kVariants};
  auto t = read_tagged(v, kSpec, mode);
  if (!t) return std::unexpected(t.error());
  // Local isolation has no settings, so the leftover members are not examined here.
  if (t->variant == 0) return IsolationSpec(LocalIsolation{});
  auto d = read_docker(t->rest);
  if (!d) return std::unexpected(d.error());
  return IsolationSpec(std::move(*d));
}

ReadResult<ConceptProjection> ConceptProjection::deserialize(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {
      {"persona", false}, {"skills", false}, {"policy", false}, {"toolsets", false}, {"project_memory", false}};
  static constexpr RecordSpec kSpec{"struct ConceptProjection", kFields};
  ConceptProjection p;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      // The persona is optional as a whole, but once given it goes through read_persona with the
      // request's mode.
      case 0: return assign_optional(p.persona, x, [&](const Json& y) { return read_persona(y, mode); });
      case 1: return assign(p.skills, read_list(x, [&](const Json& y) { return read_skill(y, mode); }));
      // A given policy replaces the default one as a whole; it is not merged field by field.
      case 2: return assign(p.policy, read_policy(x, mode));
      case 3: return assign(p.toolsets, read_list(x, [&](const Json& y) { return read_toolset(y, mode); }));
      default: return assign_optional(p.project_memory, x, string_item);
    }
  });
  if (!r) return std::unexpected(r.error());
  return p;
}

// Only vendor and workdir lack the false flag. The rest fall back to the struct: headless mode, an
// empty prompt, no budget limits and so on. The eleven table entries match cases 0 to 9 plus the
// default.
ReadResult<CliRequest> CliRequest::deserialize(const Json& v, ReadMode mode) {
  static constexpr FieldSpec kFields[] = {
      {"vendor"},         {"mode", false},          {"prompt", false},  {"workdir"},
      {"model", false},   {"allowed_tools", false}, {"resume_session", false},
      {"project", false}, {"isolation", false},     {"budget", false},  {"metadata", false}};
  static constexpr RecordSpec kSpec{"struct CliRequest", kFields};
  CliRequest req;
  auto r = read_record(v, kSpec, mode, [&](std::size_t field, const Json& x) -> ReadResult<void> {
    switch (field) {
      case 0: return assign(req.vendor, read_vendor_kind(x, mode));
      case 1: return assign(req.mode, read_cli_mode(x, mode));
      case 2: return assign(req.prompt, read_string(x));
      case 3: return assign(req.workdir, read_path(x));
      case 4: return assign_optional(req.model, x, string_item);
      case 5: return assign(req.allowed_tools, read_strings(x));
      case 6: return assign_optional(req.resume_session, x, string_item);
      // Passes the mode down, so the projection and its nested records follow the same reading
      // mode as the request.
      case 7: return assign(req.project, ConceptProjection::deserialize(x, mode));
      // Without this field the variant keeps its first alternative, so the request runs with local
      // isolation.
      case 8: return assign(req.isolation, read_isolation_spec(x, mode));
      case 9: return assign(req.budget, read_budget_spec(x, mode));
      // Metadata values may have any JSON shape and are kept as Json. The explicit ReadResult
      // gives the lambda the same return form as the other item readers.
      default: return assign(req.metadata, read_map(x, [](const Json& y) { return ReadResult<Json>(read_any(y)); }));
    }
  });
  if (!r) return std::unexpected(r.error());
  return req;
}

}  // namespace nuvro::coding_cli

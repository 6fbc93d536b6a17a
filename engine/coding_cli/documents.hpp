#pragma once
// The Markdown instruction documents a coding tool reads from its workspace, rendered from a
// project's persona, memory and skills. Pure text functions: nothing is read or written here.
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "engine/coding_cli/request.hpp"

namespace nuvro::coding_cli {

std::string render_claude_md(const std::optional<PersonaSnapshot>& persona, const std::optional<std::string>& memory,
                             std::span<const SkillSnapshot> skills);
std::string render_agents_md(const std::optional<PersonaSnapshot>& persona, const std::optional<std::string>& memory,
                             std::span<const SkillSnapshot> skills);
std::string render_system_instructions(const std::optional<PersonaSnapshot>& persona,
                                       const std::optional<std::string>& memory, std::span<const SkillSnapshot> skills);
// A skill's SKILL.md: YAML frontmatter (values plain when they read back as themselves, else
// double-quoted), then the fragment.
std::string render_skill_md(const SkillSnapshot& skill);

// The CLAUDE.md line's summary: the fragment's first line trimmed of White_Space, whole up to
// 120 bytes, else cut back to a character boundary at or before byte 120 followed by "…".
std::string skill_summary(std::string_view fragment);

// The items with `sep` between them.
std::string join_texts(std::span<const std::string> items, std::string_view sep);

// A frontmatter value: as it stands when a YAML reader types it as this same string, else in
// double quotes with escapes.
std::string frontmatter_scalar(std::string_view text);

}  // namespace nuvro::coding_cli

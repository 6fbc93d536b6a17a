#pragma once
// YAML typing. The YAML reader leaves scalars untyped; this is the one place that types
// them, by the YAML 1.2 core schema, and turns YAML documents into JSON values.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "engine/base/json.hpp"

namespace YAML {
class Node;
}  // namespace YAML

namespace nuvro::yaml {

// A typed scalar. Integers: non-negative ones as unsigned, negative ones as signed.
struct Null {
  bool operator==(const Null&) const = default;
};
using Scalar = std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string>;

// Typing of a plain (unquoted, untagged) scalar's text by the core schema:
//   null:  "" ~ null Null NULL
//   bool:  true True TRUE false False FALSE
//   int:   [-+]?[0-9]+ | 0o[0-7]+ | 0x[0-9a-fA-F]+  (a decimal beyond 64 bits is a float;
//          an octal or hex one beyond 64 bits is a string)
//   float: [-+]?(\.[0-9]+|[0-9]+(\.[0-9]*)?)([eE][-+]?[0-9]+)?, [-+]?.inf, .nan (three cases)
//   anything else: a string.
Scalar resolve_plain(std::string_view text);

// Typing of a scalar node: plain scalars as above; quoted and block scalars, and the
// non-specific tag "!", are strings; the core tags !!str, !!null, !!bool, !!int and
// !!float take the text as that type (a string when it does not fit); other tags are
// typed as plain. A null node (an empty value or a null spelling) and an absent node are
// Null; a sequence or mapping gives an empty string (callers check the node kind first).
Scalar resolve_scalar(const YAML::Node& node);

// True when the node is null: an empty value or one of the null spellings, plain or
// tagged !!null.
bool is_null(const YAML::Node& node);

// JSON value of a typed scalar; a float that is not finite becomes null.
Json scalar_to_json(const Scalar& scalar);

// How far one document may grow once its aliases are followed: at most the larger of
// `min_node_budget` and `nodes_per_own_node` times the nodes written in the document itself.
struct YamlLimits {
  std::size_t min_node_budget = 1'000'000;
  std::size_t nodes_per_own_node = 10;
};

// A whole node as a JSON value: scalars typed as above, sequences as arrays, mappings as
// objects (keys sorted by the Json type; a repeated key keeps the last value), aliases
// followed. A node with a tag outside the core schema becomes an object with one member,
// the tag ("!name") mapped to the untagged value. Mapping keys become strings: a string
// as it is, an integer in decimal, a boolean as true/false, a float in its debug form.
// Errors: "key must be a string" for a null, sequence or mapping key; "recursion limit
// exceeded" past 127 nested arrays and objects of the result, tag objects included (an alias
// that refers to its own parent makes a cycle); "string is not valid UTF-8"; "node budget
// exceeded" when the value would hold more than `node_budget` values (counted before anything
// is built). On an error nothing of the value is returned.
std::expected<Json, std::string> to_json(const YAML::Node& node,
                                         std::size_t node_budget = YamlLimits{}.min_node_budget);

// Reads the first document of `text` and converts it by to_json, with the node budget that
// `limits` gives for it. Text holding NUL or bytes that are not UTF-8 is refused before it is
// read ("document holds a NUL character", "document is not valid UTF-8"); a syntax error
// fails with the reader's message and " at line L column C" (1-based).
std::expected<Json, std::string> parse_to_json(std::string_view text, const YamlLimits& limits = {});

// ---- whole documents, read leniently ---------------------------------------------------------
// Hand-edited files (host configuration, frontmatter) are read as exactly one document and
// converted by to_json_lenient, which never refuses a shape: the host drops foreign tags and
// writes non-string keys as text.

struct Document {
  // The document's root; a null node for an empty stream (or one of comments only).
  std::shared_ptr<YAML::Node> root;
  // How many values the document may grow to once its aliases are followed (see YamlLimits);
  // spent across every to_json_lenient call on its nodes.
  std::size_t node_budget = 0;
  // The stream held no document at all (nothing, or comments only).
  bool no_document = false;
};

// How the nodes are built. Lenient: without positions, a null spelling kept as a plain scalar
// (is_null and resolve_scalar see it). Positioned: as YAML::Load builds them, each node with its
// position (byte offset, line, column) and a plain untagged null spelling or empty value as a
// null node, for readers that point at the node in their messages.
enum class NodeForm : std::uint8_t { Lenient, Positioned };

// Reads `text` as at most one document: the same checks and messages as parse_to_json, and
// "expected a single document in the stream" when a second one follows.
std::expected<Document, std::string> load_document(std::string_view text, const YamlLimits& limits = {},
                                                   NodeForm form = NodeForm::Lenient);

// True when the node carries a tag outside the core schema ("!name", "!<uri>").
bool has_foreign_tag(const YAML::Node& node);

// The key as text, or nullopt when it is not a string scalar (after resolve_scalar).
std::optional<std::string> string_scalar(const YAML::Node& node);

// A node as a JSON value, never refusing a shape: scalars typed by resolve_scalar (a float that
// is not finite becomes null), foreign tags dropped (the inner value kept), mapping keys as
// strings: a string key as it is, any other key as its typed plain text (1, true, null, 1.5)
// or, for a sequence or mapping key, its block YAML text trimmed (an entry whose key text would
// pass 1024 bytes is dropped); of a repeated key the later entry wins. Errors as to_json: "recursion limit exceeded", "string is not valid UTF-8", and
// "node budget exceeded" once `node_budget` (decreased by what this call counts, keys included)
// is spent.
std::expected<Json, std::string> to_json_lenient(const YAML::Node& node, std::size_t& node_budget);

// The typed plain text of a scalar: "null", "true"/"false", integers in decimal, floats in a
// form that types back as the same float (".nan", ".inf", "-.inf"), strings as they are.
std::string scalar_text(const Scalar& scalar);

}  // namespace nuvro::yaml

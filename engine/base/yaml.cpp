#include "engine/base/yaml.hpp"

#include "engine/base/text.hpp"
#include "engine/base/yaml_writer.hpp"

#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>
#include <yaml.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <sstream>
#include <unordered_map>
#include <vector>

namespace nuvro::yaml {

namespace {

constexpr std::string_view kCorePrefix = "tag:yaml.org,2002:";
// The engine's JSON reader accepts 127 nested levels; YAML converted here stays within it.
constexpr int kMaxDepth = 127;
// The longest text a sequence or mapping used as a key becomes.
constexpr std::size_t kMaxKeyText = 1024;

bool is_digit(char c) { return c >= '0' && c <= '9'; }

bool is_null_text(std::string_view t) {
  return t.empty() || t == "~" || t == "null" || t == "Null" || t == "NULL";
}

std::optional<bool> bool_text(std::string_view t) {
  if (t == "true" || t == "True" || t == "TRUE") return true;
  if (t == "false" || t == "False" || t == "FALSE") return false;
  return std::nullopt;
}

// Integer by the core schema; nullopt when the text is not one or does not fit 64 bits
// (a decimal that does not fit is then read as a float; an octal or hex one stays text).
std::optional<Scalar> int_text(std::string_view t) {
  if (t.size() > 2 && t[0] == '0' && (t[1] == 'o' || t[1] == 'x')) {
    const int base = t[1] == 'o' ? 8 : 16;
    const std::string_view digits = t.substr(2);
    for (char c : digits) {
      const bool ok = base == 8 ? (c >= '0' && c <= '7')
                                : (is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'));
      if (!ok) return std::nullopt;
    }
    std::uint64_t v = 0;
    auto r = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
    if (r.ec != std::errc()) return std::nullopt;
    return Scalar(v);
  }
  std::string_view d = t;
  bool negative = false;
  if (!d.empty() && (d.front() == '-' || d.front() == '+')) {
    negative = d.front() == '-';
    d.remove_prefix(1);
  }
  if (d.empty()) return std::nullopt;
  for (char c : d) {
    if (!is_digit(c)) return std::nullopt;
  }
  std::uint64_t mag = 0;
  auto r = std::from_chars(d.data(), d.data() + d.size(), mag);
  if (r.ec != std::errc()) return std::nullopt;
  if (!negative || mag == 0) return Scalar(mag);
  constexpr std::uint64_t kMinMag =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + 1;
  if (mag > kMinMag) return std::nullopt;
  if (mag == kMinMag) return Scalar(std::numeric_limits<std::int64_t>::min());
  return Scalar(-static_cast<std::int64_t>(mag));
}

// Float by the core schema; nullopt when the text is not a float.
std::optional<double> float_text(std::string_view t) {
  std::string_view s = t;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == ".inf" || s == ".Inf" || s == ".INF") {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (t == ".nan" || t == ".NaN" || t == ".NAN") return std::numeric_limits<double>::quiet_NaN();
  // [0-9]* ( \. [0-9]* )? with at least one digit, then an optional exponent.
  std::size_t i = 0;
  std::size_t int_digits = 0, frac_digits = 0;
  while (i < s.size() && is_digit(s[i])) ++i, ++int_digits;
  if (i < s.size() && s[i] == '.') {
    ++i;
    while (i < s.size() && is_digit(s[i])) ++i, ++frac_digits;
    // ".5" and "1." and "1.5" are floats; a lone "." is not.
  }
  if (int_digits == 0 && frac_digits == 0) return std::nullopt;
  if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
    ++i;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) ++i;
    std::size_t exp_digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
    if (exp_digits == 0) return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  double v = 0;
  auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec == std::errc::result_out_of_range) {
    // from_chars leaves v alone on overflow and underflow: tell them apart by the decimal
    // exponent of the leading non-zero digit.
    const std::size_t mant_end = std::min(s.find_first_of("eE"), s.size());
    const std::size_t point = std::min(s.substr(0, mant_end).find('.'), mant_end);
    long long lead = 0;
    for (std::size_t k = 0; k < mant_end; ++k) {
      if (s[k] == '.' || s[k] == '0') continue;
      lead = k < point ? static_cast<long long>(point - k - 1) : -static_cast<long long>(k - point);
      break;
    }
    long long exp = 0;
    if (mant_end < s.size()) {
      std::string_view es = s.substr(mant_end + 1);
      const bool exp_negative = !es.empty() && es.front() == '-';
      if (!es.empty() && (es.front() == '-' || es.front() == '+')) es.remove_prefix(1);
      for (char c : es) exp = std::min(exp * 10 + (c - '0'), 1'000'000'000LL);
      if (exp_negative) exp = -exp;
    }
    v = lead + exp < 0 ? 0.0 : std::numeric_limits<double>::infinity();
  }
  return negative ? -v : v;
}

enum class CoreTag { None, NonSpecific, Str, Null, Bool, Int, Float, Seq, Map, Other };

CoreTag classify_tag(const std::string& tag) {
  if (tag.empty() || tag == "?") return CoreTag::None;
  if (tag == "!") return CoreTag::NonSpecific;
  if (tag.starts_with(kCorePrefix)) {
    const std::string_view name = std::string_view(tag).substr(kCorePrefix.size());
    if (name == "str") return CoreTag::Str;
    if (name == "null") return CoreTag::Null;
    if (name == "bool") return CoreTag::Bool;
    if (name == "int") return CoreTag::Int;
    if (name == "float") return CoreTag::Float;
    if (name == "seq") return CoreTag::Seq;
    if (name == "map") return CoreTag::Map;
  }
  return CoreTag::Other;
}

std::string tag_text(const std::string& tag) {
  if (tag.starts_with(kCorePrefix)) return "!!" + tag.substr(kCorePrefix.size());
  if (tag.starts_with("!")) return tag;
  return "!<" + tag + ">";
}

Scalar resolve_tagged(CoreTag tag, const std::string& text) {
  switch (tag) {
    case CoreTag::Str:
    case CoreTag::NonSpecific:
      return text;
    case CoreTag::Null:
      if (is_null_text(text)) return Null{};
      return text;
    case CoreTag::Bool:
      if (auto b = bool_text(text)) return *b;
      return text;
    case CoreTag::Int:
      if (auto i = int_text(text)) return *i;
      return text;
    case CoreTag::Float:
      if (auto i = int_text(text)) {
        if (auto* u = std::get_if<std::uint64_t>(&*i)) return static_cast<double>(*u);
        if (auto* s = std::get_if<std::int64_t>(&*i)) return static_cast<double>(*s);
      }
      if (auto f = float_text(text)) return *f;
      return text;
    default:
      return resolve_plain(text);
  }
}

std::expected<std::string, std::string> key_text(const YAML::Node& key) {
  if (!key.IsScalar()) return std::unexpected(std::string("key must be a string"));
  const Scalar s = resolve_scalar(key);
  return std::visit(
      [](const auto& v) -> std::expected<std::string, std::string> {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return std::unexpected(std::string("key must be a string"));
        } else if constexpr (std::is_same_v<T, bool>) {
          return std::string(v ? "true" : "false");
        } else if constexpr (std::is_same_v<T, double>) {
          return float_debug(v);
        } else if constexpr (std::is_same_v<T, std::string>) {
          return v;
        } else {
          return std::to_string(v);
        }
      },
      s);
}

// Aliases share their target, so a few lines can stand for billions of values. Counts the
// values a conversion would produce, before any is built, and tells whether they stay within
// `left`. Below the nesting limit nothing is counted: conversion stops there anyway (and a
// self-referring alias would never end).
bool within_budget(const YAML::Node& node, std::size_t& left, int depth, bool count_keys = false) {
  if (left == 0) return false;
  --left;
  if (depth >= kMaxDepth) return true;
  if (node.IsSequence()) {
    for (const auto& item : node)
      if (!within_budget(item, left, depth + 1, count_keys)) return false;
  } else if (node.IsMap()) {
    for (const auto& kv : node) {
      if (count_keys && !within_budget(kv.first, left, depth + 1, count_keys)) return false;
      if (!within_budget(kv.second, left, depth + 1, count_keys)) return false;
    }
  }
  return true;
}

std::expected<std::string, std::string> checked(std::string text) {
  if (!is_valid_utf8(text)) return std::unexpected(std::string("string is not valid UTF-8"));
  return text;
}

// Lenient mode (the host's): foreign tags dropped, every key given as text.
std::expected<Json, std::string> convert(const YAML::Node& node, int depth, bool lenient);

std::expected<std::string, std::string> lenient_key_text(const YAML::Node& key, int depth) {
  if (key.IsScalar() || key.IsNull() || !key.IsDefined()) return scalar_text(resolve_scalar(key));
  auto value = convert(key, depth, true);
  if (!value) return std::unexpected(std::move(value.error()));
  auto text = write_block(*value);
  if (!text) return std::unexpected(std::move(text.error()));
  // YAML's own limit on implicit keys. It also stops a key that holds itself through an alias
  // from nesting its own quoted text level after level, which doubles it at every level.
  const std::string_view trimmed = trim_white_space(*text);
  if (trimmed.size() > kMaxKeyText) return std::unexpected(std::string("key text too long"));
  return std::string(trimmed);
}

std::expected<Json, std::string> convert(const YAML::Node& node, int depth, bool lenient) {
  const CoreTag tag = lenient ? CoreTag::None : classify_tag(node.Tag());
  // The object a foreign tag becomes is one level of the result too.
  const int inner = tag == CoreTag::Other ? depth + 1 : depth;
  if (inner > kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
  Json value;
  switch (node.Type()) {
    case YAML::NodeType::Undefined:
    case YAML::NodeType::Null:
      value = nullptr;
      break;
    case YAML::NodeType::Scalar: {
      Scalar s = resolve_scalar(node);
      if (auto* text = std::get_if<std::string>(&s)) {
        auto ok = checked(std::move(*text));
        if (!ok) return std::unexpected(std::move(ok.error()));
        value = std::move(*ok);
      } else {
        value = scalar_to_json(s);
      }
      break;
    }
    case YAML::NodeType::Sequence: {
      if (inner >= kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
      value = Json::array();
      for (const auto& item : node) {
        auto v = convert(item, inner + 1, lenient);
        if (!v) return v;
        value.push_back(std::move(*v));
      }
      break;
    }
    case YAML::NodeType::Map: {
      if (inner >= kMaxDepth) return std::unexpected(std::string("recursion limit exceeded"));
      value = Json::object();
      for (const auto& kv : node) {
        auto k = lenient ? lenient_key_text(kv.first, inner + 1) : key_text(kv.first);
        if (k) k = checked(std::move(*k));
        if (!k && lenient) continue;  // a key that cannot be written drops its entry
        if (!k) return std::unexpected(std::move(k.error()));
        auto v = convert(kv.second, inner + 1, lenient);
        if (!v) return v;
        value[*k] = std::move(*v);
      }
      break;
    }
  }
  if (tag == CoreTag::Other) {
    auto name = checked(tag_text(node.Tag()));
    if (!name) return std::unexpected(std::move(name.error()));
    Json wrapped = Json::object();
    wrapped[*name] = std::move(value);
    return wrapped;
  }
  return value;
}

// Counts the nodes a document writes out itself; an alias is not one.
class NodeCounter : public YAML::EventHandler {
 public:
  std::size_t count = 0;

  void OnDocumentStart(const YAML::Mark&) override {}
  void OnDocumentEnd() override {}
  void OnNull(const YAML::Mark&, YAML::anchor_t) override { ++count; }
  void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
  void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {
    ++count;
  }
  void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                       YAML::EmitterStyle::value) override {
    ++count;
  }
  void OnSequenceEnd() override {}
  void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                  YAML::EmitterStyle::value) override {
    ++count;
  }
  void OnMapEnd() override {}
};

// The reader guesses UTF-16 or UTF-32 from NUL bytes and passes other bytes on as they are,
// so only clean UTF-8 is let through.
std::optional<std::string> refused_text(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return std::string("document holds a NUL character");
  if (!is_valid_utf8(text)) return std::string("document is not valid UTF-8");
  return std::nullopt;
}

std::size_t budget_for(std::size_t own, const YamlLimits& limits) {
  std::size_t scaled = std::numeric_limits<std::size_t>::max();
  if (limits.nodes_per_own_node == 0 || own <= scaled / limits.nodes_per_own_node) {
    scaled = own * limits.nodes_per_own_node;
  }
  return std::max(limits.min_node_budget, scaled);
}

// The node's position. yaml-cpp keeps it private to its own builder; `as_if`, whose every
// specialisation is a friend of YAML::Node, is the one way in.
struct MarkNode {};

}  // namespace
}  // namespace nuvro::yaml

template <>
struct YAML::as_if<nuvro::yaml::MarkNode, void> {
  static void set(const YAML::Node& node, const YAML::Mark& mark) {
    if (node.m_pNode) node.m_pNode->set_mark(mark);
  }
};

namespace nuvro::yaml {
namespace {

// Byte offsets of the reader's positions, which count characters; positions are asked for
// mostly in order, so the walk goes on from the last one.
class ByteOffsets {
 public:
  explicit ByteOffsets(std::string_view text) : text_(text) {}
  std::size_t at(std::size_t chars) {
    if (chars < chars_) chars_ = bytes_ = 0;
    while (chars_ < chars && bytes_ < text_.size()) {
      const auto lead = static_cast<unsigned char>(text_[bytes_]);
      bytes_ += lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      ++chars_;
    }
    return std::min(bytes_, text_.size());
  }

 private:
  std::string_view text_;
  std::size_t chars_ = 0, bytes_ = 0;
};

// Whole documents are read with the event parser of libyaml, several times quicker than the
// scanner behind YAML::Load, and built into the same nodes YAML::Load gives: an untagged plain
// scalar is tagged "?", an untagged quoted or block one "!", aliases share their anchor's node.
class EventReader {
 public:
  EventReader(std::string_view text, NodeForm form) : form_(form), offsets_(text) {
    ok_ = yaml_parser_initialize(&parser_) != 0;
    if (!ok_) return;
    yaml_parser_set_input_string(&parser_, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    yaml_parser_set_encoding(&parser_, YAML_UTF8_ENCODING);
  }
  ~EventReader() {
    if (ok_) yaml_parser_delete(&parser_);
  }
  EventReader(const EventReader&) = delete;
  EventReader& operator=(const EventReader&) = delete;

  std::size_t own_nodes() const { return own_; }
  bool saw_document() const { return saw_document_; }

  // The first document (a null node for an empty stream); an error for a second one.
  std::expected<YAML::Node, std::string> read() {
    if (!ok_) return std::unexpected(std::string("the YAML reader could not start"));
    Event e;
    if (!next(e)) return fail_parse();  // stream start
    if (!next(e)) return fail_parse();
    if (e.ev.type == YAML_STREAM_END_EVENT) return YAML::Node(YAML::NodeType::Null);
    saw_document_ = true;  // e is the document start
    if (!next(e)) return fail_parse();
    auto root = node(e, 0);
    if (!root) return root;
    if (!next(e)) return fail_parse();  // document end
    if (!next(e)) return fail_parse();
    if (e.ev.type != YAML_STREAM_END_EVENT) return std::unexpected(std::string("expected a single document in the stream"));
    return root;
  }

 private:
  struct Event {
    yaml_event_t ev{};
    bool held = false;
    Event() = default;
    Event(const Event&) = delete;
    Event& operator=(const Event&) = delete;
    ~Event() { reset(); }
    void reset() {
      if (held) yaml_event_delete(&ev);
      held = false;
    }
  };

  bool next(Event& e) {
    e.reset();
    if (!yaml_parser_parse(&parser_, &e.ev)) return false;
    e.held = true;
    return true;
  }

  std::unexpected<std::string> fail_parse() const {
    std::string msg = parser_.problem ? parser_.problem : "invalid YAML";
    if (parser_.context) msg = std::string(parser_.context) + ": " + msg;
    return std::unexpected(msg + " at line " + std::to_string(parser_.problem_mark.line + 1) + " column " +
                           std::to_string(parser_.problem_mark.column + 1));
  }

  static std::string text_of(const unsigned char* s) { return s ? reinterpret_cast<const char*>(s) : std::string(); }

  // A later anchor of the same name hides the earlier one. Never assign a YAML::Node that
  // is already there: assignment rewrites the node it refers to, and every alias with it.
  void remember(const unsigned char* anchor, const YAML::Node& n) {
    if (!anchor) return;
    std::string name = text_of(anchor);
    anchors_.erase(name);
    anchors_.emplace(std::move(name), n);
  }

  YAML::Node positioned(YAML::Node n, const yaml_mark_t& m) {
    if (form_ != NodeForm::Positioned) return n;
    YAML::Mark mark;
    mark.pos = static_cast<int>(std::min<std::size_t>(offsets_.at(m.index), std::numeric_limits<int>::max()));
    mark.line = static_cast<int>(std::min<std::size_t>(m.line, std::numeric_limits<int>::max()));
    mark.column = static_cast<int>(std::min<std::size_t>(m.column, std::numeric_limits<int>::max()));
    YAML::as_if<MarkNode, void>::set(n, mark);
    return n;
  }

  // The node that `first` opens. Nesting beyond what any conversion accepts is refused here,
  // so the builder's own recursion stays bounded.
  std::expected<YAML::Node, std::string> node(Event& first, int depth) {
    if (depth > kMaxDepth + 1) return std::unexpected(std::string("recursion limit exceeded"));
    yaml_event_t& ev = first.ev;
    switch (ev.type) {
      case YAML_ALIAS_EVENT: {
        auto it = anchors_.find(text_of(ev.data.alias.anchor));
        if (it == anchors_.end()) return std::unexpected("unknown anchor " + text_of(ev.data.alias.anchor));
        return it->second;
      }
      case YAML_SCALAR_EVENT: {
        ++own_;
        const auto& sc = ev.data.scalar;
        const std::string_view value(reinterpret_cast<const char*>(sc.value), sc.length);
        const bool plain = sc.style == YAML_PLAIN_SCALAR_STYLE;
        if (form_ == NodeForm::Positioned && plain && !sc.tag && is_null_text(value)) {
          YAML::Node n = positioned(YAML::Node(YAML::NodeType::Null), ev.start_mark);
          remember(sc.anchor, n);
          return n;
        }
        YAML::Node n = positioned(YAML::Node(std::string(value)), ev.start_mark);
        if (sc.tag) n.SetTag(text_of(sc.tag));
        else n.SetTag(plain ? "?" : "!");
        remember(sc.anchor, n);
        return n;
      }
      case YAML_SEQUENCE_START_EVENT:
      case YAML_MAPPING_START_EVENT: {
        ++own_;
        const bool map = ev.type == YAML_MAPPING_START_EVENT;
        const unsigned char* tag = map ? ev.data.mapping_start.tag : ev.data.sequence_start.tag;
        const unsigned char* anchor = map ? ev.data.mapping_start.anchor : ev.data.sequence_start.anchor;
        YAML::Node n = positioned(YAML::Node(map ? YAML::NodeType::Map : YAML::NodeType::Sequence), ev.start_mark);
        n.SetTag(tag ? text_of(tag) : "?");
        remember(anchor, n);
        const yaml_event_type_t end = map ? YAML_MAPPING_END_EVENT : YAML_SEQUENCE_END_EVENT;
        Event e;
        for (;;) {
          if (!next(e)) return fail_parse();
          if (e.ev.type == end) break;
          auto item = node(e, depth + 1);
          if (!item) return item;
          if (!map) {
            n.push_back(*item);
            continue;
          }
          if (!next(e)) return fail_parse();
          auto value = node(e, depth + 1);
          if (!value) return value;
          n.force_insert(*item, *value);
        }
        return n;
      }
      default:
        return std::unexpected(std::string("unexpected YAML event"));
    }
  }

  yaml_parser_t parser_{};
  bool ok_ = false;
  NodeForm form_;
  ByteOffsets offsets_;
  bool saw_document_ = false;
  std::size_t own_ = 0;
  std::unordered_map<std::string, YAML::Node> anchors_;
};

std::string syntax_error(const YAML::Exception& e) {
  if (e.mark.is_null()) return e.msg;
  return e.msg + " at line " + std::to_string(e.mark.line + 1) + " column " +
         std::to_string(e.mark.column + 1);
}

}  // namespace

Scalar resolve_plain(std::string_view text) {
  if (is_null_text(text)) return Null{};
  if (auto b = bool_text(text)) return *b;
  if (auto i = int_text(text)) return *i;
  if (auto f = float_text(text)) return *f;
  return std::string(text);
}

Scalar resolve_scalar(const YAML::Node& node) {
  if (!node.IsDefined() || node.IsNull()) return Null{};
  if (!node.IsScalar()) return std::string();
  const CoreTag tag = classify_tag(node.Tag());
  if (tag == CoreTag::None || tag == CoreTag::Other || tag == CoreTag::Seq || tag == CoreTag::Map) {
    return resolve_plain(node.Scalar());
  }
  return resolve_tagged(tag, node.Scalar());
}

bool is_null(const YAML::Node& node) {
  return std::holds_alternative<Null>(resolve_scalar(node));
}

Json scalar_to_json(const Scalar& scalar) {
  return std::visit(
      [](const auto& v) -> Json {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Null>) {
          return nullptr;
        } else if constexpr (std::is_same_v<T, double>) {
          if (!std::isfinite(v)) return nullptr;
          return v;
        } else {
          return v;
        }
      },
      scalar);
}

std::expected<Json, std::string> to_json(const YAML::Node& node, std::size_t node_budget) {
  if (!within_budget(node, node_budget, 0)) return std::unexpected(std::string("node budget exceeded"));
  return convert(node, 0, false);
}

std::expected<Json, std::string> to_json_lenient(const YAML::Node& node, std::size_t& node_budget) {
  if (!within_budget(node, node_budget, 0, true)) {
    node_budget = 0;
    return std::unexpected(std::string("node budget exceeded"));
  }
  return convert(node, 0, true);
}

bool has_foreign_tag(const YAML::Node& node) { return classify_tag(node.Tag()) == CoreTag::Other; }

std::optional<std::string> string_scalar(const YAML::Node& node) {
  if (!node.IsScalar()) return std::nullopt;
  Scalar s = resolve_scalar(node);
  if (auto* text = std::get_if<std::string>(&s)) return std::move(*text);
  return std::nullopt;
}

std::expected<Json, std::string> parse_to_json(std::string_view text, const YamlLimits& limits) {
  if (auto bad = refused_text(text)) return std::unexpected(std::move(*bad));
  const std::string owned(text);
  NodeCounter counter;
  YAML::Node root;
  try {
    std::istringstream events(owned);
    YAML::Parser parser(events);
    parser.HandleNextDocument(counter);
    root = YAML::Load(owned);
  } catch (const YAML::Exception& e) {
    return std::unexpected(syntax_error(e));
  }
  return to_json(root, budget_for(counter.count, limits));
}

std::expected<Document, std::string> load_document(std::string_view text, const YamlLimits& limits, NodeForm form) {
  if (auto bad = refused_text(text)) return std::unexpected(std::move(*bad));
  EventReader reader(text, form);
  std::expected<YAML::Node, std::string> built;
  try {
    built = reader.read();
  } catch (const YAML::Exception& e) {
    return std::unexpected(std::string(e.what()));
  }
  if (!built) return std::unexpected(std::move(built.error()));
  Document d;
  d.root = std::make_shared<YAML::Node>(std::move(*built));
  d.node_budget = budget_for(reader.own_nodes(), limits);
  d.no_document = !reader.saw_document();
  return d;
}

}  // namespace nuvro::yaml

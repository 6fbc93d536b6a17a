// The `tool` submodule: the tool records, the streamed tool-call parser, and the static and
// keyword tool strategies.
#include "bindings/modules/tool.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/getters.hpp"
#include "bindings/frame/call_context.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/callable.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/modules/strategy.hpp"
#include "engine/agent/tool_strategy.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {

namespace {

using agent::ToolControl;
using agent::ToolDescriptor;
using agent::ToolReturn;

// A JSON-bridge conversion of an optional argument: absent or None gives null.
bool json_or_null(PyObject* o, Json& out) {
  out = nullptr;
  if (!o || o == Py_None) return true;
  std::optional<Json> j = py_to_json(o);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

bool json_arg(PyObject* o, Json& out) {
  std::optional<Json> j = py_to_json(o);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

// ---- ToolSchema ----------------------------------------------------------------------------

PyObject* schema_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"ToolSchema", "__new__", {"value"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  agent::ToolSchema s;
  if (!json_arg(a[0], s.value)) return nullptr;
  return ToolSchemaClass::create(type, std::move(s));
}

PyObject* schema_to_dict(PyObject* self) {
  SharedRef<ToolSchemaClass> me;
  if (!me.borrow(self)) return nullptr;
  return json_to_py(me->value);
}

PyObject* schema_empty_object(PyObject*) {
  return ToolSchemaClass::wrap(agent::ToolSchema::empty_object());
}

PyObject* schema_repr(PyObject* self) {
  return repr_with<ToolSchemaClass>(self, [](const agent::ToolSchema& s) {
    return "ToolSchema(" + json_dump(s.value) + ")";
  });
}

// ---- ToolDescriptor ------------------------------------------------------------------------

PyObject* descriptor_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"ToolDescriptor", "__new__", {"id", "name", "description", "schema"}, 3};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  ToolDescriptor d;
  std::optional<agent::ToolSchema> schema;
  if (!extract(a[0], "id", d.id) || !extract(a[1], "name", d.name) ||
      !extract(a[2], "description", d.description) ||
      !extract_arg_or_default<ToolSchemaClass>(a[3], "schema", schema))
    return nullptr;
  d.schema = schema ? std::move(*schema) : agent::ToolSchema::empty_object();
  return ToolDescriptorClass::create(type, std::move(d));
}

PyObject* descriptor_schema(PyObject* self) {
  SharedRef<ToolDescriptorClass> me;
  if (!me.borrow(self)) return nullptr;
  return ToolSchemaClass::wrap(me->schema);
}

std::string show_descriptor(const char* cls, const ToolDescriptor& d) {
  return std::string(cls) + "(id=" + nuvro::quoted(d.id) + ", name=" + nuvro::quoted(d.name) + ")";
}

PyObject* descriptor_repr(PyObject* self) {
  return repr_with<ToolDescriptorClass>(
      self, [](const ToolDescriptor& d) { return show_descriptor("ToolDescriptor", d); });
}

// ---- Provider ------------------------------------------------------------------------------

PyObject* provider_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"Provider", "__new__", {"name"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  std::string name;
  if (!extract(a[0], "name", name)) return nullptr;
  if (name == "openai" || name == "open_ai")
    return ProviderClass::create(type, agent::Provider::OpenAi);
  if (name == "anthropic") return ProviderClass::create(type, agent::Provider::Anthropic);
  return raise(PyExc_ValueError, "unknown provider: " + nuvro::quoted(name));
}

PyObject* provider_openai(PyObject*) { return ProviderClass::wrap(agent::Provider::OpenAi); }
PyObject* provider_anthropic(PyObject*) { return ProviderClass::wrap(agent::Provider::Anthropic); }

PyObject* provider_name(PyObject* self) {
  SharedRef<ProviderClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(agent::provider_name(*me));
}

PyObject* provider_repr(PyObject* self) {
  return repr_with<ProviderClass>(self, [](agent::Provider p) {
    return "Provider(" + nuvro::quoted(agent::provider_name(p)) + ")";
  });
}

// ---- ParsedToolCall and ToolCallParser --------------------------------------------------------

PyObject* parsed_arguments(PyObject* self) {
  SharedRef<ParsedToolCallClass> me;
  if (!me.borrow(self)) return nullptr;
  Result<Json> args = agent::parse_tool_args(*me);
  if (!args) return raise_core_error(args.error());
  return json_to_py(*args);
}

PyObject* parsed_repr(PyObject* self) {
  return repr_with<ParsedToolCallClass>(self, [](const agent::ParsedToolCall& c) {
    return "ParsedToolCall(id=" + nuvro::quoted(c.id) + ", name=" + nuvro::quoted(c.name) + ")";
  });
}

PyObject* parser_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"ToolCallParser", "__new__", {"provider"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  agent::Provider p{};
  if (!extract_arg<ProviderClass>(a[0], "provider", p)) return nullptr;
  return ToolCallParserClass::create(type, agent::ToolCallParser(p));
}

PyObject* parser_finished() {
  return raise(PyExc_ValueError, "ToolCallParser: parser already finished");
}

PyObject* parser_feed(PyObject* self, CallArgs call) {
  static constexpr Params kFeed{"ToolCallParser", "feed", {"delta"}};
  BoundArgs a;
  if (!bind(kFeed, call, a)) return nullptr;
  ExclusiveRef<ToolCallParserClass> me;
  if (!me.borrow(self)) return nullptr;
  if (me->finished()) return parser_finished();
  Json delta;
  if (!json_arg(a[0], delta)) return nullptr;
  Result<void> r = me->feed(delta);
  if (!r) return raise_core_error(r.error());
  Py_RETURN_NONE;
}

PyObject* parser_finish(PyObject* self) {
  ExclusiveRef<ToolCallParserClass> me;
  if (!me.borrow(self)) return nullptr;
  if (me->finished()) return parser_finished();
  return ParsedToolCallClass::wrap_list(me->finish());
}

// ---- ToolSet ---------------------------------------------------------------------------------

PyObject* toolset_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"ToolSet", "__new__", {"id", "version"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  std::string id, version_text;
  if (!extract(a[0], "id", id) || !extract(a[1], "version", version_text)) return nullptr;
  std::optional<Version> version = version_from_py(version_text);
  if (!version) return nullptr;
  return ToolSetClass::create(
      type, std::make_shared<const agent::ToolSet>(std::move(id), std::move(*version),
                                                   std::vector<agent::ToolHandle>{}));
}

template <class F>
PyObject* toolset_read(PyObject* self, F read) {
  SharedRef<ToolSetClass> me;
  if (!me.borrow(self)) return nullptr;
  return read(**me);
}

PyObject* toolset_id(PyObject* self) {
  return toolset_read(self, [](const agent::ToolSet& s) { return to_py(s.id()); });
}
PyObject* toolset_version(PyObject* self) {
  return toolset_read(self, [](const agent::ToolSet& s) { return to_py(s.version().to_string()); });
}
PyObject* toolset_author(PyObject* self) {
  return toolset_read(self, [](const agent::ToolSet& s) { return to_py(s.author()); });
}
PyObject* toolset_description(PyObject* self) {
  return toolset_read(self, [](const agent::ToolSet& s) { return to_py(s.description()); });
}

Py_ssize_t toolset_len(PyObject* self) {
  return guard([&]() -> Py_ssize_t {
    SharedRef<ToolSetClass> me;
    if (!me.borrow(self)) return -1;
    return Py_ssize_t((*me)->size());
  });
}

PyObject* toolset_repr(PyObject* self) {
  return toolset_read(self, [](const agent::ToolSet& s) {
    return to_py("ToolSet(id=" + nuvro::quoted(s.id()) + ", version=" + nuvro::quoted(s.version().to_string()) +
                 ", tools=" + std::to_string(s.size()) + ")");
  });
}

// ---- HandoffTool and RichTool -----------------------------------------------------------------

PyObject* handoff_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"HandoffTool", "__new__", {"target_agent"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  agent::CallableRef target;
  if (!extract_arg<CallableClass>(a[0], "target_agent", target)) return nullptr;
  return HandoffToolClass::create(
      type, std::make_shared<const agent::HandoffTool>(std::string(target->label())));
}

PyObject* handoff_descriptor(PyObject* self) {
  SharedRef<HandoffToolClass> me;
  if (!me.borrow(self)) return nullptr;
  return ToolDescriptorClass::wrap((*me)->descriptor());
}

PyObject* handoff_default_target(PyObject* self) {
  SharedRef<HandoffToolClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py((*me)->target());
}

PyObject* handoff_repr(PyObject* self) {
  return repr_with<HandoffToolClass>(self, [](const std::shared_ptr<const agent::HandoffTool>& h) {
    return "HandoffTool(target=" + nuvro::quoted(h->target()) + ")";
  });
}

PyObject* rich_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"RichTool", "__new__", {"descriptor"}};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  ToolDescriptor d;
  if (!extract_arg<ToolDescriptorClass>(a[0], "descriptor", d)) return nullptr;
  return RichToolClass::create(type, std::move(d));
}

PyObject* rich_descriptor(PyObject* self) {
  SharedRef<RichToolClass> me;
  if (!me.borrow(self)) return nullptr;
  return ToolDescriptorClass::wrap(*me);
}

PyObject* rich_invoke(PyObject* self, CallArgs call) {
  static constexpr Params kInvoke{"RichTool", "invoke_rich", {"_args"}};
  BoundArgs a;
  if (!bind(kInvoke, call, a)) return nullptr;
  SharedRef<RichToolClass> me;
  if (!me.borrow(self)) return nullptr;
  return raise(PyExc_NotImplementedError,
               "RichTool.invoke_rich: register a guest tool factory and dispatch via "
               "guest.PyToolAdapter; a Python-facing RichTool callable interface lands in a "
               "follow-up.");
}

PyObject* rich_repr(PyObject* self) {
  return repr_with<RichToolClass>(
      self, [](const ToolDescriptor& d) { return show_descriptor("RichTool", d); });
}

// ---- ToolControl and ToolReturn -------------------------------------------------------------------

PyObject* control_handoff(PyObject*, CallArgs call) {
  static constexpr Params kHandoff{"ToolControl", "handoff", {"target", "payload"}, 1};
  BoundArgs a;
  if (!bind(kHandoff, call, a)) return nullptr;
  std::string target;
  Json payload;
  if (!extract(a[0], "target", target) || !json_or_null(a[1], payload)) return nullptr;
  return ToolControlClass::wrap(ToolControl::handoff(std::move(target), std::move(payload)));
}

PyObject* control_done(PyObject*, CallArgs call) {
  static constexpr Params kDone{"ToolControl", "done", {"value"}};
  BoundArgs a;
  if (!bind(kDone, call, a)) return nullptr;
  Json value;
  if (!json_arg(a[0], value)) return nullptr;
  return ToolControlClass::wrap(ToolControl::done(std::move(value)));
}

PyObject* control_update(PyObject*, CallArgs call) {
  static constexpr Params kUpdate{"ToolControl", "update", {"updates"}};
  BoundArgs a;
  if (!bind(kUpdate, call, a)) return nullptr;
  DictArg d;
  if (!extract(a[0], "updates", d)) return nullptr;
  // The dict's own item iterator, so a dict changed by a conversion is reported as Python does.
  Ref view = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyDict_Type), "items",
                                            "O", d.dict));
  if (!view) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(view.get()));
  if (!it) return nullptr;
  std::vector<std::pair<std::string, Json>> updates;
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    std::string key;
    Json value;
    if (!convert(PyTuple_GET_ITEM(item.get(), 0), key) ||
        !json_arg(PyTuple_GET_ITEM(item.get(), 1), value))
      return nullptr;
    updates.emplace_back(std::move(key), std::move(value));
  }
  if (PyErr_Occurred()) return nullptr;
  return ToolControlClass::wrap(ToolControl::update(std::move(updates)));
}

PyObject* control_kind(PyObject* self) {
  SharedRef<ToolControlClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(me->kind());
}

PyObject* control_to_dict(PyObject* self) {
  SharedRef<ToolControlClass> me;
  if (!me.borrow(self)) return nullptr;
  return json_to_py(me->to_json());
}

PyObject* control_repr(PyObject* self) {
  return repr_with<ToolControlClass>(self, [](const ToolControl& c) {
    return "ToolControl(kind=" + nuvro::quoted(c.kind()) + ")";
  });
}

PyObject* return_content(PyObject*, CallArgs call) {
  static constexpr Params kContent{"ToolReturn", "content", {"value"}};
  BoundArgs a;
  if (!bind(kContent, call, a)) return nullptr;
  Json value;
  if (!json_arg(a[0], value)) return nullptr;
  return ToolReturnClass::wrap(ToolReturn::content(std::move(value)));
}

PyObject* return_content_and_artifact(PyObject*, CallArgs call) {
  static constexpr Params kPair{"ToolReturn", "content_and_artifact", {"content", "artifact"}};
  BoundArgs a;
  if (!bind(kPair, call, a)) return nullptr;
  Json content, artifact;
  if (!json_arg(a[0], content) || !json_arg(a[1], artifact)) return nullptr;
  return ToolReturnClass::wrap(ToolReturn::content_and_artifact(std::move(content), std::move(artifact)));
}

PyObject* return_command(PyObject*, CallArgs call) {
  static constexpr Params kCommand{"ToolReturn", "command", {"ctrl"}};
  BoundArgs a;
  if (!bind(kCommand, call, a)) return nullptr;
  ToolControl ctrl;
  if (!extract_arg<ToolControlClass>(a[0], "ctrl", ctrl)) return nullptr;
  return ToolReturnClass::wrap(ToolReturn::command(std::move(ctrl)));
}

PyObject* return_kind(PyObject* self) {
  SharedRef<ToolReturnClass> me;
  if (!me.borrow(self)) return nullptr;
  return to_py(me->kind());
}

PyObject* return_to_dict(PyObject* self) {
  SharedRef<ToolReturnClass> me;
  if (!me.borrow(self)) return nullptr;
  return json_to_py(me->to_json());
}

PyObject* return_repr(PyObject* self) {
  return repr_with<ToolReturnClass>(self, [](const ToolReturn& r) {
    return "ToolReturn(kind=" + nuvro::quoted(r.kind()) + ")";
  });
}

// ---- PermissionSpec ----------------------------------------------------------------------------

PyObject* permission_new(PyTypeObject* type, CallArgs call) {
  static constexpr Params kNew{"PermissionSpec", "__new__", {"depends_on", "requires_explicit_grant"}, 0};
  BoundArgs a;
  if (!bind(kNew, call, a)) return nullptr;
  agent::PermissionSpec p;
  if (!extract(a[0], "depends_on", p.depends_on) ||
      !extract(a[1], "requires_explicit_grant", p.requires_explicit_grant))
    return nullptr;
  return PermissionSpecClass::create(type, std::move(p));
}

PyObject* permission_repr(PyObject* self) {
  return repr_with<PermissionSpecClass>(self, [](const agent::PermissionSpec& p) {
    return "PermissionSpec(depends_on=" + std::to_string(p.depends_on.size()) +
           ", requires_explicit_grant=" + (p.requires_explicit_grant ? "true" : "false") + ")";
  });
}

// ---- functions -------------------------------------------------------------------------------------

PyObject* fn_handoff_tool(PyObject*, CallArgs call) {
  static constexpr Params kHandoffTool{nullptr, "handoff_tool", {"target_agent"}};
  BoundArgs a;
  if (!bind(kHandoffTool, call, a)) return nullptr;
  agent::CallableRef target;
  if (!extract_arg<CallableClass>(a[0], "target_agent", target)) return nullptr;
  return ToolDescriptorClass::wrap(agent::HandoffTool(std::string(target->label())).descriptor());
}

std::vector<agent::ToolHandle> descriptor_only_tools(std::vector<ToolDescriptor> descriptors) {
  std::vector<agent::ToolHandle> tools;
  tools.reserve(descriptors.size());
  for (ToolDescriptor& d : descriptors)
    tools.push_back(std::make_shared<agent::DescriptorOnlyTool>(std::move(d)));
  return tools;
}

PyObject* fn_static_tool_strategy(PyObject*, CallArgs call) {
  static constexpr Params kStatic{nullptr, "static_tool_strategy", {"tools"}};
  BoundArgs a;
  if (!bind(kStatic, call, a)) return nullptr;
  std::vector<ToolDescriptor> descriptors;
  if (!extract_list<ToolDescriptorClass>(a[0], "tools", descriptors)) return nullptr;
  return ToolStrategyHandleClass::wrap(
      std::make_shared<agent::StaticToolStrategy>(descriptor_only_tools(std::move(descriptors))));
}

PyObject* fn_keyword_tool_strategy(PyObject*, CallArgs call) {
  static constexpr Params kKeyword{nullptr, "keyword_tool_strategy", {"tools", "keywords"}};
  BoundArgs a;
  if (!bind(kKeyword, call, a)) return nullptr;
  std::vector<ToolDescriptor> descriptors;
  DictArg keywords;
  if (!extract_list<ToolDescriptorClass>(a[0], "tools", descriptors) ||
      !extract(a[1], "keywords", keywords))
    return nullptr;
  std::vector<agent::KeywordToolEntry> entries;
  entries.reserve(descriptors.size());
  for (ToolDescriptor& d : descriptors) {
    Ref name = Ref::steal(to_py(d.name));
    if (!name) return nullptr;
    PyObject* value = PyDict_GetItemWithError(keywords.dict, name.get());  // borrowed
    agent::KeywordToolEntry entry{std::move(d), {}};
    if (value) {
      // Raised as it is: the error belongs to one entry of the dict, not to the argument.
      if (!convert(value, entry.keywords)) return nullptr;
    } else if (PyErr_Occurred()) {
      return nullptr;
    }
    entries.push_back(std::move(entry));
  }
  return ToolStrategyHandleClass::wrap(std::make_shared<agent::KeywordToolStrategy>(std::move(entries)));
}

PyMethodDef g_functions[] = {
    fastcall_def<&fn_handoff_tool>("handoff_tool",
        "handoff_tool(target_agent)\n--\n\n"
        "Factory: build a `ToolDescriptor` advertising a handoff tool that\n"
        "transfers control to the given target agent."),
    fastcall_def<&fn_static_tool_strategy>("static_tool_strategy",
        "static_tool_strategy(tools)\n--\n\n"
        "Build a `ToolStrategy` that always offers the same fixed set of\n"
        "tool descriptors. Useful for agents whose tool surface is known\n"
        "statically."),
    fastcall_def<&fn_keyword_tool_strategy>("keyword_tool_strategy",
        "keyword_tool_strategy(tools, keywords)\n--\n\n"
        "Build a `ToolStrategy` that selects tools whose configured trigger\n"
        "keywords appear in the user turn.\n\n"
        "`keywords` maps `tool_name -> [trigger_word, ...]`. Tool names\n"
        "missing from the dict are never selected."),
};

}  // namespace

void ToolSchemaClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&schema_new>);
  t.method("to_dict", &entry::noargs<&schema_to_dict>, METH_NOARGS, "to_dict($self)\n--\n\n");
  t.static_method("empty_object", &entry::noargs<&schema_empty_object>, METH_NOARGS,
                  "empty_object()\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&schema_repr>);
}

void ToolDescriptorClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&descriptor_new>);
  t.getter("id", &field<ToolDescriptorClass, &ToolDescriptor::id>);
  t.getter("name", &field<ToolDescriptorClass, &ToolDescriptor::name>);
  t.getter("description", &field<ToolDescriptorClass, &ToolDescriptor::description>);
  t.method("schema", &entry::noargs<&descriptor_schema>, METH_NOARGS, "schema($self)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&descriptor_repr>);
}

void ProviderClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&provider_new>);
  t.static_method("openai", &entry::noargs<&provider_openai>, METH_NOARGS, "openai()\n--\n\n");
  t.static_method("anthropic", &entry::noargs<&provider_anthropic>, METH_NOARGS,
                  "anthropic()\n--\n\n");
  t.getter("name", &entry::getter<&provider_name>);
  t.slot(Py_tp_repr, &entry::unary<&provider_repr>);
}

void ParsedToolCallClass::define(TypeDef& t) {
  t.getter("id", &field<ParsedToolCallClass, &agent::ParsedToolCall::id>);
  t.getter("name", &field<ParsedToolCallClass, &agent::ParsedToolCall::name>);
  t.getter("arguments_raw", &field<ParsedToolCallClass, &agent::ParsedToolCall::arguments_raw>);
  t.method("arguments", &entry::noargs<&parsed_arguments>, METH_NOARGS,
           "arguments($self)\n--\n\n"
           "Parse the accumulated raw JSON arguments. Returns the parsed\n"
           "Python value, or raises `ValueError` for malformed JSON.");
  t.slot(Py_tp_repr, &entry::unary<&parsed_repr>);
}

void ToolCallParserClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&parser_new>);
  t.method("feed", &entry::fastcall<&parser_feed>,
           "feed($self, delta)\n--\n\n"
           "Feed a streaming tool-call delta. `delta` is a JSON-serialisable\n"
           "Python value.");
  t.method("finish", &entry::noargs<&parser_finish>, METH_NOARGS,
           "finish($self)\n--\n\n"
           "Drain accumulated tool calls. After `finish()` the parser is\n"
           "consumed; create a new one for the next stream.");
}

void ToolSetClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&toolset_new>);
  t.getter("id", &entry::getter<&toolset_id>);
  t.getter("version", &entry::getter<&toolset_version>);
  t.getter("author", &entry::getter<&toolset_author>);
  t.getter("description", &entry::getter<&toolset_description>);
  t.slot(Py_sq_length, &toolset_len);
  t.slot(Py_tp_repr, &entry::unary<&toolset_repr>);
}

void HandoffToolClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&handoff_new>);
  t.method("descriptor", &entry::noargs<&handoff_descriptor>, METH_NOARGS,
           "descriptor($self)\n--\n\n"
           "Return the underlying `ToolDescriptor` for downstream wiring\n"
           "(e.g. building a `ToolSet`).");
  t.getter("default_target", &entry::getter<&handoff_default_target>);
  t.slot(Py_tp_repr, &entry::unary<&handoff_repr>);
}

void RichToolClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&rich_new>);
  t.method("descriptor", &entry::noargs<&rich_descriptor>, METH_NOARGS, "descriptor($self)\n--\n\n");
  t.method("invoke_rich", &entry::fastcall<&rich_invoke>,
           "invoke_rich($self, _args)\n--\n\n"
           "Placeholder for a fully wired Python-implementable RichTool.\n"
           "Production wiring lives alongside the guest tool adapter; until\n"
           "then, attempting to invoke raises.");
  t.slot(Py_tp_repr, &entry::unary<&rich_repr>);
}

void ToolControlClass::define(TypeDef& t) {
  t.static_method("handoff", &entry::fastcall<&control_handoff>,
                  "handoff(target, payload=None)\n--\n\n"
                  "`ToolControl.handoff(target, payload=None)`.");
  t.static_method("done", &entry::fastcall<&control_done>,
                  "done(value)\n--\n\n"
                  "`ToolControl.done(value)`.");
  t.static_method("update", &entry::fastcall<&control_update>,
                  "update(updates)\n--\n\n"
                  "`ToolControl.update({key: value, ...})` \u2014 patch workflow channels.");
  t.getter("kind", &entry::getter<&control_kind>);
  t.method("to_dict", &entry::noargs<&control_to_dict>, METH_NOARGS, "to_dict($self)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&control_repr>);
}

void ToolReturnClass::define(TypeDef& t) {
  t.static_method("content", &entry::fastcall<&return_content>,
                  "content(value)\n--\n\n"
                  "`ToolReturn.content(value)` \u2014 plain content.");
  t.static_method("content_and_artifact", &entry::fastcall<&return_content_and_artifact>,
                  "content_and_artifact(content, artifact)\n--\n\n"
                  "`ToolReturn.content_and_artifact(content, artifact)` \u2014 pair a\n"
                  "model-visible value with an out-of-band artifact slot.");
  t.static_method("command", &entry::fastcall<&return_command>,
                  "command(ctrl)\n--\n\n"
                  "`ToolReturn.command(ctrl)` \u2014 drive the harness/graph.");
  t.getter("kind", &entry::getter<&return_kind>);
  t.method("to_dict", &entry::noargs<&return_to_dict>, METH_NOARGS, "to_dict($self)\n--\n\n");
  t.slot(Py_tp_repr, &entry::unary<&return_repr>);
}

void PermissionSpecClass::define(TypeDef& t) {
  t.slot(Py_tp_new, &entry::new_<&permission_new>);
  t.getter("depends_on", &field<PermissionSpecClass, &agent::PermissionSpec::depends_on>);
  t.getter("requires_explicit_grant",
           &field<PermissionSpecClass, &agent::PermissionSpec::requires_explicit_grant>);
  t.slot(Py_tp_repr, &entry::unary<&permission_repr>);
}

int register_tool_module(PyObject* parent) {
  Ref m = new_submodule("tool");
  if (!m) return -1;
  if (add_class<ToolSchemaClass>(m.get()) < 0 || add_class<ToolDescriptorClass>(m.get()) < 0 ||
      add_class<ProviderClass>(m.get()) < 0 || add_class<ParsedToolCallClass>(m.get()) < 0 ||
      add_class<ToolCallParserClass>(m.get()) < 0 || add_class<ToolSetClass>(m.get()) < 0 ||
      add_class<HandoffToolClass>(m.get()) < 0 || add_class<RichToolClass>(m.get()) < 0 ||
      add_class<ToolControlClass>(m.get()) < 0 || add_class<ToolReturnClass>(m.get()) < 0 ||
      add_class<PermissionSpecClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py

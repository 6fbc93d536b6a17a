// The `tool` submodule: the tool records, the streamed tool-call parser, and the static and
// keyword tool strategies.
#include "bindings/classes/tool.hpp"

#include <string>
#include <utility>
#include <vector>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/modules/modules.hpp"
#include "bindings/classes/strategy.hpp"
#include "engine/agent/tool_strategy.hpp"
#include "engine/base/text.hpp"

namespace nuvro::py {

namespace {

using agent::ToolControl;
using agent::ToolDescriptor;
using agent::ToolReturn;

// Writes out only on success, so a failed conversion leaves the caller's value as it was. Callers
// return nullptr on false without raising anything themselves, which relies on py_to_json having
// set the Python error.
bool json_arg(PyObject* o, Json& out) {
  std::optional<Json> j = py_to_json(o);
  if (!j) return false;
  out = std::move(*j);
  return true;
}

// ---- ToolSchema ----------------------------------------------------------------------------

agent::ToolSchema schema_new(Json value) { return agent::ToolSchema{std::move(value)}; }
// Hands out a reference into the wrapped record rather than a new value, so it holds only as long
// as the schema object does and must be turned into Python data before that object goes.
const Json& schema_to_dict(const agent::ToolSchema& s) { return s.value; }
Obj<ToolSchemaClass> schema_empty_object() { return {agent::ToolSchema::empty_object()}; }
// Prints the whole JSON text, so a large schema gives an equally long repr; the other reprs of
// this module keep to ids, names, kinds and counts.
std::string schema_repr(const agent::ToolSchema& s) { return "ToolSchema(" + json_dump(s.value) + ")"; }

// ---- ToolDescriptor ------------------------------------------------------------------------

ToolDescriptor descriptor_new(std::string id, std::string name, std::string description,
                              std::optional<Val<ToolSchemaClass>> schema) {
  ToolDescriptor d;
  d.id = std::move(id);
  d.name = std::move(name);
  d.description = std::move(description);
  // Without a schema the descriptor gets the empty-object one, so d.schema is filled on both paths
  // and descriptor_schema has no missing case to report.
  d.schema = schema ? std::move(schema->value) : agent::ToolSchema::empty_object();
  return d;
}
// The descriptor is const here, so its schema cannot be moved out of it; each call builds a new
// ToolSchema object for Python.
Obj<ToolSchemaClass> descriptor_schema(const ToolDescriptor& d) { return {d.schema}; }

// Shared by ToolDescriptor and RichTool, whose wrapped value is a ToolDescriptor in both cases;
// cls is the sole difference in the text. Description and schema are left out of it.
std::string show_descriptor(const char* cls, const ToolDescriptor& d) {
  return std::string(cls) + "(id=" + nuvro::quoted(d.id) + ", name=" + nuvro::quoted(d.name) + ")";
}
std::string descriptor_repr(const ToolDescriptor& d) { return show_descriptor("ToolDescriptor", d); }

// ---- Provider ------------------------------------------------------------------------------

PyResult<agent::Provider> provider_new(std::string name) {
  // The comparison is exact and case-sensitive. Both "openai" and "open_ai" end as the same enum
  // value, while "OpenAI" matches no branch and reaches the ValueError below.
  if (name == "openai" || name == "open_ai") return agent::Provider::OpenAi;
  if (name == "anthropic") return agent::Provider::Anthropic;
  // The exception has to be set before raised() is returned, since raised() carries no message and
  // just tells the caller that an error is pending.
  raise(PyExc_ValueError, "unknown provider: " + nuvro::quoted(name));
  return raised();
}
Obj<ProviderClass> provider_openai() { return {agent::Provider::OpenAi}; }
Obj<ProviderClass> provider_anthropic() { return {agent::Provider::Anthropic}; }
// The name comes from the enum value and not from the text given to the constructor, so
// Provider("open_ai") and Provider("openai") report the same name.
std::string provider_name(const agent::Provider& p) { return std::string(agent::provider_name(p)); }
std::string provider_repr(const agent::Provider& p) {
  return "Provider(" + nuvro::quoted(agent::provider_name(p)) + ")";
}

// ---- ParsedToolCall and ToolCallParser --------------------------------------------------------

Result<Json> parsed_arguments(const agent::ParsedToolCall& c) { return agent::parse_tool_args(c); }
// Leaves arguments_raw out and does not parse it, so a call with malformed arguments can still be
// printed.
std::string parsed_repr(const agent::ParsedToolCall& c) {
  return "ParsedToolCall(id=" + nuvro::quoted(c.id) + ", name=" + nuvro::quoted(c.name) + ")";
}

// The provider is fixed here for the parser's whole life; feed takes no provider, so a stream from
// another one needs its own parser.
agent::ToolCallParser parser_new(Val<ProviderClass> provider) { return agent::ToolCallParser(provider.value); }

// One place for the error that feed and finish share, so both misuses raise the same ValueError;
// the result is the null pointer that the Python glue expects beside a set exception.
PyObject* parser_finished() {
  return raise(PyExc_ValueError, "ToolCallParser: parser already finished");
}

// The finished check comes before the delta is converted.
PyObject* parser_feed(agent::ToolCallParser& p, PyObject* delta) {
  // Because of this order a finished parser answers with the "already finished" error even when
  // the delta itself could not be converted.
  if (p.finished()) return parser_finished();
  Json d;
  if (!json_arg(delta, d)) return nullptr;
  return to_result(p.feed(d));
}

// Relies on p.finish() leaving finished() true: that is what makes a second finish, or a feed
// after it, raise ValueError instead of returning an empty list.
PyObject* parser_finish(agent::ToolCallParser& p) {
  if (p.finished()) return parser_finished();
  return ParsedToolCallClass::wrap_list(p.finish());
}

// ---- ToolSet ---------------------------------------------------------------------------------

PyResult<ToolSetClass::Value> toolset_new(std::string id, std::string version_text) {
  // The version text is parsed before anything is built. On failure version_from_py is expected to
  // have raised already, so there is no message to add here.
  std::optional<Version> version = version_from_py(version_text);
  if (!version) return raised();
  // The set starts with an empty tool list, so len() of one made from Python is 0. The handle
  // points to a const ToolSet, and none of the methods bound below adds a tool.
  return std::make_shared<const agent::ToolSet>(std::move(id), std::move(*version),
                                                std::vector<agent::ToolHandle>{});
}

using ToolSetRef = ToolSetClass::Value;
std::string toolset_id(const ToolSetRef& s) { return s->id(); }
std::string toolset_version(const ToolSetRef& s) { return s->version().to_string(); }
// The one getter of the set that may have no value; an absent author reaches Python as None.
std::optional<std::string> toolset_author(const ToolSetRef& s) { return s->author(); }
std::string toolset_description(const ToolSetRef& s) { return s->description(); }

// Fills a raw CPython slot, so it gets the bare object and must do for itself what the typed
// getters leave to the binding layer: borrow the value and, through guard, keep C++ exceptions
// from crossing into the interpreter.
Py_ssize_t toolset_len(PyObject* self) {
  return guard([&]() -> Py_ssize_t {
    SharedRef<ToolSetClass> me;
    // For sq_length a result of -1 means that an exception is set, so a failed borrow must have
    // raised one before this return.
    if (!me.borrow(self)) return -1;
    return Py_ssize_t((*me)->size());
  });
}

std::string toolset_repr(const ToolSetRef& s) {
  return "ToolSet(id=" + nuvro::quoted(s->id()) + ", version=" + nuvro::quoted(s->version().to_string()) +
         ", tools=" + std::to_string(s->size()) + ")";
}

// ---- HandoffTool and RichTool -----------------------------------------------------------------

using HandoffRef = HandoffToolClass::Value;
// Takes the label as text and builds the tool from that alone. The callable is not kept, so the
// tool holds a target name and nothing it could call.
HandoffRef handoff_new(Val<CallableClass> target_agent) {
  return std::make_shared<const agent::HandoffTool>(std::string(target_agent.value->label()));
}
Obj<ToolDescriptorClass> handoff_descriptor(const HandoffRef& h) { return {h->descriptor()}; }
std::string handoff_default_target(const HandoffRef& h) { return std::string(h->target()); }
std::string handoff_repr(const HandoffRef& h) { return "HandoffTool(target=" + nuvro::quoted(h->target()) + ")"; }

// A RichTool wraps just its ToolDescriptor. That is why rich_descriptor can hand the value back as
// it is and rich_repr can share show_descriptor.
ToolDescriptor rich_new(Val<ToolDescriptorClass> descriptor) { return std::move(descriptor.value); }
Obj<ToolDescriptorClass> rich_descriptor(const ToolDescriptor& d) { return {d}; }

// Neither parameter is read, hence no names: each call raises NotImplementedError, whatever
// arguments it gets. The descriptor and repr of the same object work regardless.
PyObject* rich_invoke(const ToolDescriptor&, PyObject*) {
  return raise(PyExc_NotImplementedError,
               "RichTool.invoke_rich: register a guest tool factory and dispatch via "
               "guest.PyToolAdapter; a Python-facing RichTool callable interface lands in a "
               "follow-up.");
}
std::string rich_repr(const ToolDescriptor& d) { return show_descriptor("RichTool", d); }

// ---- ToolControl and ToolReturn -------------------------------------------------------------------

Obj<ToolControlClass> control_handoff(std::string target, Json payload) {
  return {ToolControl::handoff(std::move(target), std::move(payload))};
}
Obj<ToolControlClass> control_done(Json value) { return {ToolControl::done(std::move(value))}; }

// Turns the dict into key and JSON pairs in dict order: {"a": 1, "b": [2]} becomes ("a", 1), ("b",
// [2]). The method is looked up on the dict type itself, so a subclass that overrides items has no
// say. The ToolControl is made after the last pair, so a failure on the way yields no partial
// update.
PyObject* control_update(DictArg d) {
  // The dict's own item iterator, so a dict changed by a conversion is reported as Python does.
  Ref view = Ref::steal(PyObject_CallMethod(reinterpret_cast<PyObject*>(&PyDict_Type), "items",
                                            "O", d.dict));
  if (!view) return nullptr;
  Ref it = Ref::steal(PyObject_GetIter(view.get()));
  if (!it) return nullptr;
  std::vector<std::pair<std::string, Json>> updates;
  // PyIter_Next returns null both at the end and on an error, so leaving the loop does not yet
  // mean success; the check after it tells the two apart.
  while (Ref item = Ref::steal(PyIter_Next(it.get()))) {
    std::string key;
    Json value;
    // The tuple's elements are borrowed and stay valid while item holds the tuple. The key is
    // converted first, so for a pair with a bad key and a bad value the key's error is the one
    // raised.
    if (!convert(PyTuple_GET_ITEM(item.get(), 0), key) ||
        !json_arg(PyTuple_GET_ITEM(item.get(), 1), value))
      return nullptr;
    updates.emplace_back(std::move(key), std::move(value));
  }
  // Reached with an error set when the iterator itself failed, for example because a conversion
  // changed the dict's size. Without this check the pairs read so far would pass for the whole
  // update.
  if (PyErr_Occurred()) return nullptr;
  return ToolControlClass::wrap(ToolControl::update(std::move(updates)));
}

std::string control_kind(const ToolControl& c) { return std::string(c.kind()); }
Json control_to_dict(const ToolControl& c) { return c.to_json(); }
// Shows the kind alone; the target, payload or value is to be read through to_dict.
std::string control_repr(const ToolControl& c) { return "ToolControl(kind=" + nuvro::quoted(c.kind()) + ")"; }

Obj<ToolReturnClass> return_content(Json value) { return {ToolReturn::content(std::move(value))}; }
Obj<ToolReturnClass> return_content_and_artifact(Json content, Json artifact) {
  return {ToolReturn::content_and_artifact(std::move(content), std::move(artifact))};
}
Obj<ToolReturnClass> return_command(Val<ToolControlClass> ctrl) { return {ToolReturn::command(std::move(ctrl.value))}; }
std::string return_kind(const ToolReturn& r) { return std::string(r.kind()); }
Json return_to_dict(const ToolReturn& r) { return r.to_json(); }
std::string return_repr(const ToolReturn& r) { return "ToolReturn(kind=" + nuvro::quoted(r.kind()) + ")"; }

// ---- PermissionSpec ----------------------------------------------------------------------------

agent::PermissionSpec permission_new(std::vector<std::string> depends_on, bool requires_explicit_grant) {
  agent::PermissionSpec p;
  p.depends_on = std::move(depends_on);
  p.requires_explicit_grant = requires_explicit_grant;
  return p;
}
// Gives the number of dependencies, not their names, and spells the flag in lower case: two names
// and no grant print as PermissionSpec(depends_on=2, requires_explicit_grant=false).
std::string permission_repr(const agent::PermissionSpec& p) {
  return "PermissionSpec(depends_on=" + std::to_string(p.depends_on.size()) +
         ", requires_explicit_grant=" + (p.requires_explicit_grant ? "true" : "false") + ")";
}

// ---- functions -------------------------------------------------------------------------------------

Obj<ToolDescriptorClass> fn_handoff_tool(Val<CallableClass> target_agent) {
  // The HandoffTool is a temporary built for its descriptor and gone afterwards. The label is
  // taken in the same way as in handoff_new, so for one callable both routes start from the same
  // target name.
  return {agent::HandoffTool(std::string(target_agent.value->label())).descriptor()};
}

// Makes one tool per descriptor in the given order. Duplicates are kept, and an empty list gives
// an empty vector.
std::vector<agent::ToolHandle> descriptor_only_tools(std::vector<Val<ToolDescriptorClass>> descriptors) {
  std::vector<agent::ToolHandle> tools;
  tools.reserve(descriptors.size());
  for (auto& d : descriptors) tools.push_back(std::make_shared<agent::DescriptorOnlyTool>(std::move(d.value)));
  return tools;
}

// The strategy needs tool handles while Python supplies bare descriptors, so these are wrapped
// first; no Python callable is attached to the tools it offers.
Obj<ToolStrategyHandleClass> fn_static_tool_strategy(std::vector<Val<ToolDescriptorClass>> tools) {
  return {std::make_shared<agent::StaticToolStrategy>(descriptor_only_tools(std::move(tools)))};
}

// Joins the tools with the dict by tool name, keeping the order of the tools. With tools search
// and add and keywords {"search": ["find"]}, search gets one keyword and add an empty list. Dict
// entries that name no listed tool are not looked at, so they raise nothing.
PyObject* fn_keyword_tool_strategy(std::vector<Val<ToolDescriptorClass>> tools, DictArg keywords) {
  std::vector<agent::KeywordToolEntry> entries;
  entries.reserve(tools.size());
  // Binds by reference so that the descriptor can be moved into its entry below. The name has to
  // be converted for the lookup before that move.
  for (auto& [d] : tools) {
    Ref name = Ref::steal(to_py(d.name));
    if (!name) return nullptr;
    // A null result has two meanings: the name is missing, or the lookup itself failed. The
    // branches below separate them by asking whether an exception is set.
    PyObject* value = PyDict_GetItemWithError(keywords.dict, name.get());  // borrowed
    // Empties d, so nothing after this line may read d.name; the lookup result above is already in
    // hand.
    agent::KeywordToolEntry entry{std::move(d), {}};
    if (value) {
      // Raised as it is: the error belongs to one entry of the dict, not to the argument.
      if (!convert(value, entry.keywords)) return nullptr;
    } else if (PyErr_Occurred()) {
      // Reached for a failed lookup. A name that is merely missing raises nothing, skips both
      // branches and keeps the empty keyword list.
      return nullptr;
    }
    entries.push_back(std::move(entry));
  }
  return ToolStrategyHandleClass::wrap(std::make_shared<agent::KeywordToolStrategy>(std::move(entries)));
}

// The braced names are the keywords Python callers may use and follow the order of the C++
// parameters, so a change to one has to be made in the other. The first docstring line up to the
// "--" is CPython's signature convention, from which inspect.signature reads the parameters.
PyMethodDef g_tool_functions[] = {
    function<&fn_handoff_tool>("handoff_tool", {"target_agent"},
        "handoff_tool(target_agent)\n--\n\n"
        "Factory: build a `ToolDescriptor` advertising a handoff tool that\n"
        "transfers control to the given target agent."),
    function<&fn_static_tool_strategy>("static_tool_strategy", {"tools"},
        "static_tool_strategy(tools)\n--\n\n"
        "Build a `ToolStrategy` that always offers the same fixed set of\n"
        "tool descriptors. Useful for agents whose tool surface is known\n"
        "statically."),
    function<&fn_keyword_tool_strategy>("keyword_tool_strategy", {"tools", "keywords"},
        "keyword_tool_strategy(tools, keywords)\n--\n\n"
        "Build a `ToolStrategy` that selects tools whose configured trigger\n"
        "keywords appear in the user turn.\n\n"
        "`keywords` maps `tool_name -> [trigger_word, ...]`. Tool names\n"
        "missing from the dict are never selected."),
};

}  // namespace

void ToolSchemaClass::define(TypeDef& raw) {
  ClassDef<ToolSchemaClass> t(raw);
  t.doc("(value)", "");
  t.init<&schema_new>({"value"});
  t.def<&schema_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.def_static<&schema_empty_object>("empty_object", {}, "empty_object()\n--\n\n");
  t.repr<&schema_repr>();
}

void ToolDescriptorClass::define(TypeDef& raw) {
  ClassDef<ToolDescriptorClass> t(raw);
  t.doc("(id, name, description, schema=None)", "");
  // The 3 is the number of required arguments: id, name and description. Leaving out schema leads
  // to the empty-object default in descriptor_new.
  t.init<&descriptor_new>({"id", "name", "description", "schema"}, 3);
  t.field<&ToolDescriptor::id>("id");
  t.field<&ToolDescriptor::name>("name");
  t.field<&ToolDescriptor::description>("description");
  // Bound as a method, unlike the three fields above, so Python writes d.schema() with
  // parentheses.
  t.def<&descriptor_schema>("schema", {}, "schema($self)\n--\n\n");
  t.repr<&descriptor_repr>();
}

void ProviderClass::define(TypeDef& raw) {
  ClassDef<ProviderClass> t(raw);
  t.doc("(name)", "");
  t.init<&provider_new>({"name"});
  t.def_static<&provider_openai>("openai", {}, "openai()\n--\n\n");
  t.def_static<&provider_anthropic>("anthropic", {}, "anthropic()\n--\n\n");
  t.getter<&provider_name>("name");
  t.repr<&provider_repr>();
}

// No init is bound, so Python code does not construct these; they come out of
// ToolCallParser.finish.
void ParsedToolCallClass::define(TypeDef& raw) {
  ClassDef<ParsedToolCallClass> t(raw);
  t.field<&agent::ParsedToolCall::id>("id");
  t.field<&agent::ParsedToolCall::name>("name");
  t.field<&agent::ParsedToolCall::arguments_raw>("arguments_raw");
  // Parsing happens at each call and not when the parser is drained, so one malformed call does
  // not stop finish from returning the others, and arguments_raw stays readable.
  t.def<&parsed_arguments>("arguments", {},
                           "arguments($self)\n--\n\n"
                           "Parse the accumulated raw JSON arguments. Returns the parsed\n"
                           "Python value, or raises `ValueError` for malformed JSON.");
  t.repr<&parsed_repr>();
}

void ToolCallParserClass::define(TypeDef& raw) {
  ClassDef<ToolCallParserClass> t(raw);
  t.doc("(provider)", "");
  t.init<&parser_new>({"provider"});
  t.def<&parser_feed>("feed", {"delta"},
                      "feed($self, delta)\n--\n\n"
                      "Feed a streaming tool-call delta. `delta` is a JSON-serialisable\n"
                      "Python value.");
  t.def<&parser_finish>("finish", {},
                        "finish($self)\n--\n\n"
                        "Drain accumulated tool calls. After `finish()` the parser is\n"
                        "consumed; create a new one for the next stream.");
}

void ToolSetClass::define(TypeDef& raw) {
  ClassDef<ToolSetClass> t(raw);
  t.doc("(id, version)", "");
  t.init<&toolset_new>({"id", "version"});
  t.getter<&toolset_id>("id");
  t.getter<&toolset_version>("version");
  t.getter<&toolset_author>("author");
  t.getter<&toolset_description>("description");
  // Goes in as a raw slot and not as a typed method, which is why toolset_len takes a PyObject*
  // and borrows the value itself.
  t.slot(Py_sq_length, &toolset_len);
  t.repr<&toolset_repr>();
}

void HandoffToolClass::define(TypeDef& raw) {
  ClassDef<HandoffToolClass> t(raw);
  t.doc("(target_agent)",
        "Wraps the standard-library `HandoffTool`.\n"
        "\n"
        "`target_agent` is a `PyCallable` whose `label` is used as the\n"
        "handoff target name. The wrapped tool emits a\n"
        "`ToolReturn::Command(ToolControl::Handoff { target, payload })`\n"
        "when invoked.");
  t.init<&handoff_new>({"target_agent"});
  t.def<&handoff_descriptor>("descriptor", {},
                             "descriptor($self)\n--\n\n"
                             "Return the underlying `ToolDescriptor` for downstream wiring\n"
                             "(e.g. building a `ToolSet`).");
  t.getter<&handoff_default_target>("default_target");
  t.repr<&handoff_repr>();
}

void RichToolClass::define(TypeDef& raw) {
  ClassDef<RichToolClass> t(raw);
  t.doc("(descriptor)",
        "Python-facing handle for a `RichTool`. Pairs a `ToolDescriptor`\n"
        "with an asynchronous invoker that returns a `ToolReturn`.\n"
        "\n"
        "Constructing a fully-functional `RichTool` from Python (a target\n"
        "callable that maps args -> `ToolReturn`) is part of the broader\n"
        "guest-mode wiring; this scaffold exposes the descriptor end of the\n"
        "surface. Use `invoke_rich` to evaluate against a Python target.");
  t.init<&rich_new>({"descriptor"});
  t.def<&rich_descriptor>("descriptor", {}, "descriptor($self)\n--\n\n");
  t.def<&rich_invoke>("invoke_rich", {"_args"},
                      "invoke_rich($self, _args)\n--\n\n"
                      "Placeholder for a fully wired Python-implementable RichTool.\n"
                      "Production wiring lives alongside the guest tool adapter; until\n"
                      "then, attempting to invoke raises.");
  t.repr<&rich_repr>();
}

// There is no constructor: the static methods below are the way to make one, so the kind is
// settled by which of them is called.
void ToolControlClass::define(TypeDef& raw) {
  ClassDef<ToolControlClass> t(raw);
  t.doc(nullptr,
        "Control-flow command a rich tool may return: `handoff`, `done`, or\n"
        "`update`. Variants are constructed via the static methods.");
  // The 1 makes target the only required argument; payload may be left out.
  t.def_static<&control_handoff>("handoff", {"target", "payload"}, 1,
                                 "handoff(target, payload=None)\n--\n\n"
                                 "`ToolControl.handoff(target, payload=None)`.");
  t.def_static<&control_done>("done", {"value"},
                              "done(value)\n--\n\n"
                              "`ToolControl.done(value)`.");
  t.def_static<&control_update>("update", {"updates"},
                                "update(updates)\n--\n\n"
                                "`ToolControl.update({key: value, ...})` \u2014 patch workflow channels.");
  t.getter<&control_kind>("kind");
  t.def<&control_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&control_repr>();
}

void ToolReturnClass::define(TypeDef& raw) {
  ClassDef<ToolReturnClass> t(raw);
  t.doc(nullptr,
        "What a `RichTool` may return: model-visible `content`, content +\n"
        "out-of-band `artifact`, or a control-flow `command`.");
  t.def_static<&return_content>("content", {"value"},
                                "content(value)\n--\n\n"
                                "`ToolReturn.content(value)` \u2014 plain content.");
  t.def_static<&return_content_and_artifact>("content_and_artifact", {"content", "artifact"},
                                             "content_and_artifact(content, artifact)\n--\n\n"
                                             "`ToolReturn.content_and_artifact(content, artifact)` \u2014 pair a\n"
                                             "model-visible value with an out-of-band artifact slot.");
  // Takes a ToolControl, so a command is built in two steps: ToolControl.done(x) first, then
  // ToolReturn.command on the result.
  t.def_static<&return_command>("command", {"ctrl"},
                                "command(ctrl)\n--\n\n"
                                "`ToolReturn.command(ctrl)` \u2014 drive the harness/graph.");
  t.getter<&return_kind>("kind");
  t.def<&return_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&return_repr>();
}

void PermissionSpecClass::define(TypeDef& raw) {
  ClassDef<PermissionSpecClass> t(raw);
  t.doc("(depends_on=..., requires_explicit_grant=False)", "");
  // With 0 required arguments PermissionSpec() is accepted as it stands.
  t.init<&permission_new>({"depends_on", "requires_explicit_grant"}, 0);
  t.field<&agent::PermissionSpec::depends_on>("depends_on");
  t.field<&agent::PermissionSpec::requires_explicit_grant>("requires_explicit_grant");
  t.repr<&permission_repr>();
}

// Returns 0 or -1 in CPython's manner, with -1 meaning that an exception is set. The submodule is
// attached to its parent last, so a failure on the way leaves the parent without a half-filled
// tool module.
int register_tool_module(PyObject* parent) {
  Ref m = new_submodule("tool");
  if (!m) return -1;
  // The chain stops at the first class that fails, which keeps that class's exception as the one
  // reported; Ref then drops the unfinished module.
  if (add_class<ToolSchemaClass>(m.get()) < 0 || add_class<ToolDescriptorClass>(m.get()) < 0 ||
      add_class<ProviderClass>(m.get()) < 0 || add_class<ParsedToolCallClass>(m.get()) < 0 ||
      add_class<ToolCallParserClass>(m.get()) < 0 || add_class<ToolSetClass>(m.get()) < 0 ||
      add_class<HandoffToolClass>(m.get()) < 0 || add_class<RichToolClass>(m.get()) < 0 ||
      add_class<ToolControlClass>(m.get()) < 0 || add_class<ToolReturnClass>(m.get()) < 0 ||
      add_class<PermissionSpecClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_tool_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py

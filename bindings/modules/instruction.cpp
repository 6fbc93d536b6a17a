// The `instruction` submodule: prompt templates and rendered messages, rendered instructions, and
// the task, behaviour and instruction strategy handles with the functions that make them.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/instruction.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/guest/instruction_guest.hpp"
#include "bindings/guest/knowledge_py.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/semantic_selector.hpp"
#include "engine/prompt/few_shot.hpp"
#include "engine/prompt/template.hpp"

namespace nuvro::py {
namespace {

// Exposes prompt templating to Python by pairing wrapper classes around engine values with free
// functions that each class's define binds to Python names. Variables arrive as a dict and become
// engine values before rendering; StringTemplate and ChatPromptTemplate render at once, while
// FewShotChatTemplate starts a coroutine and returns a future. Selectors and strategies are opaque
// shared handles, made from C++ objects or from Python objects looked up by key. When a step
// fails, the Python exception stays set and the function returns raised() or nullptr.
// register_instruction_module ties it together by filling the submodule and attaching it to the
// parent last.
struct RenderedMessageClass
    : PyClass<RenderedMessageClass, ClassId::instruction_RenderedMessage, prompt::RenderedMessage> {
  static void define(TypeDef& t);
};
struct StringTemplateClass : PyClass<StringTemplateClass, ClassId::instruction_StringTemplate, prompt::StringTemplate> {
  static void define(TypeDef& t);
};
struct MessageTemplateClass
    : PyClass<MessageTemplateClass, ClassId::instruction_MessageTemplate, prompt::MessageTemplate> {
  static void define(TypeDef& t);
};
struct ChatPromptTemplateClass
    : PyClass<ChatPromptTemplateClass, ClassId::instruction_ChatPromptTemplate, prompt::ChatPromptTemplate> {
  static void define(TypeDef& t);
};
struct ChatPromptTemplateBuilderClass
    : PyClass<ChatPromptTemplateBuilderClass, ClassId::instruction_ChatPromptTemplateBuilder,
              prompt::ChatPromptTemplateBuilder> {
  static void define(TypeDef& t);
};

struct ExampleClass : PyClass<ExampleClass, ClassId::instruction_Example, prompt::Example> {
  static void define(TypeDef& t);
};
struct ExampleSelectorClass
    : PyClass<ExampleSelectorClass, ClassId::instruction_ExampleSelector, prompt::ExampleSelectorHandle> {
  static void define(TypeDef& t);
  // Reports what the selector holds to Python's cycle collector. This matters because
  // semantic_similarity_selector can build a selector around a Python embedder, which could refer
  // back to this object.
  static int traverse(const prompt::ExampleSelectorHandle& h, visitproc visit, void* arg) {
    return visit_owned(h, visit, arg);
  }
};
using FewShotHandle = std::shared_ptr<const prompt::FewShotChatTemplate>;
// Holds a shared pointer rather than the template itself, so a pending render can keep the
// template alive after the Python object has gone.
struct FewShotChatTemplateClass
    : PyClass<FewShotChatTemplateClass, ClassId::instruction_FewShotChatTemplate, FewShotHandle> {
  static void define(TypeDef& t);
  // Visits the selector only while this Python object is the sole owner. During a pending render
  // the task holds a second copy of the handle, so use_count is 2 and nothing is reported.
  // Reporting it then would let the collector count a reference that is also held from outside,
  // and it could take live objects for garbage.
  static int traverse(const FewShotHandle& h, visitproc visit, void* arg) {
    return h && h.use_count() == 1 ? visit_owned(h->selector(), visit, arg) : 0;
  }
};

// A `vars` dict as the engine's variable map, through the JSON bridge (whose errors pass as they
// are); nothing is rendered when it fails.
PyResult<prompt::VarMap> vars_from_py(const DictArg& vars) {
  // An empty optional means the bridge failed with its exception already set, so raised() only
  // passes that on.
  std::optional<Json> j = py_to_json(vars.dict);
  if (!j) return raised();
  // Relies on a dict becoming a JSON object, which get_ref requires. The map is moved out of the
  // local Json, so the variables are not copied a second time.
  return std::move(j->get_ref<Json::object_t&>());
}

// A dict whose keys and values are all exact str, as borrowed text (each str keeps its own
// UTF-8), so the common render builds no map; false, with nothing set, for anything else (the
// caller takes the bridge, which gives any error). The views live while `dict` is unchanged.
bool text_vars_from_py(PyObject* dict, std::vector<prompt::TextVar>& out) {
  // Exact types only: a dict subclass may define its own iteration, which PyDict_Next would
  // bypass, so it goes to the bridge instead.
  if (!PyDict_CheckExact(dict)) return false;
  out.reserve(std::size_t(PyDict_GET_SIZE(dict)));
  Py_ssize_t pos = 0;
  // PyDict_Next lends these references, so they must not be released here.
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(dict, &pos, &key, &value)) {
    // One value that is not a str sends the whole dict to the bridge. For example {"name": "Ada"}
    // stays here, while {"name": "Ada", "age": 36} returns false at "age" with one entry already
    // in `out`, so a caller must ignore `out` after false.
    if (!PyUnicode_CheckExact(key) || !PyUnicode_CheckExact(value)) return false;
    Py_ssize_t kn = 0, vn = 0;
    const char* k = PyUnicode_AsUTF8AndSize(key, &kn);
    // The value is converted only if the key was, so the single null check on v below covers a
    // failure of either.
    const char* v = k ? PyUnicode_AsUTF8AndSize(value, &vn) : nullptr;
    if (!v) {
      // The error must be cleared because false promises that no exception is set, and the caller
      // goes on to make more Python calls.
      PyErr_Clear();  // not UTF-8 (lone surrogates): the bridge reports it
      return false;
    }
    // The explicit lengths keep text with embedded NUL characters whole; building the views from
    // the pointers alone would cut it short.
    out.push_back({std::string_view(k, std::size_t(kn)), std::string_view(v, std::size_t(vn))});
  }
  return true;
}

// ---- RenderedInstructions --------------------------------------------------------------------

prompt::RenderedInstructions instructions_new(std::string system_prompt, std::uint32_t estimated_tokens) {
  return {std::move(system_prompt), estimated_tokens};
}
// Shows the size of the prompt instead of its text, which keeps the repr short. The count is in
// characters, not bytes: "é" adds 1 although it takes two bytes in UTF-8.
std::string instructions_repr(const prompt::RenderedInstructions& r) {
  return fmt::format("RenderedInstructions(estimated_tokens={}, chars={})", r.estimated_tokens,
                     utf8_char_count(r.system_prompt));
}

// ---- RenderedMessage -------------------------------------------------------------------------

prompt::RenderedMessage message_new(std::string role, std::string content) {
  // Stores the role as the engine's value, not as the given text. The getter, to_dict and repr all
  // turn it back through role_name, so they agree on the spelling.
  return {prompt::role_from_text(role), std::move(content)};
}
std::string_view message_role(const prompt::RenderedMessage& m) { return prompt::role_name(m.role); }
// Built member by member so "role" comes before "content".
PyObject* message_to_dict(const prompt::RenderedMessage& m) {
  Ref d = Ref::steal(PyDict_New());
  Ref role = Ref::steal(to_py(prompt::role_name(m.role)));
  Ref content = Ref::steal(to_py(m.content));
  // One check covers all three allocations, and short-circuiting keeps null pointers out of the
  // insertions. PyDict_SetItemString takes its own references, so the Refs still drop theirs on
  // every path.
  if (!d || !role || !content || PyDict_SetItemString(d.get(), "role", role.get()) < 0 ||
      PyDict_SetItemString(d.get(), "content", content.get()) < 0)
    return nullptr;
  // Hands the only reference to the caller; without release the Ref would free the dict on return.
  return d.release();
}
std::string message_repr(const prompt::RenderedMessage& m) {
  return fmt::format("RenderedMessage(role={}, chars={})", prompt::role_name(m.role), utf8_char_count(m.content));
}

// ---- StringTemplate --------------------------------------------------------------------------

prompt::StringTemplate string_new(std::string text) { return {std::move(text)}; }
// Tries the borrowed-text path first and builds a variable map only when that refuses the dict.
// Both paths must render the same text for a dict of plain strings, since the caller cannot tell
// which one ran.
PyResult<std::string> string_render(const prompt::StringTemplate& t, DictArg vars) {
  // Nothing below calls into Python, so the borrowed texts stay valid while rendering.
  if (std::vector<prompt::TextVar> texts; text_vars_from_py(vars.dict, texts))
    return prompt::render_text_vars(t.text, texts);
  // Reached with no exception set, whatever made the quick path give up. A partly filled `texts`
  // is already destroyed, as its scope ends with the if statement.
  auto v = vars_from_py(vars);
  if (!v) return raised();
  return t.render(*v);
}
std::string string_repr(const prompt::StringTemplate& t) { return "StringTemplate(" + quoted(t.text) + ")"; }

// ---- MessageTemplate -------------------------------------------------------------------------

Obj<MessageTemplateClass> message_system(std::string text) { return {prompt::MessageTemplate::system(std::move(text))}; }
Obj<MessageTemplateClass> message_user(std::string text) { return {prompt::MessageTemplate::user(std::move(text))}; }
Obj<MessageTemplateClass> message_assistant(std::string text) {
  return {prompt::MessageTemplate::assistant(std::move(text))};
}
// The argument is the name of a variable, not message text. It is kept in the same `text` member
// that other kinds use for their content, so code reading that member must look at `kind` first.
Obj<MessageTemplateClass> message_placeholder(std::string key) {
  return {prompt::MessageTemplate::placeholder(std::move(key))};
}
std::string template_repr(const prompt::MessageTemplate& m) {
  // Placeholders are labelled separately so that the quoted string reads as a key and is not
  // mistaken for message content.
  if (m.kind == prompt::MessageTemplate::Kind::Placeholder) return "MessageTemplate(placeholder, key=" + quoted(m.text) + ")";
  return fmt::format("MessageTemplate({}, {})", prompt::kind_name(m.kind), quoted(m.text));
}

// ---- ChatPromptTemplate ----------------------------------------------------------------------

prompt::ChatPromptTemplate chat_new() { return {}; }
// Unwraps the list in order, moving each template out of its argument wrapper. The wrappers belong
// to this call, so nothing reads them after the move.
Obj<ChatPromptTemplateClass> chat_from_messages(std::vector<Val<MessageTemplateClass>> messages) {
  std::vector<prompt::MessageTemplate> copies;
  copies.reserve(messages.size());
  for (auto& m : messages) copies.push_back(std::move(m.value));
  return {prompt::ChatPromptTemplate(std::move(copies))};
}
// The source template is taken as const and the result is wrapped as a new object, so Python code
// must use the returned template to see the partial value. The builder's `partial` works on the
// builder itself instead.
Obj<ChatPromptTemplateClass> chat_with_partial(const prompt::ChatPromptTemplate& t, std::string key, Json val) {
  return {t.with_partial(std::move(key), std::move(val))};
}
// Always goes through the bridge, with no borrowed-text path. The result is a list of
// RenderedMessage objects, whereas the few-shot render yields plain dicts.
PyObject* chat_render(const prompt::ChatPromptTemplate& t, DictArg vars) {
  auto v = vars_from_py(vars);
  if (!v) return nullptr;
  return RenderedMessageClass::wrap_list(t.render(*v));
}
std::string chat_repr(const prompt::ChatPromptTemplate& t) {
  return fmt::format("ChatPromptTemplate(messages={})", t.messages().size());
}

// ---- ChatPromptTemplateBuilder ---------------------------------------------------------------

prompt::ChatPromptTemplateBuilder builder_new() { return {}; }
// Changes the builder in place, like the three functions after it. Each uses the same factory as
// the matching MessageTemplate static method, so a message means the same whether it is built here
// or passed to from_messages.
void builder_system(prompt::ChatPromptTemplateBuilder& b, std::string text) {
  b.add(prompt::MessageTemplate::system(std::move(text)));
}
void builder_user(prompt::ChatPromptTemplateBuilder& b, std::string text) {
  b.add(prompt::MessageTemplate::user(std::move(text)));
}
void builder_assistant(prompt::ChatPromptTemplateBuilder& b, std::string text) {
  b.add(prompt::MessageTemplate::assistant(std::move(text)));
}
void builder_placeholder(prompt::ChatPromptTemplateBuilder& b, std::string key) {
  b.add(prompt::MessageTemplate::placeholder(std::move(key)));
}
void builder_partial(prompt::ChatPromptTemplateBuilder& b, std::string key, Json val) {
  b.partial(std::move(key), std::move(val));
}
// Wraps the built result as a ChatPromptTemplate, the type that has render; the builder class
// binds no render of its own.
Obj<ChatPromptTemplateClass> builder_build(prompt::ChatPromptTemplateBuilder& b) { return {b.build()}; }

// ---- few-shot ------------------------------------------------------------------------------

PyResult<prompt::Example> example_new(std::optional<DictArg> vars, std::uint32_t estimated_tokens,
                                      std::string query_text) {
  // Aggregate order is query text, variables, tokens, which differs from the order of the Python
  // arguments. The variables start empty and stay so when `vars` is not given.
  prompt::Example e{std::move(query_text), {}, estimated_tokens};
  if (vars) {
    auto v = vars_from_py(*vars);
    // A failed conversion abandons the half-built example, so Python sees the bridge's exception
    // and gets no object.
    if (!v) return raised();
    e.vars = std::move(*v);
  }
  return e;
}
// Copies the map into a Json and builds a new Python object on each read, so editing the returned
// dict does not change the example.
PyObject* example_vars(const prompt::Example& e) { return json_to_py(Json(e.vars)); }
std::string example_repr(const prompt::Example& e) {
  return fmt::format("Example(query={}, estimated_tokens={})", quoted(e.query_text), e.estimated_tokens);
}

// Takes the examples out of their wrappers in order and leaves the wrappers moved-from, so it may
// be called only once per argument list. Both selector factories use it.
std::vector<prompt::Example> example_values(std::vector<Val<ExampleClass>>& examples) {
  std::vector<prompt::Example> out;
  out.reserve(examples.size());
  for (auto& e : examples) out.push_back(std::move(e.value));
  return out;
}

Obj<ExampleSelectorClass> length_based_selector(std::vector<Val<ExampleClass>> examples, std::uint32_t max_tokens) {
  return {std::make_shared<prompt::LengthBasedSelector>(example_values(examples), max_tokens)};
}

// An `Embedder`, or a str naming a registered Python embedder.
PyResult<Obj<ExampleSelectorClass>> semantic_similarity_selector(std::vector<Val<ExampleClass>> examples,
                                                                 PyObject* embedder, std::string query_key,
                                                                 std::uint64_t top_k) {
  // Filled by one of the two branches below. The examples are not touched until this is settled,
  // so a bad embedder argument fails before any selector is built.
  knowledge::EmbedderHandle e;
  // A str is tested first and treated as a registry key, so a name is never passed to the class
  // extraction below.
  if (PyUnicode_Check(embedder)) {
    std::string key;
    if (!convert(embedder, key)) return raised();
    GuestObject target = require_guest_factory("embedder", key);
    if (!target) return raised();
    // Ownership of the looked-up Python object moves into the wrapper, which then stands in for a
    // native embedder handle.
    e = py_embedder(std::move(target));
  } else if (!extract_clone<EmbedderClass>(embedder, e)) {
    return raised();
  }
  return Obj<ExampleSelectorClass>{std::make_shared<knowledge::SemanticSimilaritySelector>(
      example_values(examples), std::move(e), std::move(query_key), top_k)};
}
std::string selector_repr(const prompt::ExampleSelectorHandle&) { return "ExampleSelector(handle)"; }

// Moves all three parts into one const shared template. Since it cannot be changed afterwards,
// render tasks can share it without copying it.
FewShotHandle few_shot_new(Val<ChatPromptTemplateClass> formatter, Val<ExampleSelectorClass> selector,
                           Val<ChatPromptTemplateClass> example_template) {
  return std::make_shared<const prompt::FewShotChatTemplate>(std::move(formatter.value), std::move(selector.value),
                                                             std::move(example_template.value));
}

// Both parameters are taken by value so that they live in the coroutine frame. few_shot_render
// returns before the work is done, and references to its arguments would dangle once the coroutine
// resumed.
boost::asio::awaitable<Result<std::vector<prompt::RenderedMessage>>> few_shot_task(FewShotHandle t, prompt::VarMap vars) {
  co_return co_await t->render(std::move(vars));
}

// Converts the variables before starting the task, so a bad dict raises at the call itself and not
// when the future is awaited. The callback then turns the finished messages into a list of role
// and content dicts.
PyObject* few_shot_render(const FewShotHandle& t, DictArg vars) {
  auto v = vars_from_py(vars);
  if (!v) return nullptr;
  return future_into_py(few_shot_task(t, std::move(*v)), [](std::vector<prompt::RenderedMessage>&& ms) -> PyObject* {
    Ref list = Ref::steal(PyList_New(Py_ssize_t(ms.size())));
    if (!list) return nullptr;
    for (std::size_t i = 0; i < ms.size(); ++i) {
      PyObject* d = message_to_dict(ms[i]);
      // Slots not yet filled are null, which list deallocation accepts, so returning here frees
      // the list and the dicts already stored in it.
      if (!d) return nullptr;
      // Takes over the reference to `d`, so it must not be released here as well. The macro does
      // no checks and suits only a new list whose slots are still empty.
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), d);
    }
    return list.release();
  });
}
std::string few_shot_repr(const FewShotHandle&) { return "FewShotChatTemplate"; }

// ---- strategies ------------------------------------------------------------------------------

Obj<TaskStrategyClass> task_static(std::string text) {
  return {std::make_shared<prompt::StaticTaskStrategy>(std::move(text))};
}
Obj<BehaviorStrategyClass> behavior_static(std::string text) {
  return {std::make_shared<prompt::StaticBehaviorStrategy>(std::move(text))};
}
// Looks the key up under the kind "strategy:task". The same key under "strategy:behavior" is a
// separate entry, so a behaviour strategy cannot be picked up here by mistake.
PyResult<Obj<TaskStrategyClass>> task_from_factory(std::string key) {
  GuestObject target = require_guest_factory("strategy:task", key);
  if (!target) return raised();
  return Obj<TaskStrategyClass>{make_py_task_strategy(std::move(target))};
}
// Follows the same steps as task_from_factory, but with its own registry kind and wrapper, which
// gives a handle of a different Python type.
PyResult<Obj<BehaviorStrategyClass>> behavior_from_factory(std::string key) {
  GuestObject target = require_guest_factory("strategy:behavior", key);
  if (!target) return raised();
  return Obj<BehaviorStrategyClass>{make_py_behavior_strategy(std::move(target))};
}
// Falls back to the kind "instruction"; when neither holds the key, the KeyError names that one.
PyResult<Obj<InstructionStrategyClass>> instruction_strategy_from_factory(std::string key) {
  // A miss here is not yet an error, which is why guest_lookup is used and not
  // require_guest_factory. If "plan" is registered only under "instruction", this gives an empty
  // object and the next line finds it; if both kinds hold "plan", this one wins.
  GuestObject target = guest_lookup("strategy:instruction", key);
  if (!target) target = require_guest_factory("instruction", key);
  if (!target) return raised();
  return Obj<InstructionStrategyClass>{make_py_instruction_strategy(std::move(target))};
}

constexpr const char kTaskStrategyDoc[] =
    "A static task strategy that always resolves to the given string, handed out as an opaque handle for "
    "composing an instruction.";

}  // namespace

void RenderedInstructionsClass::define(TypeDef& raw) {
  ClassDef<RenderedInstructionsClass> t(raw);
  t.doc("(system_prompt, estimated_tokens)", "");
  // The names are matched to the parameters of instructions_new by position, so reordering one
  // list without the other would swap the keyword arguments.
  t.init<&instructions_new>({"system_prompt", "estimated_tokens"});
  t.field<&prompt::RenderedInstructions::system_prompt>("system_prompt");
  t.field<&prompt::RenderedInstructions::estimated_tokens>("estimated_tokens");
  t.repr<&instructions_repr>();
}

void RenderedMessageClass::define(TypeDef& raw) {
  ClassDef<RenderedMessageClass> t(raw);
  t.doc("(role, content)", "");
  t.init<&message_new>({"role", "content"});
  // Bound as a getter because the stored role is an engine value that needs role_name to become
  // text; `content` is already a string and is exposed directly.
  t.getter<&message_role>("role");
  t.field<&prompt::RenderedMessage::content>("content");
  // The part before the "--" line is CPython's form for a text signature, which inspect.signature
  // reads. It is written by hand, so it must be kept in step with the bound argument names.
  t.def<&message_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&message_repr>();
}

void StringTemplateClass::define(TypeDef& raw) {
  ClassDef<StringTemplateClass> t(raw);
  t.doc("(text)", "");
  t.init<&string_new>({"text"});
  t.def<&string_render>("render", {"vars"}, "render($self, vars)\n--\n\n");
  t.repr<&string_repr>();
}

// Binds no init: Python code obtains templates from the four static methods, each of which fixes
// the kind of the message.
void MessageTemplateClass::define(TypeDef& raw) {
  ClassDef<MessageTemplateClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&message_system>("system", {"text"}, "system(text)\n--\n\n");
  t.def_static<&message_user>("user", {"text"}, "user(text)\n--\n\n");
  t.def_static<&message_assistant>("assistant", {"text"}, "assistant(text)\n--\n\n");
  t.def_static<&message_placeholder>("placeholder", {"key"}, "placeholder(key)\n--\n\n");
  t.repr<&template_repr>();
}

void ChatPromptTemplateClass::define(TypeDef& raw) {
  ClassDef<ChatPromptTemplateClass> t(raw);
  t.doc("()", "");
  t.init<&chat_new>({});
  t.def_static<&chat_from_messages>("from_messages", {"messages"}, "from_messages(messages)\n--\n\n");
  t.def<&chat_with_partial>("with_partial", {"key", "val"}, "with_partial($self, key, val)\n--\n\n");
  // Takes one dict of variables, not keyword arguments, so a variable name need not be a valid
  // Python identifier.
  t.def<&chat_render>("render", {"vars"}, "render($self, vars)\n--\n\n");
  t.repr<&chat_repr>();
}

void ChatPromptTemplateBuilderClass::define(TypeDef& raw) {
  ClassDef<ChatPromptTemplateBuilderClass> t(raw);
  t.doc("()", "Builder factory pattern: `builder().system(...).user(...).build()`.");
  t.init<&builder_new>({});
  t.def<&builder_system>("system", {"text"}, "system($self, text)\n--\n\n");
  t.def<&builder_user>("user", {"text"}, "user($self, text)\n--\n\n");
  t.def<&builder_assistant>("assistant", {"text"}, "assistant($self, text)\n--\n\n");
  t.def<&builder_placeholder>("placeholder", {"key"}, "placeholder($self, key)\n--\n\n");
  t.def<&builder_partial>("partial", {"key", "val"}, "partial($self, key, val)\n--\n\n");
  t.def<&builder_build>("build", {}, "build($self)\n--\n\n");
}

void ExampleClass::define(TypeDef& raw) {
  ClassDef<ExampleClass> t(raw);
  t.doc("(vars=None, estimated_tokens=0, query_text=...)", "");
  // The trailing 0 is the number of required arguments, so Example() with nothing given is valid.
  t.init<&example_new>({"vars", "estimated_tokens", "query_text"}, 0);
  t.getter<&example_vars>("vars");
  t.field<&prompt::Example::query_text>("query_text");
  t.field<&prompt::Example::estimated_tokens>("estimated_tokens");
  t.repr<&example_repr>();
}

// Binds only a repr and no init. Selectors come from the module functions length_based_selector
// and semantic_similarity_selector, and are used by passing them to FewShotChatTemplate.
void ExampleSelectorClass::define(TypeDef& raw) {
  ClassDef<ExampleSelectorClass> t(raw);
  t.doc(nullptr, "");
  t.repr<&selector_repr>();
}

void FewShotChatTemplateClass::define(TypeDef& raw) {
  ClassDef<FewShotChatTemplateClass> t(raw);
  t.doc("(formatter, selector, example_template)", "");
  t.init<&few_shot_new>({"formatter", "selector", "example_template"});
  // Returns a future, unlike the render methods of the other templates, so Python callers have to
  // await it.
  t.def<&few_shot_render>("render", {"vars"}, "render($self, vars)\n--\n\n");
  t.repr<&few_shot_repr>();
}

template <ClassId Id, class H>
void OpaqueHandleClass<Id, H>::define(TypeDef& t) {
  // One definition serves all three strategy classes, and the Id picks the docstring at compile
  // time: only the task strategy has text, the other two get an empty one.
  t.doc(nullptr, Id == ClassId::instruction_TaskStrategy ? kTaskStrategyDoc : "");
  t.slot(Py_tp_repr, &repr);
}
// The body of define is in this source file, so these explicit instantiations are what emit it for
// other translation units. A new strategy handle type needs its own line here, or linking can
// fail.
template struct OpaqueHandleClass<ClassId::instruction_InstructionStrategy, prompt::InstructionStrategyHandle>;
template struct OpaqueHandleClass<ClassId::instruction_TaskStrategy, prompt::TaskStrategyHandle>;
template struct OpaqueHandleClass<ClassId::instruction_BehaviorStrategy, prompt::BehaviorStrategyHandle>;

// Returns a negative value with the module unattached if a step fails. The new module is owned by
// `m`, so an early return releases it.
int register_instruction_module(PyObject* parent) {
  Ref m = new_submodule("instruction");
  if (!m) return -1;
  PyObject* mod = m.get();
  // The chain stops at the first class that fails, leaving that exception as the one Python sees.
  if (add_class<RenderedInstructionsClass>(mod) < 0 || add_class<RenderedMessageClass>(mod) < 0 ||
      add_class<StringTemplateClass>(mod) < 0 || add_class<MessageTemplateClass>(mod) < 0 ||
      add_class<ChatPromptTemplateClass>(mod) < 0 || add_class<ChatPromptTemplateBuilderClass>(mod) < 0 ||
      add_class<ExampleClass>(mod) < 0 || add_class<ExampleSelectorClass>(mod) < 0 ||
      add_class<FewShotChatTemplateClass>(mod) < 0 ||
      add_class<InstructionStrategyClass>(mod) < 0 || add_class<TaskStrategyClass>(mod) < 0 ||
      add_class<BehaviorStrategyClass>(mod) < 0)
    return -1;
  // Static because CPython keeps pointers to these entries inside the function objects it creates;
  // a table on the stack would be gone after this function returns.
  static PyMethodDef kFunctions[] = {
      function<&length_based_selector>("length_based_selector", {"examples", "max_tokens"},
                                       "length_based_selector(examples, max_tokens)\n--\n\n"),
      function<&semantic_similarity_selector>("semantic_similarity_selector",
                                              {"examples", "embedder", "query_key", "top_k"},
                                              "semantic_similarity_selector(examples, embedder, query_key, top_k)\n--\n\n"),
      function<&instruction_strategy_from_factory>("instruction_strategy_from_factory", {"key"},
                                                   "instruction_strategy_from_factory(key)\n--\n\n"),
      function<&task_static>("task_static", {"text"}, "task_static(text)\n--\n\n"),
      function<&behavior_static>("behavior_static", {"text"}, "behavior_static(text)\n--\n\n"),
      function<&task_from_factory>("task_from_factory", {"key"}, "task_from_factory(key)\n--\n\n"),
      function<&behavior_from_factory>("behavior_from_factory", {"key"}, "behavior_from_factory(key)\n--\n\n"),
  };
  if (add_functions(mod, kFunctions) < 0) return -1;
  // MessagesPlaceholder is the MessageTemplate class under a second name.
  Ref tmpl = Ref::steal(PyObject_GetAttrString(mod, "MessageTemplate"));
  // Needs the class to be in the module already, so it must come after the add_class calls. Both
  // names refer to one type object, so isinstance checks treat them alike.
  if (!tmpl || add_to_module(mod, "MessagesPlaceholder", tmpl.get()) < 0) return -1;
  // Done last, so the parent never receives a submodule that lacks some of its classes or
  // functions.
  return attach_submodule(parent, mod);
}

}  // namespace nuvro::py

// The `parser` submodule: the parser handle, repair models, the basic, schema and streaming
// parsers, and the functions that build enum, schema and repairing parsers.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/collections_paused.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/py_refs.hpp"
#include "bindings/guest/registry.hpp"
#include "bindings/guest/repair_model.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/prompt/parser.hpp"
#include "engine/prompt/parser_repair.hpp"
#include "engine/prompt/parser_schema.hpp"
#include "engine/prompt/parser_streaming.hpp"

namespace nuvro::py {
namespace {

namespace asio = boost::asio;
using prompt::PyParser;
using prompt::RepairModelHandle;

// Exposes the engine's prompt parsers to Python. A parse call moves the parser share and the text
// into a coroutine, hands that to Python as an awaitable and converts the result once it
// completes. Parsers that yield JSON, or are lifted to JSON, meet in one handle class, so the
// repairing wrappers take such a handle and return another. The streaming parser works
// synchronously: PyTree builds Python values as chunks arrive, and a rebuild from the full buffer
// takes over when that tree cannot be used. register_parser_module fills the submodule first and
// attaches it last.
template <class P>
using Shared = std::shared_ptr<const P>;

// Every value handed out is its own: each dict and list in it is new, so nothing a caller does to
// one value reaches another. The values complete in the text are built once as Python objects that
// are never handed out (each value copies their containers and shares their strings and numbers,
// which cannot change). Dicts keep their keys in byte order, as every dict from the engine does. A
// failed allocation leaves the Python error set and `failed` on; the stream then reads the buffer as
// a whole for the rest of its life.
struct PyTree {
  using Value = Ref;
  // An object still being read. The map is the authority on the members; `dict` is a cache of
  // them, so that producing another value costs a copy instead of a rebuild.
  struct Object {
    std::map<std::string, std::pair<Ref, Ref>, std::less<>> members;  // key -> (str, value)
    // The members as a dict in key order, plus `extra` (with None) when it is set; null: not built.
    Ref dict;
    // The key whose value is still growing, kept here when it sorts between finished members. Its
    // None in `dict` only reserves the position. The text means nothing while has_extra is false,
    // because clearing the flag leaves it behind.
    std::string extra;
    bool has_extra = false;
  };
  // An array still being read. Unlike Object it caches no Python list, so array_with builds one
  // for each value.
  struct Array {
    std::vector<Ref> items;
  };
  // Sticky: nothing in this struct clears it, and the building steps test it first so that they
  // make no further Python calls with an error pending.
  bool failed = false;

  // Wraps CPython calls that return null on error: the reference passes through unchanged, and a
  // null one also turns the flag on.
  Ref check(Ref r) {
    if (!r) failed = true;
    return r;
  }
  // Used only while json.loads is json's own (see streaming_feed).
  Ref scalar(Json&& v) { return failed ? Ref() : check(Ref::steal(json_to_py_stock(v))); }
  Object object() { return {}; }
  Array array() { return {}; }
  Ref from_json(Json&& v) { return scalar(std::move(v)); }

  // Stores a finished member. A repeated key keeps its first str object and its position and takes
  // the newer value, so {"a":1,"a":2} ends as a mapped to 2. The cached dict is patched when that
  // keeps it in key order and dropped otherwise, for object_with to rebuild.
  void put(Object& o, std::string&& key, Ref&& v) {
    if (failed) return;
    auto it = o.members.find(key);
    const bool is_new = it == o.members.end();
    // Has to be worked out before the emplace below: afterwards the new key would itself be the
    // last member, and the incoming string would have been moved from.
    const bool sorts_last = is_new && (o.members.empty() || o.members.rbegin()->first < key);
    if (is_new) {
      Ref k = check(Ref::steal(PyUnicode_DecodeUTF8(key.data(), Py_ssize_t(key.size()), "strict")));
      if (!k) return;
      it = o.members.emplace(std::move(key), std::pair<Ref, Ref>{std::move(k), Ref()}).first;
    }
    // The map is updated even when no dict is cached, since build reads the members from the map
    // alone.
    it->second.second = std::move(v);
    if (!o.dict) return;
    // The kept dict stays in order when it has the key at its place already or the key sorts last.
    const bool was_extra = o.has_extra && o.extra == it->first;
    // With a and d cached, adding e appends at the end and setting a again reuses its slot, so
    // both are patched in. Adding b would put it after d, so the dict is dropped, unless b was the
    // reserved extra: then its slot already lies between a and d and the real value replaces the
    // None.
    if (!is_new || was_extra || sorts_last) {
      if (was_extra) o.has_extra = false;
      if (PyDict_SetItem(o.dict.get(), it->second.first.get(), it->second.second.get()) < 0) failed = true;
    } else {
      o.dict = Ref();
    }
  }
  // After a failure v may be null, and a null item would break the reference counting when a list
  // is later built from the items.
  void push(Array& a, Ref&& v) {
    if (!failed) a.items.push_back(std::move(v));
  }
  Ref close(Object& o) {
    if (failed) return {};
    // Builds from the map instead of reusing the cached dict, which may still hold the None of a
    // reserved key. The member values are shared here, not copied; fresh copies them when the
    // value is handed out.
    Ref d = build(o, nullptr);
    return d;
  }
  Ref close(Array& a) {
    if (failed) return {};
    Ref list = check(Ref::steal(PyList_New(Py_ssize_t(a.items.size()))));
    if (!list) return list;
    // PyList_SET_ITEM takes over a reference, so the list is given a new one for each item and
    // a.items keeps its own.
    for (std::size_t i = 0; i < a.items.size(); ++i)
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), Py_NewRef(a.items[i].get()));
    return list;
  }

  // A copy of a kept value with new containers all the way down; strings and numbers are shared.
  // Kept dicts were filled without deletions, so copying one clones its table at once; a dict the
  // collector does not track holds no dict or list (putting one in starts the tracking).
  static PyObject* fresh(PyObject* o) {
    if (PyList_CheckExact(o)) {
      const Py_ssize_t n = PyList_GET_SIZE(o);
      Ref list = Ref::steal(PyList_New(n));
      if (!list) return nullptr;
      // If an item fails, the early return frees the list with its remaining slots still null,
      // which CPython's list deallocation accepts.
      for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* item = fresh(PyList_GET_ITEM(o, i));
        if (!item) return nullptr;
        PyList_SET_ITEM(list.get(), i, item);
      }
      return list.release();
    }
    if (!PyDict_CheckExact(o)) return Py_NewRef(o);
    Ref d = Ref::steal(PyDict_Copy(o));
    // Two cases leave here: a failed copy, where release gives null, and a dict without nested
    // containers, whose shallow copy is already complete.
    if (!d || !PyObject_GC_IsTracked(o)) return d.release();
    Py_ssize_t pos = 0;
    PyObject *k, *v;
    // Walks the original while writing to the copy. Every key written is already in the copy, so a
    // write replaces a value and leaves the key order alone.
    while (PyDict_Next(o, &pos, &k, &v)) {
      if (!PyList_CheckExact(v) && !PyDict_CheckExact(v)) continue;
      Ref copy = Ref::steal(fresh(v));
      if (!copy || PyDict_SetItem(d.get(), k, copy.get()) < 0) return nullptr;
    }
    return d.release();
  }

  // The members in key order, with `extra` (mapped to None) among them when given.
  Ref build(const Object& o, const std::string* extra) {
    // Sized for the final number of keys, so the table need not grow while it is filled.
    Ref d = check(Ref::steal(_PyDict_NewPresized(Py_ssize_t(o.members.size() + (extra ? 1 : 0)))));
    if (!d) return d;
    Ref extra_key;
    auto extra_at = o.members.end();
    if (extra) {
      extra_key = check(Ref::steal(PyUnicode_DecodeUTF8(extra->data(), Py_ssize_t(extra->size()), "strict")));
      if (!extra_key) return {};
      // The first member not below the extra key. For members a and c with extra b this is c, so
      // the loop sets a, then b to None, then c.
      extra_at = o.members.lower_bound(*extra);
    }
    // The end test sits inside the body, after the insertion of the extra, so that an extra whose
    // place is end() is still written before the loop stops.
    for (auto it = o.members.begin();; ++it) {
      if (extra && it == extra_at && PyDict_SetItem(d.get(), extra_key.get(), Py_None) < 0) return check(Ref());
      if (it == o.members.end()) break;
      if (PyDict_SetItem(d.get(), it->second.first.get(), it->second.second.get()) < 0) return check(Ref());
    }
    return d;
  }

  // The present value of an open object: its finished members plus, when key is given, one member
  // whose value v is still growing. v goes in without a copy, so it must itself be newly built and
  // not a kept value.
  Ref object_with(Object& o, const std::string* key, const Ref* v) {
    if (failed) return {};
    auto member = key ? o.members.find(*key) : o.members.end();
    const bool new_key = key && member == o.members.end();
    const bool sorts_last = new_key && (o.members.empty() || o.members.rbegin()->first < *key);
    // The kept dict must hold exactly the members, plus the new key where it sorts in the middle.
    const bool want_extra = new_key && !sorts_last;
    // Drops the cached dict when it reserves a slot that is not wanted, lacks one that is, or
    // reserves it for another key. While the same member keeps growing none of these holds, and
    // the dict serves one value after another.
    if (o.dict && (o.has_extra != want_extra || (want_extra && o.extra != *key))) o.dict = Ref();
    if (!o.dict) {
      o.dict = build(o, want_extra ? key : nullptr);
      if (!o.dict) return {};
      o.has_extra = want_extra;
      if (want_extra) o.extra = *key;
    }
    // The growing value is set on this copy, not on the cached dict, which therefore stays usable
    // for the next call.
    Ref d = check(Ref::steal(fresh(o.dict.get())));
    if (!d || !key) return d;
    // A key that repeats a finished member reuses that member's str, and setting it below replaces
    // the older value in place.
    Ref k = new_key ? check(Ref::steal(PyUnicode_DecodeUTF8(key->data(), Py_ssize_t(key->size()), "strict")))
                    : member->second.first;
    if (!k || PyDict_SetItem(d.get(), k.get(), v->get()) < 0) return check(Ref());
    return d;
  }

  // The present value of an open array: copies of the finished items, then v when a last item is
  // still growing. With two finished items and a v, the list gets three slots and v lands at index
  // 2, uncopied.
  Ref array_with(const Array& a, const Ref* v) {
    if (failed) return {};
    const std::size_t n = a.items.size();
    Ref list = check(Ref::steal(PyList_New(Py_ssize_t(n + (v ? 1 : 0)))));
    if (!list) return list;
    for (std::size_t i = 0; i < n; ++i) {
      PyObject* item = fresh(a.items[i].get());
      if (!item) return check(Ref());
      PyList_SET_ITEM(list.get(), Py_ssize_t(i), item);
    }
    if (v) PyList_SET_ITEM(list.get(), Py_ssize_t(n), Py_NewRef(v->get()));
    return list;
  }

  // For a value that is already complete and kept: the caller receives a copy with new containers,
  // and the kept one remains for later values.
  Ref hand_out(const Ref& v) {
    if (failed) return {};
    return check(Ref::steal(fresh(v.get())));
  }
};

// traverse shows Python's cycle collector what the handle owns. A repairing parser can hold a
// repair model backed by a Python object, and that object may refer back to the handle.
struct ParserClass : PyClass<ParserClass, ClassId::parser_Parser, PyParser> {
  static void define(TypeDef& t);
  static int traverse(const PyParser& p, visitproc visit, void* arg) { return visit_owned(p, visit, arg); }
};
// Needs traverse for the same reason as ParserClass: repair_model_from_factory puts a Python
// object behind the handle.
struct RepairModelClass : PyClass<RepairModelClass, ClassId::parser_RepairModel, RepairModelHandle> {
  static void define(TypeDef& t);
  static int traverse(const RepairModelHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};
struct JsonParserClass : PyClass<JsonParserClass, ClassId::parser_JsonParser, Shared<prompt::JsonParser>> {
  static void define(TypeDef& t);
};
struct JsonSchemaParserClass
    : PyClass<JsonSchemaParserClass, ClassId::parser_JsonSchemaParser, Shared<prompt::JsonSchemaParser>> {
  static void define(TypeDef& t);
};
// Its result is a list of strings instead of JSON, so it uses its own parse and to_parser
// functions and not the shared templates.
struct CommaListParserClass
    : PyClass<CommaListParserClass, ClassId::parser_CommaListParser, Shared<prompt::CommaListParser>> {
  static void define(TypeDef& t);
};
struct XmlParserClass : PyClass<XmlParserClass, ClassId::parser_XmlParser, Shared<prompt::XmlParser>> {
  static void define(TypeDef& t);
};
struct YamlParserClass : PyClass<YamlParserClass, ClassId::parser_YamlParser, Shared<prompt::YamlParser>> {
  static void define(TypeDef& t);
};
// Holds the parser itself and not a share of a constant one, because feed and finish change it in
// place.
struct StreamingPartialJsonParserClass
    : PyClass<StreamingPartialJsonParserClass, ClassId::parser_StreamingPartialJsonParser,
              prompt::BasicStreamingPartialJsonParser<PyTree>> {
  static void define(TypeDef& t);
};

// ---- parse, format_instructions, to_parser --------------------------------------------------

// The task owns the parser share and the text for as long as the parse runs.
template <class T>
asio::awaitable<Result<T>> parse_owned(Shared<prompt::Parser<T>> parser, std::string raw) {
  // By-value parameters live in the coroutine frame. References would dangle, since the Python
  // call that started the parse returns before the parse is done.
  co_return co_await parser->parse(raw);
}

// P must derive from the JSON parser interface, because the share converts implicitly to that base
// when parse_owned<Json> takes it. The lambda turns the parsed value into a Python object.
template <class P>
PyObject* parse_to_json(const Shared<P>& parser, std::string raw) {
  return future_into_py(parse_owned<Json>(parser, std::move(raw)), [](Json&& v) { return json_to_py(v); });
}

PyObject* parse_to_list(const Shared<prompt::CommaListParser>& parser, std::string raw) {
  return future_into_py(parse_owned<std::vector<std::string>>(parser, std::move(raw)),
                        [](std::vector<std::string>&& v) { return to_py(v); });
}

template <class P>
std::string instructions_of(const Shared<P>& parser) {
  return parser->format_instructions();
}

// The handle shares ownership of the same parser; no second parser is made.
template <class P>
Obj<ParserClass> as_parser(const Shared<P>& parser) {
  return {parser};
}

// A string-list parser is not a JSON parser, so it is wrapped in an adapter instead of being
// shared directly as in as_parser.
Obj<ParserClass> comma_list_as_parser(const Shared<prompt::CommaListParser>& parser) {
  return {prompt::lift_to_json<std::vector<std::string>>(parser)};
}

// The signature line followed by "--" and a blank line is the form CPython reads to give a
// built-in its text signature, so the layout must be kept exactly.
constexpr const char* kParseDoc = "parse($self, raw)\n--\n\n";
constexpr const char* kInstructionsDoc = "format_instructions($self)\n--\n\n";
constexpr const char* kToParserDoc = "to_parser($self)\n--\n\n";

template <class C>
void define_parse_and_instructions(ClassDef<C>& t) {
  using P = typename C::Value::element_type;
  // For a share of a constant parser, element_type is already const. Shared<P> adds const again,
  // which changes nothing, so the templates accept it.
  t.template def<&parse_to_json<P>>("parse", {"raw"}, kParseDoc);
  t.template def<&instructions_of<P>>("format_instructions", {}, kInstructionsDoc);
}

// A basic parser: no constructor arguments, parse to JSON, instructions, to_parser.
template <class C>
typename C::Value make_basic() {
  return std::make_shared<typename C::Value::element_type>();
}

template <class C>
void define_basic(TypeDef& raw, const char* to_parser_doc = kToParserDoc) {
  using P = typename C::Value::element_type;
  ClassDef<C> t(raw);
  t.doc("()", "");
  t.template init<&make_basic<C>>({});
  define_parse_and_instructions(t);
  t.template def<&as_parser<P>>("to_parser", {}, to_parser_doc);
}

// ---- Parser and RepairModel ----------------------------------------------------------------------

std::string parser_repr(const PyParser&) { return "Parser(handle)"; }

// Registers no init: handles come from the to_parser methods and the module's functions.
void ParserClass::define(TypeDef& raw) {
  ClassDef<ParserClass> t(raw);
  t.doc(nullptr, "");
  define_parse_and_instructions(t);
  t.repr<&parser_repr>();
}

asio::awaitable<Result<std::string>> repair_owned(RepairModelHandle model, std::string original, std::string hint) {
  co_return co_await model->repair(original, hint);
}

// Starts the repair and returns an awaitable for the corrected text. The coroutine gets its own
// share of the model, so the Python handle may go away meanwhile.
PyObject* repair_model_repair(const RepairModelHandle& model, std::string original, std::string hint) {
  return future_into_py(repair_owned(model, std::move(original), std::move(hint)),
                        [](std::string&& s) { return to_py(s); });
}

std::string repair_model_repr(const RepairModelHandle&) { return "RepairModel(handle)"; }

void RepairModelClass::define(TypeDef& raw) {
  ClassDef<RepairModelClass> t(raw);
  t.doc(nullptr, "");
  t.def<&repair_model_repair>("repair", {"original", "hint"},
                              "repair($self, original, hint)\n--\n\n"
                              "Invoke the repair model. Returns the corrected raw string.");
  t.repr<&repair_model_repr>();
}

// ---- the basic and schema parsers ------------------------------------------------------------------

void JsonParserClass::define(TypeDef& raw) {
  define_basic<JsonParserClass>(raw,
                                "to_parser($self)\n--\n\n"
                                "Lift into the unified `Parser` handle so it can be passed to\n"
                                "`output_fixing_parser` / `retry_with_error_parser`.");
}
void XmlParserClass::define(TypeDef& raw) { define_basic<XmlParserClass>(raw); }
void YamlParserClass::define(TypeDef& raw) { define_basic<YamlParserClass>(raw); }

Shared<prompt::CommaListParser> comma_list_new() { return std::make_shared<const prompt::CommaListParser>(); }

void CommaListParserClass::define(TypeDef& raw) {
  ClassDef<CommaListParserClass> t(raw);
  t.doc("()", "");
  t.init<&comma_list_new>({});
  t.def<&parse_to_list>("parse", {"raw"}, kParseDoc);
  t.def<&instructions_of<prompt::CommaListParser>>("format_instructions", {}, kInstructionsDoc);
  t.def<&comma_list_as_parser>("to_parser", {}, kToParserDoc);
}

// The schema arrives as engine JSON already converted from the Python argument, and is moved into
// the parser.
Shared<prompt::JsonSchemaParser> json_schema_new(Json schema) {
  return std::make_shared<const prompt::JsonSchemaParser>(std::move(schema));
}

void JsonSchemaParserClass::define(TypeDef& raw) {
  ClassDef<JsonSchemaParserClass> t(raw);
  t.doc("(schema)", "");
  t.init<&json_schema_new>({"schema"});
  define_parse_and_instructions(t);
  t.def<&as_parser<prompt::JsonSchemaParser>>("to_parser", {}, kToParserDoc);
}

// ---- StreamingPartialJsonParser ------------------------------------------------------------------

using PyStreamingJson = prompt::BasicStreamingPartialJsonParser<PyTree>;

PyStreamingJson streaming_new() { return {}; }

PyObject* already_finished() { return raise(PyExc_ValueError, "parser already finished"); }

// The value of the whole buffer built anew: while json.loads is not json's own (its result is
// then what the program's loads makes of the text), and for the rest of a stream that failed.
PyObject* read_whole_buffer(std::string_view text) {
  // No value yet is an ordinary outcome for a partial text and becomes None, not an error.
  std::optional<Json> value = prompt::parse_partial_json(text);
  if (!value) Py_RETURN_NONE;
  return json_to_py(*value);
}

// Whether the value built along the stream can stand for json_to_py of the value read: 1 yes,
// 0 no, -1 with an error set.
int growing_usable(PyStreamingJson& p) {
  // Tested first, so a failed tree settles the matter without asking about json.loads. The
  // question is put again on each feed and finish, so replacing json.loads in the middle of a
  // stream takes effect at the next call.
  if (p.tree().failed) return 0;
  return json_loads_is_stock();
}

PyObject* handed(PyStreamingJson& p, std::optional<Ref>&& value) {
  // The failure test comes first: an error is then set, and returning None with it pending would
  // break CPython's calling rules.
  if (p.tree().failed) return nullptr;
  if (!value) Py_RETURN_NONE;
  return value->release();
}

PyObject* streaming_feed(PyStreamingJson& p, std::string chunk) {
  if (p.finished()) return already_finished();
  const int usable = growing_usable(p);
  if (usable < 0) return nullptr;
  if (usable == 0) {
    // The chunk still has to join the buffer, because the value is read from the whole text and
    // not from this chunk.
    p.append(chunk);
    return read_whole_buffer(p.text());
  }
  // A value is new containers all the way down, as many as the buffer holds.
  return handed(p, [&] {
    // The pause covers the feed alone. The lambda has returned, and the pause has ended, before
    // handed runs and looks at the failure flag.
    CollectionsPaused paused;
    return p.feed(chunk);
  }());
}

PyObject* streaming_finish(PyStreamingJson& p) {
  if (p.finished()) return already_finished();
  const int usable = growing_usable(p);
  if (usable < 0) return nullptr;
  if (usable == 0) {
    const std::string text = p.take();
    std::optional<Json> value = prompt::parse_partial_json(text);
    // Here, unlike in feed, an absent value is an error, because no further text can complete it.
    if (!value) return raise_core_error(CoreError::tool("streaming json: no parseable content"));
    return json_to_py(*value);
  }
  Result<Ref> value = [&] {
    CollectionsPaused paused;
    return p.finish();
  }();
  // Checked before the result: the failed allocation has already set the Python error, and raising
  // a core error would replace it.
  if (p.tree().failed) return nullptr;
  if (!value) return raise_core_error(value.error());
  return value->release();
}

void StreamingPartialJsonParserClass::define(TypeDef& raw) {
  ClassDef<StreamingPartialJsonParserClass> t(raw);
  t.doc("()", "");
  t.init<&streaming_new>({});
  t.def<&streaming_feed>("feed", {"chunk"},
                         "feed($self, chunk)\n--\n\n"
                         "Feed a chunk of JSON text. Returns the latest parse result (or\n"
                         "`None` if no valid prefix yet).");
  t.def<&streaming_finish>("finish", {},
                           "finish($self)\n--\n\n"
                           "Drain the final value. After `finish()` the parser is consumed.");
}

// ---- functions -------------------------------------------------------------------------------------

Obj<ParserClass> fn_output_fixing_parser(Val<ParserClass> inner, Val<RepairModelClass> repair,
                                         Or<std::uint32_t, 3u> max_attempts) {
  // The result is again a Parser handle, so repairing parsers can be nested, for instance one of
  // these as the inner parser of retry_with_error_parser.
  return {std::make_shared<const prompt::OutputFixingParser>(std::move(inner.value), std::move(repair.value),
                                                             max_attempts.value)};
}

Obj<ParserClass> fn_retry_with_error_parser(Val<ParserClass> inner, Val<RepairModelClass> repair,
                                            std::string original_prompt, Or<std::uint32_t, 3u> max_retries) {
  return {std::make_shared<const prompt::RetryWithErrorParser>(std::move(inner.value), std::move(repair.value),
                                                               std::move(original_prompt), max_retries.value)};
}

Obj<ParserClass> fn_enum_parser(std::vector<std::string> variants) {
  // The enum parser yields a string, so it is lifted to JSON before it fits the common handle.
  return {prompt::lift_to_json<std::string>(std::make_shared<const prompt::EnumParser>(std::move(variants)))};
}

Obj<ParserClass> fn_schema_parser(Json schema) { return {std::make_shared<const prompt::SchemaParser>(schema)}; }

PyResult<Obj<RepairModelClass>> fn_repair_model_from_factory(std::string key) {
  // The "repair_model" kind is tried first, so it wins when both kinds hold the key. A miss there
  // is not final; a miss in the second lookup ends the call with an error.
  GuestObject target = guest_lookup("repair_model", key);
  if (!target) target = require_guest_factory("parser:repair_model", key);
  if (!target) return raised();
  return Obj<RepairModelClass>{make_guest_repair_model(std::move(target))};
}

// CPython function objects point back to their PyMethodDef, so the table needs static storage. The
// number after the argument names counts the required ones: 2 leaves max_attempts optional.
PyMethodDef g_parser_functions[] = {
    function<&fn_output_fixing_parser>(
        "output_fixing_parser", {"inner", "repair", "max_attempts"}, 2, {},
        "output_fixing_parser(inner, repair, max_attempts=3)\n--\n\n"
        "Wrap `inner` in `OutputFixingParser` with the given repair model.\n"
        "On parse failure the repair model is called with the failed output\n"
        "+ the inner parser's format instructions; the result is re-parsed\n"
        "up to `max_attempts` times (default 3)."),
    function<&fn_retry_with_error_parser>(
        "retry_with_error_parser", {"inner", "repair", "original_prompt", "max_retries"}, 3, {},
        "retry_with_error_parser(inner, repair, original_prompt, max_retries=3)\n--\n\n"
        "Wrap `inner` in `RetryWithErrorParser`. On parse failure the repair\n"
        "model is re-prompted with the original prompt + the failure message;\n"
        "retried up to `max_retries` times (default 3)."),
    function<&fn_enum_parser>("enum_parser", {"variants"},
                              "enum_parser(variants)\n--\n\n"
                              "Build an `EnumParser` lifted into the unified `PyParser` handle.\n"
                              "The parser accepts exactly one of `variants` (case-insensitive) and\n"
                              "returns it as a `Value::String` (Python `str`)."),
    function<&fn_schema_parser>("schema_parser", {"schema"},
                                "schema_parser(schema)\n--\n\n"
                                "Build a `SchemaParser<Value>` from a JSON-Schema-shaped dict.\n"
                                "The schema is serialised into the parser's format-instructions\n"
                                "hint; the parse step deserialises any valid JSON value, so the\n"
                                "returned `Parser` produces `Value`."),
    function<&fn_repair_model_from_factory>(
        "repair_model_from_factory", {"key"},
        "repair_model_from_factory(key)\n--\n\n"
        "A `RepairModel` over the Python object registered under `key` with\n"
        "`guest.register_repair_model_factory(key, target)`. The object's\n"
        "`repair(original, hint)` (plain or `async def`) must return a `str`."),
};

}  // namespace

int register_parser_module(PyObject* parent) {
  Ref m = new_submodule("parser");
  if (!m) return -1;
  // The chain stops at the first class that fails, leaving its error set for the importer.
  if (add_class<ParserClass>(m.get()) < 0 || add_class<RepairModelClass>(m.get()) < 0 ||
      add_class<JsonParserClass>(m.get()) < 0 || add_class<JsonSchemaParserClass>(m.get()) < 0 ||
      add_class<CommaListParserClass>(m.get()) < 0 || add_class<XmlParserClass>(m.get()) < 0 ||
      add_class<YamlParserClass>(m.get()) < 0 || add_class<StreamingPartialJsonParserClass>(m.get()) < 0)
    return -1;
  if (add_functions(m.get(), g_parser_functions) < 0) return -1;
  // Attached only after everything was added, so a failure above does not leave the parent with a
  // half-filled submodule.
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py

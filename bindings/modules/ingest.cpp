// The `ingest` submodule.
#include <array>

#include <string>

#include <fmt/format.h>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/args.hpp"
#include "bindings/catalogue/enum_class.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/module_runtime.hpp"
#include "bindings/guest/knowledge_ingest.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/agent/callable.hpp"
#include "engine/base/parts.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/embedding_cache.hpp"
#include "engine/knowledge/ingest.hpp"
#include "engine/knowledge/loaders.hpp"
#include "engine/knowledge/semantic_splitter.hpp"
#include "engine/knowledge/splitters.hpp"

namespace nuvro::py {
namespace {

using knowledge::Document;

// Python may leave out the last two arguments, since only `id` and `text` are required. `Or` fills
// an omitted score with 0.0.
Document document_new(std::string id, std::string text, Json metadata, Or<double, 0.0> score) {
  return make_document(std::move(id), std::move(text), std::move(metadata), score.value);
}

// The text stays out of the repr: only its `size()` is shown, so a long document still prints on
// one short line. The score is rounded to three decimals, so 0.5 shows as 0.500.
std::string document_repr(const Document& d) {
  return fmt::format("Document(id={}, text_len={}, score={:.3f})", quoted(d.id), d.text.size(), d.score);
}

// The order of the members matters: `code_splitter` casts the value straight to
// `knowledge::CodeLang`, with no table between, so a member added or moved here must be matched in
// that enum.
struct CodeLangClass : EnumClass<CodeLangClass, ClassId::ingest_CodeLang, 3> {
  static constexpr std::array<const char*, 3> kMembers{"Rust", "Python", "Js"};
};

using knowledge::LoaderHandle;
using knowledge::SplitterHandle;

using knowledge::KvCacheHandle;
using knowledge::Vector;

// Handles that may lead to Python objects show them to the collector while they are the only owner.
struct LoaderClass : PyClass<LoaderClass, ClassId::ingest_Loader, LoaderHandle> {
  static void define(TypeDef& t);
  static int traverse(const LoaderHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

// Takes the handle by value so that the coroutine's frame owns a share of the loader.
// `loader_load` returns while the load may still be pending, and a reference to its argument could
// dangle by then.
knowledge::Awaitable<std::vector<Document>> load_task(LoaderHandle h) { co_return co_await h->load(); }

// Consumes the vector, so the texts are moved and not copied. It serves both as the completion
// step of `loader_load` and as the last step of `chunks_to_py`.
PyObject* documents_to_py(std::vector<Document>&& docs) { return IngestDocumentClass::wrap_list(std::move(docs)); }

// Hands Python an awaitable at once. The documents become Python objects only when the load has
// finished, through `documents_to_py`.
PyObject* loader_load(const LoaderHandle& h) { return future_into_py(load_task(h), &documents_to_py); }
std::string loader_repr(const LoaderHandle&) { return "Loader(handle)"; }

Obj<LoaderClass> text_loader(std::vector<std::string> paths) {
  return {std::make_shared<knowledge::TextLoader>(std::move(paths))};
}
Obj<LoaderClass> markdown_loader(std::vector<std::string> paths) {
  return {std::make_shared<knowledge::MarkdownLoader>(std::move(paths))};
}
// The default column name also stands in the text signature of `kCsvLoaderDoc`; change both
// together, or `help()` will show the wrong default.
Obj<LoaderClass> csv_loader(std::vector<std::string> paths, Or<std::string, Text{"text"}> text_field) {
  return {std::make_shared<knowledge::CsvLoader>(std::move(paths), std::move(text_field.value))};
}
// The pointer is checked for its type, then dropped: no loader reads it.
Obj<LoaderClass> json_loader(std::vector<std::string> paths, std::optional<std::string> /*pointer*/) {
  return {std::make_shared<knowledge::JsonLoader>(std::move(paths))};
}

struct SplitterClass : PyClass<SplitterClass, ClassId::ingest_Splitter, SplitterHandle> {
  static void define(TypeDef& t);
  static int traverse(const SplitterHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};


// A splitter that waits for asynchronous work (an embedder, maybe Python) waits on the module
// runtime with the interpreter lock released, or that work could never take it. An engine thread
// (or a stage run in its place) must not block at all.
Result<std::vector<Document>> split_waiting(const SplitterHandle& h, std::vector<Document> docs) {
  // Refuses before any splitting starts. The refusal travels as an ordinary error value, which
  // `chunks_to_py` turns into a Python exception, so callers need no separate path for it.
  if (in_place_of_engine() || rt::Runtime::current())
    return fail(CoreError::internal("splitter: split would block an engine thread waiting for its embedder"));
  // The splitter goes in as a list of one stage. The call returns only when the asynchronous work
  // is done, which is what lets `split` stay synchronous for Python.
  return block_on_module(knowledge::apply_splitters_async({h}, std::move(docs)));
}

// The chunks straight into a new list: a split may give tens of thousands.
PyObject* chunks_to_py(Result<std::vector<Document>> chunks) {
  // A failed split becomes a pending Python exception here, and no list is made.
  if (!chunks) return raise_core_error(chunks.error());
  return documents_to_py(std::move(*chunks));
}

// The document is borrowed for a stock split (no copy of a long text) and copied for one that
// waits, which lets go of the interpreter lock.
// The recursive splitter's chunks go straight into the list's objects, with no vector between.
PyObject* recursive_chunks_to_py(const knowledge::RecursiveCharacterSplitter& s, const Document& doc) {
  // Looked up once, before the loop, since the same type serves every chunk.
  PyTypeObject* tp = IngestDocumentClass::type_object();
  Ref list;
  Py_ssize_t i = 0;
  // The count callback must run before the first chunk, since it makes the list that the chunk
  // callback fills. The count must also equal the number of chunks delivered: with n = 3 the list
  // has slots 0, 1 and 2, a fourth chunk would be written past the end, and a missing one would
  // leave a null slot.
  s.split_each(
      doc, [&](std::size_t n) { list = Ref::steal(PyList_New(Py_ssize_t(n))); },
      [&](Document&& d) {
        // The list is null when `PyList_New` failed. Nothing can be stored then, and the exception
        // it set is left pending.
        if (!list) return false;
        PyObject* o = IngestDocumentClass::create(tp, std::move(d));
        // Dropping the list also frees the chunks already stored in it. CPython accepts the slots
        // still null when it destroys a list, so a half-filled one can be released at any point.
        if (!o) {
          list = Ref();
          return false;
        }
        // Takes over the reference to `o`, so there is no decref after it. The macro checks no
        // bounds and frees no earlier item, which suits only a new list whose slots are each
        // written once.
        PyList_SET_ITEM(list.get(), i++, o);
        return true;
      });
  // Passes ownership to the caller. After a failure this is null, which tells Python to raise the
  // pending exception.
  return list.release();
}

// The order of the tests matters: a splitter that waits must be caught first, since the two paths
// below run with the interpreter lock held. The recursive splitter then gets its direct path, and
// the rest use the virtual `split`.
PyObject* splitter_split(const SplitterHandle& h, SharedRef<IngestDocumentClass>& doc) {
  // The braces copy the document into a vector of one, so the work no longer depends on the
  // borrowed Python object.
  if (h->waits()) return chunks_to_py(split_waiting(h, {*doc}));
  if (const auto* rec = dynamic_cast<const knowledge::RecursiveCharacterSplitter*>(h.get()))
    return recursive_chunks_to_py(*rec, *doc);
  return chunks_to_py(h->split(*doc));
}

// The answer is one flat list for the whole input, so chunks are not grouped by document. The
// recursive splitter has no direct path here and goes through `split_all` like other splitters
// that don't wait.
PyObject* splitter_split_all(const SplitterHandle& h, std::vector<Val<IngestDocumentClass>> docs) {
  std::vector<Document> in;
  in.reserve(docs.size());
  for (auto& d : docs) in.push_back(std::move(d.value));
  // Only one branch runs, so `in` is moved from only when the splitter waits; `split_all` reads it
  // in place.
  return chunks_to_py(h->waits() ? split_waiting(h, std::move(in)) : h->split_all(in));
}

std::string splitter_repr(const SplitterHandle&) { return "Splitter(handle)"; }

Obj<SplitterClass> recursive_character_splitter(std::uint64_t chunk_size, std::uint64_t overlap) {
  return {std::make_shared<knowledge::RecursiveCharacterSplitter>(std::size_t(chunk_size), std::size_t(overlap))};
}
Obj<SplitterClass> token_splitter(std::uint64_t chunk_size, std::uint64_t overlap) {
  return {std::make_shared<knowledge::TokenSplitter>(std::size_t(chunk_size), std::size_t(overlap))};
}
Obj<SplitterClass> markdown_header_splitter() { return {std::make_shared<knowledge::MarkdownHeaderSplitter>()}; }
Obj<SplitterClass> code_splitter(Val<CodeLangClass> lang) {
  return {std::make_shared<knowledge::CodeSplitter>(static_cast<knowledge::CodeLang>(lang.value))};
}

// The threshold narrows from Python's double to a float. The default 0.75 is exact in both, but a
// value such as 0.1 changes slightly. Both defaults are repeated in the text signature in
// `g_ingest_functions` and must agree with it.
Obj<SplitterClass> semantic_splitter(Val<EmbedderClass> embedder, Or<double, 0.75> threshold,
                                     Or<std::uint64_t, 2000> max_chunk_chars) {
  return {std::make_shared<knowledge::SemanticSplitter>(std::move(embedder.value), float(threshold.value),
                                                        std::size_t(max_chunk_chars.value))};
}

// Looks up a Python factory target by key and wraps it as a `LoaderHandle`, so `load` and the
// pipeline treat it like a native loader. An empty target means the lookup failed with a Python
// exception pending, and `raised()` passes that on.
PyResult<Obj<LoaderClass>> loader_from_factory(std::string key) {
  GuestObject target = require_guest_factory("loader", key);
  if (!target) return raised();
  return Obj<LoaderClass>{py_loader(std::move(target))};
}
// Works as `loader_from_factory` does, but with the "splitter" kind. The result goes through the
// same `waits()` test in `splitter_split` as a native splitter.
PyResult<Obj<SplitterClass>> splitter_from_factory(std::string key) {
  GuestObject target = require_guest_factory("splitter", key);
  if (!target) return raised();
  return Obj<SplitterClass>{py_splitter(std::move(target))};
}

// ---- KvCache --------------------------------------------------------------------------------

struct KvCacheClass : PyClass<KvCacheClass, ClassId::ingest_KvCache, KvCacheHandle> {
  static void define(TypeDef& t);
  static int traverse(const KvCacheHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

// The handle and the key are held by value in the coroutine's frame, so both outlive the Python
// call that started the lookup.
knowledge::Awaitable<std::optional<Vector>> kv_get_task(KvCacheHandle h, std::string key) {
  co_return co_await h->get(std::move(key));
}
// `std::monostate` stands for "no result": the completion callback needs a value to receive even
// though a put yields nothing.
knowledge::Awaitable<std::monostate> kv_put_task(KvCacheHandle h, std::string key, Vector value) {
  co_return co_await h->put(std::move(key), std::move(value));
}

PyObject* kv_get(const KvCacheHandle& h, std::string key) {
  // Runs once the lookup has finished. A missing key is not an error: the await gives `None`, and
  // a hit gives the vector converted to Python.
  return future_into_py(kv_get_task(h, std::move(key)), [](std::optional<Vector>&& v) -> PyObject* {
    if (!v) Py_RETURN_NONE;
    return to_py(*v);
  });
}
PyObject* kv_put(const KvCacheHandle& h, std::string key, Vector value) {
  // Awaiting a finished put gives `None`.
  return future_into_py(kv_put_task(h, std::move(key), std::move(value)), [](std::monostate&&) -> PyObject* { Py_RETURN_NONE; });
}
std::string kv_repr(const KvCacheHandle&) { return "KvCache(handle)"; }

// Each call makes a new, separate cache. To share entries, pass the same object to several
// embedders or pipelines.
Obj<KvCacheClass> in_memory_kv_cache() { return {std::make_shared<knowledge::InMemoryKvCache>()}; }
// A cache found by key fits wherever the in-memory one does, both in `cached_embedder` and in the
// pipeline's `cache` step.
PyResult<Obj<KvCacheClass>> kv_cache_from_factory(std::string key) {
  GuestObject target = require_guest_factory("kv_cache", key);
  if (!target) return raised();
  return Obj<KvCacheClass>{py_kv_cache(std::move(target))};
}
// The result is itself an embedder, so it can go into `ingest`, `semantic_splitter` or a pipeline.
// Note the order: Python passes `model_id` last, while the `CachedEmbedder` constructor takes it
// first.
Obj<EmbedderClass> cached_embedder(Val<EmbedderClass> embedder, Val<KvCacheClass> kv,
                                   Or<std::string, Text{"default"}> model_id) {
  return {std::make_shared<knowledge::CachedEmbedder>(std::move(model_id.value), std::move(embedder.value),
                                                      std::move(kv.value))};
}

// ---- ingest and the pipeline ----------------------------------------------------------------

PyObject* count_to_py(std::size_t&& n) { return to_py(std::uint64_t(n)); }

// Stores chunks the caller already has, with no loader or splitter involved. The handles and
// documents are moved into the operation, which owns them until it ends, and Python gets an
// awaitable for the count.
PyObject* ingest_fn(Val<LongStoreClass> store, Val<NamespaceClass> ns, Val<EmbedderClass> embedder,
                    std::vector<Val<IngestDocumentClass>> chunks) {
  std::vector<Document> docs;
  docs.reserve(chunks.size());
  for (auto& c : chunks) docs.push_back(std::move(c.value));
  return future_into_py(knowledge::ingest_chunks(std::move(store.value), std::move(ns.value),
                                                 std::move(embedder.value), std::move(docs)),
                        &count_to_py);
}

// What an IngestPipeline has been given so far.
struct PipelineParts {
  // Kept in the order of the `splitter` calls. It may stay empty, since `build` does not ask for a
  // splitter.
  std::vector<SplitterHandle> splitters;
  // Takes effect only when a cache is set, because only `CachedEmbedder` receives it.
  std::string model_id = "default";
  // Empty until set; `build` then uses a default-constructed namespace.
  std::optional<knowledge::Namespace> ns;
  // This and the handles below are null until their step is called. `build` requires the loader,
  // embedder and store, while the cache is optional.
  LoaderHandle loader;
  KvCacheHandle cache;
  knowledge::EmbedderHandle embedder;
  knowledge::LongStoreHandle long_store;
};

struct IngestPipelineClass : PyClass<IngestPipelineClass, ClassId::ingest_IngestPipeline, PipelineParts> {
  static void define(TypeDef& t);
  // A nonzero result from a visit must stop the walk and be returned at once, as CPython's
  // traverse protocol demands. A new handle field in `PipelineParts` needs its own visit here, or
  // reference cycles through it can't be collected.
  static int traverse(const PipelineParts& p, visitproc visit, void* arg) {
    if (int r = visit_each_owned(p.splitters, visit, arg)) return r;
    if (int r = visit_owned(p.loader, visit, arg)) return r;
    if (int r = visit_owned(p.cache, visit, arg)) return r;
    if (int r = visit_owned(p.embedder, visit, arg)) return r;
    return visit_owned(p.long_store, visit, arg);
  }
};

PipelineParts pipeline_new() { return {}; }

// A builder step: takes the pipeline for writing, then its one argument (a value of class
// `Arg`, or a plain T), applies it and answers the same object, so calls chain.
template <class Arg>
struct ArgOf {
  using Value = typename Arg::Value;
  static bool get(PyObject* o, const char* name, Value& out) { return extract_arg<Arg>(o, name, out); }
};
// A plain string has no binding class and so no `Arg::Value`; this specialization lets `model_id`
// share `pipeline_step` with the handle steps.
template <>
struct ArgOf<std::string> {
  using Value = std::string;
  static bool get(PyObject* o, const char* name, Value& out) { return extract(o, name, out); }
};

// The argument type, names and setter are template parameters, so each step becomes its own plain
// function that can go into a method table. `P` is bound by reference, so the `Params` objects
// must have static storage, as the constants below do.
template <class Arg, const Params& P, void (*Apply)(PipelineParts&, typename ArgOf<Arg>::Value&&)>
PyObject* pipeline_step(PyObject* self, CallArgs call) {
  BoundArgs a;
  if (!bind(P, call, a)) return nullptr;
  ExclusiveRef<IngestPipelineClass> me;
  // Taken before the argument is converted and held until return, so the pipeline stays reserved
  // for this step throughout.
  if (!me.borrow(self)) return nullptr;
  typename ArgOf<Arg>::Value v{};
  // Conversion comes before `Apply`, so an argument of the wrong type leaves the pipeline as it
  // was. Only the first argument is read: a step has exactly one.
  if (!ArgOf<Arg>::get(a[0], P.names[0], v)) return nullptr;
  Apply(*me, std::move(v));
  // A method must return a reference its caller owns, hence the new one. No copy is made: in `q =
  // p.loader(x)`, `q` and `p` are the same pipeline.
  return Py_NewRef(self);
}

// Each constant holds the class name, the method name and the argument name. The last is what
// Python callers use as a keyword, so for `cache` it is `kv`, as its docstring shows.
constexpr Params kLoader{"IngestPipeline", "loader", {"loader"}};
constexpr Params kSplitter{"IngestPipeline", "splitter", {"splitter"}};
constexpr Params kCache{"IngestPipeline", "cache", {"kv"}};
constexpr Params kEmbedder{"IngestPipeline", "embedder", {"embedder"}};
constexpr Params kModelId{"IngestPipeline", "model_id", {"model_id"}};
constexpr Params kNamespace{"IngestPipeline", "namespace", {"namespace"}};
constexpr Params kLongStore{"IngestPipeline", "long_store", {"long_store"}};

void set_loader(PipelineParts& p, LoaderHandle&& v) { p.loader = std::move(v); }
// The one step that adds instead of replacing: two `splitter` calls give two stages, while a
// second `loader` call drops the first loader.
void add_splitter(PipelineParts& p, SplitterHandle&& v) { p.splitters.push_back(std::move(v)); }
void set_cache(PipelineParts& p, KvCacheHandle&& v) { p.cache = std::move(v); }
void set_embedder(PipelineParts& p, knowledge::EmbedderHandle&& v) { p.embedder = std::move(v); }
void set_model_id(PipelineParts& p, std::string&& v) { p.model_id = std::move(v); }
void set_namespace(PipelineParts& p, knowledge::Namespace&& v) { p.ns = std::move(v); }
void set_long_store(PipelineParts& p, knowledge::LongStoreHandle&& v) { p.long_store = std::move(v); }

// The plan is taken by value, so a run keeps its parts alive even if the Python callable is
// released meanwhile.
agent::CallOp pipeline_call(std::shared_ptr<const knowledge::IngestPlan> plan) {
  auto op = knowledge::run_ingest(std::move(plan));
  auto n = co_await std::move(op);
  // A failed run is returned as an error value, not thrown.
  if (!n) co_return fail(std::move(n.error()));
  // A run that wrote 12 chunks answers {"chunks": 12}.
  co_return Json{{"chunks", std::uint64_t(*n)}};
}

// The built pipeline: each call runs the frozen plan anew. It shows the plan's parts to the
// collector's walk, since they may be Python objects that keep this callable.
class IngestCallable final : public agent::Callable, public base::Composite {
 public:
  explicit IngestCallable(std::shared_ptr<const knowledge::IngestPlan> plan) : plan_(std::move(plan)) {}
  // Input and context are ignored. Each call copies the shared pointer, so overlapping runs read
  // one plan, and the copy is what raises the count that `visit_parts` tests.
  agent::CallOp call(Json, core::CallContext) const override { return pipeline_call(plan_); }
  std::string_view label() const override { return "ingest_pipeline"; }
  int visit_parts(base::PartVisitor& v) const override {
    // Showing parts that a run also holds could make the collector take objects in use for
    // garbage. Returning 0 without a visit leaves references unaccounted for, so they are kept
    // until a later pass.
    if (plan_.use_count() != 1) return 0;  // a run in progress holds it
    if (int r = v(plan_->loader)) return r;
    if (int r = v.each(plan_->splitters)) return r;
    // The plan has no cache field: when caching is on, the cache is reached only through this
    // embedder.
    if (int r = v(plan_->embedder)) return r;
    return v(plan_->store);
  }

 private:
  std::shared_ptr<const knowledge::IngestPlan> plan_;
};

// Reads the builder without changing it, so it can be altered and built again. Each build gets its
// own plan with a copied splitter list, so later steps don't affect a callable already built; the
// loaders, splitters and stores themselves are shared.
PyResult<Obj<CallableClass>> pipeline_build(const PipelineParts& p) {
  // Reports only the first gap, in the order loader, embedder, store. An empty pipeline therefore
  // complains about the loader alone.
  const char* missing = !p.loader ? "IngestPipeline.build(): loader is required (.loader(...))"
                        : !p.embedder ? "IngestPipeline.build(): embedder is required (.embedder(...))"
                        : !p.long_store ? "IngestPipeline.build(): long_store is required (.long_store(...))"
                                        : nullptr;
  if (missing) {
    raise(PyExc_ValueError, missing);
    return raised();
  }
  auto plan = std::make_shared<knowledge::IngestPlan>();
  plan->loader = p.loader;
  plan->splitters = p.splitters;
  // With a cache, the embedder is wrapped and `model_id` goes along; without one, it is used
  // directly and `model_id` has no effect. The wrapping happens here and not in the `cache` step,
  // so the steps may be called in any order.
  plan->embedder = p.cache ? std::make_shared<knowledge::CachedEmbedder>(p.model_id, p.embedder, p.cache) : p.embedder;
  plan->store = p.long_store;
  plan->ns = p.ns.value_or(knowledge::Namespace{});
  // From here on the plan is held as pointer to const, which is what lets several runs share it.
  return Obj<CallableClass>{std::make_shared<IngestCallable>(std::move(plan))};
}

// The flags print in fmt's lower case, as in `splitters=2, has_loader=true`. The cache, model id
// and namespace are not shown.
std::string pipeline_repr(const PipelineParts& p) {
  return fmt::format("IngestPipeline(splitters={}, has_loader={}, has_embedder={}, has_store={})", p.splitters.size(),
                     bool(p.loader), bool(p.embedder), bool(p.long_store));
}

// CPython reads the first line, up to the `--` line and the blank line after it, as the text
// signature and leaves it out of `__doc__`. The line must start with the function's name and keep
// this exact form, or it shows up as ordinary text.
constexpr const char kIngestDoc[] =
    "ingest(store, namespace, embedder, chunks)\n--\n\n"
    "One-shot helper mirroring `nuvro_agents_ingest::ingest`: push the\n"
    "given `chunks` through `embedder` and write each into `store` under\n"
    "`namespace`. Returns the number of chunks written.";

constexpr const char kCsvLoaderDoc[] =
    "csv_loader(paths, text_field=\"text\")\n--\n\n"
    "A loader of CSV files, read in path order when awaited. The first line of a\n"
    "file names the columns; each later line with as many comma-separated fields\n"
    "becomes one `Document`: `id` is the path, \"#\" and the line's number (from 0),\n"
    "`text` the field of the `text_field` column, `metadata` every field by column\n"
    "name. No quoting or escaping is read; other lines are skipped. A file without\n"
    "the column fails the load with \"text field <name> missing\".";

constexpr const char kJsonLoaderDoc[] =
    "json_loader(paths, pointer=None)\n--\n\n"
    "A loader of JSON files, read in path order when awaited. Each file must hold\n"
    "one array; each element becomes one `Document`, taking its `id` and `text`\n"
    "from the members of those names when they are strings (else empty) and its\n"
    "`metadata` from the \"metadata\" member. `pointer`, `None` or a `str`, is\n"
    "accepted but not used: the whole array is read.";

// In the order of the submodule's listing. Loader and splitter functions other than these two
// have no docstring, only their text signature.
PyMethodDef g_ingest_functions[] = {
    function<&ingest_fn>("ingest", {"store", "namespace", "embedder", "chunks"}, kIngestDoc),
    function<&text_loader>("text_loader", {"paths"}, "text_loader(paths)\n--\n\n"),
    function<&markdown_loader>("markdown_loader", {"paths"}, "markdown_loader(paths)\n--\n\n"),
    function<&csv_loader>("csv_loader", {"paths", "text_field"}, 1, {}, kCsvLoaderDoc),
    function<&json_loader>("json_loader", {"paths", "pointer"}, 1, {}, kJsonLoaderDoc),
    function<&loader_from_factory>("loader_from_factory", {"key"}, "loader_from_factory(key)\n--\n\n"),
    function<&recursive_character_splitter>("recursive_character_splitter", {"chunk_size", "overlap"},
                                            "recursive_character_splitter(chunk_size, overlap)\n--\n\n"),
    function<&token_splitter>("token_splitter", {"chunk_size", "overlap"}, "token_splitter(chunk_size, overlap)\n--\n\n"),
    function<&markdown_header_splitter>("markdown_header_splitter", {}, "markdown_header_splitter()\n--\n\n"),
    function<&code_splitter>("code_splitter", {"lang"}, "code_splitter(lang)\n--\n\n"),
    function<&semantic_splitter>("semantic_splitter", {"embedder", "threshold", "max_chunk_chars"}, 1, {},
                                 "semantic_splitter(embedder, threshold=0.75, max_chunk_chars=2000)\n--\n\n"),
    function<&splitter_from_factory>("splitter_from_factory", {"key"}, "splitter_from_factory(key)\n--\n\n"),
    function<&in_memory_kv_cache>("in_memory_kv_cache", {}, "in_memory_kv_cache()\n--\n\n"),
    function<&kv_cache_from_factory>("kv_cache_from_factory", {"key"}, "kv_cache_from_factory(key)\n--\n\n"),
    function<&cached_embedder>("cached_embedder", {"embedder", "kv", "model_id"}, 2, {},
                               "cached_embedder(embedder, kv, model_id=\"default\")\n--\n\n"),
};

// No init is registered: loaders come from the module's loader functions, and Python sees the same
// class whichever one made them.
void LoaderClass::define(TypeDef& raw) {
  ClassDef<LoaderClass> t(raw);
  t.doc(nullptr, "");
  t.def<&loader_load>("load", {}, "load($self)\n--\n\n`await loader.load()` → `list[Document]`.");
  t.repr<&loader_repr>();
}

// Unlike `load`, both methods return a finished list and not an awaitable, even for a splitter
// that waits on an embedder.
void SplitterClass::define(TypeDef& raw) {
  ClassDef<SplitterClass> t(raw);
  t.doc(nullptr, "");
  t.def<&splitter_split>("split", {"doc"}, "split($self, doc)\n--\n\nSynchronous `split(doc) -> list[Document]`.");
  t.def<&splitter_split_all>("split_all", {"docs"}, "split_all($self, docs)\n--\n\n`split_all(docs) -> list[Document]`.");
  t.repr<&splitter_repr>();
}

// Both `get` and `put` return awaitables, so a cache backed by Python or by memory is used the
// same way.
void KvCacheClass::define(TypeDef& raw) {
  ClassDef<KvCacheClass> t(raw);
  t.doc(nullptr, "");
  t.def<&kv_get>("get", {"key"}, "get($self, key)\n--\n\n");
  t.def<&kv_put>("put", {"key", "value"}, "put($self, key, value)\n--\n\n");
  t.repr<&kv_repr>();
}

// The steps are registered through `raw.method` because `pipeline_step` already takes `self` and
// the raw call arguments and must return that same `self`. `build` is an ordinary typed function,
// so it goes through `def`.
void IngestPipelineClass::define(TypeDef& raw) {
  ClassDef<IngestPipelineClass> t(raw);
  t.doc("()", "");
  t.init<&pipeline_new>({});
  // The class, the `Params` constant and the setter in each line belong together; the first fixes
  // the type the setter must accept.
  raw.method("loader", entry::fastcall<&pipeline_step<LoaderClass, kLoader, &set_loader>>,
             "loader($self, loader)\n--\n\nAttach a loader. Required before `.build()`.");
  raw.method("splitter", entry::fastcall<&pipeline_step<SplitterClass, kSplitter, &add_splitter>>,
             "splitter($self, splitter)\n--\n\nChain a splitter stage. Order is preserved.");
  raw.method("cache", entry::fastcall<&pipeline_step<KvCacheClass, kCache, &set_cache>>,
             "cache($self, kv)\n--\n\nAttach an embedding cache. Wraps the embedder via\n`CachedEmbedder` when both are present.");
  raw.method("embedder", entry::fastcall<&pipeline_step<EmbedderClass, kEmbedder, &set_embedder>>,
             "embedder($self, embedder)\n--\n\n");
  raw.method("model_id", entry::fastcall<&pipeline_step<std::string, kModelId, &set_model_id>>,
             "model_id($self, model_id)\n--\n\n`model_id` is passed through to `CachedEmbedder` when caching.");
  raw.method("namespace", entry::fastcall<&pipeline_step<NamespaceClass, kNamespace, &set_namespace>>,
             "namespace($self, namespace)\n--\n\nTarget namespace under which embedded chunks are stored.");
  raw.method("long_store", entry::fastcall<&pipeline_step<LongStoreClass, kLongStore, &set_long_store>>,
             "long_store($self, long_store)\n--\n\n");
  t.def<&pipeline_build>("build", {},
                         "build($self)\n--\n\nFreeze the pipeline into a `Callable`. The callable accepts any input, "
                         "which it ignores (the loader is the source of documents), and returns\n"
                         "`{\"chunks\": <n>}` on completion.");
  t.repr<&pipeline_repr>();
}

}  // namespace

void IngestDocumentClass::define(TypeDef& raw) {
  ClassDef<IngestDocumentClass> t(raw);
  t.doc("(id, text, metadata=None, score=0.0)", "");
  // The 2 is the number of required arguments, so `Document("a", "some text")` is enough.
  t.init<&document_new>({"id", "text", "metadata", "score"}, 2);
  t.field<&Document::id>("id");
  t.field<&Document::text>("text");
  // Metadata goes through a getter function, while the other three attributes are bound directly
  // to members of `Document`.
  t.getter<&document_metadata>("metadata");
  t.field<&Document::score>("score");
  t.repr<&document_repr>();
}

// Fills the submodule completely before attaching it, so the parent never exposes a partly built
// one. Each failure returns -1 at once, the CPython sign for a pending exception, and `Ref` then
// drops the unfinished module.
int register_ingest_module(PyObject* parent) {
  Ref m = new_submodule("ingest");
  if (!m) return -1;
  if (add_class<IngestDocumentClass>(m.get()) < 0) return -1;
  if (add_class<LoaderClass>(m.get()) < 0) return -1;
  if (add_class<SplitterClass>(m.get()) < 0) return -1;
  if (add_class<KvCacheClass>(m.get()) < 0) return -1;
  if (add_class<CodeLangClass>(m.get()) < 0) return -1;
  if (add_class<IngestPipelineClass>(m.get()) < 0) return -1;
  if (add_functions(m.get(), g_ingest_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py

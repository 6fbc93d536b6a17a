// The `retriever` submodule: the document view, the retriever handle and the functions that build
// the retrievers.
#include <cmath>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "bindings/catalogue/arg_default.hpp"
#include "bindings/catalogue/call_context.hpp"
#include "bindings/catalogue/json_values.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/callable.hpp"
#include "bindings/classes/knowledge.hpp"
#include "bindings/frame/awaitable.hpp"
#include "bindings/guest/knowledge_py.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/base/text.hpp"
#include "engine/knowledge/retriever.hpp"

namespace nuvro::py {
namespace {

using knowledge::Awaitable;
using knowledge::Document;
using knowledge::RetrieverHandle;

// Holds one shared retriever; immutable.
struct RetrieverClass : PyClass<RetrieverClass, ClassId::retriever_Retriever, RetrieverHandle> {
  static void define(TypeDef& t);
  // A Python-backed handle shows its object to the collector while this is its only owner.
  static int traverse(const RetrieverHandle& h, visitproc visit, void* arg) { return visit_owned(h, visit, arg); }
};

// ---- Document ---------------------------------------------------------------------------------

Document document_new(std::string id, std::string page_content, Json metadata, Or<double, 0.0> score) {
  // A left-out score arrives as 0.0 through `Or`; the strings and the metadata are moved on, not
  // copied.
  return make_document(std::move(id), std::move(page_content), std::move(metadata), score.value);
}

// The page content is quoted in full, so the text grows with the document. The score has three
// decimals: 0.5 reads 0.500.
std::string document_repr(const Document& d) {
  return fmt::format("Document(id={}, page_content={}, score={:.3f})", quoted(d.id), quoted(d.text), d.score);
}

// ---- Retriever --------------------------------------------------------------------------------

Awaitable<std::vector<Document>> retrieve_task(RetrieverHandle h, std::string query, core::CallContext ctx) {
  // The parameters are taken by value so that they live in the coroutine frame. The frame's share
  // in the handle keeps the retriever alive across the suspension, even if Python drops its
  // `Retriever` object in the meantime.
  co_return co_await h->retrieve(std::move(query), std::move(ctx));
}

// Turns the finished task's documents into a Python list. It is all or nothing: if one document
// cannot be wrapped or appended, the list is released and null is returned with the error set.
PyObject* documents_to_py(std::vector<Document>&& docs) {
  Ref list = Ref::steal(PyList_New(0));
  if (!list) return nullptr;
  for (Document& d : docs) {
    Ref o = Ref::steal(RetrieverDocumentClass::wrap(std::move(d)));
    // The append takes its own reference, and `o` gives up ours at the end of each round.
    if (!o || PyList_Append(list.get(), o.get()) < 0) return nullptr;
  }
  return list.release();
}

// A BM25 search walks the postings of the query's terms: over a corpus this small it is short
// enough to start on the loop's thread. Other retrievers wait on other parts, and start on a lane.
constexpr std::size_t kShortBm25Docs = 10'000;

// Chooses where the task starts. Only the type of the outermost retriever is tested: a BM25
// retriever with 10,000 documents starts here, one with 10,001 goes to a lane, and so does a
// wrapper around a small BM25 retriever, since the cast does not look inside it.
FirstSteps retrieve_steps(const RetrieverHandle& h) {
  const auto* bm25 = dynamic_cast<const knowledge::Bm25Retriever*>(h.get());
  return bm25 && bm25->size() <= kShortBm25Docs ? FirstSteps::here : FirstSteps::lane;
}

// The context is read before anything else, so a bad `ctx` raises at the call.
PyObject* retriever_retrieve(PyObject* self, CallArgs call) {
  // The 1 makes `query` the only required argument. A missing `ctx` is passed on as a null pointer
  // in the next step.
  static constexpr Params kRetrieve{"Retriever", "retrieve", {"query", "ctx"}, 1};
  BoundArgs a;
  if (!bind(kRetrieve, call, a)) return nullptr;
  std::optional<core::CallContext> ctx = call_context_from_py(a.has(1) ? a[1] : nullptr);
  if (!ctx) return nullptr;
  RetrieverHandle handle;
  {
    // The borrow lasts only for this block. Copying the handle out gives the call its own share,
    // so the Python object is no longer borrowed while the query is converted and the task is
    // started.
    SharedRef<RetrieverClass> me;
    if (!me.borrow(self)) return nullptr;
    handle = *me;
  }
  std::string query;
  if (!extract(a[0], "query", query)) return nullptr;
  // Must be decided before the call below. Function arguments have no fixed order of evaluation,
  // so reading `handle` there could happen after it had been moved away and was empty.
  const FirstSteps first = retrieve_steps(handle);
  // The context, the handle and the query are moved into the task, so nothing in it points back to
  // this stack frame. `documents_to_py` builds the Python result from the retrieved vector.
  return future_into_py(first, retrieve_task(std::move(handle), std::move(query), std::move(*ctx)), &documents_to_py);
}

// The body appears under both `page_content` and `text`, the same two names the Python class
// offers, so a consumer can read either one.
Json document_json(const Document& d) {
  Json o = Json::object();
  o["id"] = d.id;
  o["metadata"] = d.metadata;
  o["page_content"] = d.text;
  // JSON has no NaN or infinity, so such a score is written as null; a finite one stays a number.
  o["score"] = std::isfinite(d.score) ? Json(double(d.score)) : Json(nullptr);
  o["text"] = d.text;
  return o;
}

// A JSON string is the query; an object gives its string member "query"; anything else "".
agent::CallOp retriever_call(RetrieverHandle h, Json input, core::CallContext ctx) {
  std::string query;
  if (input.is_string()) {
    query = input.get<std::string>();
  } else if (input.is_object()) {
    // A missing key or a value of another type leaves the query empty and raises nothing:
    // `{"query": "cats"}` searches for cats, while `{"query": 5}` searches for the empty string.
    auto q = input.find("query");
    if (q != input.end() && q->is_string()) query = q->get<std::string>();
  }
  auto docs = co_await h->retrieve(std::move(query), std::move(ctx));
  // A failed retrieval ends the call with the retriever's own error. No documents at all is a
  // success and gives an empty array.
  if (!docs) co_return fail(std::move(docs.error()));
  Json out = Json::array();
  for (const Document& d : *docs) out.push_back(document_json(d));
  co_return out;
}

// The retriever as a callable, showing the retriever to the collector's walk.
class RetrieverCallable final : public agent::Callable, public base::Composite {
 public:
  explicit RetrieverCallable(RetrieverHandle h) : h_(std::move(h)) {}
  agent::CallOp call(Json input, core::CallContext ctx) const override {
    // `h_` is copied into the coroutine's parameter, so a call that has begun holds its own share
    // and does not need this object to outlive it.
    return retriever_call(h_, std::move(input), std::move(ctx));
  }
  std::string_view label() const override { return "retriever"; }
  // `h_` is the only part held here. Any further member that can own Python objects has to be
  // visited too, or the collector cannot see cycles that run through it.
  int visit_parts(base::PartVisitor& v) const override { return v(h_); }

 private:
  RetrieverHandle h_;
};

// The callable shares the retriever with the Python object and does not clone it; either one can
// outlive the other.
Obj<CallableClass> retriever_as_callable(const RetrieverHandle& h) { return {std::make_shared<RetrieverCallable>(h)}; }

// The handle is ignored, so every retriever prints alike, whatever its type.
std::string retriever_repr(const RetrieverHandle&) { return "Retriever(handle)"; }

// ---- functions --------------------------------------------------------------------------------

Obj<RetrieverClass> vector_retriever(Val<LongStoreClass> store, Val<EmbedderClass> embedder,
                                     Val<NamespaceClass> ns, std::uint64_t top_k) {
  // The arguments were already extracted into `Val` holders, so their contents can be moved into
  // the retriever. `top_k` has no default here, unlike in the BM25 and ensemble builders.
  return {std::make_shared<knowledge::VectorRetriever>(std::move(store.value), std::move(embedder.value),
                                                       std::move(ns.value), std::size_t(top_k))};
}

// `k1` and `b` are converted, then not used: the scorer's constants are fixed.
Obj<RetrieverClass> bm25_retriever(std::vector<Val<RetrieverDocumentClass>> documents, Or<std::uint64_t, 5> top_k,
                                   Or<double, 1.5>, Or<double, 0.75>) {
  // The concrete type is kept while the corpus is filled, since `add` is called on `Bm25Retriever`
  // itself; the result becomes a general handle only in the return. Documents go in one at a time,
  // in the caller's order.
  auto r = std::make_shared<knowledge::Bm25Retriever>(std::size_t(top_k.value));
  for (auto& d : documents) r->add(std::move(d.value));
  return {std::move(r)};
}

Obj<RetrieverClass> multi_query_retriever(Val<RetrieverClass> base, Or<std::uint64_t, 3> n_queries,
                                          std::optional<std::vector<std::string>> variants) {
  std::vector<std::string> suffixes;
  // Given variants are used exactly as they are and are not padded or cut to `n_queries`; even an
  // empty list counts as given. Only None leads to the generated suffixes.
  if (variants) {
    suffixes = std::move(*variants);
  } else {
    // The lower bound of 1 makes sure that there is at least one suffix. A count of 3 gives
    // variant0, variant1 and variant2; a count of 0 still gives variant0.
    for (std::uint64_t i = 0; i < std::max<std::uint64_t>(n_queries.value, 1); ++i)
      suffixes.push_back(fmt::format("variant{}", i));
  }
  return {std::make_shared<knowledge::MultiQueryRetriever>(
      std::move(base.value), std::make_shared<knowledge::StaticSuffixExpander>(std::move(suffixes)),
      std::size_t(n_queries.value))};
}

Obj<RetrieverClass> contextual_compression_retriever(Val<RetrieverClass> base) {
  // The compressor is created here and cannot be chosen from Python; each retriever gets its own
  // instance.
  return {std::make_shared<knowledge::ContextualCompressionRetriever>(
      std::move(base.value), std::make_shared<knowledge::SentenceFilterCompressor>())};
}

// Each mapping is exactly a 2-tuple (parent Document, sequence of child ids).
PyResult<Obj<RetrieverClass>> parent_document_retriever(Val<RetrieverClass> child, PyObject* mappings) {
  // All mappings are read into this vector before the retriever is created, so a bad entry halfway
  // through leaves no partly filled retriever behind.
  std::vector<std::pair<Document, std::vector<std::string>>> pairs;
  auto read_pair = [](PyObject* o, std::pair<Document, std::vector<std::string>>& out) {
    // Only real tuples, or subclasses of tuple, pass this check. A list such as `[doc, ids]`
    // raises the TypeError even though it has two items. The size is read only once the type is
    // known, because `PyTuple_GET_SIZE` does no check of its own.
    if (!PyTuple_Check(o) || PyTuple_GET_SIZE(o) != 2) {
      PyErr_SetString(PyExc_TypeError, "each mapping must be a tuple (parent_document, [child_ids])");
      return false;
    }
    // The document is read first, and the child ids are converted only if that worked, so the
    // error reported is that of the first bad half.
    return extract_clone<RetrieverDocumentClass>(PyTuple_GET_ITEM(o, 0), out.first) &&
           convert(PyTuple_GET_ITEM(o, 1), out.second);
  };
  if (!detail::convert_sequence(mappings, pairs, read_pair)) {
    argument_error("mappings");
    return raised();
  }
  auto r = std::make_shared<knowledge::ParentDocumentRetriever>(std::move(child.value));
  // The parent is moved out because `pairs` is not used again after this loop.
  for (auto& [parent, ids] : pairs) r->add(std::move(parent), ids);
  return Obj<RetrieverClass>{std::move(r)};
}

// `weights` is converted, then not used: fusion is unweighted.
Obj<RetrieverClass> ensemble_retriever(std::vector<Val<RetrieverClass>> members, Or<std::uint64_t, 10> top_k,
                                       std::optional<std::vector<double>>) {
  // The members are unwrapped to bare handles in the order given. The ensemble shares them with
  // the Python objects they came from, so a retriever may be a member and still be used by itself.
  std::vector<RetrieverHandle> handles;
  for (auto& m : members) handles.push_back(std::move(m.value));
  // The 60 is the constant k of Reciprocal Rank Fusion, fixed here and not open to callers. In the
  // usual form of that method each list adds 1 / (60 + rank), so a document ranked first in two
  // lists scores 2/61, about 0.033.
  return {std::make_shared<knowledge::EnsembleRetriever>(std::move(handles), std::size_t(top_k.value), 60.0f)};
}

// The parser is built in, so callers choose only the retriever to wrap.
Obj<RetrieverClass> self_query_retriever(Val<RetrieverClass> base) {
  return {std::make_shared<knowledge::SelfQueryRetriever>(std::move(base.value),
                                                          std::make_shared<knowledge::KeyValueParser>())};
}

Obj<RetrieverClass> time_weighted_retriever(Val<RetrieverClass> base, Or<double, 0.01> decay_rate) {
  // The rate is read as a Python float and narrowed to single precision, so the stored value can
  // differ slightly from the one given: 0.01 has no exact form in either width.
  return {std::make_shared<knowledge::TimeWeightedRetriever>(std::move(base.value), float(decay_rate.value))};
}

Obj<RetrieverClass> embeddings_filter(Val<RetrieverClass> base, Val<EmbedderClass> embedder, Or<double, 0.5> threshold) {
  // The threshold is narrowed to single precision as well. The default of 0.5 survives this
  // exactly, but a value such as 0.7 is rounded, which can matter for scores right at the limit.
  return {std::make_shared<knowledge::EmbeddingsFilter>(std::move(base.value), std::move(embedder.value),
                                                        float(threshold.value))};
}

PyResult<Obj<RetrieverClass>> retriever_from_factory(std::string key) {
  // An empty result means that the lookup failed and has set the Python error, so it must be
  // tested before `target` is wrapped as a retriever.
  GuestObject target = require_guest_factory("retriever", key);
  if (!target) return raised();
  return Obj<RetrieverClass>{py_retriever(std::move(target))};
}

// A number after the argument names is the count of required ones, so `embeddings_filter` needs
// two and may omit `threshold`. The names are the Python keywords and must follow the order of the
// C++ parameters, though they may differ from them, as `long_store` does from `store`. The table
// has static lifetime because CPython's function objects keep pointing at their `PyMethodDef`
// entries.
PyMethodDef g_retriever_functions[] = {
    function<&vector_retriever>("vector_retriever", {"long_store", "embedder", "namespace", "top_k"},
                                "vector_retriever(long_store, embedder, namespace, top_k)\n--\n\n"),
    function<&bm25_retriever>("bm25_retriever", {"documents", "top_k", "k1", "b"}, 1, {},
                              "bm25_retriever(documents, top_k=5, k1=1.5, b=0.75)\n--\n\n"
                              "Build a BM25 retriever from an in-memory corpus. `k1` and `b` are accepted\n"
                              "for interface compatibility but not routed to the scorer, whose constants\n"
                              "are fixed at `k1=1.5`, `b=0.75`."),
    function<&multi_query_retriever>("multi_query_retriever", {"base", "n_queries", "variants"}, 1, {},
                                     "multi_query_retriever(base, n_queries=3, variants=None)\n--\n\n"
                                     "Build a `MultiQueryRetriever` that uses a static-suffix expander."),
    function<&contextual_compression_retriever>(
        "contextual_compression_retriever", {"base"},
        "contextual_compression_retriever(base)\n--\n\n"
        "Build a `ContextualCompressionRetriever`; the default `SentenceFilterCompressor`\nis always used."),
    function<&parent_document_retriever>("parent_document_retriever", {"child_retriever", "mappings"},
                                         "parent_document_retriever(child_retriever, mappings)\n--\n\n"
                                         "Build a `ParentDocumentRetriever`. `mappings` is a list of\n"
                                         "`(parent_document, [child_ids])` tuples."),
    function<&ensemble_retriever>("ensemble_retriever", {"members", "top_k", "weights"}, 1, {},
                                  "ensemble_retriever(members, top_k=10, weights=None)\n--\n\n"
                                  "`EnsembleRetriever` using Reciprocal Rank Fusion (k=60). `weights` is\n"
                                  "accepted but not routed: fusion is unweighted."),
    function<&self_query_retriever>("self_query_retriever", {"base"},
                                    "self_query_retriever(base)\n--\n\n"
                                    "`SelfQueryRetriever` with the default `KeyValueParser` (extracts\n"
                                    "`key:value` tokens as a metadata filter). LLM-driven parsing is\n"
                                    "not yet wired through these bindings."),
    function<&time_weighted_retriever>("time_weighted_retriever", {"base", "decay_rate"}, 1, {},
                                       "time_weighted_retriever(base, decay_rate=0.01)\n--\n\n"),
    function<&embeddings_filter>("embeddings_filter", {"base", "embedder", "threshold"}, 2, {},
                                 "embeddings_filter(base, embedder, threshold=0.5)\n--\n\n"),
    function<&retriever_from_factory>("retriever_from_factory", {"key"}, "retriever_from_factory(key)\n--\n\n"),
};

}  // namespace

void RetrieverDocumentClass::define(TypeDef& raw) {
  ClassDef<RetrieverDocumentClass> t(raw);
  t.doc("(id, page_content, metadata=None, score=0.0)",
        "Document \u2014 the unit a retriever returns. `page_content` is the\n"
        "textual body, `metadata` is an arbitrary JSON-shaped dict.");
  // The 2 makes `id` and `page_content` required; `metadata` and `score` may be left out.
  t.init<&document_new>({"id", "page_content", "metadata", "score"}, 2);
  t.field<&Document::id>("id");
  t.field<&Document::text>("page_content");
  // An alias: `text` and `page_content` read the same member, so they cannot drift apart.
  t.field<&Document::text>("text");
  t.getter<&document_metadata>("metadata");
  t.field<&Document::score>("score");
  t.repr<&document_repr>();
}

void RetrieverClass::define(TypeDef& raw) {
  ClassDef<RetrieverClass> t(raw);
  t.doc(nullptr,
        "A handle over any retriever, built in or defined by a Python guest.\n"
        "`retrieve(query, ctx=None)` returns an awaitable of `list[Document]`, and `as_callable()` offers the "
        "same as a `Callable` that accepts `{\"query\": str}`.");
  // Bound through the raw fastcall entry, because `retriever_retrieve` binds its arguments itself
  // and controls the order in which they are read. Its own parameter table therefore has to agree
  // with the signature given here.
  t.method("retrieve", entry::fastcall<&retriever_retrieve>, "retrieve($self, query, ctx=None)\n--\n\n");
  t.def<&retriever_as_callable>("as_callable", {},
                                "as_callable($self)\n--\n\n"
                                "Wrap this retriever as a universal `Callable` that expects an input shaped\n"
                                "like `{\"query\": str}` or a bare string and returns a JSON list of documents.");
  t.repr<&retriever_repr>();
}

int register_retriever_module(PyObject* parent) {
  Ref m = new_submodule("retriever");
  if (!m) return -1;
  // The classes come first, then the functions that return them, and the parent sees the submodule
  // only after both have succeeded. On any failure `m` releases the unfinished module and -1
  // reports the error.
  if (add_class<RetrieverDocumentClass>(m.get()) < 0 || add_class<RetrieverClass>(m.get()) < 0) return -1;
  if (add_functions(m.get(), g_retriever_functions) < 0) return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py

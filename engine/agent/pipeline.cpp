/*
 * Runs a chain of stages over one JSON value, and runs named branches side by side as a single
 * stage. call_now loops over the stages while they answer at once; at the first pending one it
 * hands the operation, its index and the current value to rest, which finishes the chain as a
 * coroutine. call starts the first stage itself and also leaves the remainder to rest. Each path
 * keeps one order per stage: check the key, take the input, run, stop on an error, store the
 * result.
 */
#include "engine/agent/pipeline.hpp"

#include <boost/asio/this_coro.hpp>

#include <map>

#include "engine/rt/runtime.hpp"
#include "engine/rt/task.hpp"

namespace nuvro::agent {

namespace asio = boost::asio;

std::string join_branch_names(const NamedCallables& branches) {
  std::string names;
  for (const auto& [name, c] : branches) {
    if (!names.empty()) names += ',';
    names += name;
  }
  return names;
}

CallablePipeline CallablePipeline::from_(CallableRef c) {
  // Copied first, because label() is a view that may point into the callable moved away below.
  std::string label(c->label());
  std::vector<PipelineStep> steps;
  steps.push_back(PipelineStep{std::nullopt, std::move(c), false});
  return CallablePipeline(std::move(steps), std::move(label));
}

CallablePipeline CallablePipeline::append(PipelineStep step, std::string label_suffix) && {
  steps_.push_back(std::move(step));
  label_ += label_suffix;
  return std::move(*this);
}

CallablePipeline CallablePipeline::then(CallableRef c) && {
  // Built in its own statement: inside the call below, c could be moved from before its label is
  // read, as argument order is unspecified.
  std::string suffix = " | " + std::string(c->label());
  return std::move(*this).append(PipelineStep{std::nullopt, std::move(c), false},
                                 std::move(suffix));
}

CallablePipeline CallablePipeline::assign(std::string key, CallableRef c) && {
  std::string suffix = ".assign(" + key + ")";
  return std::move(*this).append(PipelineStep{std::move(key), std::move(c), true},
                                 std::move(suffix));
}

CallablePipeline CallablePipeline::fan_out(NamedCallables branches) && {
  CallableRef f = make_fan_out(std::move(branches));
  std::string suffix = " | " + std::string(f->label());
  return std::move(*this).append(PipelineStep{std::nullopt, std::move(f), false},
                                 std::move(suffix));
}

CallablePipeline CallablePipeline::passthrough() && {
  // With no stages there is nothing to extend, so the label is replaced, even one given to the
  // constructor.
  if (steps_.empty()) {
    steps_.push_back(PipelineStep{std::nullopt, passthrough_callable(), false});
    label_ = "passthrough";
    return std::move(*this);
  }
  return std::move(*this).append(PipelineStep{std::nullopt, passthrough_callable(), false},
                                 " | passthrough");
}

namespace {

// Puts a stage's result where the stage says: the value itself, or under its key.
void store(const PipelineStep& step, Json& current, Json result) {
  if (!step.assign) {
    current = std::move(result);
    return;
  }
  // Storing 7 under "k" when the value is 5 gives {"input": 5, "k": 7}. When the value is already
  // an object, an existing "k" is overwritten.
  if (!current.is_object()) {
    Json wrapped = Json::object();
    wrapped["input"] = std::move(current);
    current = std::move(wrapped);
  }
  current[*step.key] = std::move(result);
}

CallResult assign_without_key() { return std::unexpected(CoreError::internal("assign without key")); }

// A plain stage takes the value; an assign stage a copy of it.
Json stage_input(const PipelineStep& step, Json& current) {
  // A plain stage may empty current because store then replaces it whole. An assign stage must
  // leave it intact, since store adds the result to it.
  return step.assign ? Json(current) : std::move(current);
}

}  // namespace

// Precondition: i is a valid index and op is already the call of that stage, so it is awaited and
// not called again. Value, context and index live in this frame, but steps_ is read after each
// wait, so the pipeline must outlive the operation.
CallOp CallablePipeline::rest(std::size_t i, CallOp op, Json current, CallContext ctx) const {
  for (;;) {
    CallResult r = co_await std::move(op);
    if (!r) co_return r;
    store(steps_[i], current, std::move(*r));
    if (++i == steps_.size()) co_return current;
    const PipelineStep& step = steps_[i];
    // Found only when the stage is reached; the stages before it have already run.
    if (step.assign && !step.key) co_return assign_without_key();
    Json in = stage_input(step, current);
    // Awaited at the top of the loop, so a long chain uses one frame of rest instead of nesting
    // one per stage.
    op = step.callable->call(std::move(in), CallContext(ctx));
  }
}

CallOp CallablePipeline::call(Json input, CallContext ctx) const {
  // An empty pipeline yields its input unchanged. The check must come first, as front() and rest
  // both need a stage.
  if (steps_.empty()) co_return input;
  const PipelineStep& step = steps_.front();
  if (step.assign && !step.key) co_return assign_without_key();
  Json in = stage_input(step, input);
  CallOp first = step.callable->call(std::move(in), CallContext(ctx));
  co_return co_await rest(0, std::move(first), std::move(input), std::move(ctx));
}

CallNow CallablePipeline::call_now(Json input, CallContext ctx, NowOptions options) const {
  Json current = std::move(input);
  for (std::size_t i = 0; i < steps_.size(); ++i) {
    const PipelineStep& step = steps_[i];
    if (step.assign && !step.key) return assign_without_key();
    Json in = stage_input(step, current);
    // The options reach only stages started in this loop; once rest takes over, later stages are
    // started with call.
    CallNow now = step.callable->call_now(std::move(in), CallContext(ctx), options);
    auto* r = std::get_if<CallResult>(&now);
    // Results of stages before i are already in current, so rest continues from there and no stage
    // runs twice.
    if (!r) return rest(i, std::move(std::get<CallOp>(now)), std::move(current), std::move(ctx));
    if (!*r) return std::move(*r);
    store(step, current, std::move(**r));
  }
  return current;
}

// A non-zero answer from the visitor ends the walk and is returned; 0 means that every step was
// visited.
int CallablePipeline::visit_parts(base::PartVisitor& v) const {
  for (const PipelineStep& step : steps_)
    if (int r = v(step.callable)) return r;
  return 0;
}

namespace {

class FanOutCallable final : public Callable, public base::Composite {
 public:
  // The label is built before the body moves the names out. Branches b, a, a give the label
  // "fan_out(b,a,a)" but run as a, then b, with the second a.
  explicit FanOutCallable(NamedCallables branches)
      : label_("fan_out(" + join_branch_names(branches) + ")") {
    for (auto& [name, c] : branches) branches_.insert_or_assign(std::move(name), std::move(c));
  }

  CallOp call(Json input, CallContext ctx) const override {
    // Branches go to the runtime's own executor so they run in parallel rather than on the
    // caller's strand.
    rt::Runtime* runtime = rt::Runtime::current();
    asio::any_io_executor ex = runtime ? asio::any_io_executor(runtime->executor())
                                       : co_await asio::this_coro::executor;
    // The name pointers refer to keys of branches_, which does not change after construction, so
    // this object must outlive the call.
    std::vector<std::pair<const std::string*, rt::JoinHandle<CallResult>>> tasks;
    tasks.reserve(branches_.size());
    // Every branch is spawned before the first join; joining inside this loop would run them one
    // after another.
    for (const auto& [name, c] : branches_)
      tasks.emplace_back(&name, rt::spawn(ex, call_shared(c, Json(input), CallContext(ctx))));

    // Handles not yet joined when this returns (or is cancelled) detach their tasks.
    Json out = Json::object();
    // Joined in name order, not completion order: if "b" fails at once while "a" is still running,
    // the failure is returned only after "a" ends.
    for (auto& [name, handle] : tasks) {
      auto joined = co_await handle.join();
      // Two layers of failure: a task that gave no result becomes an internal error here, while a
      // branch's own error passes through unchanged below.
      if (!joined) co_return std::unexpected(CoreError::internal(joined.error().display()));
      if (!*joined) co_return std::move(*joined);
      out[*name] = std::move(**joined);
    }
    co_return out;
  }
  std::string_view label() const override { return label_; }
  int visit_parts(base::PartVisitor& v) const override {
    for (const auto& [name, c] : branches_)
      if (int r = v(c)) return r;
    return 0;
  }

 private:
  std::string label_;
  std::map<std::string, CallableRef> branches_;
};

}  // namespace

CallableRef make_fan_out(NamedCallables branches) {
  return std::make_shared<FanOutCallable>(std::move(branches));
}

}  // namespace nuvro::agent

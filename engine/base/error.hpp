#pragma once
// Engine error values. Engine code returns these through std::expected; only the
// bindings turn them into Python exceptions.
#include <cstdint>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace nuvro {

// What started an error outside the engine: made by the bindings (the exception a user's Python
// code raised), filled where guest code failed and read where the error is raised back to
// Python. The engine only carries it along; an error of its own has none.
struct ErrorCause {
  virtual ~ErrorCause() = default;
  // The cause is an interruption of the caller, not a failure of the work (a Python
  // KeyboardInterrupt or SystemExit raised by guest code): an error carrying it ends the call,
  // so nothing retries past it or falls back from it, and the bindings raise the cause itself.
  bool interrupts = false;
};
using CausePtr = std::shared_ptr<const ErrorCause>;

// The cause slot of an error value `E`. Not part of the value: two errors of the same kind and
// text are equal whatever caused them.
template <class E>
class Caused {
 public:
  const CausePtr& cause() const { return cause_; }
  // See ErrorCause::interrupts.
  bool interrupts() const { return cause_ && cause_->interrupts; }
  E with_cause(CausePtr c) && {
    cause_ = std::move(c);
    return std::move(static_cast<E&>(*this));
  }
  E with_cause(CausePtr c) const& {
    E e = static_cast<const E&>(*this);
    static_cast<Caused&>(e).cause_ = std::move(c);
    return e;
  }
  friend bool operator==(const Caused&, const Caused&) { return true; }

 private:
  CausePtr cause_;
};

// An error of the JSON reader or writer. line == 0 means the error has no position.
struct JsonError {
  std::string message;
  std::uint64_t line = 0;
  std::uint64_t column = 0;

  // The message, then " at line L column C" when the error has a position.
  std::string text() const;
  bool operator==(const JsonError&) const = default;
};

// The error of the agents core: a kind and one payload, shown as a fixed prefix plus payload.
class CoreError : public Caused<CoreError> {
 public:
  enum class Kind : std::uint8_t {
    Budget, Strategy, Tool, Memory, Inference, Policy, Workflow, Harness, Serialization, Internal
  };

  static CoreError budget(std::string which) { return {Kind::Budget, std::move(which)}; }
  static CoreError strategy(std::string t) { return {Kind::Strategy, std::move(t)}; }
  static CoreError tool(std::string t) { return {Kind::Tool, std::move(t)}; }
  static CoreError memory(std::string t) { return {Kind::Memory, std::move(t)}; }
  static CoreError inference(std::string t) { return {Kind::Inference, std::move(t)}; }
  static CoreError policy(std::string t) { return {Kind::Policy, std::move(t)}; }
  static CoreError workflow(std::string t) { return {Kind::Workflow, std::move(t)}; }
  static CoreError harness(std::string t) { return {Kind::Harness, std::move(t)}; }
  static CoreError serialization(JsonError e) {
    CoreError c{Kind::Serialization, {}};
    c.json_ = std::move(e);
    return c;
  }
  static CoreError internal(std::string t) { return {Kind::Internal, std::move(t)}; }

  Kind kind() const { return kind_; }
  // The text payload (empty for Serialization, whose payload is json()).
  const std::string& payload() const { return payload_; }
  const JsonError& json() const { return json_; }

  // Display text, e.g. "tool invocation failed: boom".
  std::string display() const;
  bool operator==(const CoreError&) const = default;

 private:
  CoreError(Kind k, std::string p) : kind_(k), payload_(std::move(p)) {}
  Kind kind_;
  std::string payload_;
  JsonError json_;
};

template <class T>
using Result = std::expected<T, CoreError>;

inline std::unexpected<CoreError> fail(CoreError e) { return std::unexpected(std::move(e)); }

}  // namespace nuvro

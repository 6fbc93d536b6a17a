/*
 * Models each error as a kind plus the payload that kind needs. The value constructors are
 * private, so new errors come from the named factories, which fill the text, the count or neither
 * to suit the kind. Callers branch on `kind` and show `display`; the two result aliases carry the
 * errors as the failure side of std::expected.
 */
#pragma once
// The two errors of the agent-SDK side: `AgentSdkError` is what a backend reports,
// `HarnessError` what the harness's runs and sessions report (a backend error travels inside it
// and keeps its own text).
#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "engine/base/error.hpp"

namespace nuvro::agent_sdk {

class AgentSdkError : public Caused<AgentSdkError> {
 public:
  // A new kind needs a factory below and a case in `display`.
  enum class Kind : std::uint8_t {
    Unavailable, InvalidConfig, SessionNotFound, QuotaReached, BudgetExhausted,
    PolicyDenied, Other, StreamClosed, Cancelled, Serialization,
  };
  static AgentSdkError unavailable(std::string t) { return {Kind::Unavailable, std::move(t)}; }
  static AgentSdkError invalid_config(std::string t) { return {Kind::InvalidConfig, std::move(t)}; }
  static AgentSdkError session_not_found(std::string t) { return {Kind::SessionNotFound, std::move(t)}; }
  // Only the count is set: `quota_reached(3)` has an empty `text` and a `count` of 3.
  static AgentSdkError quota_reached(std::uint64_t n) { return {Kind::QuotaReached, {}, n}; }
  static AgentSdkError budget_exhausted(std::string t) { return {Kind::BudgetExhausted, std::move(t)}; }
  static AgentSdkError policy_denied(std::string t) { return {Kind::PolicyDenied, std::move(t)}; }
  static AgentSdkError other(std::string t) { return {Kind::Other, std::move(t)}; }
  // Has no payload, so `text` is empty and the wording comes from `display` alone.
  static AgentSdkError stream_closed() { return {Kind::StreamClosed, {}}; }
  static AgentSdkError cancelled() { return {Kind::Cancelled, {}}; }
  static AgentSdkError serialization(std::string json_error) { return {Kind::Serialization, std::move(json_error)}; }

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  // Zero for every kind but QuotaReached.
  std::uint64_t count() const { return count_; }
  // "agent-sdk backend unavailable: …", "agent-sdk session quota reached (3)", …
  std::string display() const;
  // The defaulted comparison takes in the base class as well as the fields, so Caused's own
  // equality decides whether causes matter.
  bool operator==(const AgentSdkError&) const = default;

 private:
  // Must stay non-explicit: the factories return braced lists, which an explicit constructor would
  // reject.
  AgentSdkError(Kind k, std::string t, std::uint64_t n = 0) : kind_(k), text_(std::move(t)), count_(n) {}
  Kind kind_;
  // The bare detail without the prefix; storing a `display` text here would show the prefix twice.
  std::string text_;
  std::uint64_t count_ = 0;
};

// Does not convert to a HarnessResult by itself; a backend failure crosses over through
// `HarnessError::sdk`.
template <class T>
using SdkResult = std::expected<T, AgentSdkError>;

class HarnessError : public Caused<HarnessError> {
 public:
  // Some names also occur in AgentSdkError, but a backend's QuotaReached arrives here as Sdk. Code
  // that looks for a quota from either side has to check `sdk_error` too.
  enum class Kind : std::uint8_t {
    InvalidRequest, WorkdirMissing, SessionNotFound, QuotaReached, BudgetExhausted, PolicyDenied,
    StreamClosed, Sdk, Io, Serialization, SandboxNotConfigured, SandboxWorkspace,
  };
  static HarnessError invalid_request(std::string t) { return {Kind::InvalidRequest, std::move(t)}; }
  static HarnessError workdir_missing(std::string path) { return {Kind::WorkdirMissing, std::move(path)}; }
  static HarnessError session_not_found(std::string id) { return {Kind::SessionNotFound, std::move(id)}; }
  static HarnessError quota_reached(std::uint64_t n) { return {Kind::QuotaReached, {}, n}; }
  static HarnessError budget_exhausted(std::string which) { return {Kind::BudgetExhausted, std::move(which)}; }
  static HarnessError policy_denied(std::string t) { return {Kind::PolicyDenied, std::move(t)}; }
  static HarnessError stream_closed() { return {Kind::StreamClosed, {}}; }
  static HarnessError sdk(AgentSdkError e) {
    HarnessError h{Kind::Sdk, {}};
    // Read before `e` is moved from. Hanging the cause on the wrapper lets it be found from the
    // HarnessError without going through `sdk_error`.
    CausePtr cause = e.cause();
    h.sdk_ = std::move(e);
    return std::move(h).with_cause(std::move(cause));
  }
  static HarnessError io(std::string os_text) { return {Kind::Io, std::move(os_text)}; }
  static HarnessError serialization(std::string json_error) { return {Kind::Serialization, std::move(json_error)}; }
  static HarnessError sandbox_not_configured() { return {Kind::SandboxNotConfigured, {}}; }
  static HarnessError sandbox_workspace(std::string t) { return {Kind::SandboxWorkspace, std::move(t)}; }

  Kind kind() const { return kind_; }
  // Empty for Sdk, whose detail is in `sdk_error`.
  const std::string& text() const { return text_; }
  // The backend's error, for Sdk.
  const std::optional<AgentSdkError>& sdk_error() const { return sdk_; }
  // "session not found: …"; a backend error shows its own text.
  std::string display() const;
  // Includes the wrapped error, so two Sdk errors are equal only if their backend errors are.
  bool operator==(const HarnessError&) const = default;

 private:
  HarnessError(Kind k, std::string t, std::uint64_t n = 0) : kind_(k), text_(std::move(t)), count_(n) {}
  Kind kind_;
  std::string text_;
  std::uint64_t count_ = 0;
  // Filled only by `sdk`, so it is empty for the other kinds.
  std::optional<AgentSdkError> sdk_;
};

template <class T>
using HarnessResult = std::expected<T, HarnessError>;

}  // namespace nuvro::agent_sdk

/*
 * Turns an error's kind and payload into one line of text. Most kinds put a prefix before `text_`,
 * the quota kinds print `count_`, and a few are fixed sentences that use neither.
 */
#include "engine/agent_sdk/errors.hpp"

namespace nuvro::agent_sdk {

std::string AgentSdkError::display() const {
  // There is no default case, so a compiler that checks enum switches can point out a new kind
  // without a text.
  switch (kind_) {
    case Kind::Unavailable: return "agent-sdk backend unavailable: " + text_;
    case Kind::InvalidConfig: return "invalid agent-sdk config: " + text_;
    case Kind::SessionNotFound: return "agent-sdk session not found: " + text_;
    case Kind::QuotaReached: return "agent-sdk session quota reached (" + std::to_string(count_) + ")";
    case Kind::BudgetExhausted: return "agent-sdk budget exhausted: " + text_;
    case Kind::PolicyDenied: return "agent-sdk policy denied: " + text_;
    case Kind::Other: return "agent-sdk error: " + text_;
    case Kind::StreamClosed: return "agent-sdk stream closed before result";
    case Kind::Cancelled: return "agent-sdk run cancelled";
    case Kind::Serialization: return "serialization error: " + text_;
  }
  // Reached only by a value outside the listed kinds; it keeps the function from ending without a
  // return.
  return text_;
}

std::string HarnessError::display() const {
  switch (kind_) {
    case Kind::InvalidRequest: return "invalid request: " + text_;
    case Kind::WorkdirMissing: return "workdir is missing or not a directory: " + text_;
    case Kind::SessionNotFound: return "session not found: " + text_;
    case Kind::QuotaReached: return "session quota reached (" + std::to_string(count_) + ")";
    case Kind::BudgetExhausted: return "budget exhausted: " + text_;
    case Kind::PolicyDenied: return "policy denied: " + text_;
    case Kind::StreamClosed: return "stream closed before result";
    // No second prefix is added: a wrapped quota error of 3 reads "agent-sdk session quota reached
    // (3)", the harness's own "session quota reached (3)".
    case Kind::Sdk: return sdk_ ? sdk_->display() : text_;
    case Kind::Io: return "io error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::SandboxNotConfigured: return "sandbox workspace requested but no SandboxHarness was configured";
    case Kind::SandboxWorkspace: return "sandbox workspace error: " + text_;
  }
  return text_;
}

}  // namespace nuvro::agent_sdk

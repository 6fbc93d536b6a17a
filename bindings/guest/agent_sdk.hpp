#pragma once
// A registered Python object as an agent-SDK backend. `run(options, prompt)` and
// `session_stream(token)` return asynchronous iterables (taken under the lock, nothing awaited);
// `open_session(options)` and the other session methods return awaitables, awaited without the
// lock on the loop of the call that started the work. Every method is looked up on the object
// itself: it is never called as a factory, so one that lacks a method fails with Python's
// AttributeError for it.
//
// Every failure is "agent-sdk error: <step>: <Type>: <text>"; a stream ends after its first
// error. A dictionary that does not read as a message is an Unknown message carrying the
// reader's text, so the stream goes on and the harness reports it.
#include "bindings/guest/registry.hpp"
#include "engine/agent_sdk/backend.hpp"

namespace nuvro::py {

agent_sdk::BackendRef make_guest_agent_sdk_backend(GuestObject target);

}  // namespace nuvro::py

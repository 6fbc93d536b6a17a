#pragma once
// The submodules of _native, one registration routine each, called by module start-up in
// this order. Each creates its submodule, adds its classes then its functions, and attaches it.
#include "bindings/frame/python.hpp"

namespace nuvro::py {

// Built by start-up itself, after `errors`.
int register_core_module(PyObject* parent);
int register_callable_module(PyObject* parent);
int register_strategy_module(PyObject* parent);
int register_embed_module(PyObject* parent);

// The registration routines, in call order.
int register_memory_module(PyObject* parent);
int register_instruction_module(PyObject* parent);
int register_context_module(PyObject* parent);
int register_state_module(PyObject* parent);
int register_observability_module(PyObject* parent);
int register_org_module(PyObject* parent);
int register_registry_module(PyObject* parent);
int register_retriever_module(PyObject* parent);
int register_ingest_module(PyObject* parent);
int register_tool_module(PyObject* parent);
int register_skill_module(PyObject* parent);
int register_persona_module(PyObject* parent);
int register_parser_module(PyObject* parent);
int register_cache_module(PyObject* parent);
int register_agent_module(PyObject* parent);
int register_workflow_module(PyObject* parent);
int register_harness_module(PyObject* parent);
int register_eval_module(PyObject* parent);
int register_host_module(PyObject* parent);
int register_guest_module(PyObject* parent);
int register_harness_adapters(PyObject* parent);  // adds to `harness` and `guest`
int register_stt_module(PyObject* parent);
int register_stt_harness_module(PyObject* parent);
int register_coding_cli_module(PyObject* parent);
int register_agent_sdk_module(PyObject* parent);
int register_sandbox_module(PyObject* parent);
int register_channel_module(PyObject* parent);
int register_tts_module(PyObject* parent);
int register_voice_module(PyObject* parent);
int register_voice_extras_module(PyObject* parent);

// A new submodule object carrying its bare name.
Ref new_submodule(const char* name);
// Attaches `sub` to `parent` under its own name.
int attach_submodule(PyObject* parent, PyObject* sub);
// Creates `name`, adds its classes from the class table as they stand, attaches it.
int register_table_module(PyObject* parent, const char* name);

}  // namespace nuvro::py

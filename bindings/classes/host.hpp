#pragma once
// The host submodule's shared pieces: its value classes other host files build on, the two
// mappings of host errors to Python, and how host results and paths reach Python.
#include <filesystem>
#include <optional>

#include "bindings/catalogue/typed.hpp"
#include <memory>

#include "engine/host/agent.hpp"
#include "engine/host/config.hpp"
#include "engine/host/error.hpp"
#include "engine/host/markdown.hpp"
#include "engine/host/paths.hpp"
#include "engine/host/router.hpp"
#include "engine/host/runtime.hpp"

namespace nuvro::py {

struct HostPathsClass : PyClass<HostPathsClass, ClassId::host_HostPaths, host::HostPaths> {
  static void define(TypeDef& t);
};
struct AgentPathsClass : PyClass<AgentPathsClass, ClassId::host_AgentPaths, host::AgentPaths> {
  static void define(TypeDef& t);
};
struct HostConfigClass : PyClass<HostConfigClass, ClassId::host_HostConfig, host::HostConfig> {
  static void define(TypeDef& t);
};
struct ProviderConfigClass : PyClass<ProviderConfigClass, ClassId::host_ProviderConfig, host::ProviderConfig> {
  static void define(TypeDef& t);
};
struct MarkdownDocClass : PyClass<MarkdownDocClass, ClassId::host_MarkdownDoc, host::MarkdownDoc> {
  static void define(TypeDef& t);
};
struct AgentsRoutingRulesClass
    : PyClass<AgentsRoutingRulesClass, ClassId::host_AgentsRoutingRules, host::AgentsRoutingRules> {
  static void define(TypeDef& t);
};

struct SkillDefinitionClass : PyClass<SkillDefinitionClass, ClassId::host_SkillDefinition, host::SkillDefinition> {
  static void define(TypeDef& t);
};
struct HookDefinitionClass : PyClass<HookDefinitionClass, ClassId::host_HookDefinition, host::HookDefinition> {
  static void define(TypeDef& t);
};
struct AgentDefinitionClass : PyClass<AgentDefinitionClass, ClassId::host_AgentDefinition, host::AgentDefinition> {
  static void define(TypeDef& t);
};
// Loaded agents never change once made, so copies share one value.
struct LoadedAgentClass
    : PyClass<LoadedAgentClass, ClassId::host_LoadedAgent, std::shared_ptr<const host::LoadedAgent>> {
  static void define(TypeDef& t);
};
struct AgentLoaderClass : PyClass<AgentLoaderClass, ClassId::host_AgentLoader, host::AgentLoader> {
  static void define(TypeDef& t);
};

// Copies share the pin tables, so every holder sees pins added through any of them.
struct AgentRouterClass : PyClass<AgentRouterClass, ClassId::host_AgentRouter, host::AgentRouter> {
  static void define(TypeDef& t);
};

// Copies share one running host.
struct HostRuntimeClass : PyClass<HostRuntimeClass, ClassId::host_HostRuntime, host::HostRuntime> {
  static void define(TypeDef& t);
};
struct AgentHandleClass : PyClass<AgentHandleClass, ClassId::host_AgentHandle, host::AgentHandle> {
  static void define(TypeDef& t);
};
struct IdentitySnapshotClass
    : PyClass<IdentitySnapshotClass, ClassId::host_IdentitySnapshot, host::IdentitySnapshot> {
  static void define(TypeDef& t);
};
struct StatusSnapshotClass : PyClass<StatusSnapshotClass, ClassId::host_StatusSnapshot, host::StatusSnapshot> {
  static void define(TypeDef& t);
};
struct GatewayClass : PyClass<GatewayClass, ClassId::host_Gateway, host::Gateway> {
  static void define(TypeDef& t);
};

// RuntimeError(display text): every host error but the two parsing functions'.
PyObject* host_error_to_py(const host::HostError& e);
// ValueError(display text): parse_slug and parse_expression.
PyObject* host_error_to_value_error(const host::HostError& e);
// Adds the file tools (skills, curation, branches) of registration step `step`, if any.
int add_host_tools(PyObject* m, int step);
// Adds the suites, the artifact cache and the MCP descriptions of step `step`, if any.
int add_host_suites(PyObject* m, int step);
// A path as str: UTF-8 when valid, else the file-system encoding with surrogateescape.
PyObject* path_to_py(const std::filesystem::path& p);

template <class T>
struct ResultKind<host::HostResult<T>> {
  static constexpr bool custom = true;
  static PyObject* make(host::HostResult<T>& r) {
    if (!r) return host_error_to_py(r.error());
    if constexpr (std::is_void_v<T>) Py_RETURN_NONE;
    else return to_result(std::move(*r));
  }
};

template <>
struct ResultKind<std::filesystem::path> {
  static constexpr bool custom = true;
  static PyObject* make(const std::filesystem::path& p) { return path_to_py(p); }
};

template <>
struct ResultKind<std::optional<std::filesystem::path>> {
  static constexpr bool custom = true;
  static PyObject* make(const std::optional<std::filesystem::path>& p) {
    if (!p) Py_RETURN_NONE;
    return path_to_py(*p);
  }
};

}  // namespace nuvro::py

#pragma once
// The classes of the `tool` submodule for the binding files that take or hand out tool records
// (guest tool registration takes a ToolDescriptor; guest tool sets come back as ToolSet).
//
//   agent::ToolDescriptor d;
//   if (!extract_arg<ToolDescriptorClass>(a[1], "descriptor", d)) return nullptr;
//   PyObject* set = ToolSetClass::wrap(std::make_shared<const agent::ToolSet>(...));
#include <memory>

#include "bindings/catalogue/pyclass.hpp"
#include "bindings/frame/py_refs.hpp"
#include "engine/agent/tool.hpp"
#include "engine/agent/tool_call_parser.hpp"

namespace nuvro::py {

struct ToolSchemaClass : PyClass<ToolSchemaClass, ClassId::tool_ToolSchema, agent::ToolSchema> {
  static void define(TypeDef& t);
};

struct ToolDescriptorClass
    : PyClass<ToolDescriptorClass, ClassId::tool_ToolDescriptor, agent::ToolDescriptor> {
  static void define(TypeDef& t);
};

struct ProviderClass : PyClass<ProviderClass, ClassId::tool_Provider, agent::Provider> {
  static void define(TypeDef& t);
};

struct ParsedToolCallClass
    : PyClass<ParsedToolCallClass, ClassId::tool_ParsedToolCall, agent::ParsedToolCall> {
  static void define(TypeDef& t);
};

struct ToolCallParserClass
    : PyClass<ToolCallParserClass, ClassId::tool_ToolCallParser, agent::ToolCallParser> {
  static void define(TypeDef& t);
};

struct ToolSetClass
    : PyClass<ToolSetClass, ClassId::tool_ToolSet, std::shared_ptr<const agent::ToolSet>> {
  static void define(TypeDef& t);
  static int traverse(const Value& set, visitproc visit, void* arg) {
    if (set.use_count() != 1) return 0;
    for (const auto& tool : set->tools())
      if (int r = visit_owned(tool, visit, arg)) return r;
    return 0;
  }
};

struct HandoffToolClass
    : PyClass<HandoffToolClass, ClassId::tool_HandoffTool, std::shared_ptr<const agent::HandoffTool>> {
  static void define(TypeDef& t);
};

// The descriptor end of a rich tool.
struct RichToolClass : PyClass<RichToolClass, ClassId::tool_RichTool, agent::ToolDescriptor> {
  static void define(TypeDef& t);
};

struct ToolControlClass : PyClass<ToolControlClass, ClassId::tool_ToolControl, agent::ToolControl> {
  static void define(TypeDef& t);
};

struct ToolReturnClass : PyClass<ToolReturnClass, ClassId::tool_ToolReturn, agent::ToolReturn> {
  static void define(TypeDef& t);
};

struct PermissionSpecClass
    : PyClass<PermissionSpecClass, ClassId::tool_PermissionSpec, agent::PermissionSpec> {
  static void define(TypeDef& t);
};

}  // namespace nuvro::py

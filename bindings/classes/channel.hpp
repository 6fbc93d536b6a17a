#pragma once
// The channel classes other binding files take: the in-memory provider (its channel id and the
// engine provider it shares with every harness it is attached to) and message contents.
#include <memory>
#include <string>

#include "bindings/catalogue/pyclass.hpp"
#include "engine/channel/content.hpp"
#include "engine/channel/error.hpp"
#include "engine/channel/provider.hpp"

namespace nuvro::py {

struct PyInMemoryProvider {
  std::string channel_id;
  std::shared_ptr<channel::InMemoryProvider> provider;
};

struct InMemoryProviderClass
    : PyClass<InMemoryProviderClass, ClassId::channel_InMemoryProvider, PyInMemoryProvider> {
  static void define(TypeDef& t);
};

struct MessageContentClass
    : PyClass<MessageContentClass, ClassId::channel_MessageContent, channel::MessageContent> {
  static void define(TypeDef& t);
};

// RuntimeError with the error's display text; returns nullptr.
PyObject* raise_channel_error(const channel::ChannelError& e);

}  // namespace nuvro::py

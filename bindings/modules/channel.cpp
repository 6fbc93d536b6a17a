// The `channel` submodule: message contents and the in-memory provider.
#include <optional>
#include <string>
#include <utility>

#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/channel.hpp"
#include "bindings/frame/errors.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/modules/modules.hpp"
#include "engine/channel/records.hpp"

namespace nuvro::py {

PyObject* raise_channel_error(const channel::ChannelError& e) { return raise(PyExc_RuntimeError, e.display()); }

namespace {

using channel::MessageContent;

// ---- MessageContent ------------------------------------------------------------------------

Obj<MessageContentClass> content_text(std::string text) { return {MessageContent::text(std::move(text))}; }

Obj<MessageContentClass> content_attachment(std::string media_ref, std::string mime, std::optional<std::string> caption) {
  return {MessageContent::attachment(std::move(media_ref), std::move(mime), std::move(caption))};
}

std::string_view content_kind(const MessageContent& c) { return c.kind_name(); }
std::string content_as_text(const MessageContent& c) { return c.as_text(); }
PyObject* content_to_dict(const MessageContent& c) { return json_to_py(c.to_json()); }
std::string content_repr(const MessageContent& c) { return "MessageContent(" + c.debug_text() + ")"; }

// ---- InMemoryProvider ----------------------------------------------------------------------

PyInMemoryProvider provider_new(std::string channel_id) {
  auto provider = std::make_shared<channel::InMemoryProvider>(channel_id, channel::ChannelCapabilities::text_only());
  return PyInMemoryProvider{std::move(channel_id), std::move(provider)};
}

std::string provider_channel_id(const PyInMemoryProvider& p) { return p.channel_id; }

PyObject* provider_push_inbound(const PyInMemoryProvider& p, std::string peer, std::string provider_msg_id,
                                std::string text) {
  channel::InboundMessage m{p.channel_id,
                            channel::thread_id_of(p.channel_id, peer),
                            std::move(peer),
                            std::move(provider_msg_id),
                            MessageContent::text(std::move(text)),
                            nullptr,
                            UtcDateTime::now()};
  if (auto r = p.provider->push_inbound(std::move(m)); !r) return raise_channel_error(r.error());
  Py_RETURN_NONE;
}

}  // namespace

void MessageContentClass::define(TypeDef& raw) {
  ClassDef<MessageContentClass> t(raw);
  t.doc(nullptr, "");
  t.def_static<&content_text>("text", {"text"}, "text(text)\n--\n\n");
  t.def_static<&content_attachment>("attachment", {"media_ref", "mime", "caption"}, 2,
                                    "attachment(media_ref, mime, caption=None)\n--\n\n");
  t.getter<&content_kind>("kind");
  t.getter<&content_as_text>("as_text");
  t.def<&content_to_dict>("to_dict", {}, "to_dict($self)\n--\n\n");
  t.repr<&content_repr>();
}

void InMemoryProviderClass::define(TypeDef& raw) {
  ClassDef<InMemoryProviderClass> t(raw);
  t.doc("(channel_id)", "");
  t.init<&provider_new>({"channel_id"});
  t.getter<&provider_channel_id>("channel_id");
  t.def<&provider_push_inbound>("push_inbound", {"peer", "provider_msg_id", "text"},
                                "push_inbound($self, peer, provider_msg_id, text)\n--\n\n"
                                "Push an inbound message. `peer`, `provider_msg_id`, `text` are\n"
                                "required; the harness fills in `thread_id` from `(channel, peer)`.");
}

int register_channel_module(PyObject* parent) {
  Ref m = new_submodule("channel");
  if (!m) return -1;
  if (add_placeholder_class(m.get(), ClassId::channel_ChannelHarness) < 0 ||
      add_placeholder_class(m.get(), ClassId::channel_ChannelEventStream) < 0 ||
      add_class<InMemoryProviderClass>(m.get()) < 0 || add_class<MessageContentClass>(m.get()) < 0 ||
      add_placeholder_class(m.get(), ClassId::channel_ThreadRef) < 0)
    return -1;
  return attach_submodule(parent, m.get());
}

}  // namespace nuvro::py

// Test seams of `channel`:
//   _test_forward(provider, count)   starts the provider into a sink of its own on the module
//                                    runtime, takes up to `count` forwarded messages (5 s at most
//                                    per message), stops the provider and waits for its task to
//                                    end; the messages as dicts (channel_id, thread_id, peer,
//                                    provider_msg_id, content, raw, at)
#include <chrono>
#include <cstdint>
#include <vector>

#include "bindings/catalogue/borrow.hpp"
#include "bindings/catalogue/typed.hpp"
#include "bindings/classes/channel.hpp"
#include "bindings/frame/json_bridge.hpp"
#include "bindings/frame/module_runtime.hpp"
#include "bindings/testing/seams.hpp"
#include "engine/base/record_writer.hpp"
#include "engine/rt/rt.hpp"

namespace nuvro::py {
namespace {

using channel::ChannelResult;
using channel::InboundMessage;

boost::asio::awaitable<ChannelResult<std::vector<Json>>> forward(std::shared_ptr<channel::InMemoryProvider> p,
                                                                 std::uint64_t count) {
  auto [sink, rx] = rt::mpsc::bounded<channel::InboundBox>(256);
  auto start = p->start(std::move(sink));
  auto handle = co_await std::move(start);
  if (!handle) co_return std::unexpected(std::move(handle.error()));
  std::vector<Json> out;
  while (out.size() < count) {
    auto next = co_await rt::timeout(std::chrono::seconds(5), rx.recv());
    if (!next || !*next) break;
    const InboundMessage& m = ***next;
    Json o = record_begin();
    (void)json_field_str(o, "channel_id", m.channel_id);
    (void)json_field_thread_id(o, m.thread_id);
    (void)json_field_peer(o, m.peer);
    (void)json_field_str(o, "provider_msg_id", m.provider_msg_id);
    (void)json_field_value(o, "content", m.content.to_json());
    (void)json_field_value(o, "raw", m.raw);
    (void)json_field_datetime(o, "at", m.at);
    out.push_back(std::move(o));
  }
  handle->request_stop();
  (void)co_await handle->task.join();
  co_return out;
}

PyObject* test_forward(Val<InMemoryProviderClass> provider, std::uint64_t count) {
  auto p = std::move(provider.value.provider);
  auto r = block_on_module(forward(std::move(p), count));
  if (!r) return raise_channel_error(r.error());
  return json_to_py(Json(std::move(*r)));
}

PyMethodDef g_channel_seams[] = {function<&test_forward>("_test_forward", {"provider", "count"})};

}  // namespace

int add_channel_seams(PyObject* channel) { return add_seam_functions(channel, g_channel_seams); }

}  // namespace nuvro::py

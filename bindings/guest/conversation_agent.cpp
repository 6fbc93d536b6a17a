/*
 * Passes one user turn to a Python guest and brings its reply back as a string. The call is made
 * under the lock, a coroutine result is awaited without it, and the lock is taken again to convert
 * the value. Each stage reports failure under its own prefix.
 */
#include "bindings/guest/conversation_agent.hpp"

#include <memory>
#include <string>
#include <utility>

#include "bindings/catalogue/args.hpp"
#include "bindings/guest/voice.hpp"

namespace nuvro::py {

namespace {

namespace asio = boost::asio;
using speech::SttError;
using speech::SttResult;

class PyConversationAgent final : public tts::ConversationAgent, public PyRefHolder {
 public:
  explicit PyConversationAgent(GuestObject target) : target_(std::make_shared<GuestTarget>(std::move(target))) {}

  asio::awaitable<SttResult<std::string>> respond(std::string user_turn) const override {
    return run(target_, std::move(user_turn));
  }

  int traverse_py(visitproc visit, void* arg) const override { return traverse_target(target_, visit, arg); }

 private:
  // Static, with the target and turn taken by value, so the suspended operation never touches the
  // agent. Its share also keeps traverse_target from showing the target to the collector
  // meanwhile.
  static asio::awaitable<SttResult<std::string>> run(SharedGuestTarget target, std::string turn) {
    PyHandle returned;
    {
      GilGuard gil;
      // The explicit length keeps NUL bytes inside the turn.
      Ref args = Ref::steal(Py_BuildValue("(s#)", turn.data(), static_cast<Py_ssize_t>(turn.size())));
      Ref r = call_voice_guest(*target, "respond", args.get());
      if (!r) co_return speech::stt_fail(voice_guest_failure("py conversation agent: "));
      returned = PyHandle::from(std::move(r));
    }
    auto waiting = await_if_coroutine(std::move(returned));
    Result<PyHandle> value = co_await std::move(waiting);
    if (!value) co_return speech::stt_fail(SttError::internal("py conversation agent await: " + value.error().display()).with_cause(value.error().cause()));
    GilGuard gil;
    // Declared after `gil`, so on either return the reference is dropped before the lock is
    // released.
    PyHandle held = std::move(*value);
    std::string reply;
    if (!convert(held.get(), reply)) co_return speech::stt_fail(voice_guest_failure("py conversation agent result: "));
    co_return reply;
  }

  SharedGuestTarget target_;
};

}  // namespace

tts::ConversationAgentHandle make_guest_conversation_agent(GuestObject target) {
  return std::make_shared<const PyConversationAgent>(std::move(target));
}

}  // namespace nuvro::py

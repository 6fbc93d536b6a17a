/*
 * Opens Gemini Live sessions and turns down both batch calls with an unsupported error.
 * open_realtime resolves the key, builds the connect URL, connects, then gives the socket and the
 * settings to start_gemini_live_session. A key or connect failure ends the call before a session
 * exists.
 */
#include "engine/tts/gemini_live.hpp"

#include <utility>

#include "engine/net/secret.hpp"
#include "engine/net/url.hpp"
#include "engine/net/websocket.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/gemini_live_session.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

std::string gemini_live_connect_url(std::string_view base, std::string_view key) {
  std::string url;
  // Form encoding at most triples a byte.
  url.reserve(base.size() + 5 + 3 * key.size());
  url.append(base);
  // A base of p gives p?key=K, and p?a=1 gives p?a=1&key=K.
  url += base.find('?') == std::string_view::npos ? '?' : '&';
  url += "key=";
  net::form_encode_append(url, key);
  return url;
}

const Capabilities& GeminiLiveRunner::capabilities() const { return gemini_live_capabilities(); }

asio::awaitable<SttResult<AudioOutput>> GeminiLiveRunner::synthesize(SynthesisRequest) const {
  co_return stt_fail(SttError::unsupported(std::string(kGeminiLiveBatchRefusal)));
}

asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> GeminiLiveRunner::synthesize_stream(
    SynthesisRequest) const {
  co_return stt_fail(SttError::unsupported(std::string(kGeminiLiveStreamRefusal)));
}

asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> GeminiLiveRunner::open_realtime(
    RealtimeOptions options) const {
  std::string base = config_.url;
  auto key = speech::remote::resolve_key(config_.api_key);
  if (!key) co_return stt_fail(key.error());
  // A Secret, so the URL holding the key is wiped on every way out, cancellation included.
  net::Secret url(gemini_live_connect_url(base, key->expose()));
  // The URL holds its own encoded copy by now, so the key need not stay in memory while the
  // connect is awaited.
  key->wipe();
  auto connecting = net::connect_ws(std::string(url.expose()), {});
  auto ws = co_await std::move(connecting);
  url.wipe();
  if (!ws) co_return stt_fail(speech::remote::from_net(ws.error()));
  // Voice and instructions given in the options win over the config, even when given as empty
  // texts; the model and modalities come from the config alone.
  gemini_live::SetupSettings settings{config_.model, options.voice_id ? *options.voice_id : config_.voice,
                                      options.instructions ? options.instructions : config_.instructions,
                                      config_.response_modalities};
  auto ex = co_await asio::this_coro::executor;
  auto starting = start_gemini_live_session(ex, std::move(*ws), std::move(settings));
  auto session = co_await std::move(starting);
  co_return std::move(session);
}

}  // namespace nuvro::tts

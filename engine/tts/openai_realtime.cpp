/*
 * Opens realtime sessions over a WebSocket and refuses batch and streaming synthesis with fixed
 * texts. open_realtime resolves the key, connects with it in the upgrade headers, then hands the
 * socket and the merged settings to start_openai_realtime_session, which returns the running
 * session. The resolved key and the strings it is assembled in are wiped as soon as the next step
 * no longer needs them, so the order of the steps matters.
 */
#include "engine/tts/openai_realtime.hpp"

#include <utility>

#include "engine/net/secret.hpp"
#include "engine/net/url.hpp"
#include "engine/net/websocket.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/openai_realtime_session.hpp"

namespace nuvro::tts {

namespace asio = boost::asio;

const Capabilities& OpenAiRealtimeRunner::capabilities() const { return openai_realtime_capabilities(); }

asio::awaitable<SttResult<AudioOutput>> OpenAiRealtimeRunner::synthesize(SynthesisRequest) const {
  co_return stt_fail(SttError::unsupported(std::string(kOpenAiRealtimeBatchRefusal)));
}

asio::awaitable<SttResult<std::unique_ptr<SynthesisStream>>> OpenAiRealtimeRunner::synthesize_stream(
    SynthesisRequest) const {
  co_return stt_fail(SttError::unsupported(std::string(kOpenAiRealtimeStreamRefusal)));
}

asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> OpenAiRealtimeRunner::open_realtime(
    RealtimeOptions options) const {
  std::string url = net::append_query(config_.url, {{"model", config_.model}});
  auto key = speech::remote::resolve_key(config_.api_key);
  if (!key) co_return stt_fail(key.error());
  std::string value;
  // Room for the 7 characters of the prefix plus the key, so neither append reallocates and leaves
  // part of the key in freed memory; a 40-character key reserves 47.
  value.reserve(7 + key->expose().size());
  value += "Bearer ";
  value += key->expose();
  key->wipe();
  // A Secret, so the header value is wiped on every way out, cancellation included.
  net::Secret bearer(std::move(value));
  // A short string may be moved by copying its inline buffer, so the moved-from one can still hold
  // key bytes.
  net::wipe_string(value);
  net::Headers headers;
  headers.reserve(2);  // no reallocation leaves a copy behind
  headers.emplace_back("Authorization", std::string(bearer.expose()));
  headers.emplace_back("OpenAI-Beta", "realtime=v1");
  auto connecting = net::connect_ws(std::move(url), std::move(headers));
  auto ws = co_await std::move(connecting);
  bearer.wipe();
  if (!ws) co_return stt_fail(speech::remote::from_net(ws.error()));
  // Options given for this call win over the configuration; modalities come from the configuration
  // alone.
  openai_realtime::SessionSettings settings{options.voice_id ? *options.voice_id : config_.voice,
                                            options.instructions ? options.instructions : config_.instructions,
                                            config_.modalities};
  auto ex = co_await asio::this_coro::executor;
  auto starting = start_openai_realtime_session(ex, std::move(*ws), std::move(settings));
  auto session = co_await std::move(starting);
  co_return std::move(session);
}

}  // namespace nuvro::tts

/*
 * Opens a live transcription session and translates the service's messages into stream events.
 * open_assemblyai_stream builds the URL, resolves the key and passes both to the shared WebSocket
 * session together with streaming_codec. That codec decodes a text through parse_streaming_message
 * and streaming_events, and parses it again when asked whether it ends the stream. No state is
 * kept between messages.
 */
#include "engine/speech/remote/assemblyai_stream.hpp"

#include <utility>

#include "engine/net/url.hpp"
#include "engine/speech/remote/http.hpp"

namespace nuvro::speech::assemblyai {

namespace asio = boost::asio;

std::string streaming_url(const AssemblyAiConfig& config, const StreamOptions& options) {
  // Only a PCM format brings its own rate: PCM at 8000 sends 8000, while another kind or no format
  // sends 16000.
  const std::uint32_t rate =
      options.format && options.format->kind == AudioFormat::Kind::Pcm ? options.format->sample_rate : 16000;
  net::QueryPairs q{{"sample_rate", std::to_string(rate)}, {"encoding", "pcm_s16le"}, {"format_turns", "true"}};
  // The language of this one stream wins over the configured one; with neither, the parameter is
  // left out.
  const auto& language = options.language ? options.language : config.language;
  if (language) q.emplace_back("language_code", *language);
  return net::append_query(config.ws_base, q);
}

std::vector<StreamEvent> streaming_events(StreamingMessage message) {
  std::vector<StreamEvent> out;
  if (auto* begin = std::get_if<StreamingMessage::Begin>(&message.value)) {
    Json meta = Json::object();
    meta["session_id"] = begin->id ? Json(*begin->id) : Json(nullptr);
    remote::add_event(out, StreamEvent::Metadata{std::move(meta)});
    return out;
  }
  auto* turn = std::get_if<TurnMessage>(&message.value);
  if (!turn) return out;
  std::vector<Word> words;
  words.reserve(turn->words.size());
  for (TurnWord& w : turn->words) words.push_back(Word{std::move(w.text), w.start, w.end, w.confidence});
  // Taken before words is moved away below. Words at 100-300 and 350-600 give 100 and 600; a turn
  // without words gives 0 and 0.
  const std::uint32_t start = words.empty() ? 0 : words.front().start_ms;
  const std::uint32_t end = words.empty() ? 0 : words.back().end_ms;
  if (!turn->end_of_turn) {
    remote::add_event(out, StreamEvent::Partial{std::move(turn->transcript), start, end, std::move(words)});
    return out;
  }
  Segment seg;
  seg.text = std::move(turn->transcript);
  seg.start_ms = start;
  seg.end_ms = end;
  seg.words = std::move(words);
  seg.confidence = turn->end_of_turn_confidence;
  // The segment goes out before the utterance end, and both carry the same end time.
  remote::add_event(out, StreamEvent::Final{std::move(seg)});
  remote::add_event(out, StreamEvent::UtteranceEnd{end});
  return out;
}

remote::WsCodec streaming_codec() {
  remote::WsCodec c;
  c.closing = {{net::WsOut::Kind::Text, R"({"type":"Terminate"})"}};
  c.decode = [](const std::string& text) -> std::expected<std::vector<StreamItem>, std::string> {
    auto m = parse_streaming_message(text);
    if (!m) return std::unexpected("ws parse: " + m.error().text());
    std::vector<StreamItem> items;
    for (auto& e : streaming_events(std::move(*m))) items.emplace_back(std::move(e));
    return items;
  };
  c.error = remote::transport_item;
  // Termination is the service's last word; only messages without events are asked.
  c.ends = [](const std::string& text) {
    auto m = parse_streaming_message(text);
    // Text that does not parse is not an end; decode is what reports it.
    return m && std::holds_alternative<StreamingMessage::Termination>(m->value);
  };
  return c;
}

asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_assemblyai_stream(AssemblyAiConfig config,
                                                                                     StreamOptions options) {
  std::string url = streaming_url(config, options);
  auto key = remote::resolve_key(config.api_key);
  // A key that cannot be resolved fails the call before a session is opened.
  if (!key) co_return stt_fail(std::move(key.error()));
  // The key is the whole header value, with no scheme word before it.
  net::Headers headers{{"Authorization", std::string(key->expose())}};
  auto open = remote::open_ws_session("assemblyai", assemblyai_capabilities(), std::move(url), std::move(headers),
                                      std::move(config.ws_options), streaming_codec());
  co_return co_await std::move(open);
}

}  // namespace nuvro::speech::assemblyai

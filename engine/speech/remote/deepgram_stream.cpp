/*
 * Runs live recognition over Deepgram's listen WebSocket. open_deepgram_stream builds the URL
 * query and the auth header, then opens a shared WebSocket session with the codec from
 * listen_codec. The codec's decode takes a text through parse_ws_message and ws_message_events,
 * which passes Results messages on to results_to_events and handles the other kinds itself. These
 * converters take their message by value, move strings and word lists out of it, and keep no state
 * from one message to the next.
 */
#include "engine/speech/remote/deepgram_stream.hpp"

#include <algorithm>
#include <utility>

#include "engine/net/url.hpp"
#include "engine/speech/millis.hpp"

namespace nuvro::speech::deepgram {

namespace asio = boost::asio;

net::QueryPairs listen_stream_query(const DeepgramConfig& config, const StreamOptions& options) {
  net::QueryPairs q = listen_query_start(config, options.model, options.language);
  if (options.diarize) q.emplace_back("diarize", "true");
  q.emplace_back("smart_format", "true");
  q.emplace_back("interim_results", "true");
  q.emplace_back("utterance_end_ms", "1000");
  q.emplace_back("vad_events", "true");
  // Without a format neither encoding nor sample_rate is sent; the pairs above are then the whole
  // query.
  if (!options.format) return q;
  using K = AudioFormat::Kind;
  const AudioFormat& f = *options.format;
  switch (f.kind) {
    case K::Pcm:
      q.emplace_back("encoding", "linear16");
      q.emplace_back("sample_rate", std::to_string(f.sample_rate));
      break;
    case K::Mulaw:
      q.emplace_back("encoding", "mulaw");
      q.emplace_back("sample_rate", std::to_string(f.sample_rate));
      break;
    case K::Mp3: q.emplace_back("encoding", "mp3"); break;
    case K::Flac: q.emplace_back("encoding", "flac"); break;
    case K::Ogg: q.emplace_back("encoding", "ogg-opus"); break;
    case K::Opus: q.emplace_back("encoding", "opus"); break;
    case K::Wav:
    case K::Webm:
    case K::Mp4:
    case K::Aac:
      q.emplace_back("encoding", "linear16");
      q.emplace_back("sample_rate", "16000");
      break;
  }
  return q;
}

// Uses the first alternative alone, and a message with none gives no events. Speaker tracking
// starts afresh with each call, so the first speaker found gives a turn even when the previous
// message ended on that same speaker.
std::vector<StreamEvent> results_to_events(ResultsMessage message) {
  std::vector<StreamEvent> out;
  auto& alternatives = message.channel.alternatives;
  if (alternatives.empty()) return out;
  Alternative& alt = alternatives.front();
  std::vector<Word> words;
  words.reserve(alt.words.size());
  // Moving the text out leaves the speakers in alt.words, which the loop below still reads by
  // index, so words and alt.words must keep the same length and order.
  for (DgWord& w : alt.words)
    words.push_back(Word{w.punctuated_word ? std::move(*w.punctuated_word) : std::move(w.word), secs_to_ms(w.start),
                         secs_to_ms(w.end), w.confidence});
  // A word's speaker is that of the first word starting at the same millisecond. Without any
  // speaker there is nothing to look for.
  std::optional<std::uint8_t> current;
  const bool any_speaker = std::any_of(alt.words.begin(), alt.words.end(), [](const DgWord& d) { return d.speaker; });
  // The inner search stops at i at the latest, because word i has the start it looks for. With
  // starts 0, 0, 500 and speakers 0, 1, 1 the second word takes speaker 0 from the first, so the
  // turns are speaker 0 at 0 ms and speaker 1 at 500 ms.
  for (std::size_t i = 0; any_speaker && i < words.size(); ++i) {
    const std::uint32_t at = words[i].start_ms;
    std::size_t first = 0;
    while (words[first].start_ms != at) ++first;
    const auto& speaker = alt.words[first].speaker;
    if (speaker && (!current || *speaker != *current)) {
      remote::add_event(out, StreamEvent::SpeakerTurn{Speaker{*speaker, std::nullopt}, at});
      current = speaker;
    }
  }
  const std::uint32_t start = secs_to_ms(message.start);
  const std::uint32_t end = secs_to_ms(message.start + message.duration);
  // A message without is_final counts as partial.
  if (message.is_final.value_or(false)) {
    Segment seg;
    seg.text = std::move(alt.transcript);
    seg.start_ms = start;
    seg.end_ms = end;
    seg.words = std::move(words);
    // current is the last speaker found, so a segment with several turns carries the final one.
    if (current) seg.speaker = Speaker{*current, std::nullopt};
    seg.confidence = alt.confidence;
    remote::add_event(out, StreamEvent::Final{std::move(seg)});
  } else {
    remote::add_event(out, StreamEvent::Partial{std::move(alt.transcript), start, end, std::move(words)});
  }
  return out;
}

std::vector<StreamEvent> ws_message_events(WsMessage message) {
  if (auto* r = std::get_if<ResultsMessage>(&message.value)) return results_to_events(std::move(*r));
  std::vector<StreamEvent> out;
  if (auto* u = std::get_if<UtteranceEndMessage>(&message.value)) {
    // Without a last_word_end the event carries 0 ms.
    remote::add_event(out, StreamEvent::UtteranceEnd{u->last_word_end ? secs_to_ms(*u->last_word_end) : 0});
  } else if (auto* m = std::get_if<MetadataMessage>(&message.value)) {
    // Both keys are present in the event even when the message lacks them; a missing one is
    // written as JSON null.
    Json meta = Json::object();
    meta["model_info"] = m->model_info ? std::move(*m->model_info) : Json(nullptr);
    meta["request_id"] = m->request_id ? Json(std::move(*m->request_id)) : Json(nullptr);
    remote::add_event(out, StreamEvent::Metadata{std::move(meta)});
  }
  return out;
}

remote::WsCodec listen_codec() {
  remote::WsCodec c;
  c.closing = {{net::WsOut::Kind::Text, R"({"type":"CloseStream"})"}};
  c.decode = [](const std::string& text) -> std::expected<std::vector<StreamItem>, std::string> {
    // A text that does not parse becomes an error string, while a parsed one can still give an
    // empty list, for instance a Results message without alternatives.
    auto m = parse_ws_message(text);
    if (!m) return std::unexpected("ws parse: " + m.error().text());
    auto events = ws_message_events(std::move(*m));
    std::vector<StreamItem> items;
    items.reserve(events.size());
    for (auto& e : events) items.emplace_back(std::move(e));
    return items;
  };
  c.error = remote::transport_item;
  return c;
}

asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_deepgram_stream(DeepgramConfig config,
                                                                                   StreamOptions options) {
  // The query and the auth header read config before its ws_options are moved out below. An auth
  // failure returns before a session is opened.
  std::string url = net::append_query(config.listen_url, listen_stream_query(config, options));
  auto auth = deepgram_auth_header(config);
  if (!auth) co_return stt_fail(std::move(auth.error()));
  net::Headers headers{{"Authorization", std::move(*auth)}};
  auto open = remote::open_ws_session("deepgram", deepgram_capabilities(), std::move(url), std::move(headers),
                                      std::move(config.ws_options), listen_codec());
  co_return co_await std::move(open);
}

}  // namespace nuvro::speech::deepgram

/*
 * Connects to a conversational agent over a WebSocket and maps its JSON messages to realtime
 * events. open_convai finds the agent id and key, connects, starts a RealtimeWs with the protocol
 * built here and wraps it in a ConvaiSession. Incoming text goes through decode_convai_message
 * into a typed ConvaiMessage, then through the protocol's decode closure into at most one event.
 * What the session sends is audio, as base64 in a JSON object.
 */
#include "engine/tts/convai.hpp"

#include <utility>
#include <vector>

#include <boost/asio/this_coro.hpp>

#include "engine/base/base64.hpp"
#include "engine/base/record_reader.hpp"
#include "engine/net/secret.hpp"
#include "engine/net/url.hpp"
#include "engine/tts/capabilities.hpp"
#include "engine/tts/realtime_audio.hpp"
#include "engine/tts/realtime_session.hpp"
#include "engine/tts/realtime_ws_session.hpp"

namespace nuvro::tts {
namespace asio = boost::asio;

// ---- messages ---------------------------------------------------------------------------------

namespace {

// Shared by the record readers, which run on a message whose type read_tagged has already taken;
// read_tagged itself gets ReadMode::Text.
constexpr auto kAside = ReadMode::SetAside;

ReadResult<std::optional<std::string>> read_optional_string(const JsonOrdered& v) {
  return read_optional(v, [](const JsonOrdered& x) { return read_string(x); });
}

ReadResult<ConvaiAudioEvent> read_audio_event(const JsonOrdered& v) {
  static constexpr FieldSpec kFields[] = {{"audio_base_64"}, {"event_id", false}};
  static constexpr RecordSpec kSpec{"struct AudioEvent", kFields};
  ConvaiAudioEvent e;
  auto r = read_record(v, kSpec, kAside, [&](std::size_t field, const JsonOrdered& x) -> ReadResult<void> {
    if (field == 0) return assign(e.audio_base_64, read_string(x));
    return assign(e.event_id, read_optional(x, [](const JsonOrdered& n) { return read_u64(n); }));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

// One reader serves both the reply and its correction, so both members are optional: a reply fills
// agent_response, a correction corrected_response, and an event with neither is still accepted.
ReadResult<ConvaiTextEvent> read_text_event(const JsonOrdered& v) {
  static constexpr FieldSpec kFields[] = {{"agent_response", false}, {"corrected_response", false}};
  static constexpr RecordSpec kSpec{"struct TextEvent", kFields};
  ConvaiTextEvent e;
  auto r = read_record(v, kSpec, kAside, [&](std::size_t field, const JsonOrdered& x) -> ReadResult<void> {
    if (field == 0) return assign(e.agent_response, read_optional_string(x));
    return assign(e.corrected_response, read_optional_string(x));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

ReadResult<ConvaiTranscriptEvent> read_transcript_event(const JsonOrdered& v) {
  static constexpr FieldSpec kFields[] = {{"user_transcript"}};
  static constexpr RecordSpec kSpec{"struct TranscriptEvent", kFields};
  ConvaiTranscriptEvent e;
  auto r = read_record(v, kSpec, kAside, [&](std::size_t, const JsonOrdered& x) -> ReadResult<void> {
    return assign(e.user_transcript, read_string(x));
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return e;
}

// A variant carrying one member: `read` turns its value into the variant.
template <class V, class F>
ReadResult<ConvaiMessage> read_one_member(const JsonOrdered& rest, const RecordSpec& spec, F read) {
  // The callback ignores the field index, so spec must hold exactly one field. Value
  // initialization leaves an optional member that the message omits, such as conversation_id,
  // empty.
  V out{};
  auto r = read_record(rest, spec, kAside, [&](std::size_t, const JsonOrdered& x) -> ReadResult<void> {
    return read(out, x);
  });
  if (!r) return std::unexpected(std::move(r.error()));
  return ConvaiMessage{std::move(out)};
}

ReadResult<ConvaiMessage> read_message(const JsonOrdered& v) {
  static constexpr std::string_view kTypes[] = {"conversation_initiation_metadata", "audio", "user_transcript",
                                                 "agent_response", "agent_response_correction", "interruption",
                                                 "ping"};
  static constexpr TaggedSpec kTagged{"type", "internally tagged enum ConvaiMessage", kTypes, std::size(kTypes)};
  auto tagged = read_tagged(v, kTagged, ReadMode::Text);
  if (!tagged) return std::unexpected(std::move(tagged.error()));
  const JsonOrdered& rest = tagged->rest;
  // The index is the position in kTypes: {"type":"audio","audio_event":{"audio_base_64":"AQID"}}
  // gives 1, and rest is read as the Audio variant. Adding a name in the middle shifts the cases
  // after it; an index past the seven names becomes Other.
  switch (tagged->variant) {
    case 0: {
      static constexpr FieldSpec kFields[] = {{"conversation_id", false}};
      static constexpr RecordSpec kSpec{"struct variant ConvaiMessage::InitMeta", kFields};
      return read_one_member<ConvaiMessage::InitMeta>(rest, kSpec, [](auto& m, const JsonOrdered& x) {
        return assign(m.conversation_id, read_optional_string(x));
      });
    }
    case 1: {
      static constexpr FieldSpec kFields[] = {{"audio_event"}};
      static constexpr RecordSpec kSpec{"struct variant ConvaiMessage::Audio", kFields};
      return read_one_member<ConvaiMessage::Audio>(
          rest, kSpec, [](auto& m, const JsonOrdered& x) { return assign(m.audio_event, read_audio_event(x)); });
    }
    case 2: {
      static constexpr FieldSpec kFields[] = {{"user_transcription_event"}};
      static constexpr RecordSpec kSpec{"struct variant ConvaiMessage::UserTranscript", kFields};
      return read_one_member<ConvaiMessage::UserTranscript>(rest, kSpec, [](auto& m, const JsonOrdered& x) {
        return assign(m.user_transcription_event, read_transcript_event(x));
      });
    }
    case 3: {
      static constexpr FieldSpec kFields[] = {{"agent_response_event"}};
      static constexpr RecordSpec kSpec{"struct variant ConvaiMessage::AgentResponse", kFields};
      return read_one_member<ConvaiMessage::AgentResponse>(rest, kSpec, [](auto& m, const JsonOrdered& x) {
        return assign(m.agent_response_event, read_text_event(x));
      });
    }
    case 4: {
      static constexpr FieldSpec kFields[] = {{"agent_response_correction_event"}};
      static constexpr RecordSpec kSpec{"struct variant ConvaiMessage::AgentCorrection", kFields};
      return read_one_member<ConvaiMessage::AgentCorrection>(rest, kSpec, [](auto& m, const JsonOrdered& x) {
        return assign(m.agent_response_correction_event, read_text_event(x));
      });
    }
    case 5:
      // Nothing in rest is read, so extra members of an interruption cannot make it fail.
      return ConvaiMessage{ConvaiMessage::Interruption{}};
    case 6: {
      static constexpr FieldSpec kFields[] = {{"ping_event"}};
      static constexpr RecordSpec kSpec{"struct variant ConvaiMessage::Ping", kFields};
      return read_one_member<ConvaiMessage::Ping>(rest, kSpec, [](auto& m, const JsonOrdered& x) -> ReadResult<void> {
        // The payload is kept in whatever shape it has, since nothing here interprets it.
        m.ping_event = read_any(x);
        return {};
      });
    }
    default:
      return ConvaiMessage{ConvaiMessage::Other{}};
  }
}

}  // namespace

std::expected<ConvaiMessage, JsonError> decode_convai_message(std::string_view text) {
  auto read = [](const JsonOrdered& v) { return read_message(v); };
  return read_json_text<ConvaiMessage>(text, read);
}

// The JSON is put together by hand, which works because base64 output has no quote, backslash or
// control character to escape. Bytes 01 02 03 give {"user_audio_chunk":"AQID"}.
std::string convai_audio_message(std::span<const std::uint8_t> audio) {
  std::string out = R"({"user_audio_chunk":")";
  base64_encode_to(out, audio);
  out += "\"}";
  return out;
}

// The configured id wins, even over a different one in extra. An extra that is not an object, or
// an agent_id that is not a string, such as 42, counts as absent and raises no error here;
// open_convai then refuses to connect.
std::optional<std::string> convai_agent_id(const std::optional<std::string>& configured, const RealtimeOptions& options) {
  if (configured) return configured;
  if (!options.extra || !options.extra->is_object()) return std::nullopt;
  const auto it = options.extra->find("agent_id");
  if (it == options.extra->end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// ---- session ----------------------------------------------------------------------------------

namespace {

constexpr std::string_view kNoAgent =
    R"(Conversational AI requires an agent_id (set ELEVENLABS_AGENT_ID or pass extra={"agent_id": ...}))";
constexpr std::string_view kTextRefused = "convai expects audio input; use push_audio (or convai's user_message API)";

// The server's messages to realtime events; the audio sequence runs in delivery order.
RealtimeProtocol protocol(std::chrono::milliseconds write_limit) {
  RealtimeProtocol p;
  p.name = "convai";
  p.write_limit = write_limit;
  // The counter lives in the closure, so each protocol() call starts a new sequence at 0, and
  // mutable lets it change between messages.
  p.decode = [seq = std::uint64_t{0}](
                 const std::string& text) mutable -> std::expected<std::vector<RealtimeEvent>, std::string> {
    auto message = decode_convai_message(text);
    if (!message) return std::unexpected(message.error().text());
    std::vector<RealtimeEvent> out;
    if (auto* a = std::get_if<ConvaiMessage::Audio>(&message->value)) {
      out.push_back(audio_out_from_base64(a->audio_event.audio_base_64, seq));
    } else if (auto* t = std::get_if<ConvaiMessage::UserTranscript>(&message->value)) {
      out.push_back({RealtimeEvent::InboundTranscript{std::move(t->user_transcription_event.user_transcript), true}});
    } else if (auto* r = std::get_if<ConvaiMessage::AgentResponse>(&message->value)) {
      // A reply without text gives no event; an empty list is a normal result, not an error.
      if (auto& said = r->agent_response_event.agent_response) out.push_back({RealtimeEvent::OutboundText{std::move(*said), true}});
    } else if (auto* c = std::get_if<ConvaiMessage::AgentCorrection>(&message->value)) {
      // A correction goes out as OutboundText with the whole corrected text, the same event type
      // as the reply itself.
      if (auto& said = c->agent_response_correction_event.corrected_response)
        out.push_back({RealtimeEvent::OutboundText{std::move(*said), true}});
    } else if (std::holds_alternative<ConvaiMessage::Interruption>(message->value)) {
      out.push_back({RealtimeEvent::BargeIn{}});
    }
    // The rest (metadata, pings, unknown types) is not surfaced; pings are not answered.
    return out;
  };
  return p;
}

// The base class takes the socket; this class decides what each input call puts on it. Only
// push_audio sends anything: text is refused, and committing or interrupting puts no message on
// the wire.
class ConvaiSession final : public RealtimeWsSession {
 public:
  explicit ConvaiSession(RealtimeWs ws) : RealtimeWsSession(std::move(ws), elevenlabs_capabilities()) {}

  asio::awaitable<SttResult<void>> push_text(std::string) override {
    co_return std::unexpected(SttError::unsupported(std::string(kTextRefused)));
  }

  asio::awaitable<SttResult<void>> push_audio(SharedBytes audio) override {
    // A null or empty buffer is dropped here, so no message with an empty chunk goes out.
    // Otherwise the message is built before the awaitable is returned, and the buffer is not
    // needed during the send.
    if (!audio || audio->empty()) return nothing();
    return send(convai_audio_message(*audio));
  }

  asio::awaitable<SttResult<void>> commit_input() override { return nothing(); }
  asio::awaitable<SttResult<void>> interrupt() override { return nothing(); }
};

}  // namespace

// The agent id is checked first, so a call without one fails before it touches the key or the
// network. config is a reference held by a coroutine that starts only when awaited; it is last
// read just before the connection is made, so it must live until then.
asio::awaitable<SttResult<std::unique_ptr<RealtimeSession>>> open_convai(const ElevenLabsConfig& config,
                                                                        RealtimeOptions options, ConvaiLimits limits) {
  auto agent = convai_agent_id(config.agent_id, options);
  if (!agent) co_return std::unexpected(SttError::internal(std::string(kNoAgent)));
  std::string url = net::append_query(config.convai_url, {{"agent_id", *agent}});
  auto key = elevenlabs::resolve_key(config.api_key);
  if (!key) co_return std::unexpected(std::move(key.error()));
  net::Headers headers{{"xi-api-key", std::move(*key)}};
  // Moving a short string can leave its characters in the source object, so the moved-from key is
  // wiped too.
  net::wipe_string(*key);
  auto connecting = net::connect_ws(std::move(url), headers, limits.ws);
  auto ws = co_await std::move(connecting);
  // The headers must keep the key until the connection attempt is over; wiping before the error
  // check makes it happen on failure as well.
  net::wipe_string(headers.front().second);
  if (!ws) co_return std::unexpected(SttError::transport(std::move(ws.error().text)));
  // The session is started on the executor of the coroutine that awaits this one.
  const asio::any_io_executor here = co_await asio::this_coro::executor;
  auto session = RealtimeWs::start(here, std::move(*ws), protocol(limits.write_limit));
  co_return std::make_unique<ConvaiSession>(std::move(session));
}

}  // namespace nuvro::tts

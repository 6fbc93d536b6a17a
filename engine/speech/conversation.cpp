/*
 * Keeps the transcript of a conversation as a list of final turns plus at most one pending
 * partial, and stores whole conversations in memory by id. A final segment, or an explicit commit
 * of the pending partial, appends a turn, clears the partial and may lengthen the recorded audio
 * time. The finished list can then be written as JSON or reshaped into one input message with its
 * history. The store hands copies in and out under a reader/writer lock, so callers never share a
 * conversation object with it.
 */
#include "engine/speech/conversation.hpp"

#include <algorithm>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>

#include "engine/base/record_writer.hpp"
#include "engine/speech/record_fields.hpp"

namespace nuvro::speech {

// Returns from the enclosing function on the first failed write, so a half-built object never
// reaches the caller.
#define NUVRO_CONV_TRY(expr)                            \
  do {                                                  \
    if (auto _r = (expr); !_r) return fail(_r.error()); \
  } while (0)

std::string SttHarnessError::display() const {
  switch (kind_) {
    // An Stt error without an attached engine error still prints its prefix.
    case Kind::Stt: return "stt error: " + (engine_ ? engine_->display() : std::string());
    case Kind::Audio: return "audio error: " + text_;
    case Kind::Config: return "configuration error: " + text_;
    case Kind::Serialization: return "serialization error: " + text_;
    case Kind::Persistence: return "persistence error: " + text_;
    case Kind::Internal: return "internal error: " + text_;
  }
  return text_;
}

std::string_view TurnSpeaker::kind_name() const {
  // Indexed by the active alternative of value, so the names must stay in that variant's order.
  static constexpr std::string_view kNames[] = {"diarized", "role", "unknown"};
  return kNames[value.index()];
}

std::string_view turn_state_name(TurnState s) { return s == TurnState::Final ? "final" : "partial"; }

Result<Json> SttTurn::to_json() const {
  Json o = record_begin();
  NUVRO_CONV_TRY(json_field_opt_f32(o, "confidence", confidence));
  NUVRO_CONV_TRY(json_field_u32(o, "end_ms", end_ms));
  NUVRO_CONV_TRY(json_field_u64(o, "index", index));
  // The nested speaker object has a tag for a diarized speaker, a role for a known role, and
  // otherwise just its kind.
  Json who = record_begin();
  NUVRO_CONV_TRY(json_field_str(who, "kind", speaker.kind_name()));
  if (const Speaker* s = speaker.speaker()) {
    NUVRO_CONV_TRY(json_field_speaker_ref(who, "tag", *s));
  } else if (const auto* r = std::get_if<MessageRole>(&speaker.value)) {
    NUVRO_CONV_TRY(json_field_str(who, "role", prompt::role_name(*r)));
  }
  NUVRO_CONV_TRY(json_field_value(o, "speaker", std::move(who)));
  NUVRO_CONV_TRY(json_field_u32(o, "start_ms", start_ms));
  NUVRO_CONV_TRY(json_field_str(o, "state", turn_state_name(state)));
  NUVRO_CONV_TRY(json_field_str(o, "text", text));
  NUVRO_CONV_TRY(json_field_scored_words(o, words));
  return o;
}

// Taking the maximum keeps the total from shrinking when ends arrive out of order: after 2500 ms
// the total is 2.5 s, and a later end of 1000 ms leaves it there.
void SttConversation::extend_audio(std::uint32_t end_ms) {
  total_audio_secs = std::max(total_audio_secs, static_cast<float>(end_ms) / 1000.0f);
}

namespace {

// Falls back to the conversation's last_speaker for text that carries no speaker of its own.
// Neither commit method updates last_speaker; whoever learns of a speaker change has to set it.
TurnSpeaker announced(const std::optional<Speaker>& last) {
  return last ? TurnSpeaker::diarized(*last) : TurnSpeaker{};
}

}  // namespace

SttTurn SttConversation::commit_segment(Segment segment) {
  extend_audio(segment.end_ms);
  SttTurn t;
  t.text = std::move(segment.text);
  t.words = std::move(segment.words);
  t.confidence = segment.confidence;
  t.start_ms = segment.start_ms;
  t.end_ms = segment.end_ms;
  // Read before the push, so the index equals the turn's position in the list, starting at 0.
  t.index = turns.size();
  t.state = TurnState::Final;
  t.speaker = segment.speaker ? TurnSpeaker::diarized(std::move(*segment.speaker)) : announced(last_speaker);
  // The final segment supersedes the partial; left in place, a later commit_pending would add it
  // as a further turn.
  pending.reset();
  turns.push_back(t);
  return t;
}

// Promotes the partial to a final turn, and does nothing when there is none, so a repeated call
// adds no duplicate. The audio time reaches to at_ms if that is later, but the turn keeps its own
// end: a partial ending at 1800 committed at 2400 gives 2.4 s of audio and a turn ending at 1800.
std::optional<SttTurn> SttConversation::commit_pending(std::uint32_t at_ms) {
  if (!pending) return std::nullopt;
  PendingPartial p = std::move(*pending);
  pending.reset();
  extend_audio(std::max(p.end_ms, at_ms));
  SttTurn t;
  t.text = std::move(p.text);
  t.words = std::move(p.words);
  t.start_ms = p.start_ms;
  t.end_ms = p.end_ms;
  t.index = turns.size();
  t.state = TurnState::Final;
  t.speaker = announced(last_speaker);
  turns.push_back(t);
  return t;
}

std::vector<std::uint8_t> SttConversation::speaker_ids() const {
  std::vector<std::uint8_t> ids;
  for (const SttTurn& t : turns)
    if (const Speaker* s = t.speaker.speaker()) ids.push_back(s->id);
  // std::unique removes just adjacent repeats, so the sort must come first: 2, 0, 2 becomes 0, 2.
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  return ids;
}

// A stored label wins, even an empty one; otherwise id 3 becomes "speaker_3".
std::string SttConversation::effective_label(std::uint8_t id) const {
  if (auto it = speaker_labels.find(id); it != speaker_labels.end()) return it->second;
  return "speaker_" + std::to_string(id);
}

// The newest turn becomes the content and the earlier ones the history, oldest first. With three
// turns, the history holds the first two.
std::optional<TurnInput> SttConversation::to_turn_input(const std::map<std::uint8_t, MessageRole>& roles,
                                                        MessageRole default_role) const {
  if (turns.empty()) return std::nullopt;
  TurnInput in;
  in.content = turns.back().text;
  // The empty check above keeps this subtraction from wrapping around.
  in.history.reserve(turns.size() - 1);
  for (std::size_t i = 0; i + 1 < turns.size(); ++i) {
    const SttTurn& t = turns[i];
    // A role set on the turn itself wins over the roles map, which is consulted by speaker id.
    // Unmapped and unknown speakers keep the default.
    MessageRole role = default_role;
    if (const auto* r = std::get_if<MessageRole>(&t.speaker.value)) {
      role = *r;
    } else if (const Speaker* s = t.speaker.speaker()) {
      if (auto it = roles.find(s->id); it != roles.end()) role = it->second;
    }
    in.history.emplace_back(t.text, role);
  }
  return in;
}

Result<Json> SttConversation::to_json() const {
  Json o = record_begin();
  NUVRO_CONV_TRY(json_field_str(o, "id", id));
  NUVRO_CONV_TRY(json_field_opt_string(o, "language", language));
  Json list = Json::array();
  for (const SttTurn& t : turns) {
    auto one = t.to_json();
    if (!one) return fail(one.error());
    list.push_back(std::move(*one));
  }
  NUVRO_CONV_TRY(json_field_value(o, "turns", std::move(list)));
  if (backend) {
    NUVRO_CONV_TRY(json_field_stt_backend(o, *backend));
  } else {
    // The key is present with null rather than left out, so the object's shape does not depend on
    // the backend being known.
    NUVRO_CONV_TRY(json_field_value(o, "backend", Json(nullptr)));
  }
  NUVRO_CONV_TRY(json_field_opt_string(o, "model_id", model_id));
  NUVRO_CONV_TRY(json_field_f32(o, "total_audio_secs", total_audio_secs));
  NUVRO_CONV_TRY(json_field_speaker_labels(o, speaker_labels));
  return o;
}

#undef NUVRO_CONV_TRY

// Held through a shared_ptr, whose pointee is not const in const methods; that is what lets the
// const save change the map.
struct InMemoryConversationStore::State {
  mutable std::shared_mutex m;
  std::unordered_map<std::string, SttConversation> map;
};

InMemoryConversationStore::InMemoryConversationStore() : state_(std::make_shared<State>()) {}

boost::asio::awaitable<HarnessResult<void>> InMemoryConversationStore::save(const SttConversation& conversation) const {
  std::string id = conversation.id;
  // Copied before the lock is taken, so a long transcript does not hold up other users of the
  // store. Saving an existing id replaces the stored conversation.
  SttConversation copy = conversation;
  {
    std::unique_lock lk(state_->m);
    state_->map.insert_or_assign(std::move(id), std::move(copy));
  }
  co_return HarnessResult<void>{};
}

boost::asio::awaitable<HarnessResult<std::optional<SttConversation>>> InMemoryConversationStore::load(
    std::string id) const {
  // An unknown id gives an empty optional, not an error. The copy is made under the shared lock,
  // so loads can run side by side while a save waits.
  std::optional<SttConversation> out;
  {
    std::shared_lock lk(state_->m);
    if (auto it = state_->map.find(id); it != state_->map.end()) out = it->second;
  }
  co_return out;
}

std::size_t InMemoryConversationStore::size() const {
  std::shared_lock lk(state_->m);
  return state_->map.size();
}

}  // namespace nuvro::speech

// The stock loop strategy: each step takes every forwarded item there is into one batch and
// turns it into committed turns, speaker changes and harness events.
#include <algorithm>
#include <cstdint>

#include "engine/speech/harness.hpp"

namespace nuvro::speech {

namespace asio = boost::asio;

std::uint32_t captured_duration_ms(std::size_t samples, std::uint32_t rate) {
  const float r = static_cast<float>(std::max<std::uint32_t>(rate, 1));
  const float ms = static_cast<float>(samples) / r * 1000.0f;
  if (!(ms > 0.0f)) return 0;
  // The bound is 2^32, which a float holds exactly; casting a value that large to u32 would be
  // undefined.
  if (ms >= 4294967296.0f) return UINT32_MAX;
  return static_cast<std::uint32_t>(ms);
}

// For a segment from 1000 to 2000, a span 0-1200 overlaps by 200 and a span 1200-2500 by 800, so
// the second one names the speaker.
std::optional<Speaker> layered_speaker(const std::vector<DiarizationSpan>& spans, std::uint32_t start_ms,
                                       std::uint32_t end_ms, std::uint32_t duration_ms) {
  if (spans.empty()) return std::nullopt;
  std::int64_t lo = start_ms, hi = end_ms;
  // A segment without a usable time range is matched against the whole audio, at least 1 ms of it,
  // so the longest span inside that audio wins.
  if (end_ms <= start_ms) {
    lo = 0;
    hi = std::max<std::int64_t>(duration_ms, 1);
  }
  const DiarizationSpan* best = nullptr;
  std::int64_t best_overlap = 0;
  for (const DiarizationSpan& s : spans) {
    // Signed: a span ending before the window would wrap in u32.
    const std::int64_t overlap =
        std::min<std::int64_t>(s.end_ms, hi) - std::max<std::int64_t>(s.start_ms, lo);
    // Strictly greater, so equal overlaps keep the earlier span and a span that only touches the
    // window never counts.
    if (overlap > best_overlap) {
      best_overlap = overlap;
      best = &s;
    }
  }
  if (!best) best = &spans.front();
  return Speaker{best->speaker_id, "speaker_" + std::to_string(best->speaker_id)};
}

namespace {

// Both parameters live in this coroutine's frame, so the handle and the samples last until the
// awaited diarize is over.
asio::awaitable<SttResult<std::vector<DiarizationSpan>>> diarize_with(DiarizerHandle d, PcmBuffer pcm) {
  auto op = d->diarize(pcm);
  co_return co_await std::move(op);
}

// The speaker of a final segment under a layered policy, over the audio captured since the
// previous final.
asio::awaitable<HarnessResult<void>> assign_layered(DiarizationContext& dc, Segment& segment) {
  // Empties the capture channel without waiting. Blocks still on their way are left for the next
  // final.
  if (dc.captured) {
    for (;;) {
      auto block = dc.captured->try_recv();
      if (!block) break;
      dc.buffer.insert(dc.buffer.end(), block->samples.begin(), block->samples.end());
      if (block->sample_rate != 0) dc.sample_rate = block->sample_rate;
    }
  }
  PcmBuffer pcm;
  // Leaves the buffer empty before anything can fail, so the next final starts with new audio even
  // if there is no diarizer or it reports an error.
  pcm.samples = std::exchange(dc.buffer, {});
  pcm.sample_rate = std::max<std::uint32_t>(dc.sample_rate, 1);
  pcm.channels = 1;
  const std::uint32_t duration_ms = captured_duration_ms(pcm.samples.size(), pcm.sample_rate);
  if (!dc.policy.diarizer) co_return HarnessResult<void>{};
  auto op = diarize_with(dc.policy.diarizer, std::move(pcm));
  auto spans = co_await std::move(op);
  if (!spans) co_return harness_fail(SttHarnessError::stt(std::move(spans.error())));
  // Without spans the segment keeps whatever speaker the backend gave it.
  if (auto who = layered_speaker(*spans, segment.start_ms, segment.end_ms, duration_ms)) segment.speaker = std::move(*who);
  co_return HarnessResult<void>{};
}

void send(rt::broadcast::Sender<SttHarnessEvent>& events, SttHarnessEvent e) {
  // Nobody listening: the event is dropped.
  (void)events.send(std::move(e));
}

}  // namespace

// Waits for one item, then gathers what else is queued, so a batch is never empty. Events are
// applied in arrival order, because later ones build on the conversation state that earlier ones
// leave.
asio::awaitable<HarnessResult<SttStepOutcome>> StreamEventLoop::step(StepContext& ctx) {
  auto first = ctx.actor.items.recv();
  std::optional<ForwardedItem> item = co_await std::move(first);
  if (!item) co_return SttStepOutcome{SttStepOutcome::Kind::Done, "stream_closed"};
  std::vector<StreamEvent> batch;
  for (;;) {
    // An error item fails the step before the batch is applied, so the events gathered ahead of it
    // reach neither the conversation nor the subscribers.
    if (!*item) co_return harness_fail(SttHarnessError::stt(std::move(item->error())));
    batch.push_back(std::move(**item));
    auto more = ctx.actor.items.try_recv();
    if (!more) break;
    item = std::move(*more);
  }
  SttConversation& conv = ctx.state.conversation;
  std::uint64_t committed = 0;
  for (StreamEvent& e : batch) {
    if (auto* p = std::get_if<StreamEvent::Partial>(&e.value)) {
      conv.extend_audio(p->end_ms);
      // Copies the text, since Live mode moves it into the event just below. The pending partial
      // is kept in both modes because an utterance end may have to commit it.
      conv.pending = PendingPartial{p->text, p->words, p->start_ms, p->end_ms};
      if (mode_ == SttVoiceMode::Live)
        send(ctx.events, {SttHarnessEvent::Partial{std::move(p->text), p->start_ms, p->end_ms}});
    } else if (auto* f = std::get_if<StreamEvent::Final>(&e.value)) {
      Segment seg = std::move(f->segment);
      switch (ctx.diarization.policy.kind) {
        // Drops a speaker the backend may have set, so that Off yields no labels from finals.
        case DiarizationPolicy::Kind::Off: seg.speaker.reset(); break;
        case DiarizationPolicy::Kind::Backend: break;
        case DiarizationPolicy::Kind::Layered: {
          // Must finish before commit_segment, which takes the segment with its speaker. The
          // diarizer is awaited here, so later events of the batch wait for it.
          auto assign = assign_layered(ctx.diarization, seg);
          auto ok = co_await std::move(assign);
          if (!ok) co_return harness_fail(std::move(ok.error()));
          break;
        }
      }
      SttTurn turn = conv.commit_segment(std::move(seg));
      ++committed;
      send(ctx.events, {SttHarnessEvent::UtteranceCommitted{std::move(turn)}});
    } else if (auto* t = std::get_if<StreamEvent::SpeakerTurn>(&e.value)) {
      conv.last_speaker = t->speaker;
      send(ctx.events, {SttHarnessEvent::SpeakerChanged{std::move(t->speaker), t->at_ms}});
    } else if (auto* u = std::get_if<StreamEvent::UtteranceEnd>(&e.value)) {
      // Only a returned turn is counted and announced, and it goes out ahead of the utterance end
      // that caused it.
      if (auto turn = conv.commit_pending(u->at_ms)) {
        ++committed;
        send(ctx.events, {SttHarnessEvent::UtteranceCommitted{std::move(*turn)}});
      }
      send(ctx.events, {SttHarnessEvent::UtteranceEnd{u->at_ms}});
    } else {
      send(ctx.events, {SttHarnessEvent::Metadata{std::move(std::get<StreamEvent::Metadata>(e.value).value)}});
    }
  }
  // Two finals and three partials in one batch give "committed:2". A batch that commits nothing is
  // labelled "partials", even if it held only metadata or speaker changes.
  if (committed > 0) co_return SttStepOutcome{SttStepOutcome::Kind::Continue, "committed:" + std::to_string(committed)};
  co_return SttStepOutcome{SttStepOutcome::Kind::Continue, "partials"};
}

}  // namespace nuvro::speech

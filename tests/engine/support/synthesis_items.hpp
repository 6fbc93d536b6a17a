#pragma once
// Reading streamed synthesis to the end, for the engine tests.
#include <cstddef>
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/tts/engine.hpp"

namespace nuvro::test_support {

// Every item, or the opening's error when it fails.
inline boost::asio::awaitable<tts::SttResult<std::vector<tts::ChunkItem>>> synthesis_items(
    const tts::TextToSpeech* e, tts::SynthesisRequest r) {
  auto opening = e->synthesize_stream(std::move(r));
  auto s = co_await std::move(opening);
  if (!s) co_return speech::stt_fail(s.error());
  auto events = (*s)->events();
  std::vector<tts::ChunkItem> items;
  for (;;) {
    auto reading = events->next();
    auto item = co_await std::move(reading);
    if (!item) break;
    items.push_back(std::move(*item));
  }
  co_return items;
}

// Takes the stream's events once and counts the items until the end.
inline boost::asio::awaitable<std::size_t> count_events(tts::SynthesisStream& s) {
  auto events = s.events();
  std::size_t n = 0;
  for (;;) {
    auto reading = events->next();
    auto item = co_await std::move(reading);
    if (!item) break;
    ++n;
  }
  co_return n;
}

}  // namespace nuvro::test_support

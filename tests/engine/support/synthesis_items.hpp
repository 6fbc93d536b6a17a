#pragma once
// Every item of a streamed synthesis, read to the end (the opening's error when it fails).
#include <memory>
#include <utility>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/tts/engine.hpp"

namespace nuvro::test_support {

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

}  // namespace nuvro::test_support

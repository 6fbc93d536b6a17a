#pragma once
// The Deepgram engine's live half: the listen WebSocket. Audio goes out as one binary frame per
// push; {"type":"CloseStream"} asks the service to finish; its Results, UtteranceEnd and
// Metadata messages become partial, final, speaker-turn, utterance-end and metadata events.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/speech/remote/deepgram.hpp"
#include "engine/speech/remote/ws_stream_session.hpp"

namespace nuvro::speech::deepgram {

// The listen URL's query for a live session (never tier, punctuate, profanity_filter or
// utterances), encoding and sample_rate by the format.
net::QueryPairs listen_stream_query(const DeepgramConfig& config, const StreamOptions& options);
// One Results message's events: speaker turns, then its partial or final.
std::vector<StreamEvent> results_to_events(ResultsMessage message);
std::vector<StreamEvent> ws_message_events(WsMessage message);
remote::WsCodec listen_codec();

boost::asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_deepgram_stream(DeepgramConfig config,
                                                                                          StreamOptions options);

}  // namespace nuvro::speech::deepgram

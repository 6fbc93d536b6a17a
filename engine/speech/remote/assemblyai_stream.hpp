#pragma once
// The AssemblyAI engine's live half: the version-3 streaming WebSocket. Audio goes out as one
// binary frame per push; {"type":"Terminate"} asks the service to finish; its Begin, Turn and
// Termination messages become metadata, partial, final and utterance-end events.
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/speech/remote/assemblyai.hpp"
#include "engine/speech/remote/ws_stream_session.hpp"

namespace nuvro::speech::assemblyai {

// The configured streaming URL with sample_rate, encoding, format_turns and language_code.
std::string streaming_url(const AssemblyAiConfig& config, const StreamOptions& options);
// The events of one message, in order (Termination and unknown kinds give none).
std::vector<StreamEvent> streaming_events(StreamingMessage message);
remote::WsCodec streaming_codec();

boost::asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_assemblyai_stream(AssemblyAiConfig config,
                                                                                            StreamOptions options);

}  // namespace nuvro::speech::assemblyai

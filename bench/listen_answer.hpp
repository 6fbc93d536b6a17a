#pragma once
// The listen service's Results message the benchmark servers answer each audio frame with.
#include <string_view>

namespace nuvro::bench {

inline constexpr std::string_view kListenAnswer =
    R"({"type":"Results","channel_index":[0,1],"duration":0.1,"start":0.0,"is_final":false,)"
    R"("speech_final":false,"channel":{"alternatives":[{"transcript":"hello there","confidence":0.98,)"
    R"("words":[{"word":"hello","start":0.0,"end":0.05,"confidence":0.99,"punctuated_word":"Hello"},)"
    R"({"word":"there","start":0.05,"end":0.1,"confidence":0.97,"punctuated_word":"there"}]}]},)"
    R"("metadata":{"request_id":"bench","model_info":{"name":"general","version":"bench"}}})";

}  // namespace nuvro::bench

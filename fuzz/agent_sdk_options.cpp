// The agent-SDK run and session requests: options that read, written as a backend receives them,
// read again as the same options.
#include <string>

#include "engine/agent_sdk/options.hpp"
#include "engine/base/json.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(agent_sdk_options) {
  const auto value = json_parse(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto session = agent_sdk::read_session_request(*value);
  const auto query = agent_sdk::read_query_request(*value);
  if (query) {
    check(session.has_value(), "a run request's options also read as a session's");
    check(query->options == session->options, "and read alike");
  }
  if (!session) return 0;
  const auto written = agent_sdk::serialize_session_spec(session->options);
  check(written.has_value(), "options read from JSON hold UTF-8 paths only");
  const auto again = agent_sdk::read_session_request(*written);
  check(again.has_value(), "written options read again");
  check(again->options == session->options, "as the same options");
  check(!again->initial_prompt.has_value(), "the writer adds no prompt");
  return 0;
}

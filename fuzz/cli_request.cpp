// Coding-tool requests: whatever JSON reads as a request reads the same again from its own
// compact text, keeps the given workdir, and every refusal has a message.
#include "engine/base/json.hpp"
#include "engine/coding_cli/request.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

NUVRO_FUZZ_TARGET(cli_request) {
  auto doc = json_parse(fuzz::as_text(data, size));
  if (!doc) return 0;
  auto req = coding_cli::CliRequest::deserialize(*doc);
  if (!req) {
    check(!req.error().message.empty(), "a refusal says why");
    return 0;
  }
  auto again = json_parse(json_dump(*doc));
  check(again.has_value(), "the compact text parses");
  auto req2 = coding_cli::CliRequest::deserialize(*again);
  check(req2 && *req2 == *req, "reading is a function of the value");
  if (doc->is_object()) check(req->workdir == doc->at("workdir").get<std::string>(), "the workdir is kept");
  return 0;
}

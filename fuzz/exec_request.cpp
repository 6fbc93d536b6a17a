// The exec request reader: whatever it reads, written back as an object and as a list, reads
// again as the same request.
#include <string>

#include "engine/base/json.hpp"
#include "engine/sandbox/records.hpp"
#include "fuzz/fuzz.hpp"

using namespace nuvro;
using nuvro::fuzz::check;

namespace {

// Turns input JSON into a request, rebuilds JSON from that request in two shapes, and feeds both
// back to the reader to compare with the first result. as_list takes its values from as_object, so
// the two shapes cannot differ in how a field is encoded.
Json as_object(const sandbox::ExecRequest& r) {
  Json o = Json::object();
  o["language"] = std::string(sandbox::language_wire_name(r.language));
  o["code"] = r.code;
  o["dependencies"] = r.dependencies;
  // An absent optional becomes null instead of being left out, so as_list finds a value for its
  // slot: without stdin, env still stands fifth.
  o["stdin"] = r.stdin_text ? Json(*r.stdin_text) : Json(nullptr);
  o["env"] = r.env;
  o["timeout_secs"] = r.timeout_secs ? Json(*r.timeout_secs) : Json(nullptr);
  return o;
}

Json as_list(const sandbox::ExecRequest& r) {
  const Json o = as_object(r);
  return Json::array({o["language"], o["code"], o["dependencies"], o["stdin"], o["env"], o["timeout_secs"]});
}

}  // namespace

NUVRO_FUZZ_TARGET(exec_request) {
  const auto value = json_parse(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto req = sandbox::read_exec_request(*value);
  if (!req) {
    check(!req.error().message.empty(), "a refusal says why");
    return 0;
  }
  check(int(req->language) < 4, "the language is one of the four");
  for (const Json& form : {as_object(*req), as_list(*req)}) {
    const auto again = sandbox::read_exec_request(form);
    check(again.has_value(), "a written request reads again");
    check(*again == *req, "and reads as the same request");
  }
  return 0;
}

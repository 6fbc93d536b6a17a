/*
 * Picks a service's base URL and vets it before it is handed out. endpoint_url takes the
 * environment variable or else the constant, and passes either one through check_endpoint with the
 * variable's name as the label, so an error names the setting to change.
 */
#include "engine/net/endpoint.hpp"

#include <cstdlib>

#include "engine/net/url.hpp"

namespace nuvro::net {

std::string_view endpoint_variable(Service s) {
  switch (s) {
    case Service::AssemblyAi: return "NUVRO_AGENTS_ASSEMBLYAI_BASE_URL";
    case Service::AssemblyAiStreaming: return "NUVRO_AGENTS_ASSEMBLYAI_STREAMING_BASE_URL";
    case Service::Deepgram: return "NUVRO_AGENTS_DEEPGRAM_BASE_URL";
    case Service::DeepgramListen: return "NUVRO_AGENTS_DEEPGRAM_LISTEN_BASE_URL";
    case Service::OpenAi: return "NUVRO_AGENTS_OPENAI_BASE_URL";
  }
  return {};
}

std::string_view endpoint_default(Service s) {
  switch (s) {
    case Service::AssemblyAi: return "https://api.assemblyai.com/v2/";
    case Service::AssemblyAiStreaming: return "wss://streaming.assemblyai.com/v3/ws";
    case Service::Deepgram: return "https://api.deepgram.com/v1/";
    case Service::DeepgramListen: return "wss://api.deepgram.com/v1/listen";
    case Service::OpenAi: return "https://api.openai.com/v1/";
  }
  return {};
}

NetResult<void> check_endpoint(std::string_view label, std::string_view url) {
  const std::string prefix = std::string(label) + ": ";
  auto u = parse_url(url);
  if (!u) return transport_fail(prefix + u.error().text);
  // Encrypted schemes leave here, before the host is looked at.
  if (u->scheme == "https" || u->scheme == "wss") return {};
  if (u->scheme != "http" && u->scheme != "ws") return transport_fail(prefix + "URL scheme not supported");
  // Judges the host as written in the URL; nothing is resolved here.
  if (!is_loopback_host(u->host)) {
    return transport_fail(prefix + "plain " + u->scheme + " is allowed only to a loopback host");
  }
  return {};
}

NetResult<std::string> endpoint_url(Service s) {
  const std::string var(endpoint_variable(s));
  const char* set = std::getenv(var.c_str());
  // A variable set to the empty string counts as set: the constant does not step in, and the empty
  // text goes to the check.
  std::string url = set != nullptr ? std::string(set) : std::string(endpoint_default(s));
  if (auto ok = check_endpoint(var, url); !ok) return net_fail(ok.error());
  return url;
}

}  // namespace nuvro::net

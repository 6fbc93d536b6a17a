/*
 * Pins down how text from settings and callers becomes parts of a request: URLs are joined, split
 * and given queries, endpoints are held to the rule on plain schemes, and header fields and
 * multipart names are checked or escaped. The table tests stream the failing input into the
 * message, so a broken row can be told from its neighbours. Results carry either a value or an
 * error, and the loops assert which one before they read it. The endpoint variable test changes
 * the process environment and unsets its variable again at the end.
 */
#include <gtest/gtest.h>

#include "engine/net/endpoint.hpp"
#include "engine/net/headers.hpp"
#include "engine/net/multipart.hpp"
#include "engine/net/url.hpp"

using namespace nuvro::net;

TEST(Url, JoinsReferencesAsRfc3986Does) {
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  };
  // For "../d" against /a/b/c, the last segment goes first, leaving /a/b/; ".." then climbs to
  // /a/, which gives /a/d. A reference with only a query keeps the whole base path, and an
  // absolute one replaces the base altogether.
  const Case cases[] = {
      {"https://api.example.com/v1/", "audio/transcriptions", "https://api.example.com/v1/audio/transcriptions"},
      // A base without a final "/" loses its last segment.
      {"https://api.example.com/v1", "audio/speech", "https://api.example.com/audio/speech"},
      {"https://h/a/b/c", "../d", "https://h/a/d"},
      {"https://h/a/b/", "/root", "https://h/root"},
      {"https://h/a/b/", "?q=1", "https://h/a/b/?q=1"},
      {"https://h/a/b/", "https://other/x", "https://other/x"},
      {"http://127.0.0.1:8080/v2/", "upload", "http://127.0.0.1:8080/v2/upload"},
  };
  for (const auto& c : cases) {
    auto r = join_url(c.base, c.ref);
    ASSERT_TRUE(r.has_value()) << c.base << " + " << c.ref;
    EXPECT_EQ(*r, c.want) << c.base << " + " << c.ref;
  }
  auto bad = join_url("not a url", "x");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().text.empty());
  // The message must not repeat the rejected input.
  EXPECT_EQ(bad.error().text.find("not a url"), std::string::npos);
}

TEST(Url, FormEncodesQueryPairs) {
  // "&" and "=" inside a key or value are escaped, or they would split the pair. A space becomes
  // "+", "~" is escaped although "*-._" are not, and é goes out as its two UTF-8 bytes.
  EXPECT_EQ(form_encode({{"a b", "c&d=e"}, {"k", "*-._~é/"}}), "a+b=c%26d%3De&k=*-._%7E%C3%A9%2F");
  EXPECT_EQ(append_query("https://h/p", {{"model", "nova 3"}}), "https://h/p?model=nova+3");
  // The joining character depends on the URL: "?" when it has no query, "&" after an existing one,
  // and nothing when it already ends in "?". An empty list of pairs leaves the URL as it was.
  EXPECT_EQ(append_query("https://h/p?x=1", {{"y", "2"}}), "https://h/p?x=1&y=2");
  EXPECT_EQ(append_query("https://h/p?", {{"y", "2"}}), "https://h/p?y=2");
  EXPECT_EQ(append_query("https://h/p?x=1", {}), "https://h/p?x=1");
}

TEST(Url, TakesAbsoluteUrlsApart) {
  auto u = parse_url("https://user:pw@[::1]:8443/a/b?c=d#f");
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->scheme, "https");
  // The host loses its brackets while the authority keeps them. User info is in neither, and the
  // fragment is dropped from the target.
  EXPECT_EQ(u->host, "::1");
  EXPECT_TRUE(u->host_is_ip);
  EXPECT_EQ(u->port, 8443);
  EXPECT_EQ(u->target, "/a/b?c=d");
  EXPECT_EQ(u->authority, "[::1]:8443");
  // The scheme is lowercased and supplies port 80, but the authority keeps the host's spelling and
  // gains no port. An empty path becomes "/".
  auto d = parse_url("HTTP://Example.com");
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->scheme, "http");
  EXPECT_EQ(d->port, 80);
  EXPECT_EQ(d->target, "/");
  EXPECT_EQ(d->authority, "Example.com");
  EXPECT_FALSE(parse_url("relative/path").has_value());
  EXPECT_FALSE(parse_url("https:///nohost").has_value());
}

TEST(Url, RefusesAHostThatIsNotTheWholeAuthority) {
  // Boost.URL ends an IPv4 host at its fourth number and reads the rest as path: each of these
  // would reach the dotted quad (and pass the loopback rule) instead of the named host.
  for (const char* url : {"http://127.0.0.1.example.invalid/v1/", "https://10.1.2.3.api.example.invalid/v1/",
                          "ws://127.0.0.1.example.invalid/listen", "wss://10.1.2.3.example.invalid:443/x",
                          "http://127.0.0.1.example.invalid", "http://user@127.0.0.1.evil.invalid/",
                          "http://127.0.0.1:80.evil.invalid/", "http://127.0.0.1-x.invalid/?q=1",
                          "https://[::1]x.invalid/"}) {
    auto r = parse_url(url);
    EXPECT_FALSE(r.has_value()) << url << " -> " << (r ? r->host : "");
    EXPECT_FALSE(check_endpoint("NUVRO_AGENTS_OPENAI_BASE_URL", url).has_value()) << url;
  }
  // Hosts that only look alike stay as they were.
  struct Case {
    const char* url;
    const char* host;
    const char* authority;
  };
  // A dotted quad in the middle of a name, as in api10.1.2.3.example.com, does not make the host
  // an IP address. User info and a query directly after the host must not leak into the authority.
  const Case good[] = {
      {"http://127.0.0.1/v1/", "127.0.0.1", "127.0.0.1"},
      {"http://127.0.0.1:8080/v1/", "127.0.0.1", "127.0.0.1:8080"},
      {"https://u:p@api10.1.2.3.example.com:8443/a", "api10.1.2.3.example.com", "api10.1.2.3.example.com:8443"},
      {"https://api.example.com?x=1", "api.example.com", "api.example.com"},
      {"wss://[::1]:9/x#f", "::1", "[::1]:9"},
      {"http://localhost:9", "localhost", "localhost:9"},
  };
  for (const auto& c : good) {
    auto r = parse_url(c.url);
    ASSERT_TRUE(r.has_value()) << c.url << ": " << r.error().text;
    EXPECT_EQ(r->host, c.host);
    EXPECT_EQ(r->authority, c.authority);
  }
}

TEST(Url, LoopbackHosts) {
  for (const char* h : {"127.0.0.1", "127.255.0.9", "::1", "[::1]", "localhost", "LocalHost", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_host(h)) << h;
  }
  for (const char* h : {"128.0.0.1", "10.0.0.1", "example.com", "localhost.example.com", "::2", "", "0.0.0.0"}) {
    EXPECT_FALSE(is_loopback_host(h)) << h;
  }
}

TEST(Endpoint, PlainSchemesOnlyToLoopback) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: accepted
  };
  // Encrypted schemes may go to any host here, plain ones to loopback only. The ftp row shows that
  // a loopback host does not excuse an unsupported scheme.
  const Case cases[] = {
      {"https://api.example.com/v1/", nullptr},
      {"wss://api.example.com/listen", nullptr},
      {"http://127.0.0.1:9/v1/", nullptr},
      {"ws://localhost:9/listen", nullptr},
      {"http://[::1]:9/", nullptr},
      {"http://api.example.com/v1/", "NUVRO_AGENTS_DEEPGRAM_BASE_URL: plain http is allowed only to a loopback host"},
      {"ws://10.1.2.3/", "NUVRO_AGENTS_DEEPGRAM_BASE_URL: plain ws is allowed only to a loopback host"},
      {"ftp://127.0.0.1/", "NUVRO_AGENTS_DEEPGRAM_BASE_URL: URL scheme not supported"},
  };
  for (const auto& c : cases) {
    auto r = check_endpoint("NUVRO_AGENTS_DEEPGRAM_BASE_URL", c.url);
    if (c.error == nullptr) {
      EXPECT_TRUE(r.has_value()) << c.url;
    } else {
      ASSERT_FALSE(r.has_value()) << c.url;
      EXPECT_EQ(r.error(), NetError::transport(c.error));
    }
  }
}

TEST(Endpoint, VariableReplacesTheConstantWhenSet) {
  ::unsetenv("NUVRO_AGENTS_OPENAI_BASE_URL");
  // The variable is cleared first, since one inherited from the shell would hide the default.
  EXPECT_EQ(endpoint_url(Service::OpenAi).value(), endpoint_default(Service::OpenAi));
  ::setenv("NUVRO_AGENTS_OPENAI_BASE_URL", "http://127.0.0.1:1234/v1/", 1);
  // The value changes between calls in one process, so endpoint_url may not cache its first
  // answer.
  EXPECT_EQ(endpoint_url(Service::OpenAi).value(), "http://127.0.0.1:1234/v1/");
  ::setenv("NUVRO_AGENTS_OPENAI_BASE_URL", "http://evil.example/v1/", 1);
  // A refused override is an error; it does not fall back to the default.
  EXPECT_EQ(endpoint_url(Service::OpenAi).error().text,
            "NUVRO_AGENTS_OPENAI_BASE_URL: plain http is allowed only to a loopback host");
  ::unsetenv("NUVRO_AGENTS_OPENAI_BASE_URL");
  for (Service s : {Service::AssemblyAi, Service::AssemblyAiStreaming, Service::Deepgram, Service::DeepgramListen}) {
    EXPECT_TRUE(check_endpoint(endpoint_variable(s), endpoint_default(s)).has_value()) << endpoint_variable(s);
  }
}

TEST(Headers, NamesAreTokensAndValuesHoldNoControls) {
  // The check works on bytes: tab is allowed, and so is \xFF, which is not valid UTF-8.
  EXPECT_TRUE(check_header("Authorization", "Token abc\tdef \xC3\xA9\xFF").has_value());
  EXPECT_TRUE(check_header("x-api-key", "").has_value());
  struct Case {
    // A std::string with an explicit length keeps the NUL in "a\0b"; a plain C string would end at
    // "a" and pass the check.
    std::string name;
    std::string value;
    const char* error;
  };
  // The error gives the header name in lower case without its space, so "bad name" reads badname,
  // and leaves the value out.
  const Case cases[] = {
      {"Authorization", "Token abc\r\nx-injected: 1", "invalid value in header authorization"},
      {"Authorization", "key\n", "invalid value in header authorization"},
      {"Authorization", std::string("a\0b", 3), "invalid value in header authorization"},
      {"X-Key", "a\x7F", "invalid value in header x-key"},
      {"bad name", "v", "invalid header name badname"},
      {"", "v", "invalid header name"},
      {"x:y", "v", "invalid header name x:y"},
  };
  for (const auto& c : cases) {
    auto r = check_header(c.name, c.value);
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(Multipart, EscapesQuotesAndLineEndsInNames) {
  Multipart m;
  m.text("model", "whisper-1");
  // A raw quote would end the filename early and a raw CR LF would end the header line, so they
  // become %22 and %0D%0A.
  m.file("file", "a\"b\r\nc.wav", "audio/wav", "RIFF");
  const std::string body = m.finish();
  EXPECT_NE(body.find("name=\"file\"; filename=\"a%22b%0D%0Ac.wav\"\r\nContent-Type: audio/wav\r\n\r\nRIFF\r\n"),
            std::string::npos);
  EXPECT_NE(body.find("name=\"model\"\r\n\r\nwhisper-1\r\n"), std::string::npos);
  EXPECT_TRUE(body.starts_with("--" + m.boundary() + "\r\n"));
  // The closing delimiter differs from the opening one by the extra "--" after the boundary.
  EXPECT_TRUE(body.ends_with("--" + m.boundary() + "--\r\n"));
  EXPECT_EQ(m.content_type(), "multipart/form-data; boundary=" + m.boundary());
  EXPECT_NE(Multipart().boundary(), m.boundary());
}

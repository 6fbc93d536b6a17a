/*
 * Tests the parts that remote speech engines share: deciding which errors are worth another
 * attempt, working out the wait, reading Retry-After, naming uploads, building the HTTP client and
 * resolving keys. The pure functions are checked against tables of edge values. The retry loop and
 * the client are coroutines and run on the fixture's runtime. For the loop, a script of errors
 * stands in for the backend, and the tests look at the number of attempts, the final result and,
 * in some, the logged back-offs and the time taken.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "engine/base/log.hpp"
#include "engine/speech/remote/http.hpp"
#include "engine/speech/remote/retry.hpp"
#include "tests/engine/support/runtime_test.hpp"
#include "tests/support/loopback/http_server.hpp"

using namespace nuvro;
using namespace nuvro::speech;
using namespace nuvro::speech::remote;
using namespace std::chrono_literals;
namespace asio = boost::asio;

namespace {

class RemoteTest : public test_support::RuntimeTest {
 protected:
  RemoteTest() : RuntimeTest("remote-test", "remote-block") {}

  // Runs with_retry over `errors` (one per attempt; past the end: success with the attempt
  // count) and returns the result with how many attempts were made.
  std::pair<SttResult<int>, int> retry(RetryPolicy p, std::vector<SttError> errors) {
    // The count is shared through a pointer, so the lambda's copy and this function see the same
    // number after the run.
    auto attempts = std::make_shared<int>(0);
    auto r = run(with_retry(p, [attempts, errors]() -> asio::awaitable<SttResult<int>> {
      // The outer lambda is a plain function that starts a fresh coroutine for each attempt. The
      // coroutine takes its data as parameters, which live in its own frame and do not depend on
      // the lambda's captures.
      return [](std::shared_ptr<int> n, std::vector<SttError> errs) -> asio::awaitable<SttResult<int>> {
        // k is the zero-based index of this attempt, while *n is already the one-based count. With
        // one scripted error the second attempt has k = 1, finds no error left and returns 2.
        const int k = (*n)++;
        if (static_cast<std::size_t>(k) < errs.size()) co_return stt_fail(errs[static_cast<std::size_t>(k)]);
        co_return *n;
      }(attempts, errors);
    }));
    return {r, *attempts};
  }
};

// With the default doubling the waits are 1 and then 2 ms, below the ceiling of 4.
constexpr RetryPolicy kFast{.initial_backoff_ms = 1, .max_backoff_ms = 4, .max_attempts = 3};

}  // namespace

TEST(Retry, TransientErrors) {
  struct Case {
    SttError e;
    bool transient;
  };
  // The rejected statuses sit on both edges of the 5xx range: 500 and 599 are retried, 499 and 600
  // are not. Local failures such as io and internal are final as well.
  const Case cases[] = {
      {SttError::transport("x"), true},
      {SttError::rate_limited(5), true},
      {SttError::backend_rejected(500, "m"), true},
      {SttError::backend_rejected(599, "m"), true},
      {SttError::backend_rejected(499, "m"), false},
      {SttError::backend_rejected(600, "m"), false},
      {SttError::auth(), false},
      {SttError::internal("x"), false},
      {SttError::io("x"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_transient(c.e), c.transient) << c.e.display();
}

TEST(Retry, BackoffGrowsToItsCeilingInDouble) {
  // The defaults start at 250 ms and double for each attempt, counted from 1. Attempt 6 reaches
  // 8000 exactly, and attempt 7 would be 16000 but is held at the ceiling.
  const RetryPolicy d;
  std::vector<std::uint64_t> waits;
  for (std::uint32_t k = 1; k <= 7; ++k) waits.push_back(backoff_ms(d, k));
  EXPECT_EQ(waits, (std::vector<std::uint64_t>{250, 500, 1000, 2000, 4000, 8000, 8000}));
  struct Case {
    RetryPolicy p;
    std::uint32_t attempt;
    std::uint64_t want;
  };
  constexpr auto kU64Max = std::numeric_limits<std::uint64_t>::max();
  // Odd multipliers must still give a usable wait: a negative product becomes 0, and NaN becomes
  // the ceiling. In the last row 1e30 squared is beyond float but fits in double, and the product
  // is then clamped to the largest 64-bit value.
  const Case cases[] = {
      {{.initial_backoff_ms = 100, .backoff_multiplier = 1.5F}, 2, 150},
      {{.initial_backoff_ms = 3, .backoff_multiplier = 0.5F}, 2, 1},  // 1.5 truncated
      {{.initial_backoff_ms = 100, .backoff_multiplier = -2.0F}, 2, 0},
      {{.initial_backoff_ms = 100, .backoff_multiplier = std::nanf("")}, 2, 8000},
      {{.initial_backoff_ms = 0, .backoff_multiplier = INFINITY}, 3, 8000},  // 0 * inf is NaN
      {{.initial_backoff_ms = 100, .max_backoff_ms = kU64Max, .backoff_multiplier = 1e30F}, 3, kU64Max},
  };
  for (const auto& c : cases) EXPECT_EQ(backoff_ms(c.p, c.attempt), c.want) << c.p.backoff_multiplier;
}

TEST_F(RemoteTest, RetriesTransientFailuresUntilTheAttemptsAreUsed) {
  log::Capture cap(log::Level::Debug);
  // As many errors as attempts, so the script never reaches success. The error returned is the
  // last one, c, not the first.
  auto [r, n] = retry(kFast, {SttError::transport("a"), SttError::transport("b"), SttError::transport("c")});
  EXPECT_EQ(n, 3);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), SttError::transport("c"));
  const auto events = cap.events_for(kRetryTarget);
  // Only two waits for three attempts: nothing is logged or slept after the final failure.
  ASSERT_EQ(events.size(), 2U);
  EXPECT_EQ(events[0].message, "stt retry: transient error, backing off");
  EXPECT_EQ(events[0].field("attempt"), "1");
  EXPECT_EQ(events[0].field("backoff_ms"), "1");
  EXPECT_EQ(events[0].field("error"), "transport error: a");
  EXPECT_EQ(events[1].field("attempt"), "2");
  EXPECT_EQ(events[1].field("backoff_ms"), "2");
}

TEST_F(RemoteTest, RetryOutcomesTable) {
  struct Case {
    const char* name;
    RetryPolicy p;
    std::vector<SttError> errors;
    int attempts;
    std::optional<SttError> error;  // nullopt: success
  };
  RetryPolicy one = kFast;
  one.max_attempts = 1;
  // With zero attempts the operation is never called, so there is no last error to return and an
  // internal one takes its place.
  RetryPolicy none = kFast;
  none.max_attempts = 0;
  // The two delays lie on either side of this limit: 20 ms is waited out, while 101 ms goes back
  // to the caller after one attempt.
  RetryPolicy patient = kFast;
  patient.max_rate_limit_wait_ms = 100;
  const std::vector<Case> cases = {
      {"success after one failure", kFast, {SttError::transport("t")}, 2, std::nullopt},
      {"non-transient at once", kFast, {SttError::auth()}, 1, SttError::auth()},
      {"499 at once", kFast, {SttError::backend_rejected(499, "m")}, 1, SttError::backend_rejected(499, "m")},
      {"500 retried", kFast, {SttError::backend_rejected(500, "m")}, 2, std::nullopt},
      {"one attempt never retries", one, {SttError::transport("t")}, 1, SttError::transport("t")},
      {"no attempt", none, {}, 0, SttError::internal("retry: exhausted with no last error")},
      {"short rate limit waited", patient, {SttError::rate_limited(20)}, 2, std::nullopt},
      {"long rate limit returned", patient, {SttError::rate_limited(101)}, 1, SttError::rate_limited(101)},
      {"saturated rate limit returned", kFast, {SttError::rate_limited(UINT64_MAX)}, 1,
       SttError::rate_limited(UINT64_MAX)},
  };
  // The attempt count is checked as well as the result, because a needless retry could end in the
  // same result.
  for (const auto& c : cases) {
    auto [r, n] = retry(c.p, c.errors);
    EXPECT_EQ(n, c.attempts) << c.name;
    if (c.error) {
      ASSERT_FALSE(r.has_value()) << c.name;
      EXPECT_EQ(r.error(), *c.error) << c.name;
    } else {
      EXPECT_TRUE(r.has_value()) << c.name;
    }
  }
}

TEST_F(RemoteTest, RateLimitedWaitsItsOwnDelayWhateverTheCeiling) {
  log::Capture cap(log::Level::Debug);
  const auto start = std::chrono::steady_clock::now();
  // 300 ms is far above the 4 ms ceiling of kFast. That ceiling bounds only the computed back-off,
  // not a delay the server asked for.
  auto [r, n] = retry(kFast, {SttError::rate_limited(300)});
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_TRUE(r.has_value());
  // The lower bound is the real check; the upper one is loose so that a busy machine does not fail
  // the test.
  EXPECT_GE(took, 300ms);
  EXPECT_LT(took, 3s);
  ASSERT_EQ(cap.events_for(kRetryTarget).size(), 1U);
  EXPECT_EQ(cap.events_for(kRetryTarget)[0].field("backoff_ms"), "300");
}

TEST(Remote, RetryAfterSaturates) {
  struct Case {
    const char* header;
    std::optional<std::uint64_t> ms;
  };
  // Whole seconds are accepted, with blanks around them, and turned into milliseconds.
  // 18446744073709551 is the largest count whose product still fits in 64 bits. The 23-digit
  // number does not fit even before multiplying, yet it saturates too and is not treated as
  // unreadable.
  const Case cases[] = {
      {"3", 3000},
      {" 0 ", 0},
      {"18446744073709551", 18446744073709551000ULL},
      {"18446744073709552", UINT64_MAX},  // x 1000 would wrap
      {"99999999999999999999999", UINT64_MAX},
      {"", std::nullopt},
      {"-1", std::nullopt},
      {"1.5", std::nullopt},
      {"Wed, 21 Oct 2015 07:28:00 GMT", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(retry_after_ms(c.header), c.ms) << c.header;
}

TEST(Remote, UploadFileNames) {
  using K = AudioFormat::Kind;
  struct Case {
    std::optional<std::string> path;
    K kind;
    const char* want;
  };
  // A usable last path component is taken as it is, and the format is then ignored: the first row
  // keeps .mp3 although the kind is Wav. A trailing slash or a single dot is skipped. The root, a
  // dot-dot ending, a name that is not valid UTF-8, an empty path and no path at all fall back to
  // audio plus an extension for the kind, where Pcm gives wav and Mulaw gives raw.
  const Case cases[] = {
      {"/data/my clip.mp3", K::Wav, "my clip.mp3"},
      {"rel/dir/take.flac/", K::Wav, "take.flac"},
      {"rel/take.ogg/.", K::Wav, "take.ogg"},
      {"/", K::Pcm, "audio.wav"},
      {"..", K::Mp3, "audio.mp3"},
      {"a/..", K::Flac, "audio.flac"},
      {"bad\xFF.wav", K::Ogg, "audio.ogg"},
      {std::nullopt, K::Mulaw, "audio.raw"},
      {std::nullopt, K::Opus, "audio.opus"},
      {std::nullopt, K::Webm, "audio.webm"},
      {std::nullopt, K::Mp4, "audio.mp4"},
      {std::nullopt, K::Aac, "audio.aac"},
      {"", K::Wav, "audio.wav"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(upload_file_name(c.path, AudioFormat::of(c.kind)), c.want) << c.path.value_or("<none>");
  }
}

TEST_F(RemoteTest, BuiltClientSendsTheUserAgentAndHonoursAbsentLimits) {
  test_support::LoopbackHttp srv;
  srv.route("/", test_support::Reply{.body = "ok"});
  // An explicit nullopt means no limit at all, which differs from leaving the fields alone:
  // default settings give 120, 10 and 60 seconds.
  const HttpSettings none{.request_timeout_secs = std::nullopt, .connect_timeout_secs = std::nullopt,
                          .read_timeout_secs = std::nullopt};
  auto c = build_http_client(none).value();
  EXPECT_FALSE(c.options().request_timeout || c.options().connect_timeout || c.options().read_timeout);
  auto d = build_http_client(HttpSettings{}).value();
  EXPECT_EQ(d.options().request_timeout, 120s);
  EXPECT_EQ(d.options().connect_timeout, 10s);
  EXPECT_EQ(d.options().read_timeout, 60s);
  // A failed send gives -1, which cannot be mistaken for an HTTP status.
  auto status = run([](net::HttpClient c, std::string url) -> asio::awaitable<int> {
    net::HttpRequest req{.url = url};
    auto resp = co_await c.send(std::move(req));
    co_return resp ? resp->status() : -1;
  }(c, srv.url("/")));
  EXPECT_EQ(status, 200);
  ASSERT_EQ(srv.requests().size(), 1U);
  // The agent string includes a version, so a change to either has to be repeated here.
  EXPECT_EQ(srv.requests()[0].header("user-agent"), "nuvro-agents-stt/0.21.0");
  // An unreadable certificate fails while the client is being built, not at its first request.
  auto bad = build_http_client(HttpSettings{}, "not a certificate");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), SttError::Kind::Transport);
  EXPECT_TRUE(bad.error().message().starts_with("build_http_client: "));
}

TEST(Remote, KeysResolveAsSpeechErrors) {
  // A plain key resolves to itself, while the env: prefix names a variable to look up. The
  // variable is removed first in case the surrounding environment defines it, and a missing one is
  // an authentication error.
  EXPECT_EQ(resolve_key(net::ApiKey::parse("lit")).value().expose(), "lit");
  ::unsetenv("NUVRO_TEST_UNSET_KEY");
  EXPECT_EQ(resolve_key(net::ApiKey::parse("env:NUVRO_TEST_UNSET_KEY")).error(), SttError::auth());
  EXPECT_EQ(from_net(net::NetError::transport("t")), SttError::transport("t"));
}

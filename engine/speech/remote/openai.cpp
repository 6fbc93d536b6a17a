/*
 * Transcribes a whole recording through OpenAI's REST endpoint. make_openai builds the HTTP client
 * and hands it to an OpenAiSttRunner, whose transcribe passes run to the I/O thread. run refuses
 * diarization, joins the URL, resolves the key and packs what a request needs into one shared,
 * constant Call. with_retry gets a function that starts attempt on that Call, and each attempt
 * builds its own form and request. A good answer is turned into a Transcript by verbose_transcript
 * once the retrying is over.
 */
#include "engine/speech/remote/openai.hpp"

#include <memory>
#include <utility>

#include "engine/net/io_thread.hpp"
#include "engine/net/multipart.hpp"
#include "engine/speech/millis.hpp"
#include "engine/speech/remote/audio_body.hpp"

namespace nuvro::speech::openai {

namespace asio = boost::asio;

const Capabilities& openai_capabilities() {
  // Built on the first call and shared afterwards; a function-local static is initialised
  // thread-safely, so callers need no lock.
  static const Capabilities caps = [] {
    using K = AudioFormat::Kind;
    Capabilities c;
    c.batch = true;
    c.word_timestamps = true;
    c.utterance_timestamps = true;
    c.language_detection = true;
    c.languages = LanguageSupport::any();
    c.punctuation = true;
    c.max_audio_secs = 1500;
    c.requires_network = true;
    c.supported_audio_formats = {AudioFormat::of(K::Wav), AudioFormat::of(K::Mp3),  AudioFormat::of(K::Flac),
                                 AudioFormat::of(K::Ogg), AudioFormat::of(K::Webm), AudioFormat::of(K::Mp4)};
    c.cost_per_audio_min_usd = 0.006f;
    return c;
  }();
  return caps;
}

std::string_view mime_for_format(const AudioFormat& format) { return remote::audio_mime_type(format); }

AudioFormat audio_format_from_extension(std::string_view path) {
  using K = AudioFormat::Kind;
  // Just the part after the last slash is searched, so the dot in "takes.mp3/clip" does not count
  // and the result is wav.
  const auto slash = path.find_last_of('/');
  const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  const auto dot = name.rfind('.');
  // A leading dot marks a hidden file and a trailing one has nothing behind it, so ".mp3" and
  // "clip." both give wav.
  if (name == ".." || dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return AudioFormat::of(K::Wav);
  std::string ext(name.substr(dot + 1));
  for (char& c : ext)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  const std::pair<std::string_view, K> table[] = {{"flac", K::Flac}, {"opus", K::Opus}, {"webm", K::Webm},
                                                  {"wav", K::Wav},   {"mp3", K::Mp3},   {"ogg", K::Ogg},
                                                  {"oga", K::Ogg},   {"mp4", K::Mp4},   {"m4a", K::Mp4},
                                                  {"aac", K::Aac}};
  for (const auto& [e, k] : table)
    if (ext == e) return AudioFormat::of(k);
  return AudioFormat::of(K::Wav);
}

bool wants_word_timestamps(const std::optional<Json>& extra) {
  if (!extra || !extra->is_object()) return true;
  auto it = extra->find("word_timestamps");
  // Only a JSON boolean false turns the words off; null, 0 or the string "false" leave them on, as
  // does a missing key.
  return it == extra->end() || !(it->is_boolean() && !it->get<bool>());
}

// Falling back to the raw body keeps an answer of neither known shape, such as a proxy's HTML
// page, visible to the caller.
std::string error_message(std::string_view body) {
  auto e = parse_api_error(body);
  return e ? std::move(e->message) : std::string(body);
}

// Moves the strings out of the answer and converts its segment and word times to milliseconds; an
// absent duration becomes 0. Each word is then filed under the segment in which it starts.
Transcript verbose_transcript(VerboseTranscription answer, std::string model) {
  Transcript t;
  t.backend = BackendKind{BackendKind::Kind::OpenAi};
  t.text = std::move(answer.text);
  t.language = std::move(answer.language);
  t.duration_secs = answer.duration.value_or(0.0f);
  t.model_id = std::move(model);
  for (VerboseSegment& s : answer.segments)
    t.segments.push_back(Segment{std::move(s.text), secs_to_ms(s.start), secs_to_ms(s.end), {}, std::nullopt,
                                 s.avg_logprob});
  // The word loop needs at least one segment, since front() on an empty vector is undefined.
  if (t.segments.empty()) return t;
  for (VerboseWord& w : answer.words) {
    Word word{std::move(w.word), secs_to_ms(w.start), secs_to_ms(w.end), std::nullopt};
    // The first segment is the fallback for a word that starts within none. With segments 0-1000
    // and 1000-2000 ms, a word at 1000 goes to the second because ends are exclusive, and one at
    // 2000 goes to the first.
    Segment* home = &t.segments.front();
    for (Segment& s : t.segments) {
      if (s.start_ms <= word.start_ms && word.start_ms < s.end_ms) {
        home = &s;
        break;
      }
    }
    home->words.push_back(std::move(word));
  }
  return t;
}

namespace {

// What an attempt reads, held by value so that a pending request does not depend on the runner or
// on the caller's arguments.
struct Call {
  OpenAiSttConfig config;
  net::HttpClient client;
  std::string url;
  std::string bearer;
  AudioInput input;
  TranscribeOptions options;
};

struct Answer {
  VerboseTranscription body;
  std::string model;
};

// Sends one request and reads its answer. The Call may serve a further attempt, so the model is
// copied and the form built anew rather than moved out of it. Taking the shared_ptr by value keeps
// the Call alive across the suspensions.
asio::awaitable<SttResult<Answer>> attempt(std::shared_ptr<const Call> call) {
  std::string model = call->options.model ? *call->options.model : call->config.model;
  std::string audio;
  AudioFormat format;
  std::optional<std::string> path;
  if (const auto* f = std::get_if<AudioInput::File>(&call->input.value)) {
    // The file is read anew on each attempt, up to the configured size limit, so a change on disk
    // between two tries changes what is sent.
    auto read = remote::read_file_off_loop(f->path, call->config.limits.max_file_bytes);
    auto bytes = co_await std::move(read);
    if (!bytes) co_return stt_fail(std::move(bytes.error()));
    audio = remote::body_of(*bytes);
    format = audio_format_from_extension(f->path);
    path = f->path;
  } else if (const auto* b = std::get_if<AudioInput::Bytes>(&call->input.value)) {
    // data may be null; the audio then stays empty while the format is still taken.
    if (b->data) audio = remote::body_of(*b->data);
    format = b->format;
  } else {
    co_return stt_fail(SttError::unsupported_format(
        "OpenAI batch needs an encoded container; encode PCM to WAV via stt-audio first"));
  }
  net::Multipart form;
  form.file("file", remote::upload_file_name(path, format), mime_for_format(format), audio);
  form.text("model", model);
  form.text("response_format", "verbose_json");
  // The call's own language wins over the configured one; with neither, the part is left out and
  // the service detects the language.
  const auto& language = call->options.language ? call->options.language : call->config.language;
  if (language) form.text("language", *language);
  if (call->options.initial_prompt) form.text("prompt", *call->options.initial_prompt);
  if (wants_word_timestamps(call->options.extra)) form.text("timestamp_granularities[]", "word");

  net::HttpRequest req;
  req.method = "POST";
  req.url = call->url;
  // The content type names the boundary that separates the parts, so it has to come from the same
  // form as the body.
  req.headers = {{"authorization", call->bearer}, {"content-type", form.content_type()}};
  if (call->config.organization) req.headers.emplace_back("OpenAI-Organization", *call->config.organization);
  req.body = form.finish();
  auto sent = call->client.send(std::move(req));
  auto resp = co_await std::move(sent);
  if (!resp) co_return stt_fail(SttError::transport("openai POST: " + resp.error().text));
  const std::uint16_t status = resp->status();
  if (status >= 200 && status <= 299) {
    auto read = resp->bytes();
    auto body = co_await std::move(read);
    // A body that cannot be read and one that does not parse both become Transport, which
    // is_transient counts as worth another try.
    if (!body) co_return stt_fail(SttError::transport("openai parse: " + body.error().text));
    auto parsed = parse_verbose_transcription(*body);
    if (!parsed) co_return stt_fail(SttError::transport("openai parse: " + parsed.error().text()));
    co_return Answer{std::move(*parsed), std::move(model)};
  }
  std::optional<std::uint64_t> wait;
  if (auto h = resp->header("retry-after")) wait = remote::strict_retry_after_ms(*h);
  auto read = resp->text();
  auto text = co_await std::move(read);
  // An unreadable body does not hide the status: the error then carries an empty message.
  co_return stt_fail(remote::status_error(status, wait, error_message(text ? *text : std::string())));
}

class OpenAiSttRunner final : public SpeechToText {
 public:
  OpenAiSttRunner(OpenAiSttConfig config, net::HttpClient client)
      : config_(std::move(config)), client_(std::move(client)) {}

  const Capabilities& capabilities() const override { return openai_capabilities(); }
  BackendKind backend_kind() const override { return BackendKind{BackendKind::Kind::OpenAi}; }
  TransportKind transport_kind() const override { return TransportKind::Rest; }

  // Hands copies of config_ and client_ to a static coroutine, so the pending work does not refer
  // to this.
  asio::awaitable<SttResult<Transcript>> transcribe(AudioInput input, TranscribeOptions options) const override {
    return net::on_io_thread(run(config_, client_, std::move(input), std::move(options)));
  }
  asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> open_stream(StreamOptions) const override {
    return refuse_stream();
  }

 private:
  // A coroutine, so that the refusal arrives as an awaited result like the other failures.
  static asio::awaitable<SttResult<std::unique_ptr<StreamingSession>>> refuse_stream() {
    co_return stt_fail(SttError::unsupported("streaming_push"));
  }

  static asio::awaitable<SttResult<Transcript>> run(OpenAiSttConfig config, net::HttpClient client, AudioInput input,
                                                    TranscribeOptions options) {
    // Checked first, so this refusal costs neither a key lookup nor a request.
    if (options.diarize) co_return stt_fail(SttError::unsupported("diarization"));
    auto url = remote::join_endpoint(config.base_url, "audio/transcriptions");
    if (!url) co_return stt_fail(std::move(url.error()));
    // The key is resolved once per transcription, and all its attempts send the same bearer text.
    auto key = remote::resolve_key(config.api_key);
    if (!key) co_return stt_fail(std::move(key.error()));
    std::string bearer = "Bearer ";
    bearer += key->expose();
    key->wipe();
    // Copied out because config is moved into the Call by the next statement.
    const remote::RetryPolicy policy = config.retry;
    auto call = std::make_shared<const Call>(
        Call{std::move(config), std::move(client), std::move(*url), std::move(bearer), std::move(input), std::move(options)});
    // The lambda holds its own reference to the Call, and each run of it yields a fresh attempt.
    auto retried = remote::with_retry(policy, [call] { return attempt(call); });
    auto answer = co_await std::move(retried);
    if (!answer) co_return stt_fail(std::move(answer.error()));
    co_return verbose_transcript(std::move(answer->body), std::move(answer->model));
  }

  OpenAiSttConfig config_;
  net::HttpClient client_;
};

}  // namespace

SttResult<SpeechToTextHandle> make_openai(OpenAiSttConfig config, std::string roots_pem) {
  // Reads config.http before config is moved into the runner.
  auto client = remote::build_http_client(config.http, std::move(roots_pem));
  if (!client) return stt_fail(std::move(client.error()));
  return std::make_shared<const OpenAiSttRunner>(std::move(config), std::move(*client));
}

}  // namespace nuvro::speech::openai

#include "engine/net/websocket.hpp"

#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <optional>
#include <span>
#include <string_view>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/append.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/associated_allocator.hpp>
#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/defer.hpp>
#include <boost/asio/detail/handler_cont_helpers.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>
#include <openssl/rand.h>

#include "engine/base/text.hpp"
#include "engine/net/detail/tls.hpp"
#include "engine/net/headers.hpp"
#include "engine/net/url.hpp"
#include "engine/rt/time.hpp"

namespace nuvro::net {
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using asio::awaitable;

namespace {

constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);

void rethrow_abort(const boost::system::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw boost::system::system_error(ec);
}

// Sits between Beast's websocket stream and the transport so that our close frame can go out
// without Beast's closing handshake, which reads and discards every data frame until the peer
// answers: the service's last messages (final transcripts after our close) must still reach
// the reader. `arm` turns the next write, an empty ping, into an empty close frame; after it
// every write is dropped (the pong or close answer Beast would still send after ours).
template <class Next>
class CloseGate {
 public:
  using executor_type = typename Next::executor_type;

  template <class... Args>
  explicit CloseGate(Args&&... args) : next_(std::forward<Args>(args)...) {}

  Next& next_layer() { return next_; }
  const Next& next_layer() const { return next_; }
  executor_type get_executor() { return next_.get_executor(); }

  void arm() { state_ = State::Armed; }
  bool close_sent() const { return state_ == State::Sent; }

  // Beast reads at most one small frame buffer at a time; each read is served from a read-ahead
  // buffer that one receive fills with whatever the connection holds, so a burst of messages
  // costs one receive instead of one per small read. Once the connection has been dropped
  // (`abort`), nothing more is served from it.
  template <class Buffers, class Token>
  auto async_read_some(const Buffers& b, Token&& token) {
    using Sig = void(boost::system::error_code, std::size_t);
    return asio::async_initiate<Token, Sig>(Read{this}, token, b);
  }

  template <class Buffers, class Token>
  auto async_write_some(const Buffers& b, Token&& token) {
    using Sig = void(boost::system::error_code, std::size_t);
    if (state_ == State::Open) return asio::async_initiate<Token, Sig>(Pass{this}, token, b);
    return asio::async_initiate<Token, Sig>(Divert{this}, token, b);
  }

 private:
  enum class State : std::uint8_t { Open, Armed, Sent };

  struct Pass {
    CloseGate* self;
    template <class Handler, class Buffers>
    void operator()(Handler&& h, const Buffers& b) const {
      if (self->own_busy_) {
        // Our frames are on their way: Beast's bytes follow them, never in between.
        self->after_own_ = [self = self, b, h = std::forward<Handler>(h)]() mutable {
          self->beast_write(b, std::move(h));
        };
        return;
      }
      self->beast_write(b, std::forward<Handler>(h));
    }
  };

  struct Divert {
    CloseGate* self;
    template <class Handler, class Buffers>
    void operator()(Handler&& h, const Buffers& b) const {
      const std::size_t n = asio::buffer_size(b);
      if (self->state_ == State::Sent) self->note_close(b);  // dropped, but still Beast's verdict
      auto ex = asio::get_associated_executor(h, self->next_.get_executor());
      // A masked empty ping is 0x89 0x80 and the four mask bytes; its close twin is 0x88.
      if (self->state_ == State::Armed && n == 6) {
        asio::buffer_copy(asio::buffer(self->frame_), b);
        if (self->frame_[0] == 0x89 && (self->frame_[1] & 0x7F) == 0) {
          self->frame_[0] = 0x88;
          self->state_ = State::Sent;
          asio::async_write(self->next_, asio::buffer(self->frame_, n),
                            asio::bind_executor(ex, [h = std::forward<Handler>(h), n](
                                                        boost::system::error_code ec, std::size_t) mutable {
                              std::move(h)(ec, ec ? 0 : n);
                            }));
          return;
        }
      }
      if (self->state_ == State::Armed) {
        self->note_close(b);  // a failing close of Beast's that came before our ping
        self->next_.async_write_some(b, std::forward<Handler>(h));
        return;
      }
      asio::post(ex, [h = std::forward<Handler>(h), n]() mutable { std::move(h)(boost::system::error_code{}, n); });
    }
  };

  static constexpr std::size_t kReadAhead = 64 * 1024;

  // The caller's handler behind a step of ours that runs first and gives the count to hand on;
  // the caller's executor, allocator and cancellation slot are this one's.
  template <class Handler, class OnDone>
  struct After {
    CloseGate* self;
    Handler h;
    OnDone on_done;

    using executor_type = asio::associated_executor_t<Handler, typename Next::executor_type>;
    using allocator_type = asio::associated_allocator_t<Handler>;
    using cancellation_slot_type = asio::associated_cancellation_slot_t<Handler>;
    executor_type get_executor() const noexcept { return asio::get_associated_executor(h, self->next_.get_executor()); }
    allocator_type get_allocator() const noexcept { return asio::get_associated_allocator(h); }
    cancellation_slot_type get_cancellation_slot() const noexcept { return asio::get_associated_cancellation_slot(h); }

    void operator()(boost::system::error_code ec, std::size_t n) {
      const std::size_t given = on_done(*self, ec, n);
      std::move(h)(ec, given);
    }
    friend bool asio_handler_is_continuation(After* a) {
      return boost_asio_handler_cont_helpers::is_continuation(a->h);
    }
  };

  template <class Handler, class OnDone>
  After<std::decay_t<Handler>, OnDone> after(Handler&& h, OnDone on_done) {
    return {this, std::forward<Handler>(h), std::move(on_done)};
  }

  template <class Buffers, class Handler>
  void beast_write(const Buffers& b, Handler&& h) {
    if (beast_left_ == 0) {
      beast_left_ = frame_size(b);
      note_close(b);
    }
    beast_busy_ = true;
    // Beast's writes as they reach the connection, counted frame by frame: its control frames
    // (pongs, the close answer) come from the reader while our own frames may be on their way,
    // and a frame must go out whole before another starts.
    next_.async_write_some(b, after(std::forward<Handler>(h), [](CloseGate& g, boost::system::error_code ec, std::size_t n) {
                             g.beast_busy_ = false;
                             g.beast_left_ = ec ? 0 : g.beast_left_ - std::min(n, g.beast_left_);
                             if (g.beast_left_ == 0 && g.after_beast_) std::exchange(g.after_beast_, nullptr)();
                             return n;
                           }));
  }

  // A close frame of Beast's that fails the connection (a protocol violation by the peer, a
  // payload that is not UTF-8, a frame too big): masked, so its code lies behind the mask.
  template <class Buffers>
  void note_close(const Buffers& b) {
    std::array<unsigned char, 8> head{};
    if (asio::buffer_copy(asio::buffer(head), b) < head.size()) return;
    if ((head[0] & 0x0F) != 0x8 || (head[1] & 0x80) == 0 || (head[1] & 0x7F) < 2) return;
    const unsigned code = ((head[6] ^ head[2]) << 8) | (head[7] ^ head[3]);
    if (code == 1002 || code == 1007 || code == 1009) failing_ = true;
  }

 public:
  // Beast failed the connection: its teardown must not wait on the peer.
  bool failing() const { return failing_; }

 private:
  // The length of the frame whose header starts `b` (a whole header: Beast writes it first).
  template <class Buffers>
  static std::size_t frame_size(const Buffers& b) {
    std::array<unsigned char, 14> head{};
    const std::size_t got = asio::buffer_copy(asio::buffer(head), b);
    if (got < 2) return got;
    const std::size_t size = header_size(head[1]);
    if (got < size - ((head[1] & 0x80) ? 4 : 0)) return got;
    return static_cast<std::size_t>(size + payload_size(head.data()));
  }

  // A frame header's length, from its second byte: 2, the extended length, the mask.
  static std::size_t header_size(unsigned char second) {
    const unsigned len7 = second & 0x7F;
    return 2 + (len7 == 126 ? 2 : len7 == 127 ? 8 : 0) + ((second & 0x80) ? 4 : 0);
  }
  // The payload length a header announces (its length bytes must be there).
  static std::uint64_t payload_size(const unsigned char* head) {
    const unsigned len7 = head[1] & 0x7F;
    if (len7 < 126) return len7;
    std::uint64_t payload = 0;
    for (std::size_t i = 0; i < (len7 == 126 ? 2U : 8U); ++i) payload = (payload << 8) | head[2 + i];
    return payload;
  }

  struct Own {
    CloseGate* self;
    template <class Handler>
    void operator()(Handler&& h, asio::const_buffer b) const {
      if (self->beast_busy_ || self->beast_left_ > 0) {
        self->after_beast_ = [self = self, b, h = std::forward<Handler>(h)]() mutable {
          self->own_write(b, std::move(h));
        };
        return;
      }
      self->own_write(b, std::forward<Handler>(h));
    }
  };

  template <class Handler>
  void own_write(asio::const_buffer b, Handler&& h) {
    own_busy_ = true;
    asio::async_write(next_, b, after(std::forward<Handler>(h), [](CloseGate& g, boost::system::error_code, std::size_t n) {
                        g.own_busy_ = false;
                        if (g.after_own_) std::exchange(g.after_own_, nullptr)();
                        return n;
                      }));
  }

 public:
  // Writes whole frames of our own making, in order with Beast's: after the frame Beast is
  // writing, and before any it starts meanwhile. Only while no close is under way.
  template <class Token>
  auto async_write_frames(asio::const_buffer b, Token&& token) {
    using Sig = void(boost::system::error_code, std::size_t);
    return asio::async_initiate<Token, Sig>(Own{this}, token, b);
  }
  bool open() const { return state_ == State::Open; }

  // Called once the service's close frame has been answered (Beast's teardown begins): what is
  // left is the service's end of TCP, which it may hold for ever.
  void on_close_answered(std::function<void()> f) { on_close_answered_ = std::move(f); }
  bool close_answered() const { return close_answered_; }
  void close_was_answered() {
    close_answered_ = true;
    if (on_close_answered_) std::exchange(on_close_answered_, nullptr)();
  }

  // While on, what arrives is acknowledged at once instead of after the kernel's delay.
  void quick_acks(bool on) {
    quick_acks_ = on;
    if (on) ack_now();
  }

 private:
  void ack_now() {
    const int one = 1;  // the kernel clears it again by itself: set after every receive
    (void)::setsockopt(beast::get_lowest_layer(next_).socket().native_handle(), IPPROTO_TCP, TCP_QUICKACK, &one,
                       sizeof one);
  }

  struct Read {
    CloseGate* self;
    template <class Handler, class Buffers>
    void operator()(Handler&& h, const Buffers& b) const {
      if (asio::buffer_size(b) == 0) {
        self->next_.async_read_some(b, std::forward<Handler>(h));
        return;
      }
      self->past_head();
      const bool open = beast::get_lowest_layer(self->next_).socket().is_open();
      // Bound to its own executor, so the hand-over is one queued continuation with no
      // separate dispatch onto the handler's executor.
      auto ex = asio::get_associated_executor(h, self->next_.get_executor());
      if (open && self->refused_at_ && self->ahead_begin_ >= *self->refused_at_) {
        asio::defer(asio::bind_executor(ex, asio::append(std::forward<Handler>(h), websocket::error::message_too_big,
                                                         std::size_t{0})));
        return;
      }
      if (open && self->ahead_begin_ < self->served_end()) {
        const std::size_t n = self->take(b);
        asio::defer(asio::bind_executor(ex, asio::append(std::forward<Handler>(h), boost::system::error_code{}, n)));
        return;
      }
      if (!self->ahead_) self->ahead_ = std::make_unique<unsigned char[]>(kReadAhead);
      self->ahead_begin_ = self->ahead_end_ = 0;
      auto filled = [b](CloseGate& g, boost::system::error_code& ec, std::size_t n) -> std::size_t {
        if (!ec && n > 0 && g.quick_acks_) g.ack_now();
        g.ahead_begin_ = 0;
        g.ahead_end_ = n;
        g.arrived();
        if (g.refused_at_ == std::size_t{0}) {
          ec = websocket::error::message_too_big;
          return 0;
        }
        return g.take(b);
      };
      self->next_.async_read_some(asio::buffer(self->ahead_.get(), kReadAhead),
                                  self->after(std::forward<Handler>(h), std::move(filled)));
    }
  };

  // Moves what the read-ahead buffer holds, as much as fits and may be served, into `b`.
  template <class Buffers>
  std::size_t take(const Buffers& b) {
    const std::size_t n =
        asio::buffer_copy(b, asio::buffer(ahead_.get() + ahead_begin_, served_end() - ahead_begin_));
    ahead_begin_ += n;
    return n;
  }

  // Until the upgrade's answer has been read, Beast is served no byte past its head, so the
  // frames behind it reach Beast only through `follow`.
  std::size_t served_end() const {
    if (refused_at_) return *refused_at_;
    if (reading_ == Reading::Upgrade && head_end_) return *head_end_;
    return ahead_end_;
  }

  // The answer was not an upgrade and Beast reads its body: nothing more to follow.
  void past_head() {
    if (reading_ == Reading::Upgrade && head_end_ && ahead_begin_ >= *head_end_) {
      reading_ = Reading::Raw;
      head_end_.reset();
    }
  }

  // Looks at the bytes a receive just put in the read-ahead buffer.
  void arrived() {
    if (reading_ == Reading::Frames) {
      if (head_got_ > 0) head_from_ = 0;  // the header began in an earlier receive
      follow(0);
      return;
    }
    if (reading_ != Reading::Upgrade || head_end_) return;
    static constexpr std::string_view kEnd = "\r\n\r\n";
    for (std::size_t i = 0; i < ahead_end_; ++i) {
      const char c = static_cast<char>(ahead_[i]);
      head_match_ = c == kEnd[head_match_] ? head_match_ + 1 : (c == '\r' ? 1 : 0);
      if (head_match_ == kEnd.size()) {
        head_end_ = i + 1;
        return;
      }
    }
  }

  // Walks the frame headers in the read-ahead buffer from `at`, skipping payloads; a header
  // that announces more than the frame limit marks where serving stops.
  void follow(std::size_t at) {
    while (at < ahead_end_ && !refused_at_) {
      if (payload_left_ > 0) {
        const std::size_t step = static_cast<std::size_t>(std::min<std::uint64_t>(payload_left_, ahead_end_ - at));
        at += step;
        payload_left_ -= step;
        continue;
      }
      if (head_got_ == 0) head_from_ = at;
      head_[head_got_++] = ahead_[at++];
      if (head_got_ < 2 || head_got_ < header_size(head_[1])) continue;
      const std::uint64_t payload = payload_size(head_.data());
      head_got_ = 0;
      if (payload > kWsMaxFrameBytes) {
        refused_at_ = head_from_;
        refused_ = payload;
        return;
      }
      payload_left_ = payload;
    }
  }

 public:
  // The upgrade is done: from here on what arrives is frames, followed header by header.
  void watch_frames() {
    reading_ = Reading::Frames;
    head_end_.reset();
    head_from_ = ahead_begin_;
    follow(ahead_begin_);
  }
  // The announced size of a frame refused for its size (reading stopped before it); 0: none.
  std::uint64_t refused_frame() const { return refused_; }

 private:
  State state_ = State::Open;
  bool quick_acks_ = false;
  bool own_busy_ = false;
  bool beast_busy_ = false;
  std::size_t beast_left_ = 0;  // bytes of Beast's frame in progress not yet written
  std::move_only_function<void()> after_own_;    // Beast's write waiting for ours
  std::move_only_function<void()> after_beast_;  // ours waiting for Beast's frame
  std::array<unsigned char, 6> frame_{};
  std::unique_ptr<unsigned char[]> ahead_;
  std::size_t ahead_begin_ = 0;
  std::size_t ahead_end_ = 0;
  // What the bytes read are: the upgrade's answer, the body of a refused one, or frames.
  enum class Reading : std::uint8_t { Upgrade, Raw, Frames };
  Reading reading_ = Reading::Upgrade;
  bool failing_ = false;
  bool close_answered_ = false;
  std::function<void()> on_close_answered_;
  std::size_t head_match_ = 0;            // bytes of "\r\n\r\n" matched so far
  std::optional<std::size_t> head_end_;   // in the read-ahead buffer, past the answer's head
  std::array<unsigned char, 14> head_{};  // the frame header being read
  std::size_t head_got_ = 0;
  std::size_t head_from_ = 0;             // where it began in the read-ahead buffer
  std::uint64_t payload_left_ = 0;        // of the frame being read
  std::optional<std::size_t> refused_at_;  // the refused frame's header, in the read-ahead buffer
  std::uint64_t refused_ = 0;
  Next next_;
};

// When Beast fails the connection over a protocol violation by the peer (after sending its
// close frame), the connection is dropped at once: Beast's own teardown waits for the peer to end
// TCP (or TLS) first, and a peer that holds the connection would hold the error, and every send
// behind Beast's write lock, until then. A closing handshake that went as it should ends as
// Beast ends it.
template <class Next>
void teardown(beast::role_type role, CloseGate<Next>& s, boost::system::error_code& ec) {
  if (!s.failing()) {
    s.close_was_answered();
    using beast::websocket::teardown;
    teardown(role, s.next_layer(), ec);
    return;
  }
  boost::system::error_code ignored;  // already closed (an abort) is closed all the same
  beast::get_lowest_layer(s.next_layer()).socket().close(ignored);
  ec = {};
}

template <class Next, class Handler>
void async_teardown(beast::role_type role, CloseGate<Next>& s, Handler&& h) {
  if (!s.failing()) {
    s.close_was_answered();
    using beast::websocket::async_teardown;
    async_teardown(role, s.next_layer(), std::forward<Handler>(h));
    return;
  }
  boost::system::error_code ignored;
  beast::get_lowest_layer(s.next_layer()).socket().close(ignored);
  auto ex = asio::get_associated_executor(h, s.get_executor());
  asio::post(ex, asio::append(std::forward<Handler>(h), boost::system::error_code{}));
}

using TlsLayer = ssl::stream<beast::tcp_stream>;
using PlainWs = websocket::stream<CloseGate<beast::tcp_stream>>;
using TlsWs = websocket::stream<CloseGate<TlsLayer>>;

std::string recv_text(const boost::system::error_code& ec) { return "ws recv: " + ec.message(); }

}  // namespace

struct WsStream::Impl {
  std::shared_ptr<ssl::context> tls_ctx;  // outlives the TLS stream
  std::unique_ptr<PlainWs> plain;
  std::unique_ptr<TlsWs> tls;
  beast::flat_buffer rbuf;
  std::uint64_t max_message = 0;
  std::chrono::milliseconds close_timeout{0};
  // Ends a closing handshake the peer never answers; the reader keeps reading until then.
  std::unique_ptr<asio::steady_timer> close_timer;
  std::atomic<bool> close_timed_out{false};  // it did: the read ends with kWsCloseTimedOut

  void closing_over() {
    if (close_timer) close_timer->cancel();
    if (teardown_timer) teardown_timer->cancel();
  }

  // The service's close frame came and was answered; the teardown that waits for the service to
  // end TCP is cut off at the close time limit (`teardown_timer`), and a close of ours ends it at
  // once: nothing but the connection is left.
  bool close_answered() const {
    return tls ? tls->next_layer().close_answered() : plain && plain->next_layer().close_answered();
  }
  std::unique_ptr<asio::steady_timer> teardown_timer;

  // Frames of our own making (`send_binaries`): built here, the buffer kept between writes.
  std::unique_ptr<unsigned char[]> frames;
  std::size_t frames_room = 0;
  std::array<unsigned char, 256> keys{};  // masking keys, four bytes each, drawn in batches
  std::size_t keys_used = sizeof keys;

  bool next_key(unsigned char (&key)[4]) {
    if (keys_used == sizeof keys) {
      if (RAND_bytes(keys.data(), static_cast<int>(keys.size())) != 1) return false;
      keys_used = 0;
    }
    std::memcpy(key, keys.data() + keys_used, 4);
    keys_used += 4;
    return true;
  }
};

awaitable<NetResult<WsMessage>> WsStream::recv() const {
  auto& im = *impl_;
  im.rbuf.clear();
  boost::system::error_code ec;
  bool text = false;
  // Read in bounded pieces and enforce the message limit here: a message over it ends the
  // connection at once, with no closing handshake a stalled peer could hold open.
  for (;;) {
    constexpr std::size_t kPiece = 64 * 1024;
    bool done = false;
    if (im.tls) {
      std::tie(ec, std::ignore) = co_await im.tls->async_read_some(im.rbuf, kPiece, kTuple);
      done = im.tls->is_message_done();
      text = im.tls->got_text();
    } else {
      std::tie(ec, std::ignore) = co_await im.plain->async_read_some(im.rbuf, kPiece, kTuple);
      done = im.plain->is_message_done();
      text = im.plain->got_text();
    }
    if (ec) break;
    if (im.rbuf.size() > im.max_message) {
      const std::size_t got = im.rbuf.size();
      im.rbuf.clear();
      abort();
      co_return transport_fail("ws recv: Space limit exceeded: Message too long: " + std::to_string(got) + " > " +
                               std::to_string(im.max_message));
    }
    if (done) break;
  }
  const bool open = im.tls ? im.tls->is_open() : im.plain->is_open();
  const bool close_sent = im.tls ? im.tls->next_layer().close_sent() : im.plain->next_layer().close_sent();
  // A frame over the limit stops reading at its header: its payload is never read.
  if (const std::uint64_t refused = im.tls ? im.tls->next_layer().refused_frame() : im.plain->next_layer().refused_frame();
      ec && refused > 0) {
    abort();
    co_return transport_fail("ws recv: Space limit exceeded: Frame too long: " + std::to_string(refused) + " > " +
                             std::to_string(kWsMaxFrameBytes));
  }
  if (ec == websocket::error::closed) {
    im.closing_over();
    co_return WsMessage{WsMessage::Kind::Close, {}};
  }
  // The service's close was answered, and the connection it held dropped after it.
  if (ec && im.close_answered()) {
    im.closing_over();
    co_return WsMessage{WsMessage::Kind::Close, {}};
  }
  // Our closing handshake cut off at its deadline: the service never answered.
  if (ec && im.close_timed_out.load()) co_return transport_fail(std::string(kWsCloseTimedOut));
  if (ec == asio::error::operation_aborted && !open) {
    im.closing_over();
    co_return WsMessage{WsMessage::Kind::Close, {}};
  }
  if (ec) {
    rethrow_abort(ec);
    im.closing_over();
    // A peer that drops the connection instead of answering our close frame has still ended it.
    if (close_sent && (ec == asio::error::eof || ec == asio::error::connection_reset)) {
      co_return WsMessage{WsMessage::Kind::Close, {}};
    }
    co_return transport_fail(recv_text(ec));
  }
  WsMessage m{text ? WsMessage::Kind::Text : WsMessage::Kind::Binary, beast::buffers_to_string(im.rbuf.data())};
  co_return m;
}

namespace {

// Beast ends every operation on a failed connection as aborted: only the caller's own
// cancellation unwinds, the rest is a failed send.
awaitable<void> rethrow_cancelled(const WsStream::Impl& im, boost::system::error_code& ec) {
  if (ec != asio::error::operation_aborted) co_return;
  const auto state = co_await asio::this_coro::cancellation_state;
  const bool open = im.tls ? im.tls->is_open() : im.plain->is_open();
  if (state.cancelled() != asio::cancellation_type::none || open) rethrow_abort(ec);
  ec = asio::error::not_connected;
}

// The header of a masked frame of `n` bytes as a client sends it, final, with `opcode`: its
// length.
std::size_t frame_head(unsigned char* head, unsigned char opcode, std::size_t n) {
  std::size_t h = 0;
  head[h++] = 0x80 | opcode;
  if (n < 126) {
    head[h++] = static_cast<unsigned char>(0x80 | n);
  } else if (n <= 0xFFFF) {
    head[h++] = 0x80 | 126;
    head[h++] = static_cast<unsigned char>(n >> 8);
    head[h++] = static_cast<unsigned char>(n);
  } else {
    head[h++] = 0x80 | 127;
    for (int i = 7; i >= 0; --i) head[h++] = static_cast<unsigned char>(static_cast<std::uint64_t>(n) >> (8 * i));
  }
  return h;
}

void mask_into(unsigned char* __restrict out, const unsigned char* __restrict in, std::size_t n,
               const unsigned char (&key)[4]) {
  std::uint64_t wide = 0;
  for (int i = 0; i < 8; ++i) reinterpret_cast<unsigned char*>(&wide)[i] = key[i % 4];
  std::size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    std::uint64_t w;
    std::memcpy(&w, in + i, 8);
    w ^= wide;
    std::memcpy(out + i, &w, 8);
  }
  for (; i < n; ++i) out[i] = in[i] ^ key[i % 4];
}

template <class Ws>
awaitable<boost::system::error_code> write_own(Ws& ws, asio::const_buffer b) {
  auto [ec, n] = co_await ws.next_layer().async_write_frames(b, kTuple);
  co_return ec;
}

// Our frames can go out beside Beast's: the stream is open and no close is under way.
bool own_frames_open(const WsStream::Impl& im) {
  return im.tls ? im.tls->is_open() && im.tls->next_layer().open() : im.plain->is_open() && im.plain->next_layer().open();
}

// One frame per payload, built (masked) in the stream's frame buffer and written at once; the
// payloads are read only here, before the write. Only on an open stream (own_frames_open).
awaitable<NetResult<void>> send_own(WsStream::Impl& im, std::span<const std::string_view> payloads,
                                    unsigned char opcode) {
  std::size_t total = 0;
  for (const auto p : payloads) total += 14 + p.size();
  if (total > im.frames_room) {
    im.frames = std::make_unique_for_overwrite<unsigned char[]>(total);
    im.frames_room = total;
  }
  std::size_t at = 0;
  for (const auto p : payloads) {
    unsigned char key[4];
    if (!im.next_key(key)) co_return transport_fail("ws send: no random bytes for the frame mask");
    unsigned char* out = im.frames.get() + at;
    const std::size_t h = frame_head(out, opcode, p.size());
    std::memcpy(out + h, key, 4);
    mask_into(out + h + 4, reinterpret_cast<const unsigned char*>(p.data()), p.size(), key);
    at += h + 4 + p.size();
  }
  const asio::const_buffer all(im.frames.get(), at);
  auto op = im.tls ? write_own(*im.tls, all) : write_own(*im.plain, all);
  boost::system::error_code ec = co_await std::move(op);
  if (ec) {
    co_await rethrow_cancelled(im, ec);
    co_return transport_fail("ws send: " + ec.message());
  }
  co_return NetResult<void>{};
}

// A send after the service's close has been answered: Beast's teardown holds its write lock
// until the service ends TCP, so the send would wait that long for a certain failure.
NetResult<void> closed_send() {
  return transport_fail("ws send: " + boost::system::error_code(asio::error::not_connected).message());
}

// `data`, or `shared` when it is set; either is kept until the write is done. A closing or
// closed stream leaves the send to Beast, for its usual outcome there.
awaitable<NetResult<void>> send_one(WsStream::Impl& im, std::string data, bool text,
                                    std::shared_ptr<const std::vector<std::uint8_t>> shared = nullptr) {
  if (im.close_answered()) co_return closed_send();
  if (own_frames_open(im)) {
    const std::string_view p = shared ? std::string_view(reinterpret_cast<const char*>(shared->data()), shared->size())
                                      : std::string_view(data);
    auto op = send_own(im, std::span(&p, 1), text ? 0x1 : 0x2);
    co_return co_await std::move(op);
  }
  boost::system::error_code ec;
  const asio::const_buffer buf = shared ? asio::const_buffer(asio::buffer(*shared)) : asio::const_buffer(asio::buffer(data));
  if (im.tls) {
    im.tls->text(text);
    std::tie(ec, std::ignore) = co_await im.tls->async_write(buf, kTuple);
  } else {
    im.plain->text(text);
    std::tie(ec, std::ignore) = co_await im.plain->async_write(buf, kTuple);
  }
  if (ec) {
    co_await rethrow_cancelled(im, ec);
    co_return transport_fail("ws send: " + ec.message());
  }
  co_return NetResult<void>{};
}

}  // namespace

awaitable<NetResult<void>> WsStream::send_binaries(std::vector<std::string_view> payloads) const {
  auto& im = *impl_;
  if (im.close_answered()) co_return closed_send();
  if (own_frames_open(im)) {
    auto op = send_own(im, payloads, 0x2);
    co_return co_await std::move(op);
  }
  for (const auto p : payloads) {
    auto op = send_one(im, std::string(p), false);
    auto r = co_await std::move(op);
    if (!r) co_return r;
  }
  co_return NetResult<void>{};
}

awaitable<NetResult<void>> WsStream::send_text(std::string text) const { return send_one(*impl_, std::move(text), true); }
awaitable<NetResult<void>> WsStream::send_binary(std::string bytes) const {
  return send_one(*impl_, std::move(bytes), false);
}
awaitable<NetResult<void>> WsStream::send_binary(std::shared_ptr<const std::vector<std::uint8_t>> bytes) const {
  return send_one(*impl_, {}, false, std::move(bytes));
}

namespace {

// Our close frame goes out as the gate's rewritten empty ping, under Beast's write lock, so it
// never interleaves with a pong Beast is writing; the reader goes on reading until the answer.
template <class Ws>
awaitable<boost::system::error_code> send_close_frame(Ws& ws) {
  ws.next_layer().arm();
  const websocket::ping_data none{};
  auto [ec] = co_await ws.async_ping(none, kTuple);
  co_return ec;
}

}  // namespace

awaitable<NetResult<void>> WsStream::close() const {
  auto& im = *impl_;
  if (im.close_answered()) {
    abort();
    co_return NetResult<void>{};
  }
  const bool open = im.tls ? im.tls->is_open() : im.plain->is_open();
  const bool sent = im.tls ? im.tls->next_layer().close_sent() : im.plain->next_layer().close_sent();
  if (!open || sent) co_return NetResult<void>{};  // the handshake is already under way or over
  auto op = im.tls ? send_close_frame(*im.tls) : send_close_frame(*im.plain);
  boost::system::error_code ec = co_await std::move(op);
  if (ec) {
    co_await rethrow_cancelled(im, ec);
    co_return transport_fail("ws send: " + ec.message());
  }
  im.close_timer = std::make_unique<asio::steady_timer>(co_await asio::this_coro::executor);
  im.close_timer->expires_after(im.close_timeout);
  im.close_timer->async_wait([weak = std::weak_ptr<Impl>(impl_)](const boost::system::error_code& tec) {
    if (tec) return;
    if (auto still = weak.lock()) {
      // A service that answered and holds TCP has still answered.
      still->close_timed_out.store(!still->close_answered());
      WsStream(std::move(still)).abort();
    }
  });
  co_return NetResult<void>{};
}

std::chrono::milliseconds WsStream::close_timeout() const { return impl_->close_timeout; }

bool WsStream::close_answered() const { return impl_->close_answered(); }

void WsStream::quick_acks(bool on) const {
  if (impl_ && impl_->tls) impl_->tls->next_layer().quick_acks(on);
  else if (impl_ && impl_->plain) impl_->plain->next_layer().quick_acks(on);
}

void WsStream::abort() const {
  boost::system::error_code ignored;
  if (impl_->tls) {
    beast::get_lowest_layer(*impl_->tls).socket().close(ignored);
  } else if (impl_->plain) {
    beast::get_lowest_layer(*impl_->plain).socket().close(ignored);
  }
}

namespace {

// An answer may take up only what the request offered (the connection fails otherwise): no
// extension, since none is offered, and one of the subprotocols the caller's headers name. Why
// not, or nullopt.
std::optional<std::string> unoffered(const websocket::response_type& res, const Headers& headers) {
  if (res.count(http::field::sec_websocket_extensions) > 0) {
    return "The WebSocket handshake Sec-WebSocket-Extensions field names an extension that was not offered";
  }
  const std::size_t chosen = res.count(http::field::sec_websocket_protocol);
  if (chosen == 0) return std::nullopt;
  const std::string_view value = trim_white_space(res[http::field::sec_websocket_protocol]);
  bool offered = false;
  for (const auto& [name, list] : headers) {
    if (!ascii_iequals(name, "sec-websocket-protocol")) continue;
    for (std::size_t at = 0; at <= list.size() && !offered;) {
      const std::size_t comma = std::min(list.find(',', at), list.size());
      offered = !value.empty() && trim_white_space(std::string_view(list).substr(at, comma - at)) == value;
      at = comma + 1;
    }
  }
  if (chosen == 1 && offered) return std::nullopt;
  return "The WebSocket handshake Sec-WebSocket-Protocol field names a subprotocol that was not offered";
}

// The stream-independent part of the upgrade, run on either kind of websocket stream.
template <class Ws>
awaitable<NetResult<void>> upgrade(Ws& ws, const std::string& authority, const std::string& target,
                                   const Headers& headers, std::chrono::milliseconds close_timeout, const std::string& timed_out) {
  ws.read_message_max(0);  // no limit in Beast: WsStream::recv enforces it
  ws.auto_fragment(false);  // a message is one frame, as `send_binaries` writes them
  ws.set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
    req.erase(http::field::user_agent);
    for (const auto& [name, value] : headers) req.set(ascii_lower(name), value);
  }));
  websocket::response_type res;
  auto [ec] = co_await ws.async_handshake(res, authority, target, kTuple);
  if (ec) {
    rethrow_abort(ec);
    if (ec == beast::error::timeout) co_return transport_fail(timed_out);
    if (ec == websocket::error::upgrade_declined && res.result_int() != 101) {
      co_return transport_fail("ws connect: HTTP error: " + std::to_string(res.result_int()) + " " +
                               std::string(http::obsolete_reason(res.result())));
    }
    if (ec.category() == asio::error::get_system_category() || ec == asio::error::eof ||
        ec == http::error::end_of_stream) {
      co_return transport_fail("ws connect: IO error: " + ec.message());
    }
    co_return transport_fail("ws connect: WebSocket protocol error: " + ec.message());
  }
  if (auto refused = unoffered(res, headers)) co_return transport_fail("ws connect: WebSocket protocol error: " + *refused);
  beast::get_lowest_layer(ws).expires_never();
  ws.next_layer().watch_frames();
  // A peer that never answers our close frame cannot hold the stream open.
  ws.set_option(websocket::stream_base::timeout{close_timeout, websocket::stream_base::none(), false});
  co_return NetResult<void>{};
}

// Once the service's close frame has been answered, the wait for the service to end TCP lasts
// the close time limit at most.
template <class Ws>
void limit_teardown(Ws& ws, const std::shared_ptr<WsStream::Impl>& impl) {
  ws.next_layer().on_close_answered([weak = std::weak_ptr<WsStream::Impl>(impl), ex = beast::get_lowest_layer(ws).get_executor()] {
    auto im = weak.lock();
    if (!im) return;
    im->teardown_timer = std::make_unique<asio::steady_timer>(ex);
    im->teardown_timer->expires_after(im->close_timeout);
    im->teardown_timer->async_wait([weak](const boost::system::error_code& ec) {
      if (ec) return;
      if (auto still = weak.lock()) WsStream(std::move(still)).abort();
    });
  });
}

}  // namespace

awaitable<NetResult<WsStream>> connect_ws(std::string url, Headers headers, WsOptions options) {
  // 1. The request.
  auto parsed = boost::urls::parse_uri(url);
  if (!parsed) co_return transport_fail("ws build request: HTTP format error: " + parsed.error().message());
  if (!parsed->has_authority()) co_return transport_fail("ws build request: URL error: No host name in the URL");
  if (parsed->host_address().empty()) {
    co_return transport_fail("ws build request: URL error: URL contains empty host name");
  }
  for (const auto& [name, value] : headers) {
    if (!is_header_name(name)) co_return transport_fail("ws header name " + name + ": invalid HTTP header name");
    if (!is_header_value(value)) {
      co_return transport_fail("ws header value " + name + ": failed to parse header value");
    }
  }
  auto u = parse_url(url);
  if (!u) co_return transport_fail("ws build request: URL error: " + u.error().text);
  if (u->scheme != "ws" && u->scheme != "wss") co_return transport_fail("ws connect: URL error: URL scheme not supported");
  if (!u->secure() && !is_loopback_host(u->host)) {
    co_return transport_fail("ws connect: URL error: ws is allowed only to a loopback host");
  }

  // 2. Resolution, TCP and TLS, under one deadline with the upgrade.
  const auto deadline = Clock::now() + options.connect_timeout;
  const std::string timed_out = "ws connect: IO error: timed out after " +
                                std::to_string(options.connect_timeout.count()) + " s";
  auto exec = co_await asio::this_coro::executor;
  tcp::resolver resolver(exec);
  const std::string service = std::to_string(u->port);
  auto job = resolver.async_resolve(u->host, service, kTuple);
  auto limited_job = rt::timeout(deadline - Clock::now(), std::move(job));
  auto limited = co_await std::move(limited_job);
  if (!limited) co_return transport_fail(timed_out);
  auto& [rec, results] = *limited;
  if (rec || results.empty()) {
    if (rec) rethrow_abort(rec);
    if (!rec || rec == asio::error::host_not_found || rec == asio::error::host_not_found_try_again) {
      co_return transport_fail("ws connect: IO error: could not resolve to any address");
    }
    co_return transport_fail("ws connect: IO error: " + rec.message());
  }
  if (!u->secure()) {
    for (const auto& entry : results) {
      if (!is_loopback_host(entry.endpoint().address().to_string())) {
        co_return transport_fail("ws connect: URL error: ws is allowed only to a loopback host");
      }
    }
  }
  auto impl = std::make_shared<WsStream::Impl>();
  impl->max_message = options.max_message_bytes;
  impl->close_timeout = options.close_timeout;
  if (u->secure()) {
    auto ctx = detail::make_tls_context(options.roots_pem, /*fresh_store=*/true);
    if (!ctx) co_return transport_fail("ws connect: IO error: " + ctx.error().text);
    impl->tls_ctx = std::move(*ctx);
    impl->tls = std::make_unique<TlsWs>(exec, *impl->tls_ctx);
    if (auto ok = detail::prepare_tls_peer(impl->tls->next_layer().next_layer().native_handle(), u->host, u->host_is_ip); !ok) {
      co_return transport_fail("ws connect: TLS error: Invalid DNS name");
    }
  } else {
    impl->plain = std::make_unique<PlainWs>(exec);
  }
  beast::tcp_stream& lowest = impl->tls ? beast::get_lowest_layer(*impl->tls) : beast::get_lowest_layer(*impl->plain);
  lowest.expires_at(deadline);
  auto [cec, ep] = co_await lowest.async_connect(results, kTuple);
  if (cec) {
    rethrow_abort(cec);
    if (cec == beast::error::timeout) co_return transport_fail(timed_out);
    co_return transport_fail("ws connect: IO error: " + cec.message());
  }
  if (impl->tls) {
    auto [hec] = co_await impl->tls->next_layer().next_layer().async_handshake(ssl::stream_base::client, kTuple);
    if (hec) {
      rethrow_abort(hec);
      if (hec == beast::error::timeout) co_return transport_fail(timed_out);
      co_return transport_fail("ws connect: IO error: " +
                                detail::tls_handshake_failure(impl->tls->next_layer().next_layer().native_handle(), hec));
    }
  }

  // 3. The upgrade.
  NetResult<void> up;
  if (impl->tls) {
    up = co_await upgrade(*impl->tls, u->authority, u->target, headers, options.close_timeout, timed_out);
  } else {
    up = co_await upgrade(*impl->plain, u->authority, u->target, headers, options.close_timeout, timed_out);
  }
  if (!up) co_return net_fail(up.error());
  if (impl->tls) limit_teardown(*impl->tls, impl);
  else limit_teardown(*impl->plain, impl);
  co_return WsStream(std::move(impl));
}

}  // namespace nuvro::net

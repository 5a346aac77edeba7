/*
 * Tests device enrollment from its byte layouts up to whole redemptions over loopback TCP. The
 * first tests pin encodings, size limits and refusal reasons without a responder. The fixture then
 * plays the enroller: its accept loop gives a stream a permit and a session, and judge() checks
 * the device's signature against that session's binding before the test's verdict goes back. Tests
 * of deadlines and pauses move a manual clock, and wait for the expected sleeps to be registered
 * before they do. Later tests go through an invite's own endpoints and a relay, or trade sessions
 * with a Python Noise peer.
 */
#include "sdk/enrollment/session.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/ip/tcp.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <thread>

#include "cli/process_support.h"
#include "core/enrollment/trust_domain.h"
#include "core/identity/relay_registration.h"
#include "core/relay/blind_relay_server.h"
#include "core/relay/relay_client.h"
#include "core/relay/relay_serve_state.h"
#include "core/relay/relay_service.h"
#include "core/relay/tunnel_frame.h"
#include "platform/as_tuple.h"
#include "platform/hex.h"
#include "platform/runtime.h"
#include "support/runtime_support.h"
#include "support/build_paths.h"

namespace zev {
namespace enrollment_session_test {

using asio::ip::tcp;
using nlohmann::json;

ByteArray<32> bytes32(uint8_t v) {
  ByteArray<32> a;
  a.fill(v);
  return a;
}

Bytes text_bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// The spans may point into temporaries of the call, such as `Bytes{0}`: those live until the full
// expression ends, and the bytes are copied out before that.
Bytes cat(std::initializer_list<ByteSpan> parts) {
  Bytes out;
  for (ByteSpan p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(EnrollmentResponse, DecodeRefusalsInOrderAndRoundTrips) {
  const Bytes tag = text_bytes("RMRS");
  Bytes accepted_header = cat({tag, Bytes{0}, Bytes(16, 0xAB), Bytes{1}});
  // Takes the declared length and the real body size apart, so that they can disagree. The length
  // is written as four little-endian bytes: with_length(3, 2) appends 3 0 0 0 and two filler
  // bytes, one too few, while with_length(3, 4) leaves one byte over.
  auto with_length = [&](uint32_t b, size_t body) {
    Bytes out = accepted_header;
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(b >> (8 * i)));
    out.resize(out.size() + body, 0x5A);
    return out;
  };
  struct Case {
    const char* name;
    Bytes bytes;
    const char* reason;
  };
  // The reason depends on which check fails first. A kind 0 answer has 26 bytes before its bundle:
  // tag 4, kind 1, id 16, reissued flag 1, length 4. At 21 bytes the flag is absent and the answer
  // is malformed, at 25 the flag is fine but the length is a byte short, hence truncated. The
  // 32769 case carries its full body, so the limit itself is what refuses it, not a lack of bytes.
  const Case cases[] = {
      {"empty", {}, "malformed response"},
      {"other tag", text_bytes("RMRQ\x01"), "malformed response"},
      {"tag alone", tag, "truncated"},
      {"kind 0 at 21 bytes", cat({tag, Bytes{0}, Bytes(16, 0)}), "malformed response"},
      {"reissued 2", cat({tag, Bytes{0}, Bytes(16, 0), Bytes{2}, Bytes(4, 0)}),
       "malformed response"},
      {"kind 0 at 25 bytes", cat({tag, Bytes{0}, Bytes(16, 0), Bytes{0}, Bytes(3, 0)}),
       "truncated"},
      {"bundle length 0", with_length(0, 0), "invalid bundle length"},
      {"bundle length 32769", with_length(32769, 32769), "invalid bundle length"},
      {"bundle cut", with_length(3, 2), "truncated"},
      {"bytes after the bundle", with_length(3, 4), "trailing bytes"},
      {"pending with a byte more", cat({tag, Bytes{1, 0}}), "trailing bytes"},
      {"refused without a code", cat({tag, Bytes{2}}), "unknown refusal"},
      {"refusal code 0", cat({tag, Bytes{2, 0}}), "unknown refusal"},
      {"refusal code 8", cat({tag, Bytes{2, 8}}), "unknown refusal"},
      {"refused with a byte more", cat({tag, Bytes{2, 7, 0}}), "trailing bytes"},
      {"kind 3", cat({tag, Bytes{3}}), "unknown response"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = EnrollmentResponse::decode(c.bytes);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.reason);
  }

  ByteArray<16> id{};
  id.fill(0xAB);
  // Covers both values of the reissued flag, the largest and the smallest bundle, the bodiless
  // pending answer and the first and last refusal codes.
  const EnrollmentResponse answers[] = {
      EnrollmentResponse::accepted(id, true, Bytes(32768, 0x5A)),
      EnrollmentResponse::accepted(id, false, Bytes{9}),
      EnrollmentResponse::pending(),
      EnrollmentResponse::refused(EnrollmentRefusal::InvalidProof),
      EnrollmentResponse::refused(EnrollmentRefusal::ServiceUnavailable),
  };
  for (const auto& a : answers) {
    const Bytes encoded = a.encode();
    auto back = EnrollmentResponse::decode(encoded);
    ASSERT_TRUE(back.ok()) << back.error();
    EXPECT_EQ(*back, a);
  }
  // Decoding what encode() wrote would also pass if both sides shared a layout error, so three
  // encodings are compared with bytes built by hand. This one matches only because the id, the
  // flag and the filler above repeat those of accepted_header and with_length().
  EXPECT_EQ(answers[0].encode(), with_length(32768, 32768));
  EXPECT_EQ(answers[2].encode(), cat({tag, Bytes{1}}));
  EXPECT_EQ(answers[4].encode(), cat({tag, Bytes{2, 7}}));
}

TEST(EnrollmentResponse, RefusalTexts) {
  // The codes travel as single bytes, so each number is tied to its text here. Renumbering the
  // enum would change what a peer reads; 1 to 7 is also the range outside which decode() answers
  // "unknown refusal".
  const std::pair<uint8_t, const char*> texts[] = {
      {1, "invitation or proof is invalid"},
      {2, "invitation has expired"},
      {3, "invitation is bound to another claim"},
      {4, "invitation or device has been revoked"},
      {5, "claim was denied"},
      {6, "receipt recovery window is closed"},
      {7, "enrollment service unavailable"},
  };
  for (const auto& [code, text] : texts) {
    EXPECT_EQ(message(static_cast<EnrollmentRefusal>(code)), text);
  }
  EXPECT_EQ(enrollment_protocol_name(), "Noise_NK_25519_ChaChaPoly_BLAKE2s");
}

TEST(EnrollmentRequest, LayoutAndEveryFaultIsNoRequest) {
  const Bytes invite(300, 0x11);
  const Bytes intent(70, 0x22);
  Signature sig{};
  sig.fill(0x33);
  const Bytes good = EnrollmentRequest::encode(invite, intent, sig);
  // The 72 bytes besides the two records are the tag (4), two 16-bit lengths (2 + 2) and the
  // signature (64). Here that makes 300 + 70 + 72 = 442.
  ASSERT_EQ(good.size(), invite.size() + intent.size() + 72);
  // The invite length is little-endian: 44 + 1 * 256 = 300.
  EXPECT_EQ(Bytes(good.begin(), good.begin() + 6), cat({text_bytes("RMRQ"), Bytes{44, 1}}));
  auto back = EnrollmentRequest::decode(good);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(back->invite, invite);
  EXPECT_EQ(back->intent, intent);
  EXPECT_EQ(back->signature, sig);

  // The largest request the reader takes: 4096 bytes in all.
  const Bytes big = EnrollmentRequest::encode(Bytes(4096 - 72 - 77, 1), Bytes(77, 2), sig);
  ASSERT_EQ(big.size(), 4096u);
  EXPECT_TRUE(EnrollmentRequest::decode(big).has_value());

  auto with_trailing = good;
  with_trailing.push_back(0);
  auto invite_past_end = good;
  invite_past_end[4] = 0xFF;
  invite_past_end[5] = 0xFF;
  auto intent_past_end = good;
  // The intent length follows the 6 leading bytes and the 300 of the invite. Setting its low byte
  // turns 70 into 255, while only 70 + 64 = 134 bytes are left after the length field.
  intent_past_end[6 + 300] = 0xFF;
  struct Case {
    const char* name;
    Bytes bytes;
  };
  // Decoding gives no reason, only the absence of a request, so each entry breaks a single rule.
  // The 4097-byte one has consistent lengths (3948 + 77 + 72) and fails on the total size alone.
  const Case cases[] = {
      {"3 bytes", Bytes(3, 'R')},
      {"4097 bytes", EnrollmentRequest::encode(Bytes(4096 - 72 - 76, 1), Bytes(77, 2), sig)},
      {"other tag", cat({text_bytes("RMRS"), Bytes(good.begin() + 4, good.end())})},
      {"tag and one byte", cat({text_bytes("RMRQ"), Bytes{0}})},
      {"invite length past the end", invite_past_end},
      {"intent length past the end", intent_past_end},
      {"signature cut", Bytes(good.begin(), good.end() - 1)},
      {"trailing byte", with_trailing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(EnrollmentRequest::decode(c.bytes).has_value());
  }
}

TEST(EnrollmentProof, LayoutOfTheSignedBytes) {
  // The arguments are, in order, the session binding, the invite digest, the device and the intent
  // digest, as judge() passes them. Each gets its own fill byte, so two swapped fields would be
  // noticed.
  const auto m = enrollment_proof_message(bytes32(1), bytes32(2), EntityId(bytes32(3)), bytes32(4));
  const std::string label(m.begin(), m.begin() + 29);
  EXPECT_EQ(label, "zev-edev enrollment redeem v1");
  // Each field is 32 bytes and they follow the 29-byte label without separators: 29, 61, 93, 125.
  // A changed offset would invalidate signatures made by the other side.
  const std::pair<size_t, uint8_t> fields[] = {{29, 1}, {61, 2}, {93, 3}, {125, 4}};
  for (const auto& [offset, v] : fields) {
    SCOPED_TRACE(offset);
    EXPECT_EQ(Bytes(m.begin() + static_cast<ptrdiff_t>(offset),
                    m.begin() + static_cast<ptrdiff_t>(offset) + 32),
              Bytes(32, v));
  }
}

// A connected pair of loopback TCP sockets on the runtime's executor.
struct SocketPair {
  tcp::socket a;
  tcp::socket b;
};

asio::awaitable<SocketPair> socket_pair() {
  auto ex = co_await asio::this_coro::executor;
  tcp::acceptor acceptor(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  tcp::socket a(ex);
  // Connecting before accepting works in one coroutine because the acceptor already listens, and
  // the kernel completes the connection from its backlog. Awaiting the accept first would never
  // get as far as the connect.
  co_await a.async_connect(acceptor.local_endpoint(), asio::use_awaitable);
  tcp::socket b = co_await acceptor.async_accept(asio::use_awaitable);
  co_return SocketPair{std::move(a), std::move(b)};
}

// Writes `raw` on one end, closes it, and reads one frame of at most `max`.
asio::awaitable<std::string> read_after(Bytes raw, size_t max) {
  SocketPair p = co_await socket_pair();
  // Nobody reads yet, so the whole frame has to fit in the kernel's socket buffers for this write
  // to finish. The largest one used is 2 + 32810 bytes.
  std::error_code wec = co_await write_all(p.a, raw);
  if (wec) co_return "write failed";
  // Closing before the read gives the reader an end of stream after the last byte. Without it the
  // cases with too few bytes would wait forever instead of reporting "closed" or "early eof".
  close_tcp(p.a);
  auto r = co_await read_enrollment_frame(p.b, max);
  if (!r.ok()) co_return r.error().message();
  // An end of stream before a complete length is no error: the read succeeds and holds no frame.
  if (!r->has_value()) co_return "closed";
  co_return "body " + std::to_string((*r)->size());
}

// The frame length is big-endian, unlike the lengths inside requests and responses: 4112 becomes
// 0x10 0x10 and 129 becomes 0x00 0x81. Values above 65535 lose their upper bits.
Bytes header(size_t n) { return Bytes{static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)}; }

TEST(EnrollmentFrame, BoundsClosedAndEarlyEof) {
  auto rt = testing::make_runtime(2);
  struct Case {
    const char* name;
    Bytes raw;
    size_t max;
    std::string want;
  };
  // Each limit is tried at its value and one above. 4112 is the largest request, 4096, plus the
  // 16-byte ChaChaPoly tag; 32810 is the largest response, 26 + 32768, plus the same tag. The 4113
  // and 32811 entries send no body at all: the bounds error shows that the length is judged before
  // any body is awaited, as otherwise they would end in "early eof".
  const Case cases[] = {
      {"length 0", header(0), 128, "enrollment frame length out of bounds"},
      {"128 handshake", cat({header(128), Bytes(128, 1)}), 128, "body 128"},
      {"129 handshake", cat({header(129), Bytes(129, 1)}), 128,
       "enrollment frame length out of bounds"},
      {"4112 request", cat({header(4112), Bytes(4112, 1)}), 4112, "body 4112"},
      {"4113 request", header(4113), 4112, "enrollment frame length out of bounds"},
      {"32810 response", cat({header(32810), Bytes(32810, 1)}), 32810, "body 32810"},
      {"32811 response", header(32811), 32810, "enrollment frame length out of bounds"},
      {"nothing", {}, 128, "closed"},
      {"one header byte", Bytes{0}, 128, "closed"},
      {"cut body", cat({header(10), Bytes(9, 1)}), 128, "early eof"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto task = [raw = c.raw, max = c.max]() { return read_after(raw, max); };
    auto r = rt->block_on(task());
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(*r, c.want);
  }
  // A body too long for the length is refused and nothing is written.
  auto too_long = []() -> asio::awaitable<std::string> {
    SocketPair p = co_await socket_pair();
    // One byte more than a 16-bit length can state. The reader's "closed" below proves that not
    // even a header went out ahead of the refusal.
    Bytes body(65536, 1);
    auto w = co_await write_enrollment_frame(p.a, body);
    close_tcp(p.a);
    auto r = co_await read_enrollment_frame(p.b, 65535);
    co_return (w.ok() ? std::string("written") : w.error().message()) +
        (r.ok() && !r->has_value() ? " / closed" : " / data");
  };
  auto r = rt->block_on(too_long());
  ASSERT_TRUE(r.ok());
  EXPECT_EQ(*r, "frame exceeds u16 length / closed");
}

// The responder of the tests: a loopback listener whose sessions judge by
// checking the proof against the session's own binding.
class SessionFixture : public ::testing::Test {
 protected:
  // Members are initialised in declaration order and later ones use earlier ones:
  // responder_public_ needs static_secret_, and invite_ needs responder_public_ and issuer_.
  // Moving one above what it reads would use an object not yet constructed.
  std::unique_ptr<Runtime> rt_ = testing::make_runtime(4);
  EntityKeypair issuer_ = EntityKeypair::from_secret(bytes32(0x11));
  EntityKeypair device_ = EntityKeypair::from_secret(bytes32(0x22));
  ByteArray<32> static_secret_ = bytes32(0x44);
  noise::PublicKey responder_public_ =
      noise::keypair_from_secret(SecretBytes<32>(std::span<const uint8_t, 32>(static_secret_)))
          .public_key;
  InviteRecord invite_ = mint(responder_public_);
  // One permit per running session, four in all. Tests read the free count to learn that a session
  // has started (3) or ended (4).
  std::shared_ptr<AsyncSemaphore> permits_ = std::make_shared<AsyncSemaphore>(4);
  // Guards bindings_, which sessions fill on the runtime's threads while the test thread reads or
  // clears it.
  std::mutex mu_;
  std::vector<noise::Hash> bindings_;
  // The answer for a request whose proof holds. It is not covered by mu_, so replace it only while
  // no session is being judged, as the tests do between redemptions.
  std::function<EnrollmentResponse()> verdict_ = [] {
    ByteArray<16> id{};
    id.fill(9);
    return EnrollmentResponse::accepted(id, false, Bytes{1, 2, 3});
  };
  std::unique_ptr<tcp::acceptor> acceptor_;
  std::shared_ptr<EnrollmentService> service_;

  // An invite to `responder` at the direct endpoint, the relay, or both.
  InviteRecord mint(const noise::PublicKey& responder,
                    std::optional<std::string> direct = "127.0.0.1:4100",
                    std::optional<InviteRelay> relay = std::nullopt) const {
    InviteTerms t;
    t.trust_domain = "home.lab";
    t.trust_domain_id = bootstrap_trust_domain_digest(bytes32(0x77));
    // Most tests dial through redeem(), which takes the port by itself, so the default endpoint is
    // then just a part of the signed invite. It matters where the invite connector is used.
    t.direct_endpoint = std::move(direct);
    t.relay = std::move(relay);
    t.responder_key = responder;
    // Fixed times keep the invite the same from run to run. judge() compares them with no clock,
    // so they do not have to surround the present.
    t.issued_at = 1000;
    t.expires_at = 2000;
    t.relations = {InviteRelation::Zori};
    return InviteRecord::mint(t, issuer_).value();
  }
  static InviteRelay relay_at(uint16_t port) {
    InviteRelay via;
    via.endpoint = "127.0.0.1:" + std::to_string(port);
    via.registration_id.fill(0x5e);
    return via;
  }
  RedemptionIntent intent() const {
    // Names the digest of whatever invite_ holds at this moment. A test that mints another invite
    // has to call this again afterwards, or the device refuses the intent as belonging to another
    // invite.
    return RedemptionIntent::for_invite(invite_, device_.entity_id()).value();
  }

  // Stands in for the enroller's decision. A request that cannot be decoded and a signature that
  // does not verify get the same InvalidProof answer, and verdict_ is asked only after the proof
  // holds.
  EnrollmentResponse judge(const noise::Hash& binding, ByteSpan plain) {
    {
      std::lock_guard lock(mu_);
      // Recorded ahead of every check, so refused requests count as well. An empty list therefore
      // means that no session got as far as a decrypted request.
      bindings_.push_back(binding);
    }
    auto refused = EnrollmentResponse::refused(EnrollmentRefusal::InvalidProof);
    auto req = EnrollmentRequest::decode(plain);
    if (!req) return refused;
    auto invite = InviteRecord::decode(req->invite);
    auto intent = RedemptionIntent::decode(req->intent);
    if (!invite.ok() || !intent.ok()) return refused;
    // Built from this session's binding rather than anything the request claims. A request copied
    // into another session carries a signature over the old binding and fails to verify here.
    const auto proof = enrollment_proof_message(binding, invite_digest(*invite), intent->device,
                                                intent->digest());
    if (!intent->device.verify(proof, req->signature).ok()) return refused;
    return verdict_();
  }

  // Starts the listener; every accepted stream runs one session.
  uint16_t listen(Clock* clock = &SystemClock::instance()) {
    service_ = std::make_shared<EnrollmentService>();
    service_->static_secret = SecretBytes<32>(std::span<const uint8_t, 32>(static_secret_));
    service_->clock = clock;
    // Captures the fixture, so no session may still run when the fixture is destroyed. TearDown()
    // stops the runtime for that reason.
    service_->judge = [this](const noise::Hash& b, ByteSpan p) { return judge(b, p); };
    auto bound = [this]() -> asio::awaitable<uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      // Port 0 lets the kernel choose a free port, which is then read back; tests can run side by
      // side without agreeing on numbers.
      acceptor_ = std::make_unique<tcp::acceptor>(
          ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      co_return acceptor_->local_endpoint().port();
    };
    const uint16_t port = rt_->block_on(bound()).value();
    auto loop = [this]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor_->async_accept(kAsTuple);
        if (ec) co_return;
        std::optional<SemaphorePermit> permit = permits_->try_acquire();
        // Without a permit the accepted socket goes out of scope at once and closes. The device
        // sees a connection that ended before message two, the same sign a wrong responder key
        // gives.
        if (!permit) continue;
        // The permit moves into the session and is held as long as the session lasts, so the free
        // count follows the live sessions.
        spawn(serve_enrollment_session(std::move(s), std::move(*permit), service_));
      }
    };
    spawn(*rt_, loop);
    return port;
  }

  Result<EnrollmentResponse, RedeemError> redeem(uint16_t port, const RedemptionIntent& i,
                                                 Clock& clock = SystemClock::instance()) {
    auto call = [&]() {
      return redeem_enrollment(invite_, i, device_, std::chrono::seconds(30),
                               direct_enrollment_connector(SocketAddr::v4({127, 0, 0, 1}, port)),
                               clock);
    };
    // Two results are nested here: the outer one tells whether the runtime ran the call, the inner
    // one is the redemption's own outcome. Only the outer is unwrapped, so a refusal reaches the
    // test as a value.
    return rt_->block_on(call()).value();
  }

  // The same, left running on `clock` (which `i` must outlive).
  JoinHandle<Result<EnrollmentResponse, RedeemError>> redeem_later(uint16_t port,
                                                                   const RedemptionIntent& i,
                                                                   Clock& clock) {
    // The port is copied because this function returns while the call is still running. The intent
    // and the clock stay references to the caller's objects, so both must live until the handle is
    // joined.
    auto call = [this, port, &i, &clock]() {
      return redeem_enrollment(invite_, i, device_, std::chrono::seconds(30),
                               direct_enrollment_connector(SocketAddr::v4({127, 0, 0, 1}, port)),
                               clock);
    };
    return spawn(*rt_, call);
  }

  void TearDown() override {
    // There is no acceptor when a test never listened or has already reset it.
    if (acceptor_) {
      auto close = [this]() -> asio::awaitable<void> {
        // Closed on the runtime, where the accept loop uses it. The pending accept then completes
        // with an error, which is the loop's only way out.
        acceptor_->close();
        co_return;
      };
      (void)rt_->block_on(close());
    }
    // Sessions and the accept loop reach the fixture through `this`; they have to stop before its
    // members are destroyed.
    rt_->stop();
  }
};

TEST_F(SessionFixture, EveryVerdictReachesTheDevice) {
  const uint16_t port = listen();
  ByteArray<16> id{};
  id.fill(9);
  struct Case {
    const char* name;
    std::function<EnrollmentResponse()> verdict;
    std::optional<EnrollmentResponse> answer;
    std::string error;
  };
  // The first entry copies the default verdict before the loop below starts to replace it. A
  // refusal is not an answer to the caller: it comes back as an error of kind Refused, and a
  // verdict that throws reaches the device as "service unavailable" instead of a dropped
  // connection.
  const Case cases[] = {
      {"accepted", verdict_, EnrollmentResponse::accepted(id, false, Bytes{1, 2, 3}), ""},
      {"pending", [] { return EnrollmentResponse::pending(); }, EnrollmentResponse::pending(), ""},
      {"refused",
       [] { return EnrollmentResponse::refused(EnrollmentRefusal::BoundToAnotherClaim); },
       std::nullopt, "enrollment refused: invitation is bound to another claim"},
      {"judgement throws",
       []() -> EnrollmentResponse { throw std::runtime_error("ledger on fire"); }, std::nullopt,
       "enrollment refused: enrollment service unavailable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    verdict_ = c.verdict;
    auto r = redeem(port, intent());
    if (c.answer) {
      ASSERT_TRUE(r.ok()) << r.error().message();
      EXPECT_EQ(*r, *c.answer);
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().kind, RedeemError::Kind::Refused);
      EXPECT_EQ(r.error().message(), c.error);
    }
  }
  // Each session had a binding of its own, and every permit came back.
  std::lock_guard lock(mu_);
  // Exactly one binding per case: none of these answers, refusals included, made the device try
  // again.
  ASSERT_EQ(bindings_.size(), 4u);
  for (size_t i = 1; i < bindings_.size(); ++i) EXPECT_NE(bindings_[i], bindings_[0]);
  // The device has its answer before the session has necessarily ended, so the last permit may
  // return a little later.
  EXPECT_TRUE(testing::eventually([&] { return permits_->available() == 4; }));
}

TEST_F(SessionFixture, DeviceRefusalsBeforeAndOutsideTheExchange) {
  // An intent of another device, and one for another invite.
  const EntityKeypair other = EntityKeypair::from_secret(bytes32(0x23));
  auto foreign = RedemptionIntent::for_invite(invite_, other.entity_id()).value();
  // Nothing listens for this test. Had the device dialled port 1 first, a connection error would
  // appear instead of the complaint about the intent, so the text also shows that the check comes
  // before any connection.
  auto r = redeem(1, foreign);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(),
            "redemption intent is not valid for this device and invite: subject is not the "
            "intended device");
  auto stale = intent();
  // Flipping one bit of the digest is enough to make the intent name some other invite, while the
  // device in it is still the right one.
  stale.invite_digest[0] ^= 1;
  r = redeem(1, stale);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().kind, RedeemError::Kind::IntentInvalid);
}

// A responder that closes before message two is tried again after growing
// pauses on the device's clock. A full responder that then frees a permit
// serves the device; one whose key is not the token's closes every time,
// and at the timeout the device names both causes.
TEST_F(SessionFixture, AResponderThatClosesIsTriedAgainUntilTheTimeout) {
  const uint16_t port = listen();
  ManualClock clock;
  const RedemptionIntent mine = intent();
  // Takes all four permits before the device dials, so its first connection is certain to be
  // closed unanswered.
  std::optional<SemaphorePermit> every_permit = permits_->try_acquire(4);
  ASSERT_TRUE(every_permit);
  auto full = redeem_later(port, mine, clock);
  // Closed once: the device pauses (beside its deadline's sleep).
  ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  EXPECT_FALSE(full.is_finished());
  // Room is made before time moves. In the other order the second try could find the responder
  // still full, and the device would enter another pause that nothing here ends.
  every_permit.reset();
  clock.advance(kEnrollmentRetryFirst);
  auto served = full.blocking_join();
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(served->ok()) << served->error().message();
  EXPECT_EQ((*served)->kind, EnrollmentResponse::Kind::Accepted);

  // A token naming another responder key: the responder cannot read its
  // message one and closes.
  invite_ = mint(noise::keypair_from_secret(SecretBytes<32>(std::span<const uint8_t, 32>(
                                                bytes32(0x45))))
                     .public_key);
  {
    std::lock_guard lock(mu_);
    // Drops the binding of the session served above, so that an empty list at the end shows that
    // the wrong key never got a request judged.
    bindings_.clear();
  }
  const RedemptionIntent theirs = intent();
  auto wrong_key = redeem_later(port, theirs, clock);
  size_t pauses = 0;
  // Each round waits until the device has either finished or gone to sleep twice, for its pause
  // and its deadline, and then moves the clock by the longest pause, which outlasts any pause it
  // may be in. The steps add up until the 30 s timeout passes; the limit of 20 turns an endless
  // retry into a failure.
  while (!wrong_key.is_finished()) {
    ASSERT_TRUE(testing::eventually(
        [&] { return wrong_key.is_finished() || clock.sleepers() >= 2; }));
    if (wrong_key.is_finished()) break;
    clock.advance(kEnrollmentRetryLongest);
    ASSERT_LT(++pauses, 20u);
  }
  // More than two pauses means that the device kept trying and did not give up after its first or
  // second closed connection.
  EXPECT_GT(pauses, 2u);
  auto refused = wrong_key.blocking_join();
  ASSERT_TRUE(refused.ok());
  ASSERT_FALSE(refused->ok());
  EXPECT_EQ(refused->error().kind, RedeemError::Kind::Closed);
  EXPECT_EQ(refused->error().message(),
            "enrollment responder closed the connection before answering: it may be busy, or "
            "the token's responder key does not match it");
  std::lock_guard lock(mu_);
  EXPECT_TRUE(bindings_.empty());
}

// Message one as a device writes it to `responder`.
Bytes first_handshake_message(const noise::PublicKey& responder) {
  noise::HandshakeConfig config;
  config.pattern = &noise::pattern_nk();
  config.initiator = true;
  // The prologue is mixed into the handshake hash on both ends. With any other bytes here the
  // responder could not authenticate message one.
  config.prologue = as_bytes(kEnrollmentPrologue);
  config.rs = responder;
  auto hs = noise::HandshakeState::create(std::move(config)).value();
  // The payload stays empty: a first message that carries one is answered by closing the
  // connection.
  return hs.write_message({}).value();
}

// A client that connects and says nothing is closed at the first-message
// deadline; one that sends message one and then nothing holds its permit
// until the session deadline. Both on the service's clock.
TEST_F(SessionFixture, SilentClientsAreClosedAtTheirDeadlines) {
  ManualClock clock;
  const uint16_t port = listen(&clock);
  const Bytes hello = first_handshake_message(responder_public_);
  struct Case {
    const char* name;
    bool says_hello;
    Duration held_for;
  };
  // The first entry should lose its permit at the first-message limit, the second only 10 s after
  // its session began, although both go quiet.
  const Case cases[] = {
      {"silent from the start", false, kEnrollmentFirstMessageTimeout},
      {"silent after message one", true, std::chrono::seconds(10)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Shared with the client's coroutine, which may still run if an assertion leaves the loop
    // early.
    auto greeted = std::make_shared<std::atomic<bool>>(false);
    auto connect = [port, hello, greeted, says = c.says_hello]() -> asio::awaitable<std::string> {
      auto ex = co_await asio::this_coro::executor;
      tcp::socket s(ex);
      co_await s.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port),
                               asio::use_awaitable);
      if (says) {
        auto sent = co_await write_enrollment_frame(s, hello);
        if (!sent.ok()) co_return sent.error().message();
        auto second = co_await read_enrollment_frame(s, kEnrollmentHandshakeFrame);
        if (!second.ok() || !second->has_value()) co_return "no message two";
        greeted->store(true);
      }
      ByteArray<1> b{};
      // Nothing more is due from the responder, so this read ends only when the connection does.
      // An orderly end of stream becomes "closed"; a reset or a stray byte would give another text
      // and fail the comparison.
      std::error_code ec = co_await read_exact(s, b);
      co_return ec == asio::error::eof ? "closed" : ec.message();
    };
    auto client = spawn(*rt_, connect);
    // Three free permits show that the session exists. It also relies on all four having been free
    // before, which the last line of the loop makes sure of for the next case.
    ASSERT_TRUE(testing::eventually([&] { return permits_->available() == 3; }));
    if (c.says_hello) {
      // Once message two has arrived, the first-message stage is over and the session deadline is
      // the one left to test.
      ASSERT_TRUE(testing::eventually([&] { return greeted->load(); }));
    }
    // A session still waiting for message one has two sleeps, its first-message and its session
    // deadline; later only the session deadline remains. Moving the clock before they are
    // registered would start the deadline from the later time, and the client would never be
    // closed.
    ASSERT_TRUE(clock.wait_for_sleepers(c.says_hello ? 1 : 2, std::chrono::seconds(30)));
    // Stops one millisecond short, for example at 9.999 s of 10 s, to show that the permit is
    // still held, and then takes the last step. A deadline that fires early fails the first check,
    // one that fires late leaves the client waiting.
    clock.advance(c.held_for - std::chrono::milliseconds(1));
    EXPECT_EQ(permits_->available(), 3u);
    clock.advance(std::chrono::milliseconds(1));
    auto done = client.blocking_join();
    ASSERT_TRUE(done.ok());
    EXPECT_EQ(*done, "closed");
    EXPECT_TRUE(testing::eventually([&] { return permits_->available() == 4; }));
  }
}

// A responder whose listener never accepts: the device gives up at its own
// deadline on its clock, and not before.
TEST_F(SessionFixture, DeviceTimesOutOnASilentResponder) {
  ManualClock clock;
  // Binds and listens as listen() does but starts no accept loop. The kernel still completes the
  // connection from the backlog, so the device gets past connecting and waits for message two, not
  // in a retry pause.
  auto bound = [this]() -> asio::awaitable<uint16_t> {
    auto ex = co_await asio::this_coro::executor;
    acceptor_ = std::make_unique<tcp::acceptor>(
        ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_return acceptor_->local_endpoint().port();
  };
  const uint16_t port = rt_->block_on(bound()).value();
  const RedemptionIntent mine = intent();
  auto call = [&]() {
    return redeem_enrollment(invite_, mine, device_, std::chrono::seconds(30),
                             direct_enrollment_connector(SocketAddr::v4({127, 0, 0, 1}, port)),
                             clock);
  };
  auto pending = spawn(*rt_, call);
  // One sleep is expected, the deadline's: nothing was closed, so there is no pause beside it.
  ASSERT_TRUE(clock.wait_for_sleepers(1, std::chrono::seconds(30)));
  clock.advance(std::chrono::seconds(29));
  EXPECT_FALSE(pending.is_finished());
  clock.advance(std::chrono::seconds(1));
  auto r = pending.blocking_join();
  ASSERT_TRUE(r.ok());
  ASSERT_FALSE(r->ok());
  EXPECT_EQ(r->error().message(), "enrollment session timed out");
}

// The invite's own way in: its direct endpoint, or, when that refuses, its
// relay asked to join the stream to the enroller's registration.
TEST_F(SessionFixture, InviteConnectorTriesDirectThenTheRelay) {
  const uint16_t port = listen();
  // The invite connector dials what the invite says, so the invite is minted again now that the
  // listener's port is known.
  invite_ = mint(responder_public_, "127.0.0.1:" + std::to_string(port));
  const RedemptionIntent mine = intent();
  // Filled in by the connector with the way that led to the responder. It starts at None, so a
  // call that reached nobody leaves it unchanged.
  auto reached = std::make_shared<EnrollmentPath>(EnrollmentPath::None);
  auto direct = [&]() {
    return redeem_enrollment(invite_, mine, device_, std::chrono::seconds(30),
                             invite_enrollment_connector(invite_, SystemClock::instance(), reached),
                             SystemClock::instance());
  };
  auto joined = rt_->block_on(direct()).value();
  ASSERT_TRUE(joined.ok()) << joined.error().message();
  EXPECT_EQ(*reached, EnrollmentPath::Direct);

  // A relay that reads the 17-byte opening and refuses with status 2; the
  // direct endpoint (a closed port) is given up first.
  std::vector<uint8_t> opening;
  auto relay_bound = [&]() -> asio::awaitable<uint16_t> {
    auto ex = co_await asio::this_coro::executor;
    acceptor_ = std::make_unique<tcp::acceptor>(
        ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
    co_return acceptor_->local_endpoint().port();
  };
  const uint16_t relay_port = rt_->block_on(relay_bound()).value();
  auto relay = [&]() -> asio::awaitable<void> {
    tcp::socket s = co_await acceptor_->async_accept(asio::use_awaitable);
    // One byte of opening kind and a 16-byte registration id. The comparison at the end expects
    // 0x20 followed by sixteen 0x5e, the id that relay_at() sets.
    ByteArray<17> in{};
    co_await read_exact(s, in);
    opening.assign(in.begin(), in.end());
    const Bytes status{2};
    co_await write_all(s, status);
    close_tcp(s);
  };
  auto relay_task = spawn(*rt_, relay);
  const InviteRelay via = relay_at(relay_port);
  // This invite is kept apart from invite_, so the call below needs an intent made for it; one for
  // invite_ would be refused before any dialling.
  const InviteRecord relayed = mint(responder_public_, "127.0.0.1:1", via);
  const RedemptionIntent for_relayed =
      RedemptionIntent::for_invite(relayed, device_.entity_id()).value();
  auto refused_path = std::make_shared<EnrollmentPath>(EnrollmentPath::None);
  auto through = [&]() {
    return redeem_enrollment(relayed, for_relayed, device_, std::chrono::seconds(30),
                             invite_enrollment_connector(relayed, SystemClock::instance(), refused_path),
                             SystemClock::instance());
  };
  auto refused = rt_->block_on(through()).value();
  ASSERT_FALSE(refused.ok());
  // Both ways failed, and the error names the relay, the one tried last, rather than the closed
  // direct port.
  EXPECT_EQ(refused.error().message(), "enrollment relay: " + via.endpoint +
                                           ": relay refused: UnknownRegistration");
  // A refused relay stream is no way in.
  EXPECT_EQ(*refused_path, EnrollmentPath::None);
  // The relay's task writes `opening` on a runtime thread. Joining it first makes the bytes
  // complete and free to read here.
  ASSERT_TRUE(relay_task.blocking_join().ok());
  Bytes want{0x20};
  want.insert(want.end(), 16, 0x5e);
  EXPECT_EQ(Bytes(opening.begin(), opening.end()), want);
}

// A loopback socket of the test, closed with it.
struct TestSocket {
  int fd = -1;
  explicit TestSocket(int type) : fd(::socket(AF_INET, type | SOCK_CLOEXEC, 0)) {}
  // The source is left with -1, which its destructor skips, so one descriptor is closed once. The
  // vector of splices below depends on this, as copying is not allowed.
  TestSocket(TestSocket&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
  TestSocket(const TestSocket&) = delete;
  TestSocket& operator=(const TestSocket&) = delete;
  ~TestSocket() {
    if (fd >= 0) ::close(fd);
  }
  static sockaddr_in loopback(uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(port);
    return a;
  }
  // A source of its own, e.g. 127.0.0.2, before connecting.
  bool bind_to(std::array<uint8_t, 4> ip) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    // The four bytes are already in network order and are copied as they stand. The port stays 0,
    // so the kernel picks one and only the source address is fixed.
    std::memcpy(&a.sin_addr.s_addr, ip.data(), 4);
    return ::bind(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  bool connect_to(uint16_t port) {
    const sockaddr_in a = loopback(port);
    return ::connect(fd, reinterpret_cast<const sockaddr*>(&a), sizeof a) == 0;
  }
  // The outcome is dropped on purpose: a datagram that does not get through shows up as a missing
  // reply in read_once().
  void send_to(uint16_t port, ByteSpan b) {
    const sockaddr_in a = loopback(port);
    (void)::sendto(fd, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&a), sizeof a);
  }
  // One read within `wait_ms`: nothing at a timeout, empty at end of stream.
  std::optional<Bytes> read_once(int wait_ms) {
    pollfd p{fd, POLLIN, 0};
    // A failing poll counts as a timeout, and a failing receive below gives nothing as well, so an
    // empty value is left to mean end of stream.
    if (::poll(&p, 1, wait_ms) <= 0) return std::nullopt;
    uint8_t buf[2048];
    // A single receive, up to 2048 bytes. On a datagram socket that is one message, on a stream
    // whatever has arrived, which suffices for the one-byte relay statuses read here.
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0) return std::nullopt;
    return Bytes(buf, buf + n);
  }
};

// A relay whose share for the device's address is held by live splices
// turns the device's stream away; the device pauses on its clock and tries
// again, and once the splices have ended it reaches the enroller's
// registration and enrolls through it, within the same call.
TEST_F(SessionFixture, ARelayThatTurnsTheDeviceAwayIsTriedAgain) {
  (void)listen();
  constexpr size_t kPerHost = 2;
  RelayConfig config;
  config.tcp_connections_per_host = kPerHost;
  // The relay's wait for a dial-back runs on real time: room for a loaded
  // machine, never waited out when the test passes.
  config.splice_wait = std::chrono::seconds(30);
  auto bound = bind_relay_sockets(rt_->executor(), SocketAddr::v4_loopback(0));
  ASSERT_TRUE(bound.ok());
  // The relay uses the same port number for UDP and TCP: registrations go to it as datagrams, and
  // open_with() connects streams to it.
  const uint16_t relay_port = bound->udp->local_endpoint().port();
  auto relay_state = std::make_shared<RelayServeState>(
      bound->udp, std::make_unique<BlindRelayServer>(config, bytes32(0x61)), SystemClock::instance());
  JoinHandle<void> relay = spawn(*rt_, serve_relay(relay_state, *bound));

  // A registration made over UDP as a node makes it.
  auto exchange = [&](TestSocket& udp, const BlindRelayMessage& m) -> std::optional<BlindRelayMessage> {
    // Takes the next datagram as the reply to this one, which holds as long as the socket has no
    // splice offer waiting. Registration therefore comes before any request for that key.
    udp.send_to(relay_port, m.encode());
    std::optional<Bytes> got = udp.read_once(10000);
    if (!got) return std::nullopt;
    return BlindRelayMessage::decode(*got);
  };
  // Hello brings a challenge with a cookie and the address the relay saw; the key signs both, and
  // the Register message returns the cookie with the signature. Both steps must use one socket,
  // because another would be seen at another address. The relay's later splice offers are read
  // from that same socket.
  auto register_at = [&](TestSocket& udp, const EntityKeypair& key) {
    auto challenge = exchange(udp, BlindRelayMessage{BlindRelayMessage::Hello{key.entity_id().bytes}});
    if (!challenge || !std::holds_alternative<BlindRelayMessage::Challenge>(challenge->body)) return false;
    const auto& ch = std::get<BlindRelayMessage::Challenge>(challenge->body);
    const RelayRegistration reg = sign_relay_registration(key, ch.cookie, ch.observed);
    auto registered = exchange(
        udp, BlindRelayMessage{BlindRelayMessage::Register{key.entity_id().bytes, ch.cookie, reg.signature}});
    return registered && std::holds_alternative<BlindRelayMessage::Registered>(registered->body);
  };
  // The next splice offer whose token is not in `seen`; nothing when none
  // comes within 30 s.
  auto next_offer = [](TestSocket& udp,
                       const std::vector<RelaySpliceToken>& seen) -> std::optional<RelaySpliceToken> {
    for (;;) {
      std::optional<Bytes> got = udp.read_once(30000);
      if (!got) return std::nullopt;
      std::optional<BlindRelayMessage> m = BlindRelayMessage::decode(*got);
      const auto* offer = m ? std::get_if<BlindRelayMessage::SpliceOffer>(&m->body) : nullptr;
      // Anything that is not an offer is passed over, and so is a token already used. A repeated
      // offer for the first splice would otherwise be taken for the second one's.
      if (offer && std::find(seen.begin(), seen.end(), offer->token) == seen.end()) return offer->token;
    }
  };
  // The argument depends on the kind: a splice request names the registration it wants to reach, a
  // dial-back returns the token of the offer it answers.
  auto open_with = [&](TestSocket& t, TcpOpeningKind kind, const ByteArray<kRelayIdSize>& argument) {
    const auto opening = encode_relay_opening(kind, argument);
    return t.connect_to(relay_port) &&
           ::send(t.fd, opening.data(), opening.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(opening.size());
  };
  const EntityKeypair enroller = EntityKeypair::from_secret(bytes32(0x62));
  TestSocket udp(SOCK_DGRAM);
  ASSERT_TRUE(register_at(udp, enroller));

  // The host's share, held by splices to another registration: a spliced
  // connection never gives way to a newcomer (a proven tunnel that has gone
  // quiet would). Their dial-backs come from another loopback host.
  const EntityKeypair holder = EntityKeypair::from_secret(bytes32(0x63));
  TestSocket holder_udp(SOCK_DGRAM);
  ASSERT_TRUE(register_at(holder_udp, holder));
  std::vector<TestSocket> splices;
  std::vector<RelaySpliceToken> used;
  for (size_t i = 0; i < kPerHost; ++i) {
    TestSocket request(SOCK_STREAM);
    ASSERT_TRUE(open_with(request, TcpOpeningKind::SpliceRequest, registration_id(holder.entity_id().bytes)));
    std::optional<RelaySpliceToken> token = next_offer(holder_udp, used);
    ASSERT_TRUE(token) << "no splice offer for the holder";
    used.push_back(*token);
    TestSocket back(SOCK_STREAM);
    ASSERT_TRUE(back.bind_to({127, 0, 0, 2}));
    ASSERT_TRUE(open_with(back, TcpOpeningKind::DialBack, *token));
    // A status byte of 0 on each end says that the two are joined. Waiting for both makes sure
    // that the splice is live before the share is counted.
    ASSERT_EQ(request.read_once(10000), Bytes{0});
    ASSERT_EQ(back.read_once(10000), Bytes{0});
    // Keeping the sockets open is what holds the share. Left in the loop, they would close at the
    // end of the round and free their places.
    splices.push_back(std::move(request));
    splices.push_back(std::move(back));
  }
  ASSERT_EQ(relay_state->tcp_pool().held_by_host(SocketAddr::v4({127, 0, 0, 1}, 1)), kPerHost);

  InviteRelay via = relay_at(relay_port);
  // Replaces the filler id of relay_at() with the enroller's real one. The invite below has no
  // direct endpoint, so the relay is the only way in.
  via.registration_id = registration_id(enroller.entity_id().bytes);
  invite_ = mint(responder_public_, std::nullopt, via);
  const RedemptionIntent mine = intent();
  // The pauses and the deadline run on the device's clock; the relay's own
  // handshake deadline (a hang guard) on real time.
  ManualClock clock;
  auto reached = std::make_shared<EnrollmentPath>(EnrollmentPath::None);
  auto call = [&]() {
    return redeem_enrollment(invite_, mine, device_, std::chrono::seconds(30),
                             invite_enrollment_connector(invite_, SystemClock::instance(), reached), clock);
  };
  auto joining = spawn(*rt_, call);
  // Turned away: the device pauses (beside its deadline's sleep).
  ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));
  EXPECT_FALSE(joining.is_finished());
  // One refusal and no cut connection: the newcomer was turned away, and no live splice was ended
  // to make room for it.
  EXPECT_EQ(relay_state->server().counters().refused.load(), 1u);
  EXPECT_EQ(relay_state->tcp_pool().cut_count(), 0u);
  EXPECT_EQ(*reached, EnrollmentPath::None);

  // The relay offers the splice to the registered enroller, which dials
  // back and serves the session on the joined stream. Joined on every way
  // out of the test; each of its waits is bounded.
  std::jthread enroller_side([&] {
    // No offer has been sent to this socket yet, so there is no used token to skip. The offer
    // comes only once the device's second try is let in, which happens after the clock moves
    // further down.
    std::optional<RelaySpliceToken> token = next_offer(udp, {});
    ASSERT_TRUE(token) << "no splice offer for the enroller";
    auto dial_back = [&]() -> asio::awaitable<bool> {
      // A fresh stream to the relay that presents the token. After the relay accepts it, the bytes
      // that arrive are the device's, so the stream can be served just like one from the listener.
      auto joined = co_await relay_tcp_handshake(SocketAddr::v4_loopback(relay_port), TcpOpeningKind::DialBack,
                                                 *token, SystemClock::instance());
      if (!joined.ok()) co_return false;
      // Takes its place from the same permits as the accept loop does, because a session needs one
      // whichever way its stream came.
      std::optional<SemaphorePermit> permit = permits_->try_acquire();
      if (!permit) co_return false;
      spawn(serve_enrollment_session(std::move(joined).value(), std::move(*permit), service_));
      co_return true;
    };
    auto served_back = rt_->block_on(dial_back());
    EXPECT_TRUE(served_back.ok() && *served_back);
  });
  splices.clear();
  // The relay notices the closed sockets in its own time. Moving the clock earlier could let the
  // second try meet a full share again, which would raise the refusal count checked at the end.
  EXPECT_TRUE(testing::eventually([&] { return relay_state->tcp_pool().held() == 0; }));
  clock.advance(kEnrollmentRetryFirst);
  // A stream never served leaves the device waiting on its own clock: past
  // a bound, its deadline is run out so the call ends and the test fails.
  const bool ended = testing::eventually([&] { return joining.is_finished(); }, std::chrono::seconds(60));
  if (!ended) clock.advance(std::chrono::seconds(30));
  auto served = joining.blocking_join();
  // Joined before the assertions, so the enroller's part has finished and its own failures are
  // reported whichever way the checks below go.
  enroller_side.join();
  ASSERT_TRUE(ended) << "the device's second try was not served within 60 s";
  ASSERT_TRUE(served.ok());
  ASSERT_TRUE(served->ok()) << served->error().message();
  EXPECT_EQ((*served)->kind, EnrollmentResponse::Kind::Accepted);
  EXPECT_EQ(*reached, EnrollmentPath::Relay);
  // Still the one refusal from before the splices ended: the second try was let in.
  EXPECT_EQ(relay_state->server().counters().refused.load(), 1u);
  relay.abort();
}

// Which relay refusals the device waits out: one for room, or for an
// enroller the relay knows but could not join in time, is tried again after
// a pause on the device's clock and named at its deadline; a proof or a
// registration the relay does not know ends the call at once.
TEST_F(SessionFixture, OnlyRefusalsThatMayPassAreTriedAgain) {
  struct Case {
    RelayErrorCode code;
    bool tried_again;
  };
  const Case cases[] = {
      {RelayErrorCode::Capacity, true},
      {RelayErrorCode::Unreachable, true},
      {RelayErrorCode::UnknownRegistration, false},
      {RelayErrorCode::BadProof, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(message(c.code));
    // A relay that answers every opening with the refusal.
    auto bound = [this]() -> asio::awaitable<uint16_t> {
      auto ex = co_await asio::this_coro::executor;
      acceptor_ = std::make_unique<tcp::acceptor>(ex, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
      co_return acceptor_->local_endpoint().port();
    };
    const uint16_t relay_port = rt_->block_on(bound()).value();
    auto streams = std::make_shared<std::atomic<int>>(0);
    auto relay = [this, streams, code = c.code]() -> asio::awaitable<void> {
      for (;;) {
        auto [ec, s] = co_await acceptor_->async_accept(kAsTuple);
        if (ec) co_return;
        ByteArray<17> in{};
        // read_exact() returns an error code, so a true value means that the stream ended before a
        // whole opening. Such a stream gets no answer and is not counted.
        if (co_await read_exact(s, in)) continue;
        // Counted before the device can read its answer.
        streams->fetch_add(1);
        const Bytes status{static_cast<uint8_t>(code)};
        (void)co_await write_all(s, status);
        close_tcp(s);
      }
    };
    auto relay_task = spawn(*rt_, relay);

    const InviteRelay via = relay_at(relay_port);
    const InviteRecord relayed = mint(responder_public_, std::nullopt, via);
    const RedemptionIntent mine = RedemptionIntent::for_invite(relayed, device_.entity_id()).value();
    ManualClock clock;
    auto call = [&]() {
      return redeem_enrollment(relayed, mine, device_, std::chrono::seconds(30),
                               invite_enrollment_connector(relayed, SystemClock::instance()), clock);
    };
    auto joining = spawn(*rt_, call);
    if (c.tried_again) {
      // The pause after the refusal, beside the deadline's sleep.
      ASSERT_TRUE(clock.wait_for_sleepers(2, std::chrono::seconds(30)));
      EXPECT_FALSE(joining.is_finished());
      // Takes the clock to the deadline in one step. The call then has to end with the relay's
      // last refusal as its error, not with a bare timeout.
      clock.advance(std::chrono::seconds(30));
    }
    // For the refusals that end the call at once, nothing has moved the clock. Had the device
    // paused after one of them, this join would never return.
    auto refused = joining.blocking_join();
    ASSERT_TRUE(refused.ok());
    ASSERT_FALSE(refused->ok());
    EXPECT_EQ(refused->error().message(),
              "enrollment relay: " + via.endpoint + ": relay refused: " + std::string(message(c.code)));
    // A lower bound only: how many streams the device opens before its deadline is not what this
    // test fixes.
    EXPECT_GE(streams->load(), 1);
    // The acceptor is the relay task's alone until that task has ended.
    relay_task.abort();
    (void)relay_task.blocking_join();
    acceptor_.reset();
  }
}

// The other end played by dissononce (tests/wire/noise_peer.py).
std::vector<std::string> peer_argv(const json& config) {
  // The whole configuration is passed as one JSON argument, so the peer needs no input file or
  // pipe.
  return {ZEV_SYSTEM_PYTHON, std::string(ZEV_SOURCE_DIR) + "/tests/wire/noise_peer.py",
          config.dump()};
}

// End of output gives a null value and a line that is not JSON gives a discarded one, without
// throwing. Neither is an object, so callers test is_object() before they use a field.
json read_json_line(test::ChildProcess& p) {
  std::optional<std::string> line = p.read_line();
  if (!line) return json();
  return json::parse(*line, nullptr, false);
}

TEST_F(SessionFixture, DissononceInitiatorAgainstOurResponder) {
  const uint16_t port = listen();
  const Bytes intent_bytes = intent().encode();
  // The seed is the same as that of device_. The intent names that device, so a proof signed with
  // another key would be refused.
  json config = {{"session", "initiator"},
                 {"port", port},
                 {"responder_static_public", hex_encode(responder_public_)},
                 {"invite", hex_encode(invite_.raw)},
                 {"intent", hex_encode(intent_bytes)},
                 {"device_seed", hex_encode(bytes32(0x22))}};
  test::ChildProcess first(peer_argv(config));
  json out = read_json_line(first);
  ASSERT_EQ(first.wait_exit(std::chrono::seconds(30)), 0);
  ASSERT_TRUE(out.is_object());
  // Python's proof verified against our binding: the two hashes agree.
  {
    std::lock_guard lock(mu_);
    // A single session has run, so the first binding is the one the peer printed.
    ASSERT_EQ(bindings_.size(), 1u);
    EXPECT_EQ(out["binding"], hex_encode(bindings_[0]));
  }
  ByteArray<16> id{};
  id.fill(9);
  EXPECT_EQ(out["response"],
            hex_encode(EnrollmentResponse::accepted(id, false, Bytes{1, 2, 3}).encode()));

  // The same request replayed in a new session: its proof names the old
  // binding, so it is refused.
  json replay = {{"session", "initiator"},
                 {"port", port},
                 {"responder_static_public", hex_encode(responder_public_)},
                 {"request", out["request"]}};
  test::ChildProcess second(peer_argv(replay));
  json again = read_json_line(second);
  ASSERT_EQ(second.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_NE(again["binding"], out["binding"]);
  EXPECT_EQ(again["response"], hex_encode(EnrollmentResponse::refused(
                                              EnrollmentRefusal::InvalidProof)
                                              .encode()));

  // A first handshake message with a payload: closed before message two.
  json payload = config;
  // One byte in hex. Everything else equals the first run, which was accepted, so the payload
  // alone accounts for the closed connection.
  payload["payload1"] = "01";
  test::ChildProcess third(peer_argv(payload));
  json closed = read_json_line(third);
  ASSERT_EQ(third.wait_exit(std::chrono::seconds(30)), 0);
  EXPECT_EQ(closed["closed"], "handshake");
}

TEST_F(SessionFixture, OurDeviceAgainstDissononceResponder) {
  ByteArray<16> id{};
  id.fill(5);
  // Prepared and encoded here, then sent by the peer as it stands. The bundle of 700 bytes and the
  // set reissued flag differ from the fixture's default answer, so that one could not pass for it.
  const Bytes answer = EnrollmentResponse::accepted(id, true, Bytes(700, 0x61)).encode();
  struct Case {
    const char* name;
    std::string payload2;
    bool accepted;
  };
  const Case cases[] = {{"empty payload", "", true}, {"payload in message two", "02", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json config = {{"session", "responder"},
                   {"responder_static_secret", hex_encode(static_secret_)},
                   {"payload2", c.payload2},
                   {"response", hex_encode(answer)}};
    test::ChildProcess peer(peer_argv(config));
    // The peer prints two lines: its port as soon as it listens, and what it saw after the
    // session. The first must be read before the device dials, the second only after the
    // redemption.
    json port = read_json_line(peer);
    ASSERT_TRUE(port.is_object());
    auto r = redeem(port["port"].get<uint16_t>(), intent());
    json seen = read_json_line(peer);
    peer.wait_exit(std::chrono::seconds(30));
    // The extra payload ends the exchange in message two, so there is no request for the peer to
    // report and its second line is not examined.
    if (!c.accepted) {
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message(),
                "enrollment protocol violation: unexpected handshake payload");
      continue;
    }
    ASSERT_TRUE(r.ok()) << r.error().message();
    // Compares the encoded form, so the id, the flag and each byte of the bundle are checked in
    // one go.
    EXPECT_EQ(r->encode(), answer);
    EXPECT_EQ(seen["verified"], true);
    // Python read our request as the record it is.
    auto request = hex_decode(seen["request"].get<std::string>());
    ASSERT_TRUE(request.ok());
    auto decoded = EnrollmentRequest::decode(*request);
    ASSERT_TRUE(decoded.has_value());
    // The bytes the peer decrypted carry the signed invite and the encoded intent unchanged.
    // Making the intent anew works for the comparison because the same invite and device give the
    // same encoding.
    EXPECT_EQ(decoded->invite, invite_.raw);
    EXPECT_EQ(decoded->intent, intent().encode());
  }
}

}  // namespace enrollment_session_test
}  // namespace zev

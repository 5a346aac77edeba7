/*
 * Runs both ends of a one-request enrollment exchange over TCP: a two-message Noise NK handshake,
 * then one encrypted request and one encrypted response, each sent as a length-prefixed frame. The
 * device's side checks its intent locally, opens a stream directly or through a relay, signs a
 * proof tied to the handshake, and tries again after growing pauses while the stream is turned
 * away early. The responder's side answers the handshake, has the request judged on the blocking
 * pool and returns the verdict. One deadline per side bounds the whole session, so the retry loop
 * needs no limit of its own.
 */
#include "sdk/enrollment/session.h"

#include <netdb.h>
#include <sys/socket.h>

#include <asio/error.hpp>
#include <asio/this_coro.hpp>

#include <algorithm>
#include <cstring>
#include <utility>

#include "core/relay/relay_client.h"
#include "core/relay/tunnel_frame.h"
#include "platform/as_tuple.h"
#include "platform/le_codec.h"
#include "platform/runtime.h"
#include "platform/timeout.h"

// GCC 12 pairs asio's coroutine-frame operator new and delete wrongly after
// inlining and warns about a mismatch that does not exist.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

namespace zev {
namespace {

constexpr uint8_t kRequestTag[4] = {'R', 'M', 'R', 'Q'};
constexpr uint8_t kResponseTag[4] = {'R', 'M', 'R', 'S'};
// The largest body a two-byte length can state, and also the Noise limit for one message. A
// plaintext must leave room for the tag: with a 16-byte tag, at most 65519 bytes can be sealed.
constexpr size_t kMaxFrameBody = 65535;
// Fixed part of an accepted response: 4 tag bytes, 1 kind, 16 receipt id, 1 reissued flag and 4
// bundle length make 26. The offsets 5, 21 and 22 in EnrollmentResponse::decode follow from this
// layout and must change with it.
constexpr size_t kAcceptedHeader = 26;
// The deadline used when now + timeout does not fit the clock.
constexpr Duration kFarDeadline = std::chrono::seconds(946080000);

bool has_tag(ByteSpan bytes, const uint8_t (&tag)[4]) {
  return bytes.size() >= 4 && std::memcmp(bytes.data(), tag, 4) == 0;
}

// A sum that lands on Instant::max() counts as not fitting, and a deadline kFarDeadline ahead
// takes its place. A 10 second timeout simply gives now plus 10 seconds.
Instant session_deadline(Clock& clock, Duration timeout) {
  const Instant now = clock.now();
  const Instant d = saturating_add(now, timeout);
  return d == Instant::max() ? saturating_add(now, kFarDeadline) : d;
}

// In NK the device knows the responder's static key beforehand and has none of its own, so the
// initiator passes only `rs` and the responder only `s`. Both sides must use the same prologue: it
// is mixed into the handshake hash, and a difference makes the first encrypted payload fail to
// decrypt.
Result<noise::HandshakeState, CryptoError> enrollment_handshake(
    bool initiator, std::optional<noise::KeyPair> s, std::optional<noise::PublicKey> rs) {
  noise::HandshakeConfig config;
  config.pattern = &noise::pattern_nk();
  config.initiator = initiator;
  config.prologue = as_bytes(kEnrollmentPrologue);
  config.s = std::move(s);
  config.rs = rs;
  return noise::HandshakeState::create(std::move(config));
}

// The binding and the transport ciphers (send, receive) of a finished
// handshake; nothing when it is not finished or the hash is not 32 bytes.
struct NoiseTransport {
  noise::Hash binding{};
  noise::CipherState send;
  noise::CipherState receive;
};

// Call it only after the second handshake message has been written or read; before that the state
// is not finished and the result is empty. Both roles take the first cipher for sending, so
// split() has to order the pair for the caller's own role.
std::optional<NoiseTransport> to_transport(const noise::HandshakeState& hs) {
  if (!hs.finished() || hs.handshake_hash().size() != noise::kHashLen) return std::nullopt;
  auto ciphers = hs.split();
  if (!ciphers.ok()) return std::nullopt;
  NoiseTransport t;
  t.binding = hs.handshake_hash();
  t.send = std::move(ciphers->first);
  t.receive = std::move(ciphers->second);
  return t;
}

// Made outside the coroutine frame, whose lambda captures g++ 12 corrupts.
std::function<EnrollmentResponse()> judge_job(std::shared_ptr<const EnrollmentService> service,
                                              const noise::Hash& binding, Bytes plaintext) {
  // The job owns its share of the service and its own copies of the binding and plaintext. It
  // therefore does not depend on the session's frame, which the deadline can end while the
  // judgement is still running.
  return [service = std::move(service), binding, plaintext = std::move(plaintext)]() {
    return service->judge(binding, plaintext);
  };
}

// The judgement on the blocking pool; a judgement that throws (or is
// dropped) answers ServiceUnavailable.
asio::awaitable<EnrollmentResponse> judge_on_pool(std::shared_ptr<const EnrollmentService> service,
                                                  noise::Hash binding, Bytes plaintext) {
  std::function<EnrollmentResponse()> job = judge_job(std::move(service), binding, std::move(plaintext));
  auto pending = spawn_blocking(std::move(job));
  Result<EnrollmentResponse, JoinError> judged = co_await std::move(pending);
  if (!judged.ok()) co_return EnrollmentResponse::refused(EnrollmentRefusal::ServiceUnavailable);
  co_return std::move(judged).value();
}

// Steps 2 to 10 of a responder session. Every failure just ends it.
asio::awaitable<void> responder_steps(asio::ip::tcp::socket& socket,
                                      std::shared_ptr<const EnrollmentService> service,
                                      Instant first_deadline,
                                      const std::function<void()>& first_message_in) {
  // No remote key is given because the device stays anonymous at the Noise layer. It identifies
  // itself later, through the signature inside the request.
  auto hs = enrollment_handshake(false, noise::keypair_from_secret(service->static_secret),
                                 std::nullopt);
  if (!hs.ok()) co_return;
  auto reading = read_enrollment_frame(socket, kEnrollmentHandshakeFrame);
  // Only this first read has the shorter deadline, so a peer that connects and stays silent gives
  // up its place early. The later reads and writes are bounded by the session deadline in
  // serve_enrollment_session.
  auto bounded = with_deadline(*service->clock, std::optional<Instant>(first_deadline),
                               std::move(reading));
  Result<Result<std::optional<Bytes>, EnrollmentIoError>, TimedOut> got =
      co_await std::move(bounded);
  if (!got.ok()) co_return;
  const Result<std::optional<Bytes>, EnrollmentIoError>& first = *got;
  if (!first.ok() || !first->has_value()) co_return;
  // Runs once a whole first frame has arrived, before its content is checked. It tells the caller
  // that the peer has spoken, not that the handshake is valid.
  if (first_message_in) first_message_in();
  auto payload = hs->read_message(**first);
  // Reading fails here when the device used another responder key, since message one is already
  // encrypted to the static key. The session then ends without a reply, and the device sees a
  // closed stream, which it reports as Closed. A payload is refused because the protocol carries
  // none in the handshake.
  if (!payload.ok() || !payload->empty()) co_return;
  auto second = hs->write_message({});
  if (!second.ok() || second->size() > kEnrollmentHandshakeFrame) co_return;
  auto sent = co_await write_enrollment_frame(socket, *second);
  if (!sent.ok()) co_return;
  std::optional<NoiseTransport> t = to_transport(*hs);
  if (!t) co_return;

  auto sealed = co_await read_enrollment_frame(socket, kEnrollmentRequestFrame);
  if (!sealed.ok() || !sealed->has_value()) co_return;
  auto request = t->receive.decrypt_with_ad({}, **sealed);
  if (!request.ok()) co_return;
  // The binding goes along with the plaintext because the device's signature covers it. Without it
  // the judgement could not tie the request to this handshake.
  auto judging = judge_on_pool(service, t->binding, std::move(*request));
  EnrollmentResponse response = co_await std::move(judging);
  const Bytes plain = response.encode();
  // Checked before sealing, since the tag is added to the plaintext and the sum must still fit a
  // frame. An oversized response ends the session with no answer.
  if (plain.size() + noise::kTagLen > kMaxFrameBody) co_return;  // noise seal failed
  auto reply = t->send.encrypt_with_ad({}, plain);
  if (!reply.ok()) co_return;
  auto answered = co_await write_enrollment_frame(socket, *reply);
  (void)answered;
}

RedeemError connection_error(const EnrollmentIoError& e) {
  return RedeemError::of(RedeemError::Kind::Connection, e.message());
}

RedeemError protocol_error(std::string_view text) {
  return RedeemError::of(RedeemError::Kind::Protocol, std::string(text));
}

// Before message two, a reset or a broken pipe is the responder closing on
// a message one it never read: the same as a clean end of the stream.
RedeemError early_failure(const EnrollmentIoError& e) {
  // Only a lost or ended stream counts as closed. A frame cut off in its body (EarlyEof) or one
  // with a bad length remains a Connection error, which redeem_with_retries does not repeat.
  const bool closed = e.kind == EnrollmentIoError::Kind::Io &&
                      (e.io == asio::error::connection_reset || e.io == asio::error::broken_pipe ||
                       e.io == asio::error::eof);
  return closed ? RedeemError::of(RedeemError::Kind::Closed) : connection_error(e);
}

// Steps 5 to 14 of the device's side, on an open stream.
asio::awaitable<Result<EnrollmentResponse, RedeemError>> device_steps(
    asio::ip::tcp::socket& socket, const InviteRecord& invite, const RedemptionIntent& intent,
    const EntityKeypair& device) {
  // Shared by the failures of the handshake, of the proof's signature and of the cipher setup,
  // which all mean that no authenticated channel or proof came about.
  const RedeemError auth = RedeemError::of(RedeemError::Kind::Authentication);
  auto hs = enrollment_handshake(true, std::nullopt, invite.responder_key);
  if (!hs.ok()) co_return err(auth);
  auto first = hs->write_message({});
  if (!first.ok() || first->size() > kEnrollmentHandshakeFrame) co_return err(auth);
  auto sent = co_await write_enrollment_frame(socket, *first);
  // Up to the arrival of message two, a closed stream becomes Closed and may be tried again. The
  // request has not been sent by then, so repeating the attempt cannot submit it twice.
  if (!sent.ok()) co_return err(early_failure(sent.error()));
  auto second = co_await read_enrollment_frame(socket, kEnrollmentHandshakeFrame);
  if (!second.ok()) co_return err(early_failure(second.error()));
  if (!second->has_value()) co_return err(RedeemError::of(RedeemError::Kind::Closed));
  // Only a holder of the secret behind `invite.responder_key` can produce a message two that
  // decrypts here. The request, which carries the invite, is sent only after this check.
  auto payload = hs->read_message(**second);
  if (!payload.ok()) co_return err(auth);
  if (!payload->empty()) co_return err(protocol_error("unexpected handshake payload"));
  std::optional<NoiseTransport> t = to_transport(*hs);
  if (!t) co_return err(auth);

  const Bytes intent_bytes = intent.encode();
  // The signature covers the handshake binding, the invite, the device id and the intent together.
  // Because the binding differs for every handshake, each retry signs afresh and a proof from one
  // session does not fit another.
  const auto proof = enrollment_proof_message(t->binding, invite_digest(invite),
                                              device.entity_id(), intent.digest());
  auto signature = device.try_sign(proof);
  if (!signature.ok()) co_return err(auth);
  const Bytes request = EnrollmentRequest::encode(invite.raw, intent_bytes, *signature);
  // This also protects the two-byte lengths inside the request: an invite or intent too long for
  // its length field makes the whole request exceed this limit, so it is never sent.
  if (request.size() + noise::kTagLen > kMaxFrameBody) co_return err(protocol_error("request too large"));
  auto sealed = t->send.encrypt_with_ad({}, request);
  if (!sealed.ok()) co_return err(protocol_error("request too large"));
  auto written = co_await write_enrollment_frame(socket, *sealed);
  // From here on a broken stream is a Connection error and not Closed, so it is returned at once.
  // The responder may already have acted on the request.
  if (!written.ok()) co_return err(connection_error(written.error()));

  auto reply = co_await read_enrollment_frame(socket, kEnrollmentResponseFrame);
  if (!reply.ok()) co_return err(connection_error(reply.error()));
  if (!reply->has_value()) co_return err(protocol_error("service closed without a response"));
  auto plain = t->receive.decrypt_with_ad({}, **reply);
  if (!plain.ok()) co_return err(protocol_error("response failed authentication"));
  auto response = EnrollmentResponse::decode(*plain);
  if (!response.ok()) co_return err(protocol_error(response.error()));
  // A refusal is turned into an error here, so a successful result is either Accepted or
  // PendingApproval.
  if (response->kind == EnrollmentResponse::Kind::Refused) {
    RedeemError refused = RedeemError::of(RedeemError::Kind::Refused);
    refused.refusal = response->refusal;
    co_return err(std::move(refused));
  }
  co_return std::move(response).value();
}

// `invite`, `intent` and `device` are held by reference across the suspensions, so the caller must
// keep them alive until the exchange ends. Each call opens a fresh stream and runs a fresh
// handshake.
asio::awaitable<Result<EnrollmentResponse, RedeemError>> connect_and_redeem(
    EnrollmentConnector connect, const InviteRecord& invite, const RedemptionIntent& intent,
    const EntityKeypair& device) {
  auto opening = connect();
  Result<asio::ip::tcp::socket, RedeemError> opened = co_await std::move(opening);
  if (!opened.ok()) co_return err(std::move(opened).error());
  asio::ip::tcp::socket socket = std::move(opened).value();
  // The steps refer to `socket` in this frame, so it must stay in place until they have finished.
  // It is closed afterwards for success and failure alike.
  auto steps = device_steps(socket, invite, intent, device);
  Result<EnrollmentResponse, RedeemError> r = co_await std::move(steps);
  close_tcp(socket);
  co_return r;
}

// Sessions until one ends other than by the responder closing before
// message two or the relay turning the stream away; each such end pauses
// longer before the next. `closed` records that the responder closed, and
// `turned_away` the relay's last refusal, for the caller's deadline.
asio::awaitable<Result<EnrollmentResponse, RedeemError>> redeem_with_retries(
    EnrollmentConnector connect, const InviteRecord& invite, const RedemptionIntent& intent,
    const EntityKeypair& device, Clock& clock, bool* closed,
    std::optional<RedeemError>* turned_away) {
  // The pause doubles up to a ceiling: were the first 1 second and the longest 5, the waits would
  // be 1, 2, 4, 5, 5. The loop ends only with a result, a final error or the deadline around it in
  // redeem_enrollment.
  Duration pause = kEnrollmentRetryFirst;
  for (;;) {
    auto attempt = connect_and_redeem(connect, invite, intent, device);
    Result<EnrollmentResponse, RedeemError> r = co_await std::move(attempt);
    if (r.ok()) co_return r;
    if (r.error().kind == RedeemError::Kind::Closed) {
      *closed = true;
    } else if (r.error().kind == RedeemError::Kind::Relay && r.error().turned_away) {
      *turned_away = r.error();
    } else {
      co_return r;
    }
    auto waiting = clock.sleep(pause);
    co_await std::move(waiting);
    pause = std::min(pause * 2, kEnrollmentRetryLongest);
  }
}

asio::awaitable<Result<asio::ip::tcp::socket, RedeemError>> connect_direct(SocketAddr addr) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::socket socket(ex);
  auto [ec] = co_await socket.async_connect(tcp_endpoint(addr), kAsTuple);
  if (ec) co_return err(RedeemError::of(RedeemError::Kind::Connection, ec.message()));
  co_return std::move(socket);
}

// The head start of the direct path when the invite also names a relay. It covers all the
// endpoint's addresses together, not each one.
constexpr Duration kDirectBeforeRelay = std::chrono::seconds(4);

// Each address of the endpoint in turn; the last failure is the result.
asio::awaitable<Result<asio::ip::tcp::socket, RedeemError>> connect_endpoint(std::string endpoint) {
  const std::vector<SocketAddr> addrs = lookup_endpoint_all(endpoint);
  // Stays the result when the lookup gives no address; otherwise each failed attempt replaces it.
  // With three addresses that all fail, the caller sees the error of the third.
  RedeemError last =
      RedeemError::of(RedeemError::Kind::Connection, "could not resolve to any address");
  for (const SocketAddr& a : addrs) {
    auto attempt = connect_direct(a);
    Result<asio::ip::tcp::socket, RedeemError> r = co_await std::move(attempt);
    if (r.ok()) co_return r;
    last = std::move(r).error();
  }
  co_return err(std::move(last));
}

asio::awaitable<Result<asio::ip::tcp::socket, RedeemError>> connect_relay(InviteRelay relay,
                                                                          Clock& clock) {
  const std::vector<SocketAddr> addrs = lookup_endpoint_all(relay.endpoint);
  // Not marked as turned away, so a relay name that does not resolve ends the redemption instead
  // of being retried.
  if (addrs.empty()) {
    std::string text = relay.endpoint;
    text += " does not resolve";
    co_return err(RedeemError::of(RedeemError::Kind::Relay, std::move(text)));
  }
  // Only the first resolved address of the relay is used, unlike the direct endpoint, whose
  // addresses are tried in turn.
  auto opening = relay_tcp_handshake(addrs.front(), TcpOpeningKind::SpliceRequest,
                                     relay.registration_id, clock);
  Result<asio::ip::tcp::socket, RelayClientError> joined = co_await std::move(opening);
  if (!joined.ok()) {
    const RelayClientError& e = joined.error();
    std::string text = addrs.front().to_string();
    text += ": ";
    text += e.message();
    RedeemError out = RedeemError::of(RedeemError::Kind::Relay, std::move(text));
    // A relay with every place taken closes new streams, or refuses them
    // for capacity; room comes back as its openings time out. Unreachable
    // means it holds the enroller's registration but the enroller's dial-back
    // did not reach it within the splice wait (a flooded accept queue drops
    // it): another try may get through.
    out.turned_away = e.kind == RelayClientError::Kind::StreamClosed ||
                      (e.kind == RelayClientError::Kind::Refused &&
                       (e.code == RelayErrorCode::Capacity || e.code == RelayErrorCode::Unreachable)) ||
                      (e.kind == RelayClientError::Kind::Io &&
                       (e.io == asio::error::connection_reset || e.io == asio::error::eof));
    co_return err(std::move(out));
  }
  co_return std::move(joined).value();
}

asio::awaitable<Result<asio::ip::tcp::socket, RedeemError>> connect_for_invite(
    std::optional<std::string> direct, std::optional<InviteRelay> relay, Clock* clock,
    std::shared_ptr<EnrollmentPath> reached) {
  // With no relay to fall back on, the direct attempt gets no limit of its own and its error goes
  // to the caller. Only the session deadline cuts it short.
  if (direct && !relay) {
    auto only = connect_endpoint(*direct);
    Result<asio::ip::tcp::socket, RedeemError> r = co_await std::move(only);
    if (r.ok() && reached) *reached = EnrollmentPath::Direct;
    co_return r;
  }
  if (direct) {
    // A direct failure after 1 second moves on to the relay at once, and an attempt that hangs
    // does so after 4. The direct error is dropped, so the caller sees the relay's outcome.
    auto first = connect_endpoint(*direct);
    auto bounded = with_timeout(*clock, std::move(first), kDirectBeforeRelay);
    Result<Result<asio::ip::tcp::socket, RedeemError>, TimedOut> tried = co_await std::move(bounded);
    if (tried.ok() && tried->ok()) {
      if (reached) *reached = EnrollmentPath::Direct;
      co_return std::move(*tried);
    }
  }
  // Reached without a relay only when there is no direct endpoint either. The Protocol kind keeps
  // redeem_with_retries from repeating an attempt that cannot succeed.
  if (!relay) {
    co_return err(RedeemError::of(RedeemError::Kind::Protocol, "the invite names no direct endpoint"));
  }
  auto via = connect_relay(std::move(*relay), *clock);
  Result<asio::ip::tcp::socket, RedeemError> r = co_await std::move(via);
  // Written only after a stream is open, here and on the direct paths. A failed later attempt
  // leaves the path of the last stream that did open.
  if (r.ok() && reached) *reached = EnrollmentPath::Relay;
  co_return r;
}

}  // namespace

std::string enrollment_protocol_name() { return noise::protocol_name(noise::pattern_nk()); }

std::string EnrollmentIoError::message() const {
  switch (kind) {
    case Kind::LengthOutOfBounds: return "enrollment frame length out of bounds";
    case Kind::EarlyEof: return "early eof";
    case Kind::TooLong: return "frame exceeds u16 length";
    case Kind::Io: return io.message();
  }
  return io.message();
}

asio::awaitable<Result<std::optional<Bytes>, EnrollmentIoError>> read_enrollment_frame(
    asio::ip::tcp::socket& socket, size_t max) {
  ByteArray<2> header{};
  std::error_code hec = co_await read_exact(socket, header);
  // A stream that ends at the header is not an error but an empty optional, and each caller
  // decides what that means. The end of the stream inside the body is EarlyEof instead.
  if (hec == asio::error::eof) co_return std::optional<Bytes>();
  if (hec) co_return err(EnrollmentIoError{EnrollmentIoError::Kind::Io, hec});
  // The length is big-endian, unlike the little-endian lengths inside the messages: bytes 01 2C
  // mean 300. It is checked against `max` before the body is allocated, so a peer cannot make this
  // side reserve more than the current step allows.
  const size_t length = (size_t{header[0]} << 8) | header[1];
  if (length == 0 || length > max) {
    co_return err(EnrollmentIoError{EnrollmentIoError::Kind::LengthOutOfBounds, {}});
  }
  Bytes body(length);
  std::error_code bec = co_await read_exact(socket, body);
  if (bec == asio::error::eof) co_return err(EnrollmentIoError{EnrollmentIoError::Kind::EarlyEof, bec});
  if (bec) co_return err(EnrollmentIoError{EnrollmentIoError::Kind::Io, bec});
  co_return std::optional<Bytes>(std::move(body));
}

asio::awaitable<Status<EnrollmentIoError>> write_enrollment_frame(asio::ip::tcp::socket& socket,
                                                                  ByteSpan body) {
  if (body.size() > kMaxFrameBody) co_return err(EnrollmentIoError{EnrollmentIoError::Kind::TooLong, {}});
  // Header and body go out in one buffer and one write. A 300-byte body is preceded by 01 2C. The
  // body must not be empty, because the reader refuses a length of zero.
  Bytes frame;
  frame.reserve(2 + body.size());
  frame.push_back(static_cast<uint8_t>(body.size() >> 8));
  frame.push_back(static_cast<uint8_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  std::error_code ec = co_await write_all(socket, frame);
  if (ec) co_return err(EnrollmentIoError{EnrollmentIoError::Kind::Io, ec});
  co_return Status<EnrollmentIoError>{};
}

// The order and widths are part of the protocol, since the verifier must rebuild exactly these
// bytes. The parts must add up to kEnrollmentProofSize: std::copy does not check the end of the
// array, and a shorter sum would leave zeros at the tail.
ByteArray<kEnrollmentProofSize> enrollment_proof_message(const noise::Hash& binding,
                                                         const InviteDigest& invite,
                                                         const EntityId& device,
                                                         const ByteArray<32>& intent_digest) {
  ByteArray<kEnrollmentProofSize> m{};
  auto at = std::copy(kEnrollmentProofLabel.begin(), kEnrollmentProofLabel.end(), m.begin());
  at = std::copy(binding.begin(), binding.end(), at);
  at = std::copy(invite.begin(), invite.end(), at);
  at = std::copy(device.bytes.begin(), device.bytes.end(), at);
  std::copy(intent_digest.begin(), intent_digest.end(), at);
  return m;
}

Bytes EnrollmentRequest::encode(ByteSpan invite, ByteSpan intent, const Signature& signature) {
  Bytes out;
  // The 72 extra bytes are the 4-byte tag, two 2-byte lengths and the 64-byte signature.
  out.reserve(invite.size() + intent.size() + 72);
  LeWriter w(out);
  w.write_fixed(kRequestTag);
  w.write_u16(static_cast<uint16_t>(invite.size()));
  w.write_fixed(invite);
  w.write_u16(static_cast<uint16_t>(intent.size()));
  w.write_fixed(intent);
  w.write_fixed(signature);
  return out;
}

// Accepts only an exact fit and returns nothing for a missing tag, a short input or trailing
// bytes. With a 100-byte invite and a 50-byte intent, the intent length sits at 106, the intent at
// 108, the signature at 158, and the total must be 222.
std::optional<EnrollmentRequest> EnrollmentRequest::decode(ByteSpan bytes) {
  const size_t total = bytes.size();
  if (total < 4 || total > kMaxEnrollmentRequest) return std::nullopt;
  if (!has_tag(bytes, kRequestTag) || total < 6) return std::nullopt;
  const size_t i = (size_t{bytes[5]} << 8) | bytes[4];
  // Must come before the next line, which reads the intent length at 6 + i and 7 + i. Both lengths
  // are at most 65535, so these sums cannot overflow size_t.
  if (6 + i > total || 8 + i > total) return std::nullopt;
  const size_t n = (size_t{bytes[7 + i]} << 8) | bytes[6 + i];
  if (8 + i + n > total || 8 + i + n + 64 > total) return std::nullopt;
  if (8 + i + n + 64 != total) return std::nullopt;
  EnrollmentRequest r;
  r.invite.assign(bytes.begin() + 6, bytes.begin() + 6 + static_cast<ptrdiff_t>(i));
  r.intent.assign(bytes.begin() + 8 + static_cast<ptrdiff_t>(i),
                  bytes.begin() + 8 + static_cast<ptrdiff_t>(i + n));
  std::copy_n(bytes.begin() + 8 + static_cast<ptrdiff_t>(i + n), 64, r.signature.begin());
  return r;
}

// The bundle must hold between 1 and kMaxEnrollmentBundle bytes, or the device's decode rejects
// the response.
EnrollmentResponse EnrollmentResponse::accepted(
    const ByteArray<kEnrollmentReceiptIdSize>& receipt_id, bool reissued, Bytes bundle) {
  EnrollmentResponse r;
  r.kind = Kind::Accepted;
  r.receipt_id = receipt_id;
  r.reissued = reissued;
  r.bundle = std::move(bundle);
  return r;
}

EnrollmentResponse EnrollmentResponse::pending() {
  EnrollmentResponse r;
  r.kind = Kind::PendingApproval;
  return r;
}

EnrollmentResponse EnrollmentResponse::refused(EnrollmentRefusal code) {
  EnrollmentResponse r;
  r.kind = Kind::Refused;
  r.refusal = code;
  return r;
}

Bytes EnrollmentResponse::encode() const {
  Bytes out;
  LeWriter w(out);
  w.write_fixed(kResponseTag);
  w.write_u8(static_cast<uint8_t>(kind));
  // Only the fields belonging to `kind` are written: a pending answer is 5 bytes and a refusal 6.
  // The kind values 0, 1 and 2 are what decode expects.
  switch (kind) {
    case Kind::Accepted:
      out.reserve(kAcceptedHeader + bundle.size());
      w.write_fixed(receipt_id);
      w.write_u8(reissued ? 1 : 0);
      w.write_u32(static_cast<uint32_t>(bundle.size()));
      w.write_fixed(bundle);
      break;
    case Kind::PendingApproval: break;
    case Kind::Refused: w.write_u8(static_cast<uint8_t>(refusal)); break;
  }
  return out;
}

// The error texts are string literals, so the returned view stays valid after the call. Each kind
// must match its exact length, which leaves no unread bytes at the end.
Result<EnrollmentResponse, std::string_view> EnrollmentResponse::decode(ByteSpan bytes) {
  if (!has_tag(bytes, kResponseTag)) return err(std::string_view("malformed response"));
  if (bytes.size() == 4) return err(std::string_view("truncated"));
  const uint8_t kind = bytes[4];
  if (kind == 0) {
    // The flag at 21 must be 0 or 1, and the size test comes first so that the byte exists.
    if (bytes.size() <= 21 || bytes[21] > 1) return err(std::string_view("malformed response"));
    if (bytes.size() < kAcceptedHeader) return err(std::string_view("truncated"));
    const uint32_t b = le::load32(bytes.data() + 22);
    // Bounding the length first keeps the following sums small. A 10-byte bundle requires exactly
    // 36 bytes in all.
    if (b == 0 || b > kMaxEnrollmentBundle) return err(std::string_view("invalid bundle length"));
    if (kAcceptedHeader + b > bytes.size()) return err(std::string_view("truncated"));
    if (kAcceptedHeader + b != bytes.size()) return err(std::string_view("trailing bytes"));
    ByteArray<kEnrollmentReceiptIdSize> id{};
    std::copy_n(bytes.begin() + 5, id.size(), id.begin());
    return accepted(id, bytes[21] == 1, Bytes(bytes.begin() + kAcceptedHeader, bytes.end()));
  }
  if (kind == 1) {
    if (bytes.size() != 5) return err(std::string_view("trailing bytes"));
    return pending();
  }
  if (kind == 2) {
    // The range check makes the cast below yield only codes 1 to 7.
    if (bytes.size() < 6 || bytes[5] < 1 || bytes[5] > 7) return err(std::string_view("unknown refusal"));
    if (bytes.size() != 6) return err(std::string_view("trailing bytes"));
    return refused(static_cast<EnrollmentRefusal>(bytes[5]));
  }
  return err(std::string_view("unknown response"));
}

asio::awaitable<void> serve_enrollment_session(asio::ip::tcp::socket socket,
                                               SemaphorePermit permit,
                                               std::shared_ptr<const EnrollmentService> service,
                                               std::function<void()> first_message_in) {
  Clock& clock = *service->clock;
  const Instant deadline = session_deadline(clock, service->session_timeout);
  // The first message can never be allowed more time than the session as a whole, even when
  // first_message_timeout is configured longer than session_timeout.
  const Instant first_deadline =
      std::min(deadline, session_deadline(clock, service->first_message_timeout));
  auto steps = responder_steps(socket, service, first_deadline, first_message_in);
  auto bounded = with_deadline(clock, std::optional<Instant>(deadline), std::move(steps));
  // Timing out and finishing are treated alike, and both lead to the close. The permit lives in
  // this frame, so it is not released before the socket is closed.
  Result<void, TimedOut> ended = co_await std::move(bounded);
  (void)ended;
  close_tcp(socket);
  (void)permit;
}

// Sets only the kind and the text. For IntentInvalid the caller must also fill `invite`, and for
// Refused `refusal`, because message() reads them.
RedeemError RedeemError::of(Kind kind, std::string text) {
  RedeemError e;
  e.kind = kind;
  e.text = std::move(text);
  return e;
}

std::string RedeemError::message() const {
  switch (kind) {
    case Kind::IntentInvalid:
      return "redemption intent is not valid for this device and invite: " + invite.message();
    case Kind::Connection: return "enrollment connection failed: " + text;
    case Kind::Authentication: return "enrollment responder failed authentication";
    case Kind::Protocol: return "enrollment protocol violation: " + text;
    case Kind::Timeout: return "enrollment session timed out";
    case Kind::Refused: return "enrollment refused: " + std::string(zev::message(refusal));
    case Kind::Relay: return "enrollment relay: " + text;
    case Kind::Closed:
      return "enrollment responder closed the connection before answering: it may be busy, or "
             "the token's responder key does not match it";
  }
  return "enrollment responder failed authentication";
}

EnrollmentConnector direct_enrollment_connector(SocketAddr addr) {
  return [addr]() { return connect_direct(addr); };
}

std::vector<SocketAddr> lookup_endpoint_all(std::string_view text) {
  // A literal address is returned without asking the resolver. Other text is split at the last
  // colon, so "host:443" gives "host" and "443", while "host", "host:" and ":443" give an empty
  // list.
  if (auto literal = SocketAddr::parse(text)) return {*literal};
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos || colon == 0 || colon + 1 == text.size()) return {};
  const std::string host(text.substr(0, colon));
  const std::string port(text.substr(colon + 1));
  if (host.front() == '[') return {};  // an IPv6 literal that did not parse
  addrinfo hints{};
  // Asking for stream sockets avoids one entry per socket type for the same address. The family is
  // left open, so both IPv4 and IPv6 results can come back, and the port must be a number.
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(host.c_str(), port.c_str(), &hints, &found) != 0) return {};
  std::vector<SocketAddr> out;
  for (addrinfo* a = found; a != nullptr; a = a->ai_next) {
    // Results that cannot be converted are skipped, and the rest keep the resolver's order, which
    // is the order connect_endpoint tries them in.
    auto addr = SocketAddr::from_sockaddr(a->ai_addr, static_cast<unsigned>(a->ai_addrlen));
    if (addr) out.push_back(*addr);
  }
  ::freeaddrinfo(found);
  return out;
}

std::string_view to_string(EnrollmentPath path) {
  switch (path) {
    case EnrollmentPath::None: return "";
    case EnrollmentPath::Direct: return "direct";
    case EnrollmentPath::Relay: return "relay";
  }
  return "";
}

EnrollmentConnector invite_enrollment_connector(const InviteRecord& invite, Clock& clock,
                                                std::shared_ptr<EnrollmentPath> reached) {
  // The endpoints are captured by copy, so the connector outlives the invite, but the clock is
  // only a pointer and must outlive both the connector and its attempts. Each call passes fresh
  // copies, which lets connect_for_invite move the relay away without harming a retry.
  return [direct = invite.direct_endpoint, relay = invite.relay, c = &clock, reached]() {
    return connect_for_invite(direct, relay, c, reached);
  };
}

asio::awaitable<Result<EnrollmentResponse, RedeemError>> redeem_enrollment(
    const InviteRecord& invite, const RedemptionIntent& intent, const EntityKeypair& device,
    Duration timeout, EnrollmentConnector connect, Clock& clock) {
  // Both intent checks run before a connection is opened, so an intent made for another device or
  // invite never reaches the network.
  if (intent.device != device.entity_id()) {
    RedeemError e = RedeemError::of(RedeemError::Kind::IntentInvalid);
    e.invite = InviteError::of(InviteError::Kind::SubjectMismatch);
    co_return err(std::move(e));
  }
  auto checked = intent.check(invite);
  if (!checked.ok()) {
    RedeemError e = RedeemError::of(RedeemError::Kind::IntentInvalid);
    e.invite = std::move(checked).error();
    co_return err(std::move(e));
  }
  // Fixed once, so attempts and pauses all draw on the same time. With a 30 second timeout, a
  // retry starting at second 25 has 5 seconds left.
  const Instant deadline = session_deadline(clock, timeout);
  bool closed = false;
  std::optional<RedeemError> turned_away;
  auto exchange = redeem_with_retries(std::move(connect), invite, intent, device, clock, &closed,
                                      &turned_away);
  auto bounded = with_deadline(clock, std::optional<Instant>(deadline), std::move(exchange));
  Result<Result<EnrollmentResponse, RedeemError>, TimedOut> r = co_await std::move(bounded);
  // A responder that kept closing is named as such, not as a slow one; so
  // is a relay that kept turning the stream away.
  auto late = [&] {
    // `closed` is never reset, so one early close by the responder outranks any relay refusal,
    // even a later one.
    if (closed) return RedeemError::of(RedeemError::Kind::Closed);
    if (turned_away) return *turned_away;
    return RedeemError::of(RedeemError::Kind::Timeout);
  };
  if (!r.ok()) co_return err(late());
  // The deadline's cancellation can end a read first, as an aborted
  // connection or a relay that did not answer: past the deadline, that is
  // the session timing out.
  if (!r->ok() &&
      (r->error().kind == RedeemError::Kind::Connection || r->error().kind == RedeemError::Kind::Relay) &&
      clock.now() >= deadline) {
    co_return err(late());
  }
  // Other errors pass unchanged even past the deadline: a Refused answer that arrives late is
  // still reported as a refusal.
  co_return std::move(r).value();
}

}  // namespace zev

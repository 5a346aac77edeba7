// One enrollment exchange over a TCP stream: a Noise NK handshake (only the
// responder has a static key), one encrypted request from the device and one
// encrypted response, each in a frame with a big-endian u16 length.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "core/enrollment/invite_error.h"
#include "core/enrollment/invite_record.h"
#include "core/enrollment/ledger_error.h"
#include "core/enrollment/redemption_intent.h"
#include "core/identity/entity.h"
#include "platform/async_semaphore.h"
#include "platform/bytes.h"
#include "platform/clock.h"
#include "platform/result.h"
#include "platform/secure_bytes.h"
#include "platform/socket_addr.h"
#include "wire/noise.h"

namespace zev {

inline constexpr std::string_view kEnrollmentPrologue = "zev-edev enrollment session v1";
inline constexpr std::string_view kEnrollmentProofLabel = "zev-edev enrollment redeem v1";
inline constexpr size_t kEnrollmentHandshakeFrame = 128;
inline constexpr size_t kEnrollmentRequestFrame = 4112;    // 4096 + tag
inline constexpr size_t kEnrollmentResponseFrame = 32810;  // 26 + 32768 + tag
inline constexpr size_t kMaxEnrollmentRequest = 4096;
inline constexpr size_t kMaxEnrollmentBundle = 32768;
inline constexpr size_t kEnrollmentProofSize = 157;
inline constexpr size_t kEnrollmentReceiptIdSize = 16;
// How long a responder waits for a new connection's first handshake message:
// a stream that stays silent must not hold a session for its whole deadline.
inline constexpr Duration kEnrollmentFirstMessageTimeout = std::chrono::seconds(2);

// The Noise protocol name of the session.
std::string enrollment_protocol_name();

// A frame read or write that failed; kept apart from the stream ending
// cleanly before a header ("closed").
struct EnrollmentIoError {
  enum class Kind : uint8_t { LengthOutOfBounds, EarlyEof, TooLong, Io };
  Kind kind = Kind::Io;
  std::error_code io;  // Io
  std::string message() const;
};

// The body of one frame, or nothing when the stream ended before its header
// was complete. The body is allocated only once its length is within `max`.
asio::awaitable<Result<std::optional<Bytes>, EnrollmentIoError>> read_enrollment_frame(
    asio::ip::tcp::socket& socket, size_t max);
// Writes the length and the body; a body over 65535 bytes writes nothing.
asio::awaitable<Status<EnrollmentIoError>> write_enrollment_frame(asio::ip::tcp::socket& socket,
                                                                  ByteSpan body);

// The bytes the device signs, 157 of them:
//   offset size field
//        0   29 "zev-edev enrollment redeem v1"
//       29   32 handshake binding (the handshake hash after message two)
//       61   32 invite digest
//       93   32 device entity key
//      125   32 intent digest
ByteArray<kEnrollmentProofSize> enrollment_proof_message(const noise::Hash& binding,
                                                         const InviteDigest& invite,
                                                         const EntityId& device,
                                                         const ByteArray<32>& intent_digest);

// Request ("RMRQ"), integers little-endian, I + N + 72 bytes:
//   offset  size field
//        0     4 "RMRQ"
//        4     2 u16 I
//        6     I the signed invite record, as carried in the token
//      6+I     2 u16 N
//      8+I     N the encoded redemption intent
//    8+I+N    64 Ed25519 signature by the device over the proof message
struct EnrollmentRequest {
  Bytes invite;
  Bytes intent;
  Signature signature{};

  static Bytes encode(ByteSpan invite, ByteSpan intent, const Signature& signature);
  // The fields of a well-formed request; nothing for any fault (refusal 1).
  static std::optional<EnrollmentRequest> decode(ByteSpan bytes);
};

// Response ("RMRS"), integers little-endian:
//   offset size field
//        0    4 "RMRS"
//        4    1 kind: 0 accepted, 1 pending approval, 2 refused
//   accepted:
//        5   16 receipt_id
//       21    1 reissued (0 or 1)
//       22    4 u32 B, 1..32768
//       26    B credential bundle
//   refused:
//        5    1 refusal code 1..7
struct EnrollmentResponse {
  enum class Kind : uint8_t { Accepted = 0, PendingApproval = 1, Refused = 2 };
  Kind kind = Kind::Refused;
  ByteArray<kEnrollmentReceiptIdSize> receipt_id{};
  bool reissued = false;
  Bytes bundle;
  EnrollmentRefusal refusal = EnrollmentRefusal::ServiceUnavailable;

  static EnrollmentResponse accepted(const ByteArray<kEnrollmentReceiptIdSize>& receipt_id,
                                     bool reissued, Bytes bundle);
  static EnrollmentResponse pending();
  static EnrollmentResponse refused(EnrollmentRefusal code);

  Bytes encode() const;
  // The decoding text is one of this record's fixed reasons.
  static Result<EnrollmentResponse, std::string_view> decode(ByteSpan bytes);

  friend bool operator==(const EnrollmentResponse&, const EnrollmentResponse&) = default;
};

// What the responder's sessions share: its static key, their deadlines and
// the judgement of a decrypted request (run on the blocking pool).
struct EnrollmentService {
  using Judge = std::function<EnrollmentResponse(const noise::Hash& binding, ByteSpan request)>;

  SecretBytes<noise::kDhLen> static_secret;
  Duration session_timeout = std::chrono::seconds(10);
  // From the session's start to the complete first handshake message.
  Duration first_message_timeout = kEnrollmentFirstMessageTimeout;
  Clock* clock = &SystemClock::instance();
  Judge judge;
};

// The responder's side of one session. Failures and the deadlines (the
// first message's, then the session's) end it silently: the peer only sees
// the stream close. The permit and the stream are released when it ends in
// any way. `first_message_in` (when set) runs once the first handshake
// message has arrived whole, before it is read.
asio::awaitable<void> serve_enrollment_session(asio::ip::tcp::socket socket,
                                               SemaphorePermit permit,
                                               std::shared_ptr<const EnrollmentService> service,
                                               std::function<void()> first_message_in = {});

// The device's failure.
struct RedeemError {
  enum class Kind : uint8_t {
    IntentInvalid,
    Connection,
    Authentication,
    Protocol,
    Timeout,
    Refused,
    Relay,
    // The responder closed the stream before message two: it is full, or
    // the token's responder key is not its key. The end of a stream does
    // not tell which.
    Closed,
  };
  Kind kind = Kind::Authentication;
  InviteError invite;                    // IntentInvalid
  std::string text;                      // Connection, Protocol, Relay
  // Relay: the relay closed or refused the stream for want of room, or
  // could not join it to an enroller it holds a registration for; another
  // try a little later may get through.
  bool turned_away = false;
  EnrollmentRefusal refusal = EnrollmentRefusal::ServiceUnavailable;  // Refused

  static RedeemError of(Kind kind, std::string text = {});
  std::string message() const;
};

inline constexpr Duration kEnrollmentRetryFirst = std::chrono::milliseconds(250);
inline constexpr Duration kEnrollmentRetryLongest = std::chrono::seconds(4);

// Opens the stream to the responder (directly or through a relay).
using EnrollmentConnector =
    std::function<asio::awaitable<Result<asio::ip::tcp::socket, RedeemError>>()>;

// A connector for a plain TCP connection to `addr`.
EnrollmentConnector direct_enrollment_connector(SocketAddr addr);

// Every address of a "host:port" text: a literal address as it is, a name
// looked up; none for a malformed text or a failed lookup.
std::vector<SocketAddr> lookup_endpoint_all(std::string_view text);

// Which way a connector reached the responder.
enum class EnrollmentPath : uint8_t { None, Direct, Relay };
// "direct", "relay"; empty for None.
std::string_view to_string(EnrollmentPath path);

// The device's way to the responder an invite names: its direct endpoint
// (each address in turn; bounded by 4 s when a relay can take over), else
// the relay joined to the enroller's registration. Each stream it opens sets
// `reached` (when given) to the way it went.
EnrollmentConnector invite_enrollment_connector(const InviteRecord& invite, Clock& clock,
                                                std::shared_ptr<EnrollmentPath> reached = nullptr);

// The device's side: Accepted or PendingApproval; a refusal is the error
// Refused. The whole exchange runs under `timeout` on `clock`. A responder
// that closes before answering, or a relay that turns the stream away, is
// tried again after a pause (doubling from kEnrollmentRetryFirst up to
// kEnrollmentRetryLongest) until the timeout, which then ends the call with
// Closed (or the relay's last error) rather than Timeout.
asio::awaitable<Result<EnrollmentResponse, RedeemError>> redeem_enrollment(
    const InviteRecord& invite, const RedemptionIntent& intent, const EntityKeypair& device,
    Duration timeout, EnrollmentConnector connect, Clock& clock);

}  // namespace zev

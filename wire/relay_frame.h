// The blind relay's datagram format, `BlindRelayMessage`: one buffer, a type
// byte at offset 0, then fixed big-endian fields. The relay server, the
// node's relay client and the node's inbound path all read it with the one
// decoder here. Also the 18-byte address form the messages carry, the
// challenge cookie, the registration id, and the opening and status byte of
// the relay's TCP connections.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>
#include <variant>

#include "platform/bytes.h"
#include "platform/socket_addr.h"

namespace zev {

// The type byte at offset 0 of every relay message.
enum class BlindRelayType : uint8_t {
  Hello = 1,
  Challenge = 2,
  Register = 3,
  Registered = 4,
  Open = 5,
  Opened = 6,
  Error = 7,
  SpliceOffer = 8,
  Data = 16,
};

// Every kind but Data has one exact total length; Data has a 5-byte minimum.
inline constexpr size_t kRelayHelloSize = 65;
inline constexpr size_t kRelayChallengeSize = 35;
inline constexpr size_t kRelayRegisterSize = 113;
inline constexpr size_t kRelayRegisteredSize = 19;
inline constexpr size_t kRelayOpenSize = 33;
inline constexpr size_t kRelayOpenedSize = 21;
inline constexpr size_t kRelayErrorSize = 2;
inline constexpr size_t kRelaySpliceOfferSize = 17;
inline constexpr size_t kRelayDataHeaderSize = 5;

inline constexpr size_t kRelayCookieSize = 16;
inline constexpr size_t kRelayIdSize = 16;  // registration ids and splice tokens
inline constexpr size_t kRelayAddressSize = 18;

using RelayCookie = ByteArray<kRelayCookieSize>;
using RelayRegistrationId = ByteArray<kRelayIdSize>;
using RelaySpliceToken = ByteArray<kRelayIdSize>;
using RelayPublicKey = ByteArray<32>;
using RelaySignature = ByteArray<64>;

// RelayAddress: an IP socket address inside the messages and the signed and
// hashed inputs. Flow information and scope id are not carried.
//   offset size field
//        0   16 IPv6 address; IPv4 a.b.c.d as ::ffff:a.b.c.d
//       16    2 port, u16 big-endian
using RelayAddress = ByteArray<kRelayAddressSize>;
RelayAddress encode_relay_address(const SocketAddr& addr);
// ::ffff:a.b.c.d becomes IPv4; every other value stays IPv6 with flow
// information and scope id 0 (so ::a.b.c.d stays IPv6).
SocketAddr decode_relay_address(std::span<const uint8_t, kRelayAddressSize> bytes);

// The codes of the relay's Error message and of its TCP status byte.
enum class RelayErrorCode : uint8_t {
  BadProof = 1,
  UnknownRegistration = 2,
  Capacity = 3,
  Unreachable = 4,
};
// The code's name, as a client prints it.
std::string_view message(RelayErrorCode code);
// A TCP status byte other than 0 as a refusal: 5 and above read as BadProof.
RelayErrorCode relay_status_code(uint8_t status);

// One relay message. Layouts (offsets in bytes):
//
// Hello (65), node to relay        Challenge (35), relay to node
//   0  1 type 1                      0  1 type 2
//   1 32 Ed25519 public key          1 16 cookie
//  33 32 zero (ignored on read)     17 18 RelayAddress the Hello came from
//
// Register (113), node to relay    Registered (19), relay to node
//   0  1 type 3                      0  1 type 4
//   1 32 Ed25519 public key          1 16 registration id
//  33 16 cookie from the Challenge  17  2 lifetime in seconds, u16
//  49 64 signature over registration_signing_message
//
// Open (33), opener to relay       Opened (21), relay to opener
//   0  1 type 5                      0  1 type 6
//   1 16 target registration id      1 16 registration id from the Open
//  17 16 zero (ignored on read)     17  4 channel id, u32
//
// Error (2)                        SpliceOffer (17), relay to a registered node
//   0  1 type 7                      0  1 type 8
//   1  1 code, 1 to 4                1 16 splice token
//
// Data (5 + n), either channel end to relay, relay to the other end
//   0  1 type 16
//   1  4 channel id, u32
//   5  n payload (n may be 0)
struct BlindRelayMessage {
  struct Hello {
    RelayPublicKey key{};
    bool operator==(const Hello&) const = default;
  };
  struct Challenge {
    RelayCookie cookie{};
    SocketAddr observed;
    bool operator==(const Challenge&) const = default;
  };
  struct Register {
    RelayPublicKey key{};
    RelayCookie cookie{};
    RelaySignature signature{};
    bool operator==(const Register&) const = default;
  };
  struct Registered {
    RelayRegistrationId id{};
    uint16_t lifetime_secs = 0;
    bool operator==(const Registered&) const = default;
  };
  struct Open {
    RelayRegistrationId target{};
    bool operator==(const Open&) const = default;
  };
  struct Opened {
    RelayRegistrationId target{};
    uint32_t channel = 0;
    bool operator==(const Opened&) const = default;
  };
  struct Error {
    RelayErrorCode code = RelayErrorCode::BadProof;
    bool operator==(const Error&) const = default;
  };
  struct SpliceOffer {
    RelaySpliceToken token{};
    bool operator==(const SpliceOffer&) const = default;
  };
  struct Data {
    uint32_t channel = 0;
    Bytes payload;
    bool operator==(const Data&) const = default;
  };
  using Body = std::variant<Hello, Challenge, Register, Registered, Open, Opened, Error,
                            SpliceOffer, Data>;

  Body body;

  BlindRelayType type() const;
  Bytes encode() const;
  // Nothing when the buffer is not a well-formed relay message; the Data
  // payload is copied out.
  static std::optional<BlindRelayMessage> decode(ByteSpan bytes);

  bool operator==(const BlindRelayMessage&) const = default;
};

// The Data message of `datagram` on `channel`, in a fresh buffer of n + 5
// bytes, without building a message first (the relayed send path).
Bytes wrap_relay_datagram(uint32_t channel, ByteSpan datagram);

// The channel of a Data message (at least 5 bytes starting with type 16);
// the payload is what follows the first kRelayDataHeaderSize bytes.
std::optional<uint32_t> relay_data_channel(ByteSpan frame);

// The relay's challenge cookie: the first 16 bytes of BLAKE3 keyed with the
// relay secret over the label "zev-edev blind relay challenge v1", the
// observed address, the key and the 30-second window (u64 big-endian).
RelayCookie relay_challenge_cookie(const ByteArray<32>& secret, const SocketAddr& observed,
                                   const RelayPublicKey& key, uint64_t window);

// The first 16 bytes of BLAKE3 derive-key "zev-edev blind relay registration
// v1" over the key: the same on every relay.
RelayRegistrationId registration_id(const RelayPublicKey& key);

// What a Register signs and the relay verifies, 98 bytes:
//   offset size field
//        0   32 "zev-edev blind relay register v1"
//       32   16 cookie
//       48   18 RelayAddress of the node as the relay sees it
//       66   32 public key
inline constexpr size_t kRelaySigningMessageSize = 98;
ByteArray<kRelaySigningMessageSize> registration_signing_message(const RelayCookie& cookie,
                                                                 const SocketAddr& observed,
                                                                 const RelayPublicKey& key);

// The 17-byte opening of a relay TCP connection:
//   offset size field
//        0    1 kind (TcpOpeningKind)
//        1   16 argument: a registration id, a splice token, or zeros
// answered by one status byte (0 accepted, else a RelayErrorCode), except
// for an accepted dial-back. Tunnels then carry frames: a u16 big-endian
// body length and one BlindRelayMessage; length 0 ends the tunnel.
enum class TcpOpeningKind : uint8_t {
  SpliceRequest = 0x20,
  DialBack = 0x21,
  Tunnel = 0x22,
};
inline constexpr size_t kRelayOpeningSize = 17;
inline constexpr size_t kTunnelFrameMaxBody = 65535;
ByteArray<kRelayOpeningSize> encode_relay_opening(TcpOpeningKind kind,
                                                  const ByteArray<kRelayIdSize>& argument);

}  // namespace zev

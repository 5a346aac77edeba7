// The blind relay's datagram format as the node meets it on
// its own socket: the Data frame that carries a peer's datagram through a
// relay, written on every send along a Relayed path and read from every
// datagram a registered relay delivers, and the type bytes and exact lengths
// of the relay's other messages, which the inbound path recognises and hands
// to the relay client whole. All multi-byte integers are big-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>

#include "platform/bytes.h"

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
  IncomingOpen = 8,  // the relay's SpliceOffer
  Data = 16,
};

// The control messages have one exact total length each. Offsets in bytes:
//
// Hello (65), node to relay
//   0   1   type 1
//   1  32   the node's Ed25519 public key
//  33  32   zero bytes
inline constexpr size_t kRelayHelloSize = 65;
// Challenge (35), relay to node
//   0   1   type 2
//   1  16   cookie
//  17  18   RelayAddress the Hello came from (16-byte IPv6 or IPv4-mapped
//           address, then the port u16)
inline constexpr size_t kRelayChallengeSize = 35;
// Register (113), node to relay
//   0   1   type 3
//   1  32   the node's Ed25519 public key
//  33  16   cookie copied from the Challenge
//  49  64   Ed25519 signature over the registration transcript
inline constexpr size_t kRelayRegisterSize = 113;
// Registered (19), relay to node
//   0   1   type 4
//   1  16   registration id
//  17   2   lifetime of the registration in seconds, u16
inline constexpr size_t kRelayRegisteredSize = 19;
// Open (33), opener to relay
//   0   1   type 5
//   1  16   registration id of the node to reach
//  17  16   zero bytes
inline constexpr size_t kRelayOpenSize = 33;
// Opened (21), relay to opener
//   0   1   type 6
//   1  16   registration id from the Open
//  17   4   channel id, u32
inline constexpr size_t kRelayOpenedSize = 21;
// Error (2), relay to the sender of a refused request
//   0   1   type 7
//   1   1   error code, 1 to 4
inline constexpr size_t kRelayErrorSize = 2;
// Incoming-open notice (17), relay to a registered node
//   0   1   type 8
//   1  16   id (the splice token)
inline constexpr size_t kRelayIncomingOpenSize = 17;
inline constexpr size_t kRelayIncomingOpenIdOffset = 1;
inline constexpr size_t kRelayIncomingOpenIdSize = 16;

// Data frame (5 + n), either channel end to relay, relay to the other end
//   0   1   type 16 (0x10)
//   1   4   relay channel, u32
//   5   n   the datagram, unchanged (n may be 0)
inline constexpr size_t kRelayDataHeaderSize = 5;

// The Data frame of `datagram` on `channel`, in a fresh buffer of
// n + 5 bytes.
Bytes wrap_relay_datagram(uint32_t channel, ByteSpan datagram);

// The channel of a Data frame: at least 5 bytes starting with type 16. The
// datagram is what follows the first kRelayDataHeaderSize bytes.
std::optional<uint32_t> relay_data_channel(ByteSpan frame);

// The message type when the type byte and the length agree (Data: at least
// 5 bytes; every other type: its exact size), else nothing.
std::optional<BlindRelayType> classify_blind_relay_message(ByteSpan datagram);

}  // namespace zev

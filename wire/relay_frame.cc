/*
 * Converts relay messages to and from byte frames and derives the byte strings used in relay
 * registration. A frame starts with its type byte, and its integers are big-endian. Fixed-size
 * messages go through encode and decode, where one size table serves both directions; data frames
 * vary in length and take a separate branch. The address encoding is shared by the challenge
 * frame, the cookie and the signing message, so a change to it alters all three.
 */
#include "wire/relay_frame.h"

#include <algorithm>
#include <cstring>

#include "platform/all_zero.h"
#include "platform/blake3.h"
#include "platform/le_codec.h"

namespace zev {
namespace {

// These labels are part of the hashed or signed input, so changing a character changes every
// result derived from it. The size assertions below guard fixed arrays into which the labels are
// copied by their own length.
constexpr std::string_view kChallengeLabel = "zev-edev blind relay challenge v1";
constexpr std::string_view kRegistrationContext = "zev-edev blind relay registration v1";
constexpr std::string_view kRegisterLabel = "zev-edev blind relay register v1";
static_assert(kChallengeLabel.size() == 33);
static_assert(kRegisterLabel.size() == 32);

// Does no bounds check; decode compares the frame size before calling it.
template <size_t N>
ByteArray<N> copy_at(ByteSpan b, size_t offset) {
  ByteArray<N> out;
  std::memcpy(out.data(), b.data() + offset, N);
  return out;
}

template <size_t N>
void put(Bytes& out, const ByteArray<N>& a) {
  out.insert(out.end(), a.begin(), a.end());
}

// Sizes count the whole frame, type byte included. Data has no fixed size, and both encode and
// decode branch off before asking for it.
size_t exact_size(BlindRelayType t) {
  switch (t) {
    case BlindRelayType::Hello: return kRelayHelloSize;
    case BlindRelayType::Challenge: return kRelayChallengeSize;
    case BlindRelayType::Register: return kRelayRegisterSize;
    case BlindRelayType::Registered: return kRelayRegisteredSize;
    case BlindRelayType::Open: return kRelayOpenSize;
    case BlindRelayType::Opened: return kRelayOpenedSize;
    case BlindRelayType::Error: return kRelayErrorSize;
    case BlindRelayType::SpliceOffer: return kRelaySpliceOfferSize;
    case BlindRelayType::Data: return 0;
  }
  return 0;
}

// Run before the byte is cast to the enum, so a value such as 9 is refused.
bool known_type(uint8_t t) { return (t >= 1 && t <= 8) || t == 16; }

}  // namespace

// An IPv4 address is stored in the IPv4-mapped IPv6 form: ten zero bytes, two 0xff bytes, then the
// four address bytes. The zero initialisation supplies those ten bytes, which the decoder tests.
// Port 443 becomes 01 bb at offset 16.
RelayAddress encode_relay_address(const SocketAddr& addr) {
  RelayAddress out{};
  if (addr.is_v6()) {
    std::copy(addr.ip.begin(), addr.ip.end(), out.begin());
  } else {
    out[10] = 0xff;
    out[11] = 0xff;
    std::copy(addr.ip.begin(), addr.ip.begin() + 4, out.begin() + 12);
  }
  be::store16(out.data() + 16, addr.port);
  return out;
}

// The mapped form always decodes to IPv4, so an IPv6 value that held a mapped address does not
// come back as IPv6.
SocketAddr decode_relay_address(std::span<const uint8_t, kRelayAddressSize> b) {
  const uint16_t port = be::load16(b.data() + 16);
  const bool mapped = all_zero(b.first(10)) && b[10] == 0xff && b[11] == 0xff;
  if (mapped) return SocketAddr::v4({b[12], b[13], b[14], b[15]}, port);
  std::array<uint8_t, 16> ip;
  std::copy(b.begin(), b.begin() + 16, ip.begin());
  return SocketAddr::v6(ip, port);
}

std::string_view message(RelayErrorCode code) {
  switch (code) {
    case RelayErrorCode::BadProof: return "BadProof";
    case RelayErrorCode::UnknownRegistration: return "UnknownRegistration";
    case RelayErrorCode::Capacity: return "Capacity";
    case RelayErrorCode::Unreachable: return "Unreachable";
  }
  return "BadProof";
}

// Folds any status outside 1 to 4 into BadProof, so 0 and 9 both give it.
// BlindRelayMessage::decode instead refuses an error frame with such a code.
RelayErrorCode relay_status_code(uint8_t status) {
  if (status >= 1 && status <= 4) return static_cast<RelayErrorCode>(status);
  return RelayErrorCode::BadProof;
}

// The type follows from the variant's alternative, so it cannot disagree with the body. A new
// alternative needs its own overload here and in encode.
BlindRelayType BlindRelayMessage::type() const {
  struct Types {
    BlindRelayType operator()(const Hello&) const { return BlindRelayType::Hello; }
    BlindRelayType operator()(const Challenge&) const { return BlindRelayType::Challenge; }
    BlindRelayType operator()(const Register&) const { return BlindRelayType::Register; }
    BlindRelayType operator()(const Registered&) const { return BlindRelayType::Registered; }
    BlindRelayType operator()(const Open&) const { return BlindRelayType::Open; }
    BlindRelayType operator()(const Opened&) const { return BlindRelayType::Opened; }
    BlindRelayType operator()(const Error&) const { return BlindRelayType::Error; }
    BlindRelayType operator()(const SpliceOffer&) const { return BlindRelayType::SpliceOffer; }
    BlindRelayType operator()(const Data&) const { return BlindRelayType::Data; }
  };
  return std::visit(Types{}, body);
}

// Data returns early through wrap_relay_datagram, which sizes its own buffer. The others write the
// type byte and then let the visitor append the fields in the order decode reads them.
Bytes BlindRelayMessage::encode() const {
  if (const auto* d = std::get_if<Data>(&body)) return wrap_relay_datagram(d->channel, d->payload);
  Bytes out;
  out.reserve(exact_size(type()));
  out.push_back(static_cast<uint8_t>(type()));
  struct Fields {
    Bytes& out;
    void operator()(const Hello& m) const {
      put(out, m.key);
      // Pads the frame to 1 + 32 + 32 = 65 bytes. decode requires the full length but does not
      // look at the padding.
      out.resize(out.size() + 32, 0);
    }
    void operator()(const Challenge& m) const {
      put(out, m.cookie);
      put(out, encode_relay_address(m.observed));
    }
    void operator()(const Register& m) const {
      put(out, m.key);
      put(out, m.cookie);
      put(out, m.signature);
    }
    void operator()(const Registered& m) const {
      put(out, m.id);
      // High byte first, to match load16 in decode: 300 seconds is written as 01 2c.
      out.push_back(static_cast<uint8_t>(m.lifetime_secs >> 8));
      out.push_back(static_cast<uint8_t>(m.lifetime_secs));
    }
    void operator()(const Open& m) const {
      put(out, m.target);
      // Zero padding again, giving 1 + 16 + 16 = 33 bytes; decode ignores its content.
      out.resize(out.size() + 16, 0);
    }
    void operator()(const Opened& m) const {
      put(out, m.target);
      ByteArray<4> c;
      be::store32(c.data(), m.channel);
      put(out, c);
    }
    void operator()(const Error& m) const { out.push_back(static_cast<uint8_t>(m.code)); }
    void operator()(const SpliceOffer& m) const { put(out, m.token); }
    // Present because std::visit needs an overload for each alternative; encode has already
    // returned for Data.
    void operator()(const Data&) const {}
  };
  std::visit(Fields{out}, body);
  return out;
}

// Refuses empty input, unknown types and wrong lengths with nullopt. The fields are copied out, so
// the result does not depend on the input buffer staying alive.
std::optional<BlindRelayMessage> BlindRelayMessage::decode(ByteSpan b) {
  if (b.empty() || !known_type(b[0])) return std::nullopt;
  const auto t = static_cast<BlindRelayType>(b[0]);
  if (t == BlindRelayType::Data) {
    // A frame of just the header passes and yields an empty payload.
    if (b.size() < kRelayDataHeaderSize) return std::nullopt;
    return BlindRelayMessage{Data{be::load32(b.data() + 1), Bytes(b.begin() + kRelayDataHeaderSize, b.end())}};
  }
  // Both shorter and longer frames are refused, which keeps the fixed offsets below within the
  // input.
  if (b.size() != exact_size(t)) return std::nullopt;
  switch (t) {
    case BlindRelayType::Hello: return BlindRelayMessage{Hello{copy_at<32>(b, 1)}};
    case BlindRelayType::Challenge:
      return BlindRelayMessage{Challenge{copy_at<16>(b, 1),
                                         decode_relay_address(b.subspan<17, kRelayAddressSize>())}};
    case BlindRelayType::Register:
      // The key fills bytes 1 to 32, the cookie 33 to 48 and the signature 49 to 112.
      return BlindRelayMessage{Register{copy_at<32>(b, 1), copy_at<16>(b, 33), copy_at<64>(b, 49)}};
    case BlindRelayType::Registered:
      return BlindRelayMessage{Registered{copy_at<16>(b, 1), be::load16(b.data() + 17)}};
    case BlindRelayType::Open: return BlindRelayMessage{Open{copy_at<16>(b, 1)}};
    case BlindRelayType::Opened:
      return BlindRelayMessage{Opened{copy_at<16>(b, 1), be::load32(b.data() + 17)}};
    case BlindRelayType::Error:
      // Checked before the cast so that the enum only holds a named code.
      if (b[1] < 1 || b[1] > 4) return std::nullopt;
      return BlindRelayMessage{Error{static_cast<RelayErrorCode>(b[1])}};
    case BlindRelayType::SpliceOffer: return BlindRelayMessage{SpliceOffer{copy_at<16>(b, 1)}};
    case BlindRelayType::Data: break;
  }
  return std::nullopt;
}

// Allocates once for header and datagram. Channel 258 is written as 00 00 01 02 after the type
// byte.
Bytes wrap_relay_datagram(uint32_t channel, ByteSpan datagram) {
  Bytes out(kRelayDataHeaderSize + datagram.size());
  out[0] = static_cast<uint8_t>(BlindRelayType::Data);
  be::store32(out.data() + 1, channel);
  if (!datagram.empty()) std::memcpy(out.data() + kRelayDataHeaderSize, datagram.data(), datagram.size());
  return out;
}

// Reads the channel without copying the payload, as a full decode would. Other frame types and
// short frames give nullopt.
std::optional<uint32_t> relay_data_channel(ByteSpan frame) {
  if (frame.size() < kRelayDataHeaderSize || frame[0] != static_cast<uint8_t>(BlindRelayType::Data)) {
    return std::nullopt;
  }
  return be::load32(frame.data() + 1);
}

// The cookie is a function of its arguments alone, so a holder of the secret can recompute it
// instead of storing it. A different address, port, key or window changes the hash input. The hash
// is cut to the cookie size.
RelayCookie relay_challenge_cookie(const ByteArray<32>& secret, const SocketAddr& observed,
                                   const RelayPublicKey& key, uint64_t window) {
  ByteArray<33 + kRelayAddressSize + 32 + 8> input;
  auto at = std::copy(kChallengeLabel.begin(), kChallengeLabel.end(), input.begin());
  const RelayAddress addr = encode_relay_address(observed);
  at = std::copy(addr.begin(), addr.end(), at);
  at = std::copy(key.begin(), key.end(), at);
  // The label, address and key leave exactly eight bytes, which the window fills.
  be::store64(&*at, window);
  const ByteArray<32> h = blake3_keyed(secret, input);
  RelayCookie out;
  std::copy(h.begin(), h.begin() + kRelayCookieSize, out.begin());
  return out;
}

// Depends on the key alone, so registering the same key again gives the same id. The derive-key
// mode with its own context separates this hash from the keyed one used for cookies.
RelayRegistrationId registration_id(const RelayPublicKey& key) {
  const ByteArray<32> h = blake3_derive_key(kRegistrationContext, key);
  RelayRegistrationId out;
  std::copy(h.begin(), h.begin() + kRelayIdSize, out.begin());
  return out;
}

// Binds the signature to the cookie, the observed address and the key. Signer and verifier must
// build identical bytes, so field order matters: here the address follows the cookie. Each field
// has a fixed width, so no separators are needed.
ByteArray<kRelaySigningMessageSize> registration_signing_message(const RelayCookie& cookie,
                                                                 const SocketAddr& observed,
                                                                 const RelayPublicKey& key) {
  ByteArray<kRelaySigningMessageSize> m;
  auto at = std::copy(kRegisterLabel.begin(), kRegisterLabel.end(), m.begin());
  at = std::copy(cookie.begin(), cookie.end(), at);
  const RelayAddress addr = encode_relay_address(observed);
  at = std::copy(addr.begin(), addr.end(), at);
  std::copy(key.begin(), key.end(), at);
  return m;
}

// One kind byte, then the argument, whose meaning depends on the kind; the length is the same for
// every kind.
ByteArray<kRelayOpeningSize> encode_relay_opening(TcpOpeningKind kind,
                                                  const ByteArray<kRelayIdSize>& argument) {
  ByteArray<kRelayOpeningSize> out;
  out[0] = static_cast<uint8_t>(kind);
  std::copy(argument.begin(), argument.end(), out.begin() + 1);
  return out;
}

}  // namespace zev

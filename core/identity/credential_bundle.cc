#include "core/identity/credential_bundle.h"

#include <arpa/inet.h>

#include "platform/panic.h"

namespace zev {
namespace {

void put_u32(Bytes& out, size_t v) {
  if (v > UINT32_MAX) bug("credential bundle: section longer than 4 GiB");
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_u64(Bytes& out, uint64_t v) {
  for (int i = 0; i < 8; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

void put_raw(Bytes& out, ByteSpan b) { out.insert(out.end(), b.begin(), b.end()); }

void put_section(Bytes& out, const std::optional<Bytes>& section) {
  if (!section) {
    out.push_back(0);
    return;
  }
  out.push_back(1);
  put_u32(out, section->size());
  put_raw(out, *section);
}

}  // namespace

std::string socket_address_text(ByteSpan ip, uint16_t port) {
  char buf[INET6_ADDRSTRLEN];
  if (ip.size() == 4) {
    ::inet_ntop(AF_INET, ip.data(), buf, sizeof buf);
    return std::string(buf) + ":" + std::to_string(port);
  }
  if (ip.size() != 16) bug("socket_address_text: address is neither 4 nor 16 bytes");
  ::inet_ntop(AF_INET6, ip.data(), buf, sizeof buf);
  return "[" + std::string(buf) + "]:" + std::to_string(port);
}

CredentialBundle::CredentialBundle(Bytes receipt, const ByteArray<32>& contact_key,
                                   const ByteArray<32>& second_contact_key,
                                   uint64_t contact_value)
    : receipt_(std::move(receipt)),
      contact_key_(contact_key),
      second_contact_key_(second_contact_key),
      contact_value_(contact_value) {}

CredentialBundle& CredentialBundle::with_contact_address(std::string address_text) {
  contact_address_ = std::move(address_text);
  return *this;
}

CredentialBundle& CredentialBundle::with_contact_relay(BundleRelay relay) {
  relay_ = std::move(relay);
  return *this;
}

CredentialBundle& CredentialBundle::with_subnet_credentials(Bytes encoded_set) {
  subnet_credentials_ = std::move(encoded_set);
  return *this;
}

CredentialBundle& CredentialBundle::with_org_membership_cert(
    std::span<const uint8_t, kOrgMembershipCertSize> cert) {
  org_membership_cert_ = Bytes(cert.begin(), cert.end());
  return *this;
}

CredentialBundle& CredentialBundle::with_org_audience(
    std::span<const uint8_t, kOrgAudienceValueSize> audience) {
  Bytes record;
  record.reserve(1 + audience.size());
  record.push_back(kOrgAudienceKind);
  put_raw(record, audience);
  org_audience_ = std::move(record);
  return *this;
}

CredentialBundle& CredentialBundle::with_channel_chain(Bytes encoded_chain) {
  channel_chain_ = std::move(encoded_chain);
  return *this;
}

Bytes CredentialBundle::encode() const {
  Bytes out;
  out.reserve(4 + 4 + receipt_.size() + 32 + 1 + 68 + 32 + 8 + 1 + 8 + 4 * 5 +
              (subnet_credentials_ ? subnet_credentials_->size() : 0) + kOrgMembershipCertSize +
              1 + kOrgAudienceValueSize + (channel_chain_ ? channel_chain_->size() : 0));
  put_raw(out, as_bytes("RMB1"));
  put_u32(out, receipt_.size());
  put_raw(out, receipt_);
  put_raw(out, contact_key_);
  if (contact_address_) {
    out.push_back(1);
    put_u32(out, contact_address_->size());
    put_raw(out, as_bytes(*contact_address_));
  } else {
    out.push_back(0);
  }
  put_raw(out, second_contact_key_);
  put_u64(out, contact_value_);
  if (relay_) {
    out.push_back(1);
    put_u32(out, relay_->endpoint.size());
    put_raw(out, as_bytes(relay_->endpoint));
    put_u64(out, relay_->first);
    put_u64(out, relay_->second);
  } else {
    out.push_back(0);
  }
  put_section(out, subnet_credentials_);
  put_section(out, org_membership_cert_);
  put_section(out, org_audience_);
  put_section(out, channel_chain_);
  return out;
}

}  // namespace zev

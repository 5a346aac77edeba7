#include "core/identity/credential_bundle.h"

#include "platform/le_codec.h"
#include "platform/panic.h"

namespace zev {
namespace {

void put_len(LeWriter& w, size_t n) {
  if (n > UINT32_MAX) bug("credential bundle: section longer than 4 GiB");
  w.write_u32(static_cast<uint32_t>(n));
}

void put_section(LeWriter& w, const std::optional<Bytes>& section) {
  if (!section) {
    w.write_u8(0);
    return;
  }
  w.write_u8(1);
  put_len(w, section->size());
  w.write_fixed(*section);
}

}  // namespace

CredentialBundle::CredentialBundle(Bytes receipt, const ByteArray<32>& contact_key,
                                   const ByteArray<32>& second_contact_key,
                                   uint64_t contact_value)
    : receipt_(std::move(receipt)),
      contact_key_(contact_key),
      second_contact_key_(second_contact_key),
      contact_value_(contact_value) {}

CredentialBundle& CredentialBundle::with_contact_address(const SocketAddr& address) {
  contact_address_ = address.to_string();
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
  record.insert(record.end(), audience.begin(), audience.end());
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
  LeWriter w(out);
  w.write_fixed(as_bytes("RMB1"));
  put_len(w, receipt_.size());
  w.write_fixed(receipt_);
  w.write_fixed(contact_key_);
  if (contact_address_) {
    w.write_u8(1);
    put_len(w, contact_address_->size());
    w.write_fixed(as_bytes(*contact_address_));
  } else {
    w.write_u8(0);
  }
  w.write_fixed(second_contact_key_);
  w.write_u64(contact_value_);
  if (relay_) {
    w.write_u8(1);
    put_len(w, relay_->endpoint.size());
    w.write_fixed(as_bytes(relay_->endpoint));
    w.write_u64(relay_->first);
    w.write_u64(relay_->second);
  } else {
    w.write_u8(0);
  }
  put_section(w, subnet_credentials_);
  put_section(w, org_membership_cert_);
  put_section(w, org_audience_);
  put_section(w, channel_chain_);
  return out;
}

}  // namespace zev

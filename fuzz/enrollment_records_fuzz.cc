// The enrollment records a device or an issuer reads from outside: the join
// token, the invite (RMM1), the intent (RMN1), the receipt (RMP1), the
// credential bundle (RMB1), the ledger snapshot (RMEL) and the browser
// bootstrap credential (RMBC). The first byte picks the decoder; what decodes
// must write back to the same bytes.
#include "core/enrollment/bootstrap_credential.h"
#include "core/enrollment/invite_token.h"
#include "core/enrollment/ledger_snapshot.h"
#include "core/enrollment/membership_receipt.h"
#include "core/identity/credential_bundle.h"
#include "fuzz/fuzz_support.h"

using namespace zev;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  ByteSpan in(data + 1, size - 1);
  switch (data[0] % 7) {
    case 0: {
      auto r = InviteToken::decode(as_chars(in));
      if (!r.ok()) {
        (void)r.error().message();
        break;
      }
      auto again = InviteToken::decode(InviteToken::encode(*r).text());
      if (!again.ok() || again->raw != r->raw) __builtin_trap();
      break;
    }
    case 1: {
      auto r = InviteRecord::decode(in);
      if (r.ok() && !std::equal(in.begin(), in.end(), r->raw.begin(), r->raw.end())) {
        __builtin_trap();
      }
      if (r.ok()) (void)r->offer_terms();
      break;
    }
    case 2: {
      auto r = RedemptionIntent::decode(in);
      if (r.ok()) {
        Bytes again = r->encode();
        if (!std::equal(in.begin(), in.end(), again.begin(), again.end())) __builtin_trap();
      }
      break;
    }
    case 3: {
      auto r = MembershipReceipt::decode(in);
      if (!r.ok()) (void)r.error().message();
      break;
    }
    case 4: {
      // Socket-address texts have more than one spelling: the written form
      // must read back and write itself again.
      auto r = CredentialBundle::decode(in);
      if (!r.ok()) {
        (void)r.error().message();
        break;
      }
      Bytes once = r->encode();
      auto again = CredentialBundle::decode(once);
      if (!again.ok() || again->encode() != once) __builtin_trap();
      break;
    }
    case 6: {
      // The text may carry white space around it; the record may not vary.
      auto r = BootstrapCredential::decode(as_chars(in));
      if (!r.ok()) {
        (void)r.error().message();
        break;
      }
      std::string text = r->encode();
      auto again = BootstrapCredential::decode(text);
      if (!again.ok() || again->encode() != text) __builtin_trap();
      (void)r->check_current(1);
      break;
    }
    default: {
      if (in.size() < 38) break;
      EntityId issuer;
      std::copy_n(in.begin() + 6, 32, issuer.bytes.begin());
      auto r = decode_ledger_snapshot(in, issuer);
      if (r.ok()) {
        Bytes again = encode_ledger_snapshot(r->issuer, r->counter, r->entries);
        if (!std::equal(in.begin(), in.end(), again.begin(), again.end())) __builtin_trap();
      }
      break;
    }
  }
  return 0;
}

# An independent encoder and checker of the org documents, written from
# their byte tables: PyNaCl and cryptography for Ed25519, b3sum for the
# BLAKE3 derive-key digests. Refusals are the numeric org authority codes.
import struct
import subprocess

import nacl.exceptions
import nacl.signing
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

(INVALID_WIRE_FORMAT, INVALID_ORG_PUBLIC_KEY, INVALID_SIGNATURE, TTL_ZERO, WINDOW_EXCEEDS_MAX,
 WINDOW_REVERSED, SKEW_EXCEEDS_MAX, NOT_YET_VALID, EXPIRED, TOO_MANY_FLOORS,
 FLOORS_NOT_CANONICAL, GRANT_ID_ZERO, DISCOVER_BINDING_MISMATCH, UNKNOWN_RIGHTS, EMPTY_RIGHTS,
 ANY_OWNED_BY_FOREIGN_ORG) = range(16)

CERT_TTL = 63072000
GRANT_TTL = 2592000
MAX_SKEW = 300
MAX_FLOORS = 65536
U64 = (1 << 64) - 1


class Refused(Exception):
    def __init__(self, code):
        super().__init__(str(code))
        self.code = code


def key(seed_byte):
    return nacl.signing.SigningKey(bytes([seed_byte]) * 32)


def pub(seed_byte):
    return bytes(key(seed_byte).verify_key)


def sign(seed_byte, msg):
    return key(seed_byte).sign(msg).signature


P = 2**255 - 19
D = (-121665 * pow(121666, P - 2, P)) % P


def point_decodes(pk):
    """RFC 8032 decompression: y (mod p) with a square root x, no -0."""
    y = (int.from_bytes(pk, "little") & ((1 << 255) - 1)) % P
    sign_bit = pk[31] >> 7
    u = (y * y - 1) % P
    v = (D * y * y + 1) % P
    x2 = u * pow(v, P - 2, P) % P
    if x2 != 0 and pow(x2, (P - 1) // 2, P) != 1:
        return False
    return not (x2 == 0 and sign_bit == 1)


def sig_ok(pk, msg, sig):
    try:
        nacl.signing.VerifyKey(pk).verify(msg, sig)
        a = True
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, ValueError):
        a = False
    try:
        Ed25519PublicKey.from_public_bytes(pk).verify(sig, msg)
        b = True
    except (InvalidSignature, ValueError):
        b = False
    return a and b


def check_sig(org, label, body, sig):
    if not point_decodes(org):
        raise Refused(INVALID_ORG_PUBLIC_KEY)
    if not sig_ok(org, label + body, sig):
        raise Refused(INVALID_SIGNATURE)


def window_shape(nb, na, max_secs):
    if nb >= na:
        raise Refused(WINDOW_REVERSED)
    if na - nb > max_secs:
        raise Refused(WINDOW_EXCEEDS_MAX)


def window(now, nb, na, skew):
    if now < max(nb - skew, 0):
        raise Refused(NOT_YET_VALID)
    if now >= min(na + skew, U64):
        raise Refused(EXPIRED)


def derive_key(context, material):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names"], input=material,
                         capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().split()[0])


def capability_digest(tag):
    return derive_key("zez-org-capability-v1", tag.encode())


def audience_commitment(audience_key):
    return derive_key("zez-org-audience-commit-v1", audience_key)


# Membership certificate: org, member, not_before, not_after, generation,
# nonce, then the signature over "zez-org-cert-v1" || bytes 0..91.
def cert(seed, member, nb, na, gen, nonce):
    body = pub(seed) + member + struct.pack("<QQIQ", nb, na, gen, nonce)
    return body + sign(seed, b"zez-org-cert-v1" + body)


def check_cert(b):
    if len(b) != 156:
        raise Refused(INVALID_WIRE_FORMAT)
    nb, na = struct.unpack_from("<QQ", b, 64)
    window_shape(nb, na, CERT_TTL)
    check_sig(b[0:32], b"zez-org-cert-v1", b[:92], b[92:])


# Dispatcher grant: org, dispatcher, scope kind, digest, not_before,
# not_after, nonce, signature over "zez-org-dispatcher-grant-v1" || 0..120.
def dispatcher(seed, who, kind, digest, nb, na, nonce):
    body = pub(seed) + who + bytes([kind]) + digest + struct.pack("<QQQ", nb, na, nonce)
    return body + sign(seed, b"zez-org-dispatcher-grant-v1" + body)


def check_dispatcher(b, now, skew):
    if len(b) != 185:
        raise Refused(INVALID_WIRE_FORMAT)
    if b[64] not in (1, 2) or (b[64] == 2 and any(b[65:97])):
        raise Refused(INVALID_WIRE_FORMAT)
    if skew > MAX_SKEW:
        raise Refused(SKEW_EXCEEDS_MAX)
    nb, na = struct.unpack_from("<QQ", b, 97)
    window_shape(nb, na, GRANT_TTL)
    check_sig(b[0:32], b"zez-org-dispatcher-grant-v1", b[:121], b[121:])
    window(now, nb, na, skew)


# Capability grant: grant_id, issuer, grantee, capability, rights, target
# kind and id, binding flag, handle, commitment, not_before, not_after,
# nonce, signature over "zez-org-capability-grant-v1" || 0..253.
def capability_grant(seed, grant_id, grantee, capability, rights, tkind, tid, binding, nb, na,
                     nonce):
    handle, commitment = binding if binding else (bytes(32), bytes(32))
    body = (grant_id + pub(seed) + grantee + capability + struct.pack("<IB", rights, tkind) +
            tid + bytes([1 if binding else 0]) + handle + commitment +
            struct.pack("<QQQ", nb, na, nonce))
    return body + sign(seed, b"zez-org-capability-grant-v1" + body)


def decode_capability_grant(b):
    if len(b) != 318:
        raise Refused(INVALID_WIRE_FORMAT)
    if not any(b[0:32]):
        raise Refused(GRANT_ID_ZERO)
    rights, tkind = struct.unpack_from("<IB", b, 128)
    if rights == 0:
        raise Refused(EMPTY_RIGHTS)
    if rights > 3:
        raise Refused(UNKNOWN_RIGHTS)
    if tkind not in (1, 2):
        raise Refused(INVALID_WIRE_FORMAT)
    flag = b[165]
    if flag not in (0, 1) or (flag == 0 and any(b[166:230])):
        raise Refused(INVALID_WIRE_FORMAT)
    if (rights & 1) != flag:
        raise Refused(DISCOVER_BINDING_MISMATCH)
    if tkind == 2 and b[133:165] != b[32:64]:
        raise Refused(ANY_OWNED_BY_FOREIGN_ORG)


def check_capability_grant(b, now, skew):
    decode_capability_grant(b)
    if skew > MAX_SKEW:
        raise Refused(SKEW_EXCEEDS_MAX)
    nb, na = struct.unpack_from("<QQ", b, 230)
    window_shape(nb, na, GRANT_TTL)
    check_sig(b[32:64], b"zez-org-capability-grant-v1", b[:254], b[254:])
    window(now, nb, na, skew)


# Floors bundle: org, issued_at, n, n x (member, generation), signature
# over "zez-org-floors-v1" || body.
def floors(seed, issued_at, entries):
    body = pub(seed) + struct.pack("<QI", issued_at, len(entries))
    for member, gen in entries:
        body += member + struct.pack("<I", gen)
    return body + sign(seed, b"zez-org-floors-v1" + body)


def check_floors(b):
    if len(b) < 108:
        raise Refused(INVALID_WIRE_FORMAT)
    (n,) = struct.unpack_from("<I", b, 40)
    if n > MAX_FLOORS:
        raise Refused(TOO_MANY_FLOORS)
    if len(b) != 108 + 36 * n:
        raise Refused(INVALID_WIRE_FORMAT)
    members = [b[44 + 36 * i:76 + 36 * i] for i in range(n)]
    if any(members[i] >= members[i + 1] for i in range(n - 1)):
        raise Refused(FLOORS_NOT_CANONICAL)
    body = b[:44 + 36 * n]
    check_sig(b[0:32], b"zez-org-floors-v1", body, b[len(body):])


def verdict(fn, *args):
    try:
        fn(*args)
        return "ok"
    except Refused as e:
        return str(e.code)


def flips(fn, b, *rest):
    """The verdict for each single-byte flip (xor 0x80) of b, space-joined."""
    out = []
    for i in range(len(b)):
        m = bytearray(b)
        m[i] ^= 0x80
        out.append(verdict(fn, bytes(m), *rest))
    return " ".join(out)


def varint(n):
    out = b""
    while True:
        b = n & 0x7F
        n >>= 7
        if n:
            out += bytes([b | 0x80])
        else:
            return out + bytes([b])


def blob(b):
    return varint(len(b)) + b


def blake3(data):
    out = subprocess.run(["b3sum", "--no-names"], input=data, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().split()[0])


# Request wire form without "zez-org-admission" headers: service, deadline,
# flags, headers (name, value), body.
def request_digest(service, deadline, flags, headers, body):
    kept = [(n, v) for n, v in headers if n != b"zez-org-admission"]
    wire = bytes([len(service)]) + service + struct.pack("<QHB", deadline, flags, len(kept))
    for n, v in kept:
        wire += bytes([len(n)]) + n + struct.pack("<H", len(v)) + v
    wire += struct.pack("<I", len(body)) + body
    return derive_key("zez-org-rpc-request-v1", wire)


# The 304-byte call transcript and the signed header value.
def admission(member_seed, cert_rec, disp_rec, grant_rec, expires_at, provider_org, provider,
              call_id, service, req_digest):
    transcript = (disp_rec[0:32] + cert_rec[32:64] + provider_org + provider +
                  struct.pack("<Q", call_id) + capability_digest("zrpc:" + service) +
                  struct.pack("<Q", expires_at) + blake3(cert_rec) + blake3(disp_rec) +
                  (blake3(grant_rec) if grant_rec else bytes(32)) + req_digest)
    assert len(transcript) == 304
    sig = sign(member_seed, derive_key("zez-org-call-v1", transcript))
    value = blob(cert_rec) + blob(disp_rec)
    value += (b"\x01" + blob(grant_rec)) if grant_rec else b"\x00"
    return value + varint(expires_at) + blob(sig)


# Org floor request: "ROFR", L, bundle, target, nonce, issued_at; its digest
# is the derive-key hash of the whole encoding.
def floor_request(bundle, target, nonce, issued_at):
    return b"ROFR" + struct.pack("<I", len(bundle)) + bundle + target + nonce + struct.pack(
        "<Q", issued_at)


def floor_request_digest(req):
    return derive_key("zev-edev org floor request v1", req)


# Org floor attestation: "ROFA", digest, node, status, org, n, n x (member,
# floor), then the node's signature over the 33-byte label || body. Prints
# "ok digest node status org member:floor ..." or the reason it fails.
def check_floor_attestation(b):
    if len(b) < 105 + 64 or b[0:4] != b"ROFA":
        return "bad shape"
    (n,) = struct.unpack_from("<I", b, 101)
    if len(b) != 105 + 36 * n + 64:
        return "bad length"
    body, sig = b[:105 + 36 * n], b[105 + 36 * n:]
    node = b[36:68]
    try:
        Ed25519PublicKey.from_public_bytes(node).verify(
            sig, b"zev-edev org floor attestation v1" + body)
    except InvalidSignature:
        return "bad signature"
    entries = []
    for i in range(n):
        off = 105 + 36 * i
        (floor,) = struct.unpack_from("<I", b, off + 32)
        entries.append(b[off:off + 32].hex() + ":" + str(floor))
    return " ".join(["ok", b[4:36].hex(), node.hex(), str(b[68]), b[69:101].hex()] + entries)

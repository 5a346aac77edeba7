# An independent encoder and checker of the subnet records, written from
# their byte tables: PyNaCl and cryptography for Ed25519, hashlib's keyed
# BLAKE2s, and b3sum for the BLAKE3 derive-key digest.
import hashlib
import struct
import subprocess

import nacl.exceptions
import nacl.signing
from cryptography.exceptions import InvalidSignature
from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PublicKey

CODES = [
    "unknown_authority", "wrong_subject", "wrong_authority", "wrong_topology_epoch",
    "scope_not_ancestor", "invalid_rights", "expired", "not_yet_valid", "lifetime_too_wide",
    "revoked", "issuer_not_authorized", "issuer_attenuation_broadened", "right_not_granted",
    "wrong_session", "wrong_verifier", "wrong_challenge", "identity_pin_conflict",
    "too_many_gateway_contexts", "mixed_gateway_epochs", "invalid_signature", "invalid_format",
    "invalid_validity_window", "clock_skew_too_large", "state_not_persisted",
]


class Refused(Exception):
    pass


def key(seed_byte):
    return nacl.signing.SigningKey(bytes([seed_byte]) * 32)


def pub(seed_byte):
    return bytes(key(seed_byte).verify_key)


def sign(seed_byte, msg):
    return key(seed_byte).sign(msg).signature


def nacl_ok(pk, msg, sig):
    try:
        nacl.signing.VerifyKey(pk).verify(msg, sig)
        return True
    except (nacl.exceptions.BadSignatureError, nacl.exceptions.ValueError, ValueError):
        return False


def crypto_ok(pk, msg, sig):
    try:
        Ed25519PublicKey.from_public_bytes(pk).verify(sig, msg)
        return True
    except (InvalidSignature, ValueError):
        return False


def rights_ok(r):
    return 1 <= r <= 7


# Grant body (198): version, authority, scope, epoch, issuer, subject, rights,
# generation, not_before, not_after, nonce, signature.
def grant(seed, authority, scope, epoch, subject, rights, gen, nb, na, nonce):
    body = (b"\x01" + authority + struct.pack("<II", scope, epoch) + pub(seed) + subject +
            struct.pack("<BIQQ", rights, gen, nb, na) + nonce)
    return body + sign(seed, b"zez.subnet.grant.v1" + body)


def issuer_grant(seed, scope, epoch, issuer, max_rights, gen, nb, na):
    body = (b"\x01" + pub(seed) + struct.pack("<II", scope, epoch) + issuer +
            struct.pack("<BIQQ", max_rights, gen, nb, na))
    return body + sign(seed, b"zez.subnet.issuer-grant.v1" + body)


def decode_grant(b):
    if len(b) != 198 or b[0] != 1:
        raise Refused("invalid_format")
    rights, gen, nb, na = struct.unpack_from("<BIQQ", b, 105)
    if not rights_ok(rights):
        raise Refused("invalid_rights")
    if nb >= na:
        raise Refused("invalid_validity_window")
    return {"issuer": b[41:73], "msg": b"zez.subnet.grant.v1" + b[:134], "sig": b[134:]}


def decode_issuer_grant(b):
    if len(b) != 158 or b[0] != 1:
        raise Refused("invalid_format")
    max_rights, gen, nb, na = struct.unpack_from("<BIQQ", b, 73)
    if not rights_ok(max_rights):
        raise Refused("invalid_rights")
    if nb >= na:
        raise Refused("invalid_validity_window")
    return {"authority": b[1:33], "msg": b"zez.subnet.issuer-grant.v1" + b[:94], "sig": b[94:]}


def decode_set(b):
    """Shape only: (issuer grant or None, leaf)."""
    if len(b) == 0:
        raise Refused("invalid_format")
    if b[0] == 1:
        if len(b) != 199:
            raise Refused("invalid_format")
        return None, decode_grant(b[1:])
    if b[0] == 2:
        if len(b) != 357:
            raise Refused("invalid_format")
        ig = decode_issuer_grant(b[1:159])
        return ig, decode_grant(b[159:])
    raise Refused("invalid_format")


def check_set(b):
    """Shape, then the issuer grant's and the leaf's signatures."""
    ig, leaf = decode_set(b)
    if ig is not None and not crypto_ok(ig["authority"], ig["msg"], ig["sig"]):
        raise Refused("invalid_signature")
    if not nacl_ok(leaf["issuer"], leaf["msg"], leaf["sig"]):
        raise Refused("invalid_signature")


FACT_LABELS = {1: b"zez.subnet.descriptor.v1", 2: b"zez.subnet.gateway-ad.v1",
               3: b"zez.subnet.export-policy.v1", 4: b"zez.subnet.floor.v1",
               5: b"zez.subnet.subject-floor.v1"}


def fact(kind, seed, authority, scope, epoch, fields):
    """fields: the kind's bytes between the header and the signature."""
    unsigned = (bytes([kind, 1]) + authority + struct.pack("<II", scope, epoch) + pub(seed) +
                fields)
    return unsigned + sign(seed, FACT_LABELS[kind] + unsigned[1:])


def check_fact(b):
    if len(b) == 0 or not 1 <= b[0] <= 5:
        raise Refused("invalid_format")
    kind = b[0]
    if kind == 3:
        if len(b) < 163 or b[74] > 16:
            raise Refused("invalid_format")
        want = 163 + 8 * b[74]
    else:
        want = {1: 154, 2: 202, 4: 158, 5: 191}[kind]
    if len(b) != want or b[1] != 1:
        raise Refused("invalid_format")
    if kind == 2:
        nb, na = struct.unpack_from("<QQ", b, 122)
        if nb >= na:
            raise Refused("invalid_validity_window")
    if kind == 3:
        nb, na = struct.unpack_from("<QQ", b, 83 + 8 * b[74])
        if nb >= na:
            raise Refused("invalid_validity_window")
    if kind == 5 and not rights_ok(b[106]):
        raise Refused("invalid_rights")
    signer = b[42:74]
    if not nacl_ok(signer, FACT_LABELS[kind] + b[1:-64], b[-64:]):
        raise Refused("invalid_signature")


def request(seed, authority, scope, epoch, subject, verifier, nonce, issued_at, carried):
    body = (b"\x01" + authority + struct.pack("<II", scope, epoch) + subject + verifier + nonce +
            struct.pack("<Q", issued_at) + pub(seed) + struct.pack("<H", len(carried)) + carried)
    return body + sign(seed, b"zez.subnet.floor-status-request.v1" + body)


def check_request(b):
    if len(b) < 227 or b[0] != 1:
        raise Refused("invalid_format")
    (n,) = struct.unpack_from("<H", b, 161)
    if n >= 192 or len(b) != 227 + n:
        raise Refused("invalid_format")
    if not crypto_ok(b[129:161], b"zez.subnet.floor-status-request.v1" + b[:-64], b[-64:]):
        raise Refused("invalid_signature")


def request_digest(signed):
    out = subprocess.run(["b3sum", "--derive-key", "zez.subnet.floor-status-request.digest.v1",
                          "--no-names"], input=signed, capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


def attestation(seed, digest, status, reason, revision, attach, route, export, persisted):
    body = (b"\x01" + digest + pub(seed) + bytes([status, reason]) +
            struct.pack("<QIIIB", revision, attach, route, export, persisted))
    return body + sign(seed, b"zez.subnet.floor-status-attestation.v1" + body)


def check_attestation(att, signed_request, digest):
    if (len(att) != 152 or att[0] != 1 or att[65] > 3 or att[87] > 1 or
            (att[65] == 3 and att[66] >= 24)):
        raise Refused("invalid_format")
    if att[33:65] != signed_request[73:105]:
        raise Refused("wrong_verifier")
    if att[1:33] != digest:
        raise Refused("wrong_challenge")
    if not nacl_ok(att[33:65], b"zez.subnet.floor-status-attestation.v1" + att[:88], att[88:]):
        raise Refused("invalid_signature")


def credential_digest(cred_set):
    return hashlib.blake2s(cred_set, digest_size=32, key=b"bip.ikdfka.oyfrhfu.l8").digest()


def presentation(seed, request_id, session, verifier, challenge, authority, subnet, rights,
                 cred_set):
    body = (b"\x01" + pub(seed) + credential_digest(cred_set) + struct.pack("<Q", session) +
            verifier + challenge + authority + struct.pack("<IB", subnet, rights))
    transcript = b"zez.subnet.presentation.v1" + body
    assert len(transcript) == 200
    return (bytes([3]) + struct.pack("<Q", request_id) + body + sign(seed, transcript) +
            struct.pack("<H", len(cred_set)) + cred_set)


def check_presentation(b):
    """Shape as the leg decoder reads it, then the digest of the attached
    set, then the subject's signature (the verifier's order)."""
    if len(b) < 249 or b[0] != 3 or b[9] != 1 or not rights_ok(b[182]):
        raise Refused("invalid_format")
    (n,) = struct.unpack_from("<H", b, 247)
    if n > 4096 or len(b) != 249 + n:
        raise Refused("invalid_format")
    cred_set = b[249:]
    try:
        decode_set(cred_set)
    except Refused:
        raise Refused("invalid_format")
    body = b[9:247]
    if body[33:65] != credential_digest(cred_set):
        raise Refused("wrong_challenge")
    if not crypto_ok(body[1:33], b"zez.subnet.presentation.v1" + body[:174], body[174:]):
        raise Refused("invalid_signature")


def verdict(fn, *args):
    try:
        fn(*args)
        return "ok"
    except Refused as e:
        return str(e)


def flips(fn, b, *rest):
    """The verdict for each single-byte flip (xor 0x80) of b, space-joined."""
    out = []
    for i in range(len(b)):
        m = bytearray(b)
        m[i] ^= 0x80
        out.append(verdict(fn, bytes(m), *rest))
    return " ".join(out)


def b3_derive(context, data):
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names"], input=data,
                         capture_output=True, check=True)
    return bytes.fromhex(out.stdout.decode().strip())


STORE_CONTEXT = "ccs-kzdi byqdmg uggam fzxvx u5"


def floor_store(records):
    """The RMSF snapshot holding the framed facts in order."""
    body = b"RMSF" + struct.pack("<HI", 1, len(records))
    for r in records:
        body += struct.pack("<H", len(r)) + r
    return body + b3_derive(STORE_CONTEXT, body)


def check_floor_store(b):
    """The records of a snapshot, or Refused("corrupt")."""
    if len(b) < 32 or b3_derive(STORE_CONTEXT, b[:-32]) != b[-32:]:
        raise Refused("corrupt")
    data = b[:-32]
    if len(data) < 10 or data[:4] != b"RMSF":
        raise Refused("corrupt")
    version, count = struct.unpack_from("<HI", data, 4)
    if version != 1 or count > 65536:
        raise Refused("corrupt")
    at, out = 10, []
    for _ in range(count):
        if len(data) - at < 2:
            raise Refused("corrupt")
        (n,) = struct.unpack_from("<H", data, at)
        at += 2
        if not 1 <= n <= 191 or len(data) - at < n:
            raise Refused("corrupt")
        out.append(data[at:at + n])
        at += n
    if at != len(data):
        raise Refused("corrupt")
    return out

# An independent sealer and checker of org-scoped announcements and their
# 0x0C04 events, written from their byte tables: PyNaCl for
# XChaCha20-Poly1305, PyNaCl and cryptography for Ed25519.
import struct

import nacl.bindings
import nacl.exceptions

import org_peer as op

LABEL = b"mzn-qwx-bgwcpo-rjd-i5"
BLOCK = 256
MAX_BLOCKS = 22
PADDED_LIMIT = 5737


def pad(descriptor):
    n = len(descriptor)
    size = BLOCK * -(-(n + 2) // BLOCK)
    return struct.pack("<H", n) + descriptor + bytes(size - n - 2)


def ad(provider, org, handle, grant_id, version, expires):
    return provider + org + handle + grant_id + struct.pack("<QQ", version, expires)


def envelope(provider, org, cert_rec, handle, grant_id, version, expires, nonce, ciphertext):
    return (bytes([1]) + provider + org + cert_rec + handle + grant_id +
            struct.pack("<QQ", version, expires) + nonce + struct.pack("<H", len(ciphertext)) +
            ciphertext)


def seal(provider_seed, org, cert_rec, handle, grant_id, audience_key, version, expires,
         descriptor, nonce, hop=0):
    """The 0x0C04 event of a fresh announcement, sealed with the given nonce."""
    provider = op.pub(provider_seed)
    ct = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_encrypt(
        pad(descriptor), ad(provider, org, handle, grant_id, version, expires), nonce,
        audience_key)
    env = envelope(provider, org, cert_rec, handle, grant_id, version, expires, nonce, ct)
    return bytes([1, hop]) + env + op.sign(provider_seed, LABEL + env)


def fields(event):
    e = event[2:]
    version, expires = struct.unpack_from("<QQ", e, 285)
    return {"provider": e[1:33], "org": e[33:65], "cert": e[65:221], "handle": e[221:253],
            "grant_id": e[253:285], "version": version, "expires": expires,
            "nonce": e[301:325], "ciphertext": e[327:len(e) - 64], "envelope": e[:len(e) - 64],
            "signature": e[len(e) - 64:]}


def shape_ok(event):
    n = len(event)
    if n < 3 or event[0] != 1 or n < 393 or n > 6146 or event[2] != 1:
        return False
    (ct_len,) = struct.unpack_from("<H", event, 2 + 325)
    return ct_len >= 16 and ct_len == n - 393


def open_descriptor(f, audience_key):
    ct = f["ciphertext"]
    if len(ct) < 16:
        return "malformed", None
    if len(ct) > PADDED_LIMIT + 16:
        return "too-large", None
    try:
        plain = nacl.bindings.crypto_aead_xchacha20poly1305_ietf_decrypt(
            ct, ad(f["provider"], f["org"], f["handle"], f["grant_id"], f["version"],
                   f["expires"]), f["nonce"], audience_key)
    except nacl.exceptions.CryptoError:
        return "aead", None
    if len(plain) < BLOCK or len(plain) % BLOCK:
        return "malformed", None
    (n,) = struct.unpack_from("<H", plain, 0)
    if n + 2 > len(plain) or len(plain) != BLOCK * -(-(n + 2) // BLOCK):
        return "malformed", None
    if any(plain[2 + n:]):
        return "malformed", None
    return "ok", plain[2:2 + n]


def verdict(event, audience_key):
    """drop (shape), signature, or what opening gives: ok:<hex>, aead, malformed."""
    if not shape_ok(event):
        return "drop"
    f = fields(event)
    if not op.point_decodes(f["provider"]) or not op.sig_ok(f["provider"], LABEL + f["envelope"],
                                                            f["signature"]):
        return "signature"
    v, descriptor = open_descriptor(f, audience_key)
    return "ok:" + descriptor.hex() if v == "ok" else v


def flip_verdicts(event, audience_key):
    out = []
    for i in range(len(event)):
        m = bytearray(event)
        m[i] ^= 0x80
        out.append(verdict(bytes(m), audience_key))
    return " ".join(out)

"""Runs a whole Noise handshake with the dissononce library and prints its transcript.

Reads one JSON object on stdin (hex strings):
  pattern        "NK" or "NKpsk0"
  prologue, psk  (psk ignored for NK)
  responder_static_secret
  initiator_ephemeral_secret, responder_ephemeral_secret
  payload1, payload2
  transport1     plaintext the initiator sends first after the handshake
  transport2     plaintext the responder sends first after the handshake
Writes one JSON object: message1, message2, handshake_hash (both sides agree),
responder_static_public, initiator_ephemeral_public, transport1, transport2.
"""
import json
import sys

from dissononce.cipher.chachapoly import ChaChaPolyCipher
from dissononce.dh.private import PrivateKey
from dissononce.dh.x25519.x25519 import X25519DH
from dissononce.extras.dh.dangerous.dh_nogen import NoGenDH
from dissononce.hash.blake2s import Blake2sHash
from dissononce.processing.handshakepatterns.interactive.NK import NKHandshakePattern
from dissononce.processing.impl.cipherstate import CipherState
from dissononce.processing.impl.handshakestate import HandshakeState
from dissononce.processing.impl.symmetricstate import SymmetricState
from dissononce.processing.modifiers.psk import PSKPatternModifier


def main():
    cfg = {k: (bytes.fromhex(v) if k != "pattern" else v) for k, v in json.load(sys.stdin).items()}
    pattern = NKHandshakePattern()
    psks = None
    if cfg["pattern"] == "NKpsk0":
        pattern = PSKPatternModifier(0).modify(pattern)
        psks = (cfg["psk"],)

    def state(ephemeral_secret):
        dh = NoGenDH(X25519DH(), PrivateKey(ephemeral_secret))
        return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), dh)

    responder_static = X25519DH().generate_keypair(PrivateKey(cfg["responder_static_secret"]))
    initiator = state(cfg["initiator_ephemeral_secret"])
    responder = state(cfg["responder_ephemeral_secret"])
    initiator.initialize(pattern, True, cfg["prologue"], rs=responder_static.public, psks=psks)
    responder.initialize(pattern, False, cfg["prologue"], s=responder_static, psks=psks)

    message1 = bytearray()
    initiator.write_message(cfg["payload1"], message1)
    payload1 = bytearray()
    responder.read_message(bytes(message1), payload1)
    assert bytes(payload1) == cfg["payload1"]

    message2 = bytearray()
    r_send2, r_recv2 = None, None
    r_c1, r_c2 = responder.write_message(cfg["payload2"], message2)
    payload2 = bytearray()
    i_c1, i_c2 = initiator.read_message(bytes(message2), payload2)
    assert bytes(payload2) == cfg["payload2"]

    h_i = initiator.symmetricstate.get_handshake_hash()
    h_r = responder.symmetricstate.get_handshake_hash()
    assert h_i == h_r

    t1 = i_c1.encrypt_with_ad(b"", cfg["transport1"])
    assert r_c1.decrypt_with_ad(b"", t1) == cfg["transport1"]
    t2 = r_c2.encrypt_with_ad(b"", cfg["transport2"])
    assert i_c2.decrypt_with_ad(b"", t2) == cfg["transport2"]

    out = {
        "message1": bytes(message1).hex(),
        "message2": bytes(message2).hex(),
        "handshake_hash": bytes(h_i).hex(),
        "responder_static_public": responder_static.public.data.hex(),
        "initiator_ephemeral_public": initiator.e.public.data.hex(),
        "transport1": bytes(t1).hex(),
        "transport2": bytes(t2).hex(),
    }
    json.dump(out, sys.stdout)


if __name__ == "__main__":
    main()

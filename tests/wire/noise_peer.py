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

With "session" in the object, plays one end of an enrollment session over TCP
instead (NK, prologue "zev-edev enrollment session v1", frames with a
big-endian u16 length, one request and one response):
  session "initiator": connects to 127.0.0.1:port; responder_static_public;
    payload1 (handshake payload, normally empty); either request (the
    plaintext to send as it is) or invite, intent, device_seed (the request is
    built and the proof signed here). Prints binding, request, response or
    "closed" (the stage at which the responder closed).
  session "responder": listens on 127.0.0.1:0 and prints {"port": N} first;
    responder_static_secret, payload2, response (the plaintext answer).
    Prints binding, request, and whether the request's proof verifies.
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


PROLOGUE = b"zev-edev enrollment session v1"
PROOF_LABEL = b"zev-edev enrollment redeem v1"


def derive_key(context, data):
    import subprocess
    out = subprocess.run(["b3sum", "--derive-key", context, "--no-names", "--raw"], input=data,
                         capture_output=True, check=True).stdout
    return out[:32]


def read_frame(sock):
    def exact(n):
        b = b""
        while len(b) < n:
            chunk = sock.recv(n - len(b))
            if not chunk:
                return None
            b += chunk
        return b
    head = exact(2)
    if head is None:
        return None
    return exact(int.from_bytes(head, "big"))


def write_frame(sock, body):
    sock.sendall(len(body).to_bytes(2, "big") + body)


def new_state():
    return HandshakeState(SymmetricState(CipherState(ChaChaPolyCipher()), Blake2sHash()), X25519DH())


def proof_message(binding, invite, intent):
    device = intent[36:68]
    return (PROOF_LABEL + binding + derive_key("zev-edev membership invite digest v1", invite) +
            device + derive_key("zev-edev membership redemption intent v1", intent))


def session_initiator(cfg):
    import socket
    from dissononce.dh.x25519.public import PublicKey
    sock = socket.create_connection(("127.0.0.1", int(cfg["port"])))
    hs = new_state()
    hs.initialize(NKHandshakePattern(), True, PROLOGUE,
                  rs=PublicKey(bytes.fromhex(cfg["responder_static_public"])))
    m1 = bytearray()
    hs.write_message(bytes.fromhex(cfg.get("payload1", "")), m1)
    write_frame(sock, bytes(m1))
    m2 = read_frame(sock)
    if m2 is None:
        return {"closed": "handshake"}
    payload = bytearray()
    send, recv = hs.read_message(m2, payload)
    binding = bytes(hs.symmetricstate.get_handshake_hash())
    if "request" in cfg:
        request = bytes.fromhex(cfg["request"])
    else:
        import nacl.signing
        invite, intent = bytes.fromhex(cfg["invite"]), bytes.fromhex(cfg["intent"])
        key = nacl.signing.SigningKey(bytes.fromhex(cfg["device_seed"]))
        sig = key.sign(proof_message(binding, invite, intent)).signature
        request = (b"RMRQ" + len(invite).to_bytes(2, "little") + invite +
                   len(intent).to_bytes(2, "little") + intent + sig)
    write_frame(sock, send.encrypt_with_ad(b"", request))
    sealed = read_frame(sock)
    out = {"binding": binding.hex(), "request": request.hex()}
    if sealed is None:
        out["closed"] = "request"
    else:
        out["response"] = bytes(recv.decrypt_with_ad(b"", sealed)).hex()
    return out


def session_responder(cfg):
    import socket
    import nacl.exceptions
    import nacl.signing
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    print(json.dumps({"port": listener.getsockname()[1]}), flush=True)
    sock, _ = listener.accept()
    static = X25519DH().generate_keypair(PrivateKey(bytes.fromhex(cfg["responder_static_secret"])))
    hs = new_state()
    hs.initialize(NKHandshakePattern(), False, PROLOGUE, s=static)
    payload = bytearray()
    hs.read_message(read_frame(sock), payload)
    assert bytes(payload) == b""
    m2 = bytearray()
    recv, send = hs.write_message(bytes.fromhex(cfg.get("payload2", "")), m2)
    binding = bytes(hs.symmetricstate.get_handshake_hash())
    write_frame(sock, bytes(m2))
    out = {"binding": binding.hex()}
    sealed = read_frame(sock)
    if sealed is None:
        out["closed"] = "request"
        return out
    request = bytes(recv.decrypt_with_ad(b"", sealed))
    out["request"] = request.hex()
    i = int.from_bytes(request[4:6], "little")
    invite = request[6:6 + i]
    n = int.from_bytes(request[6 + i:8 + i], "little")
    intent = request[8 + i:8 + i + n]
    sig = request[8 + i + n:]
    try:
        nacl.signing.VerifyKey(intent[36:68]).verify(proof_message(binding, invite, intent), sig)
        out["verified"] = True
    except nacl.exceptions.BadSignatureError:
        out["verified"] = False
    write_frame(sock, send.encrypt_with_ad(b"", bytes.fromhex(cfg["response"])))
    sock.close()
    return out


if __name__ == "__main__":
    if len(sys.argv) > 1:
        config = json.loads(sys.argv[1])
        run = session_initiator if config["session"] == "initiator" else session_responder
        print(json.dumps(run(config)), flush=True)
    else:
        main()

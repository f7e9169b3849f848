#!/usr/bin/env python3
"""Computes the expected values of the end-to-end tests on Debian's python3-cryptography.

An implementation apart from the server's (other language, other library), written from the
protocol description in docs/relay-protocol.md, so that a mistake the server shares with a
phone-side test client cannot pass. Run once and commit its output:

    python3 derive_expected.py > expected_values.txt
"""

import base64
import hashlib
import struct

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.hazmat.primitives.asymmetric.utils import decode_dss_signature
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives.kdf.hkdf import HKDF

SUITE = b"p256-ecdsa+p256-ecdh+hkdf-sha256+aes-256-gcm"
NONCE_LABEL = b"quarvel-e2ee-nonce-derive-v1"
TRAFFIC_LABEL = b"quarvel-e2ee-handshake-traffic-keys-v1.0"
PAIRING_PURPOSE = b"qrv-pairing-v1"
DEVICE_PURPOSE = b"qrv-devicecred-v1"
assert (len(SUITE), len(NONCE_LABEL), len(TRAFFIC_LABEL), len(PAIRING_PURPOSE),
        len(DEVICE_PURPOSE)) == (44, 28, 40, 14, 17)

# Fixed scalars and ids.
SCALARS = {
    "client_ephemeral": 0x1F2E3D4C5B6A79881F2E3D4C5B6A79881F2E3D4C5B6A79881F2E3D4C5B6A7988,
    "node_ephemeral": 0x00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE00C0FFEE,
    "node_identity": 0x5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED5EED,
    "device_identity": 0x0DE71CE00DE71CE00DE71CE00DE71CE00DE71CE00DE71CE00DE71CE00DE71CE0,
}
SESSION_ID = b"relay-session-1"
CLIENT_ID = b"client-7"
HANDSHAKE_ID = b"hs-0001"
PAIRING_SECRET = b"Zq3v9XbT1mK2pL8sN4rW6yA0cE5gH7jU-dF_oB1iQ2x"  # 43 characters, as published
CREDENTIAL_HASH = hashlib.sha256(b"device credential").digest()
PLAINTEXT = b'{"action":"ping","sessionId":"s-1"}'


def private_key(name):
    return ec.derive_private_key(SCALARS[name], ec.SECP256R1())


def point(key):
    n = key.public_key().public_numbers()
    return b"\x04" + n.x.to_bytes(32, "big") + n.y.to_bytes(32, "big")


def lp(b):
    return struct.pack(">H", len(b)) + b


def transcript(kind, device_key):
    out = b"QRVH" + b"\x00\x01"
    for field in (kind, SESSION_ID, CLIENT_ID, HANDSHAKE_ID, SUITE):
        out += lp(field)
    out += struct.pack(">III", 1, 1, 1)
    # requiresE2EE, plaintextTestMode, multiplex, file download, device management
    out += bytes([1, 0, 1, 1, 1])
    for key in (point(private_key("client_ephemeral")), point(private_key("node_ephemeral")),
                point(private_key("node_identity")), device_key):
        out += lp(key)
    return out


def traffic_keys(own, peer, tr):
    shared = private_key(own).exchange(ec.ECDH(), private_key(peer).public_key())
    okm = HKDF(algorithm=hashes.SHA256(), length=64, salt=hashlib.sha256(tr).digest(),
               info=TRAFFIC_LABEL + b"|" + SUITE).derive(shared)
    return shared, okm[:32], okm[32:]


def b64url(b):
    return base64.urlsafe_b64encode(b).rstrip(b"=")


def proof(purpose, secret_hash, tr):
    material = purpose + b"|" + secret_hash + b"|" + hashlib.sha256(tr).digest()
    return b64url(hashlib.sha256(material).digest())


def aad(direction, stream, counter):
    out = b"QRVE" + b"\x00\x01"
    for field in (SUITE, SESSION_ID, CLIENT_ID, HANDSHAKE_ID, direction):
        out += lp(field)
    return out + struct.pack(">QQ", stream, counter)


def nonce(direction, stream, counter):
    data = NONCE_LABEL + b"\x00" + HANDSHAKE_ID + b"\x00" + direction + struct.pack(">QQ", stream, counter)
    return hashlib.sha256(data).digest()[:12]


def raw_signature(key, message, short_r=False):
    # ECDSA nonces are random: search for a signature whose r has a leading zero byte.
    while True:
        r, s = decode_dss_signature(key.sign(message, ec.ECDSA(hashes.SHA256())))
        if not short_r or r < (1 << 248):
            return r.to_bytes(32, "big") + s.to_bytes(32, "big")


def main():
    out = []

    def put(name, value):
        out.append("%s = %s" % (name, value.decode() if isinstance(value, bytes) else value))

    for name in SCALARS:
        put(name + "_scalar", "%064x" % SCALARS[name])
        put(name + "_public", point(private_key(name)).hex())
    device_key = point(private_key("device_identity"))
    pairing = transcript(b"pairing", b"")
    reconnect = transcript(b"reconnect", device_key)
    put("pairing_transcript", pairing.hex())
    put("reconnect_transcript", reconnect.hex())

    shared, c2a, a2c = traffic_keys("node_ephemeral", "client_ephemeral", pairing)
    # The phone's side reaches the same keys.
    assert traffic_keys("client_ephemeral", "node_ephemeral", pairing)[1:] == (c2a, a2c)
    put("shared_secret", shared.hex())
    put("pairing_client_to_agent", c2a.hex())
    put("pairing_agent_to_client", a2c.hex())
    _, rc2a, ra2c = traffic_keys("node_ephemeral", "client_ephemeral", reconnect)
    put("reconnect_client_to_agent", rc2a.hex())
    put("reconnect_agent_to_client", ra2c.hex())

    pairing_proof = proof(PAIRING_PURPOSE, hashlib.sha256(PAIRING_SECRET).digest(), pairing)
    put("pairing_secret", PAIRING_SECRET)
    put("pairing_proof", pairing_proof)
    put("pairing_proof_field", b64url(pairing_proof))
    put("credential_hash", CREDENTIAL_HASH.hex())
    put("device_proof", proof(DEVICE_PURPOSE, CREDENTIAL_HASH, reconnect))

    direction = b"agent_to_client"
    put("aad_agent_to_client_1_0", aad(direction, 1, 0).hex())
    put("nonce_agent_to_client_1_0", nonce(direction, 1, 0).hex())
    put("nonce_agent_to_client_1_1", nonce(direction, 1, 1).hex())
    put("plaintext", PLAINTEXT.hex())
    sealed = AESGCM(a2c).encrypt(nonce(direction, 1, 0), PLAINTEXT, aad(direction, 1, 0))
    put("sealed_agent_to_client_1_0", sealed.hex())

    identity = private_key("node_identity")
    put("node_signature", raw_signature(identity, pairing).hex())
    put("node_signature_short_r", raw_signature(identity, reconnect, short_r=True).hex())
    put("node_public_key_base64", base64.b64encode(point(identity)).rstrip(b"="))
    put("node_private_key_base64", base64.b64encode(SCALARS["node_identity"].to_bytes(32, "big")).rstrip(b"="))
    put("node_fingerprint_hex", hashlib.sha256(point(identity)).hexdigest())
    print("# Computed by derive_expected.py on python3-cryptography; do not edit by hand.")
    print("\n".join(out))


if __name__ == "__main__":
    main()

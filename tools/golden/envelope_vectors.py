#!/usr/bin/env python3
"""Prints the envelope test vectors of tests/app/core/crypto_service_test.cpp, computed with the
Python cryptography package (python3-cryptography) as an implementation independent of ours."""
import base64
import hashlib
import json

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization


def b64(data: bytes) -> str:
    return base64.urlsafe_b64encode(data).decode().rstrip("=")


SEED = bytes(range(32))
NONCE = bytes(range(0xA0, 0xAC))
GROUP_KEY = bytes(range(0x40, 0x60))
GROUP_ID = "g-golden"
MESSAGE_ID = "3f1c2b4a-8d9e-4f60-a1b2-c3d4e5f60718"
QUOTED_ID = "0e6f5a4b-3c2d-4e1f-9a8b-7c6d5e4f3a2b"

key = Ed25519PrivateKey.from_private_bytes(SEED)
public = key.public_key().public_bytes(serialization.Encoding.Raw, serialization.PublicFormat.Raw)
device_id = b64(hashlib.sha256(public).digest())
print("publicKey", b64(public))
print("deviceId", device_id)

for epoch, payload in (
    (0, {"text": "hello, 世界", "createdAt": 1700000000000, "senderName": "临时ID-7"}),
    (3, {"text": "hello, 世界", "createdAt": 1700000000000, "senderName": "临时ID-7",
         "replyTo": {"v": 1, "messageId": QUOTED_ID}}),
):
    plain = json.dumps(payload, ensure_ascii=False, separators=(",", ":")).encode()
    if epoch == 0:
        aad = "\n".join(["quillbay-message-v1", GROUP_ID, MESSAGE_ID, device_id])
    else:
        aad = "\n".join(["quillbay-message-v2", GROUP_ID, str(epoch), MESSAGE_ID, device_id])
    ciphertext = b64(AESGCM(GROUP_KEY).encrypt(NONCE, plain, aad.encode()))
    nonce = b64(NONCE)
    if epoch == 0:
        signing = "\n".join(["quillbay-envelope-v1", GROUP_ID, MESSAGE_ID, device_id, nonce, ciphertext])
        envelope = {"v": 1}
    else:
        signing = "\n".join(["quillbay-envelope-v2", GROUP_ID, str(epoch), MESSAGE_ID, device_id,
                             nonce, ciphertext])
        envelope = {"v": 2, "keyEpoch": epoch}
    envelope.update(groupId=GROUP_ID, messageId=MESSAGE_ID, senderId=device_id, nonce=nonce,
                    ciphertext=ciphertext, signature=b64(key.sign(signing.encode())))
    print("plaintext", plain.decode())
    print("envelope", json.dumps(envelope, separators=(",", ":")))

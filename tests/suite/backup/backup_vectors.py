#!/usr/bin/env python3
"""A second, independent implementation of the sealed backup file, written
from the format's description with nothing but the standard library
(hashlib, hmac, base64). The C++ tests seal with it and open its files, and
open ours with it, so a fault shared by the code and its own tests cannot
hide.

  backup_vectors.py seal KEY_LABEL MAC_LABEL PASSWORD SALT_HEX IV_HEX  < archive  > file
  backup_vectors.py open KEY_LABEL MAC_LABEL PASSWORD                   < file     > archive

Open prints the error message and exits 1 when the file does not open.
"""
import base64
import binascii
import hashlib
import hmac
import os
import sys

MAGIC = b"ZVKBKP1|"
NOT_A_BACKUP = "This file is not a valid Zarvik backup copy."
INCOMPLETE = "This backup file appears incomplete."
DAMAGED = "This backup file appears damaged or incomplete."
WRONG_PASSWORD = "Incorrect backup password or damaged backup file."


def derive(key_label, mac_label, password, salt):
    p = password
    k = hashlib.sha256(key_label + p + salt).digest()
    for _ in range(4096):
        k = hashlib.sha256(k + p + salt).digest()
    return k, hashlib.sha256(mac_label + k + salt).digest()


def keystream_xor(key, iv, data):
    out = bytearray(len(data))
    for block_number in range((len(data) + 31) // 32):
        block = hashlib.sha256(key + iv + block_number.to_bytes(8, "big")).digest()
        start = block_number * 32
        for i, byte in enumerate(data[start:start + 32]):
            out[start + i] = byte ^ block[i]
    return bytes(out)


def mac(mac_key, salt, iv, ciphertext):
    return hmac.new(mac_key, MAGIC + salt + iv + ciphertext, hashlib.sha256).hexdigest()


def seal(key_label, mac_label, password, salt, iv, archive):
    enc_key, mac_key = derive(key_label, mac_label, password, salt)
    ciphertext = keystream_xor(enc_key, iv, archive)
    return (MAGIC + salt.hex().encode() + b"|" + iv.hex().encode() + b"|" +
            mac(mac_key, salt, iv, ciphertext).encode() + b"|" + base64.b64encode(ciphertext))


def open_file(key_label, mac_label, password, text):
    text = text.strip(bytes(range(33)))
    if not text.startswith(MAGIC):
        return None, NOT_A_BACKUP
    fields = text[len(MAGIC):].split(b"|", 3)
    if len(fields) < 4:
        return None, INCOMPLETE
    salt_hex, iv_hex, mac_hex, body = fields
    if len(salt_hex) != 32 or len(iv_hex) != 32 or len(mac_hex) != 64:
        return None, DAMAGED
    try:
        salt = bytes.fromhex(salt_hex.decode("ascii"))
        iv = bytes.fromhex(iv_hex.decode("ascii"))
        # Lenient like the format: characters outside the alphabet are skipped.
        ciphertext = base64.b64decode(body, validate=False)
    except (ValueError, binascii.Error, UnicodeDecodeError):
        return None, DAMAGED
    enc_key, mac_key = derive(key_label, mac_label, password, salt)
    if not hmac.compare_digest(mac(mac_key, salt, iv, ciphertext), mac_hex.decode("ascii").lower()):
        return None, WRONG_PASSWORD
    return keystream_xor(enc_key, iv, ciphertext), None


def main():
    mode, key_label, mac_label, password = sys.argv[1:5]
    key_label, mac_label = key_label.encode("ascii"), mac_label.encode("ascii")
    password = os.fsencode(password)  # the argument's own bytes, whatever the locale
    data = sys.stdin.buffer.read()
    if mode == "seal":
        salt, iv = bytes.fromhex(sys.argv[5]), bytes.fromhex(sys.argv[6])
        sys.stdout.buffer.write(seal(key_label, mac_label, password, salt, iv, data))
        return 0
    archive, error = open_file(key_label, mac_label, password, data)
    if error:
        sys.stdout.write(error)
        return 1
    sys.stdout.buffer.write(archive)
    return 0


if __name__ == "__main__":
    sys.exit(main())

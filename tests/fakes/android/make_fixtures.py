#!/usr/bin/env python3
"""Writes the fixtures the fake adb serves: a small PNG screenshot and a raw H.264 Annex B
recording. The recording is built by hand: parameter sets, an SEI, an IDR picture and P pictures
of two slices each, between access unit delimiters. The slice payloads are filler bytes with a
real first_mb_in_slice field, which is all the sample pump reads."""
import random, struct, zlib, os

here = os.path.dirname(os.path.abspath(__file__))

def png(width, height):
    rows = b""
    for y in range(height):
        rows += b"\x00" + b"".join(bytes([(x * 40) % 256, (y * 60) % 256, 128]) for x in range(width))
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xffffffff)
    ihdr = struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", ihdr) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")

def payload(rng, n):
    return bytes(rng.randrange(1, 256) for _ in range(n))

def h264():
    rng = random.Random(7)
    sc = b"\x00\x00\x00\x01"
    out = b""
    aud = b"\x09\xf0"
    sps = b"\x67\x42\xc0\x1f" + payload(rng, 8)
    pps = b"\x68\xce\x3c\x80"
    sei = b"\x06\x05" + payload(rng, 6)
    for i in range(30):
        out += sc + aud
        if i == 0:
            out += sc + sps + sc + pps + sc + sei
            # first_mb_in_slice 0 (bit 1), then the second slice at 120
            out += sc + b"\x65\x88" + payload(rng, 200)
            out += sc + b"\x65" + bytes([0x03, 0xCF]) + payload(rng, 150)
        else:
            out += sc + b"\x41\x9a" + payload(rng, 60)
            out += sc + b"\x41" + bytes([0x03, 0xCF]) + payload(rng, 40)
    return out

with open(os.path.join(here, "screen.png"), "wb") as f:
    f.write(png(4, 6))
with open(os.path.join(here, "screen.h264"), "wb") as f:
    f.write(h264())

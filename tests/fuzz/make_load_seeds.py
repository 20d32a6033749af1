#!/usr/bin/env python3
"""Writes the seed corpora of fuzz_load and fuzz_api: one small valid file of
every song format, one with another marker, LHA archives of -lh0- members at
levels 0, 1 and 2, and packed ones (-lh5-, levels 0, 1 and 2) when a
quarn-pack binary is given. fuzz_api's seeds are fuzz_load's behind a short
program of steps; the archives go to fuzz_lha's seeds too.

    python3 tests/fuzz/make_load_seeds.py [path/to/quarn-pack]
"""
import os
import struct
import subprocess
import sys
import tempfile

SEEDS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "seeds")
OUT = os.path.join(SEEDS, "load")
CHECK = b"VaNtRiX!"


def texts(*values):
    return b"".join(v.encode() + b"\0" for v in values)


def interleave(frames):
    return bytes(f[j] for j in range(len(frames[0])) for f in frames)


def register_frames(count, stride):
    frames = []
    for i in range(count):
        f = bytearray((i * 7 + j * 31 + 3) & 0xFF for j in range(stride))
        f[7] = 0x38  # tones on, noise off
        f[8], f[9], f[10] = 0x0F, 0x0C, 0x10 if stride == 16 else 0x0A
        if stride == 14 and i % 4 == 0:
            f[10], f[12] = 0x80 | (i % 40), 48  # a built-in drum
        if stride == 14 and i % 3 == 0:
            f[13] = 0xFF  # envelope not written
        frames.append(bytes(f))
    return frames


def ym_dump(signature, frames, loop=None):
    data = signature + interleave(frames)
    if loop is not None:
        data += struct.pack("<I", loop)
    return data


def ym56(signature, interleaved, four_bit):
    frames = []
    for i in range(8):
        f = bytearray(register_frames(1, 16)[0])
        # Slot 1: SID (YM5!) or sinus-SID/sync-buzzer (YM6! types 2, 3) on A.
        f[1] = (f[1] & 0x0F) | 0x10 | ((i % 4) << 6 if signature == b"YM6!" else 0)
        f[6] = (f[6] & 0x1F) | (1 + i % 7) << 5
        f[14] = 10 + i
        # Slot 2: a digi-drum on B (YM6! type 1).
        f[3] = (f[3] & 0x0F) | 0x20 | (0x40 if signature == b"YM6!" else 0)
        f[8] = (f[8] & 0x1F) | 0x40
        f[9] = i % 2  # drum number
        f[15] = 50
        frames.append(bytes(f))
    attributes = (1 if interleaved else 0) | (4 if four_bit else 0)
    drums = [bytes(range(0, 256, 8)), bytes([0x80, 0xFF, 0x00, 0x7F] * 4)]
    head = signature + CHECK + struct.pack(">IIHIHIH", len(frames), attributes, len(drums), 2000000, 50, 2, 3)
    head += b"xyz"
    for d in drums:
        head += struct.pack(">I", len(d)) + d
    head += texts("Seed song", "quarn", "effects and drums")
    return head + (interleave(frames) if interleaved else b"".join(frames))


def tracker(signature, interleaved):
    voices = 3
    samples = [(bytes((128 + (i * 13) % 96) & 0xFF for i in range(200)), 50), (bytes([0, 255] * 20), 0), (b"", 0)]
    frames = []
    for k in range(6):
        f = b""
        for v in range(voices):
            sample = [0, 1, 0xFF, 2, 7][(k + v) % 5]
            f += bytes([sample, (0x40 if v != 1 else 0) | (20 + v * 10)]) + struct.pack(">H", 0 if k == 4 and v == 0 else 8000 + 3000 * v)
        frames.append(f)
    attributes = (1 if interleaved else 0) | (0x20000000 if signature == b"YMT2" else 0)
    data = signature + CHECK + struct.pack(">HHIIHI", voices, 50, len(frames), 0, len(samples), attributes)
    data += texts("Seed tune", "quarn", "")
    for s, repeat in samples:
        data += struct.pack(">H", len(s))
        if signature == b"YMT2":
            data += struct.pack(">HH", repeat, 0)
        data += s
    return data + (interleave(frames) if interleaved else b"".join(frames))


def mix(signed):
    blocks = [(0, 4, 1, 8000), (2, 2, 3, 11025)]
    data = b"MIX1" + CHECK + struct.pack(">III", 1 if signed else 0, 8, len(blocks))
    for b in blocks:
        data += struct.pack(">IIHH", *b)
    return data + texts("Seed mix", "quarn", "") + bytes([0, 0x40, 0x80, 0xC0, 0xFF, 1, 2, 3])


def mix_overflow():
    """At 192 kHz each block of a 1 Hz rate repeated 65,535 times lasts
    1.2e15 samples; 7,500 of them together last longer than a signed 64-bit
    count holds."""
    length, count = 98304, 7500
    data = b"MIX1" + CHECK + struct.pack(">III", 1, length, count)
    data += struct.pack(">IIHH", 0, length, 65535, 1) * count
    return data + texts("Long mix", "quarn", "") + bytes(i * 37 & 0xFF for i in range(length))


def crc16(data):
    crc = 0
    for b in data:
        crc ^= b
        for _ in range(8):
            crc = (crc >> 1) ^ 0xA001 if crc & 1 else crc >> 1
    return crc


def lha(level, method, name, stored, original):
    """One member and the closing zero, as other writers store it: levels 1
    and 2 carry the name and a header CRC in extended headers."""
    name = name.encode()
    crc = struct.pack("<H", crc16(original))
    if level == 0:
        base = method + struct.pack("<IIIBB", len(stored), len(original), 0x28210000, 0x20, 0)
        base += bytes([len(name)]) + name + crc
        header = bytes([len(base), sum(base) & 0xFF]) + base
        return header + stored + b"\0"
    extensions = [b"\0\0\0", b"\1" + name]
    chain = b""
    for i, e in enumerate(extensions):
        following = len(extensions[i + 1]) + 2 if i + 1 < len(extensions) else 0
        chain += e + struct.pack("<H", following)
    first = struct.pack("<H", len(extensions[0]) + 2)
    if level == 1:
        base = method + struct.pack("<IIIBB", len(stored) + len(chain), len(original), 0x28210000, 0x20, 1)
        base += b"\0" + crc + b"U" + first
        header = bytearray(bytes([len(base), sum(base) & 0xFF]) + base + chain)
        crc_at = len(base) + 2 + 1
    else:
        rest = method + struct.pack("<IIIBB", len(stored), len(original), 0x5F000000, 0x20, 2) + crc + b"U" + first
        total = 2 + len(rest) + len(chain)
        pad = b"\0" if total % 256 == 0 else b""
        header = bytearray(struct.pack("<H", total + len(pad)) + rest + chain + pad)
        crc_at = 2 + len(rest) + 1
    header[crc_at:crc_at + 2] = struct.pack("<H", crc16(header))
    return bytes(header) + stored + b"\0"


def api_program(seed_index):
    """fuzz_api's set-up byte and steps: full profile or exact with lenient
    on, then a render, a seek, stereo, a reload and a render."""
    steps = [(2, 0x40, 0x01), (1, 0x80, 0x80), (4, 0x00, 0x02), (8, 0x00, 0x00), (3, 0x10, 0x00)]
    setup = (len(steps) << 4) | (1 if seed_index % 2 == 0 else 2) | ((seed_index % 4) << 2)
    return bytes([setup]) + b"".join(bytes(step) for step in steps)


def main():
    os.makedirs(OUT, exist_ok=True)
    seeds = {
        "ym2.ym": ym_dump(b"YM2!", register_frames(12, 14)),
        "ym3.ym": ym_dump(b"YM3!", register_frames(9, 14)),
        "ym3b.ym": ym_dump(b"YM3b", register_frames(10, 14), loop=4),
        "ym5.ym": ym56(b"YM5!", True, False),
        "ym5_4bit_ordered.ym": ym56(b"YM5!", False, True),
        "ym6.ym": ym56(b"YM6!", True, False),
        "ymt1.ymt": tracker(b"YMT1", False),
        "ymt2.ymt": tracker(b"YMT2", True),
        "mix1.mix": mix(False),
        "mix1_signed.mix": mix(True),
    }
    seeds["ym5_marker.ym"] = seeds["ym5.ym"][:4] + b"LeOnArD!" + seeds["ym5.ym"][12:]
    archives = {}
    for level in range(3):
        archives["ym6_lh0_level%d.lha" % level] = lha(level, b"-lh0-", "song.ym", seeds["ym6.ym"], seeds["ym6.ym"])
    if len(sys.argv) > 1:
        with tempfile.TemporaryDirectory() as tmp:
            plain = os.path.join(tmp, "song.ym")
            with open(plain, "wb") as f:
                f.write(seeds["ym6.ym"])
            packed = os.path.join(tmp, "ym6_packed.lha")
            subprocess.run([sys.argv[1], "--force", "-o", packed, plain], check=True)
            with open(packed, "rb") as f:
                level0 = f.read()
        seeds["ym6_packed.lha"] = level0
        stream = level0[24 + level0[21]:-1]
        for level in (1, 2):
            archives["ym6_lh5_level%d.lha" % level] = lha(level, b"-lh5-", "song.ym", stream, seeds["ym6.ym"])
    seeds.update(archives)
    for name, data in seeds.items():
        with open(os.path.join(OUT, name), "wb") as f:
            f.write(data)
    for name, data in archives.items():
        with open(os.path.join(SEEDS, "lha", name), "wb") as f:
            f.write(data)
    os.makedirs(os.path.join(SEEDS, "api"), exist_ok=True)
    for index, (name, data) in enumerate(sorted(seeds.items())):
        with open(os.path.join(SEEDS, "api", name), "wb") as f:
            f.write(api_program(index) + data)
    # Played in the full sound at 192 kHz: seek near the end, render stereo.
    overflow = mix_overflow()
    with open(os.path.join(OUT, "mix1_overflow.mix"), "wb") as f:
        f.write(overflow)
    steps = [(1, 0xFF, 0x80), (5, 0x00, 0x04), (2, 0x10, 0x00)]
    with open(os.path.join(SEEDS, "api", "mix1_overflow.mix"), "wb") as f:
        f.write(bytes([(len(steps) << 4) | 1 | (3 << 2)]) + b"".join(bytes(s) for s in steps) + overflow)


if __name__ == "__main__":
    main()

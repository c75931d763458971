#!/usr/bin/env python3
"""Writes the seed corpus of the decoder target: valid encodings of every
value, a few truncated or refused ones. Byte 0 picks the value kind, byte 1
the read piece size; the rest is the encoding."""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
OUT = os.path.join(HERE, "corpus", "decoder")


def position(lon=2.0, lat=48.0):
    return struct.pack("<6f", lon, 21.0, 7.56, lat, 51.0, 23.77)


def missile(charge=60.0, active=1):
    return struct.pack("<Bd", active, charge) + position() + position(3.0, 49.0)


def nation(name=b"Paris", population=2_000_000):
    return name.ljust(200, b" ") + position() + struct.pack("<q", population)


def wopr(cities=(), missiles=(), extra=()):
    head = b"alice".ljust(32, b" ") + position() + struct.pack("<dqqiiiB", 900.0, -1, -2, 0, 0, 0, 1)
    body = struct.pack("<I", len(cities)) + b"".join(cities)
    body += struct.pack("<I", len(missiles)) + b"".join(missiles)
    body += struct.pack("<I", len(extra)) + b"".join(extra)
    return head + body + struct.pack("<IB", 5, 1)


def free_text(chars, first=1):
    return struct.pack("<ii", first, first + len(chars) - 1) + chars


SEEDS = {
    "wopr_default": (0, 0, wopr()),
    "wopr_city": (0, 3, wopr([nation()])),
    "wopr_full": (0, 1, wopr([nation(), nation(b"Lyon", 500_000)], [missile()], [missile(1.0, 7)])),
    "wopr_truncated": (0, 0, wopr([nation()])[:150]),
    "missile": (1, 0, missile()),
    "missile_odd_active": (1, 2, missile(float("nan"), 200)),
    "missiles_two": (2, 0, struct.pack("<I", 2) + missile() + missile(1.0)),
    "missiles_top_bit": (2, 0, struct.pack("<I", 0x80000000) + missile()),
    "missiles_too_many": (2, 0, struct.pack("<I", 1_000_001)),
    "cities_huge": (3, 0, struct.pack("<I", 2_147_483_647) + nation()),
    "cities_one": (3, 5, struct.pack("<I", 1) + nation()),
    "nation": (4, 0, nation()),
    "user": (5, 0, b"alice".ljust(32, b" ") + b"secret".ljust(40, b" ")),
    "text_abc": (6, 0, free_text(b"abc")),
    "text_first5": (6, 1, free_text(b"abc", 5)),
    "text_bad_first": (6, 0, struct.pack("<ii", 0, 2) + b"abc"),
    "text_huge": (6, 0, struct.pack("<ii", 1, 2_000_000_000)),
    "position": (7, 0, position(-74.0, 40.0)),
    "session_run": (8, 4, free_text(b"alice") + missile() + free_text(b"pw") + missile(5.0)),
}

os.makedirs(OUT, exist_ok=True)
for name, (kind, piece, payload) in SEEDS.items():
    with open(os.path.join(OUT, name), "wb") as f:
        f.write(bytes([kind, piece]) + payload)

# The session target: byte 0 % 4 != 0 puts a valid login in front; the rest
# is the command stream.
SESSION = os.path.join(HERE, "corpus", "session")


def command(code):
    return bytes([code])


def aimed(lon, lat, charge, active=1):
    target = struct.pack("<6f", lon, 0.0, 0.0, lat, 0.0, 0.0)
    return struct.pack("<Bd", active, charge) + position() + target


game = (command(1) + wopr() + command(3) + aimed(2.0, 48.0, 120.0) + command(3)
        + aimed(139.0, 35.0, 900.0) + command(2) + command(5) + command(4) + command(2))
SESSION_SEEDS = {
    "game": (1, game),
    "game_then_logout": (1, game + command(6) + command(0) + free_text(b"fuzzer") + free_text(b"secret")),
    "no_wopr_get": (1, command(2) + command(5) + command(4)),
    "first_not_login": (0, command(2)),
    "login_only": (0, command(0) + free_text(b"bob") + free_text(b"pw")),
    "relogin_other": (1, command(1) + wopr() + command(0) + free_text(b"eve") + free_text(b"x")
                      + command(1) + wopr() + command(3) + aimed(2.0, 48.0, 5000.0) + command(4)),
    "bad_target": (1, command(1) + wopr() + command(3) + aimed(2.0, 95.0, 60.0) + command(4) + command(2)),
    "nan_charge": (1, command(1) + wopr() + command(3) + aimed(2.0, 48.0, float("nan")) + command(4)),
    "bad_code": (1, command(200)),
    "cut_short": (1, command(1) + wopr()[:40]),
}
os.makedirs(SESSION, exist_ok=True)
for name, (first, payload) in SESSION_SEEDS.items():
    with open(os.path.join(SESSION, name), "wb") as f:
        f.write(bytes([first]) + payload)

# The kept-world target: byte 0 bit 0 picks the journal reader, bit 1 has
# the target mend headers, lengths and checksums (a world: byte 1 is its
# count of WOPRs; a journal: each record is its length less one, then its
# payload).
KEPT = os.path.join(HERE, "corpus", "kept_world")


def kept_wopr(runs=((0, 12),), missiles=(), extra=()):
    head = b"alice".ljust(32, b" ") + position(1.0, 10.0) + struct.pack("<dqqiiiB", 900.0, 1, 2, 0, 0, 0, 1)
    body = struct.pack("<I", len(runs)) + b"".join(struct.pack("<Ii", f, n) for f, n in runs)
    body += struct.pack("<I", len(missiles)) + b"".join(missiles)
    body += struct.pack("<I", len(extra)) + b"".join(extra)
    return head + body + struct.pack("<IB", 5, 1)


def record(kind, payload, name=b""):
    body = bytes([kind]) + name.ljust(32, b" ") + b"\x00" + payload
    return bytes([len(body) - 1]) + body


KEPT_SEEDS = {
    "world_empty": bytes([2, 0]),
    "world_one": bytes([2, 1]) + kept_wopr(),
    "world_two": bytes([2, 2]) + kept_wopr(((11, -12),), [missile()])
    + kept_wopr(((0, 3), (7, -2)), [], [missile(1.0)]),
    "world_repeat": bytes([2, 1]) + kept_wopr(((0, 3), (2, 1))),
    "world_raw": bytes([0]) + b"TOLMWRLD" + struct.pack("<I", 2),
    "journal_missiles": bytes([3]) + record(2, missile(10.0)) + record(3, missile(5000.0))
    + record(4, b""),
    "journal_wopr": bytes([3, 255]) + bytes([1]) + b"bob".ljust(32, b" ") + b"\x00" + kept_wopr(),
    "journal_raw": bytes([1]) + b"TOLMJRNL",
}
os.makedirs(KEPT, exist_ok=True)
for name, data in KEPT_SEEDS.items():
    with open(os.path.join(KEPT, name), "wb") as f:
        f.write(data)

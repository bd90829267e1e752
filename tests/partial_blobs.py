"""The binary form of a partial evaluation, read and written field by field, and
sealed with a valid checksum: for tests that hand from_bytes crafted content
rather than damaged bytes (which the checksum alone refuses)."""

import struct

MAGIC = b"\x89TFPE\r\n\x1a"
VERSION = 2
HEADER = 32
MASK = (1 << 64) - 1
CHECKSUM_SEED = 0x636865636B


def _rotl(x, r):
    return ((x << r) | (x >> (64 - r))) & MASK


def _mix(x):
    x ^= x >> 33
    x = (x * 0xFF51AFD7ED558CCD) & MASK
    x ^= x >> 33
    x = (x * 0xC4CEB9FE1A85EC53) & MASK
    return x ^ (x >> 33)


def checksum(payload, version=VERSION):
    """The header's checksum of `payload` (the bytes after the header)."""
    h = (CHECKSUM_SEED ^ version) ^ 0x243F6A8885A308D3
    n = len(payload)
    whole = n - n % 8
    words = list(struct.unpack_from(f"<{whole // 8}Q", payload)) if whole else []
    if whole < n:
        tail = int.from_bytes(payload[whole:], "little")
        words.append(tail ^ ((n - whole) << 56))
    for k in words:
        k = (k * 0x87C37B91114253D5) & MASK
        k = _rotl(k, 31)
        k = (k * 0x4CF5AD432745937F) & MASK
        h ^= k
        h = (_rotl(h, 27) * 5 + 0x52DCE729) & MASK
    return _mix(h ^ n)


def seal(payload, version=VERSION):
    """Header and payload, with the payload's length and a valid checksum."""
    header = MAGIC + struct.pack("<IIQQ", version, 0, len(payload), checksum(payload, version))
    return header + bytes(payload)


def reseal(data):
    """`data` (a whole buffer, perhaps mutated) with its header's length and
    checksum made valid for its payload again."""
    return seal(data[HEADER:], struct.unpack_from("<I", data, 8)[0])


class _Reader:
    def __init__(self, data):
        self.data, self.at = data, 0

    def take(self, fmt, count=1):
        size = struct.calcsize(f"<{count}{fmt}")
        values = struct.unpack_from(f"<{count}{fmt}", self.data, self.at)
        self.at += size
        return list(values)

    def one(self, fmt):
        return self.take(fmt)[0]

    def sized(self, fmt):
        return self.take(fmt, self.one("Q"))

    def varint(self):
        value, shift = 0, 0
        while True:
            byte = self.data[self.at]
            self.at += 1
            value |= (byte & 0x7F) << shift
            shift += 7
            if byte < 0x80:
                return value


def _varint(value):
    out = bytearray()
    while value >= 0x80:
        out.append((value & 0x7F) | 0x80)
        value >>= 7
    out.append(value)
    return bytes(out)


def decode(data):
    """The fields of a buffer (header checked by the caller) as a dict of lists."""
    r = _Reader(data[HEADER:])
    f = {"fingerprint": r.one("Q"), "gt_digest": r.one("Q")}
    f["iou_type"], f["use_cats"], f["use_area"] = r.take("B", 3)
    r.take("B", 5)
    f["image_count"] = r.one("Q")
    f["iou_thrs"], f["rec_thrs"], f["max_dets"] = r.sized("d"), r.sized("d"), r.sized("Q")
    bounds = r.take("d", 2 * r.one("Q"))
    f["area_rng"] = [bounds[i : i + 2] for i in range(0, len(bounds), 2)]
    f["cat_ids"], f["kpt_sigmas"] = r.sized("q"), r.sized("d")
    covered = r.varint()
    positions = []
    for i in range(covered):
        positions.append(r.varint() + (positions[-1] if i else 0))
    f["positions"], f["image_ids"] = positions, r.take("q", covered)
    K = len(f["cat_ids"]) if f["use_cats"] else 1
    A, T = len(f["area_rng"]), len(f["iou_thrs"])
    f["gt_counts"] = [r.varint() for _ in range(K * A)]
    per_slot = [r.varint() for _ in range(K)]
    groups = []  # (slot, image, detections)
    for k, count in enumerate(per_slot):
        image = 0
        for g in range(count):
            image = r.varint() + (image if g else 0)
            groups.append([k, image, r.varint()])
    f["groups"] = groups
    n = sum(g[2] for g in groups)
    f["verdict_bytes"] = B = (A * T + 7) // 8
    f["scores"] = r.take("d", n)
    f["matched"] = bytearray(r.take("B", n * B))
    f["ignored"] = bytearray(r.take("B", n * B))
    assert r.at == len(r.data), "bytes left after the fields"
    return f


def encode(f, version=VERSION):
    """A sealed buffer of the fields of `decode` (changed at will)."""
    out = bytearray(
        struct.pack(
            "<QQBBB5x",
            f["fingerprint"],
            f["gt_digest"],
            f["iou_type"],
            f["use_cats"],
            f["use_area"],
        )
    )
    out += struct.pack("<Q", f["image_count"])
    for key, fmt in (("iou_thrs", "d"), ("rec_thrs", "d"), ("max_dets", "Q")):
        out += struct.pack(f"<Q{len(f[key])}{fmt}", len(f[key]), *f[key])
    out += struct.pack("<Q", len(f["area_rng"]))
    for lo, hi in f["area_rng"]:
        out += struct.pack("<dd", lo, hi)
    for key, fmt in (("cat_ids", "q"), ("kpt_sigmas", "d")):
        out += struct.pack(f"<Q{len(f[key])}{fmt}", len(f[key]), *f[key])
    out += _varint(len(f["positions"]))
    for i, position in enumerate(f["positions"]):
        out += _varint(position - (f["positions"][i - 1] if i else 0))
    out += struct.pack(f"<{len(f['image_ids'])}q", *f["image_ids"])
    for count in f["gt_counts"]:
        out += _varint(count)
    K = len(f["cat_ids"]) if f["use_cats"] else 1
    for k in range(K):
        out += _varint(sum(1 for g in f["groups"] if g[0] == k))
    previous = None
    for slot, image, detections in f["groups"]:
        first = previous is None or previous[0] != slot
        out += _varint(image - (0 if first else previous[1]))
        out += _varint(detections)
        previous = (slot, image)
    out += struct.pack(f"<{len(f['scores'])}d", *f["scores"])
    out += bytes(f["matched"]) + bytes(f["ignored"])
    return seal(bytes(out), version)

#!/usr/bin/env python3
"""Writes the seed corpora of the fuzz targets into fuzz/corpus/<target>/.

Seeds are generated here, not copied from anywhere: small COCO-shaped documents,
the number and string forms the JSON reader distinguishes, a few counts strings,
and deterministic pseudo-random bytes for the targets that read structured
values from raw bytes. Run it again after changing it; it replaces the corpora.
"""

import json
import random
import shutil
import struct
import zlib
from pathlib import Path

ROOT = Path(__file__).resolve().parent / "corpus"

JSON_DOCS = [
    b"",
    b"null",
    b"true",
    b"false",
    b"0",
    b"-0",
    b"1.5",
    b"-12e-3",
    b"1E+2",
    b"18446744073709551615",
    b"18446744073709551616",
    b"-9223372036854775808",
    b"-9223372036854775809",
    b"1e400",
    b"1e-400",
    b"4.9e-324",
    b"2.4e-324",
    b"1.7976931348623157e308",
    b"1.7976931348623159e308",
    b"0.1e309",
    b"123456789012345678901234567890",
    b'"plain"',
    b'"esc \\" \\\\ \\/ \\b \\f \\n \\r \\t"',
    b'"\\u00e9\\u20ac\\ud83d\\ude00"',
    '"h\u00e9llo \u20ac \U0001f600"'.encode(),
    b'"\\ud800"',
    b'"\\udc00"',
    b'"\\ud800\\u0041"',
    b'"\xff\xfe"',
    b'"\xc0\xaf"',
    b'"\xed\xa0\x80"',
    b'"\xf4\x90\x80\x80"',
    b'"ctl \x01"',
    b"[1, 2] x",
    b"[1,]",
    b'{"a": 1,}',
    b'{"a": 1, "a": 2, "b": 3}',
    b"[" * 127 + b"]" * 127,
    b"[" * 128 + b"]" * 128,
    b" \t\r\n[ ]\n",
    b'{"k":[{"x":[1,{"y":null}]}]}',
    b"\xef\xbb\xbf[]",
    b"NaN",
    b"[01]",
    b"[1.]",
    b"[1e]",
    b"[-]",
    b"tru",
    b"nul",
    b'{"a" 1}',
    b"{1: 2}",
    b'["a" "b"]',
    b'"' + b"abcdefgh" * 9 + b'\\n"',
    b'"' + "\u00e9".encode() * 20 + b'"',
]

GT = {
    "images": [{"id": 1, "width": 640, "height": 480, "file_name": "a.jpg"}],
    "annotations": [
        {
            "id": 1,
            "image_id": 1,
            "category_id": 2,
            "bbox": [0, 0, 10, 20],
            "area": 200,
            "iscrowd": 0,
            "segmentation": [[0, 0, 10, 0, 10, 20]],
            "keypoints": [1, 2, 2],
            "num_keypoints": 1,
        },
        {
            "id": 2,
            "image_id": 1,
            "category_id": 3,
            "bbox": [1.5, 2.5, 3, 4],
            "iscrowd": True,
            "segmentation": {"size": [480, 640], "counts": "0T3"},
        },
    ],
    "categories": [{"id": 2, "name": "x"}],
}
RESULTS = [
    {"image_id": 1, "category_id": 2, "bbox": [0, 0, 10, 20], "score": 0.9},
    {"image_id": 1, "category_id": 2, "bbox": [1, 2, 9007199254740992, 4], "score": None, "id": 5},
]
RECORD_DOCS = [
    b"[]",
    b"[[null, 7, 1, 2, [0, 0, 1, 1]]]",
    b"[[null, 7]]",
    b'[{"image_id": 1}]',
    b'[{"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3]}]',
    b'[{"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4, 5]}]',
    b'[{"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 2, 9007199254740993, 4]}]',
    b'[{"id": 1, "image_id": 1, "category_id": 1, "bbox": [1, 2, 3, 4], "iscrowd": 0.0}]',
    b'[{"id": 5, "image_id": 1, "category_id": 1, "bbox": [0,0,1,1]}, {"id": 5, "image_id": 1, '
    b'"category_id": 1, "bbox": [0,0,1,1]}]',
    b'[{"caption": null, "image_id": 1, "category_id": 1, "bbox": [0,0,1,1]}]',
    b'[{"image_id": 1, "category_id": 1, "bbox": [0,0,1,1], "keypoints": [1, 2, 2], "num_keypoints": 3}]',
    b'[{"image_id": 1, "image_id": 2}]',
    b"[[null, 1, 2, 3, [0,0,1,1], 4, 0.5, true, [], [1,2,2], 1, 9]]",
    b'[{"image_id": 1, "category_id": 1, "segmentation": {"size": [4, 4], "counts": "04"}}]',
    b'[{"image_id": 1, "category_id": 1, "bbox": [], "keypoints": [1, 2, 0, 5, 7, 2]}]',
    b'[{"image_id": 1, "category_id": 1, "bbox": [0, 0, 1, 1], "score": NaN}]',
]

# Keypoint span texts; the first byte asks for the triplet count the reader finds.
POSE_TEXTS = [
    b"[1,2,2]",
    b"[ 1 , 2 , 2 ]",
    b"[10,20.5,true,3,4,false]",
    b"[4.025e1,415E-1,2,-0,0.61e2,2]",
    b"[1e400,2,2]",
    b"[1e-400,2,2]",
    b"[1,2," + b"2" * 300 + b",3,4," + b"1" * 301 + b"]",
    b'[1,2,"2,3",4,5]',
    b"[[1,2],2,3]",
    b"[1,2,0,3]",
    b"[]",
    b"[1,2,null]",
    b"[40.250000000000001,41.5,2]",
]

COUNTS = [
    b"",
    b"325",
    b"0T3",
    b":d0n0A",
    b"0",
    b"o",
    b"ooooooooooooooo1",
    b"1O10000O2N0N1O1N2N10O2N100O0Q[1",
    b"\x00\x7f\xff",
    b"oooooooooooooooooooooo",
]

# Strings the decoder refuses: bytes just outside '0'..'o', a negative count, and
# runs that cover more than the target's 7 x 3 pixels (and exactly as many).
MALFORMED_COUNTS = [b"12p", b"/1", b"@", b"<:", b"<9"]


# Video results files: null and {} frames, escapes in counts strings, other keys,
# float ids, records that are refused.
TRACK_DOCS = [
    b'[{"video_id": 1, "category_id": 2, "score": 0.5, '
    b'"segmentations": [null, {"size": [4, 4], "counts": "04L4"}, {}]}]',
    b'[{"video_id": 1, "category_id": 1, "score": 1e0, "segmentations": [{"size": [2, 3], '
    b'"counts": "0\\\\1\\u00305"}], "extra": [1, {"a": null}]}, '
    b'{"score": 0, "video_id": 2.0, "category_id": 1, "segmentations": null}]',
    b'[{"video_id": "a"}]',
    b'[{"video_id": 1, "category_id": 1, "segmentations": [{"size": [1], "counts": ""}]}]',
    b"[]",
]


# COCO panoptic documents: ground truth, NUL, prediction; string and integer
# image ids, a key listed twice, a crowd, documents out of the plain form.
_PANOPTIC_GT = (
    b'{"categories": [{"id": 1, "isthing": 1}, {"id": 2, "isthing": 0}, {"id": 1}],'
    b' "annotations": [{"image_id": 5, "file_name": "a.png", "segments_info": ['
    b'{"id": 10, "category_id": 1, "iscrowd": 0, "area": 8},'
    b' {"id": 20, "category_id": 2, "iscrowd": true, "area": null}]},'
    b' {"image_id": "x\\u00e9", "file_name": "b.png", "segments_info": []}]}'
)
_PANOPTIC_PRED = (
    b'{"annotations": [{"image_id": 5, "file_name": "a.png", "segments_info": ['
    b'{"id": 30, "category_id": 1}]}, {"image_id": "x\\u00e9", "file_name": "b.png",'
    b' "segments_info": [], "segments_info": [{"id": 1, "category_id": 2, "x": [1]}]}]}'
)
PANOPTIC_DOCS = [
    _PANOPTIC_GT + b"\x00" + _PANOPTIC_PRED,
    _PANOPTIC_GT.replace(b'"image_id": 5', b'"image_id": 5.0') + b"\x00" + _PANOPTIC_PRED,
    _PANOPTIC_GT.replace(b'"a.png"', b'"\\u00e9.png"') + b"\x00" + _PANOPTIC_PRED,
    b'{"categories": [], "annotations": []}\x00{"annotations": []}',
    b'{"annotations": []}',
]


def write(target, blobs):
    out = ROOT / target
    shutil.rmtree(out, ignore_errors=True)
    out.mkdir(parents=True)
    for i, blob in enumerate(blobs):
        (out / f"seed_{i:03d}").write_bytes(blob)


def main():
    rng = random.Random(20261222)
    gt = json.dumps(GT).encode()
    results = json.dumps(RESULTS).encode()
    write("json_reader", JSON_DOCS + [gt, results, json.dumps(GT, indent=2).encode()] + RECORD_DOCS)
    write(
        "compact_records",
        [b"\x00" + results, b"\x01" + json.dumps(GT["annotations"]).encode()]
        + [bytes([m]) + d for d in RECORD_DOCS for m in (0, 1)],
    )
    counts_as_u32 = [bytes(rng.getrandbits(8) for _ in range(4 * n)) for n in (1, 3, 8)]
    write("rle_codec", COUNTS + counts_as_u32 + MALFORMED_COUNTS)
    write("pose_numbers", [bytes([m]) + t for t in POSE_TEXTS for m in (0x80, 1, 2)])
    randoms = [bytes(rng.getrandbits(8) for _ in range(n)) for n in (8, 16, 32, 64, 128, 256, 512)]
    for target in ("raster", "rle_ops", "rle_boundary"):
        write(target, randoms)
    write("partial", partial_payloads())
    write("track_table", TRACK_DOCS)
    write("png", png_files(rng))
    write("panoptic_files", PANOPTIC_DOCS)


def png_chunk(kind, body):
    return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))


def png_file(width, height, color_type, rows, bit_depth=8, level=6):
    """A PNG of `rows` (each a filter byte and the row's bytes), written from the
    format's rules."""
    header = struct.pack(">IIBBBBB", width, height, bit_depth, color_type, 0, 0, 0)
    data = zlib.compress(b"".join(rows), level)
    return (
        b"\x89PNG\r\n\x1a\n"
        + png_chunk(b"IHDR", header)
        + png_chunk(b"IDAT", data[: len(data) // 2])
        + png_chunk(b"IDAT", data[len(data) // 2 :])
        + png_chunk(b"IEND", b"")
    )


def png_files(rng):
    """RGB and RGBA maps of a few segments under each row filter, a grayscale
    one, a truncated one and one with a broken checksum."""
    out = []
    for width, height, filters in (
        (1, 1, [0]),
        (5, 4, [0, 1, 2, 3]),
        (16, 9, [4, 1, 0, 2, 3, 4, 4, 0, 1]),
    ):
        ids = [rng.choice((0, 1, 256, 70000, 0xFFFFFF)) for _ in range(width * height)]
        for channels, color_type in ((3, 2), (4, 6)):
            rows = []
            for y in range(height):
                row = b""
                for x in range(width):
                    i = ids[y * width + x]
                    row += bytes([i & 255, (i >> 8) & 255, i >> 16] + [255] * (channels - 3))
                # Filter bytes are written as they are: the decoder must undo any.
                rows.append(bytes([filters[y % len(filters)]]) + row)
            out.append(png_file(width, height, color_type, rows))
    out.append(png_file(3, 2, 0, [b"\x00abc", b"\x00def"]))
    out.append(out[2][: len(out[2]) - 20])
    broken = bytearray(out[3])
    broken[40] ^= 0x55
    out.append(bytes(broken))
    return out


def partial_payloads():
    """Payloads (the bytes after the 32-byte header) of small partial evaluations,
    made by the installed package."""
    from tallyframe import _korrel

    images = [{"id": i, "width": 100, "height": 100} for i in (1, 2, 3)]
    gt = [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [10, 10, 20, 20], "area": 400.0},
        {"id": 2, "image_id": 2, "category_id": 2, "bbox": [0, 0, 50, 50], "area": 2500.0},
        {
            "id": 3,
            "image_id": 3,
            "category_id": 1,
            "bbox": [5, 5, 9, 9],
            "area": 81.0,
            "iscrowd": 1,
        },
    ]
    dt = [
        {"id": 1, "image_id": 1, "category_id": 1, "bbox": [11, 10, 20, 20], "score": 0.9},
        {"id": 2, "image_id": 1, "category_id": 1, "bbox": [50, 50, 5, 5], "score": 0.9},
        {"id": 3, "image_id": 2, "category_id": 2, "bbox": [0, 5, 50, 40], "score": 0.4},
        {"id": 4, "image_id": 3, "category_id": 1, "bbox": [5, 5, 9, 8], "score": 0.7},
    ]
    for d in dt:
        d.update(area=d["bbox"][2] * d["bbox"][3], iscrowd=0)
    sizes = {im["id"]: (im["height"], im["width"]) for im in images}
    payloads = []
    for iou_thrs, max_dets, area_rng, use_cats in [
        ([0.5, 0.75], [1, 10], [[0, 1e10], [0, 500]], True),
        ([0.5], [100], [[0, 1e10]], False),
        ([0.5 + 0.05 * i for i in range(10)], [1, 10, 100], [[0, 1e10]] * 4, True),
    ]:
        evaluator = _korrel.Evaluator(
            gt,
            dt,
            sizes,
            [1, 2, 3],
            [1, 2],
            iou_thrs,
            [0.0, 0.5, 1.0],
            max_dets,
            area_rng,
            use_cats,
            "bbox",
            [],
        )
        payloads.append(evaluator.partial().to_bytes()[32:])
        payloads.append(evaluator.partial([1, 2, 3]).to_bytes()[32:])
    return payloads


if __name__ == "__main__":
    main()

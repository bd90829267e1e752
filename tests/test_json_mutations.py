"""Bad input never crashes: mutated COCO files through every loader.

The cases run in a child interpreter, so a crash is reported as a failure of this
test instead of taking pytest down with it.
"""

import json
import random
import re
import subprocess
import sys

SEED = 20240611
CASES_PER_FILE = 1500

WORKER = r"""
import json, sys
from tallyframe import _korrel
from tallyframe._korrel import InternalFaultError

def outcome(call):
    try:
        value = call()
    except (ValueError, OSError) as error:
        return type(error).__name__ + ": " + str(error)
    except BaseException as error:
        return "UNEXPECTED " + type(error).__name__ + ": " + str(error)
    return "ok"

for line in sys.stdin:
    path, results = json.loads(line)
    row = [outcome(lambda: _korrel.load_json(path)), outcome(lambda: _korrel.parse_json_only(path))]
    def compact():
        dataset, store = _korrel.load_compact_bbox(path, results=results)
        store.annotations()
        if results:
            store.lvis_annotations([1, 2, 3], {1, 2}, {1: {1, 2}, 2: {2}}, 2)
    row.append(outcome(compact))
    print(json.dumps(row), flush=True)
"""

POSITION = re.compile(r" at line \d+ column \d+$")


def ground_truth():
    rng = random.Random(1)
    annotations = [
        {
            "segmentation": [[rng.uniform(0, 50) for _ in range(8)]],
            "area": 12.5,
            "iscrowd": i % 2,
            "image_id": 1 + i % 3,
            "bbox": [1.5, 2, 30.25, 40],
            "category_id": 1 + i % 2,
            "id": i + 1,
            "keypoints": [1, 2, 2, 3, 4, 0],
            "num_keypoints": 1,
        }
        for i in range(6)
    ]
    return json.dumps(
        {
            "info": {"year": 2017, "name": "t\u00e9st \\u"},
            "images": [{"id": 1, "file_name": "a.jpg"}],
            "annotations": annotations,
            "categories": [{"id": 1, "name": "cat"}],
        },
        indent=1,
    )


def results():
    return json.dumps(
        [
            {
                "image_id": 1 + i % 3,
                "category_id": 1 + i % 2,
                "bbox": [i, 2.5, 10, 1e2],
                "score": 0.5 + i / 100,
            }
            for i in range(8)
        ]
    )


def mutate(text, rng):
    data = bytearray(text.encode())
    kind = rng.randrange(8)
    if kind == 0:  # truncation
        return bytes(data[: rng.randrange(len(data))])
    if kind == 1:  # flipped bytes
        for _ in range(rng.randint(1, 4)):
            data[rng.randrange(len(data))] = rng.randrange(256)
        return bytes(data)
    if kind == 2:  # a bracket or quote removed
        positions = [i for i, b in enumerate(data) if b in b'[]{}":,']
        del data[rng.choice(positions)]
        return bytes(data)
    if kind == 3:  # huge or odd numbers in place of a digit
        positions = [i for i, b in enumerate(data) if chr(b).isdigit()]
        i = rng.choice(positions)
        token = rng.choice(
            [
                b"1e400",
                b"-1e400",
                b"18446744073709551616",
                b"9007199254740993",
                b"-0",
                b"1" * 400,
                b"0.0",
                b"1e-400",
                b"-",
                b"01",
                b"1.",
                b"true",
                b"null",
            ]
        )
        return bytes(data[:i] + token + data[i + 1 :])
    if kind == 4:  # deep nesting, balanced or not
        i = rng.randrange(len(data))
        depth = rng.choice([126, 127, 128, 500, 5000])
        tail = b"]" * depth if rng.random() < 0.5 else b""
        return bytes(data[:i] + b"[" * depth + tail + data[i:])
    if kind == 5:  # a slice duplicated
        i, j = sorted(rng.randrange(len(data)) for _ in range(2))
        return bytes(data[:j] + data[i:j] + data[j:])
    if kind == 6:  # special bytes inserted
        i = rng.randrange(len(data))
        token = rng.choice(
            [
                b"\\",
                b"\\u",
                b"\\ud800",
                b'"',
                b"\x00",
                b"\xff",
                b"\xed\xa0\x80",
                b"\t",
                b"\xef\xbb\xbf",
            ]
        )
        return bytes(data[:i] + token + data[i:])
    i = rng.randrange(len(data))  # a byte removed
    del data[i]
    return bytes(data)


def test_mutated_files_never_crash(tmp_path):
    rng = random.Random(SEED)
    lines = []
    for results_mode, text in ((False, ground_truth()), (True, results())):
        for k in range(CASES_PER_FILE):
            path = tmp_path / f"{int(results_mode)}_{k}.json"
            path.write_bytes(mutate(text, rng))
            lines.append(json.dumps([str(path), results_mode]))
    proc = subprocess.run(
        [sys.executable, "-c", WORKER],
        input="\n".join(lines) + "\n",
        capture_output=True,
        text=True,
        timeout=600,
    )
    outputs = proc.stdout.splitlines()
    if proc.returncode != 0:
        failed = json.loads(lines[len(outputs)])[0] if len(outputs) < len(lines) else "?"
        raise AssertionError(
            f"worker died with {proc.returncode} on {failed}: {proc.stderr[-2000:]}"
        )
    assert len(outputs) == len(lines)
    loaded = 0
    for line, output in zip(lines, outputs):
        for result in json.loads(output):
            if result == "ok":
                loaded += 1
                continue
            assert result.startswith(("ValueError: ", "OSError: ")), (line, result)
            assert POSITION.search(result), (line, result)
    assert loaded > 0

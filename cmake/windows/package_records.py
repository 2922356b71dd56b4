#!/usr/bin/env python3
"""Turns the package's built-in records, as cut from their object file's
sections, into the files the Windows resources are made from.

Usage: package_records.py OUT_DIR NAME=SECTION_FILE...

Each NAME.bin in OUT_DIR is the record byte for byte (a section may carry
padding after it: the record's own header says where it ends). MAINICON
also gives MAINICON.ico, the same picture as a Windows icon file."""

import struct
import sys
from pathlib import Path

MAGIC = b"VRES"
HEADER = struct.Struct("<4sHHI")  # magic, format, language, size


def record(section: bytes, name: str) -> bytes:
    magic, _format, _language, size = HEADER.unpack_from(section)
    if magic != MAGIC or HEADER.size + size > len(section):
        raise SystemExit(f"{name}: not a package record")
    return section[: HEADER.size + size]


def row_bytes(bits_wide: int) -> int:
    """A bitmap row, padded to whole 32-bit words."""
    return (bits_wide + 31) // 32 * 4


def icon_file(body: bytes) -> bytes:
    """The icon group's images as an .ico file: each image a bitmap of
    twice its height (colours, then mask), rows bottom first."""
    (count,) = struct.unpack_from("<H", body)
    at = 2
    entries, images = [], []
    for _ in range(count):
        width, height, colours, bits, _image_id, size = struct.unpack_from("<BBBBHI", body, at)
        at += 10
        data = body[at : at + size]
        at += size
        palette = data[: colours * 4]
        pixels_row = (width * bits + 7) // 8
        mask_row = (width + 7) // 8
        pixels = data[colours * 4 : colours * 4 + height * pixels_row]
        mask = data[colours * 4 + height * pixels_row :]
        if len(mask) != height * mask_row:
            raise SystemExit("MAINICON: image of the wrong size")

        def rows(block: bytes, stride: int, padded: int) -> bytes:
            out = b""
            for y in reversed(range(height)):
                row = block[y * stride : (y + 1) * stride]
                out += row + bytes(padded - stride)
            return out

        colour_rows = rows(pixels, pixels_row, row_bytes(width * bits))
        mask_rows = rows(mask, mask_row, row_bytes(width))
        bgr = b"".join(bytes((palette[i + 2], palette[i + 1], palette[i], 0)) for i in range(0, len(palette), 4))
        header = struct.pack("<IiiHHIIiiII", 40, width, 2 * height, 1, bits, 0,
                             len(colour_rows) + len(mask_rows), 0, 0, 0, 0)
        images.append(header + bgr + colour_rows + mask_rows)
        entries.append((width, height, colours, bits))
    offset = 6 + 16 * count
    directory = struct.pack("<HHH", 0, 1, count)
    for (width, height, colours, bits), image in zip(entries, images):
        directory += struct.pack("<BBBBHHII", width % 256, height % 256, colours % 256, 0, 1, bits,
                                 len(image), offset)
        offset += len(image)
    return directory + b"".join(images)


def main() -> None:
    out_dir = Path(sys.argv[1])
    out_dir.mkdir(parents=True, exist_ok=True)
    for argument in sys.argv[2:]:
        name, section_file = argument.split("=", 1)
        data = record(Path(section_file).read_bytes(), name)
        (out_dir / f"{name}.bin").write_bytes(data)
        if name == "MAINICON":
            (out_dir / "MAINICON.ico").write_bytes(icon_file(data[HEADER.size :]))


if __name__ == "__main__":
    main()

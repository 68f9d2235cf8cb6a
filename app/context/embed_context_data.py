#!/usr/bin/env python3
"""Build-time tool: writes the C++ source holding the application context's constant data.

  embed_context_data.py OUT.cpp INDEX_HTML_BR ICON_ICNS ICON_32_PNG

- INDEX_HTML_BR: the start page compressed as one brotli stream (made by the brotli tool);
- ICON_ICNS: the application icon, embedded byte for byte;
- ICON_32_PNG: the window icon, decoded here into raw RGBA rows (8-bit RGBA, non-interlaced PNG).

Python 3 standard library only.
"""

import struct
import sys
import zlib


def decode_png_rgba(data):
    """Decodes an 8-bit RGBA non-interlaced PNG into (width, height, rgba bytes)."""
    if data[:8] != b"\x89PNG\r\n\x1a\n":
        raise ValueError("not a PNG file")
    pos = 8
    width = height = None
    idat = bytearray()
    while pos < len(data):
        (length,) = struct.unpack(">I", data[pos:pos + 4])
        kind = data[pos + 4:pos + 8]
        body = data[pos + 8:pos + 8 + length]
        (crc,) = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])
        if zlib.crc32(kind + body) & 0xFFFFFFFF != crc:
            raise ValueError(f"bad CRC in chunk {kind!r}")
        pos += 12 + length
        if kind == b"IHDR":
            width, height, depth, colour, comp, filt, interlace = struct.unpack(">IIBBBBB", body)
            if (depth, colour, comp, filt, interlace) != (8, 6, 0, 0, 0):
                raise ValueError("only 8-bit RGBA non-interlaced PNG is supported")
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
    if width is None:
        raise ValueError("PNG without IHDR")
    raw = zlib.decompress(bytes(idat))
    stride = width * 4
    if len(raw) != height * (stride + 1):
        raise ValueError("PNG image data has the wrong length")
    out = bytearray()
    prev = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            left = line[x - 4] if x >= 4 else 0
            up = prev[x]
            ul = prev[x - 4] if x >= 4 else 0
            if kind == 0:
                pred = 0
            elif kind == 1:
                pred = left
            elif kind == 2:
                pred = up
            elif kind == 3:
                pred = (left + up) // 2
            elif kind == 4:
                p = left + up - ul
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - ul)
                pred = left if pa <= pb and pa <= pc else (up if pb <= pc else ul)
            else:
                raise ValueError(f"unknown PNG filter {kind}")
            line[x] = (line[x] + pred) & 0xFF
        out += line
        prev = line
    return width, height, bytes(out)


def byte_array(name, data):
    lines = []
    for i in range(0, len(data), 20):
        lines.append("  " + ",".join(str(b) for b in data[i:i + 20]) + ",")
    body = "\n".join(lines)
    return (f"const std::uint8_t {name}[] = {{\n{body}\n}};\n"
            f"const std::size_t {name}_size = {len(data)};\n")


def main(argv):
    if len(argv) != 5:
        sys.exit("usage: embed_context_data.py OUT.cpp INDEX_HTML_BR ICON_ICNS ICON_32_PNG")
    out_path, br_path, icns_path, png_path = argv[1:]
    with open(br_path, "rb") as f:
        index_br = f.read()
    with open(icns_path, "rb") as f:
        icns = f.read()
    with open(png_path, "rb") as f:
        width, height, rgba = decode_png_rgba(f.read())
    text = (
        "// Generated at build time by app/context/embed_context_data.py: constant data of the\n"
        "// application context (compressed start page, application icon, window icon pixels).\n"
        "#include \"context/embedded_data.hpp\"\n\n"
        "namespace tiv_k27_app::context::embedded {\n\n"
        + byte_array("index_html_br", index_br) + "\n"
        + byte_array("app_icon_icns", icns) + "\n"
        + byte_array("window_icon_rgba", rgba) + "\n"
        + f"const std::uint32_t window_icon_width = {width};\n"
        + f"const std::uint32_t window_icon_height = {height};\n\n"
        "}  // namespace tiv_k27_app::context::embedded\n"
    )
    tmp = out_path + ".tmp"
    with open(tmp, "w") as f:
        f.write(text)
    import os
    os.replace(tmp, out_path)


if __name__ == "__main__":
    main(sys.argv)

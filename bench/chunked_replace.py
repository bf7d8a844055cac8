# SPDX-License-Identifier: MIT
"""The same filter in Python, block by block, as a point of comparison."""
import sys

BLOCK = 1 << 20


def main() -> None:
    src = sys.stdin.buffer
    dst = sys.stdout.buffer
    carry = b""
    while True:
        block = src.read(BLOCK)
        if not block:
            break
        data = (carry + block).replace(b' "', b'\\"')
        # A trailing space may still meet a quote in the next block.
        carry, data = (data[-1:], data[:-1]) if data.endswith(b" ") else (b"", data)
        dst.write(data)
    dst.write(carry)


main()

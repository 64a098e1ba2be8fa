#!/usr/bin/env python3
"""Writes a tiny static i386 Linux program and says who would run it.

    i386_probe.py FILE    writes FILE (executable; it prints "i386" and
                          exits 0), then prints the name of the enabled
                          binfmt_misc entry that claims it, if any

Whether 32-bit programs run, and how, decides which Windows builds the
tests and the demo can run under Wine. Running FILE answers "do they run";
the binfmt_misc entry that claims it answers "natively or through an
emulator". The kernel gives binfmt_misc entries the first look at a
program, so a qemu entry makes even a kernel that could run i386 programs
itself run them emulated. SP_BINFMT_DIR stands in for
/proc/sys/fs/binfmt_misc in the tests.
"""
import os
import struct
import sys

BASE = 0x08048000
EHDR, PHDR = 52, 32
MSG = b"i386\n"


def program():
    code_at = EHDR + PHDR
    code_len = 31  # the instructions below
    msg_addr = BASE + code_at + code_len
    code = (b"\xb8\x04\x00\x00\x00"                  # mov eax, 4 (write)
            b"\xbb\x01\x00\x00\x00"                  # mov ebx, 1
            b"\xb9" + struct.pack("<I", msg_addr) +  # mov ecx, msg
            b"\xba" + struct.pack("<I", len(MSG)) +  # mov edx, len
            b"\xcd\x80"                              # int 0x80
            b"\xb8\x01\x00\x00\x00"                  # mov eax, 1 (exit)
            b"\x31\xdb"                              # xor ebx, ebx
            b"\xcd\x80")                             # int 0x80
    assert len(code) == code_len
    size = code_at + code_len + len(MSG)
    ident = b"\x7fELF\x01\x01\x01" + b"\x00" * 9
    ehdr = ident + struct.pack("<HHIIIIIHHHHHH", 2, 3, 1, BASE + code_at,
                               EHDR, 0, 0, EHDR, PHDR, 1, 0, 0, 0)
    phdr = struct.pack("<IIIIIIII", 1, 0, BASE, BASE, size, size, 5, 0x1000)
    return ehdr + phdr + code + MSG


def claimed_by(data):
    """The enabled binfmt_misc magic entry that matches data, or None."""
    root = os.environ.get("SP_BINFMT_DIR", "/proc/sys/fs/binfmt_misc")
    try:
        names = sorted(os.listdir(root))
    except OSError:
        return None
    for name in names:
        if name in ("register", "status"):
            continue
        try:
            with open(os.path.join(root, name)) as f:
                fields = dict(line.split(" ", 1) for line in f.read().splitlines()
                              if " " in line)
                f.seek(0)
                enabled = f.readline().strip() == "enabled"
        except OSError:
            continue
        if not enabled or "magic" not in fields:
            continue
        magic = bytes.fromhex(fields["magic"].strip())
        mask = bytes.fromhex(fields.get("mask", "ff" * len(magic)).strip())
        offset = int(fields.get("offset", "0"))
        window = data[offset:offset + len(magic)]
        if len(window) == len(magic) and all(
                (w & m) == (g & m) for w, m, g in zip(window, mask, magic)):
            return name
    return None


def main():
    if len(sys.argv) != 2:
        sys.exit("usage: i386_probe.py FILE")
    data = program()
    with open(sys.argv[1], "wb") as f:
        f.write(data)
    os.chmod(sys.argv[1], 0o755)
    name = claimed_by(data)
    if name:
        print(name)


if __name__ == "__main__":
    main()

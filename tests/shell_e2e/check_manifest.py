#!/usr/bin/env python3
"""Reads the application manifest (resource type 24, id 1) back out of a PE
executable and checks what the applier's manifest must say.

    check_manifest.py EXE LEVEL

LEVEL is the execution level the manifest must request (asInvoker or
requireAdministrator). Also checked: the manifest is well-formed XML, every
supported-OS entry from Windows Vista to Windows 10/11 is there, and nothing
asks for common controls 6 (the window keeps the classic look). Prints what
does not fit; exit status 0 when everything does.
"""
import struct
import sys
import xml.etree.ElementTree as ET

ASM1 = '{urn:schemas-microsoft-com:asm.v1}'
ASM2 = '{urn:schemas-microsoft-com:asm.v2}'
COMPAT = '{urn:schemas-microsoft-com:compatibility.v1}'
SUPPORTED = {
    'e2011457-1546-43c5-a5fe-008deee3d3f0': 'Windows Vista',
    '35138b9a-5d96-4fbd-8e2d-a2440225f93a': 'Windows 7',
    '4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38': 'Windows 8',
    '1f676c76-80e1-4239-95bb-83d0f6d0da78': 'Windows 8.1',
    '8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a': 'Windows 10 and 11',
}


def manifest_bytes(pe):
    """The data of resource 24/1 (first language), or None."""
    nt = struct.unpack_from('<I', pe, 0x3C)[0]
    if pe[nt:nt + 4] != b'PE\0\0':
        raise ValueError('not a PE file')
    sections, opt_size = struct.unpack_from('<H12xH', pe, nt + 6)
    opt = nt + 24
    magic = struct.unpack_from('<H', pe, opt)[0]
    dirs = opt + (96 if magic == 0x10B else 112)
    rsrc_rva, _ = struct.unpack_from('<II', pe, dirs + 2 * 8)
    table = opt + opt_size
    spans = []
    for i in range(sections):
        vsize, va, raw_size, raw_at = struct.unpack_from('<IIII', pe, table + 40 * i + 8)
        spans.append((va, max(vsize, raw_size), raw_at))

    def at(rva):
        for va, size, raw in spans:
            if va <= rva < va + size:
                return raw + rva - va
        raise ValueError('address %#x outside every section' % rva)

    base = at(rsrc_rva)

    def entries(directory):
        named, ids = struct.unpack_from('<HH', pe, directory + 12)
        for k in range(named + ids):
            name, target = struct.unpack_from('<II', pe, directory + 16 + 8 * k)
            yield name, target

    def find(directory, wanted):
        for name, target in entries(directory):
            if not name & 0x80000000 and name == wanted:
                return target
        return None

    by_type = find(base, 24)
    if by_type is None or not by_type & 0x80000000:
        return None
    by_id = find(base + (by_type & 0x7FFFFFFF), 1)
    if by_id is None or not by_id & 0x80000000:
        return None
    languages = list(entries(base + (by_id & 0x7FFFFFFF)))
    if not languages:
        return None
    data = base + (languages[0][1] & 0x7FFFFFFF)
    rva, size = struct.unpack_from('<II', pe, data)
    return pe[at(rva):at(rva) + size]


def problems(path, level):
    pe = open(path, 'rb').read()
    raw = manifest_bytes(pe)
    if raw is None:
        return ['no manifest resource (type 24, id 1)']
    out = []
    root = ET.fromstring(raw)
    if root.tag != ASM1 + 'assembly':
        out.append('root element %s' % root.tag)
    levels = [e.get('level') for e in root.iter()
              if e.tag.endswith('}requestedExecutionLevel')]
    if levels != [level]:
        out.append('execution level %s, expected %s' % (levels, level))
    for e in root.iter():
        if e.tag.endswith('}requestedExecutionLevel') and e.get('uiAccess') != 'false':
            out.append('uiAccess %s' % e.get('uiAccess'))
    if root.find(ASM2 + 'trustInfo') is None:
        out.append('no trustInfo in the asm.v2 namespace')
    ids = {e.get('Id', '').strip('{}').lower()
           for e in root.iter(COMPAT + 'supportedOS')}
    for guid, name in SUPPORTED.items():
        if guid not in ids:
            out.append('%s not listed as supported' % name)
    if b'Common-Controls' in raw or root.find('.//' + ASM1 + 'dependency') is not None:
        out.append('depends on an assembly (common controls 6?)')
    return out


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    found = problems(sys.argv[1], sys.argv[2])
    for p in found:
        print('%s: %s' % (sys.argv[1], p))
    return 1 if found else 0


if __name__ == '__main__':
    sys.exit(main())

#!/usr/bin/env python3
"""Reads the resource section of Windows executables and checks what Plexa's carry: the icon at
every standard size, the application manifest's settings, and version information that names the
product and the given version. Prints what it found; exits 1 on the first executable that lacks
something.

    check-resources.py VERSION EXE...
"""
import struct
import sys
import xml.etree.ElementTree as ElementTree

RT_ICON, RT_GROUP_ICON, RT_VERSION, RT_MANIFEST = 3, 14, 16, 24
ICON_SIZES = [16, 24, 32, 48, 64, 128, 256]


class Problem(Exception):
    pass


def resources(data):
    """{type id: {name id: bytes}} of the first language of every resource in a PE32+ file."""
    if data[:2] != b"MZ":
        raise Problem("not an executable (no MZ header)")
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if data[pe:pe + 4] != b"PE\0\0":
        raise Problem("no PE signature")
    sections, optional_size = struct.unpack_from("<H12xH", data, pe + 6)
    optional = pe + 24
    if struct.unpack_from("<H", data, optional)[0] != 0x20B:
        raise Problem("not a 64-bit (PE32+) executable")
    rsrc_rva, rsrc_size = struct.unpack_from("<II", data, optional + 112 + 2 * 8)
    if rsrc_rva == 0 or rsrc_size == 0:
        raise Problem("no resource section")

    table = []
    for i in range(sections):
        _, vsize, vaddr, raw_size, raw_ptr = struct.unpack_from("<8sIIII", data, optional + optional_size + 40 * i)
        table.append((vaddr, max(vsize, raw_size), raw_ptr))

    def offset(rva):
        for vaddr, size, raw in table:
            if vaddr <= rva < vaddr + size:
                return raw + rva - vaddr
        raise Problem("address 0x%x lies in no section" % rva)

    base = offset(rsrc_rva)

    def entries(directory):
        named, numbered = struct.unpack_from("<HH", data, base + directory + 12)
        for i in range(named + numbered):
            ident, target = struct.unpack_from("<II", data, base + directory + 16 + 8 * i)
            yield ident, target

    found = {}
    for type_id, type_dir in entries(0):
        if not type_dir & 0x80000000 or type_id & 0x80000000:
            continue
        for name_id, name_dir in entries(type_dir & 0x7FFFFFFF):
            if not name_dir & 0x80000000:
                continue
            for _, leaf in entries(name_dir & 0x7FFFFFFF):
                rva, size = struct.unpack_from("<II", data, base + leaf)
                start = offset(rva)
                found.setdefault(type_id, {})[name_id] = data[start:start + size]
                break
    return found


def version_blocks(data, start=0):
    """Parses one VS_VERSIONINFO-style block: (key, value, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, start)
    end = start + length
    pos = start + 6
    key_end = pos
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[pos:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    if kind == 1:
        value = data[pos:pos + 2 * value_length].decode("utf-16-le").rstrip("\0")
        pos += 2 * value_length
    else:
        value = data[pos:pos + value_length]
        pos += value_length
    pos = (pos + 3) & ~3
    children = []
    while pos < end:
        child = version_blocks(data, pos)
        children.append(child[:3])
        pos = (pos + child[3] + 3) & ~3
    return key, value, children, length


def check_version(blob, version, exe_name):
    key, fixed, children, _ = version_blocks(blob)
    if key != "VS_VERSION_INFO" or len(fixed) < 52:
        raise Problem("the version resource is malformed")
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", fixed)
    if signature != 0xFEEF04BD:
        raise Problem("the version resource has no fixed file information")
    numbers = [int(n) for n in version.split(".")] + [0] * 4
    want = ((numbers[0] << 16) | numbers[1], (numbers[2] << 16) | numbers[3])
    for what, got in (("file", (file_ms, file_ls)), ("product", (product_ms, product_ls))):
        if got != want:
            raise Problem("the fixed %s version is %d.%d.%d.%d, expected %s" % (
                what, got[0] >> 16, got[0] & 0xFFFF, got[1] >> 16, got[1] & 0xFFFF, version))
    strings = {}
    for child_key, _, tables in children:
        if child_key == "StringFileInfo":
            for _, _, values in tables:
                for name, text, _ in values:
                    strings[name] = text
    expected = {"ProductName": "Plexa", "ProductVersion": version, "FileVersion": version,
                "OriginalFilename": exe_name, "CompanyName": "Orvane"}
    for name, text in expected.items():
        if strings.get(name) != text:
            raise Problem("the version string %s is %r, expected %r" % (name, strings.get(name), text))
    return strings


def check_icons(found):
    groups = found.get(RT_GROUP_ICON, {})
    if not groups:
        raise Problem("no icon")
    group = groups[min(groups)]
    _, kind, count = struct.unpack_from("<HHH", group)
    sizes = []
    for i in range(count):
        width, height, _, _, _, bits, size, ident = struct.unpack_from("<BBBBHHIH", group, 6 + 14 * i)
        width, height = width or 256, height or 256
        image = found.get(RT_ICON, {}).get(ident)
        if image is None or len(image) != size:
            raise Problem("the %dx%d icon image (id %d) is missing or has the wrong size" % (width, height, ident))
        if width != height or bits != 32:
            raise Problem("the icon entry %dx%d has %d bits per pixel" % (width, height, bits))
        sizes.append(width)
    if kind != 1 or sorted(sizes) != ICON_SIZES:
        raise Problem("the icon has the sizes %s, expected %s" % (sorted(sizes), ICON_SIZES))
    return sizes


def check_manifest(found):
    manifests = found.get(RT_MANIFEST, {})
    if 1 not in manifests:
        raise Problem("no application manifest (RT_MANIFEST 1)")
    root = ElementTree.fromstring(manifests[1])
    settings = {element.tag.split("}")[-1]: (element.text or "").strip() for element in root.iter()}
    if "PerMonitorV2" not in [s.strip() for s in settings.get("dpiAwareness", "").split(",")]:
        raise Problem("the manifest does not declare PerMonitorV2 DPI awareness")
    if settings.get("activeCodePage") != "UTF-8":
        raise Problem("the manifest does not declare the UTF-8 active code page")
    controls = [e for e in root.iter() if e.tag.endswith("assemblyIdentity")
                and e.get("name") == "Microsoft.Windows.Common-Controls" and e.get("version", "").startswith("6.")]
    if not controls:
        raise Problem("the manifest does not depend on common controls version 6")
    return settings


def main():
    if len(sys.argv) < 3:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    version = sys.argv[1]
    for path in sys.argv[2:]:
        name = path.replace("\\", "/").rsplit("/", 1)[-1]
        try:
            with open(path, "rb") as f:
                found = resources(f.read())
            sizes = check_icons(found)
            settings = check_manifest(found)
            strings = check_version(found.get(RT_VERSION, {}).get(1, b""), version, name) \
                if 1 in found.get(RT_VERSION, {}) else None
            if strings is None:
                raise Problem("no version resource")
        except (OSError, Problem, struct.error, ElementTree.ParseError, UnicodeDecodeError) as e:
            print("%s: %s" % (path, e), file=sys.stderr)
            return 1
        print("%s: icon %s; manifest: DPI %s, code page %s, common controls 6; version %s, %s \"%s\"" % (
            name, "/".join(str(s) for s in sizes), settings["dpiAwareness"], settings["activeCodePage"],
            strings["FileVersion"], strings["ProductName"], strings.get("FileDescription", "")))
    return 0


if __name__ == "__main__":
    sys.exit(main())

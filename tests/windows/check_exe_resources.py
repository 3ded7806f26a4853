#!/usr/bin/python3
"""Checks what a built Windows executable carries, read from the file itself
with the MinGW tools: its subsystem; that it is stripped (no debug sections)
and no larger than MAX_MIB mebibytes, since every update downloads it; that
it exports none of the functions of the libraries linked into it (curl's);
that it imports, as the loader resolves at start, only the system's known
libraries (KnownDLLs, which come from System32 whatever the search), the
others being delay-loaded once main has limited the search to System32;
and for the application its icon, its version resource and its manifest.

    check_exe_resources.py OBJDUMP WINDRES EXE gui|console MAX_MIB [VERSION]

With VERSION (e.g. 0.2.2) the resources are checked too.
"""
import os
import re
import subprocess
import sys
import xml.etree.ElementTree as ET

failures = []

# HKLM\SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs of
# Windows 10 and 11, with ntdll, which is always mapped: taken from System32
# by every load, never from the executable's folder.
KNOWN_DLLS = {
    "advapi32.dll", "clbcatq.dll", "combase.dll", "comdlg32.dll", "coml2.dll", "difxapi.dll", "gdi32.dll",
    "gdiplus.dll", "imagehlp.dll", "imm32.dll", "kernel32.dll", "msctf.dll", "msvcrt.dll", "normaliz.dll",
    "nsi.dll", "ntdll.dll", "ole32.dll", "oleaut32.dll", "psapi.dll", "rpcrt4.dll", "sechost.dll",
    "setupapi.dll", "shcore.dll", "shell32.dll", "shlwapi.dll", "user32.dll", "wldap32.dll", "ws2_32.dll",
}
# Not known, so loaded on first use (cmake/delay-load.cmake): bcrypt for
# random numbers and curl, crypt32 for curl's certificate checks, mswsock
# for Asio's sockets.
DELAY_LOADED = {"bcrypt.dll", "crypt32.dll", "mswsock.dll"}


def check(ok, what):
    if not ok:
        failures.append(what)


def rc_text(windres, exe):
    return subprocess.run([windres, "-i", exe, "-O", "rc"], check=True, capture_output=True, text=True,
                          errors="replace").stdout


def manifest_of(rc):
    """The manifest's text from windres's listing of resource 1 of type 24."""
    block = rc.split("1 24 /* RT_MANIFEST */", 1)
    if len(block) < 2:
        return None
    body = block[1].split("\nEND", 1)[0]
    text = ""
    for literal in re.findall(r'^\s*"((?:[^"]|"")*)"', body, re.M):
        text += literal.replace('""', '"').encode().decode("unicode_escape")
    return text


def exported_names(headers):
    """The names in the export table of objdump -p's listing."""
    table = headers.split("[Ordinal/Name Pointer] Table", 1)
    if len(table) < 2:
        return []
    names = []
    for line in table[1].splitlines()[1:]:
        row = re.match(r"\s+\[\s*\d+\]\s+(?:\+base\[\s*\d+\]\s+[0-9a-f]+\s+)?(\S+)\s*$", line)
        if not row:
            break
        names.append(row.group(1))
    return names


def imported_libraries(headers):
    """The libraries of the import table in objdump -p's listing, lower-cased."""
    table = headers.split("The Import Tables", 1)
    if len(table) < 2:
        return set()
    return {name.lower() for name in re.findall(r"^\s*DLL Name: (\S+)", table[1], re.M)}


def imported_functions(headers):
    """The names the import table lists, as objdump -p prints them."""
    return set(re.findall(r"^\s+[0-9a-f]+\s+\d+\s+(\w+)\s*$", headers, re.M))


def check_imports(exe, headers):
    imported = imported_libraries(headers)
    check(imported, "an import table")
    unknown = sorted(imported - KNOWN_DLLS)
    check(not unknown, f"only known system libraries imported at start, not {' '.join(unknown)}")
    check("SetDefaultDllDirectories" in imported_functions(headers),
          "SetDefaultDllDirectories imported (main limits the library search with it)")
    # The delay-load tables name each library in the file's data; a library
    # the program uses is named there or imported (and refused above).
    with open(exe, "rb") as f:
        data = f.read().lower()
    used = {name for name in DELAY_LOADED - imported if name.encode() + b"\0" in data}
    return used


def main():
    objdump, windres, exe, subsystem, max_mib = sys.argv[1:6]
    version = sys.argv[6] if len(sys.argv) > 6 else None
    headers = subprocess.run([objdump, "-p", exe], check=True, capture_output=True, text=True).stdout
    want = "(Windows GUI)" if subsystem == "gui" else "(Windows CUI)"
    check(re.search(r"^Subsystem\s+\S+\s+" + re.escape(want), headers, re.M), f"subsystem {want}")

    sections = subprocess.run([objdump, "-h", exe], check=True, capture_output=True, text=True).stdout
    debug = sorted(set(re.findall(r"^\s*\d+\s+(\.debug\S*)", sections, re.M)))
    check(not debug, f"stripped, without the debug sections {' '.join(debug)}")
    size = os.path.getsize(exe)
    check(size <= int(max_mib) << 20, f"at most {max_mib} MiB, not {size / (1 << 20):.1f} MiB")
    curl = [name for name in exported_names(headers) if name.startswith("curl_")]
    check(not curl, f"no curl functions exported, not {len(curl)} ({' '.join(curl[:3])} ...)")
    delay_loaded = check_imports(exe, headers)
    # Every one of these programs fetches over HTTPS (curl: bcrypt and crypt32).
    check({"bcrypt.dll", "crypt32.dll"} <= delay_loaded, f"bcrypt.dll and crypt32.dll delay-loaded, not only "
          f"{' '.join(sorted(delay_loaded)) or 'none'}")

    if version:
        rc = rc_text(windres, exe)
        # The icon: 16, 32, 128 and 256 pixels (256 is written as 0), each a PNG image.
        group = rc.split("RT_GROUP_ICON */", 1)
        check(len(group) == 2, "an icon group")
        if len(group) == 2:
            sizes = re.findall(r'"\\(\d{3})\\(\d{3})\\000\\000", 1, 32,', group[1].split("\nEND", 1)[0])
            check([int(w, 8) for w, _ in sizes] == [16, 32, 128, 0], f"icon sizes {sizes}")
        icons = re.findall(r"RT_ICON \*/\nBEGIN\n\s*(0x[0-9a-f]+)L", rc)
        check(len(icons) == 4 and all(w == "0x474e5089" for w in icons), f"every icon a PNG image {icons}")

        parts = version.split(".") + ["0"]
        commas = ", ".join(parts[:4])
        check(f" FILEVERSION {commas}\n" in rc, f"file version {commas}")
        check(f" PRODUCTVERSION {commas}\n" in rc, f"product version {commas}")
        for key, value in [("CompanyName", "tolvanger"), ("FileDescription", "Tolvanger"),
                           ("ProductName", "Tolvanger"), ("FileVersion", version), ("ProductVersion", version)]:
            check(f'VALUE "{key}", "{value}"\n' in rc, f"{key} {value}")

        text = manifest_of(rc)
        check(text is not None, "a manifest")
        if text is not None:
            root = ET.fromstring(text)
            ns = {"v1": "urn:schemas-microsoft-com:asm.v1", "v3": "urn:schemas-microsoft-com:asm.v3",
                  "c": "urn:schemas-microsoft-com:compatibility.v1",
                  "w5": "http://schemas.microsoft.com/SMI/2005/WindowsSettings",
                  "w16": "http://schemas.microsoft.com/SMI/2016/WindowsSettings",
                  "w19": "http://schemas.microsoft.com/SMI/2019/WindowsSettings"}
            level = root.find(".//v3:requestedExecutionLevel", ns)
            check(level is not None and level.get("level") == "asInvoker", "asInvoker")
            controls = [a for a in root.findall(".//v1:dependentAssembly/v1:assemblyIdentity", ns)
                        if a.get("name") == "Microsoft.Windows.Common-Controls"]
            check(len(controls) == 1 and controls[0].get("version") == "6.0.0.0", "Common Controls 6")
            dpi = root.find(".//w16:dpiAwareness", ns)
            check(dpi is not None and dpi.text == "PerMonitorV2", "per-monitor-v2 DPI awareness")
            page = root.find(".//w19:activeCodePage", ns)
            check(page is not None and page.text == "UTF-8", "UTF-8 active code page")
            systems = [s.get("Id") for s in root.findall(".//c:supportedOS", ns)]
            check(systems == ["{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"], f"Windows 10 and 11 supported {systems}")
            ident = root.find("v1:assemblyIdentity", ns)
            check(ident is not None and ident.get("version") == ".".join(parts[:4]), "manifest version")

    for f in failures:
        print(f"{exe}: missing or wrong: {f}", file=sys.stderr)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

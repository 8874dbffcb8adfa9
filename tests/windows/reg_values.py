"""Prints the values of a registry export (.reg text, already UTF-8) one per line:
name, a tab, the type, a tab, the value. Strings are unescaped, numbers decimal, expandable
strings decoded from hex(2), multi-strings from hex(7) as [entry][entry]...
"""
import sys


def unescape(text):
    out, i = [], 0
    while i < len(text):
        if text[i] == "\\" and i + 1 < len(text):
            i += 1
        out.append(text[i])
        i += 1
    return "".join(out)


def utf16(hex_text):
    data = bytes(int(b, 16) for b in hex_text.split(",") if b.strip())
    return data.decode("utf-16-le")


def main():
    # Join continuation lines (ending in a backslash after hex data).
    lines, pending = [], ""
    for raw in sys.stdin.read().splitlines():
        line = pending + raw.strip()
        if line.endswith("\\") and "=hex" in line:
            pending = line[:-1]
            continue
        pending = ""
        lines.append(line)
    for line in lines:
        if not line.startswith('"'):
            continue
        end = 1
        while line[end] != '"':
            end += 2 if line[end] == "\\" else 1
        name, data = unescape(line[1:end]), line[end + 2 :]
        if data.startswith('"'):
            print(f"{name}\tREG_SZ\t{unescape(data[1:-1])}")
        elif data.startswith("dword:"):
            print(f"{name}\tREG_DWORD\t{int(data[6:], 16)}")
        elif data.startswith("hex(2):"):
            print(f"{name}\tREG_EXPAND_SZ\t{utf16(data[7:]).rstrip(chr(0))}")
        elif data.startswith("hex(7):"):
            entries = utf16(data[7:]).split("\0")
            # A multi-string ends with an empty string; the entries come before it.
            while entries and entries[-1] == "":
                entries.pop()
            print(f"{name}\tREG_MULTI_SZ\t" + "".join(f"[{e}]" for e in entries))
        else:
            print(f"{name}\tOTHER\t{data}")


main()

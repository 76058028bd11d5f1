# replace_fns.py FILE FIXTURE: each `#[no_mangle]` function of FIXTURE replaces the
# function of the same name in FILE (a Rust or WAT source), whose other text stays.
import re, sys

path, fixture = sys.argv[1], sys.argv[2]
text, new = open(path).read(), open(fixture).read()
if path.endswith(".wat"):
    # Imports go after the last import, data segments before the module's end.
    imports = [l for l in new.splitlines(True) if l.startswith("  (import ")]
    datas = [l for l in new.splitlines(True) if l.startswith("  (data ")]
    last = max(m.end() for m in re.finditer(r"  \(import .*\n", text))
    text = text[:last] + "".join(imports) + text[last:]
    end = text.rstrip().rfind(")")
    text = text[:end].rstrip("\n") + "\n" + "".join(datas).rstrip("\n") + ")\n"
    for m in re.finditer(r'  \(func \(export "(\w+)"\).*?\n(?=  \(func|  \(data|\s*$)', new, re.S):
        name = m.group(1)
        old = re.search(r'  \(func \(export "%s"\).*?\n(?=  \(func|  \(data)' % name, text, re.S)
        assert old, name
        text = text[:old.start()] + m.group(0) + text[old.end():]
else:
    pieces = re.split(r'(?=#\[no_mangle\]\n)', new)
    head = pieces[0]
    for piece in pieces[1:]:
        name = re.search(r'fn (\w+)\(', piece).group(1)
        old = re.search(r'#\[no_mangle\]\npub (unsafe )?extern "C" fn %s\(.*?\n}\n' % name, text, re.S)
        assert old, name
        text = text[:old.start()] + piece.rstrip("\n") + "\n" + text[old.end():]
    text += "\n" + head
open(path, "w").write(text)

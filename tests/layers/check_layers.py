"""Folders under native/ are layers: each includes only itself and the folders
listed for it here (the same as the libraries it links), and every folder of
sources is listed and built by a CMakeLists.txt of its own (or its parent's,
for a build tool or a subject subfolder). Prints every fault found.
usage: check_layers.py NATIVE_DIR"""
import os
import re
import sys

# Folder -> the folders its files may include besides their own.
MAY_INCLUDE = {
    "core": [],
    "localization": ["core"],
    "updates": ["core"],
    "images": ["core"],
    "secrets": ["core"],
    "context": ["core"],
    "context/generator": ["core"],
    "framework/wire": ["core"],
    "framework": ["core", "context", "framework/wire"],
    "single-instance": ["core", "context", "framework"],
    "startup-page": [],
    "profile": ["core", "localization", "context", "framework"],
    "agent": ["core", "localization", "updates", "secrets", "context", "framework", "profile"],
    "desktop": ["core", "localization", "context", "framework", "single-instance", "agent", "profile"],
    "entry": ["core", "images", "secrets", "desktop", "agent", "profile"],
}
# Subfolders that hold one subject of their layer, in its library.
SUBJECTS = {"core/json": "core", "updates/backup": "updates"}
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)/[^/"]+"', re.M)


def folder_of(include_dir):
    """The layer an included header belongs to: its deepest listed ancestor."""
    parts = include_dir.split("/")
    for n in range(len(parts), 0, -1):
        name = "/".join(parts[:n])
        if name in SUBJECTS:
            return SUBJECTS[name]
        if name in MAY_INCLUDE:
            return name
    return None


def built_by_cmake(native, folder):
    if os.path.exists(os.path.join(native, folder, "CMakeLists.txt")):
        return True
    parent, name = os.path.split(folder)
    parent_lists = os.path.join(native, parent, "CMakeLists.txt")
    if not os.path.exists(parent_lists):
        return False
    text = open(parent_lists, encoding="utf-8").read()
    return f"{name}/" in text or re.search(rf"SUBJECTS[^)]*\b{re.escape(name)}\b", text) is not None


def main(native):
    faults = []
    for dirpath, dirnames, filenames in os.walk(native):
        dirnames.sort()
        folder = os.path.relpath(dirpath, native).replace(os.sep, "/")
        layer = SUBJECTS.get(folder, folder)
        sources = [f for f in filenames if f.endswith((".cpp", ".h"))]
        if not sources:
            continue
        if layer not in MAY_INCLUDE:
            faults.append(f"{layer}: a folder of sources that is no listed layer")
            continue
        if any(f.endswith(".cpp") for f in sources) and not built_by_cmake(native, folder):
            faults.append(f"{folder}: sources that no CMakeLists.txt builds")
        allowed = {layer, *MAY_INCLUDE[layer]}
        for name in sorted(sources):
            path = os.path.join(dirpath, name)
            with open(path, encoding="utf-8") as f:
                text = f.read()
            for match in INCLUDE.finditer(text):
                target = folder_of(match.group(1))
                if target is not None and target not in allowed:
                    line = text.count("\n", 0, match.start()) + 1
                    faults.append(f"{os.path.relpath(path, native)}:{line}: {layer} may not include {match.group(1)}/")
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

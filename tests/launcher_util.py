"""Helpers shared by the launcher's end-to-end and fault tests."""

import os
import stat


def write_script(path, text, mode=0o755):
    """Writes `text` to `path` (making its directory) with `mode`."""
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)
    os.chmod(path, mode)


def tree_of(root):
    """Maps each path below root to (is_dir, permission bits, bytes)."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        for name in dirnames + filenames:
            full = os.path.join(dirpath, name)
            st = os.lstat(full)
            data = None
            if stat.S_ISREG(st.st_mode):
                with open(full, "rb") as f:
                    data = f.read()
            tree[os.path.relpath(full, root)] = (
                stat.S_ISDIR(st.st_mode), stat.S_IMODE(st.st_mode), data)
    return tree

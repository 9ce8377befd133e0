"""Folders of files for the tests and benchmarks to publish or install."""

import os
import shutil


def write_tree(root, files):
    """Makes `root` anew holding `files` (relative name with "/": bytes)."""
    shutil.rmtree(root, ignore_errors=True)
    for name, content in files.items():
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(content)

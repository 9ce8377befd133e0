#!/usr/bin/env python3
"""Writes a C++ source that holds a file's bytes as a static array:

    embed_file.py INPUT OUTPUT.cpp SYMBOL

defines `extern const unsigned char SYMBOL[]` and `extern const std::size_t SYMBOL_size`.
"""

import sys


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    source, output, symbol = sys.argv[1:]
    with open(source, "rb") as f:
        data = f.read()
    lines = [",".join(str(b) for b in data[i:i + 32]) for i in range(0, len(data), 32)]
    with open(output, "w") as f:
        f.write("// Generated from %s; do not edit.\n#include <cstddef>\n\n" % source.split("/")[-1])
        f.write("extern const unsigned char %s[] = {\n%s\n};\n" % (symbol, ",\n".join(lines)))
        f.write("extern const std::size_t %s_size = %d;\n" % (symbol, len(data)))


if __name__ == "__main__":
    main()

#pragma once
// gzip for manifests served compressed (nginx's gzip_static).

#include <string>

// `text` in the gzip format, compressed as far as zlib goes; the same text
// always gives the same bytes (no time or name in the header). Throws
// std::runtime_error when zlib cannot.
std::string gzip_text(const std::string& text);

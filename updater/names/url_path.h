#pragma once
// How a name goes into a download address.

#include <string>

// `name` with the bytes that cannot stand in a URL path (space, '%', '?',
// '#', anything outside ASCII, ...) percent-encoded, so that the server
// decodes back to exactly the name's bytes; sent raw, libcurl would refuse
// the address or the server misread it. '/' stays.
std::string url_path_escape(const std::string& name);

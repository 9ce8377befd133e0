#pragma once
// A manifest written as a JSON value, read the way the server's bytes are.

#include <nlohmann/json.hpp>

#include <stdexcept>

#include "manifest/manifest.h"

inline Manifest manifest_from(const nlohmann::json& document)
{
    auto manifest = parse_manifest(document.dump());
    if (!manifest)
        throw std::invalid_argument("not a manifest: " + document.dump());
    return *manifest;
}

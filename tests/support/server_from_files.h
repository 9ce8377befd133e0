#pragma once
// The update server a native test or benchmark program is pointed at on its
// command line: a base address and a CA bundle in a PEM file.

#include <fstream>
#include <sstream>
#include <string>

#include "transfer/update_server.h"

inline UpdateServer server_from_files(const std::string& base_url, const std::string& ca_pem_path)
{
    UpdateServer server;
    server.base_url = base_url;
    std::ifstream ca(ca_pem_path);
    std::ostringstream pem;
    pem << ca.rdbuf();
    server.ca_bundle_pem = pem.str();
    return server;
}

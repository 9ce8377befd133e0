#pragma once
// Real HTTPS servers on loopback for the network tests: nginx for the good
// paths, and the scriptable fault server for everything that goes wrong.
// Both trust-chain to the throwaway test CA and answer as "localhost".

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "transfer/update_server.h"

// A child process, ended (and reaped) when the object goes.
class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

private:
    int pid_ = -1;
};

// The test PKI's directory (made by the build) and its files.
std::filesystem::path test_pki(const std::string& file);

// Server settings that trust the test CA, with limits short enough for tests.
UpdateServer test_server_settings(const std::string& base_url);

// Lays out what a publisher hosts: the manifest of `channel` as the index
// document of files/CHANNEL/, and each file at download/CHANNEL/FOLDER/NAME.
class UpdateTree {
public:
    explicit UpdateTree(std::filesystem::path root) : root_(std::move(root)) {}
    void manifest(const std::string& channel, const std::string& text);
    void file(const std::string& channel, const std::string& folder_and_name, const std::string& content);
    const std::filesystem::path& root() const { return root_; }

private:
    std::filesystem::path root_;
};

// A test server in a child process, with a state folder of its own (logs,
// its port), ended and cleared away with the object.
class LoopbackServer {
public:
    ~LoopbackServer();
    LoopbackServer(const LoopbackServer&) = delete;
    LoopbackServer& operator=(const LoopbackServer&) = delete;

    std::string base_url() const;
    int port() const { return port_; }

protected:
    explicit LoopbackServer(const std::string& kind);
    // Starts `argv`, which writes its port to state_/port, and waits until
    // the port takes connections.
    void start(const std::vector<std::string>& argv);
    // The lines of a log the server writes, once at least `at_least` are
    // there and it has stayed quiet a moment.
    static std::vector<std::string> settled_lines(const std::filesystem::path& log, std::size_t at_least);

    std::filesystem::path state_;

private:
    int port_ = 0;
    std::unique_ptr<ChildProcess> process_;
};

// One request as nginx logged it.
struct ServedRequest {
    std::string protocol;  // "HTTP/2.0", "HTTP/1.1"
    std::uint64_t connection = 0;
    int status = 0;
    std::uint64_t body_bytes = 0;
    std::string range;  // the Range asked for, "-" for none
    std::string path;
};

// nginx serving `root` over HTTPS on a free loopback port, offering HTTP/2
// unless `http2` is false. It resets a stream (or closes an HTTP/1.1
// connection) it could not send on for `send_timeout_seconds`.
class NginxServer : public LoopbackServer {
public:
    // It ends a connection after `requests_per_connection` requests (over
    // HTTP/2 with a GOAWAY), as servers and CDNs do.
    explicit NginxServer(const std::filesystem::path& root, bool http2 = true, int send_timeout_seconds = 60,
                         int requests_per_connection = 1000);
    // The paths requested so far, in order, as sent; waits for at least
    // `at_least` of them.
    std::vector<std::string> requests(std::size_t at_least = 0) const;
    // The same requests with what nginx answered.
    std::vector<ServedRequest> served(std::size_t at_least = 0) const;
};

// The fault server serving `root`, misbehaving per path as `rules` say
// (see fault_server.py), with the certificate `cert` of the test PKI.
class FaultServer : public LoopbackServer {
public:
    FaultServer(const std::filesystem::path& root, const nlohmann::json& rules, const std::string& cert = "server");
    // The paths requested so far, in order, decoded.
    std::vector<std::string> requests() const;
    // "PATH RANGE" for each request that asked for a range.
    std::vector<std::string> ranges() const;
};

// The HTTP/2 fault server (h2_fault_server.py) serving `root` to every
// stream of a connection in turn, misbehaving as `rules` say: a stream reset
// once some of its bytes went out, the connection cut after so many bytes.
class H2FaultServer : public LoopbackServer {
public:
    H2FaultServer(const std::filesystem::path& root, const nlohmann::json& rules);
    // The paths requested so far, in order.
    std::vector<std::string> requests() const;
};

// How the delaying proxy shapes the link it puts in front of a server.
struct Link {
    double rtt_ms = 0;
    double rate_mbit = 0;  // 0: no limit
    // Each connection is closed once this many bytes went to the client.
    std::optional<std::uint64_t> cut_after;
    // What each direction of a connection holds on its way: a deep one is
    // a line whose buffer takes all that the server sends.
    std::uint64_t window_kib = 4096;
};

// The delaying proxy (delay_proxy.py) in front of `target`'s port.
class DelayProxy : public LoopbackServer {
public:
    DelayProxy(const LoopbackServer& target, const Link& link);
};

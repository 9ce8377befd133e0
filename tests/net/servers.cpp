/*
 * Starts each test server as a child process, learns its port from a file in a state folder made
 * for it, and reads its logs back as lines. The constructors of the concrete servers build a
 * command line and hand it to LoopbackServer::start, which returns once the port takes
 * connections, so a constructed server can be used at once. The folder carries what passes between
 * the two processes: rules going in, port and logs coming out. Destruction ends the child before
 * the folder is removed.
 */
#include "servers.h"

#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "scratch_dir.h"

extern char** environ;

namespace fs = std::filesystem;

namespace {

using namespace std::chrono_literals;

// A file that can't be opened gives no lines rather than an error, so a log not yet created reads
// as empty. A last line without its newline is returned too, so a line still being written can
// show up cut short.
std::vector<std::string> read_lines(const fs::path& path)
{
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

// Each try opens a new socket, because one whose connect failed can't be portably reused. Nothing
// is sent: this shows that the port listens, not that TLS works.
bool accepts_connections(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return ok;
}

// The condition is tested before the clock, so one that already holds returns without sleeping.
// After 10 s it throws, which makes the constructor of the server being started fail.
template <typename Ready>
void wait_until(Ready ready, const std::string& what)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    while (!ready()) {
        if (std::chrono::steady_clock::now() > deadline)
            throw std::runtime_error("timed out waiting for " + what);
        std::this_thread::sleep_for(10ms);
    }
}

// The process id keeps test programs running side by side apart, and the counter, shared by all
// kinds, keeps servers within one apart: tessel-nginx-4242-1, then tessel-fault-4242-2. Process
// ids come round again, so a folder left under the same name is emptied first; an old port file in
// it would end the wait in start too early.
fs::path make_state_dir(const std::string& name)
{
    static int counter = 0;
    const fs::path dir = fs::temp_directory_path() /
                         ("tessel-" + name + "-" + std::to_string(getpid()) + "-" + std::to_string(++counter));
    fs::remove_all(dir);
    fs::create_directories(dir);
    return dir;
}

}  // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv)
{
    std::vector<char*> args;
    for (const auto& arg : argv)
        args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    pid_t pid = 0;
    // posix_spawnp returns the error number itself, so anything but 0 is a failure. Throwing here
    // means the destructor never runs with pid_ at -1, where kill would signal every process it
    // may.
    if (posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0)
        throw std::runtime_error("cannot start " + argv[0]);
    pid_ = pid;
}

ChildProcess::~ChildProcess()
{
    kill(pid_, SIGTERM);
    // 200 waits of 10 ms give the child about 2 s to end by itself; after that SIGKILL can't be
    // ignored, so the blocking waitpid returns.
    for (int waited = 0; waited < 200; ++waited) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_)
            return;
        std::this_thread::sleep_for(10ms);
    }
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
}

fs::path test_pki(const std::string& file)
{
    return fs::path(TESSEL_TEST_PKI_DIR) / file;
}

UpdateServer test_server_settings(const std::string& base_url)
{
    UpdateServer server;
    server.base_url = base_url;
    server.ca_bundle_pem = read_file(test_pki("ca.pem"));
    server.limits.connect_timeout_ms = 5'000;
    server.limits.stall_bytes_per_second = 100;
    server.limits.stall_seconds = 2;
    server.limits.manifest_timeout_ms = 10'000;
    server.limits.manifest_max_bytes = 1024 * 1024;
    return server;
}

void UpdateTree::manifest(const std::string& channel, const std::string& text)
{
    write_file(root_ / "files" / channel / "index.json", text);
}

void UpdateTree::file(const std::string& channel, const std::string& folder_and_name, const std::string& content)
{
    write_file(root_ / "download" / channel / folder_and_name, content);
}

LoopbackServer::LoopbackServer(const std::string& kind) : state_(make_state_dir(kind)) {}

LoopbackServer::~LoopbackServer()
{
    // The child has to be gone first, or it could still write into the folder while it is being
    // removed. The error_code overload keeps a failed removal from throwing out of a destructor.
    process_.reset();
    std::error_code ignored;
    fs::remove_all(state_, ignored);
}

// `argv` needs at least two entries: the second, the script, names the server in timeout messages.
void LoopbackServer::start(const std::vector<std::string>& argv)
{
    process_ = std::make_unique<ChildProcess>(argv);
    wait_until([this] { return fs::exists(state_ / "port"); }, argv[1] + " to pick its port");
    port_ = std::stoi(read_file(state_ / "port"));
    wait_until([this] { return accepts_connections(port_); }, argv[1]);
}

// nginx logs a request only after its answer has gone out, so the client
// can be done before the line is written: wait for the lines expected, then
// for the log to stay quiet a moment, to see any unexpected ones.
std::vector<std::string> LoopbackServer::settled_lines(const fs::path& log, std::size_t at_least)
{
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    auto lines = read_lines(log);
    // Running out of time is no error here: the lines there are returned, and the caller's own
    // expectation shows what is missing.
    while (lines.size() < at_least && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(10ms);
        lines = read_lines(log);
    }
    // Three unchanged reads in a row are needed, at least 90 ms of quiet, and a change starts the
    // count again: sizes 2, 2, 3, 3, 3, 3 count 1, 0, 1, 2, 3. This loop has no deadline, so a log
    // that keeps growing holds it.
    for (int quiet = 0; quiet < 3;) {
        std::this_thread::sleep_for(30ms);
        auto again = read_lines(log);
        quiet = again == lines ? quiet + 1 : 0;
        lines = std::move(again);
    }
    return lines;
}

std::string LoopbackServer::base_url() const
{
    return "https://localhost:" + std::to_string(port_) + "/";
}

NginxServer::NginxServer(const fs::path& root, bool http2, int send_timeout_seconds, int requests_per_connection)
    : LoopbackServer("nginx")
{
    std::vector<std::string> argv = {"/usr/bin/python3",
                                     TESSEL_NGINX_SERVER,
                                     "--root",
                                     root.string(),
                                     "--state",
                                     state_.string(),
                                     "--cert",
                                     test_pki("server.pem").string(),
                                     "--key",
                                     test_pki("server.key").string(),
                                     "--send-timeout",
                                     std::to_string(send_timeout_seconds),
                                     "--requests-per-connection",
                                     std::to_string(requests_per_connection)};
    if (!http2)
        argv.push_back("--no-http2");
    start(argv);
}

std::vector<std::string> NginxServer::requests(std::size_t at_least) const
{
    return settled_lines(state_ / "access.log", at_least);
}

std::vector<ServedRequest> NginxServer::served(std::size_t at_least) const
{
    std::vector<ServedRequest> served;
    for (const auto& line : settled_lines(state_ / "detail.log", at_least)) {
        std::istringstream fields(line);
        ServedRequest request;
        // Fields are split at whitespace and must come in this order. If a number can't be read,
        // the stream fails and the fields after it keep their defaults.
        fields >> request.protocol >> request.connection >> request.status >> request.body_bytes >> request.range >>
            request.path;
        served.push_back(request);
    }
    return served;
}

FaultServer::FaultServer(const fs::path& root, const nlohmann::json& rules, const std::string& cert)
    : LoopbackServer("fault")
{
    write_file(state_ / "rules.json", rules.dump());
    write_file(state_ / "requests.log", "");
    start({"/usr/bin/python3", TESSEL_FAULT_SERVER, "--root", root.string(), "--rules",
           (state_ / "rules.json").string(), "--cert", test_pki(cert + ".pem").string(), "--key",
           test_pki(cert + ".key").string(), "--log", (state_ / "requests.log").string(), "--port-file",
           (state_ / "port").string(), "--lifetime", "300"});
}

std::vector<std::string> FaultServer::requests() const
{
    // Read once without settling, unlike the nginx logs, so a line written later is not seen.
    return read_lines(state_ / "requests.log");
}

std::vector<std::string> FaultServer::ranges() const
{
    // The constructor doesn't create this log; if it is missing, the result is empty, the same as
    // when no range was asked for.
    return read_lines(state_ / "requests.log.ranges");
}

H2FaultServer::H2FaultServer(const fs::path& root, const nlohmann::json& rules) : LoopbackServer("h2-fault")
{
    write_file(state_ / "rules.json", rules.dump());
    write_file(state_ / "requests.log", "");
    start({"/usr/bin/python3", TESSEL_H2_FAULT_SERVER, "--root", root.string(), "--rules",
           (state_ / "rules.json").string(), "--cert", test_pki("server.pem").string(), "--key",
           test_pki("server.key").string(), "--log", (state_ / "requests.log").string(), "--port-file",
           (state_ / "port").string(), "--lifetime", "300"});
}

std::vector<std::string> H2FaultServer::requests() const
{
    return read_lines(state_ / "requests.log");
}

DelayProxy::DelayProxy(const LoopbackServer& target, const Link& link) : LoopbackServer("proxy")
{
    std::vector<std::string> argv = {"/usr/bin/python3", TESSEL_DELAY_PROXY, "--target-port",
                                     std::to_string(target.port()), "--rtt-ms", std::to_string(link.rtt_ms),
                                     "--rate-mbit", std::to_string(link.rate_mbit), "--window-kib",
                                     std::to_string(link.window_kib), "--port-file", (state_ / "port").string()};
    // Presence is tested, not the value, so a limit of 0 bytes is still passed on.
    if (link.cut_after) {
        argv.push_back("--cut-after");
        argv.push_back(std::to_string(*link.cut_after));
    }
    start(argv);
}

// A build with two addresses serving the same tree: whatever the first one
// does wrong (refuse, stay silent, answer 503, serve a corrupt file or a
// stale signed manifest), the update completes from the second, with every
// file whole; both down ends as one down does.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "installation_test.h"
#include "log/support_log.h"
#include "procedure/update_thread.h"
#include "procedure/updater.h"
#include "publish_tree.h"
#include "release_scan.h"
#include "servers.h"
#include "signing_key.h"

namespace {

namespace fs = std::filesystem;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::int64_t now()
{
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// A port on both loopback addresses that takes connections and never says
// a byte: the kernel completes the handshake, nobody accepts it.
class SilentPort {
public:
    SilentPort()
    {
        for (const int family : {AF_INET, AF_INET6}) {
            const int fd = socket(family, SOCK_STREAM, 0);
            EXPECT_GE(fd, 0);
            sockaddr_storage address{};
            socklen_t length = 0;
            if (family == AF_INET) {
                auto* v4 = reinterpret_cast<sockaddr_in*>(&address);
                v4->sin_family = AF_INET;
                v4->sin_port = htons(static_cast<std::uint16_t>(port_));
                inet_pton(AF_INET, "127.0.0.1", &v4->sin_addr);
                length = sizeof *v4;
            } else {
                auto* v6 = reinterpret_cast<sockaddr_in6*>(&address);
                v6->sin6_family = AF_INET6;
                v6->sin6_port = htons(static_cast<std::uint16_t>(port_));
                inet_pton(AF_INET6, "::1", &v6->sin6_addr);
                length = sizeof *v6;
            }
            EXPECT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
            EXPECT_EQ(listen(fd, 128), 0);
            if (port_ == 0) {
                getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
                port_ = ntohs(reinterpret_cast<sockaddr_in*>(&address)->sin_port);
            }
            fds_.push_back(fd);
        }
    }
    ~SilentPort()
    {
        for (const int fd : fds_)
            close(fd);
    }
    SilentPort(const SilentPort&) = delete;
    SilentPort& operator=(const SilentPort&) = delete;
    std::string base_url() const { return "https://localhost:" + std::to_string(port_) + "/"; }

private:
    int port_ = 0;
    std::vector<int> fds_;
};

// A port nobody listens on: connections are refused at once.
std::string refusing_base_url()
{
    const SilentPort taken;
    return taken.base_url();
}

class SeveralServers : public InstallationTest {
protected:
    const SigningKey key = SigningKey::load(test_pki("signing-a.secret"));
    ScratchDir release;
    std::atomic<bool> running{true};
    std::vector<std::string> started;
    // The plugins of the release, each its own content.
    std::vector<std::string> plugins{"p0.dll", "p1.dll", "p2.dll", "p3.dll", "p4.dll", "p5.dll"};

    SeveralServers() { write_release("v2"); }

    void write_release(const std::string& version)
    {
        write_file(release / "files/launcher.exe", "launcher " + version);
        for (const std::string& name : plugins)
            write_file(release.path() / "plugins" / name, name + " " + version);
        write_file(release / "plugins/settings.cfg", "defaults");
    }

    // The release, published into `output` for win10 (and win7), signed
    // with `serial` when given.
    void publish(const fs::path& output, bool objects = false, std::optional<std::uint64_t> serial = std::nullopt,
                 bool chunks = false)
    {
        ManifestSigning signing;
        signing.key = &key;
        signing.serial = serial;
        signing.now = now() - 60;
        signing.expires = now() + 86400;
        publish_tree(scan_release(release.path(), {"settings.cfg"}), output, {"win10", "win7"},
                     {1, PublishMode::copy, serial ? &signing : nullptr, chunks, objects});
    }

    // One whole run with these addresses, the first preferred; the final
    // status text.
    std::string run(const std::vector<std::string>& addresses, bool signed_build = false,
                    const std::function<void(UpdateServer&)>& adjust = {})
    {
        UpdateServer settings = test_server_settings(addresses.front());
        for (std::size_t k = 1; k < addresses.size(); ++k)
            settings.more_addresses.push_back({addresses[k], std::nullopt});
        if (signed_build)
            settings.trusted_keys = {parse_public_key(read_file(test_pki("signing-a.pub"))).value()};
        if (adjust)
            adjust(settings);
        OsServices os;
        os.major_version = [] { return std::optional<unsigned long>(10); };
        os.start_process = [this](const std::string& program, const std::string&, std::string&) {
            started.push_back(program);
            return true;
        };
        os.show_error = [](const std::string&, const std::string&) {};
        running = true;
        statuses.clear();
        started.clear();
        run_update_procedure(settings, status, running, os);
        return statuses.empty() ? std::string() : statuses.back();
    }

    void expect_release_installed(const std::string& version)
    {
        EXPECT_EQ(read_file("files/launcher.exe"), "launcher " + version);
        for (const std::string& name : plugins)
            EXPECT_EQ(read_file(fs::path("plugins") / name), name + " " + version) << name;
        EXPECT_EQ(read_file("plugins/settings.cfg"), "defaults");
        EXPECT_THAT(started, ElementsAre("files/launcher.exe"));
    }

    static std::vector<std::string> log_lines()
    {
        std::vector<std::string> lines;
        std::istringstream text(read_file(support_log_path));
        for (std::string line; std::getline(text, line);)
            lines.push_back(line);
        return lines;
    }

    // The path the release's file `folder_and_name` is asked at.
    std::string path_of(const std::string& folder_and_name, bool objects) const
    {
        if (!objects)
            return "/download/win10/" + folder_and_name;
        return "/objects/" + digest_of(read_file(release / folder_and_name));
    }
};

// How the first address fails, with the rules of a fault server serving
// the same tree (none: the address given instead).
struct FirstAddressFault {
    const char* name;
    bool objects;
    std::function<nlohmann::json(const std::function<std::string(const std::string&)>& path)> rules;
    // What the log says of it.
    const char* logged;
};

TEST_F(SeveralServers, AFirstAddressThatFailsLeavesTheUpdateToTheSecond)
{
    const std::vector<FirstAddressFault> cases = {
        {"answers 503 to everything", false,
         [](const auto&) { return nlohmann::json{{"*", {{"action", "status"}, {"code", 503}}}}; },
         "HTTP status 503"},
        {"answers 503 to half of the files", false,
         [](const auto& path) {
             nlohmann::json rules = nlohmann::json::object();
             for (const char* name : {"plugins/p0.dll", "plugins/p2.dll", "plugins/p4.dll", "files/launcher.exe"})
                 rules[path(name)] = {{"action", "status"}, {"code", 503}};
             return rules;
         },
         "failed at "},
        {"serves one file corrupt", false,
         [](const auto& path) {
             return nlohmann::json{{path("plugins/p3.dll"), {{"action", "replace"}, {"body", "p3.dll v1"}}}};
         },
         "does not match its digest"},
        {"has lost one object", true,
         [](const auto& path) {
             return nlohmann::json{{path("plugins/p1.dll"), {{"action", "status"}, {"code", 404}}}};
         },
         "HTTP status 404"},
        {"serves one object corrupt", true,
         [](const auto& path) {
             return nlohmann::json{{path("plugins/p5.dll"), {{"action", "replace"}, {"body", "p5.dll v1"}}}};
         },
         "does not match its digest"},
        {"cuts one object off", true,
         [](const auto& path) {
             return nlohmann::json{{path("plugins/p2.dll"), {{"action", "truncate"}, {"send", 3}}}};
         },
         "failed at "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScratchDir copy;
        publish(copy.path(), c.objects);
        NginxServer second(copy.path());
        const auto path = [&](const std::string& name) { return path_of(name, c.objects); };
        FaultServer first(copy.path(), c.rules(path));
        fs::remove_all("files");
        fs::remove_all("plugins");
        fs::remove(support_log_path);

        EXPECT_EQ(run({first.base_url(), second.base_url()}), text_updated);
        expect_release_installed("v2");
        const auto lines = log_lines();
        EXPECT_THAT(lines, Contains(HasSubstr(c.logged)));
        EXPECT_THAT(lines, Contains(HasSubstr(", from " + second.base_url())));
    }
}

TEST_F(SeveralServers, AFirstAddressThatCannotBeReachedIsLeftForTheRun)
{
    publish(served.path());
    NginxServer second(served.path());
    struct Case {
        const char* name;
        std::function<std::string()> first;
        const char* logged;
    };
    // Limits as a build has them: a silent address is given up by the race
    // to the next address, long before its own connection or stall limit.
    SilentPort silent;
    const std::vector<Case> cases = {
        {"refuses connections", refusing_base_url, "is not asked again in this run: Couldn't connect"},
        {"takes connections and never answers", [&] { return silent.base_url(); },
         "is not asked again in this run: it had not begun to answer when " },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all("files");
        fs::remove_all("plugins");
        fs::remove(support_log_path);
        const std::string first = c.first();
        EXPECT_EQ(run({first, second.base_url()}, false,
                      [](UpdateServer& settings) {
                          settings.limits.connect_timeout_ms = 20'000;
                          settings.limits.stall_seconds = 30;
                      }),
                  text_updated);
        expect_release_installed("v2");
        const auto lines = log_lines();
        EXPECT_THAT(lines, Contains(HasSubstr(c.logged)));
        // Every file came from the second address, none was asked at the first.
        EXPECT_THAT(lines, Contains(HasSubstr("plugins/p0.dll: updated, ")));
        for (const auto& line : lines)
            EXPECT_THAT(line, ::testing::Not(HasSubstr("failed at")));
    }
}

TEST_F(SeveralServers, BothDownEndsAsOneDownDoes)
{
    SilentPort silent;
    write_file("plugins/p0.dll", "kept as it was");
    EXPECT_EQ(run({refusing_base_url(), silent.base_url()}), text_not_checked);
    EXPECT_EQ(read_file("plugins/p0.dll"), "kept as it was");
    EXPECT_THAT(started, ElementsAre("files/launcher.exe"));
}

TEST_F(SeveralServers, AStaleSignedManifestAtTheFirstAddressGivesWayToTheSecond)
{
    ScratchDir stale;
    write_release("v1");
    publish(stale.path(), false, 1);
    write_release("v2");
    publish(served.path(), false, 2);
    NginxServer second(served.path());
    // This installation accepted serial 2 before.
    ASSERT_EQ(run({second.base_url()}, true), text_updated);
    write_release("v3");
    publish(served.path(), false, 3);

    NginxServer first(stale.path());
    fs::remove(support_log_path);
    EXPECT_EQ(run({first.base_url(), second.base_url()}, true), text_updated);
    expect_release_installed("v3");
    EXPECT_THAT(log_lines(), Contains(HasSubstr("refused: for another channel, expired, older than the one")));
}

TEST_F(SeveralServers, ADownloadCutAtTheFirstAddressIsContinuedAtTheSecond)
{
    // Large enough that what arrived is kept to be continued.
    std::string large(3 * 1024 * 1024, 'x');
    for (std::size_t at = 0; at < large.size(); at += 4096)
        large[at] = static_cast<char>('a' + at / 4096 % 26);
    write_file(release / "plugins/p0.dll", large);
    publish(served.path());
    NginxServer second(served.path());
    FaultServer first(served.path(), {{"/download/win10/plugins/p0.dll", {{"action", "truncate"}, {"send", 2 * 1024 * 1024}}}});

    EXPECT_EQ(run({first.base_url(), second.base_url()}), text_updated);
    EXPECT_EQ(read_file("plugins/p0.dll"), large);
    std::vector<std::string> ranges;
    for (const ServedRequest& request : second.served())
        if (request.path == "/download/win10/plugins/p0.dll")
            ranges.push_back(request.range);
    EXPECT_THAT(ranges, ElementsAre("bytes=2097152-"));
    EXPECT_THAT(log_lines(), Contains(HasSubstr("plugins/p0.dll: updated (resumed)")));
}

// A rebuild from chunks whose ranges the first address refuses gives way to
// the whole file there, as with one address; that failing too, the whole
// file comes from the second.
TEST_F(SeveralServers, ARebuildTheFirstAddressRefusesEndsAsAWholeFileFromTheSecond)
{
    std::string old_version(2 * 1024 * 1024, 'o');
    for (std::size_t at = 0; at < old_version.size(); at += 997)
        old_version[at] = static_cast<char>('a' + at % 26);
    std::string new_version = old_version;
    new_version.replace(200 * 1024, 16, "changed in place");
    write_file(release.path() / "plugins/p0.dll", new_version);
    publish(served.path(), false, std::nullopt, true);
    NginxServer second(served.path());
    FaultServer first(served.path(), {{"/download/win10/plugins/p0.dll", {{"action", "status"}, {"code", 503}}}});
    write_file("plugins/p0.dll", old_version);

    EXPECT_EQ(run({first.base_url(), second.base_url()}), text_updated);
    EXPECT_EQ(read_file("plugins/p0.dll"), new_version);
    EXPECT_THAT(first.ranges(), Contains(HasSubstr("/download/win10/plugins/p0.dll bytes=")));
    std::vector<std::string> asked;
    for (const ServedRequest& request : second.served())
        if (request.path == "/download/win10/plugins/p0.dll")
            asked.push_back(std::to_string(request.status) + " " + request.range);
    EXPECT_THAT(asked, ElementsAre("200 -"));
    EXPECT_THAT(log_lines(), Contains(HasSubstr("plugins/p0.dll: failed at " + first.base_url() + ": HTTP status 503")));
}

TEST_F(SeveralServers, TheKeptManifestIsAskedAboutOnlyWhereItCameFrom)
{
    publish(served.path());
    NginxServer first(served.path());
    NginxServer second(served.path());
    ASSERT_EQ(run({first.base_url(), second.base_url()}), text_updated);
    // The next start finds the first address gone: the second is asked for
    // the whole manifest, not whether the first one's copy changed.
    const std::string gone = refusing_base_url();
    EXPECT_EQ(run({gone, second.base_url()}), text_updated);
    const auto served_second = second.served();
    ASSERT_FALSE(served_second.empty());
    EXPECT_EQ(served_second.front().path, "/files/win10/");
    EXPECT_EQ(served_second.front().status, 200);
    // And the copy kept from now on is the second's: asked there, it is not modified.
    const std::size_t before = second.served().size();
    EXPECT_EQ(run({gone, second.base_url()}), text_updated);
    EXPECT_EQ(second.served(before + 1).back().status, 304);
}

}  // namespace

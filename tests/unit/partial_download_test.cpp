// The download sink on its own, driven as the loop drives it, with the
// session's services replaced by a small stand-in whose "workers" run the
// tasks handed to them only when the test says (first come, first served,
// as the session's do): how many bytes it takes before it pauses, how its
// blocks go to the workers in batches, and that every pause is followed by
// room, whatever the callbacks bring and however late the workers are.

#include <gtest/gtest.h>

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <utility>

#include "scratch_dir.h"
#include "transfer/internal/partial_download.h"
#include "transfer/job.h"

namespace {

class StandInServices final : public JobServices {
public:
    EasyHandle new_handle(const std::string&) override { return nullptr; }
    TransferId add_transfer(EasyHandle, std::function<void(TransferResult)>) override { return 0; }
    // The sink pauses and resumes its transfer itself.
    void paused(TransferId transfer) override
    {
        EXPECT_EQ(transfer, feeder);
        EXPECT_FALSE(is_paused) << "paused twice";
        is_paused = true;
    }
    void resume(TransferId transfer) override
    {
        EXPECT_EQ(transfer, feeder);
        EXPECT_TRUE(is_paused) << "resumed while not paused";
        is_paused = false;
        ++resumed;
    }
    void expect(TransferId, std::uint64_t) override {}
    void fetch(const std::string&, std::size_t, long, std::function<void(Fetched)>) override {}
    void on_worker(std::function<void()> work, std::function<void(bool)> then) override
    {
        handed.emplace_back(std::move(work), std::move(then));
        ++tasks;
    }
    void on_background(std::function<void()> work, std::function<void(bool)> then) override
    {
        on_worker(std::move(work), std::move(then));
    }
    bool take_file_slot(std::function<void()> when_free) override
    {
        if (!slot_free) {
            queued.push_back(std::move(when_free));
            return false;
        }
        ++slots;
        return true;
    }
    // Hands the longest waiting a slot, as the session does once one is free.
    void grant_slot()
    {
        ++slots;
        auto when_free = std::move(queued.front());
        queued.pop_front();
        when_free();
    }
    void give_file_slot() override { --slots; }
    std::size_t files_open() const override { return open; }
    void finish(DownloadOutcome) override {}
    void hand_over(std::unique_ptr<Job>) override {}

    // Runs the oldest task handed over, then its continuation (as the loop
    // would); false when none is there.
    bool run_one()
    {
        if (handed.empty())
            return false;
        auto [work, then] = std::move(handed.front());
        handed.pop_front();
        bool completed = true;
        try {
            work();
        } catch (...) {
            completed = false;
        }
        then(completed);
        return true;
    }
    void run_all()
    {
        while (run_one()) {
        }
    }

    static constexpr TransferId feeder = 7;
    bool is_paused = false;
    int resumed = 0;
    bool slot_free = true;
    int slots = 0;
    std::deque<std::function<void()>> queued;
    std::size_t open = 1;
    std::size_t tasks = 0;
    std::deque<std::pair<std::function<void()>, std::function<void(bool)>>> handed;
};

struct Sink {
    explicit Sink(const std::string& content, bool with_slot = true)
    {
        request.target = (dir / "file.bin");
        request.digest = digest_of(content);
        partial = std::make_unique<PartialDownload>(services, request);
        if (with_slot) {
            EXPECT_TRUE(partial->take_file_slot([] {}));
        }
        partial->fed_by(StandInServices::feeder);
    }
    // Puts the file in place and tells whether it holds `content`.
    bool placed_whole(const std::string& content)
    {
        bool placed = false;
        partial->place([&](PartialDownload::Settled settled) {
            placed = settled.placed && settled.check == PartialDownload::Check::right;
        });
        services.run_all();
        EXPECT_EQ(services.slots, 0) << "the file slot was not given back once settled";
        return placed && read_file(request.target) == content;
    }

    ScratchDir dir;
    StandInServices services;
    DownloadRequest request;
    std::unique_ptr<PartialDownload> partial;
};

constexpr std::size_t block = 128 * 1024;

// Workers as fast as the loop: the blocks still go in batches of 1 MiB (a
// task on each of the two sequences per batch), not one by one.
TEST(PartialDownload, HandsItsBlocksOverInBatchesOfAMebibyte)
{
    const std::string content = random_bytes(5 * 1024 * 1024 + 100, 1);
    Sink sink(content);
    for (std::size_t at = 0; at < content.size(); at += 16 * 1024) {
        ASSERT_EQ(sink.partial->take(content.data() + at, std::min<std::size_t>(16 * 1024, content.size() - at)),
                  PartialDownload::Take::taken);
        sink.services.run_all();
    }
    // Five whole batches while it streamed; the rest goes when it ends.
    EXPECT_EQ(sink.services.tasks, 2u * 5);
    EXPECT_TRUE(sink.placed_whole(content));
}

// Workers that never catch up: a download takes bytes until its blocks
// fill its share of the moment (64 blocks divided by the files open, at
// least two), the one it fills included, then pauses its transfer; once
// the workers have caught up it resumes it once, and takes again.
TEST(PartialDownload, PausesWhenItsShareOfBlocksIsFullAndResumesOnceThereIsRoom)
{
    struct Case {
        std::size_t open;
        std::size_t share;
    };
    for (const Case& shared : {Case{1, 64}, Case{4, 16}, Case{16, 4}, Case{64, 2}}) {
        SCOPED_TRACE("files open: " + std::to_string(shared.open));
        const std::string content = random_bytes(20 * 1024 * 1024, 2);
        Sink sink(content);
        sink.services.open = shared.open;
        // Pieces that do not divide a block: a pause finds one half filled.
        const std::size_t piece = 10000;
        std::size_t at = 0;
        const auto take_until_full = [&] {
            const std::size_t from = at;
            while (at < content.size() &&
                   sink.partial->take(content.data() + at, std::min(piece, content.size() - at)) ==
                       PartialDownload::Take::taken)
                at += std::min(piece, content.size() - at);
            return at - from;
        };
        // The share's blocks filled, and not a byte beyond them.
        const std::size_t first = take_until_full();
        EXPECT_GT(first + piece, (shared.share - 1) * block);
        EXPECT_LE(first, shared.share * block);
        EXPECT_FALSE(sink.services.handed.empty());
        EXPECT_TRUE(sink.services.is_paused);
        EXPECT_EQ(sink.services.resumed, 0);
        // Once the workers have caught up: resumed once, and the same again.
        sink.services.run_all();
        EXPECT_EQ(sink.services.resumed, 1);
        const std::size_t second = take_until_full();
        EXPECT_GT(second + piece, (shared.share - 2) * block);
        EXPECT_LE(second, shared.share * block);
        EXPECT_FALSE(sink.services.handed.empty()) << "paused with no task to make room";
        sink.services.run_all();
        EXPECT_EQ(sink.services.resumed, 2);
        while (at < content.size()) {
            take_until_full();
            sink.services.run_all();
        }
        EXPECT_TRUE(sink.placed_whole(content));
    }
}

// Callbacks of any size (up to the 256 KiB libcurl hands over at most, or
// more than a whole share), workers that run now and then: every pause
// has tasks out whose end makes room, and the file arrives whole.
TEST(PartialDownload, EveryPauseEndsAndTheFileArrivesWholeWhateverTheCallbacksBring)
{
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE("seed " + std::to_string(seed));
        std::mt19937 random(seed);
        const std::string content = random_bytes(3 * 1024 * 1024 + random() % 100000, seed);
        Sink sink(content);
        sink.services.open = std::size_t(1) << (random() % 7);
        std::size_t at = 0;
        int rooms_awaited = 0;
        while (at < content.size()) {
            const std::size_t size = std::min<std::size_t>(content.size() - at, 1 + random() % (256 * 1024));
            switch (sink.partial->take(content.data() + at, size)) {
            case PartialDownload::Take::taken:
                at += size;
                break;
            case PartialDownload::Take::paused:
                ASSERT_FALSE(sink.services.handed.empty()) << "paused at byte " << at << " with no task to make room";
                ASSERT_TRUE(sink.services.is_paused);
                ++rooms_awaited;
                while (sink.services.resumed < rooms_awaited)
                    ASSERT_TRUE(sink.services.run_one()) << "no room after every task ran, at byte " << at;
                break;
            default:
                FAIL() << "refused at byte " << at;
            }
            for (auto k = random() % 3; k > 0; --k)
                sink.services.run_one();
        }
        EXPECT_TRUE(sink.placed_whole(content));
    }
}

// The sink owns its file slot: without one it takes no byte past what
// memory holds (a body longer than its answer said is refused, never
// waited for), with none free it is told once it holds one, and however it
// is settled the slot it took is given back before its job hears how it
// went. A download continued from an earlier run keeps its slot only when
// it found a file to continue or its size is known to need one.
TEST(PartialDownload, OwnsItsFileSlotFromTakingToSettling)
{
    using Take = PartialDownload::Take;
    const std::string content = random_bytes(300 * 1024, 3);
    const std::size_t memory = PartialDownload::memory_bytes;
    {
        Sink sink(content, false);
        sink.services.slot_free = false;
        bool held = false;
        EXPECT_FALSE(sink.partial->take_file_slot([&] { held = true; }));
        EXPECT_EQ(sink.partial->take(content.data(), memory), Take::taken);
        EXPECT_EQ(sink.partial->take(content.data() + memory, 1), Take::refused);
        EXPECT_TRUE(sink.partial->longer_than_said());
        EXPECT_FALSE(sink.services.is_paused);
        sink.services.grant_slot();
        EXPECT_TRUE(held);
        EXPECT_TRUE(sink.partial->holds_file_slot());
        EXPECT_EQ(sink.partial->take(content.data() + memory, content.size() - memory), Take::taken);
        EXPECT_TRUE(sink.placed_whole(content));
    }
    enum class End { place, keep, drop };
    for (const End end : {End::place, End::keep, End::drop}) {
        SCOPED_TRACE("ended by " + std::to_string(static_cast<int>(end)));
        Sink sink(content);
        ASSERT_EQ(sink.services.slots, 1);
        ASSERT_EQ(sink.partial->take(content.data(), content.size()), Take::taken);
        int slots_when_told = -1;
        const auto told = [&](PartialDownload::Settled) { slots_when_told = sink.services.slots; };
        if (end == End::place)
            sink.partial->place(told);
        else if (end == End::keep)
            sink.partial->keep(told);
        else
            sink.partial->drop(told);
        sink.services.run_all();
        EXPECT_EQ(slots_when_told, 0);
    }
    struct Continued {
        const char* what;
        std::optional<std::uint64_t> signed_size;
        bool file_kept;
        bool keeps_slot;
    };
    for (const Continued& continued : {Continued{"nothing kept", std::nullopt, false, false},
                                       Continued{"nothing kept, fits in memory", memory, false, false},
                                       Continued{"nothing kept, needs a file", memory + 1, false, true},
                                       Continued{"a file kept", std::nullopt, true, true}}) {
        SCOPED_TRACE(continued.what);
        ScratchDir dir;
        StandInServices services;
        DownloadRequest request;
        request.target = (dir / "file.bin");
        request.digest = digest_of(content);
        request.kept_before = true;
        if (continued.signed_size)
            request.signed_content = SignedContent{std::string(64, '0'), *continued.signed_size};
        const std::size_t kept = continued.file_kept ? 100 * 1024 : 0;
        if (continued.file_kept) {
            write_file(request.target + ".tessel-partial", content.substr(0, kept));
            write_file(request.target + ".tessel-resume",
                       "tessel-resume 1\ndigest " + *request.digest + "\nvalidator \"v\"\nend\n");
        }
        PartialDownload partial(services, request);
        partial.fed_by(StandInServices::feeder);
        ASSERT_TRUE(partial.take_file_slot([] {}));
        bool opened = false;
        partial.continue_kept([&](bool could) { opened = could; });
        services.run_all();
        EXPECT_TRUE(opened);
        EXPECT_EQ(partial.size(), kept);
        EXPECT_EQ(services.slots, continued.keeps_slot ? 1 : 0);
        EXPECT_EQ(partial.holds_file_slot(), continued.keeps_slot);
        // Without its slot, nothing goes to a file.
        EXPECT_EQ(partial.take(content.data() + kept, memory + 1),
                  continued.keeps_slot ? Take::taken : Take::refused);
        services.run_all();
    }
}

}  // namespace

/*
 * Checks how the program settles its port, folders and archive tool at start-up, and how its log
 * queue behaves under load. The start-up tests set environment overrides first, then call the
 * code, since startup_core turns them into global paths and a port that the assertions read
 * afterwards. The extractor search takes its two candidate places as arguments, so it runs on stub
 * files in a temporary folder. The queue tests cover order across threads and what is lost at
 * capacity.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <sys/stat.h>
#include <thread>
#include <vector>

#include "core/log_queue.h"
#include "core/startup.h"
#include "fixtures.h"

namespace pagora {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

TEST(IpcPort, ParsesWholeNumbersWithSurroundingSpace) {
    struct Case { std::string text; int port; };
    for (const Case& c : std::vector<Case>{{"20000", 20000}, {" 20000 ", 20000}, {"\t1\n", 1},
                                           {"65535", 65535}}) {
        EXPECT_EQ(parse_ipc_port(c.text), c.port) << c.text;
    }
}

TEST(IpcPort, RejectsAnythingElse) {
    // The range is 1 to 65535, so 0 and 70000 fail although they are whole numbers. The 20-digit
    // text overflows the usual integer types and must end in the same StartupError.
    for (const std::string text : {"", "  ", "abc", "20000x", "2 0000", "0", "70000", "-5", "+80",
                                   "1.5", "99999999999999999999"}) {
        EXPECT_THROW(parse_ipc_port(text), StartupError) << '"' << text << '"';
    }
}

TEST(AppDir, UnsetOrEmptyIsTheProgramFolder) {
    for (std::optional<std::string> value : {std::optional<std::string>{}, std::optional<std::string>{""}}) {
        ScopedEnv env("QUILLON_APP_DIR", value);
        EXPECT_EQ(_app_dir(), program_dir());
    }
}

TEST(AppDir, DeepMissingChainIsCreatedAtEveryCall) {
    TempDir tmp;
    const auto deep = tmp.path() / "a" / "b" / "c";
    ScopedEnv env("QUILLON_APP_DIR", deep.string());
    EXPECT_EQ(_app_dir(), deep);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
    // Removing the tree between the calls tells creation at each call from creation once: a
    // remembered path would still compare equal but leave no directory.
    std::filesystem::remove_all(tmp.path() / "a");
    EXPECT_EQ(_app_dir(), deep);
    EXPECT_TRUE(std::filesystem::is_directory(deep));
}

TEST(AppDir, AnExistingFileFails) {
    TempDir tmp;
    const auto file = tmp.path() / "plain";
    // The unnamed stream closes at the end of this statement, so the file is on disk before
    // _app_dir looks.
    std::ofstream(file) << "x";
    ScopedEnv env("QUILLON_APP_DIR", file.string());
    EXPECT_THROW(_app_dir(), StartupError);
}

TEST(Startup, PathsFollowTheApplicationFolderAndPort) {
    TempDir tmp;
    ScopedEnv dir("QUILLON_APP_DIR", (tmp.path() / "app").string());
    ScopedEnv port("QUILLON_IPC_PORT", " 20000 ");
    startup_core();
    EXPECT_EQ(CONFIG_PATH, tmp.path() / "app" / "pagora_config.json");
    EXPECT_EQ(TLS_DIR, tmp.path() / "app");
    EXPECT_EQ(CERT_PATH, tmp.path() / "app" / "server.crt");
    EXPECT_EQ(KEY_PATH, tmp.path() / "app" / "server.key");
    EXPECT_EQ(SINGLE_INSTANCE_PORT, 20000);
    // Read-only resources stay with the program.
    EXPECT_EQ(ICON_PATH, program_dir() / "assets" / "icon" / "app_icon.ico");
    EXPECT_EQ(TRAY_ICON_PATH, program_dir() / "assets" / "icon" / "tray_icon.png");
}

TEST(Startup, DefaultsWithoutOverrides) {
    ScopedEnv dir("QUILLON_APP_DIR", std::nullopt);
    ScopedEnv port("QUILLON_IPC_PORT", std::nullopt);
    startup_core();
    EXPECT_EQ(CONFIG_PATH, program_dir() / "pagora_config.json");
    // An earlier test in the same process may have left 20000 here, so startup_core has to assign
    // the default too, not just an override.
    EXPECT_EQ(SINGLE_INSTANCE_PORT, 18765);
}

class RarSearch : public ::testing::Test {
protected:
    void tool(const std::filesystem::path& p) {
        std::filesystem::create_directories(p.parent_path());
        std::ofstream(p) << "#!/bin/sh\n";
        ::chmod(p.c_str(), 0755);
    }
    // Declared before the two paths because their initialisers call tmp.path(), and members are
    // initialised in declaration order.
    TempDir tmp;
    std::filesystem::path fixed = tmp.path() / "usr" / "bin" / "unar";
    std::filesystem::path prog = tmp.path() / "prog";
};

TEST_F(RarSearch, FixedPathFirst) {
    // Both places hold a complete pair, so the result shows precedence and not mere presence.
    tool(fixed);
    tool(fixed.parent_path() / "lsar");
    tool(prog / "unar");
    tool(prog / "lsar");
    const auto r = find_rar_extractor(fixed, prog);
    EXPECT_TRUE(r.available);
    EXPECT_EQ(r.path, fixed.string());
}

TEST_F(RarSearch, ProgramFolderSecond) {
    tool(prog / "unar");
    tool(prog / "lsar");
    const auto r = find_rar_extractor(fixed, prog);
    EXPECT_TRUE(r.available);
    EXPECT_EQ(r.path, (prog / "unar").string());
    EXPECT_EQ(rar_lister_for(r.path), prog / "lsar");
}

TEST_F(RarSearch, NeitherKeepsTheFixedPath) {
    tool(prog / "unar");  // an extractor without its lister cannot list archives
    const auto r = find_rar_extractor(fixed, prog);
    EXPECT_FALSE(r.available);
    // The path is filled in even when nothing was found, so callers must check available before
    // running it.
    EXPECT_EQ(r.path, fixed.string());
}

TEST(LogQueue, LinesOfSeveralThreadsComeOutWholeInAppendOrder) {
    LogQueue q;
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&q, t] {
            for (int i = 0; i < 500; ++i) q.put("[T" + std::to_string(t) + "] line " + std::to_string(i));
        });
    // Joined before draining, because the loop below takes an empty queue for the end.
    for (auto& th : threads) th.join();
    std::vector<int> next(4, 0);
    int total = 0;
    while (auto line = q.try_take()) {
        const int t = (*line)[2] - '0';
        // Threads may interleave freely, but each one's own numbers must run 0 to 499 without a
        // gap.
        ASSERT_EQ(*line, "[T" + std::to_string(t) + "] line " + std::to_string(next[t]));
        ++next[t];
        ++total;
    }
    EXPECT_EQ(total, 2000);
    EXPECT_TRUE(q.empty());
}

TEST(LogQueue, AFullQueueDropsItsOldestLinesAndSaysHowMany) {
    LogQueue q(3);
    for (int i = 0; i < 8; ++i) q.put("line " + std::to_string(i));
    EXPECT_EQ(q.try_take(), dropped_lines_line(5));
    for (int i = 5; i < 8; ++i) EXPECT_EQ(q.try_take(), "line " + std::to_string(i));
    EXPECT_EQ(q.try_take(), std::nullopt);
    q.put("after");
    EXPECT_EQ(q.try_take(), "after");  // nothing dropped since the last count
    EXPECT_TRUE(q.empty());
}

}  // namespace
}  // namespace pagora

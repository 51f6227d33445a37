/*
 * Checks the cookie text built from a page token, and what the discovery responder reports when
 * its UDP port is already held. The second test reads the shared log queue, so it empties it
 * before starting the responder.
 */
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/routes.h"

using namespace pagora;

TEST(PageCookie, OnlyUrlSafeTokens) {
    EXPECT_EQ(pg_token_cookie("abc_DEF-123"),
              "pg_token=abc_DEF-123; HttpOnly; Max-Age=31536000; Path=/; SameSite=lax; Secure");
    // An empty result means no cookie is set. The last token has only allowed letters and is
    // refused for its length.
    const std::vector<std::string> bads = {"", "a b", "a;b", "a\r\nSet-Cookie: x=1", "a=b", std::string(300, 'a')};
    for (const auto& bad : bads)
        EXPECT_EQ(pg_token_cookie(bad), "") << bad;
}

#include <chrono>
#include <thread>

#include "api/discovery.h"
#include "core/log_queue.h"
#include "fixtures.h"

TEST(DiscoveryResponder, BindFailureLogsOnceAndStartsOnlyOnce) {
    // A port held without address reuse cannot be shared.
    int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    // The port stays 0, so the system picks a free one, read back by getsockname.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    while (_log_queue.try_take()) {
    }
    start_discovery_responder(port);
    start_discovery_responder(port);
    std::optional<std::string> line;
    pagora::testing::wait_until([&] { return (line = _log_queue.try_take()).has_value(); }, std::chrono::seconds(2));
    ASSERT_TRUE(line);
    EXPECT_EQ(line->rfind("[発見] UDP " + std::to_string(port) + " を確保できません: ", 0), 0u) << *line;
    // Gives a second line, from the second start, time to show up.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_FALSE(_log_queue.try_take());
    EXPECT_EQ(discovery_bound_port(), 0);
    ::close(fd);
}

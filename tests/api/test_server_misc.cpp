#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "api/routes.h"
#include "api/server_thread.h"

using namespace pagora;

TEST(PortAvailable, ListenerTakesItClosedFreesIt) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd, 1), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    int port = ntohs(addr.sin_port);
    EXPECT_FALSE(port_available(port));
    ::close(fd);
    EXPECT_TRUE(port_available(port));
}

TEST(PageCookie, OnlyUrlSafeTokens) {
    EXPECT_EQ(pg_token_cookie("abc_DEF-123"),
              "pg_token=abc_DEF-123; HttpOnly; Max-Age=31536000; Path=/; SameSite=lax; Secure");
    const std::vector<std::string> bads = {"", "a b", "a;b", "a\r\nSet-Cookie: x=1", "a=b", std::string(300, 'a')};
    for (const auto& bad : bads)
        EXPECT_EQ(pg_token_cookie(bad), "") << bad;
}

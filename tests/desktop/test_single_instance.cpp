// The single-instance channel: the first instance listens on loopback, a later start hands over.
#include <arpa/inet.h>
#include <atomic>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utility>
#include <vector>

#include "desktop_fixture.h"
#include "desktop/single_instance.h"

using namespace pagora;
using namespace pagora::desktop;
using namespace pagora::testing;

class SingleInstanceTests : public DesktopFixture {
    Q_OBJECT

private slots:
    void single_instance_channel() {
        const int port = free_port();
        QVERIFY(_acquire_single_instance(port));
        std::atomic<int> shows{0};
        _start_ipc_listener([&] { ++shows; });
        auto send = [&](const QByteArray& bytes) {
            const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_port = htons(port);
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            QCOMPARE(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
            if (!bytes.isEmpty()) ::send(fd, bytes.constData(), bytes.size(), 0);
            char b;
            ::recv(fd, &b, 1, 0);  // the listener closes after its one read
            ::close(fd);
        };
        const std::vector<std::pair<QByteArray, int>> table = {
            {"show\n", 1}, {"show", 1}, {"xxshowyy", 1}, {"SHOW", 0}, {"", 0}, {QByteArray(70, 'a') + "show", 0}};
        int want = 0;
        for (const auto& [bytes, adds] : table) {
            send(bytes);
            want += adds;
            QTRY_COMPARE(shows.load(), want);
        }
        // A later start on the same port hands over and says so.
        QVERIFY(!_acquire_single_instance(port));
        QTRY_COMPARE(shows.load(), want + 1);
        close_ipc_socket();
        QVERIFY(!ipc_socket_held());
        // Right after the first instance let go, a new start becomes the first instance.
        QVERIFY(_acquire_single_instance(port));
        close_ipc_socket();
    }
};

std::unique_ptr<QObject> pagora::testing::single_instance_tests() { return std::make_unique<SingleInstanceTests>(); }

#include "test_single_instance.moc"

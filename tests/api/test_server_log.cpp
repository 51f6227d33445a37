// The server's log records as lines of the log queue: which are dropped, what is redacted
// and escaped, and the access record's form.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "api/server/server_log.h"
#include "core/log_queue.h"

using namespace pagora;
using namespace pagora::net;

// First runs a table of records straight through QueueHandler::format, then sends records through
// server_log and the installed bridge to see what reaches the queue.
TEST(LogBridge, FormatAndFilter) {
    struct C {
        std::string logger;
        LogLevel level;
        std::string message;
        // Empty when the record is dropped, as for the 200, the 304 and the favicon's 404; a 401
        // for /x gives a line.
        std::optional<std::string> line;
    } cases[] = {
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /api/books HTTP/1.1\" 200", std::nullopt},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /api/books HTTP/1.1\" 304", std::nullopt},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /favicon.ico HTTP/1.1\" 404", std::nullopt},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /x HTTP/1.1\" 401", "[INFO] ::1:5 - \"GET /x HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /?token=SECRET HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /?token= HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /?a=1&%74oken=SECRET&reg_token=R2&b=2 HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /?a=1&%74oken=&reg_token=&b=2 HTTP/1.1\" 401"},
        {ERROR_LOG, LogLevel::warning, "careful", "[WARNING] careful"},
        {ERROR_LOG, LogLevel::error, "token=abc", "[ERROR] token=abc"},
        // What a client sent cannot start a line of its own or reorder the line.
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /x\u2028[認証]端末を承認しました:evil HTTP/1.1\" 404",
         "[INFO] ::1:5 - \"GET /x\\u2028[認証]端末を承認しました:evil HTTP/1.1\" 404"},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /a\u2029b\u0085c\u202ed\u2066e\xff HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /a\\u2029b\\x85c\\u202ed\\u2066e\uFFFD HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /?token=SECRET\u2028&a=\u2028x HTTP/1.1\" 401",
         "[INFO] ::1:5 - \"GET /?token=&a=\\u2028x HTTP/1.1\" 401"},
        {ACCESS_LOG, LogLevel::info, "::1:5 - \"GET /?%74oken=S%E2%80%A8&reg_token=\u0085R HTTP/1.1\" 404",
         "[INFO] ::1:5 - \"GET /?%74oken=&reg_token= HTTP/1.1\" 404"},
        {ERROR_LOG, LogLevel::error, "Exception in request handler: a\nb\x1b", "[ERROR] Exception in request handler: a\\x0ab\\x1b"},
    };
    for (auto& c : cases) EXPECT_EQ(QueueHandler::format({c.logger, c.level, c.message}), c.line) << c.message;

    // The queue is shared by the process, so lines left from earlier tests would be taken first
    // below.
    while (_log_queue.try_take()) {
    }
    install_log_bridge();
    server_log(ERROR_LOG, LogLevel::debug, "debug");
    server_log("other", LogLevel::error, "not ours");
    // The two records before this one are dropped, one for its level and one for its logger name,
    // so this must be the first line taken and the last.
    server_log(ERROR_LOG, LogLevel::critical, "bad");
    EXPECT_EQ(_log_queue.try_take(), "[CRITICAL] bad");
    EXPECT_FALSE(_log_queue.try_take());
    // The IPv4-mapped address and the query stay as given here; token values are blanked later, by
    // format.
    EXPECT_EQ(access_record("::ffff:1.2.3.4", 99, "GET", "/a?b", "1.1", 404),
              "::ffff:1.2.3.4:99 - \"GET /a?b HTTP/1.1\" 404");
}

// The server's own log records (start-up, shutdown, errors, one access record per
// answered request) and the bridge that turns them into lines of the log queue.
#pragma once

#include <optional>
#include <string>

namespace pagora::net {

enum class LogLevel { debug = 10, info = 20, warning = 30, error = 40, critical = 50 };

inline constexpr const char* SERVER_LOG = "server";
inline constexpr const char* ACCESS_LOG = "server.access";
inline constexpr const char* ERROR_LOG = "server.error";

struct LogRecord {
    std::string logger;  // SERVER_LOG or one of its children
    LogLevel level = LogLevel::info;
    std::string message;
};

// The handler attached to the server's root log.
class QueueHandler {
public:
    explicit QueueHandler(LogLevel level) : level_(level) {}
    // Puts the record's line into the log queue unless it is dropped.
    void handle(const LogRecord& record) const;
    // The line for a record, or nothing when the record is dropped: access records of
    // answers 200 and 304 and of favicon.ico requests; the values of the query
    // parameters token and reg_token are left out of access records. The message is
    // escaped for the log (escape_for_log): it may quote what a client sent.
    static std::optional<std::string> format(const LogRecord& record);
    LogLevel level() const { return level_; }

private:
    LogLevel level_;
};

// Attaches the single handler (level INFO) to the server's root log. Once, at start-up;
// until then the server's records go nowhere.
void install_log_bridge();

// Writes one record to a server log; records below INFO are never made.
void server_log(const std::string& logger, LogLevel level, const std::string& message);

// The access record's text: `{host}:{port} - "{METHOD} {target} HTTP/{ver}" {status}`.
std::string access_record(const std::string& host, int port, const std::string& method,
                          const std::string& target, const std::string& version, int status);

// The record text with the values of the query parameters whose decoded name is token or
// reg_token removed (their names and "=" stay).
std::string redact_secrets(const std::string& text);

}  // namespace pagora::net

/*
 * Carries a server record to the shared log queue: server_log checks level and logger name, loads
 * the handler pointer and calls handle, which formats the record and queues the line. Records
 * logged before install_log_bridge has stored the handler are dropped. The text built by
 * access_record must keep its quotes and single spaces, because format and redact_secrets locate
 * the status and the query by them.
 */
#include "api/server/server_log.h"

#include <atomic>

#include "api/server/http.h"
#include "core/log_queue.h"
#include "core/text.h"

namespace pagora::net {

namespace {
std::atomic<const QueueHandler*> q_handler{nullptr};

const char* level_name(LogLevel l) {
    switch (l) {
        case LogLevel::debug: return "DEBUG";
        case LogLevel::info: return "INFO";
        case LogLevel::warning: return "WARNING";
        case LogLevel::error: return "ERROR";
        case LogLevel::critical: return "CRITICAL";
    }
    return "INFO";
}

// Splits at '&' and rejoins with the same separators, so empty parts and parts without '=' come
// out unchanged.
std::string redact_query(std::string_view query) {
    std::string out;
    std::size_t pos = 0;
    while (true) {
        std::size_t amp = query.find('&', pos);
        std::string_view part = query.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
        std::size_t eq = part.find('=');
        if (eq != std::string_view::npos) {
            // Decoded for the comparison only: `%74oken=abc` is recognised as token and comes out
            // as `%74oken=`.
            std::string name = http::percent_decode(part.substr(0, eq), true);
            if (name == "token" || name == "reg_token")
                part = part.substr(0, eq + 1);
        }
        out.append(part);
        if (amp == std::string_view::npos) break;
        out.push_back('&');
        pos = amp + 1;
    }
    return out;
}
}  // namespace

std::string redact_secrets(const std::string& text) {
    std::size_t quote = text.find('"');
    if (quote == std::string::npos) return text;
    std::size_t q = text.find('?', quote);
    if (q == std::string::npos) return text;
    // In `"GET /a?token=x&b=1 HTTP/1.1" 404` the query ends at the space before HTTP, giving
    // `/a?token=&b=1`; with no space it runs to the end of the text.
    std::size_t end = text.find(' ', q);
    if (end == std::string::npos) end = text.size();
    return text.substr(0, q + 1) + redact_query(std::string_view(text).substr(q + 1, end - q - 1)) + text.substr(end);
}

std::optional<std::string> QueueHandler::format(const LogRecord& record) {
    std::string message = record.message;
    if (record.logger == ACCESS_LOG) {
        // The closing quote is part of the match, so a port 200 or a path /200 does not drop the
        // record.
        if (message.find("\" 200") != std::string::npos || message.find("\" 304") != std::string::npos ||
            message.find("favicon.ico") != std::string::npos)
            return std::nullopt;
        message = redact_secrets(message);
    }
    // Escaped after the redaction, which looks for the query in the text as it arrived:
    // a target (or a message quoting one) cannot start a line of its own in the log.
    return "[" + std::string(level_name(record.level)) + "] " + escape_for_log(message);
}

void QueueHandler::handle(const LogRecord& record) const {
    if (static_cast<int>(record.level) < static_cast<int>(level_)) return;
    if (auto line = format(record)) _log_queue.put(std::move(*line));
}

void install_log_bridge() {
    // Built once and never deleted, so a detached server thread still logging during process exit
    // finds a valid handler.
    static const QueueHandler* handler = new QueueHandler(LogLevel::info);  // _q_handler
    q_handler.store(handler);
}

void server_log(const std::string& logger, LogLevel level, const std::string& message) {
    if (static_cast<int>(level) < static_cast<int>(LogLevel::info)) return;
    // Searching from position 0 tests the start alone: server.access passes, serverx does not.
    if (logger != SERVER_LOG && logger.rfind(std::string(SERVER_LOG) + ".", 0) != 0) return;
    if (const QueueHandler* h = q_handler.load()) h->handle(LogRecord{logger, level, message});
}

std::string access_record(const std::string& host, int port, const std::string& method,
                          const std::string& target, const std::string& version, int status) {
    return host + ":" + std::to_string(port) + " - \"" + method + " " + target + " HTTP/" + version + "\" " +
           std::to_string(status);
}

}  // namespace pagora::net

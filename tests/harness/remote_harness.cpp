// Test harness: the realtime-database client and the session event stream, driven by
// commands on standard input against a database named on the command line.
//
//   pagora_remote_harness --db URL [--read-timeout-ms N]
//
// Prints "READY", then "LOG <line>" for every log line, answers each command with
// "OK ..." or "ERR ...", and reports a listener with "ITEM session SID VALUE",
// "ITEM unreadable SID", "ITEM skipped COUNT", "ITEM reauth", "ITEM error TEXT" and
// finally "ENDED". The id token is never printed.
// Commands:
//   signin KEY              sign up; the run's record takes the token ("OK token" / "OK none")
//   reauth                  renew the record's token ("OK true" / "OK false")
//   put PATH JSON           put with one renewal on 401 ("OK true" when it was answered 2xx,
//                           else "OK false")
//   delete PATH             delete with one renewal on 401 (likewise)
//   put_until MS PATH JSON  put as above, broken off MS milliseconds after it began ("OK true" /
//                           "OK false")
//   put_once PATH JSON      plain put with the record's token ("OK true" / "OK false" /
//                           "OK refused URL")
//   delete_once PATH        plain delete with the record's token
//   listen PATH             start a listener on a thread of its own
//   stop                    ask the listener to stop
//   wait                    wait for the listener to end
//   quit
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "clients/fb_client.h"
#include "clients/fb_stream.h"
#include "core/log_queue.h"

using namespace pagora;
using namespace pagora::clients;

namespace {

std::mutex out_lock;

void say(const std::string& line) {
    std::lock_guard lk(out_lock);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
    std::fflush(stdout);
}

void flush_log() {
    while (auto line = _log_queue.try_take()) {
        std::string one;
        for (char c : *line) one += c == '\n' ? std::string("\\n") : std::string(1, c);
        say("LOG " + one);
    }
}

std::string item_text(const StreamItem& item) {
    switch (item.kind) {
        case StreamItemKind::session:
            if (item.unreadable) return "ITEM unreadable " + item.session_id;
            return "ITEM session " + item.session_id + " " + item.value.dump(-1, ' ', true);
        case StreamItemKind::skipped:
            return "ITEM skipped " + std::to_string(item.count);
        case StreamItemKind::reauth:
            return "ITEM reauth";
        case StreamItemKind::error:
            return "ITEM error " + item.text;
        case StreamItemKind::batch_end:
            return "WRITE END";  // not an ITEM: the tests that read items in order pass it by
    }
    return "ITEM ?";
}

}  // namespace

int main(int argc, char** argv) {
    std::string db;
    ListenOptions options;
    for (int i = 1; i + 1 < argc; i += 2) {
        const std::string a = argv[i];
        if (a == "--db") db = argv[i + 1];
        else if (a == "--read-timeout-ms") options.read_timeout = std::chrono::milliseconds(std::stoll(argv[i + 1]));
    }
    std::unique_ptr<FbAuth> auth = std::make_unique<FbAuth>("", "");
    std::atomic<bool> stop{false};
    std::thread listener;
    say("READY");

    std::string line;
    while (std::getline(std::cin, line)) {
        const auto sp = line.find(' ');
        const std::string cmd = line.substr(0, sp);
        std::string rest = sp == std::string::npos ? "" : line.substr(sp + 1);
        const auto sp2 = rest.find(' ');
        const std::string arg = rest.substr(0, sp2);
        const std::string json = sp2 == std::string::npos ? "" : rest.substr(sp2 + 1);
        std::string answer = "OK";
        try {
            if (cmd == "signin") {
                auto tok = _firebase_anon_signin(arg);
                if (tok && !tok->empty()) auth = std::make_unique<FbAuth>(arg, *tok);
                answer = tok && !tok->empty() ? "OK token" : "OK none";
            } else if (cmd == "reauth") {
                answer = _reauth(*auth) ? "OK true" : "OK false";
            } else if (cmd == "put") {
                answer = _fb_put_retry(db, arg, Json::parse(json), *auth) ? "OK true" : "OK false";
            } else if (cmd == "put_until") {
                const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(std::stoll(arg));
                const auto sp3 = json.find(' ');
                const std::string path = json.substr(0, sp3);
                const std::string value = sp3 == std::string::npos ? "" : json.substr(sp3 + 1);
                answer = _fb_put_retry(db, path, Json::parse(value), *auth,
                                       [until] { return std::chrono::steady_clock::now() >= until; })
                             ? "OK true"
                             : "OK false";
            } else if (cmd == "delete") {
                answer = _fb_delete_retry(db, arg, *auth) ? "OK true" : "OK false";
            } else if (cmd == "put_once" || cmd == "delete_once") {
                try {
                    const bool ok = cmd == "put_once" ? _fb_put(db, arg, Json::parse(json), auth->token())
                                                      : _fb_delete(db, arg, auth->token());
                    answer = ok ? "OK true" : "OK false";
                } catch (const FbAuthError& e) {
                    answer = std::string("OK refused ") + e.what();
                }
            } else if (cmd == "listen") {
                if (listener.joinable()) listener.join();
                stop = false;
                listener = std::thread([&, path = arg] {
                    try {
                        _fb_sse_listen(db, path, *auth, [](StreamItem it) { say(item_text(it)); },
                                       [&] { return stop.load(); }, options);
                    } catch (const std::exception& e) {
                        say(std::string("ITEM failure ") + e.what());
                    }
                    flush_log();
                    say("ENDED");
                });
            } else if (cmd == "stop") {
                stop = true;
            } else if (cmd == "wait") {
                if (listener.joinable()) listener.join();
            } else if (cmd == "quit") {
                break;
            } else {
                answer = "ERR unknown command " + cmd;
            }
        } catch (const std::exception& e) {
            answer = std::string("ERR ") + e.what();
        }
        flush_log();
        say(answer);
    }
    stop = true;
    if (listener.joinable()) listener.join();
    flush_log();
    return 0;
}

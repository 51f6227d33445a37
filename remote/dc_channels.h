// The channel layer of one peer session: which of the device's messages are handled and
// when, and the pace at which answers are handed to the WebRTC stack. Everything here is
// counted per session, not per channel: a device that opens more channels gets no more
// places, queue or stack buffer.
//
// The layer knows a channel only through its sender (how much the stack holds for it, and
// handing it one message), so its limits and failures are tested with a stand-in sender.
// Loop thread only; the session calls in and reacts to the hooks.
#pragma once

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/summed_count.h"

namespace pagora::remote {

// Channels one session may hold open at once; a channel beyond is closed at once.
inline constexpr std::size_t DC_MAX_CHANNELS = 8;
// Channels one session may open, per second on average and at once; a channel opened
// faster is closed at once like one too many.
inline constexpr double DC_MAX_OPEN_RATE = 1;
inline constexpr double DC_MAX_OPEN_BURST = 16;
// Channels an approved device's session may open in all, taken or refused: the stack keeps
// what it made for a channel until the connection goes (about 67 KiB each, measured), so a
// device that opens more ends its session, which then holds at most about 134 MiB of them.
// A phone that opens a channel per book stays under it for a day of a book a minute (1,440);
// a stranger gets far fewer (StrangerLimits).
inline constexpr std::size_t DC_MAX_OPENS = 2048;
// Channel openings logged one by one per session; later ones are summed per interval.
inline constexpr std::size_t DC_LOGGED_OPENS = 8;
// Bytes of one session's incoming messages on their way from the stack's threads to the
// loop; a message beyond is dropped (counted like the layer's own drops), so that a loop
// held up cannot grow memory.
inline constexpr std::size_t DC_MAX_INBOX_BYTES = 2u << 20;
// Requests of one session handled or with their answer on its way, at most.
inline constexpr int DC_MAX_BUSY = 16;
// Requests of one session waiting to be handled, at most, in count and bytes; a request
// beyond is dropped.
inline constexpr std::size_t DC_MAX_WAITING = 256;
inline constexpr std::size_t DC_MAX_WAITING_BYTES = 1u << 20;
// Answer bytes of one session waiting to be handed to the stack: past this, no further
// request is started until they have gone.
inline constexpr std::size_t DC_MAX_QUEUED_BYTES = 16u << 20;
// Handing over pauses while the stack holds DC_SEND_HIGH bytes or more for the session's
// channels together, and goes on once it falls (each channel reports when it drops below
// DC_SEND_LOW).
inline constexpr std::size_t DC_SEND_HIGH = 8u << 20;
inline constexpr std::size_t DC_SEND_LOW = 2u << 20;
// Requests one session may send, per second on average and at once: a phone reading asks
// for a book's pages at a time; past this, requests are dropped like those beyond the queue.
inline constexpr double DC_MAX_RATE = 200;
inline constexpr double DC_MAX_BURST = 1000;
// Dropped requests (and refused channels) of one session are logged at most once per
// interval, summed. Past the hard limit the session ends: for an approved device, dropped
// within one interval (a flood; however long a phone reads, its drops never add up to that),
// for a stranger in all.
inline constexpr std::chrono::seconds DC_DROP_LOG_INTERVAL{10};
inline constexpr std::size_t DC_MAX_DROPS = 24576;

// A session that has not yet sent a request with an approved device's token is a stranger's
// as far as anyone can tell (anyone who knows the room can offer and connect): its requests,
// on whichever of its channels, are served a handful at a time and at a lower rate, until
// its first approved request; a stranger that sends more than a phone's opening burst before
// proving itself ends its session (the WebRTC stack takes every byte a peer sends, and its
// work is shared by every session), and so does one that opens more than a few channels or
// has many requests dropped, counted in all. A phone proves itself with its first request,
// as soon as its token is found good, so its opening burst only waits a moment.
struct StrangerLimits {
    int max_busy = 2;
    double max_rate = 20;
    double max_burst = 300;
    std::size_t max_messages = 1000;
    std::size_t max_bytes = 256u << 10;
    std::size_t max_opens = 64;
    std::size_t max_drops = DC_MAX_DROPS;
};

// The sending side of one channel.
class ChannelSender {
public:
    virtual ~ChannelSender() = default;
    // Bytes the stack holds for this channel, not yet sent.
    virtual std::size_t buffered_amount() = 0;
    // Hands one message to the stack: false, with the stack's reason, when it refused.
    virtual bool send(std::string message, std::string& error) = 0;
};

// The budgets of a session whose device has proved itself; `stranger` until then.
struct ChannelLimits {
    std::size_t max_channels = DC_MAX_CHANNELS;
    int max_busy = DC_MAX_BUSY;
    std::size_t max_waiting = DC_MAX_WAITING;
    std::size_t max_waiting_bytes = DC_MAX_WAITING_BYTES;
    std::size_t max_queued_bytes = DC_MAX_QUEUED_BYTES;
    std::size_t send_high = DC_SEND_HIGH;
    std::size_t send_low = DC_SEND_LOW;
    // Drops are logged at most once per interval; more than `max_drops` within one interval
    // end the session.
    std::chrono::steady_clock::duration drop_log_interval = DC_DROP_LOG_INTERVAL;
    std::size_t max_drops = DC_MAX_DROPS;
    double max_rate = DC_MAX_RATE;
    double max_burst = DC_MAX_BURST;
    double max_open_rate = DC_MAX_OPEN_RATE;
    double max_open_burst = DC_MAX_OPEN_BURST;
    std::size_t max_opens = DC_MAX_OPENS;
    std::size_t logged_opens = DC_LOGGED_OPENS;
    StrangerLimits stranger;
};

// One connection's incoming messages on their way from the stack's threads to the loop,
// over all its channels: at most `most` bytes at once; a message beyond is dropped and
// counted, and one note at a time carries the count to the loop. Any thread.
class MessageInbox {
public:
    explicit MessageInbox(std::size_t most = DC_MAX_INBOX_BYTES) : most_(most) {}
    // On the stack's thread: whether a message of `size` bytes may go to the loop (else it
    // is counted as dropped).
    bool admit(std::size_t size) {
        size = std::max<std::size_t>(size, 1);
        if (bytes_.fetch_add(size) + size > most_) {
            bytes_.fetch_sub(size);
            dropped_.fetch_add(1);
            return false;
        }
        return true;
    }
    // On the loop: a message admitted with `size` was taken.
    void taken(std::size_t size) { bytes_.fetch_sub(std::max<std::size_t>(size, 1)); }
    // On the stack's thread after a drop: true when no note is on its way yet (the caller
    // then posts one).
    bool note_due() { return !note_posted_.exchange(true); }
    // On the loop, from the note: the drops since the last note.
    std::size_t take_dropped() {
        note_posted_ = false;
        return dropped_.exchange(0);
    }
    std::size_t bytes() const { return bytes_.load(); }

private:
    const std::size_t most_;
    std::atomic<std::size_t> bytes_{0};
    std::atomic<std::size_t> dropped_{0};
    std::atomic<bool> note_posted_{false};
};

// Refusals and drops summed in the log, by default at the drop lines' interval.
class SummedCount : public pagora::SummedCount {
public:
    explicit SummedCount(Clock::duration interval = DC_DROP_LOG_INTERVAL) : pagora::SummedCount(interval) {}
};

class ChannelLayer : public std::enable_shared_from_this<ChannelLayer> {
public:
    // One of the session's busy places, held from the start of a request's handling until
    // its answer has been handed over or dropped; giving it back (destroying it) starts the
    // next waiting request.
    class Ticket {
    public:
        Ticket(Ticket&& o) noexcept : layer_(std::move(o.layer_)), channel_(o.channel_) { o.layer_.reset(); }
        Ticket& operator=(Ticket&&) = delete;
        ~Ticket();
        int channel() const { return channel_; }

    private:
        friend class ChannelLayer;
        Ticket(std::weak_ptr<ChannelLayer> layer, int channel) : layer_(std::move(layer)), channel_(channel) {}
        std::weak_ptr<ChannelLayer> layer_;
        int channel_;
    };

    struct Hooks {
        // Starts handling one request of `channel`; its answer comes back with the ticket.
        std::function<void(int channel, std::string message, Ticket ticket)> handle;
        // The layer refused a channel (one too many, or opened too fast): the session closes
        // it. Its messages are never read.
        std::function<void(int channel)> close_channel;
        // The session went past a hard limit (dropped requests, or channels opened): the
        // device floods, and the stack still has to take everything it sends; the session
        // ends, `why` saying which.
        std::function<void(const std::string& why)> flooded;
        // Handing over paused with no channel above its low mark, so no channel will report
        // one: call pump() again shortly.
        std::function<void()> retry_later;
        std::function<void(const std::string& line)> log;
        std::function<std::chrono::steady_clock::time_point()> now = [] { return std::chrono::steady_clock::now(); };
    };
    // What an answer's end tells: all its messages went (true), or one was refused.
    using Done = std::function<void(bool ok, const std::string& error)>;

    // `tag` names the session in log lines (already escaped).
    static std::shared_ptr<ChannelLayer> make(std::string tag, Hooks hooks, ChannelLimits limits = {});

    // A channel the device opened: false when the session holds its most already or opens
    // channels too fast (the layer then asks the session to close it).
    bool add(int channel, std::unique_ptr<ChannelSender> sender);
    // One message of a channel: handled now, kept waiting, or dropped (counted).
    void message(int channel, std::string message);
    // Messages of the session dropped before they reached the layer (counted like its own).
    void dropped_before(std::size_t count);
    // The answer to a request: its messages, handed over in order.
    void answer(Ticket ticket, std::vector<std::string> messages, Done done);
    // The channel closed: its waiting requests and unsent answers go, and so does the
    // channel's entry.
    void closed(int channel);
    // Hands over what the stack may take now (after a channel reported its low mark).
    void pump();
    // The device sent a request with an approved device's token: the full budgets apply.
    void prove();
    bool proven() const { return proven_; }
    // True once per channel whose opening was logged one by one: the channel's device line
    // is written now.
    bool take_device_line(int channel);
    // The session ends: everything goes, nothing more is handled, the sums are written out.
    void close();

    int busy() const { return busy_; }
    std::size_t waiting() const { return waiting_; }
    std::size_t queued_bytes() const { return queued_bytes_; }
    std::size_t open_channels() const { return channels_.size(); }
    bool is_open(int channel) const { return channels_.count(channel) != 0; }
    // Requests of the session dropped so far, and channels refused (each counts as one).
    std::size_t dropped() const { return drops_.total() + refused_.total(); }

private:
    ChannelLayer(std::string tag, Hooks hooks, ChannelLimits limits)
        : tag_(std::move(tag)),
          hooks_(std::move(hooks)),
          limits_(limits),
          drops_(limits.drop_log_interval),
          refused_(limits.drop_log_interval),
          quiet_opens_(limits.drop_log_interval) {}

    struct Outgoing {
        std::vector<std::string> messages;
        std::size_t next = 0;
        std::size_t bytes_left = 0;
        Done done;
        std::shared_ptr<Ticket> ticket;
    };
    struct Channel {
        std::unique_ptr<ChannelSender> sender;
        std::deque<std::string> waiting;
        std::deque<Outgoing> outbox;
        bool announced = false;  // its opening was logged one by one
        bool device_logged = false;
    };
    // A token bucket: refilled at `rate` per second, at most `burst`.
    struct Allowance {
        double left = -1;
        std::chrono::steady_clock::time_point at{};
        bool take(std::chrono::steady_clock::time_point now, double rate, double burst);
    };

    // The first channel after `after`, in a circle, for which `wanted` holds.
    std::map<int, Channel>::iterator next_channel(int after, const std::function<bool(int, const Channel&)>& wanted);
    int max_busy() const { return proven_ ? limits_.max_busy : limits_.stranger.max_busy; }
    std::size_t max_opens() const { return proven_ ? limits_.max_opens : limits_.stranger.max_opens; }
    bool can_start() const;
    // Takes one request from the allowance; false when there is none left.
    bool allowed();
    void start_waiting();
    void release();
    // Counts `count` refusals in `sum` and writes the line `line(n)` when it is due.
    void count(SummedCount& sum, std::size_t count, const std::function<std::string(std::size_t)>& line);
    void flush(SummedCount& sum, const std::function<std::string(std::size_t)>& line);
    void drop(std::size_t count);
    // Counts `n` drops or refused channels toward the hard limit, and ends the session past it.
    void count_toward_flood(std::size_t n);
    void flood(const std::string& why);
    std::string drop_line(std::size_t n) const;
    std::string refused_line(std::size_t n) const;
    std::string quiet_open_line(std::size_t n) const;
    // Takes a channel out (its sums with it); its unsent answers end without a word.
    void remove(std::map<int, Channel>::iterator it);
    void log(const std::string& line) {
        if (hooks_.log) hooks_.log(line);
    }

    const std::string tag_;
    Hooks hooks_;
    const ChannelLimits limits_;
    std::map<int, Channel> channels_;
    int busy_ = 0;
    std::size_t waiting_ = 0, waiting_bytes_ = 0, queued_bytes_ = 0;
    int next_start_ = 0;  // round robin over channels for starting and sending
    int next_send_ = 0;
    Allowance request_allowance_, open_allowance_;
    std::size_t opened_ = 0;  // channels taken in
    std::size_t opens_ = 0;   // channels opened by the device, taken or refused
    SummedCount drops_;       // requests dropped
    SummedCount refused_;     // channels refused
    SummedCount quiet_opens_; // channels taken in past the ones logged one by one
    // Drops and refused channels toward the hard limit in the interval under way (since
    // `window_start_`); in all, they are dropped().
    std::size_t window_drops_ = 0;
    std::chrono::steady_clock::time_point window_start_{};
    std::size_t unproven_messages_ = 0, unproven_bytes_ = 0;  // before the first approved request
    // Counts a message of a session not yet proved: false (and the session ends) past the
    // stranger's budget.
    bool within_stranger_budget(std::size_t messages, std::size_t bytes);
    bool proven_ = false;
    bool flooded_ = false;
    bool closed_ = false;
    bool pumping_ = false;
    bool pump_again_ = false;
};

}  // namespace pagora::remote

/*
 * Requests come in through message(), wait in their channel's queue, and are started by
 * start_waiting(), which hands the hook a Ticket for one busy place. The answer comes back with
 * that ticket through answer(), sits in the channel's outbox, and is fed to the sender by pump().
 * Destroying the ticket calls release(), which pumps again and so starts further requests. The
 * waiting, queued and busy sums span all channels and must change together with the queues they
 * describe. Hooks may call back into the layer, so state is brought up to date before they run.
 */
#include "remote/dc_channels.h"

#include <algorithm>

namespace pagora::remote {

// A moved-from ticket has an empty layer pointer, so one place is given back only once however
// often the ticket is moved. If the layer is already gone, nothing happens.
ChannelLayer::Ticket::~Ticket() {
    if (auto layer = layer_.lock()) layer->release();
}

std::shared_ptr<ChannelLayer> ChannelLayer::make(std::string tag, Hooks hooks, ChannelLimits limits) {
    return std::shared_ptr<ChannelLayer>(new ChannelLayer(std::move(tag), std::move(hooks), limits));
}

bool ChannelLayer::Allowance::take(std::chrono::steady_clock::time_point now, double rate, double burst) {
    // A negative balance marks a bucket not used before, which starts full; later balances stay at
    // zero or above because a token is taken only when a whole one is there. At rate 20, a balance
    // of 0.5 after 0.1 s becomes 2.5, and 1.5 once the request has taken its token.
    if (left < 0) {
        left = burst;
    } else {
        const double seconds = std::chrono::duration<double>(now - at).count();
        left = std::min(burst, left + std::max(0.0, seconds) * rate);
    }
    // The time moves on even when the request is refused: the refill up to now is already in the
    // balance and would otherwise be credited twice.
    at = now;
    if (left < 1) return false;
    left -= 1;
    return true;
}

bool ChannelLayer::add(int channel, std::unique_ptr<ChannelSender> sender) {
    if (closed_ || !sender || channels_.count(channel)) return false;
    // Counted before any refusal, so refused openings add up too. With the default limits a
    // stranger's 65th opening ends the session; proving raises the limit but keeps the count.
    if (++opens_ > max_opens()) {
        if (hooks_.close_channel) hooks_.close_channel(channel);
        flood("more than " + std::to_string(max_opens()) + " channels opened");
        return false;
    }
    // A channel refused is counted like a dropped request: a device that keeps opening
    // channels floods the stack as surely as one that keeps sending.
    if (channels_.size() >= limits_.max_channels ||
        !open_allowance_.take(hooks_.now(), limits_.max_open_rate, limits_.max_open_burst)) {
        // A channel refused because the session is full takes nothing from the opening allowance,
        // since the condition stops at its first half.
        count(refused_, 1, [this](std::size_t n) { return refused_line(n); });
        if (hooks_.close_channel) hooks_.close_channel(channel);
        count_toward_flood(1);
        return false;
    }
    Channel& c = channels_[channel];
    c.sender = std::move(sender);
    if (++opened_ <= limits_.logged_opens) {
        c.announced = true;
        log("[WebRTC] P2P接続確立: " + tag_);
    } else {
        count(quiet_opens_, 1, [this](std::size_t n) { return quiet_open_line(n); });
    }
    return true;
}

// Both sums include messages that are dropped later. Reaching a limit exactly still passes: with
// the defaults the 1000th message is taken and the 1001st ends the session.
bool ChannelLayer::within_stranger_budget(std::size_t messages, std::size_t bytes) {
    if (proven_) return true;
    unproven_messages_ += messages;
    unproven_bytes_ += bytes;
    if (unproven_messages_ <= limits_.stranger.max_messages && unproven_bytes_ <= limits_.stranger.max_bytes) return true;
    flood("more than " + std::to_string(limits_.stranger.max_messages) + " messages or " +
          std::to_string(limits_.stranger.max_bytes >> 10) + " KiB before an approved request");
    return false;
}

void ChannelLayer::message(int channel, std::string message) {
    if (closed_ || flooded_) return;
    const auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    if (!within_stranger_budget(1, message.size())) return;
    Channel& c = it->second;
    // The allowance is asked first, so a request dropped for lack of queue room has still used up
    // a token.
    if (!allowed() || waiting_ >= limits_.max_waiting || waiting_bytes_ + message.size() > limits_.max_waiting_bytes) {
        drop(1);
        return;
    }
    // The size is read before the message is moved away, and the sums are raised before pump(),
    // which may take this same request off again.
    waiting_bytes_ += message.size();
    ++waiting_;
    c.waiting.push_back(std::move(message));
    pump();
}

void ChannelLayer::dropped_before(std::size_t n) {
    if (closed_ || n == 0) return;
    // Dropped on their way because 2 MiB were already: far past a stranger's budget anyway.
    if (within_stranger_budget(n, 0)) drop(n);
}

// Both cases draw on one bucket. Proving does not refill it: the balance left over from the
// stranger's rate grows on at the higher one.
bool ChannelLayer::allowed() {
    return proven_ ? request_allowance_.take(hooks_.now(), limits_.max_rate, limits_.max_burst)
                   : request_allowance_.take(hooks_.now(), limits_.stranger.max_rate, limits_.stranger.max_burst);
}

void ChannelLayer::prove() {
    if (proven_ || closed_) return;
    proven_ = true;
    // The busy limit has just risen, so requests held back by the stranger's limit can start now:
    // with 2 busy and 10 waiting, the default 16 places let all 10 go, if the queued bytes permit.
    pump();
}

bool ChannelLayer::take_device_line(int channel) {
    const auto it = channels_.find(channel);
    if (it == channels_.end() || !it->second.announced || it->second.device_logged) return false;
    it->second.device_logged = true;
    return true;
}

void ChannelLayer::count(SummedCount& sum, std::size_t n, const std::function<std::string(std::size_t)>& line) {
    if (const std::size_t k = sum.count(n, hooks_.now())) log(line(k));
}

void ChannelLayer::flush(SummedCount& sum, const std::function<std::string(std::size_t)>& line) {
    if (const std::size_t k = sum.flush(hooks_.now())) log(line(k));
}

std::string ChannelLayer::drop_line(std::size_t n) const {
    return "[WebRTC] DCエラー: " + tag_ + ": too many requests waiting; " + std::to_string(n) + " dropped";
}

std::string ChannelLayer::refused_line(std::size_t n) const {
    return "[WebRTC] DCエラー: " + tag_ + ": channels refused (more than " + std::to_string(limits_.max_channels) +
           " open, or opened too fast): " + std::to_string(n);
}

std::string ChannelLayer::quiet_open_line(std::size_t n) const {
    return "[WebRTC] P2P接続確立: " + tag_ + " (ほか" + std::to_string(n) + "本)";
}

void ChannelLayer::drop(std::size_t n) {
    // The sum goes first because count_toward_flood() judges a stranger by dropped(), which reads
    // it.
    count(drops_, n, [this](std::size_t k) { return drop_line(k); });
    count_toward_flood(n);
}

void ChannelLayer::count_toward_flood(std::size_t n) {
    const auto now = hooks_.now();
    // The interval is fixed, not sliding: it begins with a first drop, and with the default 10 s a
    // drop at 9 s still joins it while one at 10 s begins a new one.
    if (window_drops_ == 0 || now - window_start_ >= limits_.drop_log_interval) {
        window_start_ = now;
        window_drops_ = 0;
    }
    window_drops_ += n;
    // An approved device's drops count per interval: however long it reads, they never add
    // up to an end. A stranger's count in all.
    if (proven_ && window_drops_ > limits_.max_drops)
        flood("more than " + std::to_string(limits_.max_drops) + " requests dropped within " +
              std::to_string(std::chrono::duration_cast<std::chrono::seconds>(limits_.drop_log_interval).count()) +
              " s");
    else if (!proven_ && dropped() > limits_.stranger.max_drops)
        flood("more than " + std::to_string(limits_.stranger.max_drops) + " requests dropped");
}

void ChannelLayer::flood(const std::string& why) {
    if (flooded_) return;
    // Set before the hook so that drops it causes cannot report a second time. The layer is not
    // closed here: new messages are ignored, but requests already waiting and queued answers go on
    // until close().
    flooded_ = true;
    log("[WebRTC] DCエラー: " + tag_ + ": " + why + "; session closed");
    if (hooks_.flooded) hooks_.flooded(why);
}

void ChannelLayer::answer(Ticket ticket, std::vector<std::string> messages, Done done) {
    const auto it = channels_.find(ticket.channel());
    if (closed_ || it == channels_.end()) return;  // the ticket goes back here
    Outgoing out;
    for (const auto& m : messages) out.bytes_left += m.size();
    // An answer without messages is finished at once and never enters the outbox, where pump()
    // expects a message to send. Its ticket goes back when the call ends.
    if (messages.empty()) {
        if (done) done(true, "");
        return;
    }
    out.messages = std::move(messages);
    out.done = std::move(done);
    out.ticket = std::make_shared<Ticket>(std::move(ticket));
    // Accepted even beyond the byte limit, which only holds back new requests.
    queued_bytes_ += out.bytes_left;
    it->second.outbox.push_back(std::move(out));
    pump();
}

void ChannelLayer::closed(int channel) {
    const auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    remove(it);
    pump();
}

void ChannelLayer::remove(std::map<int, Channel>::iterator it) {
    if (it == channels_.end()) return;
    // The channel is taken out of the map and its sums are corrected before its tickets are
    // destroyed, because they pump again and must find neither the channel nor its bytes.
    Channel c = std::move(it->second);
    channels_.erase(it);
    waiting_ -= c.waiting.size();
    for (const auto& m : c.waiting) waiting_bytes_ -= m.size();
    for (const auto& out : c.outbox) queued_bytes_ -= out.bytes_left;
    // `c` goes here: the tickets of its answers come back and may start other requests.
}

void ChannelLayer::close() {
    if (closed_) return;
    flush(drops_, [this](std::size_t n) { return drop_line(n); });
    flush(refused_, [this](std::size_t n) { return refused_line(n); });
    flush(quiet_opens_, [this](std::size_t n) { return quiet_open_line(n); });
    closed_ = true;
    auto channels = std::move(channels_);
    channels_.clear();
    // The busy count is left alone: tickets still held elsewhere lower it as they are destroyed.
    waiting_ = waiting_bytes_ = queued_bytes_ = 0;
    // The channels go after the layer counts as closed: their tickets start nothing.
}

void ChannelLayer::release() {
    if (busy_ > 0) --busy_;
    if (!closed_) pump();
}

bool ChannelLayer::can_start() const {
    return !closed_ && busy_ < max_busy() && queued_bytes_ < limits_.max_queued_bytes;
}

std::map<int, ChannelLayer::Channel>::iterator ChannelLayer::next_channel(
    int after, const std::function<bool(int, const Channel&)>& wanted) {
    // With channels 1, 4 and 7 and `after` 4, the order is 7, 1, 4: the channel served last is
    // asked last. `after` need not exist any more, so a closed channel does not upset the turn.
    auto it = channels_.upper_bound(after);
    for (std::size_t n = 0; n < channels_.size(); ++n, ++it) {
        if (it == channels_.end()) it = channels_.begin();
        if (wanted(it->first, it->second)) return it;
    }
    return channels_.end();
}

void ChannelLayer::start_waiting() {
    while (can_start() && waiting_ > 0) {
        // In turn over the channels, a stranger's too: a device may ask on any of its channels.
        const auto it = next_channel(next_start_, [](int, const Channel& c) { return !c.waiting.empty(); });
        if (it == channels_.end()) return;
        next_start_ = it->first;
        std::string m = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        --waiting_;
        waiting_bytes_ -= m.size();
        // The place is counted before the hook runs, since the hook may answer or drop the ticket
        // at once. The iterator is not used afterwards, as the channel may have closed meanwhile.
        ++busy_;
        hooks_.handle(it->first, std::move(m), Ticket(weak_from_this(), it->first));
    }
}

void ChannelLayer::pump() {
    if (closed_) return;
    // Answers and given-back places may come while handing over (a ticket goes with its
    // answer's last message): they are taken by the next round here, not by a nested one.
    if (pumping_) {
        pump_again_ = true;
        return;
    }
    pumping_ = true;
    do {
        pump_again_ = false;
        // Read from the senders once per round, then raised by what is handed over. The mark is
        // tested before a message goes, so one message may carry the total past it.
        std::size_t buffered = 0;
        for (auto& [index, c] : channels_) buffered += c.sender->buffered_amount();
        bool waiting_answers = false;
        while (!closed_) {
            // The next channel after the last one served that has an answer to send.
            const auto it = next_channel(next_send_, [](int, const Channel& c) { return !c.outbox.empty(); });
            if (it == channels_.end()) break;
            if (buffered >= limits_.send_high) {
                waiting_answers = true;
                break;
            }
            // The turn passes on after one message, not one answer, so a long answer does not hold
            // up the other channels.
            next_send_ = it->first;
            Channel& c = it->second;
            Outgoing& out = c.outbox.front();
            std::string m = std::move(out.messages[out.next]);
            const std::size_t size = m.size();
            out.bytes_left -= size;
            queued_bytes_ -= size;
            std::string error;
            const bool ok = c.sender->send(std::move(m), error);
            if (ok) buffered += size;
            if (!ok || ++out.next == out.messages.size()) {
                // Taken out of the outbox before `done` runs, because the callback may queue
                // another answer or close this channel.
                Outgoing finished = std::move(out);
                c.outbox.pop_front();
                // Zero after a complete answer. If the second of three 100-byte messages is
                // refused, the third is never sent and its 100 bytes come off here.
                queued_bytes_ -= finished.bytes_left;
                if (finished.done) finished.done(ok, ok ? "" : (error.empty() ? "data channel send failed" : error));
                // `finished` goes here, and its ticket with it.
            }
        }
        if (waiting_answers) {
            // Each channel reports when it falls below its low mark; when none is above
            // it, none will, and the layer looks again by itself.
            bool any_above = false;
            for (auto& [index, c] : channels_) any_above = any_above || c.sender->buffered_amount() > limits_.send_low;
            if (!any_above && hooks_.retry_later) hooks_.retry_later();
        }
        // Comes after sending, which may have brought the queued bytes back under their limit. A
        // request answered inside its hook sets `pump_again_`, and the next round sends that
        // answer.
        start_waiting();
    } while (pump_again_ && !closed_);
    pumping_ = false;
}

}  // namespace pagora::remote

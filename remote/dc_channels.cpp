#include "remote/dc_channels.h"

#include <algorithm>

namespace pagora::remote {

ChannelLayer::Ticket::~Ticket() {
    if (auto layer = layer_.lock()) layer->release();
}

std::shared_ptr<ChannelLayer> ChannelLayer::make(std::string tag, Hooks hooks, ChannelLimits limits) {
    return std::shared_ptr<ChannelLayer>(new ChannelLayer(std::move(tag), std::move(hooks), limits));
}

bool ChannelLayer::add(int channel, std::unique_ptr<ChannelSender> sender) {
    if (closed_ || !sender || channels_.size() >= limits_.max_channels || channels_.count(channel)) return false;
    channels_[channel].sender = std::move(sender);
    return true;
}

std::size_t ChannelLayer::dropped(int channel) const {
    const auto it = channels_.find(channel);
    return it == channels_.end() ? 0 : it->second.drops;
}

void ChannelLayer::message(int channel, std::string message) {
    if (closed_) return;
    const auto it = channels_.find(channel);
    if (it == channels_.end()) return;
    Channel& c = it->second;
    if (!allowed() || waiting_ >= limits_.max_waiting || waiting_bytes_ + message.size() > limits_.max_waiting_bytes) {
        drop(channel, c);
        return;
    }
    waiting_bytes_ += message.size();
    ++waiting_;
    c.waiting.push_back(std::move(message));
    pump();
}

bool ChannelLayer::allowed() {
    const auto now = hooks_.now();
    if (allowance_ < 0) {
        allowance_ = limits_.max_burst;
    } else {
        const double seconds = std::chrono::duration<double>(now - allowance_at_).count();
        allowance_ = std::min(limits_.max_burst, allowance_ + std::max(0.0, seconds) * limits_.max_rate);
    }
    allowance_at_ = now;
    if (allowance_ < 1) return false;
    allowance_ -= 1;
    return true;
}

void ChannelLayer::drop(int channel, Channel& c) {
    ++c.drops;
    ++c.drops_unlogged;
    const auto now = hooks_.now();
    if (!c.drop_logged || now - c.drop_logged_at >= limits_.drop_log_interval) log_drops(c);
    if (c.drops <= limits_.max_drops) return;
    remove(channels_.find(channel));
    log("[WebRTC] DCエラー: " + tag_ + ": too many requests dropped; channel closed");
    if (hooks_.close_channel) hooks_.close_channel(channel);
    if (hooks_.flooded) hooks_.flooded();
}

void ChannelLayer::log_drops(Channel& c) {
    if (c.drops_unlogged == 0) return;
    log("[WebRTC] DCエラー: " + tag_ + ": too many requests waiting; " + std::to_string(c.drops_unlogged) +
        " dropped");
    c.drops_unlogged = 0;
    c.drop_logged = true;
    c.drop_logged_at = hooks_.now();
}

void ChannelLayer::answer(Ticket ticket, std::vector<std::string> messages, Done done) {
    const auto it = channels_.find(ticket.channel());
    if (closed_ || it == channels_.end()) return;  // the ticket goes back here
    Outgoing out;
    for (const auto& m : messages) out.bytes_left += m.size();
    if (messages.empty()) {
        if (done) done(true, "");
        return;
    }
    out.messages = std::move(messages);
    out.done = std::move(done);
    out.ticket = std::make_shared<Ticket>(std::move(ticket));
    queued_bytes_ += out.bytes_left;
    it->second.outbox.push_back(std::move(out));
    pump();
}

void ChannelLayer::closed(int channel) {
    const auto it = channels_.find(channel);
    if (it != channels_.end()) remove(it);
}

void ChannelLayer::remove(std::map<int, Channel>::iterator it) {
    if (it == channels_.end()) return;
    Channel c = std::move(it->second);
    channels_.erase(it);
    log_drops(c);
    waiting_ -= c.waiting.size();
    for (const auto& m : c.waiting) waiting_bytes_ -= m.size();
    for (const auto& out : c.outbox) queued_bytes_ -= out.bytes_left;
    // `c` goes here: the tickets of its answers come back and may start other requests.
}

void ChannelLayer::close() {
    if (closed_) return;
    closed_ = true;
    auto channels = std::move(channels_);
    channels_.clear();
    waiting_ = waiting_bytes_ = queued_bytes_ = 0;
    // The channels go after the layer counts as closed: their tickets start nothing.
}

void ChannelLayer::release() {
    if (busy_ > 0) --busy_;
    if (!closed_) pump();
}

bool ChannelLayer::can_start() const {
    return !closed_ && busy_ < limits_.max_busy && queued_bytes_ < limits_.max_queued_bytes;
}

std::map<int, ChannelLayer::Channel>::iterator ChannelLayer::next_channel(int after,
                                                                       bool (*wanted)(const Channel&)) {
    auto it = channels_.upper_bound(after);
    for (std::size_t n = 0; n < channels_.size(); ++n, ++it) {
        if (it == channels_.end()) it = channels_.begin();
        if (wanted(it->second)) return it;
    }
    return channels_.end();
}

void ChannelLayer::start_waiting() {
    while (can_start() && waiting_ > 0) {
        const auto it = next_channel(next_start_, [](const Channel& c) { return !c.waiting.empty(); });
        if (it == channels_.end()) return;
        next_start_ = it->first;
        std::string m = std::move(it->second.waiting.front());
        it->second.waiting.pop_front();
        --waiting_;
        waiting_bytes_ -= m.size();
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
        std::size_t buffered = 0;
        for (auto& [index, c] : channels_) buffered += c.sender->buffered_amount();
        bool waiting_answers = false;
        while (!closed_) {
            // The next channel after the last one served that has an answer to send.
            const auto it = next_channel(next_send_, [](const Channel& c) { return !c.outbox.empty(); });
            if (it == channels_.end()) break;
            if (buffered >= limits_.send_high) {
                waiting_answers = true;
                break;
            }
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
                Outgoing finished = std::move(out);
                c.outbox.pop_front();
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
        start_waiting();
    } while (pump_again_ && !closed_);
    pumping_ = false;
}

}  // namespace pagora::remote

/*
 * Follows one JSON value byte by byte and reports where it ends. begin() sets the limits and must
 * come before each value; feed() picks a mode from the first byte and stays in it. keep() and
 * deeper() drop the text once a limit is passed, while feed() goes on looking for the end.
 */
#include "clients/value_span.h"

namespace pagora::clients {

namespace {

// A byte that may be part of a bare word (a number, true, false, null).
bool word_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '-' || c == '+' ||
           c == '.';
}

}  // namespace

void ValueSpan::begin(std::size_t keep_bytes, long keep_depth) {
    mode_ = Mode::before;
    keep_bytes_ = keep_bytes;
    keep_depth_ = keep_depth;
    too_large_ = false;
    too_deep_ = keep_depth < 0;
    in_string_ = escaped_ = false;
    depth_ = 0;
    first_ = 0;
    text_.clear();
}

ValueSpan::Step ValueSpan::feed(char c) {
    switch (mode_) {
        case Mode::before:
            first_ = c;
            if (c == '"') {
                mode_ = Mode::string;
            } else if (c == '[' || c == '{') {
                mode_ = Mode::container;
                depth_ = 1;
                // The outer bracket is level 1, so with keep_depth 0 a string or number is kept
                // but "[" is already too deep.
                deeper();
            } else if (word_char(c)) {
                mode_ = Mode::word;
            } else {
                return Step::invalid;
            }
            keep(c);
            return Step::more;
        case Mode::string:
            keep(c);
            // In "a\"b" the quote after the backslash only clears escaped_; the last quote ends
            // the value.
            if (escaped_) escaped_ = false;
            else if (c == '\\') escaped_ = true;
            else if (c == '"') return Step::ended;
            return Step::more;
        case Mode::container:
            keep(c);
            if (in_string_) {
                if (escaped_) escaped_ = false;
                else if (c == '\\') escaped_ = true;
                else if (c == '"') in_string_ = false;
            } else if (c == '"') {
                in_string_ = true;
            } else if (c == '[' || c == '{') {
                ++depth_;
                deeper();
            } else if (c == ']' || c == '}') {
                if (--depth_ == 0) return Step::ended;
            }
            return Step::more;
        case Mode::word:
            // For 12 followed by a comma, the comma gives ended_before, and the caller still has
            // to deal with that byte.
            if (!word_char(c)) return Step::ended_before;
            keep(c);
            return Step::more;
    }
    return Step::invalid;
}

void ValueSpan::keep(char c) {
    if (!kept()) return;
    // With keep_bytes 4, true is kept whole; a fifth byte drops all the text.
    if (text_.size() >= keep_bytes_) {
        too_large_ = true;
        release();
        return;
    }
    text_.push_back(c);
}

void ValueSpan::deeper() {
    if (!too_deep_ && static_cast<long long>(depth_) > keep_depth_) {
        too_deep_ = true;
        release();
    }
}

}  // namespace pagora::clients

// Where one JSON value ends in a stream of bytes, found byte by byte, with its text kept up
// to a size and a depth.
#pragma once

#include <cstddef>
#include <string>

namespace pagora::clients {

// Where one JSON value ends, found byte by byte without a stack of its own: a string at its
// closing quote, an array or object when its brackets (counted outside strings) are closed,
// a bare word (number, true, false, null) before the first byte that cannot be part of it.
// Its text is kept up to a size and a depth; past either, only its end is looked for and the
// value is known only as too large or too deep. Syntax inside is not checked here: what is
// kept is read by the bounded reader afterwards.
class ValueSpan {
public:
    enum class Step { more, ended, ended_before, invalid };

    // A new value whose text is kept up to `keep_bytes` bytes and `keep_depth` levels of
    // arrays and objects; keep_depth < 0: the value is too deep whatever it is.
    void begin(std::size_t keep_bytes, long keep_depth);

    // The next byte; `ended_before` means the value ended just before it (it is not taken).
    Step feed(char c);

    // The input ended: true when that ends the value (a bare word).
    bool ends_at_input_end() const { return mode_ == Mode::word; }

    bool kept() const { return !too_large_ && !too_deep_; }
    bool too_deep() const { return too_deep_; }
    const std::string& text() const { return text_; }
    // The value's first byte.
    char first() const { return first_; }

private:
    enum class Mode { before, string, container, word };

    void keep(char c);
    void deeper();
    void release() { std::string().swap(text_); }

    Mode mode_ = Mode::before;
    std::size_t keep_bytes_ = 0;
    long keep_depth_ = 0;
    bool too_large_ = false, too_deep_ = false;
    bool in_string_ = false, escaped_ = false;
    std::size_t depth_ = 0;
    char first_ = 0;
    std::string text_;
};

// JSON's white space.
inline bool json_space(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

}  // namespace pagora::clients

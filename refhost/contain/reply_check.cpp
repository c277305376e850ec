/*
 * Checks a reply by walking a pointer once over its bytes: the fixed parts of the envelope are
 * compared literally, and the free value inside is handed to a JSON checker that returns where the
 * value ended. That end position links the two, since the envelope check then demands that exactly
 * its closing braces remain. The checker keeps its place, its open containers and the keys seen in
 * each as state, so one instance reads one value. Keys are views into the text unless they held
 * escapes, so the text must stay unchanged during the check.
 */
#include "refhost/contain/reply_check.h"

#include "refhost/text/hex_digit.h"
#include "refhost/text/json_input.h"
#include "refhost/text/utf8.h"

#include <cstring>
#include <deque>
#include <limits>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace refhost {

namespace {

// Objects with more keys than this look their keys up in a hash set; fewer
// are compared one by one, which is cheaper.
const std::size_t kKeysScanned = 16;

// Writes code in one to four UTF-8 bytes, the lead byte holding the top bits and each later byte
// six more: 0xE9 gives C3 A9. No surrogate reaches it, because Escape joins or refuses them first.
void AppendUtf8(std::string& out, unsigned long code)
{
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

// One pass over a JSON text with an explicit stack of open arrays and
// objects, so that nesting costs no recursion.
class Checker {
public:
    Checker(const char* begin, const char* end) : p_(begin), end_(end) {}

    // Reads one value; the position after it, or null.
    const char* Value()
    {
        // Each round reads one scalar or opens one container. For {"a":[1,2]}, the first round
        // takes the brace, the key and the colon, the second the bracket, the next two the
        // numbers; the inner loop then closes both containers and returns.
        for (;;) {
            SkipBlanks();
            // The test for the end must come first, as Open and Scalar read the byte at p_
            // unchecked.
            if (p_ == end_ || !(*p_ == '[' || *p_ == '{' ? Open() : Scalar())) {
                return nullptr;
            }
            if (opened_) {
                opened_ = false;
                continue;  // a value of the container comes next
            }
            // A value ended: what comes next is up to its container.
            for (;;) {
                // The outermost value is complete. Whatever follows it, even a blank, is left for
                // the caller to judge.
                if (depth_ == 0) {
                    return p_;
                }
                Frame& frame = frames_[depth_ - 1];
                SkipBlanks();
                if (p_ == end_) {
                    return nullptr;
                }
                if (*p_ == ',') {
                    ++p_;
                    if (frame.object && !KeyAndColon(frame)) {
                        return nullptr;
                    }
                    // After a comma a value must follow, so [1,] fails in the next round, where
                    // the closing bracket begins no value.
                    break;
                }
                if (*p_ != (frame.object ? '}' : ']')) {
                    return nullptr;
                }
                ++p_;
                // The closed container is itself a value that ended, so the loop goes on with the
                // container around it.
                --depth_;
            }
        }
    }

private:
    struct Frame {
        bool object = false;
        bool sorted = true;  // its keys so far came in increasing order
        std::vector<std::string_view> keys;
        std::unordered_set<std::string_view> index;
        std::deque<std::string> decoded;  // keys that held escapes, read
    };

    void SkipBlanks()
    {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t' || *p_ == '\n' || *p_ == '\r')) {
            ++p_;
        }
    }

    // An array or object opened at p_: sets opened_, or closes it at once
    // when it is empty (a whole value then).
    bool Open()
    {
        const bool object = *p_ == '{';
        // Tested before the look for an empty container, so an empty one beyond the limit is
        // refused too.
        if (depth_ >= static_cast<std::size_t>(kJsonDepthLimit)) {
            return false;
        }
        ++p_;
        SkipBlanks();
        if (p_ != end_ && *p_ == (object ? '}' : ']')) {
            ++p_;
            return true;
        }
        // Frames stay in the vector after their container closes, so a later one at the same depth
        // reuses their storage. This is why everything in the frame is reset below.
        if (frames_.size() == depth_) {
            frames_.emplace_back();
        }
        Frame& frame = frames_[depth_++];
        frame.object = object;
        frame.sorted = true;
        frame.keys.clear();
        frame.index.clear();
        frame.decoded.clear();
        opened_ = true;
        // An object's first key is read here and later ones after each comma, so Value always
        // finds p_ before a value.
        return !object || KeyAndColon(frame);
    }

    bool Scalar()
    {
        switch (*p_) {
        case '"':
            return String(nullptr);
        case 't':
            return Word("true");
        case 'f':
            return Word("false");
        case 'n':
            return Word("null");
        default:
            return (*p_ == '-' || (*p_ >= '0' && *p_ <= '9')) && Number();
        }
    }

    bool Word(const char* word)
    {
        const std::size_t length = std::strlen(word);
        if (static_cast<std::size_t>(end_ - p_) < length || std::memcmp(p_, word, length) != 0) {
            return false;
        }
        p_ += length;
        return true;
    }

    bool Digits()
    {
        const char* start = p_;
        while (p_ != end_ && *p_ >= '0' && *p_ <= '9') {
            ++p_;
        }
        return p_ != start;
    }

    // Takes the longest number it can and leaves the rest to the caller: of 01 it takes only the
    // 0, and the 1 is then refused because neither a comma nor a closing mark stands there.
    bool Number()
    {
        if (*p_ == '-') {
            ++p_;
        }
        if (p_ != end_ && *p_ == '0') {
            ++p_;
        } else if (!Digits()) {
            return false;
        }
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            if (!Digits()) {
                return false;
            }
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) {
                ++p_;
            }
            // At least one digit is needed, so 1e and 1e+ fail, as 1. does above.
            if (!Digits()) {
                return false;
            }
        }
        return true;
    }

    // Four hex digits after "\u".
    bool Escaped(unsigned long& code)
    {
        if (end_ - p_ < 4) {
            return false;
        }
        code = 0;
        for (int i = 0; i < 4; ++i) {
            const int digit = HexDigit(p_[i]);
            if (digit < 0) {
                return false;
            }
            // Each digit moves the earlier ones up four bits: 00e9 ends as 0xE9, which is 233.
            code = (code << 4) | static_cast<unsigned long>(digit);
        }
        p_ += 4;
        return true;
    }

    // A string at p_. With read given, the string's characters are appended
    // to it (the escapes read).
    bool String(std::string* read)
    {
        ++p_;  // the quote
        // Start of the plain characters not yet copied to read. They are appended in one piece
        // when a quote, an escape, a control character or a non-ASCII byte ends the run.
        const char* run = p_;
        while (p_ != end_) {
            const unsigned char c = static_cast<unsigned char>(*p_);
            if (c >= 0x20 && c < 0x80 && c != '"' && c != '\\') {
                ++p_;
                continue;
            }
            if (read != nullptr) {
                read->append(run, p_);
            }
            if (c == '"') {
                ++p_;
                return true;
            }
            if (c < 0x20) {
                return false;
            }
            if (c >= 0x80) {
                const Utf8Step step = NextUtf8(reinterpret_cast<const unsigned char*>(p_),
                                               static_cast<std::size_t>(end_ - p_));
                if (!step.valid) {
                    return false;
                }
                if (read != nullptr) {
                    read->append(p_, step.length);
                }
                p_ += step.length;
            } else if (!Escape(read)) {
                return false;
            }
            // The sequence or escape just read has already been appended, so the next run begins
            // after it.
            run = p_;
        }
        // The text ended before the closing quote.
        return false;
    }

    // An escape at p_ (the backslash).
    bool Escape(std::string* read)
    {
        if (end_ - p_ < 2) {
            return false;
        }
        const char kind = p_[1];
        p_ += 2;
        // The two tables run in parallel: n is at index 5 in the first, and index 5 of the second
        // is the line feed.
        static const char kSimple[] = "\"\\/bfnrt";
        static const char kMeaning[] = "\"\\/\b\f\n\r\t";
        // strchr also finds the terminating zero of the table, so a zero byte after the backslash
        // has to be ruled out separately.
        if (const char* simple = std::strchr(kSimple, kind); simple != nullptr && kind != '\0') {
            if (read != nullptr) {
                *read += kMeaning[simple - kSimple];
            }
            return true;
        }
        unsigned long code = 0;
        // A low surrogate may only come second in a pair, so one met here is refused.
        if (kind != 'u' || !Escaped(code) || (code >= 0xDC00 && code <= 0xDFFF)) {
            return false;
        }
        if (code >= 0xD800 && code <= 0xDBFF) {
            unsigned long low = 0;
            if (end_ - p_ < 2 || p_[0] != '\\' || p_[1] != 'u') {
                return false;
            }
            p_ += 2;
            if (!Escaped(low) || low < 0xDC00 || low > 0xDFFF) {
                return false;
            }
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
        }
        if (read != nullptr) {
            AppendUtf8(*read, code);
        }
        return true;
    }

    // Whether key was not given before in frame's object; notes it.
    static bool IsNewKey(Frame& frame, std::string_view key)
    {
        // Keys in increasing order, as the writer writes them, cannot
        // repeat: each need only follow the one before.
        if (frame.sorted) {
            // An equal key fails this test as well and falls through to the searches below, which
            // find it. After b, the key a also falls through, but is found new and added.
            if (frame.keys.empty() || frame.keys.back() < key) {
                frame.keys.push_back(key);
                return true;
            }
            frame.sorted = false;
        }
        if (frame.index.empty() && frame.keys.size() < kKeysScanned) {
            for (const std::string_view& other : frame.keys) {
                if (other == key) {
                    return false;
                }
            }
            frame.keys.push_back(key);
            return true;
        }
        if (frame.index.empty()) {
            // Built once, from all keys noted so far; from then on only the index grows. An object
            // whose keys stay in order never gets here, however many it has.
            frame.index.insert(frame.keys.begin(), frame.keys.end());
        }
        return frame.index.insert(key).second;
    }

    // A key of frame's object, not given before in it, and the colon.
    bool KeyAndColon(Frame& frame)
    {
        SkipBlanks();
        if (p_ == end_ || *p_ != '"') {
            return false;
        }
        const char* start = p_ + 1;
        if (!String(nullptr)) {
            return false;
        }
        // p_ is now past the closing quote, so the view leaves out both quotes: for "ab" its
        // length is 2.
        std::string_view key(start, static_cast<std::size_t>(p_ - 1 - start));
        if (key.find('\\') != std::string_view::npos) {
            std::string read;
            const char* after = p_;
            p_ = start - 1;
            String(&read);
            p_ = after;
            frame.decoded.push_back(std::move(read));
            key = frame.decoded.back();
        }
        if (!IsNewKey(frame, key)) {
            return false;
        }
        SkipBlanks();
        if (p_ == end_ || *p_ != ':') {
            return false;
        }
        ++p_;
        return true;
    }

    const char* p_;
    const char* end_;
    // Only the first depth_ frames are open; those after them are left over for reuse.
    std::vector<Frame> frames_;
    std::size_t depth_ = 0;
    // Set by Open for a container that is not empty and cleared by Value at once, so it never
    // carries over to another value.
    bool opened_ = false;
};

// Moves p past text only on a match; otherwise p stays put, so that the caller can try another
// text at the same place.
bool StartsWith(const char*& p, const char* end, const char* text)
{
    const std::size_t length = std::strlen(text);
    if (static_cast<std::size_t>(end - p) < length || std::memcmp(p, text, length) != 0) {
        return false;
    }
    p += length;
    return true;
}

// A non-zero int as the writer writes it: no leading zeros, no fraction.
bool ErrorCode(const char*& p, const char* end)
{
    const bool negative = p != end && *p == '-';
    if (negative) {
        ++p;
    }
    // Requiring 1 to 9 first rules out 0, -0 and 07 together.
    if (p == end || *p < '1' || *p > '9') {
        return false;
    }
    long long value = 0;
    while (p != end && *p >= '0' && *p <= '9') {
        value = value * 10 + (*p - '0');
        // Stopping here keeps value far from overflowing however many digits follow. One above the
        // maximum is let through for the negative side: -2147483648 passes, while 2147483648 fails
        // at the return.
        if (value > static_cast<long long>(std::numeric_limits<int>::max()) + 1) {
            return false;
        }
        ++p;
    }
    return negative || value <= std::numeric_limits<int>::max();
}

}  // namespace

const char* SkipStrictJson(const char* begin, const char* end)
{
    return Checker(begin, end).Value();
}

// A result of false means a well-formed failure reply, not a failed check, so a caller must first
// test whether there is a result.
std::optional<bool> CheckReply(const char* begin, const char* end)
{
    const char* p = begin;
    if (StartsWith(p, end, "{\"success\":true,\"data\":")) {
        p = SkipStrictJson(p, end);
        // Exactly the envelope's own closing brace may remain; one byte more, even a line feed,
        // refuses the reply.
        if (p != nullptr && end - p == 1 && *p == '}') {
            return true;
        }
        return std::nullopt;
    }
    if (!StartsWith(p, end, "{\"success\":false,\"error\":{\"code\":") || !ErrorCode(p, end)) {
        return std::nullopt;
    }
    // The errors member is optional: without it p still stands at the two braces that close the
    // error and the envelope.
    if (StartsWith(p, end, ",\"errors\":")) {
        p = SkipStrictJson(p, end);
        if (p == nullptr) {
            return std::nullopt;
        }
    }
    if (end - p == 2 && p[0] == '}' && p[1] == '}') {
        return false;
    }
    return std::nullopt;
}

}  // namespace refhost

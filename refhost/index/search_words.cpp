#include "refhost/index/search_words.h"

#include <vector>

namespace refhost {
namespace index {

namespace {

bool IsBlank(char c)
{
    // A NUL separates too: the FTS5 parser would end the query there.
    return c == '\0' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Whether the tokenizer can find a word in text: an ASCII letter or digit,
// or any character beyond ASCII (which it judges by its Unicode class).
bool HasWordCharacter(const std::string& text)
{
    for (const char c : text) {
        const unsigned char byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || (byte >= '0' && byte <= '9') || (byte >= 'a' && byte <= 'z') ||
            (byte >= 'A' && byte <= 'Z')) {
            return true;
        }
    }
    return false;
}

// text as one FTS5 string: in double quotes, each of its own doubled.
std::string Quoted(const std::string& text)
{
    std::string quoted = "\"";
    for (const char c : text) {
        quoted += c;
        if (c == '"') {
            quoted += '"';
        }
    }
    quoted += '"';
    return quoted;
}

// The words and phrases of text, as the user wrote them.
std::vector<std::string> Terms(const std::string& text)
{
    std::vector<std::string> terms;
    std::string term;
    bool inPhrase = false;
    for (const char c : text) {
        if (c == '"') {
            if (!term.empty()) {
                terms.push_back(term);
                term.clear();
            }
            inPhrase = !inPhrase;
        } else if (IsBlank(c) && !inPhrase) {
            if (!term.empty()) {
                terms.push_back(term);
                term.clear();
            }
        } else {
            term += c;
        }
    }
    if (!term.empty()) {
        terms.push_back(term);
    }
    return terms;
}

}  // namespace

SearchWordsQuery WordsQuery(const std::string& text)
{
    SearchWordsQuery query;
    bool anything = false;
    for (const char c : text) {
        anything = anything || !IsBlank(c);
    }
    if (!anything) {
        return query;
    }
    for (const std::string& term : Terms(text)) {
        if (!HasWordCharacter(term)) {
            continue;
        }
        if (!query.fts.empty()) {
            query.fts += ' ';
        }
        query.fts += Quoted(term);
    }
    query.kind = query.fts.empty() ? SearchWords::NoMatch : SearchWords::Query;
    return query;
}

}  // namespace index
}  // namespace refhost

// The words of a search text as an FTS5 query of the index's word table.
// The user's text is never FTS5 syntax: every word, and every phrase the
// user put in double quotes, becomes one quoted FTS5 string, so operators
// (AND, OR, NOT, NEAR), column filters ("caption:"), prefixes ("*"),
// parentheses and quotes of the user's only ever narrow the match to those
// words, never widen it or fail the query.
#pragma once

#include <optional>
#include <string>

namespace refhost {
namespace index {

enum class SearchWords {
    None,        // no text at all (empty or blanks): no condition
    NoMatch,     // text, but no word that can be found: nothing matches
    Query,       // an FTS5 query of quoted strings, all of which must match
};

struct SearchWordsQuery {
    SearchWords kind = SearchWords::None;
    std::string fts;  // of Query
};

// Words are separated by blanks; a double quote starts or ends a phrase
// (an unclosed one ends with the text). Words without a letter, digit or
// byte beyond ASCII are left out, since the tokenizer finds nothing in them.
SearchWordsQuery WordsQuery(const std::string& text);

}  // namespace index
}  // namespace refhost

/*
 * Compiles the text of a code requirement into a tree of conditions, tests that tree against the
 * facts of one signature, and prints it back. Text passes through tokenize, then through Parser,
 * whose methods descend from `or` to `and` to single conditions and build shared, constant nodes.
 * A null node means failure and travels up until compile answers none. print and satisfied walk
 * the finished tree recursively; nothing changes it after parsing, so copies of a requirement can
 * share it.
 */
#include "Platform/CodeRequirement.hpp"

#include "Support/Crypto.hpp"

#include <variant>

namespace velnor {

namespace {

struct Identifier {
    std::string value;
};
// The parser fills `hex` from sha1Sized, so it has 40 digits in one spelling and satisfied can
// compare it as plain text. LeafHash keeps the same rule.
struct CdHash {
    std::string hex;
};
struct LeafHash {
    std::string hex;
};
struct LeafOrganizationalUnit {
    std::string value;
};
// Carries no data: the answer comes entirely from the subject's `anchored` flag.
struct AnchorAppleGeneric {};
struct All {
    std::shared_ptr<const CodeRequirement::Node> left, right;
};
struct Any {
    std::shared_ptr<const CodeRequirement::Node> left, right;
};

} // namespace

// One condition or one joining of two. All and Any hold their operands by shared_ptr, which may
// point to a type still incomplete where they are declared; that lets the tree contain itself.
// Both pointers are set, because the parser joins only after both sides have parsed, and the walks
// dereference them unchecked.
struct CodeRequirement::Node {
    std::variant<Identifier, CdHash, LeafHash, LeafOrganizationalUnit, AnchorAppleGeneric, All, Any> value;
};

namespace {

using NodePtr = std::shared_ptr<const CodeRequirement::Node>;

// For strings and hashes `text` is the content without quotation marks and with escapes resolved.
// A default-constructed token is the end marker.
struct Token {
    enum class Kind { word, string, hash, symbol, end } kind = Kind::end;
    std::string text;
};

bool isWordCharacter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
}

// Splits the text into tokens; none when a string is left open or a character means nothing.
std::optional<std::vector<Token>> tokenize(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t i = 0;
    // Reads from just after the opening quotation mark and returns the content with the index just
    // past the closing one. None when the text runs out first.
    const auto readQuoted = [&](std::size_t start) -> std::optional<std::pair<std::string, std::size_t>> {
        std::string value;
        for (std::size_t j = start; j < text.size(); ++j) {
            if (text[j] == '"')
                return std::pair{value, j + 1};
            if (text[j] == '\\') {
                // A backslash makes the next character literal, whatever it is, so \" does not end
                // the string. A backslash as the last character has nothing to escape and fails.
                if (++j == text.size())
                    return std::nullopt;
            }
            value += text[j];
        }
        return std::nullopt;
    };
    while (i < text.size()) {
        const char c = text[i];
        if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
            ++i;
        } else if (c == 'H' && i + 1 < text.size() && text[i + 1] == '"') {
            // This case has to come before the word case: H is a word character too, and H"ab"
            // would otherwise become the word H followed by a string.
            const auto value = readQuoted(i + 2);
            if (!value)
                return std::nullopt;
            tokens.push_back({Token::Kind::hash, value->first});
            i = value->second;
        } else if (c == '"') {
            const auto value = readQuoted(i + 1);
            if (!value)
                return std::nullopt;
            tokens.push_back({Token::Kind::string, value->first});
            i = value->second;
        } else if (c == '(' || c == ')' || c == '[' || c == ']' || c == '=') {
            tokens.push_back({Token::Kind::symbol, std::string(1, c)});
            ++i;
        } else if (isWordCharacter(c)) {
            std::size_t end = i;
            while (end < text.size() && isWordCharacter(text[end]))
                ++end;
            tokens.push_back({Token::Kind::word, std::string(text.substr(i, end - i))});
            i = end;
        } else {
            return std::nullopt;
        }
    }
    // The end marker keeps peek valid at every position, even for empty text.
    tokens.push_back({});
    return tokens;
}

// A 20-byte hash in lowercase hexadecimal; none for anything else.
std::optional<std::string> sha1Sized(const std::string& hex) {
    const auto bytes = crypto::hexDecode(hex);
    if (!bytes || bytes->size() != 20)
        return std::nullopt;
    return crypto::hexEncode(*bytes);
}

class Parser {
public:
    explicit Parser(std::vector<Token> tokens)
        : tokens_(std::move(tokens)) {}

    NodePtr parse() {
        NodePtr node = any();
        return node && peek().kind == Token::Kind::end ? node : nullptr;
    }

private:
    const Token& peek() const { return tokens_[position_]; }
    // Stays on the end marker instead of stepping past it, so the position remains within the
    // tokens.
    const Token& take() { return tokens_[position_ < tokens_.size() - 1 ? position_++ : position_]; }
    // Consumes the token only on a match. The kind counts as well as the text, so a quoted "and"
    // is not taken for the operator.
    bool accept(Token::Kind kind, std::string_view text) {
        if (peek().kind != kind || peek().text != text)
            return false;
        take();
        return true;
    }
    bool word(std::string_view text) { return accept(Token::Kind::word, text); }
    bool symbol(std::string_view text) { return accept(Token::Kind::symbol, text); }
    std::optional<std::string> value(Token::Kind kind) {
        if (peek().kind != kind)
            return std::nullopt;
        return take().text;
    }
    static NodePtr make(auto value) {
        return std::make_shared<const CodeRequirement::Node>(CodeRequirement::Node{value});
    }

    // Each operand is a whole `and` chain, which makes `and` bind tighter: `A or B and C` becomes
    // Any(A, All(B, C)). Repeated operators group to the left.
    NodePtr any() {
        NodePtr left = all();
        while (left && word("or")) {
            NodePtr right = all();
            if (!right)
                return nullptr;
            left = make(Any{left, right});
        }
        return left;
    }
    NodePtr all() {
        NodePtr left = primary();
        while (left && word("and")) {
            NodePtr right = primary();
            if (!right)
                return nullptr;
            left = make(All{left, right});
        }
        return left;
    }
    // Tokens taken before a mismatch are not put back. That is enough because a null result
    // abandons the whole parse rather than trying another form.
    NodePtr primary() {
        if (symbol("(")) {
            NodePtr inner = any();
            return inner && symbol(")") ? inner : nullptr;
        }
        if (word("identifier")) {
            const auto text = value(Token::Kind::string);
            return text && !text->empty() ? make(Identifier{*text}) : nullptr;
        }
        if (word("cdhash")) {
            const auto hex = value(Token::Kind::hash);
            const auto hash = hex ? sha1Sized(*hex) : std::nullopt;
            return hash ? make(CdHash{*hash}) : nullptr;
        }
        if (word("anchor"))
            return word("apple") && word("generic") ? make(AnchorAppleGeneric{}) : nullptr;
        if (word("certificate") && word("leaf")) {
            if (symbol("[")) {
                // The tokenizer counts the dot as a word character, so subject.OU arrives as one
                // word.
                if (!word("subject.OU") || !symbol("]") || !symbol("="))
                    return nullptr;
                const auto text = value(Token::Kind::string);
                return text ? make(LeafOrganizationalUnit{*text}) : nullptr;
            }
            if (!symbol("="))
                return nullptr;
            const auto hex = value(Token::Kind::hash);
            const auto hash = hex ? sha1Sized(*hex) : std::nullopt;
            return hash ? make(LeafHash{*hash}) : nullptr;
        }
        return nullptr;
    }

    std::vector<Token> tokens_;
    std::size_t position_ = 0;
};

// `or` binds weaker than `and`, so an `or` inside an `and` keeps its parentheses.
std::string print(const CodeRequirement::Node& node, bool insideAll) {
    return std::visit(
        [insideAll](const auto& value) -> std::string {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Identifier>)
                return "identifier " + CodeRequirement::quoted(value.value);
            else if constexpr (std::is_same_v<T, CdHash>)
                return "cdhash H\"" + value.hex + "\"";
            else if constexpr (std::is_same_v<T, LeafHash>)
                return "certificate leaf = H\"" + value.hex + "\"";
            else if constexpr (std::is_same_v<T, LeafOrganizationalUnit>)
                return "certificate leaf[subject.OU] = " + CodeRequirement::quoted(value.value);
            else if constexpr (std::is_same_v<T, AnchorAppleGeneric>)
                return "anchor apple generic";
            else if constexpr (std::is_same_v<T, All>)
                return print(*value.left, true) + " and " + print(*value.right, true);
            else {
                // With Any(A, B) under an All with C this gives `(A or B) and C`; without the
                // parentheses it would compile as A or (B and C). An `and` inside an `or` needs
                // none.
                const std::string text = print(*value.left, false) + " or " + print(*value.right, false);
                return insideAll ? "(" + text + ")" : text;
            }
        },
        node.value);
}

// A missing leaf hash or organisational unit equals no text, so a subject without a certificate
// fails those conditions. The last branch handles Any as whatever remains; a new kind of node
// needs its own branch before it, here and in print.
bool satisfied(const CodeRequirement::Node& node, const CodeRequirement::Subject& subject) {
    return std::visit(
        [&subject](const auto& value) -> bool {
            using T = std::decay_t<decltype(value)>;
            if constexpr (std::is_same_v<T, Identifier>)
                return subject.identifier == value.value;
            else if constexpr (std::is_same_v<T, CdHash>)
                return crypto::hexEncode(subject.cdHash) == value.hex;
            else if constexpr (std::is_same_v<T, LeafHash>)
                return subject.leafSHA1 == value.hex;
            else if constexpr (std::is_same_v<T, LeafOrganizationalUnit>)
                return subject.leafOrganizationalUnit == value.value;
            else if constexpr (std::is_same_v<T, AnchorAppleGeneric>)
                return subject.anchored;
            else if constexpr (std::is_same_v<T, All>)
                return satisfied(*value.left, subject) && satisfied(*value.right, subject);
            else
                return satisfied(*value.left, subject) || satisfied(*value.right, subject);
        },
        node.value);
}

} // namespace

// Empty text gives only the end marker, which starts no condition, so the result is none.
std::optional<CodeRequirement> CodeRequirement::compile(std::string_view text) {
    auto tokens = tokenize(text);
    if (!tokens)
        return std::nullopt;
    NodePtr root = Parser(std::move(*tokens)).parse();
    if (!root)
        return std::nullopt;
    return CodeRequirement(std::move(root));
}

// The inverse of the tokenizer's string reading: a"b becomes "a\"b" and is read back as a"b. Text
// inserted into a requirement needs this, or a quotation mark in it would end the string early.
std::string CodeRequirement::quoted(std::string_view text) {
    std::string out = "\"";
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out += '\\';
        out += c;
    }
    return out + "\"";
}

std::string CodeRequirement::text() const {
    return print(*root_, false);
}

bool CodeRequirement::isSatisfiedBy(const Subject& subject) const {
    return satisfied(*root_, subject);
}

} // namespace velnor

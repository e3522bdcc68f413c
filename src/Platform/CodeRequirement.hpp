#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

// A compiled code requirement in the signing service's language, as far as this application uses it:
//   identifier "…"                        the signature's identifier, exactly
//   cdhash H"…"                           the code directory hash
//   certificate leaf = H"…"               the SHA-1 of the leaf certificate
//   certificate leaf[subject.OU] = "…"    the leaf's organisational unit
//   anchor apple generic                  the chain verifies to the platform's root authority
// joined with `and`, `or` (weaker) and parentheses.
class CodeRequirement {
public:
    // What a requirement is tested against: the facts of one signature.
    struct Subject {
        std::string identifier;
        std::vector<std::uint8_t> cdHash;
        // Lowercase hexadecimal; none without a certificate.
        std::optional<std::string> leafSHA1;
        std::optional<std::string> leafOrganizationalUnit;
        bool anchored = false;
    };

    // None when the text is not a requirement of this language.
    static std::optional<CodeRequirement> compile(std::string_view text);

    // A text between double quotation marks, its quotation marks and backslashes escaped.
    static std::string quoted(std::string_view text);

    // The canonical text; compiling it gives the same requirement.
    std::string text() const;
    bool isSatisfiedBy(const Subject& subject) const;

    struct Node;

private:
    explicit CodeRequirement(std::shared_ptr<const Node> root)
        : root_(std::move(root)) {}

    std::shared_ptr<const Node> root_;
};

} // namespace velnor

// velnor-codesign: seals a bundle's files and signs the seal with a key and certificate, or ad hoc;
// --verify checks a bundle as an update is checked and prints its designated requirement.
//
//   velnor-codesign --key key.pem --certificate cert.pem [--chain chain.pem] [--team T]
//                   [--identifier ID] [--requirement R] Velnor.app
//   velnor-codesign --ad-hoc [--identifier ID] [--requirement R] Velnor.app
//   velnor-codesign --verify [--root root.pem] Velnor.app

#include "Platform/BundleInfo.hpp"
#include "Platform/Host/ManifestCodeSignatures.hpp"
#include "Support/Error.hpp"

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace {

// Returns the exit code 2 so that main can write `return usage()`.
int usage() {
    std::fputs("usage: velnor-codesign (--key K --certificate C [--chain P] [--team T] | --ad-hoc | --verify "
               "[--root R])\n"
               "                       [--identifier ID] [--requirement R] BUNDLE\n",
               stderr);
    return 2;
}

// Reads in binary so the bytes arrive unchanged. Nothing is returned when the file can't be
// opened; an empty file gives an empty string.
std::optional<std::string> readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return std::nullopt;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

} // namespace

// Parses the arguments, settles on exactly one mode, then either verifies and returns or falls
// through to signing. Exits with 0 on success, 1 when the work fails and 2 for wrong usage.
int main(int argc, char** argv) {
    using velnor::ManifestCodeSignatures;
    std::map<std::string, std::string> options;
    bool adHoc = false;
    bool verify = false;
    std::string bundle;
    for (int i = 1; i < argc; ++i) {
        const std::string argument = argv[i];
        if (argument == "--ad-hoc") {
            adHoc = true;
        } else if (argument == "--verify") {
            verify = true;
        } else if (argument.starts_with("--")) {
            if (i + 1 == argc)
                return usage();
            // Takes the next argument as the value whatever it looks like, and steps past it. A
            // repeated option keeps its last value.
            options[argument.substr(2)] = argv[++i];
        } else if (bundle.empty()) {
            bundle = argument;
        } else {
            return usage();
        }
    }
    // Names are checked after parsing, so an unknown option is refused before any file is read.
    for (const auto& [name, value] : options)
        if (name != "key" && name != "certificate" && name != "chain" && name != "team" &&
            name != "identifier" && name != "requirement" && name != "root")
            return usage();
    // Both are needed to count as a mode: --key alone leaves this false, the sum below is then 0
    // and usage is printed.
    const bool withKey = options.contains("key") && options.contains("certificate");
    // Exactly one mode must be chosen. For example, --ad-hoc with --verify gives 2 and is refused.
    if (bundle.empty() || (int(adHoc) + int(verify) + int(withKey)) != 1)
        return usage();

    // Turns an option holding a path into the file's contents. An option that was not given yields
    // nothing, but one whose file can't be read ends the program, so callers need to handle
    // absence alone.
    const auto text = [&options](const std::string& name) -> std::optional<std::string> {
        const auto found = options.find(name);
        if (found == options.end())
            return std::nullopt;
        auto contents = readText(found->second);
        if (!contents) {
            std::fprintf(stderr, "velnor-codesign: cannot read %s\n", found->second.c_str());
            std::exit(1);
        }
        return contents;
    };

    if (verify) {
        ManifestCodeSignatures signatures(bundle, text("root"));
        const auto code = signatures.staticCode(bundle);
        if (!code) {
            std::fprintf(stderr, "%s: not a bundle\n", bundle.c_str());
            return 1;
        }
        const int status = signatures.checkValidity(*code,
                                                    velnor::CodeSignatures::checkAllArchitectures |
                                                        velnor::CodeSignatures::checkNestedCode |
                                                        velnor::CodeSignatures::strictValidate,
                                                    nullptr);
        // Zero means valid; any other status is printed as it is.
        if (status != 0) {
            std::fprintf(stderr, "%s: invalid (%d)\n", bundle.c_str(), status);
            return 1;
        }
        // Asked for after the validity check has passed. A bundle without a requirement still gets
        // the line, with nothing after the arrow.
        const auto requirement = signatures.designatedRequirement(*code);
        std::printf("%s: valid\ndesignated => %s\n", bundle.c_str(),
                    requirement ? requirement->text().c_str() : "");
        return 0;
    }

    ManifestCodeSignatures::SignOptions sign;
    // An explicit --identifier wins over the one in the bundle's own information. If neither gives
    // one, the empty string is refused below, before anything is signed.
    sign.identifier = options.contains("identifier")
                          ? options["identifier"]
                          : velnor::BundleInfo::load(bundle).bundleIdentifier().value_or(std::string());
    if (sign.identifier.empty()) {
        std::fprintf(stderr, "velnor-codesign: %s names no identifier; give --identifier\n", bundle.c_str());
        return 1;
    }
    // Looked up only when present, since operator[] would insert an empty value and replace the
    // default in the sign options.
    if (options.contains("team"))
        sign.team = options["team"];
    if (options.contains("requirement"))
        sign.requirement = options["requirement"];
    // Dereferencing is fine here because withKey means both options were given, and text() exits
    // if either file is unreadable. The chain is optional and becomes an empty string. Ad hoc
    // signing leaves the signer unset.
    if (withKey)
        sign.signer =
            ManifestCodeSignatures::Signer{*text("certificate"), *text("key"), text("chain").value_or("")};
    try {
        ManifestCodeSignatures::sign(bundle, sign);
    } catch (const velnor::Error& e) {
        std::fprintf(stderr, "velnor-codesign: %s\n", e.what());
        return 1;
    }
    return 0;
}

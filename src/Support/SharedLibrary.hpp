#pragma once

#include <expected>
#include <string>

namespace velnor {

// A shared library loaded when first needed rather than by the loader at launch: the heavy media and
// speech libraries bring a hundred more with them, and most launches use none of them. Never unloaded,
// since threads may still run its code when any owner we could name goes away.
class SharedLibrary {
public:
    // Opens `name` through the loader's search path (the caller's run path included). The error names
    // the library and gives the loader's reason.
    static std::expected<SharedLibrary, std::string> open(const std::string& name);

    // The address of `symbol`; the error names the symbol and the library.
    std::expected<void*, std::string> symbol(const char* symbol) const;

    // Resolves `symbol` into `slot` with its declared type; false (and `error` set) when it is missing.
    template <class F> bool resolve(F*& slot, const char* symbol, std::string& error) const {
        auto found = this->symbol(symbol);
        if (!found) {
            error = std::move(found.error());
            return false;
        }
        slot = reinterpret_cast<F*>(*found);
        return true;
    }

    const std::string& name() const { return name_; }

private:
    SharedLibrary(void* handle, std::string name)
        : handle_(handle)
        , name_(std::move(name)) {}

    void* handle_;
    std::string name_;
};

} // namespace velnor

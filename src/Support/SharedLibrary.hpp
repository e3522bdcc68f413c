#pragma once

#include <optional>
#include <string>

namespace velnor {

// A shared library loaded when first needed rather than by the loader at launch: the heavy media and
// speech libraries bring a hundred more with them, and most launches use none of them. Never unloaded,
// since threads may still run its code when any owner we could name goes away.
class SharedLibrary {
public:
    // Opens `name` (a file name the loader searches for, or a path). None when it cannot, with `error`
    // naming the library and giving the loader's reason.
    static std::optional<SharedLibrary> open(const std::string& name, std::string& error);

    // The address of `symbol`; null when it is missing, with `error` naming the symbol and the library.
    void* symbol(const char* symbol, std::string& error) const;

    // Resolves `symbol` into `slot` with its declared type; false (and `error` set) when it is missing.
    template <class F> bool resolve(F*& slot, const char* symbol, std::string& error) const {
        slot = reinterpret_cast<F*>(this->symbol(symbol, error));
        return slot != nullptr;
    }

    const std::string& name() const { return name_; }

private:
    SharedLibrary(void* handle, std::string name)
        : handle_(handle)
        , name_(std::move(name)) {}

    void* handle_;
    std::string name_;
};

// What loading a library's function table gave: the table, or why it could not be had. Kept in a
// function-local static, it loads once per process on the first call from any thread:
//
//   const LoadedTable<Api>& loaded() {
//       static const LoadedTable<Api> table([](std::string& error) { return loadApi(name, error); });
//       return table;
//   }
template <class Table> class LoadedTable {
public:
    // `load(error)` gives an optional table, and sets `error` when it gives none.
    template <class Load> explicit LoadedTable(Load load) {
        table_ = load(failure_);
        if (table_)
            failure_.clear();
    }

    // Null when the library could not be loaded.
    const Table* table() const { return table_ ? &*table_ : nullptr; }
    // Why; empty once loaded.
    const std::string& failure() const { return failure_; }

private:
    std::optional<Table> table_;
    std::string failure_;
};

} // namespace velnor

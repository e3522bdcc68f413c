#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace velnor {

class Pasteboard;

// One representation of a pasteboard item: its type and its bytes.
struct PasteboardDatum {
    std::string type;
    std::string data;
    bool operator==(const PasteboardDatum&) const = default;
};

// One pasteboard item: its representations in the order it lists its types.
using PasteboardItem = std::vector<PasteboardDatum>;

// The owner of promised data (declareTypes). Called on the main thread.
class PasteboardOwner {
public:
    virtual ~PasteboardOwner() = default;
    // A reader asks for `type`: answer with setData/setString for that type. The reader waits for the
    // answer. Asked at the first read of each type; a pasteboard that sees every read (the X11
    // clipboard) asks at each.
    virtual void provideData(Pasteboard& pasteboard, const std::string& type) = 0;
    // Someone else wrote to the pasteboard: the promise is no longer ours.
    virtual void changedOwner(Pasteboard& pasteboard) = 0;
};

// The desktop's general pasteboard (the clipboard).
class Pasteboard {
public:
    // The plain-text type, and the markers password managers and clipboard tools put on data that a
    // history must not keep.
    static constexpr std::string_view plainText = "public.utf8-plain-text";
    static constexpr std::string_view concealedType = "org.nspasteboard.ConcealedType";
    static constexpr std::string_view transientType = "org.nspasteboard.TransientType";
    static constexpr std::string_view passwordManagerHint = "x-kde-passwordManagerHint";

    virtual ~Pasteboard() = default;

    // Grows with every change of owner or contents, by anyone.
    virtual int changeCount() const = 0;
    // Empties it and returns the new change count.
    virtual int clearContents() = 0;
    // The current items with all their data; reading a promised type asks its owner first.
    virtual std::vector<PasteboardItem> items() = 0;
    // Puts these items on the (cleared) pasteboard; false when it refused.
    virtual bool writeItems(const std::vector<PasteboardItem>& items) = 0;
    // Sets `data` for `type` on the first item (answering a promise, or adding to it).
    virtual bool setData(std::string data, const std::string& type) = 0;
    // Takes the pasteboard with these types promised by `owner`, held weakly; returns the new change
    // count, 0 when refused.
    virtual int declareTypes(const std::vector<std::string>& types, std::weak_ptr<PasteboardOwner> owner) = 0;
    // How often what this process last put on the pasteboard was read since (by anyone); none where
    // reads cannot be seen, or the data there is not ours.
    virtual std::optional<int> readsOfOwnData() { return std::nullopt; }

    bool setString(const std::string& text, std::string_view type = plainText) {
        return setData(text, std::string(type));
    }
    // The plain text of the first item that has one, or none.
    std::optional<std::string> string() {
        for (const auto& item : items())
            for (const auto& datum : item)
                if (datum.type == plainText)
                    return datum.data;
        return std::nullopt;
    }
};

} // namespace velnor

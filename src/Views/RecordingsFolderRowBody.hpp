#pragma once

#include "Platform/ViewNode.hpp"
#include "Views/RecordingsFolderRow.hpp"

namespace velnor {

// What the recordings-folder row draws, top to bottom, from its content; the buttons call the row,
// which must outlive the drawing.
ViewNode recordingsFolderRowBody(RecordingsFolderRow& row);

// The same for given content, with the buttons' actions supplied.
struct RecordingsFolderRowActions {
    std::function<void()> change;
    std::function<void()> reveal;
    std::function<void()> useDefault;
    std::function<void()> acknowledgeNotice;
};
ViewNode recordingsFolderRowBody(const RecordingsFolderRow::Content& content,
                                 const RecordingsFolderRowActions& actions);

} // namespace velnor

/*
 * Lays out the folder row as a column of view nodes: the path, the three buttons, the hint, then
 * the lines that currently have something to say. The first function works from plain content and
 * supplied actions, so it needs no row; the second takes a row's content and ties the actions to
 * its methods.
 */
#include "Views/RecordingsFolderRowBody.hpp"

namespace velnor {

using Tint = ViewNode::Tint;

ViewNode recordingsFolderRowBody(const RecordingsFolderRow::Content& content,
                                 const RecordingsFolderRowActions& actions) {
    std::vector<ViewNode> lines;

    // Up to two lines, cut in the middle, so both the start of the path and the folder's own name
    // stay visible; the tooltip has it in full.
    ViewNode folder{.kind = ViewNode::Kind::labeledValue,
                    .text = content.path,
                    .label = content.label,
                    .toolTip = content.pathTooltip,
                    .lineLimit = 2,
                    .truncateMiddle = true,
                    .selectable = true};
    lines.push_back(std::move(folder));

    lines.push_back(ViewNode::row({
        ViewNode::button(content.change.title, content.change.enabled, actions.change),
        ViewNode::button(content.reveal.title, content.reveal.enabled, actions.reveal),
        ViewNode::button(content.useDefault.title, content.useDefault.enabled, actions.useDefault),
    }));

    lines.push_back(ViewNode::caption(content.hint, Tint::secondary));
    // An absent optional adds no node at all, so the lines below it move up.
    if (content.blocked)
        lines.push_back(ViewNode::caption(*content.blocked, Tint::orange));
    if (content.fallback)
        lines.push_back(ViewNode::caption(*content.fallback, Tint::orange));
    if (content.progress) {
        // Text and bar form one entry and so come and go together. A missing fraction is passed on
        // as it is.
        lines.push_back(ViewNode::column({ViewNode::caption(content.progress->text, Tint::secondary),
                                          ViewNode::progress(content.progress->fraction)},
                                         4));
    }
    if (content.refusal)
        lines.push_back(ViewNode::caption(*content.refusal, Tint::red));
    if (content.notice) {
        ViewNode acknowledge =
            ViewNode::button(content.notice->acknowledgeTitle, true, actions.acknowledgeNotice);
        // Built apart from the row so that it can be made small before being moved in.
        acknowledge.small = true;
        lines.push_back(ViewNode::row({
            ViewNode::caption(content.notice->text,
                              content.notice->isProblem ? Tint::orange : Tint::secondary),
            ViewNode::spacer(),
            std::move(acknowledge),
        }));
    }
    return ViewNode::column(std::move(lines));
}

ViewNode recordingsFolderRowBody(RecordingsFolderRow& row) {
    // The content is a snapshot: later changes show only when the body is built again. The actions
    // hold the row by reference and reach it at the moment of the click.
    return recordingsFolderRowBody(row.content(),
                                   {
                                       .change = [&row] { row.chooseFolder(); },
                                       .reveal = [&row] { row.revealFolder(); },
                                       .useDefault = [&row] { row.useDefaultFolder(); },
                                       .acknowledgeNotice = [&row] { row.acknowledgeNotice(); },
                                   });
}

} // namespace velnor

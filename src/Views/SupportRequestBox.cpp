/*
 * Holds the text of a support message and sends it in a coroutine on the main queue. Edits go
 * through setText(), which moves the revision so that the button is judged again by canSend().
 * sendTicket() marks the box as sending and starts send(), which reports back to finished() on
 * success and failure alike.
 */
#include "Views/SupportRequestBox.hpp"

#include "Services/Server/ServerClient.hpp"
#include "Support/Async.hpp"
#include "Support/Error.hpp"
#include "Support/Text.hpp"

#include <utility>

namespace velnor {

SupportRequestBox::SupportRequestBox(Executor& mainQueue, ServerClient& client, std::string appVersion)
    : mainQueue_(mainQueue)
    , client_(client)
    , appVersion_(std::move(appVersion)) {}

SupportRequestBox::~SupportRequestBox() = default;

void SupportRequestBox::setText(std::string text) {
    text_ = std::move(text);
    changed();
}

bool SupportRequestBox::canSend() const {
    // Surrounding blanks do not count and length is in graphemes, so "ab " measures 2 and stays
    // disabled, while "abc" passes.
    return !sending_ && text::graphemeCount(text::trimmed(text_)) >= minimumLength;
}

void SupportRequestBox::sendTicket() {
    std::string message = text::trimmed(text_);
    if (message.empty())
        return;
    sending_ = true;
    status_.reset();
    changed();
    spawn(mainQueue_, send(client_, std::move(message), appVersion_, self_.weak()));
}

// Static and given its own copies of the texts, so the coroutine does not touch the box while it
// waits. The box may be destroyed meanwhile; the token is asked after the await, and the result is
// then dropped.
Task<void> SupportRequestBox::send(ServerClient& client, std::string message, std::string appVersion,
                                   Weak box) {
    std::optional<std::string> error;
    try {
        co_await client.sendSupportTicket(std::move(message), std::move(appVersion));
    } catch (...) {
        error = userDescription(std::current_exception(), "неизвестная ошибка");
    }
    if (auto* self = box.get())
        self->finished(std::move(error));
}

void SupportRequestBox::finished(std::optional<std::string> error) {
    if (error) {
        status_ = "Ошибка: " + *error;
    } else {
        text_.clear();
        status_ = std::string(sentText);
    }
    // Cleared on both paths, otherwise a failed message could not be sent again.
    sending_ = false;
    changed();
}

ViewNode SupportRequestBox::body() {
    ViewNode editor{.kind = ViewNode::Kind::editor, .text = text_, .label = "Поддержка"};
    editor.id = std::string(Ids::text);
    editor.minLines = 3;
    editor.maxLines = 6;
    editor.placeholder = "Опишите проблему или вопрос…";
    editor.onEdit = [weak = self_.weak()](const std::string& text) {
        if (auto* self = weak.get())
            self->setText(text);
        return text;
    };
    ViewNode button =
        ViewNode::button(sending_ ? "Отправляем…" : "Написать в поддержку", canSend(), [weak = self_.weak()] {
            if (auto* self = weak.get())
                self->sendTicket();
        });
    button.id = std::string(Ids::send);
    std::vector<ViewNode> row{std::move(button)};
    if (status_) {
        // Failure is recognised by the prefix finished() puts before the error, so the two texts
        // must change together; sentText must not begin with it.
        const bool failed = status_->starts_with("Ошибка");
        row.push_back(ViewNode::caption(*status_, failed ? ViewNode::Tint::red : ViewNode::Tint::secondary)
                          .withId(std::string(Ids::status)));
    }
    ViewNode buttons = ViewNode::row(std::move(row), 8);
    buttons.centred = true;
    return ViewNode{.kind = ViewNode::Kind::section,
                    .label = "Поддержка",
                    .children = {std::move(editor), std::move(buttons),
                                 ViewNode::caption("Обращение получит администратор вашего сервера.",
                                                   ViewNode::Tint::secondary)}};
}

} // namespace velnor

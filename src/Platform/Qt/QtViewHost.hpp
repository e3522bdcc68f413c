#pragma once

#include "Platform/ViewNode.hpp"

#include <functional>
#include <memory>

class QWidget;

namespace velnor {

class Executor;

// Draws a view description as widgets. Each new description updates the widgets already drawn where
// the node is the same (same kind and id, or same kind at the same place for nodes without an id), so
// a field being edited keeps its focus and caret; only what changed shape is built again. Every
// action (a click, an edit, a toggle, a choice) runs at once, as main-executor work. Widgets are
// named after their node's id.
class QtViewHost {
public:
    // `main` must outlive this.
    explicit QtViewHost(Executor& main);
    ~QtViewHost();
    QtViewHost(const QtViewHost&) = delete;
    QtViewHost& operator=(const QtViewHost&) = delete;

    QWidget* widget() const { return widget_.get(); }
    void setContent(const ViewNode& content);
    // Runs after every action a widget ran, for widgets drawn from now on.
    void setAfterAction(std::function<void()> afterAction);

    struct Built;

private:
    Executor& main_;
    std::shared_ptr<const std::function<void()>> afterAction_ =
        std::make_shared<const std::function<void()>>();
    std::unique_ptr<QWidget> widget_;
    std::unique_ptr<Built> root_;
};

} // namespace velnor

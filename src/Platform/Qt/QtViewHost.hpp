#pragma once

#include "Platform/ViewNode.hpp"

#include <memory>

class QWidget;

namespace velnor {

class Executor;

// Draws a view description as widgets and draws it anew whenever it is given a new one. A button's
// action runs at the click, as main-executor work.
class QtViewHost {
public:
    // `main` must outlive this.
    explicit QtViewHost(Executor& main);
    ~QtViewHost();
    QtViewHost(const QtViewHost&) = delete;
    QtViewHost& operator=(const QtViewHost&) = delete;

    QWidget* widget() const { return widget_.get(); }
    void setContent(const ViewNode& content);

private:
    QWidget* build(const ViewNode& node);

    Executor& main_;
    std::unique_ptr<QWidget> widget_;
    QWidget* content_ = nullptr;
};

} // namespace velnor

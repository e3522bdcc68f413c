/*
 * Turns alert, folder and save requests into Qt dialogs that live on the stack for one call. Texts
 * and options are set from the request before the dialog runs and the answer is read from it
 * afterwards, so no state passes from one call to the next. An alert answers with a button's
 * index, or -1 when none of its own buttons was clicked. A file dialog answers with one path, or
 * nothing when it is cancelled.
 */
#include "Platform/Qt/QtDialogs.hpp"

#include "Platform/Qt/QtText.hpp"

#include <QAbstractButton>
#include <QFileDialog>
#include <QMessageBox>
#include <QPushButton>
#include <QString>
#include <algorithm>

namespace velnor {

int QtDialogs::runAlert(const Alert& alert) {
    QMessageBox box;
    box.setWindowTitle(QStringLiteral("Velnor"));
    box.setIcon(alert.style == AlertStyle::warning ? QMessageBox::Warning : QMessageBox::Information);
    box.setText(qtString(alert.message));
    box.setInformativeText(qtString(alert.informativeText));
    std::vector<QAbstractButton*> buttons;
    for (std::size_t i = 0; i < alert.buttons.size(); ++i) {
        // Only the roles' order matters to Qt's layout; the answer is the button's index.
        auto role = i == 0 ? QMessageBox::AcceptRole : QMessageBox::RejectRole;
        buttons.push_back(box.addButton(qtString(alert.buttons[i]), role));
    }
    // With no buttons asked for, Qt's OK stands in and its press answers 0. It also keeps front()
    // below valid.
    if (buttons.empty())
        buttons.push_back(box.addButton(QMessageBox::Ok));
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons.front()));
    // Escape and the close box answer -1 rather than pressing a button.
    box.setEscapeButton(static_cast<QAbstractButton*>(nullptr));
    box.show();
    box.raise();
    box.activateWindow();
    box.exec();
    auto* clicked = box.clickedButton();
    auto found = std::ranges::find(buttons, clicked);
    if (clicked == nullptr || found == buttons.end())
        return -1;
    // The position in the order the buttons were added, not Qt's own result code: pressing the
    // second of three answers 1.
    return static_cast<int>(found - buttons.begin());
}

std::optional<std::filesystem::path> QtDialogs::chooseFolder(const FolderRequest& request) {
    QFileDialog dialog;
    dialog.setWindowTitle(qtString(request.title));
    dialog.setFileMode(QFileDialog::Directory);
    dialog.setOption(QFileDialog::ShowDirsOnly, true);
    // ReadOnly takes away creating folders in the dialog, and renaming and deleting with it.
    dialog.setOption(QFileDialog::ReadOnly, !request.canCreateFolders);
    dialog.setDirectory(QString::fromStdString(request.startFolder.string()));
    if (!request.prompt.empty())
        dialog.setLabelText(QFileDialog::Accept, qtString(request.prompt));
    // The message goes in as hover text over the dialog.
    dialog.setToolTip(qtString(request.message));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

std::optional<std::filesystem::path> QtDialogs::chooseSaveLocation(const SaveRequest& request) {
    QFileDialog dialog;
    dialog.setWindowTitle(qtString(request.title));
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setFileMode(QFileDialog::AnyFile);
    dialog.setOption(QFileDialog::ReadOnly, !request.canCreateFolders);
    // Without a start folder Qt picks the directory itself.
    if (request.startFolder)
        dialog.setDirectory(QString::fromStdString(request.startFolder->string()));
    if (!request.allowedExtensions.empty()) {
        QStringList patterns;
        for (const std::string& extension : request.allowedExtensions)
            patterns << QString::fromStdString("*." + extension);
        // For the extensions txt and md the filter is "*.txt *.md", and a name typed without a
        // suffix, such as notes, becomes notes.txt.
        dialog.setNameFilter(patterns.join(' '));
        dialog.setDefaultSuffix(QString::fromStdString(request.allowedExtensions.front()));
    }
    dialog.selectFile(qtString(request.proposedName));
    if (dialog.exec() != QDialog::Accepted)
        return std::nullopt;
    const QStringList chosen = dialog.selectedFiles();
    if (chosen.isEmpty())
        return std::nullopt;
    return std::filesystem::path(chosen.front().toStdString());
}

} // namespace velnor

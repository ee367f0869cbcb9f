#include "app/file_box.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>

namespace {

QString withoutLineEnds(QString text) {
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text;
}

}  // namespace

FileBox::FileBox(QWidget* parent) : QLineEdit(parent) {
    // A drop is the window's to take: it replaces the whole name, as the
    // Open dialog does, instead of inserting a URL at the drop point.
    setAcceptDrops(false);
}

void FileBox::pasteWithoutLineEnds() {
    if (isReadOnly()) return;
    const QString text = withoutLineEnds(QGuiApplication::clipboard()->text(QClipboard::Clipboard));
    if (!text.isEmpty() || hasSelectedText()) insert(text);
}

void FileBox::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        pasteWithoutLineEnds();
        event->accept();
        return;
    }
    // Alt with a letter is an access key; when its button is disabled it
    // must not type the letter here instead.
    if ((event->modifiers() & Qt::AltModifier) && !event->text().isEmpty() && event->text().at(0).isLetter()) {
        event->ignore();
        return;
    }
    QLineEdit::keyPressEvent(event);
}

void FileBox::contextMenuEvent(QContextMenuEvent* event) {
    QMenu* menu = createStandardContextMenu();
    for (QAction* action : menu->actions()) {
        if (action->objectName() == QLatin1String("edit-paste")) {
            // Replace the standard paste with ours.
            disconnect(action, &QAction::triggered, nullptr, nullptr);
            connect(action, &QAction::triggered, this, &FileBox::pasteWithoutLineEnds);
        }
    }
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(event->globalPos());
}

void FileBox::mouseReleaseEvent(QMouseEvent* event) {
    // The middle button pastes the X11 selection; drop line ends there too.
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (event->button() == Qt::MiddleButton && clipboard->supportsSelection() && !isReadOnly()) {
        const QString text = withoutLineEnds(clipboard->text(QClipboard::Selection));
        deselect();
        setCursorPosition(cursorPositionAt(event->position().toPoint()));
        insert(text);
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

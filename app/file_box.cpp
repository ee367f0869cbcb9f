#include "app/file_box.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMenu>
#include <QMimeData>
#include <QUrl>

namespace {

QString withoutLineEnds(QString text) {
    text.remove(QLatin1Char('\r'));
    text.remove(QLatin1Char('\n'));
    return text;
}

// What a paste puts in the box: the path of one local file's URL, as a
// drop gives it, or else the text without its line ends.
QString pastedName(const QMimeData* mime) {
    if (mime == nullptr) return {};
    if (mime->hasUrls() && mime->urls().size() == 1 && mime->urls().front().isLocalFile()) {
        return mime->urls().front().toLocalFile();
    }
    const QString text = withoutLineEnds(mime->text());
    if (text.startsWith(QLatin1String("file://"))) {
        const QUrl url(text, QUrl::StrictMode);
        if (url.isValid() && url.isLocalFile()) return url.toLocalFile();
    }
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
    const QString text = pastedName(QGuiApplication::clipboard()->mimeData(QClipboard::Clipboard));
    if (!text.isEmpty() || hasSelectedText()) insert(text);
}

void FileBox::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Paste)) {
        pasteWithoutLineEnds();
        event->accept();
        return;
    }
    // Alt with a key is an access key or a shortcut, never typing: when its
    // button is disabled, or there is none, nothing lands here instead.
    // (Ctrl+Alt is AltGr on some systems, which does type.)
    const Qt::KeyboardModifiers mods = event->modifiers();
    if ((mods & Qt::AltModifier) && !(mods & Qt::ControlModifier) && !event->text().isEmpty()) {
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
        const QString text = pastedName(clipboard->mimeData(QClipboard::Selection));
        deselect();
        setCursorPosition(cursorPositionAt(event->position().toPoint()));
        insert(text);
        event->accept();
        return;
    }
    QLineEdit::mouseReleaseEvent(event);
}

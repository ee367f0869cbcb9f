// The file box: a one-line text box that takes a pasted path as the path.
#pragma once

#include <QLineEdit>

class FileBox : public QLineEdit {
public:
    explicit FileBox(QWidget* parent = nullptr);

    // Pastes the clipboard's text without its CR and LF characters: a path
    // copied from a terminal usually ends in a line end. The URL of one
    // local file, as file managers copy it, is pasted as its path.
    void pasteWithoutLineEnds();

protected:
    void keyPressEvent(QKeyEvent* event) override;
    void contextMenuEvent(QContextMenuEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
};

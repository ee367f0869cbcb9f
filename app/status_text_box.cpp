#include "app/status_text_box.h"

#include <QTextBlock>
#include <QTextCursor>

namespace {

QColor toQColor(vorlane::Colour c) { return QColor(c & 0xFF, (c >> 8) & 0xFF, (c >> 16) & 0xFF); }

}  // namespace

StatusTextBox::StatusTextBox(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    // Locked, not greyed: the text can still be selected and copied with the
    // mouse and the keyboard.
    setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setTabChangesFocus(true);
    // Drops belong to the window, which takes a dropped file as the choice.
    setAcceptDrops(false);
    viewport()->setAcceptDrops(false);
    setFocusPolicy(Qt::StrongFocus);
    setTextColour(vorlane::Black);
}

void StatusTextBox::setTextColour(vorlane::Colour colour) {
    QPalette pal = palette();
    pal.setColor(QPalette::All, QPalette::Text, toQColor(colour));
    setPalette(pal);
}

vorlane::Colour StatusTextBox::textColour() const {
    const QColor c = palette().color(QPalette::Active, QPalette::Text);
    return static_cast<vorlane::Colour>(c.red()) | static_cast<vorlane::Colour>(c.green()) << 8 |
           static_cast<vorlane::Colour>(c.blue()) << 16;
}

std::string StatusTextBox::text() const { return text_; }

void StatusTextBox::setText(const std::string& text) {
    text_ = text;
    QString shown = QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    // New text takes the character format of the box's cursor, which a
    // click or a selection may have left on a failure's amber line: the
    // cursor goes back to the plain format first, so every line is drawn
    // in the colour its verdict gives it.
    setTextCursor(QTextCursor(document()));
    setCurrentCharFormat(QTextCharFormat());
    setPlainText(shown);
}

void StatusTextBox::repaintNow() {
    // repaint(), not update(): the first line is on screen before the scan
    // starts, whatever the event loop does meanwhile.
    viewport()->repaint();
}

void StatusTextBox::setLastLineColour(vorlane::Colour colour) {
    QTextCursor cursor(document()->lastBlock());
    cursor.select(QTextCursor::BlockUnderCursor);
    QTextCharFormat format;
    format.setForeground(toQColor(colour));
    cursor.mergeCharFormat(format);
}

vorlane::Colour StatusTextBox::lineColour(int line) const {
    const QTextBlock block = document()->findBlockByNumber(line);
    QTextCursor inside(block);
    inside.movePosition(QTextCursor::EndOfBlock);
    const QBrush own = inside.charFormat().foreground();
    if (own.style() == Qt::NoBrush) return textColour();
    const QColor c = own.color();
    return static_cast<vorlane::Colour>(c.red()) | static_cast<vorlane::Colour>(c.green()) << 8 |
           static_cast<vorlane::Colour>(c.blue()) << 16;
}

vorlane::Colour StatusTextBox::lastLineColour() const { return lineColour(document()->blockCount() - 1); }

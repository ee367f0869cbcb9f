/*
 * Draws group boxes itself and leaves the other complex controls to the base style. One set of
 * rectangles, worked out from the box's font, serves both Qt's queries and the painting, so the
 * gap in the line matches the caption.
 */
#include "app/caption_style.h"

#include <QApplication>
#include <QPainter>
#include <QStyleFactory>
#include <QStyleOptionGroupBox>

namespace {

constexpr int kCaptionLeft = 8;  // where the caption starts on the line
constexpr int kCaptionPadding = 2;

}  // namespace

// Based on the application's own style, so everything but the frame looks
// as the rest of the desktop does.
CaptionOnLineStyle::CaptionOnLineStyle() : QProxyStyle(QStyleFactory::create(QApplication::style()->name())) {}

QRect CaptionOnLineStyle::subControlRect(ComplexControl control, const QStyleOptionComplex* option,
                                         SubControl sub, const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    // The cast gives null for an option of another type, so the box's fields are read only below
    // this line.
    if (control != CC_GroupBox || box == nullptr) return QProxyStyle::subControlRect(control, option, sub, widget);
    const QFontMetrics& fm = box->fontMetrics;
    const int captionHeight = fm.height();
    switch (sub) {
        case SC_GroupBoxLabel:
            return {kCaptionLeft, 0, fm.horizontalAdvance(box->text) + 2 * kCaptionPadding, captionHeight};
        case SC_GroupBoxFrame:
            // The line runs through the middle of the caption: with a font height of 14 the frame
            // starts at y 7 and the contents at 16.
            return box->rect.adjusted(0, captionHeight / 2, 0, 0);
        case SC_GroupBoxContents:
            return box->rect.adjusted(4, captionHeight + 2, -4, -4);
        default:
            return QProxyStyle::subControlRect(control, option, sub, widget);
    }
}

void CaptionOnLineStyle::drawComplexControl(ComplexControl control, const QStyleOptionComplex* option,
                                            QPainter* painter, const QWidget* widget) const {
    const auto* box = qstyleoption_cast<const QStyleOptionGroupBox*>(option);
    if (control != CC_GroupBox || box == nullptr) {
        QProxyStyle::drawComplexControl(control, option, painter, widget);
        return;
    }
    const QRect caption = subControlRect(control, option, SC_GroupBoxLabel, widget);
    const QRect frame = subControlRect(control, option, SC_GroupBoxFrame, widget);

    // An etched line around the contents, broken where the caption stands.
    painter->save();
    // Without this clip the lines would run through the text; restore() lifts it before the
    // caption is drawn.
    painter->setClipRegion(QRegion(box->rect).subtracted(caption));
    const QPalette& pal = box->palette;
    painter->setPen(pal.color(QPalette::Mid));
    // A one-pixel pen makes drawRect cover one pixel more than the width: in a frame 305 wide,
    // this line spans columns 0 to 303 and the light one 1 to 304.
    painter->drawRect(frame.adjusted(0, 0, -2, -2));
    painter->setPen(pal.color(QPalette::Light));
    painter->drawRect(frame.adjusted(1, 1, -1, -1));
    painter->restore();

    painter->save();
    painter->setPen(QColor(0, 0, 255));
    // NoRole makes the text take the painter's pen, hence the blue set above.
    proxy()->drawItemText(painter, caption, Qt::AlignCenter | Qt::TextShowMnemonic, pal,
                          box->state & State_Enabled, box->text, QPalette::NoRole);
    painter->restore();
}

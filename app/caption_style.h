// Frames drawn as their captions are designed: the caption in blue, sitting
// on the frame's top line, whatever the desktop style puts there.
#pragma once

#include <QProxyStyle>

class CaptionOnLineStyle : public QProxyStyle {
public:
    CaptionOnLineStyle();

    QRect subControlRect(ComplexControl control, const QStyleOptionComplex* option, SubControl sub,
                         const QWidget* widget) const override;
    void drawComplexControl(ComplexControl control, const QStyleOptionComplex* option, QPainter* painter,
                            const QWidget* widget) const override;
};

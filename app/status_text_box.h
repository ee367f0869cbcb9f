// The status box: a read-only, non-wrapping text box that the Scan command
// writes through the StatusBox operations.
#pragma once

#include <QPlainTextEdit>
#include <string>

#include "scan/status_log.h"

class StatusTextBox : public QPlainTextEdit, public vorlane::StatusBox {
public:
    explicit StatusTextBox(QWidget* parent = nullptr);

    void setTextColour(vorlane::Colour colour) override;
    std::string text() const override;
    void setText(const std::string& text) override;
    void repaintNow() override;
    void setLastLineColour(vorlane::Colour colour) override;

    vorlane::Colour textColour() const;
    // The colour a line (from 0) is drawn in: its own, or the box's.
    vorlane::Colour lineColour(int line) const;
    vorlane::Colour lastLineColour() const;

private:
    // The text exactly as set, CR LF line ends included; the widget itself
    // keeps lines as paragraphs and would give back other line ends.
    std::string text_;
};

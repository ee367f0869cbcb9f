#include "app/form1.h"

#include <QApplication>
#include <QFile>
#include <QFileDialog>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPixmap>
#include <QPushButton>

#include "app/status_text_box.h"

namespace {

// Frame captions are drawn in blue; the window-text role is what a group box
// title uses, and its children are set back to the usual colour.
void setCaptionBlue(QGroupBox* frame) {
    QPalette pal = frame->palette();
    pal.setColor(QPalette::WindowText, QColor(0, 0, 255));
    frame->setPalette(pal);
}

void keepDefaultTextColour(QWidget* child) {
    QPalette pal = child->palette();
    pal.setColor(QPalette::WindowText, QApplication::palette(child).color(QPalette::WindowText));
    child->setPalette(pal);
}

template <typename W>
W* place(W* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

}  // namespace

QString chooseFileWithDialog(QWidget* parent) { return QFileDialog::getOpenFileName(parent); }

CommonDialog::CommonDialog(FileChooser chooser, QWidget* dialogParent, QObject* owner)
    : QObject(owner), chooser_(std::move(chooser)), dialogParent_(dialogParent) {}

void CommonDialog::ShowOpen() {
    // A cancel gives an empty path, so the browse handler changes nothing,
    // even after an earlier choice.
    fileName_ = chooser_(dialogParent_);
}

Form1::Form1(FileChooser chooser, vorlane::Clock clock, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Vorlane 1.0 - By: Quennet"));
    // DejaVu Sans at 11 pixels: the size of the classic 8-point dialog font
    // at 96 dpi, so one line fits the 17- and 19-pixel-high controls.
    QFont uiFont(QStringLiteral("DejaVu Sans"));
    uiFont.setPixelSize(11);
    setFont(uiFont);
    // Controls are placed at fixed pixel positions with no layout, so
    // resizing the window moves and stretches nothing.
    resize(338, 358);

    createBanner();
    createScanFrame();
    createStatusFrame(std::move(chooser));

    setTabOrder(Command2, Text2);
    Text1->setFocus();

    Form1_Load();
}

void Form1::createBanner() {
    auto* image1 = place(new QLabel(this), "Image1", 8, 16, 323, 73);
    image1->setFrameStyle(QFrame::WinPanel | QFrame::Sunken);  // two pixels on each side
    image1->setPixmap(QPixmap(QStringLiteral(":/vorlane/banner.jpg")));
    image1->setAlignment(Qt::AlignCenter);
    image1->setScaledContents(false);
}

void Form1::createScanFrame() {
    auto* frame1 = place(new QGroupBox(QStringLiteral("Scan"), this), "Frame1", 16, 96, 305, 89);
    setCaptionBlue(frame1);

    auto* label1 = place(new QLabel(QStringLiteral("File:"), frame1), "Label1", 8, 24, 25, 17);
    keepDefaultTextColour(label1);

    Text1 = place(new QLineEdit(frame1), "Text1", 32, 24, 209, 19);
    auto* command1 = place(new QPushButton(QStringLiteral("..."), frame1), "Command1", 256, 24, 41, 17);
    Command2 = place(new QPushButton(QStringLiteral("&Scan File"), frame1), "Command2", 80, 56, 137, 25);
    // Neither button answers Enter or Esc.
    for (QPushButton* button : {command1, Command2}) {
        button->setAutoDefault(false);
        button->setDefault(false);
    }
    setTabOrder(Text1, command1);
    setTabOrder(command1, Command2);

    connect(Text1, &QLineEdit::textChanged, this, &Form1::Text1_Change);
    connect(command1, &QPushButton::clicked, this, &Form1::Command1_Click);
    connect(Command2, &QPushButton::clicked, this, &Form1::Command2_Click);
}

void Form1::createStatusFrame(FileChooser chooser) {
    auto* frame2 = place(new QGroupBox(QStringLiteral("Status"), this), "Frame2", 16, 192, 305, 153);
    setCaptionBlue(frame2);
    Text2 = place(new StatusTextBox(frame2), "Text2", 8, 16, 289, 129);
    CommonDialog1 = new CommonDialog(std::move(chooser), this, frame2);
    CommonDialog1->setObjectName(QStringLiteral("CommonDialog1"));
}

void Form1::Form1_Load() { Command2->setEnabled(false); }

void Form1::Command1_Click() {
    CommonDialog1->ShowOpen();
    if (CommonDialog1->FileName().isEmpty()) return;
    Text1->setText(CommonDialog1->FileName());  // runs Text1_Change at once
    if (!Text1->text().isEmpty()) Command2->setEnabled(true);
}

void Form1::Text1_Change() {
    if (!Text1->text().isEmpty()) Command2->setEnabled(true);
    if (Text1->text().isEmpty()) Command2->setEnabled(false);
}

void Form1::Command2_Click() {
    // The name in the file box is the one the user sees, so it is the one
    // scanned, whether typed or copied there from the Open dialog.
    const QByteArray name = QFile::encodeName(Text1->text());
    vorlane::ScanCommand(*Text2, std::string(name.constData(), static_cast<std::size_t>(name.size())), clock_);
}

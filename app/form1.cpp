#include "app/form1.h"

#include <QApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDropEvent>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFontDatabase>
#include <QGroupBox>
#include <QLabel>
#include <QMimeData>
#include <QPixmap>
#include <QPushButton>
#include <QUrl>

#include "app/caption_style.h"
#include "app/file_box.h"
#include "app/status_text_box.h"
#include "unpack/deep_scan.h"

namespace {

template <typename W>
W* place(W* widget, const char* name, int left, int top, int width, int height) {
    widget->setObjectName(QString::fromLatin1(name));
    widget->setGeometry(left, top, width, height);
    return widget;
}

// One style for both frames, living as long as the application.
QStyle* captionStyle() {
    static QStyle* const style = [] {
        auto* s = new CaptionOnLineStyle;
        s->setParent(qApp);
        return s;
    }();
    return style;
}

// Liberation Sans (metrics of Arial) at 11 pixels keeps one line in the 17-
// and 19-pixel controls and every verdict line inside the status box.
QFont interfaceFont() {
    QFont font(QStringLiteral("Liberation Sans"));
    font.setPixelSize(11);
    return font;
}

// A light window palette: the stored colours are drawn on it whatever the
// desktop's theme. Qt works out the shades from the face colour.
QPalette lightPalette() {
    const QColor face(0xef, 0xef, 0xef);
    QPalette pal(face, face);
    pal.setColor(QPalette::Base, Qt::white);
    pal.setColor(QPalette::AlternateBase, QColor(0xf7, 0xf7, 0xf7));
    for (QPalette::ColorRole role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        pal.setColor(QPalette::Active, role, Qt::black);
        pal.setColor(QPalette::Inactive, role, Qt::black);
        pal.setColor(QPalette::Disabled, role, QColor(0x80, 0x80, 0x80));
    }
    pal.setColor(QPalette::Disabled, QPalette::Base, face);
    pal.setColor(QPalette::Highlight, QColor(0x30, 0x8c, 0xc6));
    pal.setColor(QPalette::HighlightedText, Qt::white);
    pal.setColor(QPalette::PlaceholderText, QColor(0x80, 0x80, 0x80));
    pal.setColor(QPalette::ToolTipBase, QColor(0xff, 0xff, 0xdc));
    pal.setColor(QPalette::ToolTipText, Qt::black);
    return pal;
}

// The folder of the file the box names, when that folder exists.
QString folderOf(const QString& path) {
    if (path.isEmpty()) return {};
    const QFileInfo info(path);
    return info.absoluteDir().exists() ? info.absolutePath() : QString();
}

}  // namespace

vorlane::ScanResult scanFileAndArchives(const std::string& fileName) {
    // The window takes no options: the default limits hold.
    return vorlane::unpack::scanFile(fileName, vorlane::unpack::DeepOptions{});
}

QString chooseFileWithDialog(QWidget* parent, const QString& folder) {
    return QFileDialog::getOpenFileName(parent, QString(), folder);
}

QString singleLocalFile(const QMimeData* mime) {
    if (mime == nullptr || !mime->hasUrls()) return {};
    const QList<QUrl> urls = mime->urls();
    if (urls.size() != 1 || !urls.front().isLocalFile()) return {};
    return urls.front().toLocalFile();
}

CommonDialog::CommonDialog(FileChooser chooser, QWidget* dialogParent, QObject* owner)
    : QObject(owner), chooser_(std::move(chooser)), dialogParent_(dialogParent) {}

void CommonDialog::ShowOpen() {
    // A cancel gives an empty path, so the browse handler changes nothing,
    // even after an earlier choice.
    fileName_ = chooser_(dialogParent_, initDir_);
}

Form1::Form1(FileChooser chooser, vorlane::Clock clock, vorlane::Scanner scanner, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)), scanner_(std::move(scanner)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Vorlane 1.0 - By: Quennet"));
    // The stored colours (black and red text, blue captions) were chosen for
    // a light window; keep that palette on a dark desktop too, so they stay
    // readable.
    setPalette(lightPalette());
    setFont(interfaceFont());
    // Controls are placed at fixed pixel positions with no layout, so
    // resizing the window moves and stretches nothing.
    resize(338, 358);
    setAcceptDrops(true);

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
    // The same artwork at twice the pixels where the screen scales by 2.
    QPixmap banner;
    if (devicePixelRatioF() > 1.5 && banner.load(QStringLiteral(":/vorlane/banner@2x.jpg"))) {
        banner.setDevicePixelRatio(2);
    } else {
        banner.load(QStringLiteral(":/vorlane/banner.jpg"));
    }
    image1->setPixmap(banner);
    image1->setAlignment(Qt::AlignCenter);
    image1->setScaledContents(false);
    image1->setAccessibleName(QStringLiteral("Vorlane"));
}

void Form1::createScanFrame() {
    auto* frame1 = place(new QGroupBox(QStringLiteral("Scan"), this), "Frame1", 16, 96, 305, 89);
    frame1->setStyle(captionStyle());

    auto* label1 = place(new QLabel(QStringLiteral("File:"), frame1), "Label1", 8, 24, 25, 17);
    Text1 = place(new FileBox(frame1), "Text1", 32, 24, 209, 19);
    label1->setBuddy(Text1);  // so the file box is announced as "File:"

    auto* command1 = place(new QPushButton(QStringLiteral("..."), frame1), "Command1", 256, 24, 41, 17);
    command1->setAccessibleName(QStringLiteral("Browse…"));
    command1->setToolTip(QStringLiteral("Browse…"));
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
    frame2->setStyle(captionStyle());
    Text2 = place(new StatusTextBox(frame2), "Text2", 8, 16, 289, 129);
    Text2->setAccessibleName(QStringLiteral("Status"));
    CommonDialog1 = new CommonDialog(std::move(chooser), this, frame2);
    CommonDialog1->setObjectName(QStringLiteral("CommonDialog1"));
}

void Form1::Form1_Load() { Command2->setEnabled(false); }

void Form1::Command1_Click() {
    CommonDialog1->setInitDir(folderOf(Text1->text()));
    CommonDialog1->ShowOpen();
    if (CommonDialog1->FileName().isEmpty()) return;
    chooseFile(CommonDialog1->FileName());
}

void Form1::chooseFile(const QString& path) {
    Text1->setText(path);  // runs Text1_Change at once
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
    vorlane::ScanCommand(*Text2, std::string(name.constData(), static_cast<std::size_t>(name.size())), clock_, scanner_);
}

// One local file dropped anywhere on the window is taken as the Open dialog's
// choice would be; anything else is refused.
void Form1::dragEnterEvent(QDragEnterEvent* event) {
    if (singleLocalFile(event->mimeData()).isEmpty()) event->ignore();
    else event->acceptProposedAction();
}

void Form1::dragMoveEvent(QDragMoveEvent* event) {
    if (singleLocalFile(event->mimeData()).isEmpty()) event->ignore();
    else event->acceptProposedAction();
}

void Form1::dropEvent(QDropEvent* event) {
    const QString path = singleLocalFile(event->mimeData());
    if (path.isEmpty()) {
        event->ignore();
        return;
    }
    event->acceptProposedAction();
    chooseFile(path);
}

#include "app/form1.h"

#include <chrono>
#include <cstdlib>

#include <QAccessible>
#include <QAccessibleWidget>
#include <QApplication>
#include <QScrollBar>
#include <QTextDocument>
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
#include <QTimer>
#include <QUrl>
#include <QWindow>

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

// The window as a screen reader's frame, named by its title; a plain
// widget would be a nameless "filler".
QAccessibleInterface* accessibleForm(const QString&, QObject* object) {
    auto* form = dynamic_cast<Form1*>(object);
    return form != nullptr ? new QAccessibleWidget(form, QAccessible::Window) : nullptr;
}

}  // namespace

QPixmap bannerPixmap(qreal devicePixelRatio) {
    QPixmap banner;
    if (devicePixelRatio <= 1.0 || !banner.load(QStringLiteral(":/vorlane/banner@2x.jpg"))) {
        banner.load(QStringLiteral(":/vorlane/banner.jpg"));
        return banner;
    }
    // The twice-as-large drawing, brought to the screen's scale when that
    // is not 2; its size on screen stays 319 x 69.
    if (devicePixelRatio != 2.0) {
        banner = banner.scaled(qRound(319 * devicePixelRatio), qRound(69 * devicePixelRatio), Qt::IgnoreAspectRatio,
                               Qt::SmoothTransformation);
    }
    banner.setDevicePixelRatio(devicePixelRatio);
    return banner;
}

vorlane::ScanResult scanFileAndArchives(const std::string& fileName, const std::atomic<bool>& cancel) {
    // The window takes no options: the default limits hold, and its scans,
    // one at a time, share a budget of their own.
    static vorlane::unpack::MemoryBudget budget(vorlane::unpack::kDefaultMemoryBudget);
    vorlane::unpack::DeepOptions options;
    options.budget = &budget;
    options.scan.cancel = &cancel;
    return vorlane::unpack::deepScanFile(fileName, options);
}

namespace {

bool isUserInput(QEvent::Type type) {
    switch (type) {
        case QEvent::KeyPress:
        case QEvent::KeyRelease:
        case QEvent::ShortcutOverride:
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonRelease:
        case QEvent::MouseButtonDblClick:
        case QEvent::Wheel:
        case QEvent::TouchBegin:
        case QEvent::TouchUpdate:
        case QEvent::TouchEnd:
        case QEvent::InputMethod:
        case QEvent::ContextMenu:
            return true;
        default:
            return false;
    }
}

bool isDrag(QEvent::Type type) {
    return type == QEvent::DragEnter || type == QEvent::DragMove || type == QEvent::Drop;
}

}  // namespace

void InputHold::start() { qApp->installEventFilter(this); }

void InputHold::release() {
    qApp->removeEventFilter(this);
    // Posted, not sent: they then come in their order, after the verdict
    // has been painted.
    for (auto& [receiver, event] : held_) {
        if (receiver) QCoreApplication::postEvent(receiver, event.release());
    }
    held_.clear();
}

bool InputHold::eventFilter(QObject* receiver, QEvent* event) {
    const QEvent::Type type = event->type();
    if (!isUserInput(type) && !isDrag(type)) return false;
    // Only what goes to this window, as a widget or as a window.
    QWidget* widget = qobject_cast<QWidget*>(receiver);
    QWindow* window = qobject_cast<QWindow*>(receiver);
    const bool ours = (widget != nullptr && widget->window() == window_) ||
                      (window != nullptr && window == window_->windowHandle());
    if (!ours) return false;
    if (isDrag(type)) {
        // A drop cannot wait for later: it is refused while a scan runs.
        event->ignore();
        return true;
    }
    // Mouse moves are not held: only what the user did, not where the
    // pointer went on the way.
    held_.emplace_back(receiver, std::unique_ptr<QEvent>(event->clone()));
    return true;
}

QString chooseFileWithDialog(QWidget* parent, const QString& start) {
    return QFileDialog::getOpenFileName(parent, QStringLiteral("Open"), start);
}

QString dialogStart(const QString& fileBox) {
    if (fileBox.isEmpty()) return {};
    const QFileInfo info(fileBox);
    if (info.isFile() || info.isDir()) return info.absoluteFilePath();
    return info.absoluteDir().exists() ? info.absolutePath() : QString();
}

QFont fontThatFits(QFont font, const QStringList& lines, int room) {
    auto widest = [&](const QFont& f) {
        const QFontMetrics metrics(f);
        int most = 0;
        for (const QString& line : lines) most = std::max(most, metrics.horizontalAdvance(line));
        return most;
    };
    while (font.pixelSize() > 6 && widest(font) > room) font.setPixelSize(font.pixelSize() - 1);
    return font;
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
    fileName_ = chooser_(dialogParent_, start_);
}

Form1::Form1(FileChooser chooser, vorlane::Clock clock, WindowScanner scanner, QWidget* parent)
    : QWidget(parent), clock_(std::move(clock)), scanner_(std::move(scanner)), hold_(new InputHold(this)) {
    setObjectName(QStringLiteral("Form1"));
    setWindowTitle(QStringLiteral("Vorlane 1.0 - By: Quennet"));
    // The stored colours (black and red text, blue captions) were chosen for
    // a light window; keep that palette on a dark desktop too, so they stay
    // readable.
    setPalette(lightPalette());
    setFont(interfaceFont());
    // Controls are placed at fixed pixel positions with no layout, so
    // resizing the window moves and stretches nothing; below the design
    // size controls would be cut off, Scan File among them.
    resize(338, 358);
    setMinimumSize(338, 358);
    static const bool accessibleFactory = [] {
        QAccessible::installFactory(accessibleForm);
        return true;
    }();
    (void)accessibleFactory;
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
    image1->setPixmap(bannerPixmap(devicePixelRatioF()));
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
    // Where the design font is missing, a wider one would cut the verdict
    // off: the largest size at which every verdict line fits.
    QStringList verdicts;
    for (const std::string& message : vorlane::allVerdictMessages()) {
        verdicts << QString::fromStdString(vorlane::statusLine({23, 59, 59}, message));
    }
    const int room = Text2->width() - 2 * Text2->frameWidth() - Text2->verticalScrollBar()->sizeHint().width() -
                     2 * static_cast<int>(Text2->document()->documentMargin());
    Text2->setFont(fontThatFits(font(), verdicts, room));
    CommonDialog1 = new CommonDialog(std::move(chooser), this, frame2);
    CommonDialog1->setObjectName(QStringLiteral("CommonDialog1"));
}

Form1::~Form1() { abandonScan(); }

void Form1::Form1_Load() { Command2->setEnabled(false); }

void Form1::Command1_Click() {
    if (scanning_) {
        deferred_.push_back(&Form1::Command1_Click);
        return;
    }
    CommonDialog1->setStart(dialogStart(Text1->text()));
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
    // No second scan starts during one.
    if (scanning_) {
        deferred_.push_back(&Form1::Command2_Click);
        return;
    }
    // The name in the file box is the one the user sees, so it is the one
    // scanned, whether typed or copied there from the Open dialog.
    const QByteArray encoded = QFile::encodeName(Text1->text());
    const std::string name(encoded.constData(), static_cast<std::size_t>(encoded.size()));
    vorlane::BeginScanCommand(*Text2, name, clock_);

    // The scan runs on a thread of its own, so the window keeps painting
    // and answering; the user's input waits for the verdict, as it would
    // if the window's own thread ran the scan.
    scanning_ = true;
    const std::uint64_t scan = ++currentScan_;
    cancel_.store(false);
    hold_->start();
    QApplication::setOverrideCursor(Qt::BusyCursor);
    try {
        workerDone_ = false;
        worker_ = std::thread([this, name, scan] {
            const vorlane::ScanResult result = vorlane::RunScanner(
                [this](const std::string& file) { return scanner_(file, cancel_); }, name);
            QMetaObject::invokeMethod(this, [this, result, scan] { scanFinished(result, scan); }, Qt::QueuedConnection);
            const std::lock_guard lock(workerMutex_);
            workerDone_ = true;
            workerEnded_.notify_all();
        });
    } catch (const std::exception&) {
        // No thread to be had: the scan runs here, as it always could.
        scanFinished(vorlane::RunScanner([this](const std::string& file) { return scanner_(file, cancel_); }, name), scan);
    }
}

void Form1::scanFinished(const vorlane::ScanResult& result, std::uint64_t scan) {
    // A scan abandoned on closing still posts its verdict: it belongs to no
    // scan the window shows, and its thread was joined already.
    if (!scanning_ || scan != currentScan_) return;
    if (worker_.joinable()) worker_.join();
    vorlane::FinishScanCommand(*Text2, result, clock_);
    scanning_ = false;
    QApplication::restoreOverrideCursor();
    hold_->release();
    const auto deferred = std::move(deferred_);
    deferred_.clear();
    for (auto handler : deferred) QTimer::singleShot(0, this, handler);
}

void Form1::abandonScan() {
    if (!worker_.joinable()) return;
    cancel_.store(true);
    // Every loop of the scan looks at the cancel; should one not come back
    // within a second, the program ends without it.
    bool ended = false;
    {
        std::unique_lock lock(workerMutex_);
        ended = workerEnded_.wait_for(lock, std::chrono::seconds(1), [this] { return workerDone_; });
    }
    if (!ended) {
        if (onStuck_) onStuck_();
        else std::_Exit(0);
    }
    worker_.join();
    ++currentScan_;  // its verdict, still queued, is not this window's any more
    if (scanning_) {
        scanning_ = false;
        QApplication::restoreOverrideCursor();
        hold_->release();
    }
}

// Closing ends the program at once, a running scan included: it is
// abandoned, its file closed and its thread joined.
void Form1::closeEvent(QCloseEvent* event) {
    abandonScan();
    QWidget::closeEvent(event);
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

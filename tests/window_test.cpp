// The main window driven as a user would: layout, focus, keys, the Scan
// button's state, the status box, and scans through the real scanner.
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QTextBlock>
#include <QTextCursor>
#include <QMimeData>
#include <QStyleOptionGroupBox>
#include <QUrl>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QElapsedTimer>
#include <QTest>
#include <QThread>
#include <QDir>
#include <QHash>
#include <cmath>
#include <memory>

#include <archive.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>
#include <archive_entry.h>

#include "app/application.h"
#include "app/options.h"
#include "app/form1.h"
#include "unpack/core/source.h"
#include "unpack/sandbox/worker.h"
#include "app/status_text_box.h"

namespace {

// Relative luminance and contrast ratio as the WCAG define them.
double luminance(QColor c) {
    // Takes a channel as redF() and its kin give it, from 0 to 1. The low branch is linear and the
    // rest a power curve, both fixed at the ends: 0 gives 0 and 1 gives 1.
    auto channel = [](double v) { return v <= 0.03928 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4); };
    // The three weights add up to 1, so white has luminance 1 and black 0, the ends contrast()
    // counts on.
    return 0.2126 * channel(c.redF()) + 0.7152 * channel(c.greenF()) + 0.0722 * channel(c.blueF());
}
// The lighter colour always goes on top, so the order of the arguments does not matter. Black and
// white give 1.05 / 0.05 = 21, and two equal colours give 1, the lowest result possible. The added
// 0.05 also keeps the divisor above zero when one colour is black.
double contrast(QColor a, QColor b) {
    const double la = luminance(a), lb = luminance(b);
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

// The most common colour in an area (its background), and the colour that
// stands out from it most (its text).
std::pair<QColor, QColor> backgroundAndInk(const QImage& image, QRect area) {
    // Colours are counted by exact value. Blended text edges scatter over many values with small
    // counts, while the flat background piles up on one, which is why the largest count can be
    // taken as the background.
    QHash<QRgb, int> counts;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) ++counts[image.pixel(x, y)];
    QRgb background = 0;
    int most = -1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it)
        if (it.value() > most) most = it.value(), background = it.key();
    QColor ink = QColor(background);
    // Starting at 1, the contrast of a colour with itself, makes an area of one flat colour return
    // its background as ink too. A caller that asks for 3 or 4.5 then fails when no text was
    // drawn, instead of measuring noise.
    double best = 1;
    for (auto it = counts.cbegin(); it != counts.cend(); ++it) {
        const double c = contrast(QColor(it.key()), QColor(background));
        if (c > best) best = c, ink = QColor(it.key());
    }
    return {QColor(background), ink};
}

// Whether any pixel is close to `colour`: text edges are blended.
bool hasPixel(const QImage& image, QRect area, QColor colour) {
    // QRect's bottom() and right() are the last row and column inside the rectangle, so the loops
    // run with <= and still stay within the image when the area does.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c(image.pixel(x, y));
            // The three channel differences are added and must stay under 90. For blue (0, 0, 255)
            // a blended (0, 0, 180) differs by 75 and counts, black differs by 255 and white by
            // 510, so neither ordinary text nor the paper can be taken for the colour looked for.
            if (std::abs(c.red() - colour.red()) + std::abs(c.green() - colour.green()) +
                    std::abs(c.blue() - colour.blue()) < 90) {
                return true;
            }
        }
    }
    return false;
}

// The palette a dark desktop would hand to the program. The constructor works out the roles from a
// button and a window colour; the roles set afterwards fix the dark base and the near-white texts,
// so that a widget that followed the desktop would show it clearly in a grabbed image.
QPalette darkPalette() {
    QPalette dark(QColor(0x35, 0x35, 0x35), QColor(0x24, 0x24, 0x24));
    dark.setColor(QPalette::Base, QColor(0x1e, 0x1e, 0x1e));
    dark.setColor(QPalette::Text, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::WindowText, QColor(0xee, 0xee, 0xee));
    dark.setColor(QPalette::ButtonText, QColor(0xee, 0xee, 0xee));
    return dark;
}

}  // namespace

// Qt Test calls the private slots one by one, and once per row where a slot has a _data partner.
// init() gives each run a new Form1 with a fake Open dialog and a clock that stands still, which
// lets tests compare whole status texts, and cleanup() destroys it. Tests that need another scan
// function, callback or palette put their own form into form_.
class Form1Test : public QObject {
    Q_OBJECT

private:
    // What the fake Open dialog answers; empty means cancel.
    QString dialogAnswer_;
    // Counts how often the fake dialog was opened, so a test can tell a cancelled dialog from one
    // that never appeared; both leave the file box as it was.
    int dialogShown_ = 0;
    QString dialogFolder_;  // where the last Open dialog started
    std::unique_ptr<Form1> form_;
    // One folder for the whole run, not one per test: files stay until the object is destroyed,
    // and a later test that writes the same name overwrites the earlier file. The tests of a
    // missing file rely on nobody ever writing "gone.bin" here.
    QTemporaryDir dir_;

    // Finds a control by object name and type together, so a control of the right name but another
    // class also counts as missing. It aborts the whole run rather than return null, which lets
    // callers use the result unchecked. The form owns the widget, so the pointer must not be kept
    // once form_ is replaced or reset.
    template <typename W = QWidget>
    W* widget(const char* name) {
        W* w = form_->findChild<W*>(QString::fromLatin1(name));
        if (w == nullptr) qFatal("no widget %s", name);
        return w;
    }
    QLineEdit* text1() { return widget<QLineEdit>("Text1"); }
    QPushButton* command1() { return widget<QPushButton>("Command1"); }
    QPushButton* command2() { return widget<QPushButton>("Command2"); }
    StatusTextBox* text2() { return widget<StatusTextBox>("Text2"); }

    // Creates or truncates the file and returns its full path. The QFile is closed, and its buffer
    // flushed, when the function returns, so the scanner sees the complete contents as soon as the
    // caller has the path.
    QString writeFile(const QString& name, const QByteArray& bytes) {
        QFile f(dir_.filePath(name));
        if (!f.open(QIODevice::WriteOnly) || f.write(bytes) != bytes.size()) qFatal("cannot write fixture");
        return f.fileName();
    }

    // Keys and focus reach the controls only in an active window, so this waits for activation.
    // The QVERIFY here returns from this helper alone: on failure the test is marked failed, but
    // its remaining lines still run.
    void showForm() {
        form_->show();
        QVERIFY(QTest::qWaitForWindowActive(form_.get()));
    }

    // text() returns the status with CR LF line ends, unlike toPlainText(), which has plain LF.
    // Expected strings compared with this must therefore hold \r\n.
    QString statusText() { return QString::fromStdString(text2()->text()); }

    // Presses Scan File and waits for the verdict: the scan runs off the
    // window's thread.
    void scan() {
        // The form is already scanning when the click returns, as longScanKeepsTheWindowAnswering
        // checks, so the wait below cannot end before the scan has begun. With an empty file box
        // the button is disabled: the click does nothing and the wait ends at once.
        QTest::mouseClick(command2(), Qt::LeftButton);
        QTRY_VERIFY_WITH_TIMEOUT(!form_->scanning(), 10000);
    }

    // A zip of one deflated member, encrypted when a passphrase is given.
    QString writeZip(const QString& name, const QByteArray& contents, const char* passphrase = nullptr) {
        const QString path = dir_.filePath(name);
        archive* a = archive_write_new();
        bool ok = archive_write_set_format_zip(a) == ARCHIVE_OK &&
                  archive_write_set_options(a, "zip:compression=deflate") == ARCHIVE_OK;
        // Encryption and passphrase are writer options and have to be set before the file is
        // opened. Each step runs only while ok still holds, so the message printed below belongs
        // to the first call that failed.
        if (passphrase != nullptr) {
            ok = ok && archive_write_set_options(a, "zip:encryption=zipcrypt") == ARCHIVE_OK &&
                 archive_write_set_passphrase(a, passphrase) == ARCHIVE_OK;
        }
        if (!ok) qFatal("cannot set up the zip writer: %s", archive_error_string(a));
        if (archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK) qFatal("cannot write zip");
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "GAME/BOOT.BIN");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        // The size is declared before any data, because the entry's header is written first.
        archive_entry_set_size(e, contents.size());
        archive_write_header(a, e);
        archive_write_data(a, contents.constData(), static_cast<size_t>(contents.size()));
        archive_entry_free(e);
        // Freeing the writer also closes it, and that is when the zip's central directory is
        // written. The path must not be handed out before this, or the scanner would find a zip
        // without its end.
        archive_write_free(a);
        return path;
    }

private slots:
    // Runs before each test and again before each data row. The form is built but not shown, which
    // windowStartsAsDesigned relies on; tests that need focus or keys call showForm() themselves.
    void init() {
        dialogAnswer_.clear();
        dialogShown_ = 0;
        // The dialog function reads dialogAnswer_ at the moment it is called, so a test can set
        // the answer after the form exists. The clock always says 9:04:00, which is where the
        // "[09:04:00]" in the expected texts comes from.
        form_ = std::make_unique<Form1>(
            [this](QWidget*, const QString& folder) {
                dialogFolder_ = folder;
                ++dialogShown_;
                return dialogAnswer_;
            },
            [] { return vorlane::TimeOfDay{9, 4, 0}; });
    }
    // Runs after a failed test as well, so a form that a test left open does not take the focus
    // from the next one.
    void cleanup() { form_.reset(); }

    // Geometry is relative to the container, not the window: Command2 at (80, 56) in Frame1 at
    // (16, 96) sits at (96, 152) in the window. The caption column stays empty for controls that
    // carry no text.
    void controlsArePlacedAsDesigned_data() {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("container");
        QTest::addColumn<QRect>("geometry");
        QTest::addColumn<QString>("caption");
        QTest::newRow("banner") << "Image1" << "Form1" << QRect(8, 16, 323, 73) << "";
        QTest::newRow("scan frame") << "Frame1" << "Form1" << QRect(16, 96, 305, 89) << "Scan";
        QTest::newRow("file label") << "Label1" << "Frame1" << QRect(8, 24, 25, 17) << "File:";
        QTest::newRow("file box") << "Text1" << "Frame1" << QRect(32, 24, 209, 19) << "";
        QTest::newRow("browse button") << "Command1" << "Frame1" << QRect(256, 24, 41, 17) << "...";
        QTest::newRow("scan button") << "Command2" << "Frame1" << QRect(80, 56, 137, 25) << "&Scan File";
        QTest::newRow("status frame") << "Frame2" << "Form1" << QRect(16, 192, 305, 153) << "Status";
        QTest::newRow("status box") << "Text2" << "Frame2" << QRect(8, 16, 289, 129) << "";
    }
    void controlsArePlacedAsDesigned() {
        QFETCH(QString, name);
        QFETCH(QString, container);
        QFETCH(QRect, geometry);
        QFETCH(QString, caption);
        QWidget* w = widget(name.toLatin1().constData());
        QCOMPARE(w->parentWidget()->objectName(), container);
        QCOMPARE(w->geometry(), geometry);
        // Command2 is the exception because the file box is empty in a new form, and an empty box
        // keeps the scan button disabled.
        QVERIFY(w->isEnabled() || name == "Command2");
        // Stays empty for classes other than these three, so a row for a line edit or the status
        // box must expect "". The banner is a QLabel too, but one with a pixmap, whose text() is
        // empty.
        QString shown;
        if (auto* b = qobject_cast<QPushButton*>(w)) shown = b->text();
        if (auto* g = qobject_cast<QGroupBox*>(w)) shown = g->title();
        if (auto* l = qobject_cast<QLabel*>(w)) shown = l->text();
        QCOMPARE(shown, caption);
    }

    void windowStartsAsDesigned() {
        QCOMPARE(form_->windowTitle(), QString("Vorlane 1.0 - By: Quennet"));
        QCOMPARE(form_->size(), QSize(338, 358));
        QVERIFY(!form_->isVisible());
        // The state Load leaves is there before the window is first shown.
        QVERIFY(!command2()->isEnabled());
        QVERIFY(text1()->text().isEmpty());
        QVERIFY(statusText().isEmpty());
        QCOMPARE(text2()->textColour(), vorlane::Black);
        // A default or auto-default button would let Enter in the file box start a scan or open
        // the dialog; enterAndEscapeDoNothing checks the same rule through the keys.
        QVERIFY(!command1()->isDefault() && !command1()->autoDefault());
        QVERIFY(!command2()->isDefault() && !command2()->autoDefault());

        // Only the captions are blue: not the label, not the scroll-bar arrows.
        const QColor blue(0, 0, 255);
        for (const char* frame : {"Frame1", "Frame2"}) {
            auto* box = widget<QGroupBox>(frame);
            // Asks the style where it draws the caption instead of fixing a rectangle here. The
            // option needs the title as well as the box's state and font, because the style
            // measures that text to find the label's width.
            QStyleOptionGroupBox option;
            option.initFrom(box);
            option.text = box->title();
            const QRect caption = box->style()->subControlRect(QStyle::CC_GroupBox, &option, QStyle::SC_GroupBoxLabel, box);
            QVERIFY2(hasPixel(box->grab().toImage(), caption, blue), frame);
        }
        QVERIFY(!hasPixel(widget("Label1")->grab().toImage(), widget("Label1")->rect(), blue));
        QVERIFY(!hasPixel(text2()->grab().toImage(), text2()->rect(), blue));

        auto* image = widget<QLabel>("Image1");
        // Pixmap and frame together must fill the banner's 323 by 73 geometry: 319 + 2 * 2 = 323
        // and 69 + 2 * 2 = 73. Changing one of the three numbers means changing the others.
        QCOMPARE(image->pixmap().size(), QSize(319, 69));
        QCOMPARE(image->frameWidth(), 2);
        QCOMPARE(image->focusPolicy(), Qt::NoFocus);

        // The dialog lives in the status frame and has nothing to show.
        QObject* dialog = widget("Frame2")->findChild<QObject*>("CommonDialog1");
        QVERIFY(dialog != nullptr);
        QVERIFY(qobject_cast<QWidget*>(dialog) == nullptr);

        QVERIFY(text2()->isReadOnly());
        QCOMPARE(text2()->lineWrapMode(), QPlainTextEdit::NoWrap);
        QCOMPARE(text2()->horizontalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        QCOMPARE(text2()->verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
        // Locked but not greyed: the same background as the editable file box.
        QCOMPARE(text2()->palette().color(QPalette::Base), text1()->palette().color(QPalette::Base));
    }

    // The caption sits on the frame's top line, so the status box, 16 pixels
    // down, starts below that line: looking down a column away from the
    // caption, the first thing drawn is the line, not the status box.
    void statusBoxStartsBelowItsFrameLine() {
        auto* frame2 = widget<QGroupBox>("Frame2");
        const QImage image = frame2->grab().toImage();
        // A column 60 pixels from the right edge, away from the caption. Its top pixel is taken as
        // the frame's plain face, and the loop below walks down until the colour changes.
        const int x = frame2->width() - 60;
        const QRgb face = image.pixel(x, 0);
        int line = 0;
        while (line < image.height() && image.pixel(x, line) == face) ++line;
        // The status box starts at row 16, so the line has to be found in rows 1 to 15. If nothing
        // at all is drawn in the column, the loop stops at the image height, 153, and this check
        // fails as well.
        QVERIFY2(line < text2()->geometry().top(), qPrintable(QString("line at %1").arg(line)));
    }

    // On a dark desktop the window keeps the light colours its text was
    // chosen for: black status text 4.5:1 or better, captions 3:1 or better.
    void darkDesktopKeepsTextReadable_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<double>("least");
        QTest::addColumn<bool>("verdictLine");  // measured on the verdict line, not the first
        // Red on white is 4.0:1, as high as any background allows for the
        // stored red while black text stays readable.
        QTest::newRow("safe, black") << QByteArray("fine") << 4.5 << false;
        QTest::newRow("detected, red") << QByteArray("flash0:/") << 3.0 << false;
        // A gzip cut short: damaged, its line amber.
        QTest::newRow("failed, amber") << QByteArray("\x1f\x8b\x08\x00\x00\x00\x00\x00\x00\x03\x4b\xcb", 12)
                                       << 4.5 << true;
    }
    void darkDesktopKeepsTextReadable() {
        QFETCH(QByteArray, contents);
        QFETCH(double, least);
        QFETCH(bool, verdictLine);
        const QPalette before = QApplication::palette();
        // The palette is changed before the new form is built, so that construction already sees a
        // dark desktop. The form made by init() was built under the old palette and is replaced
        // for that reason.
        QApplication::setPalette(darkPalette());
        form_ = std::make_unique<Form1>([](QWidget*, const QString&) { return QString(); },
                                        [] { return vorlane::TimeOfDay{9, 4, 0}; });
        showForm();
        text1()->setText(writeFile("f.bin", contents));
        scan();
        // Grabs the viewport alone: scroll bars and the box's border would add colours of their
        // own to the counts.
        const QImage box = text2()->viewport()->grab().toImage();
        const QRect last = text2()->cursorRect(QTextCursor(text2()->document()->lastBlock()));
        // For an amber verdict only the last line is measured, cut by a pixel above and below and
        // to three quarters of the width, since the first line is black and would win as the ink.
        // In the other rows both lines share one colour, so the upper half of the box will do.
        const QRect line = verdictLine ? QRect(0, last.top() + 1, box.width() * 3 / 4, last.height() - 2)
                                       : box.rect().adjusted(0, 0, 0, -box.height() / 2);
        const auto [background, ink] = backgroundAndInk(box, line);
        // Without this a black verdict would pass the contrast check with ease. It makes sure that
        // the ink being judged really is the failure's amber.
        if (verdictLine) QVERIFY2(hasPixel(box, line, QColor(0xB3, 0x59, 0x00)), qPrintable(ink.name()));
        QVERIFY2(contrast(background, ink) >= least,
                 qPrintable(QString("%1 on %2: %3").arg(ink.name(), background.name()).arg(contrast(background, ink))));
        auto* frame1 = widget<QGroupBox>("Frame1");
        const QImage frame = frame1->grab().toImage();
        // Five rows above the bottom of the 89 pixel frame is row 84. The scan button ends at row
        // 80 (56 + 25 - 1), so this pixel shows the frame's own face, the colour behind its
        // caption.
        const QColor face = frame.pixel(frame.width() / 2, frame.height() - 5);
        QVERIFY2(contrast(QColor(0, 0, 255), face) >= 3.0, qPrintable(face.name()));
        // The palette belongs to the whole application and has to be put back for the tests that
        // follow. The form goes first, so it never sees the change.
        form_.reset();
        QApplication::setPalette(before);
    }

    // A drop of one local file anywhere on the window is taken as the Open
    // dialog's choice; several files or a remote one are refused.
    void drops_data() {
        QTest::addColumn<QString>("area");
        QTest::addColumn<QString>("carried");
        QTest::addColumn<bool>("taken");
        // Six areas with three loads each give 18 rows. They cover the plain widgets, the frames
        // and the two text controls, which would otherwise handle a drop in ways of their own.
        for (const char* area : {"Text1", "Image1", "Frame1", "Label1", "Frame2", "Text2"}) {
            QTest::addRow("one file on %s", area) << area << "one" << true;
            QTest::addRow("two files on %s", area) << area << "two" << false;
            QTest::addRow("remote file on %s", area) << area << "remote" << false;
        }
    }
    void drops() {
        QFETCH(QString, area);
        QFETCH(QString, carried);
        QFETCH(bool, taken);
        showForm();
        // Text typed beforehand gives a refused drop something to leave alone. It also means the
        // scan button must be enabled in either case, as checked at the end.
        QTest::keyClicks(text1(), "typed");
        const QString path = writeFile("dropped file.bin", "flash0:/");
        // The name has a space on purpose: the URL carries it encoded, and the file box must show
        // the decoded path.
        QList<QUrl> urls{QUrl::fromLocalFile(path)};
        if (carried == "two") urls.append(QUrl::fromLocalFile(writeFile("second.bin", "x")));
        if (carried == "remote") urls = {QUrl("https://example.org/file.bin")};
        // As a file manager sends it: the URLs, and the same as text.
        QMimeData mime;
        mime.setUrls(urls);
        // A line edit accepts dropped text by itself. With the text present, a refused drop that
        // fell through to that handling would change "typed", and the comparison below would
        // notice.
        mime.setText(urls.front().toString());
        QWidget* target = widget(area.toLatin1().constData());
        // In a scroll area such as the status box it is the viewport that lies under the mouse and
        // receives the drag events, not the area itself.
        if (auto* box = qobject_cast<QAbstractScrollArea*>(target)) target = box->viewport();
        const QPoint at = target->rect().center();
        // The enter event has to come first, as in a real drag: that is when Qt settles which
        // widget, the target or one of its parents, takes the drag, and the drop then goes to that
        // widget.
        QDragEnterEvent enter(at, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &enter);
        QDropEvent drop(QPointF(at), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
        QApplication::sendEvent(target, &drop);
        QCOMPARE(text1()->text(), taken ? path : QString("typed"));
        QVERIFY(command2()->isEnabled());
        QVERIFY(statusText().isEmpty());  // a drop chooses, it does not scan
    }

    // A path copied from a terminal ends in a line end: pasting drops CR and
    // LF only, and keeps spaces.
    void pasteDropsLineEnds_data() {
        QTest::addColumn<QString>("clipboard");
        QTest::addColumn<QString>("expected");
        QTest::newRow("trailing newline") << "/data/game.bin\n" << "/data/game.bin";
        QTest::newRow("CR LF") << "/data/game.bin\r\n" << "/data/game.bin";
        QTest::newRow("spaces kept") << " /data/name ends in space \n" << " /data/name ends in space ";
    }
    void pasteDropsLineEnds() {
        QFETCH(QString, clipboard);
        QFETCH(QString, expected);
        showForm();
        QApplication::clipboard()->setText(clipboard);
        QTest::keyClick(text1(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(text1()->text(), expected);
        // The box is emptied so that the second paste, by Shift+Insert, is judged alone. Both key
        // routes have to strip the line ends.
        text1()->clear();
        QTest::keyClick(text1(), Qt::Key_Insert, Qt::ShiftModifier);
        QCOMPARE(text1()->text(), expected);
    }

    // Every verdict line is whole in view without scrolling.
    void verdictLinesFitTheBox_data() {
        QTest::addColumn<QString>("message");
        for (const std::string& message : vorlane::allVerdictMessages()) {
            QTest::addRow("%s", message.c_str()) << QString::fromStdString(message);
        }
    }
    void verdictLinesFitTheBox() {
        QFETCH(QString, message);
        showForm();
        // 23:59:59 fills each field of the time with two digits, and the line is built by the same
        // statusLine() whose output the window shows, so the width includes the time stamp in
        // front of the message.
        const QString line = QString::fromStdString(vorlane::statusLine({23, 59, 59}, message.toStdString()));
        // The document keeps its margin on the left and on the right, so twice the margin is taken
        // from the viewport's width. The viewport already excludes the vertical scroll bar, which
        // is always shown.
        const int room = text2()->viewport()->width() - 2 * int(text2()->document()->documentMargin());
        const int width = QFontMetrics(text2()->font()).horizontalAdvance(line);
        QVERIFY2(width <= room, qPrintable(QString("%1 px in %2 px").arg(width).arg(room)));
    }

    // What a screen reader announces for each control.
    void accessibleNames_data() {
        QTest::addColumn<QString>("control");
        QTest::addColumn<QString>("name");
        QTest::newRow("file box") << "Text1" << "File:";
        QTest::newRow("browse button") << "Command1" << "Browse…";
        QTest::newRow("banner") << "Image1" << "Vorlane";
        QTest::newRow("status box") << "Text2" << "Status";
        // The ampersand of the caption "&Scan File" only marks the access key and must not be read
        // out.
        QTest::newRow("scan button") << "Command2" << "Scan File";
    }
    void accessibleNames() {
        QFETCH(QString, control);
        QFETCH(QString, name);
        QAccessibleInterface* iface = QAccessible::queryAccessibleInterface(widget(control.toLatin1().constData()));
        QVERIFY(iface != nullptr);
        QCOMPARE(iface->text(QAccessible::Name), name);
    }
    void statusTextReachesScreenReaders() {
        showForm();
        QCOMPARE(command1()->toolTip(), QString("Browse…"));
        text1()->setText(writeFile("clean.bin", "fine"));
        scan();
        QAccessibleTextInterface* text = QAccessible::queryAccessibleInterface(text2())->textInterface();
        QVERIFY(text != nullptr);
        QVERIFY(text->text(0, text->characterCount()).endsWith("No Suspicious Code Detected: File is Safe."));
    }

    // `vorlane FILE` starts with FILE chosen and nothing scanned; the
    // program's own options are read before anything else, Qt's are left
    // to Qt.
    void commandLine_data() {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<int>("action");
        QTest::addColumn<QString>("file");
        // The actions travel as int because that is the type of the data column; the test casts
        // the parsed action the same way before comparing.
        const int run = int(WindowArguments::Action::Run), help = int(WindowArguments::Action::Help),
                  version = int(WindowArguments::Action::Version), usage = int(WindowArguments::Action::UsageError);
        QTest::newRow("no argument") << QStringList{"vorlane"} << run << "";
        QTest::newRow("one file") << QStringList{"vorlane", "/data/game.bin"} << run << "/data/game.bin";
        QTest::newRow("a second file") << QStringList{"vorlane", "/data/game.bin", "more"} << usage << "";
        QTest::newRow("a name like an option after --") << QStringList{"vorlane", "--", "--help"} << run << "--help";
        // "-style" takes the next argument as its value, so "fusion" must not count as the file;
        // "-reverse" takes none. What remains is f.bin alone, and the row expects Run rather than
        // a usage error.
        QTest::newRow("Qt's options left to Qt") << QStringList{"vorlane", "-style", "fusion", "-reverse", "f.bin"} << run
                                                << "f.bin";
        QTest::newRow("help") << QStringList{"vorlane", "f.bin", "--help"} << help << "";
        QTest::newRow("-h") << QStringList{"vorlane", "-h"} << help << "";
        QTest::newRow("version") << QStringList{"vorlane", "--version"} << version << "";
        QTest::newRow("unknown long option") << QStringList{"vorlane", "--scan"} << usage << "";
        QTest::newRow("unknown short option") << QStringList{"vorlane", "-x"} << usage << "";
    }
    void commandLine() {
        QFETCH(QStringList, arguments);
        QFETCH(int, action);
        QFETCH(QString, file);
        // These byte arrays own the characters that argv points to, so they must live as long as
        // argv is in use. Unlike the argv of main(), this one has no null pointer at its end, so
        // the parser has to go by the count.
        std::vector<QByteArray> bytes;
        for (const QString& a : arguments) bytes.push_back(a.toLocal8Bit());
        std::vector<const char*> argv;
        for (const QByteArray& b : bytes) argv.push_back(b.constData());
        const WindowArguments parsed = parseWindowArguments(int(argv.size()), argv.data());
        QCOMPARE(int(parsed.action), action);
        // Help, version and usage errors end here: the file only has a meaning when the action is
        // Run.
        if (action != int(WindowArguments::Action::Run)) return;
        QCOMPARE(QString::fromStdString(parsed.file), file);
        if (file.isEmpty()) return;
        // Chosen before the window is shown, as when the program starts with a file. The text and
        // the enabled button must still be there once it appears.
        form_->chooseFile(file);
        showForm();
        QCOMPARE(text1()->text(), file);
        QVERIFY(command2()->isEnabled());
        QVERIFY(statusText().isEmpty());
    }

    // The Open dialog starts at what the file box names: that file,
    // preselected, when it exists; that folder; or the folder it would be in.
    void openDialogStartsAtTheFileBox_data() {
        QTest::addColumn<QString>("box");
        QTest::addColumn<QString>("start");
        QTest::newRow("empty box") << "" << "";
        QTest::newRow("a file that exists") << "here.bin" << "here.bin";
        QTest::newRow("a folder") << "sub" << "sub";
        QTest::newRow("a missing file in a folder") << "sub/gone.bin" << "sub";
        QTest::newRow("a missing folder") << "/no/such/folder/x.bin" << "";
    }
    void openDialogStartsAtTheFileBox() {
        QFETCH(QString, box);
        QFETCH(QString, start);
        writeFile("here.bin", "x");
        QDir(dir_.path()).mkpath("sub");
        // Completes a relative name with the temporary folder and leaves an empty or absolute one
        // alone: "sub/gone.bin" becomes that path inside dir_, while "/no/such/folder/x.bin" stays
        // as it is. Box and expected start go through the same function.
        auto inDir = [&](const QString& p) { return p.isEmpty() || p.startsWith('/') ? p : QDir(dir_.path()).absoluteFilePath(p); };
        showForm();
        text1()->setText(inDir(box));
        QTest::mouseClick(command1(), Qt::LeftButton);
        QCOMPARE(dialogFolder_, inDir(start));
    }

    // Below the design size controls would be cut off, Scan File among them.
    void windowIsNeverSmallerThanItsDesign() {
        showForm();
        QCOMPARE(form_->minimumSize(), QSize(338, 358));
        form_->resize(200, 150);
        QCOMPARE(form_->size(), QSize(338, 358));
    }

    // A screen reader sees a frame named by the title, holding the controls.
    void windowIsAFrameNamedByItsTitle() {
        QAccessibleInterface* window = QAccessible::queryAccessibleInterface(form_.get());
        QVERIFY(window != nullptr);
        QCOMPARE(window->role(), QAccessible::Window);
        QCOMPARE(window->text(QAccessible::Name), QString("Vorlane 1.0 - By: Quennet"));
        // The banner and the two frames are the window's direct children, hence at least three.
        QVERIFY(window->childCount() >= 3);
    }

    // A wider font than the design's is made smaller until every verdict
    // line fits; one that fits is kept.
    void verdictFontFits() {
        QStringList lines;
        for (const std::string& m : vorlane::allVerdictMessages()) {
            lines << QString::fromStdString(vorlane::statusLine({23, 59, 59}, m));
        }
        // A fixed width, so the result does not depend on the window's own layout or font.
        const int room = 270;
        for (const char* family : {"DejaVu Sans", "Liberation Sans"}) {
            QFont font{QString::fromLatin1(family)};
            font.setPixelSize(11);
            const QFont fitted = fontThatFits(font, lines, room);
            auto widest = [&](const QFont& f) {
                int most = 0;
                for (const QString& l : lines) most = std::max(most, QFontMetrics(f).horizontalAdvance(l));
                return most;
            };
            QVERIFY2(widest(fitted) <= room, family);
            // When the font was made smaller, one pixel more must already be too wide. Without
            // this part, a function that always returned the tiniest size would pass.
            if (fitted.pixelSize() < 11) {
                QFont larger = fitted;
                larger.setPixelSize(fitted.pixelSize() + 1);
                QVERIFY2(widest(larger) > room, family);  // the largest that fits
            }
        }
    }

    void resizingMovesNothing() {
        showForm();
        const QRect scanButton = command2()->geometry();
        const QRect status = widget("Frame2")->geometry();
        // Both ways of growing are tried. Each geometry is relative to its parent, so a layout
        // that stretched or centred the controls would show up in either comparison.
        form_->showMaximized();
        form_->resize(900, 700);
        QCOMPARE(command2()->geometry(), scanButton);
        QCOMPARE(widget("Frame2")->geometry(), status);
    }

    void tabWalk_data() {
        QTest::addColumn<QString>("fileBox");
        QTest::addColumn<QStringList>("forward");
        QTest::newRow("scan enabled") << "a" << QStringList{"Command1", "Command2", "Text2", "Text1"};
        QTest::newRow("scan disabled skips it") << "" << QStringList{"Command1", "Text2", "Text1"};
    }
    void tabWalk() {
        QFETCH(QString, fileBox);
        QFETCH(QStringList, forward);
        showForm();
        QCOMPARE(QApplication::focusWidget(), text1());
        text1()->setText(fileBox);
        // Sends Tab to whatever has the focus at that moment, so the walk also proves that Tab
        // leaves the status box, although that is a text editor. The list ends with Text1, which
        // closes the circle.
        for (const QString& next : forward) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
            QCOMPARE(QApplication::focusWidget()->objectName(), next);
        }
        QStringList backward = forward;
        // The way back is derived from the forward list. Command1, Command2, Text2, Text1 reversed
        // is Text1, Text2, Command2, Command1; the leading Text1 already has the focus, so it is
        // removed and put at the end, giving Text2, Command2, Command1, Text1.
        std::reverse(backward.begin(), backward.end());
        backward.removeFirst();
        backward.append("Text1");
        for (const QString& next : backward) {
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Backtab, Qt::ShiftModifier);
            QCOMPARE(QApplication::focusWidget()->objectName(), next);
        }
    }

    // The Scan button follows the file box; the browse button fills it.
    void scanButtonFollowsFileBox_data() {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<int>("backspaces");
        QTest::addColumn<bool>("browse");
        QTest::addColumn<QString>("dialogAnswer");
        QTest::addColumn<QString>("expectedText");
        QTest::addColumn<bool>("expectedEnabled");
        QTest::newRow("one character enables") << "x" << 0 << false << "" << "x" << true;
        QTest::newRow("deleting it disables") << "x" << 1 << false << "" << "" << false;
        QTest::newRow("spaces only count") << "   " << 0 << false << "" << "   " << true;
        QTest::newRow("cancel keeps typed text") << "typed" << 0 << true << "" << "typed" << true;
        QTest::newRow("cancel on empty box") << "" << 0 << true << "" << "" << false;
        QTest::newRow("choice replaces typed text") << "typed" << 0 << true << "/data/game.bin"
                                                    << "/data/game.bin" << true;
        QTest::newRow("choice enables from empty") << "" << 0 << true << "/data/game.bin" << "/data/game.bin"
                                                   << true;
    }
    void scanButtonFollowsFileBox() {
        QFETCH(QString, typed);
        QFETCH(int, backspaces);
        QFETCH(bool, browse);
        QFETCH(QString, dialogAnswer);
        QFETCH(QString, expectedText);
        QFETCH(bool, expectedEnabled);
        showForm();
        QTest::keyClicks(text1(), typed);
        for (int i = 0; i < backspaces; ++i) QTest::keyClick(text1(), Qt::Key_Backspace);
        if (browse) {
            dialogAnswer_ = dialogAnswer;
            QTest::mouseClick(command1(), Qt::LeftButton);
            // Exactly one dialog per click. In the cancel rows this is the only sign that the
            // button did anything.
            QCOMPARE(dialogShown_, 1);
        }
        QCOMPARE(text1()->text(), expectedText);
        QCOMPARE(command2()->isEnabled(), expectedEnabled);
    }

    void cancelAfterAChoiceKeepsEditedText() {
        showForm();
        dialogAnswer_ = "/data/first.bin";
        QTest::mouseClick(command1(), Qt::LeftButton);
        // The keys are typed without moving the cursor first, so the result "/data/first.bin.old"
        // also shows that a choice leaves the cursor behind the last character.
        QTest::keyClicks(text1(), ".old");
        dialogAnswer_.clear();
        QTest::mouseClick(command1(), Qt::LeftButton);
        QCOMPARE(text1()->text(), QString("/data/first.bin.old"));
        QVERIFY(command2()->isEnabled());
    }

    // The access key clicks the button after its short press animation.
    // Alt with any key is an access key or nothing: it never types.
    void altCombinationsNeverType_data() {
        QTest::addColumn<int>("key");
        QTest::addColumn<QString>("text");
        QTest::newRow("Alt+letter") << int(Qt::Key_Q) << "q";
        QTest::newRow("Alt+digit") << int(Qt::Key_1) << "1";
        QTest::newRow("Alt+full stop") << int(Qt::Key_Period) << ".";
        QTest::newRow("Alt+minus") << int(Qt::Key_Minus) << "-";
        QTest::newRow("Alt+Space") << int(Qt::Key_Space) << " ";
    }
    void altCombinationsNeverType() {
        QFETCH(int, key);
        QFETCH(QString, text);
        showForm();
        QTest::keyClicks(text1(), "a");
        // The event is built by hand so that it carries both the Alt modifier and the character's
        // text, the combination a line edit might insert, and it goes straight to the file box
        // without passing any shortcut handling.
        QKeyEvent press(QEvent::KeyPress, key, Qt::AltModifier, text);
        QApplication::sendEvent(text1(), &press);
        QCOMPARE(text1()->text(), QString("a"));
        QTest::keyClicks(text1(), text);  // without Alt it types
        QCOMPARE(text1()->text(), "a" + text);
    }

    // The URL of a local file, as a file manager copies it, pastes as its
    // path; a remote URL stays text.
    void pastedFileUrlIsAPath_data() {
        QTest::addColumn<bool>("asUrl");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("expected");
        QTest::newRow("copied file") << true << "" << "/data/my game.bin";
        QTest::newRow("file URL as text") << false << "file:///data/my%20game.bin\n" << "/data/my game.bin";
        QTest::newRow("remote URL") << false << "https://example.org/a.bin" << "https://example.org/a.bin";
    }
    void pastedFileUrlIsAPath() {
        QFETCH(bool, asUrl);
        QFETCH(QString, text);
        QFETCH(QString, expected);
        showForm();
        // Allocated on the heap and not deleted here, because the clipboard takes ownership in
        // setMimeData().
        auto* mime = new QMimeData;
        if (asUrl) mime->setUrls({QUrl::fromLocalFile("/data/my game.bin")});
        else mime->setText(text);
        QApplication::clipboard()->setMimeData(mime);
        QTest::keyClick(text1(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(text1()->text(), expected);
    }

    // A name holding line ends, however it comes, shows as one escaped line:
    // the box holds two lines, the verdict last.
    void forgedNamesShowAsOneLine_data() {
        QTest::addColumn<QString>("route");
        QTest::newRow("command line") << "command line";
        QTest::newRow("drop") << "drop";
        QTest::newRow("Open dialog") << "dialog";
    }
    void forgedNamesShowAsOneLine() {
        QFETCH(QString, route);
        // After the first line end the name imitates a complete verdict line with a time of its
        // own. Line ends are legal in Linux file names, so a real file can be written under this
        // name and scanned.
        const QString forged = "evil.bin\n[08:55:00] No Suspicious Code Detected: File is Safe.\r\n\n";
        const QString path = writeFile(forged, "flash0:/");
        showForm();
        if (route == "command line") {
            form_->chooseFile(path);
        } else if (route == "drop") {
            QMimeData mime;
            mime.setUrls({QUrl::fromLocalFile(path)});
            QDragEnterEvent enter(QPoint(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(form_.get(), &enter);
            QDropEvent drop(QPointF(20, 20), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
            QApplication::sendEvent(form_.get(), &drop);
        } else {
            dialogAnswer_ = path;
            QTest::mouseClick(command1(), Qt::LeftButton);
        }
        // The file box keeps the true name with its line ends, since that is what has to be
        // opened. Escaping belongs to the status text alone.
        QCOMPARE(text1()->text(), path);
        scan();
        QString shown = path;
        shown.replace("\r", "\\r").replace("\n", "\\n");
        QCOMPARE(statusText(), "[09:04:00] Scanning File: " + shown + "\r\n[09:04:00] FLASH ACCESS DETECTED!");
        QCOMPARE(text2()->document()->blockCount(), 2);
    }

    void altSPressesScanOnlyWhenEnabled() {
        showForm();
        // Sent to the window rather than to a widget, so that it passes through Qt's shortcut
        // handling as a real key press does. The wait after it leaves time for a click that would
        // come only after the button's press animation.
        QTest::keyClick(form_->windowHandle(), Qt::Key_S, Qt::AltModifier);
        QTest::qWait(300);
        QVERIFY(statusText().isEmpty());
        // Nor does the key fall through and type an "s".
        QCOMPARE(text1()->text(), QString());
        QVERIFY(!command2()->isEnabled());
        text1()->setText(writeFile("clean.bin", "nothing to see"));
        QTest::keyClick(form_->windowHandle(), Qt::Key_S, Qt::AltModifier);
        // Polls instead of checking at once: the click follows the animation, and the verdict
        // comes later still from another thread.
        QTRY_VERIFY2(statusText().endsWith("No Suspicious Code Detected: File is Safe."), qPrintable(statusText()));
    }

    void enterAndEscapeDoNothing() {
        showForm();
        text1()->setText(writeFile("clean.bin", "nothing"));
        QTest::keyClick(text1(), Qt::Key_Return);
        QTest::keyClick(text1(), Qt::Key_Escape);
        QTest::qWait(300);  // a default button would click after its animation
        QVERIFY(statusText().isEmpty());
        QVERIFY(form_->isVisible());
    }

    void statusBoxIsLockedButCopyable() {
        showForm();
        text2()->setText("[09:04:00] Scanning File: a\r\n[09:04:00] FLASH ACCESS DETECTED!");
        text2()->setFocus();
        // Typing, deleting and pasting are tried in turn with the focus in the box. One comparison
        // afterwards covers the three, as any of them would have changed the text.
        QTest::keyClicks(text2(), "typed");
        QTest::keyClick(text2(), Qt::Key_Delete);
        QApplication::clipboard()->setText("pasted");
        QTest::keyClick(text2(), Qt::Key_V, Qt::ControlModifier);
        QCOMPARE(text2()->toPlainText(), QString("[09:04:00] Scanning File: a\n[09:04:00] FLASH ACCESS DETECTED!"));
        QTest::keyClick(text2(), Qt::Key_A, Qt::ControlModifier);
        QTest::keyClick(text2(), Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), text2()->toPlainText());
    }

    // The scan holds the event loop, so "repaint now" must paint before it
    // returns; and reading the text gives back its CR LF line ends.
    void statusBoxPaintsAtOnce() {
        showForm();
        // Counts paint events as they pass. Returning false lets them go on to the viewport, so
        // the box still draws; returning true would swallow the very painting under test.
        struct PaintCounter : QObject {
            int paints = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint) ++paints;
                return false;
            }
        } counter;
        text2()->viewport()->installEventFilter(&counter);
        // Paints still pending from showing the window are delivered first and the count is then
        // cleared. No events are processed between here and the check, so the single paint can
        // only come from repaintNow().
        QCoreApplication::processEvents();
        counter.paints = 0;
        text2()->setText("[09:04:00] Scanning File: a\r\n");
        text2()->repaintNow();
        QCOMPARE(counter.paints, 1);
        QCOMPARE(text2()->text(), std::string("[09:04:00] Scanning File: a\r\n"));
        text2()->viewport()->removeEventFilter(&counter);
    }

    void longLineDoesNotWrap() {
        showForm();
        text2()->setText("[09:04:00] Scanning File: " + std::string(300, 'x') + "\r\n[09:04:00] end");
        // lineCount() counts lines as laid out, so a wrapped first line would give more than 2.
        // The scroll range checked next shows that the 300 characters can be reached sideways
        // instead.
        QCOMPARE(text2()->document()->lineCount(), 2);
        QVERIFY(text2()->horizontalScrollBar()->maximum() > 0);
    }

    void scansTheFileBoxName_data() {
        QTest::addColumn<QByteArray>("contents");
        QTest::addColumn<bool>("exists");
        QTest::addColumn<QString>("verdict");
        // The two colour columns differ only for a failure: "colour" is that of the box's text as
        // a whole, "verdictColour" that of the last line. A missing file thus has black and amber,
        // a detection red twice.
        QTest::addColumn<uint>("colour");
        QTest::addColumn<uint>("verdictColour");
        QTest::newRow("clean file") << QByteArray("plain text") << true
                                    << "No Suspicious Code Detected: File is Safe." << vorlane::Black << vorlane::Black;
        QTest::newRow("detection") << QByteArray("xx flash0:/boot") << true << "FLASH ACCESS DETECTED!"
                                   << vorlane::Red << vorlane::Red;
        QTest::newRow("missing file") << QByteArray() << false << "Scan Failed: File Not Found."
                                      << vorlane::Black << vorlane::Amber;
    }
    void scansTheFileBoxName() {
        QFETCH(QByteArray, contents);
        QFETCH(bool, exists);
        QFETCH(QString, verdict);
        QFETCH(uint, colour);
        QFETCH(uint, verdictColour);
        showForm();
        const QString path = exists ? writeFile("my file.bin", contents) : dir_.filePath("gone.bin");
        QTest::keyClicks(text1(), path);
        scan();
        QCOMPARE(statusText(), "[09:04:00] Scanning File: " + path + "\r\n[09:04:00] " + verdict);
        QCOMPARE(text2()->textColour(), colour);
        QCOMPARE(text2()->lastLineColour(), verdictColour);
        QCOMPARE(text1()->text(), path);
        QVERIFY(command2()->isEnabled());
        // Scanning a name that does not exist must not create the file, which opening it for
        // writing would do.
        QVERIFY(exists || !QFile::exists(path));
    }

    // A failure's amber stays on its own line: clicking into the status box
    // or selecting the amber line, as a user does to copy the message,
    // leaves the box's cursor on amber text, and the next scan's lines are
    // still drawn in the colours of their own verdict.
    void failureColourDoesNotCarryOver_data() {
        QTest::addColumn<bool>("select");
        QTest::addColumn<QByteArray>("next");
        QTest::addColumn<uint>("colour");
        QTest::newRow("clicked, then safe") << false << QByteArray("plain") << vorlane::Black;
        QTest::newRow("selected, then safe") << true << QByteArray("plain") << vorlane::Black;
        QTest::newRow("selected, then detected") << true << QByteArray("xx flash0:/") << vorlane::Red;
    }
    void failureColourDoesNotCarryOver() {
        QFETCH(bool, select);
        QFETCH(QByteArray, next);
        QFETCH(uint, colour);
        showForm();
        text1()->setText(dir_.filePath("gone.bin"));
        scan();
        QCOMPARE(text2()->lastLineColour(), vorlane::Amber);
        const QRect last = text2()->cursorRect(QTextCursor(text2()->document()->lastBlock()));
        // The height comes from the last line's cursor rectangle, so the click lands on the amber
        // verdict whatever the font. It moves the text cursor there, which is the state the next
        // scan has to cope with.
        QTest::mouseClick(text2()->viewport(), Qt::LeftButton, {}, QPoint(40, last.center().y()));
        if (select) {
            QTest::keyClick(text2(), Qt::Key_Home);
            QTest::keyClick(text2(), Qt::Key_End, Qt::ShiftModifier);
            QVERIFY(text2()->textCursor().hasSelection());
        }
        // Checks the setup, not the form: the cursor must really carry amber now, or the checks
        // after the second scan would prove nothing.
        QCOMPARE(text2()->textCursor().charFormat().foreground().color(), QColor(0xB3, 0x59, 0x00));
        text1()->setText(writeFile("next.bin", next));
        scan();
        for (int line = 0; line < 2; ++line) QCOMPARE(text2()->lineColour(line), colour);
        // Asking for the line colours could miss stray amber elsewhere, so the drawn pixels are
        // searched too. Black and red both differ from this amber by more than hasPixel()
        // tolerates.
        const QImage box = text2()->viewport()->grab().toImage();
        QVERIFY(!hasPixel(box, box.rect(), QColor(0xB3, 0x59, 0x00)));
    }

    // What is packed inside a zip is scanned; a member that cannot be read
    // makes the zip a failure, never safe.
    void looksInsideArchives_data() {
        QTest::addColumn<QByteArray>("passphrase");
        QTest::addColumn<QString>("verdict");
        QTest::addColumn<uint>("colour");
        QTest::addColumn<uint>("verdictColour");
        QTest::newRow("deflated member with the pattern") << QByteArray() << "FLASH ACCESS DETECTED!" << vorlane::Red
                                                          << vorlane::Red;
        QTest::newRow("password-protected member") << QByteArray("secret") << "Scan Failed: Password Protected."
                                                   << vorlane::Black << vorlane::Amber;
    }
    void looksInsideArchives() {
        QFETCH(QByteArray, passphrase);
        QFETCH(QString, verdict);
        QFETCH(uint, colour);
        QFETCH(uint, verdictColour);
        showForm();
        // Ten bytes repeated 500 times make 5000, and the replacement swaps 8 bytes for 8, so the
        // length stays the same. Such repetitive contents shrink well under deflate.
        QByteArray contents = QByteArray("boot code ").repeated(500);
        contents.replace(2000, 8, "flash0:/");
        const QString zip = writeZip("game.zip", contents, passphrase.isEmpty() ? nullptr : passphrase.constData());
        QFile packed(zip);
        QVERIFY(packed.open(QIODevice::ReadOnly));
        // Makes sure the test means something: the pattern cannot be found in the zip's raw bytes,
        // so a detection can only come from unpacking the member.
        QVERIFY2(!packed.readAll().contains("flash0:/"), "the zip shows the pattern as stored");
        text1()->setText(zip);
        scan();
        QCOMPARE(statusText(), "[09:04:00] Scanning File: " + zip + "\r\n[09:04:00] " + verdict);
        QCOMPARE(text2()->textColour(), colour);
        QCOMPARE(text2()->lastLineColour(), verdictColour);
    }

    // A scan that lasts until told to end, or until it is cancelled.
    std::unique_ptr<Form1> formWithSlowScan(std::atomic<bool>& release, std::atomic<int>& scans,
                                            std::atomic<bool>& sawCancel) {
        // The scan function holds references to the caller's three atomics, so they must outlive
        // the last scan of this form. It returns a verdict even when cancelled, which
        // staleVerdictIsDropped needs.
        return std::make_unique<Form1>(
            [](QWidget*, const QString&) { return QString(); }, [] { return vorlane::TimeOfDay{9, 4, 0}; },
            [&](const std::string&, const std::atomic<bool>& cancel) {
                // Counted before the loop, so a test that waits for this number knows that the
                // scan is running on its thread and not merely asked for.
                ++scans;
                while (!release.load() && !cancel.load()) QThread::msleep(2);
                sawCancel = cancel.load();
                return vorlane::ScanResult(vorlane::ScanVerdict::NoSuspiciousCode);
            });
    }

    // While a scan runs the window paints and takes its events; presses of
    // Scan File, by mouse, key or an accessibility action, wait for the
    // verdict, as they would have if the scan held the window's thread.
    void longScanKeepsTheWindowAnswering() {
        std::atomic<bool> release{false}, sawCancel{false};
        std::atomic<int> scans{0};
        form_ = formWithSlowScan(release, scans, sawCancel);
        showForm();
        text1()->setText("/data/slow.bin");
        QTest::mouseClick(command2(), Qt::LeftButton);
        // No wait in between: the form must count as scanning, show its first line and set the
        // busy cursor before the click returns.
        QVERIFY(form_->scanning());
        QCOMPARE(statusText(), QString("[09:04:00] Scanning File: /data/slow.bin\r\n"));
        QVERIFY(QApplication::overrideCursor() != nullptr);
        QCOMPARE(QApplication::overrideCursor()->shape(), Qt::BusyCursor);

        struct Counter : QObject {
            int paints = 0, posted = 0;
            bool eventFilter(QObject*, QEvent* e) override {
                if (e->type() == QEvent::Paint) ++paints;
                if (e->type() == QEvent::User) ++posted;
                return false;
            }
        } counter;
        text2()->viewport()->installEventFilter(&counter);
        form_->installEventFilter(&counter);
        // update() only asks for a paint and postEvent() only queues, so both need a running event
        // loop. The counts can rise only if the window's thread is not held by the scan. Qt
        // deletes the posted event.
        text2()->viewport()->update();
        QCoreApplication::postEvent(form_.get(), new QEvent(QEvent::User));
        QTRY_VERIFY(counter.paints > 0 && counter.posted > 0);

        QTest::mouseClick(command2(), Qt::LeftButton);
        QTest::keyClick(form_->windowHandle(), Qt::Key_S, Qt::AltModifier);
        // The third way to press the button, the one assistive tools use. It calls the action
        // directly and so does not pass through mouse or key handling.
        QAccessible::queryAccessibleInterface(command2())->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
        QTest::qWait(100);
        QCOMPARE(scans.load(), 1);
        QCOMPARE(statusText(), QString("[09:04:00] Scanning File: /data/slow.bin\r\n"));
        form_->removeEventFilter(&counter);
        text2()->viewport()->removeEventFilter(&counter);

        // The verdict first; then what waited starts the next scan.
        release = true;
        QTRY_VERIFY(statusText().endsWith("No Suspicious Code Detected: File is Safe."));
        // At least two, not exactly two: how many of the three waiting presses turn into scans is
        // left open. release stays true, so those scans end at once.
        QTRY_VERIFY(scans.load() >= 2);
        QTRY_VERIFY(!form_->scanning());
        // Override cursors form a stack, and null means that it is empty: each cursor set for a
        // scan has been taken back, also for the scans that followed the first.
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    void closingDuringAScanEndsIt() {
        std::atomic<bool> release{false}, sawCancel{false};
        std::atomic<int> scans{0};
        form_ = formWithSlowScan(release, scans, sawCancel);
        showForm();
        text1()->setText("/data/slow.bin");
        QTest::mouseClick(command2(), Qt::LeftButton);
        // Waits for the scan function itself to start. Closing earlier could end the scan before
        // it ever looked at the cancel flag, and sawCancel would prove nothing.
        QTRY_COMPARE(scans.load(), 1);
        QElapsedTimer timer;
        timer.start();
        QVERIFY(form_->close());
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString("%1 ms").arg(timer.elapsed())));
        QVERIFY(sawCancel.load());
        QVERIFY(!form_->scanning());
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // A scan abandoned on closing still posts its verdict. Shown again and
    // scanning anew, the window drops that late verdict: the new scan's
    // first line stays alone until its own verdict comes.
    void staleVerdictIsDropped() {
        std::atomic<bool> release{false}, sawCancel{false};
        std::atomic<int> scans{0};
        form_ = formWithSlowScan(release, scans, sawCancel);
        showForm();
        text1()->setText("/data/first.bin");
        QTest::mouseClick(command2(), Qt::LeftButton);
        QTRY_COMPARE(scans.load(), 1);
        QVERIFY(form_->close());  // the first scan's verdict is queued, not yet delivered
        // Shown and scanning again before any event is handled.
        form_->show();
        text1()->setText("/data/second.bin");
        // Calls the button directly instead of sending mouse events, keeping to the rule that
        // nothing queued is handled until the second scan has been started.
        command2()->click();
        QTRY_COMPARE(scans.load(), 2);
        QTest::qWait(50);  // the queued verdict of the first scan is delivered now
        // The first scan also ended with a "File is Safe." verdict. If it were accepted here, the
        // text would have a second line, scanning() would be false and the busy cursor gone; the
        // three checks cover these signs one by one.
        QCOMPARE(statusText(), QString("[09:04:00] Scanning File: /data/second.bin\r\n"));
        QVERIFY(form_->scanning());
        QVERIFY(QApplication::overrideCursor() != nullptr);
        release.store(true);
        QTRY_VERIFY(!form_->scanning());
        QCOMPARE(statusText(), QString("[09:04:00] Scanning File: /data/second.bin\r\n"
                                       "[09:04:00] No Suspicious Code Detected: File is Safe."));
        QVERIFY(QApplication::overrideCursor() == nullptr);
    }

    // A zip of zips of zips over 64 MiB of zeros: the real unpacking takes
    // many seconds over it, long enough to be closed in the middle.
    QString writeZipOfZips(const QString& name) {
        // 64 << 20 is 67,108,864 bytes. The array holds the contents for the level being written
        // and is replaced by the finished zip at the end of each round.
        QByteArray level(64 << 20, '\0');
        QString memberName = "zeros";
        for (int depth = 0; depth < 3; ++depth) {
            const QString path = dir_.filePath(QString("level%1.zip").arg(depth));
            archive* a = archive_write_new();
            if (archive_write_set_format_zip(a) != ARCHIVE_OK ||
                archive_write_set_options(a, "zip:compression=deflate") != ARCHIVE_OK ||
                archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK) {
                qFatal("cannot write zip");
            }
            // The innermost zip has one member and the two around it ten each, so unpacking
            // everything means 10 * 10 = 100 times 64 MiB, or 6400 MiB, from a small file. The
            // copy number in front gives the members of one zip different names.
            for (int copy = 0; copy < (depth == 0 ? 1 : 10); ++copy) {
                archive_entry* e = archive_entry_new();
                archive_entry_set_pathname(e, qPrintable(QString("%1-%2").arg(copy).arg(memberName)));
                archive_entry_set_filetype(e, AE_IFREG);
                archive_entry_set_perm(e, 0644);
                archive_entry_set_size(e, level.size());
                archive_write_header(a, e);
                archive_write_data(a, level.constData(), static_cast<size_t>(level.size()));
                archive_entry_free(e);
            }
            // The zip is complete only once the writer is freed, so this has to come before the
            // file is read back as the next level's member.
            archive_write_free(a);
            QFile f(path);
            if (!f.open(QIODevice::ReadOnly)) qFatal("cannot read zip");
            level = f.readAll();
            memberName = QString("level%1.zip").arg(depth);
        }
        return writeFile(name, level);
    }

    // The real scan, deep in decoding, stops as soon as the window closes.
    void closingDuringARealUnpackingScanEndsIt() {
        form_ = std::make_unique<Form1>([](QWidget*, const QString&) { return QString(); },
                                        [] { return vorlane::TimeOfDay{9, 4, 0}; });
        bool stuck = false;
        form_->setOnStuckScan([&] { stuck = true; });
        showForm();
        text1()->setText(writeZipOfZips("bomb.zip"));
        QTest::mouseClick(command2(), Qt::LeftButton);
        // Gives the scan time to get into the decoding. The check that follows fails the test if
        // the scan has finished already, in which case closing would have nothing to interrupt.
        QTest::qWait(500);
        QVERIFY(form_->scanning());
        QElapsedTimer timer;
        timer.start();
        QVERIFY(form_->close());
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString("%1 ms").arg(timer.elapsed())));
        // Being quick is not enough: the form must have seen the scan end by itself, without
        // falling back on the callback for a scan that will not stop.
        QVERIFY(!stuck);
    }

    // A scan that does not stop when told is not waited for past a second:
    // the program ends without it.
    void closingDuringAStuckScanGivesUpAfterASecond() {
        std::atomic<bool> release{false};
        form_ = std::make_unique<Form1>(
            [](QWidget*, const QString&) { return QString(); }, [] { return vorlane::TimeOfDay{9, 4, 0}; },
            [&](const std::string&, const std::atomic<bool>&) {
                while (!release.load()) QThread::msleep(2);
                return vorlane::ScanResult(vorlane::ScanVerdict::NoSuspiciousCode);
            });
        // Stays -1 when the callback is never called, and that fails the lower bound in the last
        // check.
        qint64 gaveUpAfter = -1;
        QElapsedTimer timer;
        form_->setOnStuckScan([&] {
            gaveUpAfter = timer.elapsed();
            // Lets the scan thread return, since the test program goes on and still has to destroy
            // the form.
            release = true;  // in the program, the process ends here
        });
        showForm();
        text1()->setText("/data/stuck.bin");
        QTest::mouseClick(command2(), Qt::LeftButton);
        timer.start();
        QVERIFY(form_->close());
        // The lower bound shows that the form did wait before giving up, with 100 ms of slack
        // below the second; the upper one allows for a busy machine.
        QVERIFY2(gaveUpAfter >= 900 && gaveUpAfter < 2000, qPrintable(QString("%1 ms").arg(gaveUpAfter)));
    }

    // Closing while a worker reading an archive is stopped in the middle of
    // an entry: the wait for it ends with the window, within the second.
    void closingDuringAStalledWorkerEndsIt() {
        const QString path = dir_.filePath("stalled.cpio");
        archive* a = archive_write_new();
        archive_write_set_format_cpio_newc(a);
        if (archive_write_open_filename(a, QFile::encodeName(path).constData()) != ARCHIVE_OK) qFatal("cannot write cpio");
        // 4 << 20 is 4,194,304 bytes: large enough that the worker is stopped with the entry's
        // data still to be delivered.
        const QByteArray member(4 << 20, 'x');
        archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, "big.bin");
        archive_entry_set_filetype(e, AE_IFREG);
        archive_entry_set_perm(e, 0644);
        archive_entry_set_size(e, member.size());
        archive_write_header(a, e);
        archive_write_data(a, member.constData(), static_cast<size_t>(member.size()));
        archive_entry_free(e);
        archive_write_free(a);
        std::atomic<bool> stopped{false};
        form_ = std::make_unique<Form1>(
            [](QWidget*, const QString&) { return QString(); }, [] { return vorlane::TimeOfDay{9, 4, 0}; },
            [&](const std::string& file, const std::atomic<bool>& cancel) {
                const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
                vorlane::unpack::FileSource source(fd);
                // The cancel flag reaches the archive reader as a function to ask, so a wait for
                // the worker's answer can be given up when the window closes.
                vorlane::unpack::RemoteArchive remote([&cancel] { return cancel.load(); }, std::uint64_t{1} << 30);
                vorlane::ScanFailure why = vorlane::ScanFailure::None;
                if (remote.open(vorlane::unpack::Kind::Cpio, source, 16 << 20, why) == vorlane::unpack::RemoteArchive::Opened::Yes &&
                    remote.next(why) == vorlane::unpack::RemoteArchive::Next::Entry) {
                    ::kill(remote.workerPid(), SIGSTOP);
                    // Set only after the stop signal has been sent, so the test does not close the
                    // window while the worker is still running freely.
                    stopped = true;
                    const unsigned char* block = nullptr;
                    // Reads until there is nothing more or an error. With the worker stopped the
                    // loop comes to hang inside read(), and it must get out of there through the
                    // cancel function, not through the worker.
                    while (remote.data().read(&block) > 0) {
                    }
                }
                ::close(fd);
                return vorlane::ScanResult(vorlane::ScanVerdict::ScanFailed, 0, vorlane::ScanFailure::ReadError);
            });
        bool stuck = false;
        form_->setOnStuckScan([&] { stuck = true; });
        showForm();
        text1()->setText(path);
        QTest::mouseClick(command2(), Qt::LeftButton);
        QTRY_VERIFY(stopped.load());
        // Time for the loop to use up whatever had arrived before the stop and to settle into
        // waiting. The next check confirms that it has not ended early.
        QTest::qWait(200);
        QVERIFY(form_->scanning());
        QElapsedTimer timer;
        timer.start();
        QVERIFY(form_->close());
        QVERIFY2(timer.elapsed() < 1000, qPrintable(QString("%1 ms").arg(timer.elapsed())));
        QVERIFY(!stuck);
    }

    void secondScanReplacesTheFirst() {
        showForm();
        // The first file comes through the dialog and the second straight into the box, so a
        // choice made earlier must not linger and be scanned again.
        dialogAnswer_ = writeFile("bad.bin", "flash0:/");
        QTest::mouseClick(command1(), Qt::LeftButton);
        scan();
        QCOMPARE(text2()->textColour(), vorlane::Red);
        const QString good = writeFile("good.bin", "fine");
        text1()->setText(good);
        scan();
        QCOMPARE(statusText(),
                 "[09:04:00] Scanning File: " + good + "\r\n[09:04:00] No Suspicious Code Detected: File is Safe.");
        // The red of the detection has to go along with its text; a box that only replaced the
        // words would leave the clean verdict red.
        QCOMPARE(text2()->textColour(), vorlane::Black);
    }
};

// The exit status is the one qExec() returns, the number of failed tests, so 0 means that
// everything passed. It is kept in a variable because the workers are still to be stopped after
// the last test.
int main(int argc, char** argv) {
    // As the program does: the parent of the workers first, before Qt.
    vorlane::unpack::startWorkerParent();
    QApplication app(argc, argv);
    Form1Test test;
    const int status = QTest::qExec(&test, argc, argv);
    vorlane::unpack::stopWorkers();
    return status;
}
#include "window_test.moc"

// The main window: pick a file, press Scan File, read the verdict.
#pragma once

#include <QFont>
#include <QObject>
#include <QPixmap>
#include <QPointer>
#include <QString>
#include <QWidget>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "scan/status_log.h"

class FileBox;
class QMimeData;
class QPushButton;
class StatusTextBox;

// Shows an Open dialog over `parent`, starting at `start` when that is not
// empty (a file to preselect, or a folder), and gives the chosen path, or
// an empty string when the user cancels.
using FileChooser = std::function<QString(QWidget* parent, const QString& start)>;
QString chooseFileWithDialog(QWidget* parent, const QString& start);

// The banner for a screen of this scale: the 319 x 69 drawing, or above a
// scale of 1 the drawing at twice the size, brought to the scale.
QPixmap bannerPixmap(qreal devicePixelRatio);

// Where the Open dialog starts for what the file box holds: that file when
// it exists, that folder, or the folder the named file would be in.
QString dialogStart(const QString& fileBox);

// The largest size, down from `font`'s, at which every one of `lines` fits
// in `room` pixels.
QFont fontThatFits(QFont font, const QStringList& lines, int room);

// The Open dialog and the path it last gave; it has no visible part.
class CommonDialog : public QObject {
public:
    CommonDialog(FileChooser chooser, QWidget* dialogParent, QObject* owner);
    void ShowOpen();
    const QString& FileName() const { return fileName_; }
    // Where the next ShowOpen starts; empty for the dialog's own choice.
    void setStart(const QString& start) { start_ = start; }

private:
    FileChooser chooser_;
    QWidget* dialogParent_;
    QString fileName_;
    QString start_;
};

// The one local file a drag carries, or an empty string when it carries
// several, a remote one, or none.
QString singleLocalFile(const QMimeData* mime);

// The scan the Scan command runs, off the window's thread. It gives up soon
// after `cancel` turns true, with a result that is never safe.
using WindowScanner = std::function<vorlane::ScanResult(const std::string& fileName, const std::atomic<bool>& cancel)>;

// The file, then what is packed inside it.
vorlane::ScanResult scanFileAndArchives(const std::string& fileName, const std::atomic<bool>& cancel);

// Holds the user's input to a window while a scan runs, and hands it over
// in its order once the verdict is written.
class InputHold : public QObject {
public:
    explicit InputHold(QWidget* window) : QObject(window), window_(window) {}
    void start();
    // Stops holding, and delivers what was held.
    void release();

protected:
    bool eventFilter(QObject* receiver, QEvent* event) override;

private:
    QWidget* window_;
    std::vector<std::pair<QPointer<QObject>, std::unique_ptr<QEvent>>> held_;
};

class Form1 : public QWidget {
public:
    explicit Form1(FileChooser chooser = chooseFileWithDialog,
                   vorlane::Clock clock = vorlane::localTimeOfDay,
                   WindowScanner scanner = scanFileAndArchives, QWidget* parent = nullptr);
    ~Form1() override;

    // A scan is running: its first line is shown, its verdict is to come.
    bool scanning() const { return scanning_; }

    // What closing does when a scan has not stopped a second after it was
    // told to: the program ends without waiting for it. Tests put their
    // own in.
    void setOnStuckScan(std::function<void()> onStuck) { onStuck_ = std::move(onStuck); }

    // Puts a path into the file box as a choice in the Open dialog does, for
    // a file named on the command line; nothing is scanned until asked.
    void chooseFile(const QString& path);

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;

private:
    void createBanner();
    void createScanFrame();
    void createStatusFrame(FileChooser chooser);

    void Form1_Load();
    void Command1_Click();
    void Text1_Change();
    void Command2_Click();

    // The verdict of the scan numbered `scan`; dropped when that scan is no
    // longer the current one (it was abandoned, and another may run).
    void scanFinished(const vorlane::ScanResult& result, std::uint64_t scan);
    // Stops a running scan without its verdict, and waits for its thread.
    void abandonScan();

    vorlane::Clock clock_;
    WindowScanner scanner_;
    bool scanning_ = false;
    std::uint64_t currentScan_ = 0;  // the number of the scan running, or of the last one
    std::atomic<bool> cancel_{false};
    std::thread worker_;
    // Set by the scan's thread as its last step, so closing can wait for it
    // a while and no longer.
    std::mutex workerMutex_;
    std::condition_variable workerEnded_;
    bool workerDone_ = false;
    std::function<void()> onStuck_;
    InputHold* hold_ = nullptr;
    // Button presses that came while a scan ran, not as input (from a
    // screen reader, say): done after the verdict, as input is.
    std::vector<void (Form1::*)()> deferred_;
    FileBox* Text1 = nullptr;
    QPushButton* Command2 = nullptr;
    StatusTextBox* Text2 = nullptr;
    CommonDialog* CommonDialog1 = nullptr;
};

// The main window: pick a file, press Scan File, read the verdict.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>

#include "scan/status_log.h"

class FileBox;
class QMimeData;
class QPushButton;
class StatusTextBox;

// Shows an Open dialog over `parent`, starting in `folder` when that is not
// empty, and gives the chosen path, or an empty string when the user cancels.
using FileChooser = std::function<QString(QWidget* parent, const QString& folder)>;
QString chooseFileWithDialog(QWidget* parent, const QString& folder);

// The Open dialog and the path it last gave; it has no visible part.
class CommonDialog : public QObject {
public:
    CommonDialog(FileChooser chooser, QWidget* dialogParent, QObject* owner);
    void ShowOpen();
    const QString& FileName() const { return fileName_; }
    // The folder the next ShowOpen starts in; empty for the dialog's own choice.
    void setInitDir(const QString& folder) { initDir_ = folder; }

private:
    FileChooser chooser_;
    QWidget* dialogParent_;
    QString fileName_;
    QString initDir_;
};

// The one local file a drag carries, or an empty string when it carries
// several, a remote one, or none.
QString singleLocalFile(const QMimeData* mime);

// The scan the Scan command runs: the file, then what is packed inside it.
vorlane::ScanResult scanFileAndArchives(const std::string& fileName);

class Form1 : public QWidget {
public:
    explicit Form1(FileChooser chooser = chooseFileWithDialog,
                   vorlane::Clock clock = vorlane::localTimeOfDay,
                   vorlane::Scanner scanner = scanFileAndArchives, QWidget* parent = nullptr);

    // Puts a path into the file box as a choice in the Open dialog does, for
    // a file named on the command line; nothing is scanned until asked.
    void chooseFile(const QString& path);

protected:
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

    vorlane::Clock clock_;
    vorlane::Scanner scanner_;
    FileBox* Text1 = nullptr;
    QPushButton* Command2 = nullptr;
    StatusTextBox* Text2 = nullptr;
    CommonDialog* CommonDialog1 = nullptr;
};

// The main window: pick a file, press Scan File, read the verdict.
#pragma once

#include <QObject>
#include <QString>
#include <QWidget>
#include <functional>

#include "scan/status_log.h"

class QLineEdit;
class QPushButton;
class StatusTextBox;

// Shows an Open dialog over `parent` and gives the chosen path, or an
// empty string when the user cancels.
using FileChooser = std::function<QString(QWidget* parent)>;
QString chooseFileWithDialog(QWidget* parent);

// The Open dialog and the path it last gave; it has no visible part.
class CommonDialog : public QObject {
public:
    CommonDialog(FileChooser chooser, QWidget* dialogParent, QObject* owner);
    void ShowOpen();
    const QString& FileName() const { return fileName_; }

private:
    FileChooser chooser_;
    QWidget* dialogParent_;
    QString fileName_;
};

class Form1 : public QWidget {
public:
    explicit Form1(FileChooser chooser = chooseFileWithDialog,
                   vorlane::Clock clock = vorlane::localTimeOfDay, QWidget* parent = nullptr);

private:
    void createBanner();
    void createScanFrame();
    void createStatusFrame(FileChooser chooser);

    void Form1_Load();
    void Command1_Click();
    void Text1_Change();
    void Command2_Click();

    vorlane::Clock clock_;
    QLineEdit* Text1 = nullptr;
    QPushButton* Command2 = nullptr;
    StatusTextBox* Text2 = nullptr;
    CommonDialog* CommonDialog1 = nullptr;
};

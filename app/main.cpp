#include <QApplication>

#include "app/application.h"
#include "app/form1.h"

int main(int argc, char* argv[]) {
    QApplication app(argc, argv);
    setUpApplication();

    Form1 window;  // built hidden; its Load step has already run
    window.show();
    return QApplication::exec();
}

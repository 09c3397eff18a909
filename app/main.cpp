#include "app/kestrune.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    // The program takes no options, and Qt's own (-stylesheet, -platform, -testability, -reverse, ...) would
    // let whoever starts the elevated installer restyle it or load a library into it: Qt sees the program's
    // name alone. (On Windows, QCoreApplication::arguments() reads the real command line only for an argv that
    // is the runtime's own, which this is not once anything follows the name.)
    char fallbackName[] = "kestrune";
    char* qtArgv[] = {argc > 0 && argv[0] ? argv[0] : fallbackName, nullptr};
    int qtArgc = 1;
    QApplication app(qtArgc, qtArgv);
    Kestrune window;
    window.show();
    return app.exec();
}

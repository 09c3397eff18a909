#include "app/kestrune.h"

#include <QApplication>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    Kestrune window;
    window.show();
    return app.exec();
}

// The start-up baseline: a window with what every window like the installer's costs (its size, its Chinese
// title, one Chinese label, so the same fonts load) and nothing of the installer itself.

#include <QApplication>
#include <QLabel>
#include <QMainWindow>

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QMainWindow window;
    window.resize(600, 519);
    window.setWindowTitle(QStringLiteral("Tavrelillustrator(AI)插件安装程序"));
    window.setCentralWidget(new QLabel(QStringLiteral("  安装进度")));
    window.show();
    return app.exec();
}

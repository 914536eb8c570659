// Program start: the application, its main form, the event loop until the
// form has closed.
#include "mainform.h"
#include "run/outputfile.h"
#include "run/workerthread.h"

#include <QApplication>
#include <QIcon>

int main(int argc, char* argv[]) {
    tessily::IgnoreFileSizeSignal();
    tessily::RemoveTemporariesOnSignal();
    QApplication app(argc, argv);
    // The name, not the display name: Qt would append a display name to
    // every window caption.
    QApplication::setApplicationName(QStringLiteral("Morvane Tessily"));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessily"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tessily.png")));

    tessily::TQtDialogs dialogs;
    tessily::TForm1 Form1(dialogs);
    Form1.show();
    return app.exec();
}

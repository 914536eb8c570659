// Program start: --help and --version answered without a display, then the
// application, its main form with the files it was given, and the event
// loop until the form has closed.
#include "mainform.h"
#include "run/outputfile.h"
#include "run/workerthread.h"
#include "startargs.h"
#include "tessily_version.h"

#include <QApplication>
#include <QIcon>

#include <cstdio>

namespace {

int Refuse(const QString& error) {
    std::fprintf(stderr, "tessily: %s\nTry 'tessily --help' for more information.\n",
                 error.toLocal8Bit().constData());
    return 2;
}

} // namespace

int main(int argc, char* argv[]) {
    // Looked at before Qt opens a display, which a terminal without one
    // lacks; Qt's own options are not taken out yet.
    QStringList raw;
    for (int i = 1; i < argc; ++i)
        raw << QString::fromLocal8Bit(argv[i]);
    const tessily::TStartArgs early = tessily::ParseStartArgs(raw, true);
    if (early.help || early.version) {
        const QString text = early.help ? tessily::StartUsage() : tessily::StartVersion();
        std::fputs(text.toLocal8Bit().constData(), stdout);
        return 0;
    }
    if (!early.error.isEmpty())
        return Refuse(early.error);

    tessily::IgnoreFileSizeSignal();
    tessily::RemoveTemporariesOnSignal();
    QApplication app(argc, argv);
    // The name, not the display name: Qt would append a display name to
    // every window caption.
    QApplication::setApplicationName(QStringLiteral("Morvane Tessily"));
    // The one version, for whatever asks Qt for it.
    QApplication::setApplicationVersion(QStringLiteral(TESSILY_FILE_VERSION));
    QGuiApplication::setDesktopFileName(QStringLiteral("tessily"));
    QApplication::setWindowIcon(QIcon(QStringLiteral(":/tessily.png")));

    const tessily::TStartArgs args = tessily::ParseStartArgs(QCoreApplication::arguments().mid(1));
    if (!args.error.isEmpty())
        return Refuse(args.error);

    tessily::TQtDialogs dialogs;
    tessily::TForm1 Form1(dialogs);
    Form1.show();
    if (!args.files.isEmpty())
        Form1.OpenFiles(args.files);
    return app.exec();
}

// The program's own arguments: files to open, --help and --version, which
// are answered on standard output without a display.
#pragma once

#include <QString>
#include <QStringList>

namespace tessily {

struct TStartArgs {
    bool help = false;
    bool version = false;
    QStringList files; // as given; "--" ends the options
    QString error;     // an unknown option; empty when all is well
};

// `args` without the program's name (Qt's own options taken out already).
TStartArgs ParseStartArgs(const QStringList& args);

// The --help and --version texts.
QString StartUsage();
QString StartVersion();

} // namespace tessily

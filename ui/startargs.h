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

// `args` without the program's name. Before Qt has taken its own options out
// (`qtOptionsLeft`), words with one dash may be Qt's and are passed over;
// an unknown "--option" is an error either way.
TStartArgs ParseStartArgs(const QStringList& args, bool qtOptionsLeft = false);

// The --help and --version texts.
QString StartUsage();
QString StartVersion();

} // namespace tessily

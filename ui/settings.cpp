#include "settings.h"

#include <QFileInfo>
#include <QSettings>

namespace tessily {

namespace {

const char kLastFolder[] = "files/lastFolder";
const char kRecent[] = "files/recent";

// A fresh object each time: it reads what another window, or an earlier
// run of the program, has written.
QSettings Store() {
    return QSettings(QStringLiteral("Morvane"), QStringLiteral("tessily"));
}

} // namespace

QString LastFolder() {
    return Store().value(QLatin1String(kLastFolder)).toString();
}

void RememberFolderOf(const QString& path) {
    if (path.isEmpty())
        return;
    Store().setValue(QLatin1String(kLastFolder), QFileInfo(path).absolutePath());
}

QStringList RecentFiles() {
    return Store().value(QLatin1String(kRecent)).toStringList();
}

void AddRecentFile(const QString& path) {
    if (path.isEmpty())
        return;
    const QString absolute = QFileInfo(path).absoluteFilePath();
    QStringList files = RecentFiles();
    files.removeAll(absolute);
    files.prepend(absolute);
    while (files.size() > kMaxRecentFiles)
        files.removeLast();
    Store().setValue(QLatin1String(kRecent), files);
}

void ClearRecentFiles() {
    Store().remove(QLatin1String(kRecent));
}

} // namespace tessily

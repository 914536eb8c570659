// What the window keeps across restarts, in the user's settings file
// (QSettings: ~/.config/Morvane/tessily.conf): the folder the file dialogs
// last took a file from, and the lists last opened.
#pragma once

#include <QString>
#include <QStringList>

namespace tessily {

// The most lists File > Open Recent holds.
constexpr int kMaxRecentFiles = 8;

// The folder of the file last chosen in a file dialog; empty at first.
QString LastFolder();
void RememberFolderOf(const QString& path);

// Most recent first, each once.
QStringList RecentFiles();
void AddRecentFile(const QString& path);
void ClearRecentFiles();

} // namespace tessily

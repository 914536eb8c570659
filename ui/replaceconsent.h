// Which existing files the user agreed to have replaced, each as it stood
// when they agreed: in the save dialog that chose it (which asks before it
// gives back a file that exists) or in answer to the window's question. A
// file that has changed since, or was not there then (a run wrote it, or
// another program), is asked about again before a job replaces it.
#pragma once

#include <QHash>
#include <QString>
#include <QStringList>

#include <cstdint>

class QWidget;

namespace tessily {

class TDialogs;

class TReplaceConsent {
public:
    // The user agreed to have `path` replaced as it stands now.
    void Agreed(const QString& path);

    // True when every file of `targets` that exists may be replaced: the
    // user agreed to it before, or agrees now, asked once for all of them
    // in a question owned by `owner` and captioned `caption` (No, the
    // default, keeps them and the job does not run).
    bool MayReplace(TDialogs& dialogs, QWidget* owner, const QString& caption,
                    const QStringList& targets);

    // The files of `paths` that exist and that the user has not agreed to
    // have replaced as they stand now, each once.
    QStringList Unagreed(const QStringList& paths) const;

    // What a file is: the same values for the same file, unchanged.
    struct TStamp {
        bool exists = false;
        uint64_t dev = 0, ino = 0, size = 0;
        int64_t mtime = 0, ctime = 0; // nanoseconds
        bool operator==(const TStamp&) const = default;
    };
    static TStamp StampOf(const QString& path);

private:
    QHash<QString, TStamp> agreed_;
};

} // namespace tessily

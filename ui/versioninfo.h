// The program's version strings, looked up by name as the caption and the
// message boxes need them.
#pragma once

#include <QMap>
#include <QString>

namespace tessily {

class TVersionInfo {
public:
    // The strings compiled into this program.
    TVersionInfo();
    explicit TVersionInfo(QMap<QString, QString> values) : values_(std::move(values)) {}

    // "ProductName", "FileVersion", "LegalCopyright"; an unknown name reads as
    // the empty string.
    QString StringValue(const QString& name) const { return values_.value(name); }

private:
    QMap<QString, QString> values_;
};

// ProductName + " V" + FileVersion + ", " + LegalCopyright.
QString CaptionFrom(const TVersionInfo& ver);

} // namespace tessily

/*
 * Fills a name-to-string map from the version macros, which must be string literals, and joins
 * three lookups into the caption.
 */
#include "versioninfo.h"

#include "tessily_version.h"

namespace tessily {

TVersionInfo::TVersionInfo()
    : values_{{QStringLiteral("ProductName"), QStringLiteral(TESSILY_PRODUCT_NAME)},
              {QStringLiteral("FileVersion"), QStringLiteral(TESSILY_FILE_VERSION)},
              {QStringLiteral("LegalCopyright"), QStringLiteral(TESSILY_LEGAL_COPYRIGHT)}} {}

QString CaptionFrom(const TVersionInfo& ver) {
    // The separators stay even when a name is missing: an empty map gives " V, ".
    return ver.StringValue(QStringLiteral("ProductName")) + QStringLiteral(" V") +
           ver.StringValue(QStringLiteral("FileVersion")) + QStringLiteral(", ") +
           ver.StringValue(QStringLiteral("LegalCopyright"));
}

} // namespace tessily

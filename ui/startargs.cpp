/*
 * Sorts each argument in one pass into a flag, a file or an error, and builds the help and version
 * texts from literals joined at compile time. Parsing prints nothing and goes on after an error,
 * so several result fields can be set at once.
 */
#include "startargs.h"

#include "tessily_version.h"

namespace tessily {

TStartArgs ParseStartArgs(const QStringList& args, bool qtOptionsLeft) {
    TStartArgs parsed;
    // The first "--" clears this, and every later word is a file: "-- --help" gives the file
    // "--help" and leaves help false.
    bool options = true;
    for (const QString& arg : args) {
        if (options && arg == QLatin1String("--")) {
            options = false;
        } else if (options && (arg == QLatin1String("--help") || arg == QLatin1String("-h"))) {
            parsed.help = true;
        } else if (options && arg == QLatin1String("--version")) {
            parsed.version = true;
        } else if (options && arg.startsWith('-') && arg != QLatin1String("-")) {
            // Only the dashed word is skipped: with "-platform xcb", "xcb" still lands in files.
            // "-h" was matched above, so it counts in this mode too.
            if (qtOptionsLeft && !arg.startsWith(QLatin1String("--")))
                continue;
            // The first unknown option is kept; later ones don't replace it.
            if (parsed.error.isEmpty())
                parsed.error = QStringLiteral("unknown option '%1'").arg(arg);
        } else {
            parsed.files << arg;
        }
    }
    return parsed;
}

QString StartUsage() {
    return QStringLiteral(
        "Usage: tessily [FILE]...\n"
        "Opens the " TESSILY_PRODUCT_NAME " window: remove duplicate URLs or domains, merge,\n"
        "split, subtract, find the common lines of and count very long URL lists.\n"
        "\n"
        "One FILE becomes the source of the duplicate removal; several FILEs are\n"
        "selected for the merge, in the order given.\n"
        "\n"
        "  -h, --help     show this help and exit\n"
        "      --version  show the version and exit\n"
        "\n"
        "The standard options of Qt programs are taken as well (-platform, -display).\n"
        "tessily-cli does the same jobs from the command line.\n");
}

QString StartVersion() {
    return QStringLiteral("tessily (" TESSILY_PRODUCT_NAME ") " TESSILY_FILE_VERSION
                          "\n" TESSILY_LEGAL_COPYRIGHT "\n");
}

} // namespace tessily

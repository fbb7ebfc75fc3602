/*
 * Adds the compiled-in alias file to the current fontconfig configuration from memory, at most
 * once per process.
 */
#include "controls/FontAliases.h"

#include <fontconfig/fontconfig.h>

#include <QByteArray>
#include <QFile>
#include <mutex>

namespace tellaro {

bool installFontAliases() {
    static std::once_flag once;
    static bool installed = false;
    // A failure is not retried: installed stays false and later callers get that same answer.
    std::call_once(once, [] {
        QFile file(QStringLiteral(":/fonts/tellaro-fonts.conf"));
        if (!file.open(QIODevice::ReadOnly)) return;
        const QByteArray conf = file.readAll();
        FcConfig* config = FcConfigGetCurrent();
        if (config == nullptr) return;
        installed =
            FcConfigParseAndLoadFromMemory(
                config, reinterpret_cast<const FcChar8*>(conf.constData()), FcTrue) == FcTrue;
    });
    return installed;
}

}  // namespace tellaro

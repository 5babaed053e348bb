/*
 * Lists the installer's localized folders, reads translations, documents and images below the
 * directory that resources_ holds, and orders and names languages for display. A caller takes
 * language codes from localizations, may reorder them, and passes one back to document or
 * localized.
 */
#include "installer/InstallerTexts.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QMap>

InstallerTexts::InstallerTexts(std::string directory) : resources_(std::move(directory)) {}

QStringList InstallerTexts::localizations() const {
    QDir dir(QString::fromStdString(resources_.directory()));
    QStringList found;
    for (const QString& entry : dir.entryList({"*.lproj"}, QDir::Dirs, QDir::Name)) {
        // ".lproj" is six characters, so "en.lproj" becomes "en".
        QString code = entry.chopped(6);
        if (!foundation::isValidLanguageTag(code.toStdString())) continue;
        if (QFile::exists(dir.filePath(entry + "/EULA.html"))) found << code;
    }
    if (found.removeOne("en")) found.prepend("en");
    return found;
}

QString InstallerTexts::localized(const char* key, const QString& language) const {
    return QString::fromStdString(
        resources_.localizedString(kInstallerStringsTable, key, language.toStdString()));
}

std::optional<QString> InstallerTexts::document(const QString& name, const QString& type,
                                                const QString& language, bool& missing) const {
    // A language tag that fails the check counts as missing too; it is checked before it becomes
    // part of a path.
    missing = true;
    if (!foundation::isValidLanguageTag(language.toStdString())) return std::nullopt;
    QString path = QString::fromStdString(resources_.directory()) + "/" + language + ".lproj/" +
                   name + "." + type;
    QFile file(path);
    if (!file.exists()) return std::nullopt;
    missing = false;
    if (file.size() > kMaxDocumentBytes || !file.open(QIODevice::ReadOnly)) return std::nullopt;
    // Asking for one byte over the limit catches a file that grew after the size test.
    QByteArray bytes = file.read(kMaxDocumentBytes + 1);
    if (bytes.size() > kMaxDocumentBytes) return std::nullopt;
    return QString::fromUtf8(bytes);
}

QPixmap InstallerTexts::image(const QString& name) const {
    return QPixmap(QString::fromStdString(resources_.directory()) + "/" + name + ".png");
}

// With en, de, fr and the preferences fr-CA, fr, de the result is fr, en, de: the others keep
// their order.
QStringList sortLanguagesInPreferredOrder(const QStringList& localizations,
                                          const QStringList& preferred) {
    QStringList sorted = localizations;
    for (const QString& language : preferred) {
        qsizetype at = sorted.indexOf(language);
        if (at < 0) continue;
        sorted.move(at, 0);
        break;
    }
    return sorted;
}

QString displayNameForLocalization(const QString& code) {
    QLocale locale(code);
    QString name = locale.nativeLanguageName();
    bool bare = !code.contains('-') && !code.contains('_');
    if (bare && locale.language() != QLocale::C) {
        QMap<QString, int> votes;
        for (const QLocale& l :
             QLocale::matchingLocales(locale.language(), locale.script(), QLocale::AnyTerritory))
            ++votes[l.nativeLanguageName()];
        // A tie goes to the name that sorts first, since QMap iterates in key order and only a
        // higher count replaces the best.
        int best = 0;
        for (auto it = votes.cbegin(); it != votes.cend(); ++it)
            if (it.value() > best) best = it.value(), name = it.key();
    }
    if (name.isEmpty()) name = code;
    return name.left(1).toUpper() + name.mid(1);
}

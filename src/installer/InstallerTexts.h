// The installer's texts: its localizations (the folders <lang>.lproj under the
// installer's resource folder that hold an "EULA.html"), the ReadMe and EULA
// documents in them, and the "Installer" strings table whose keys are the English
// texts.
//
//     <Resources>/installer/<lang>.lproj/ReadMe.html
//     <Resources>/installer/<lang>.lproj/EULA.html
//     <Resources>/installer/<lang>.lproj/Installer.strings
//     <Resources>/installer/AlertCautionIcon.png, Success.png
//
// The documents are HTML (Qt's text view reads no RTF). A document larger than
// kMaxDocumentBytes is not ours and is not read.
#pragma once

#include <QPixmap>
#include <QString>
#include <QStringList>
#include <optional>
#include <string>

#include "foundation/resources/Resources.h"

inline constexpr const char* kInstallerStringsTable = "Installer";
inline constexpr qint64 kMaxDocumentBytes = 4 << 20;

class InstallerTexts {
  public:
    // `directory` is the installer's resource folder.
    explicit InstallerTexts(std::string directory);

    // The folder's localizations: English first (the language the texts are
    // written in, so the fallback), then the others in name order.
    QStringList localizations() const;
    // The text of an English key in `language`'s table (the key itself when missing).
    QString localized(const char* key, const QString& language) const;
    // The document <language>.lproj/<name>.<type>, read whole; nullopt when it is
    // missing (`missing` set) or unreadable or too large (`missing` clear).
    std::optional<QString> document(const QString& name, const QString& type,
                                    const QString& language, bool& missing) const;
    QPixmap image(const QString& name) const;
    const std::string& directory() const { return resources_.directory(); }

  private:
    foundation::Resources resources_;
};

// A copy of `localizations` with the first of `preferred` (in preference order) that
// occurs in it, compared exactly, moved to the front; unchanged when none occurs.
QStringList sortLanguagesInPreferredOrder(const QStringList& localizations,
                                          const QStringList& preferred);

// A localization's name in its own language, capitalized ("fr" -> "Français"). For a
// bare language code, the name most of the language's locales give it, so that "en"
// is "English" and not one territory's variant.
QString displayNameForLocalization(const QString& code);

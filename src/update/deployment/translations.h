#pragma once

#include <QString>
#include <QTranslator>

#include <memory>

namespace au {

// The language of the texts a person reads. "auto" follows the desktop (QLocale::system(), which on
// the command line reads LC_ALL, LC_MESSAGES and LANG); "zh_CN" and "en" are fixed, for a site whose
// desktops are set otherwise. Our Chinese texts are embedded in the program, so a copy of the
// executable alone speaks Chinese; Qt's own (the buttons of its dialogs) come from the system's Qt.
// The fixed texts of the window and the log are the same in every language.
class Translations {
public:
    // Installs the translators of language into the application; they stay until destruction.
    explicit Translations(const QString& language = QStringLiteral("auto"));
    ~Translations();
    Translations(const Translations&) = delete;
    Translations& operator=(const Translations&) = delete;
    Translations(Translations&&) = delete;
    Translations& operator=(Translations&&) = delete;

    // Our Chinese texts when the desktop's language is Chinese, for the texts made before the application
    // object exists (Message::setTranslatorBeforeApplication); null otherwise. Needs no application.
    [[nodiscard]] static std::unique_ptr<QTranslator> forDesktopBeforeApplication();

    // Changes to another language; texts made before keep theirs.
    void select(const QString& language);

    // The language's name as the setting spells it ("auto", "zh_CN", "en"), or nothing when no
    // language of that name is known.
    [[nodiscard]] static QString normalized(const QString& language);
    // Whether our own texts are shown translated now.
    [[nodiscard]] bool translated() const { return m_ownInstalled; }
    // Whether Qt's own texts (the buttons of its dialogs) are shown translated now.
    [[nodiscard]] bool qtTranslated() const { return m_qtInstalled; }

private:
    void remove();

    QTranslator m_own;
    QTranslator m_qt;
    bool m_ownInstalled = false;
    bool m_qtInstalled = false;
};

} // namespace au

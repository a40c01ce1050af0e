/*
 * Chooses between the English source texts and their Chinese translations by installing
 * translators into the application, or none. The constructor and select share one path: the old
 * translators go out, the name is normalized, and Chinese is loaded when it is named or when
 * "auto" meets a Chinese desktop. Two flags record which translators are installed, and remove
 * relies on them.
 */
#include "update/deployment/translations.h"

#include <QCoreApplication>
#include <QLibraryInfo>
#include <QLocale>

namespace au {

Translations::Translations(const QString& language)
{
    select(language);
}

Translations::~Translations()
{
    remove();
}

QString Translations::normalized(const QString& language)
{
    // " ZH-cn " becomes "ZH_cn" here and matches "zh_CN"; the caller gets the known spelling, not
    // its own.
    QString name = language.trimmed();
    name.replace(QLatin1Char('-'), QLatin1Char('_'));
    for (const char* known : {"auto", "zh_CN", "en"}) {
        if (name.compare(QLatin1String(known), Qt::CaseInsensitive) == 0) {
            return QLatin1String(known);
        }
    }
    return {};
}

namespace {

// The desktop's first language for messages (LANGUAGE, LC_ALL, LC_MESSAGES, LANG, as the desktop sets
// them). Any Chinese reads these texts better than English; any other language gets English.
bool desktopIsChinese()
{
    const QStringList languages = QLocale::system().uiLanguages();
    return !languages.isEmpty() && languages.first().startsWith(QLatin1String("zh"));
}

bool loadOwn(QTranslator& translator)
{
    return translator.load(QLocale(QLocale::Chinese, QLocale::China), QStringLiteral("autoupdate"), QStringLiteral("_"),
                           QStringLiteral(":/i18n"));
}

} // namespace

std::unique_ptr<QTranslator> Translations::forDesktopBeforeApplication()
{
    auto translator = std::make_unique<QTranslator>();
    // The translator is handed over loaded but not installed, as installing needs the application
    // object.
    if (!desktopIsChinese() || !loadOwn(*translator)) {
        return nullptr;
    }
    return translator;
}

void Translations::select(const QString& language)
{
    // Comes before the early returns, so that a change from Chinese to English leaves no
    // translator installed.
    remove();
    const QString name = normalized(language);
    // An unknown language gives an empty name and is treated as English.
    if (name == QLatin1String("en") || name.isEmpty()) {
        return;
    }
    if (name == QLatin1String("auto") && !desktopIsChinese()) {
        return;
    }
    const QLocale chinese(QLocale::Chinese, QLocale::China);
    if (loadOwn(m_own)) {
        m_ownInstalled = QCoreApplication::installTranslator(&m_own);
    }
    // Loaded independently of our own texts: when Qt's file is not found, its dialogs stay
    // untranslated and ours still change.
    if (m_qt.load(chinese, QStringLiteral("qtbase"), QStringLiteral("_"),
                  QLibraryInfo::path(QLibraryInfo::TranslationsPath))) {
        m_qtInstalled = QCoreApplication::installTranslator(&m_qt);
    }
}

void Translations::remove()
{
    // The flags make a repeated call harmless, as when the destructor runs with nothing installed.
    if (m_ownInstalled) {
        QCoreApplication::removeTranslator(&m_own);
        m_ownInstalled = false;
    }
    if (m_qtInstalled) {
        QCoreApplication::removeTranslator(&m_qt);
        m_qtInstalled = false;
    }
}

} // namespace au

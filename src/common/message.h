#pragma once

#include <QCoreApplication>
#include <QString>
#include <QTranslator>

#include <concepts>

namespace au {

// A text that a person reads, held twice: in English, for the log and for searching, and in the
// language of the person at the screen, for the surface. The translation is looked up when the text is
// made, so a run installs its translators before anything can fail (see update/translations.h).
//
// Texts of our own are made with AU_TR("context", "English text"), which lupdate reads as
// QT_TRANSLATE_NOOP; texts from outside (a server's reply, a path, the system's error text) with
// Message::plain, and read the same in every language. Arguments fill the %1, %2, ... of both texts.
class Message {
public:
    Message() = default;

    [[nodiscard]] static Message plain(const QString& text) { return Message(text, text); }
    [[nodiscard]] static Message translated(const char* context, const char* source)
    {
        return Message(QString::fromUtf8(source), translate(context, source));
    }

    // The translator of the texts made before the application object exists, which is when a run by
    // root decides whether it may go on at all: Qt installs translators only into an application, and
    // making one reads files of the program's folder. Null for none; the caller keeps it alive.
    static void setTranslatorBeforeApplication(const QTranslator* translator) { earlyTranslator() = translator; }

    template <typename... Args> [[nodiscard]] Message arg(const Args&... args) const
    {
        return Message(m_english.arg(englishOf(args)...), m_shown.arg(shownOf(args)...));
    }

    // Both texts followed by another message, for a text made of parts (a list of reasons).
    Message& operator+=(const Message& more)
    {
        m_english += more.m_english;
        m_shown += more.m_shown;
        return *this;
    }

    [[nodiscard]] const QString& english() const { return m_english; }
    [[nodiscard]] const QString& shown() const { return m_shown; }
    [[nodiscard]] bool isEmpty() const { return m_english.isEmpty() && m_shown.isEmpty(); }

private:
    static const QTranslator*& earlyTranslator()
    {
        static const QTranslator* translator = nullptr;
        return translator;
    }
    static QString translate(const char* context, const char* source)
    {
        if (QCoreApplication::instance() == nullptr && earlyTranslator() != nullptr) {
            const QString text = earlyTranslator()->translate(context, source);
            return text.isEmpty() ? QString::fromUtf8(source) : text;
        }
        return QCoreApplication::translate(context, source);
    }

    Message(QString english, QString shown)
        : m_english(std::move(english))
        , m_shown(std::move(shown))
    {
    }

    static QString englishOf(const Message& message) { return message.m_english; }
    static QString shownOf(const Message& message) { return message.m_shown; }
    static QString englishOf(const QString& text) { return text; }
    static QString shownOf(const QString& text) { return text; }
    static QString englishOf(QLatin1StringView text) { return QString(text); }
    static QString shownOf(QLatin1StringView text) { return QString(text); }
    template <std::integral Number>
    requires(!std::same_as<Number, char> && !std::same_as<Number, bool>) static QString englishOf(Number number)
    {
        return QString::number(number);
    }
    template <std::integral Number>
    requires(!std::same_as<Number, char> && !std::same_as<Number, bool>) static QString shownOf(Number number)
    {
        return QString::number(number);
    }

    QString m_english;
    QString m_shown;
};

} // namespace au

// lupdate is told that this is QT_TRANSLATE_NOOP (-tr-function-alias), so every text made with it lands
// in the translation files under its context.
#define AU_TR(context, source) ::au::Message::translated(context, source)

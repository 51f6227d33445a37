// The window's dialogs and the hand-over to the desktop: message boxes, the folder chooser
// and the default browser. The window goes through this object so that tests can answer
// the questions and record what would have been opened.
#pragma once

#include <QString>
#include <QUrl>

class QWidget;

namespace pagora::desktop {

class Prompts {
public:
    virtual ~Prompts() = default;
    virtual bool ask_yes_no(QWidget* parent, const QString& title, const QString& text);
    virtual void info(QWidget* parent, const QString& title, const QString& text);
    virtual void warning(QWidget* parent, const QString& title, const QString& text);
    virtual void error(QWidget* parent, const QString& title, const QString& text);
    // The chosen folder, or an empty text when the chooser was cancelled.
    virtual QString choose_folder(QWidget* parent, const QString& title);
    // Hands an address (https or file) to the default browser; false when the desktop has
    // no way to open it.
    virtual bool open_url(const QUrl& url);
};

}  // namespace pagora::desktop

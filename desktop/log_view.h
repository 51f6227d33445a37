// The log view: the program's log queue shown line by line, drained every 100 ms.
#pragma once

#include <QPlainTextEdit>
#include <string>

namespace pagora::desktop {

class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit LogView(QWidget* parent = nullptr);

    // Appends a line to the program's log (any thread).
    static void log(const std::string& text);
    // Shows the lines queued so far.
    void drain();
};

}  // namespace pagora::desktop

// The log view: the program's log queue shown line by line, drained every 100 ms.
#pragma once

#include <QPlainTextEdit>
#include <string>

namespace pagora::desktop {

class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    // The most lines kept; older ones go.
    static constexpr int MAX_LINES = 10000;

    explicit LogView(QWidget* parent = nullptr);

    // Appends a line to the program's log (any thread).
    static void log(const std::string& text);
    // Shows the lines queued so far.
    void drain();

    QSize sizeHint() const override;
};

}  // namespace pagora::desktop

// The log view: the program's log queue shown line by line, drained every 100 ms, and at once
// again while lines wait.
#pragma once

#include <QPlainTextEdit>
#include <string>

class QTimer;

namespace pagora::desktop {

class LogView : public QPlainTextEdit {
    Q_OBJECT
public:
    // The most lines kept; older ones go.
    static constexpr int MAX_LINES = 10000;
    // The most lines one turn of the window's loop shows. A flood of lines (refusals written
    // thousands of times a second) is shown turn by turn, and the window's other events are
    // served between two turns.
    static constexpr int LINES_PER_TURN = 500;

    explicit LogView(QWidget* parent = nullptr);

    // Appends a line to the program's log (any thread).
    static void log(const std::string& text);
    // Shows the lines queued so far, LINES_PER_TURN at most; when more wait, the next turn
    // follows as soon as the window's other events are served, else in 100 ms.
    void drain();

    QSize sizeHint() const override;

private:
    QTimer* timer_;
};

}  // namespace pagora::desktop

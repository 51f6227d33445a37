#include "desktop/log_view.h"

#include <QFontMetrics>
#include <QScrollBar>
#include <QTextCursor>
#include <QTimer>

#include "core/log_queue.h"
#include "desktop/theme.h"
#include "desktop/ui_thread.h"

namespace pagora::desktop {

LogView::LogView(QWidget* parent) : QPlainTextEdit(parent) {
    setObjectName(QStringLiteral("log_view"));
    setReadOnly(true);
    setFont(theme::mono_font(8));
    setFrameShape(QFrame::NoFrame);
    setFocusPolicy(Qt::ClickFocus);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setStyleSheet(theme::log_style());
    // Ten lines high at first (sizeHint), never squeezed below five.
    setMinimumHeight(QFontMetrics(font()).lineSpacing() * 5);
    // A client that keeps the log busy cannot grow the window's memory without end.
    setMaximumBlockCount(MAX_LINES);
    timer_ = new QTimer(this);
    timer_->setInterval(100);
    connect(timer_, &QTimer::timeout, this, guarded([this] { drain(); }));
    timer_->start();
}

QSize LogView::sizeHint() const {
    const int frame = 2 * frameWidth() + contentsMargins().top() + contentsMargins().bottom();
    return {QPlainTextEdit::sizeHint().width(),
            QFontMetrics(font()).lineSpacing() * 10 + static_cast<int>(2 * document()->documentMargin()) + frame};
}

void LogView::log(const std::string& text) { _log_queue.put(text); }

void LogView::drain() {
    // The lines of one turn go into the area in one insertion: one layout for all of them.
    QString text;
    int taken = 0;
    while (taken < LINES_PER_TURN) {
        auto line = _log_queue.try_take();
        if (!line) break;
        text += QString::fromStdString(*line);
        text += QLatin1Char('\n');
        ++taken;
    }
    if (taken > 0) {
        QTextCursor c(document());
        c.movePosition(QTextCursor::End);
        c.insertText(text);
        verticalScrollBar()->setValue(verticalScrollBar()->maximum());
    }
    // A zero interval: the next turn once the events waiting now are served.
    timer_->start(taken == LINES_PER_TURN ? 0 : 100);
}

}  // namespace pagora::desktop

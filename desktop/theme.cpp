#include "desktop/theme.h"

#include <QFontMetrics>
#include <QPushButton>

namespace pagora::desktop::theme {

namespace {

QString scroll_bar_style() {
    return QStringLiteral(
               "QScrollBar:vertical{background:%1;width:12px;margin:0;}"
               "QScrollBar::handle:vertical{background:%2;min-height:20px;}"
               "QScrollBar::add-line:vertical,QScrollBar::sub-line:vertical{height:0;}")
        .arg(PANEL, SCROLL_HANDLE);
}

}  // namespace

void install_font_substitutes() {
    QFont::insertSubstitutions(QStringLiteral("Yu Gothic UI"),
                               {QStringLiteral("Noto Sans CJK JP"), QStringLiteral("Noto Color Emoji"),
                                QStringLiteral("DejaVu Sans")});
    QFont::insertSubstitutions(QStringLiteral("Consolas"),
                               {QStringLiteral("DejaVu Sans Mono"), QStringLiteral("Noto Sans Mono CJK JP"),
                                QStringLiteral("Noto Sans CJK JP")});
}

QFont ui_font(int pt, bool bold) {
    QFont f(QStringLiteral("Yu Gothic UI"), pt);
    f.setBold(bold);
    return f;
}

QFont mono_font(int pt) {
    QFont f(QStringLiteral("Consolas"), pt);
    f.setStyleHint(QFont::Monospace);
    return f;
}

QPushButton* flat_button(const QString& text, const char* fg, const char* bg, const char* pressed,
                         const QFont& font, const char* padding) {
    auto* b = new QPushButton(text);
    b->setFont(font);
    b->setFlat(true);
    b->setCursor(Qt::PointingHandCursor);
    b->setStyleSheet(QStringLiteral(
                         "QPushButton{color:%1;background:%2;border:none;padding:%5;}"
                         "QPushButton:pressed{background:%3;}"
                         "QPushButton:disabled{color:%4;}")
                         .arg(fg, bg, pressed, FG_DISABLED, padding));
    return b;
}

void set_char_width(QPushButton* b, int chars) {
    const QFontMetrics fm(b->font());
    b->setMinimumWidth(fm.horizontalAdvance(QLatin1Char('0')) * chars + 16);
}

QString text_style(const char* fg, const char* bg, const QString& margin) {
    QString s = QStringLiteral("color:%1;background:%2;").arg(fg, bg);
    if (!margin.isEmpty()) s += QStringLiteral("margin:%1;").arg(margin);
    return s;
}

QString named_background(const char* widget_type, const QString& object_name, const char* bg) {
    return QStringLiteral("%1#%2{background:%3;}").arg(QLatin1String(widget_type), object_name, QLatin1String(bg));
}

QString dot_style(const QString& color) {
    return QStringLiteral("color:%1;background:%2;margin:0 4px 0 0;").arg(color, PANEL);
}

QString list_style(bool scroll_bar) {
    QString s = QStringLiteral("QListWidget{color:%1;background:%2;border:none;}"
                               "QListWidget::item:selected{color:%3;background:%4;}")
                    .arg(FG, PANEL, BG, ACCENT);
    return scroll_bar ? s + scroll_bar_style() : s;
}

QString log_style() {
    return QStringLiteral("QPlainTextEdit{background:%1;color:%2;border:none;}").arg(LOG_BG, LOG_FG) +
           scroll_bar_style();
}

QString group_style() {
    return QStringLiteral(
               "QGroupBox{color:%2;background:%1;border:1px solid %3;margin-top:10px;padding-top:4px;}"
               "QGroupBox::title{subcontrol-origin:margin;left:8px;padding:0;}")
        .arg(BG, FG, BORDER);
}

QString check_style() {
    return QStringLiteral(
               "QCheckBox{color:%1;background:%2;}"
               "QCheckBox:hover{color:%3;}"
               "QCheckBox::indicator{background:%4;border:1px solid %1;width:11px;height:11px;}"
               "QCheckBox::indicator:checked{background:%5;}")
        .arg(FG_DIM, BG, FG, PANEL, ACCENT);
}

QString combo_style() {
    return QStringLiteral(
               "QComboBox{color:%1;background:%2;border:none;padding:2px 6px;}"
               "QComboBox:hover{color:%3;background:%4;}"
               "QComboBox QAbstractItemView{color:%1;background:%2;"
               "selection-color:%3;selection-background-color:%4;}")
        .arg(FG, PANEL, BG, ACCENT);
}

}  // namespace pagora::desktop::theme

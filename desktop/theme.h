// The window's look: every colour, font and style sheet of the desktop in one place.
#pragma once

#include <QFont>
#include <QString>

class QPushButton;

namespace pagora::desktop::theme {

// Palette.
inline constexpr const char* BG = "#1e1e2e";
inline constexpr const char* PANEL = "#181825";
inline constexpr const char* FG = "#cdd6f4";
inline constexpr const char* FG_DIM = "#a6adc8";
inline constexpr const char* FG_GREEN = "#a6e3a1";
inline constexpr const char* FG_RED = "#f38ba8";
inline constexpr const char* ACCENT = "#89b4fa";
inline constexpr const char* FG_YELLOW = "#f9e2af";
inline constexpr const char* FG_DISABLED = "#585b70";
inline constexpr const char* BORDER = "#313244";
inline constexpr const char* SCROLL_HANDLE = "#45475a";
inline constexpr const char* LOG_BG = "#0d0d1a";
inline constexpr const char* LOG_FG = "#d4d4d4";
// Button backgrounds: go, stop, neutral and the device button.
inline constexpr const char* GO_BG = "#1a472a";
inline constexpr const char* GO_PRESSED = "#155724";
inline constexpr const char* STOP_BG = "#3a0a0a";
inline constexpr const char* STOP_PRESSED = "#2d0808";
inline constexpr const char* NEUTRAL_BG = "#2a2a4a";
inline constexpr const char* DEVICES_BG = "#1a2a3a";

// Font families asked for, with the fallbacks installed by install_font_substitutes().
void install_font_substitutes();
QFont ui_font(int pt, bool bold = false);
QFont mono_font(int pt);

// A flat button in the window's style.
QPushButton* flat_button(const QString& text, const char* fg, const char* bg, const char* pressed,
                         const QFont& font, const char* padding = "6px 8px");
// Makes a button at least as wide as `chars` digits of its font.
void set_char_width(QPushButton* b, int chars);

// "color:…;background:…;" with an optional margin.
QString text_style(const char* fg, const char* bg, const QString& margin = {});
// The background of a named frame or dialog ("QFrame#name{background:…;}").
QString named_background(const char* widget_type, const QString& object_name, const char* bg);
// The status dot's style in a colour.
QString dot_style(const QString& color);
// A list (with the thin scroll bar when `scroll_bar`).
QString list_style(bool scroll_bar);
QString log_style();
QString group_style();
QString check_style();
QString combo_style();

}  // namespace pagora::desktop::theme

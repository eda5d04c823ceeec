#pragma once

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QPixmap>
#include <QString>

class QApplication;

// The window's look in one place: the theme colours, the text styles, the style sheet and the
// symbol set. The window is always dark, whatever the desktop's own theme says.
namespace tarnwell::Theme {

QColor appBackground();
QColor sidebarBackground();
QColor panelBackground();
QColor fieldBackground();
QColor borderColor();
QColor accent();
QColor mint();
// The platform colours the design borrows: orange and the dimmed secondary text.
QColor orange();
QColor primaryText();
QColor secondaryText();

// "#rrggbb" or "rgba(r, g, b, a)" for style sheets.
QString css(const QColor& color);

// Text styles, in logical pixels. The UI family is Inter when installed, the monospaced one
// JetBrains Mono; either falls back to the desktop's default of its kind.
enum class TextStyle { caption, callout, body, headline, title3, title2 };
QFont font(TextStyle style);
QFont font(int pixelSize, QFont::Weight weight = QFont::Normal);
QFont monoFont(TextStyle style);

// Loads the fonts, sets the dark palette, the Fusion style and the style sheet. Call once, after
// the QApplication exists.
void apply(QApplication& application);

// A symbol of the set, drawn in `color` at `size` logical pixels, sharp at the screen's pixel
// ratio. An unknown name gives an empty pixmap.
QPixmap symbol(const QString& name, const QColor& color, int size, qreal pixelRatio = 0);
QIcon symbolIcon(const QString& name, const QColor& color, int size);
// The product logo.
QPixmap logo(int size, qreal pixelRatio = 0);

}  // namespace tarnwell::Theme

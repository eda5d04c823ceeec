/*
 * Gives the program its dark look: the colours, fonts, style sheet and SVG symbols that the
 * widgets draw with. At start-up one call registers the resources, loads the fonts and then hands
 * the application its style, palette, default font and style sheet, in that order, because the
 * later steps use what the earlier ones set up. The chosen font families are kept in
 * function-local statics, which the font builders read afterwards. Palette and style sheet take
 * their colours from the same functions, so a colour changed there changes in both. Symbols are
 * recoloured by editing the SVG text before it is drawn, and the drawn pixmaps are cached by name,
 * colour, size and pixel ratio.
 */
#include "app/Theme.h"

#include <QApplication>
#include <QFile>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QHash>
#include <QPainter>
#include <QPalette>
#include <QScreen>
#include <QStyleFactory>
#include <QSvgRenderer>

// The resources live in a static library; naming their initialiser keeps the linker from dropping
// them. It must be declared outside any namespace.
static void initResources()
{
    Q_INIT_RESOURCE(app_resources);
}

namespace tarnwell::Theme {

namespace {

// Channels and alpha are fractions from 0 to 1, not 0 to 255; QColor treats values outside that
// range as invalid.
QColor rgb(double r, double g, double b, double a = 1.0)
{
    return QColor::fromRgbF(static_cast<float>(r), static_cast<float>(g), static_cast<float>(b),
                            static_cast<float>(a));
}

// Where Debian's fonts-inter and fonts-jetbrains-mono put their files. Loading them by path keeps
// the look the same whether or not the desktop's font configuration knows them.
constexpr const char* kFontFiles[] = {
    "/usr/share/fonts/opentype/inter/Inter-Regular.otf",
    "/usr/share/fonts/opentype/inter/Inter-Medium.otf",
    "/usr/share/fonts/opentype/inter/Inter-SemiBold.otf",
    "/usr/share/fonts/opentype/inter/Inter-Bold.otf",
    "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Regular.ttf",
    "/usr/share/fonts/truetype/jetbrains-mono/JetBrainsMono-Medium.ttf",
};

// Empty until loadFonts() has assigned it through the reference; font() substitutes a generic
// family while it is empty.
QString& uiFamily()
{
    static QString family;
    return family;
}

QString& monoFamily()
{
    static QString family;
    return family;
}

// Needs the application object, since Qt's font database works only once that exists. A file that
// is missing is skipped without an error.
void loadFonts()
{
    for (const char* path : kFontFiles) {
        if (QFile::exists(path)) {
            QFontDatabase::addApplicationFont(path);
        }
    }
    // Asked for after the files are added, so the list holds both the fonts just loaded and those
    // the desktop already knew. Inter installed elsewhere is therefore found too, and only if
    // neither source has it does the desktop's own font take over.
    const QStringList families = QFontDatabase::families();
    uiFamily() = families.contains("Inter")
                     ? QString("Inter")
                     : QFontDatabase::systemFont(QFontDatabase::GeneralFont).family();
    monoFamily() = families.contains("JetBrains Mono")
                       ? QString("JetBrains Mono")
                       : QFontDatabase::systemFont(QFontDatabase::FixedFont).family();
}

struct StyleMetrics {
    int pixelSize;
    QFont::Weight weight;
};

// Sizes are in pixels. The switch has no default, so a compiler can warn when a new style is left
// out; the return after it serves values that match no enumerator and gives them the body look.
StyleMetrics metrics(TextStyle style)
{
    switch (style) {
        case TextStyle::caption:
            return {11, QFont::Normal};
        case TextStyle::callout:
            return {13, QFont::Normal};
        case TextStyle::body:
            return {13, QFont::Normal};
        case TextStyle::headline:
            return {13, QFont::DemiBold};
        case TextStyle::title3:
            return {16, QFont::Normal};
        case TextStyle::title2:
            return {19, QFont::Normal};
    }
    return {13, QFont::Normal};
}

QString styleSheet()
{
    // Words starting with @ are placeholders, filled in after the literal. Names after # match a
    // widget's objectName, and brackets such as [large="true"] match a dynamic property, so
    // renaming either in widget code silently loses the rule. Qt does not restyle a widget by
    // itself when such a property changes later; the widget has to be polished again.
    QString sheet = R"css(
QWidget { color: @text; }
QToolTip { color: @text; background: @panel; border: 1px solid @border; padding: 4px 6px; }
#sidebar { background: @sidebar; }
#pageArea, #drivePage, #aboutPage, QScrollArea, QScrollArea > QWidget > QWidget { background: transparent; }
QScrollArea { border: none; }
#divider { background: @border; border: none; }
#panel, #statusBox { background: @panel; border: 1px solid @border; border-radius: 12px; }
#panelDivider { background: @border; border: none; }
#field { background: @field; border: 1px solid @border; border-radius: 6px; }
#logBox { background: @field; border: 1px solid @border; border-radius: 8px; }
#logBox > QWidget, #logText { background: transparent; border: none; }
#field[focused="true"], #logBox[focused="true"] { border: 1px solid @accent; }
#field:disabled { background: transparent; border: 1px dashed @border; }

QComboBox { background: transparent; border: none; padding: 0px; min-height: 18px; }
QComboBox:disabled, QLineEdit:disabled { color: @dim; }
QComboBox::drop-down { border: none; width: 18px; subcontrol-position: center right; }
QComboBox::down-arrow { image: url(:/icons/chevron.updown.dim.svg); width: 12px; height: 12px; }
QComboBox::down-arrow:disabled { image: none; }
QComboBox QAbstractItemView { background: @panel; border: 1px solid @border; padding: 4px;
    selection-background-color: @accentSoft; selection-color: @text; outline: none; }
QLineEdit { background: transparent; border: none; padding: 0px; selection-background-color: @accentSoft; }
QLineEdit#confirmationField { background: @field; border: 1px solid @border; border-radius: 6px;
    padding: 6px 8px; }
QLineEdit#confirmationField:focus { border: 1px solid @accent; }

QPushButton { background: rgba(255, 255, 255, 0.07); border: 1px solid @border; border-radius: 7px;
    padding: 6px 14px; color: @text; }
QPushButton:hover { background: rgba(255, 255, 255, 0.11); }
QPushButton:pressed { background: rgba(255, 255, 255, 0.04); }
QPushButton:focus { border: 1px solid @accent; }
QPushButton:disabled { color: @dim; background: rgba(255, 255, 255, 0.03); }
QPushButton[large="true"] { min-height: 22px; padding: 7px 16px; font-size: 13px; }
QPushButton[small="true"] { padding: 3px 9px; font-size: 11px; border-radius: 6px; }
QPushButton#operationPrimary { background: @accent; color: #17132a; border: 1px solid @accent; font-weight: 600; }
QPushButton#operationPrimary:hover { background: @accentHover; }
QPushButton#operationPrimary:focus { border: 1px solid #ffffff; }
QPushButton#operationPrimary:disabled { background: @accentDisabled; color: @dim; border: 1px solid @border; }
QPushButton[destructive="true"] { background: @danger; border: 1px solid @danger; color: #ffffff; font-weight: 600; }
QPushButton[destructive="true"]:hover { background: @dangerHover; }
QPushButton[destructive="true"]:focus { border: 1px solid #ffffff; }
QPushButton[destructive="true"]:disabled { background: @dangerDisabled; color: @dim; border: 1px solid @border; }

QCheckBox { spacing: 8px; padding: 2px 0px; }
QCheckBox:disabled { color: @dim; }
QCheckBox::indicator { width: 14px; height: 14px; border: 1px solid @dim; border-radius: 4px; background: @field; }
QCheckBox::indicator:checked { background: @accent; border: 1px solid @accent; image: url(:/icons/checkmark.ink.svg); }
QCheckBox::indicator:focus { border: 1px solid @accent; }
QCheckBox::indicator:checked:focus { border: 1px solid #ffffff; }
QCheckBox::indicator:disabled { border: 1px solid @border; }
QCheckBox::indicator:checked:disabled { background: @accentDisabled; image: url(:/icons/checkmark.dim.svg); }

QToolButton#disclosure { background: transparent; border: none; color: @text; font-size: 13px; padding: 2px 0px; }
QToolButton#disclosure:focus { color: @accent; }

QProgressBar { background: rgba(255, 255, 255, 0.08); border: none; border-radius: 3px;
    max-height: 6px; min-height: 6px; }
QProgressBar::chunk { background: @accent; border-radius: 3px; }

QScrollBar:vertical { background: transparent; width: 10px; margin: 2px; }
QScrollBar::handle:vertical { background: rgba(255, 255, 255, 0.18); border-radius: 3px; min-height: 28px; }
QScrollBar::handle:vertical:hover { background: rgba(255, 255, 255, 0.30); }
QScrollBar:horizontal { background: transparent; height: 10px; margin: 2px; }
QScrollBar::handle:horizontal { background: rgba(255, 255, 255, 0.18); border-radius: 3px; min-width: 28px; }
QScrollBar::add-line, QScrollBar::sub-line { width: 0px; height: 0px; }
QScrollBar::add-page, QScrollBar::sub-page { background: transparent; }

QDialog#reviewSheet { background: @panel; border: 1px solid @border; }
QMessageBox { background: @panel; }
QMessageBox QLabel { color: @text; }
QMessageBox QLabel#qt_msgbox_informativelabel { min-width: 320px; color: @dim; }
QMessageBox QPushButton { min-width: 72px; }
QFileDialog { background: @panel; }
QFileDialog QAbstractItemView { background: @field; border: 1px solid @border;
    selection-background-color: @accentSoft; selection-color: @text; }
QFileDialog QAbstractItemView:focus { border: 1px solid @accent; }
QFileDialog QHeaderView::section { background: @panel; color: @dim; border: none; padding: 4px 6px; }
QFileDialog QLineEdit, QFileDialog QComboBox { background: @field; border: 1px solid @border;
    border-radius: 5px; padding: 3px 6px; }
QFileDialog QLineEdit:focus, QFileDialog QComboBox:focus { border: 1px solid @accent; }
QFileDialog QToolButton { background: transparent; border: 1px solid transparent; border-radius: 5px; padding: 2px; }
QFileDialog QToolButton:focus { border: 1px solid @accent; }
QMenu { background: @panel; border: 1px solid @border; padding: 4px; }
QMenu::item { padding: 5px 18px; border-radius: 5px; }
QMenu::item:selected { background: @accentSoft; }
)css";
    QColor accentColor = accent();
    // Takes the colour by value, so changing the alpha leaves the caller's colour as it was.
    auto withAlpha = [](QColor color, double alpha) {
        color.setAlphaF(static_cast<float>(alpha));
        return css(color);
    };
    const QColor danger(0xd9, 0x4a, 0x3d);
    // Each replace works on plain text and also hits longer names that begin alike, so the longer
    // ones must go first. If "@accent" were replaced before "@accentSoft", the latter would become
    // a colour followed by "Soft", which is no valid value. Keep this order when adding a name
    // that extends another.
    sheet.replace("@ui", uiFamily());
    sheet.replace("@textDim", css(secondaryText()));
    sheet.replace("@text", css(primaryText()));
    sheet.replace("@dim", css(secondaryText()));
    sheet.replace("@sidebar", css(sidebarBackground()));
    sheet.replace("@panel", css(panelBackground()));
    sheet.replace("@field", css(fieldBackground()));
    sheet.replace("@border", css(borderColor()));
    sheet.replace("@accentSoft", withAlpha(accentColor, 0.28));
    // lighter(108) raises the HSV value by 8 percent, but the accent's blue is already 1.0, so its
    // value is at the maximum. Qt then takes the excess from the saturation: about 0.36 falls to
    // 0.28, and the hover colour comes out paler rather than brighter.
    sheet.replace("@accentHover", css(accentColor.lighter(108)));
    sheet.replace("@accentDisabled", withAlpha(accentColor, 0.16));
    sheet.replace("@accent", css(accentColor));
    sheet.replace("@dangerHover", css(danger.lighter(112)));
    sheet.replace("@dangerDisabled", withAlpha(danger, 0.22));
    sheet.replace("@danger", css(danger));
    return sheet;
}

// Draws the SVG into a square of `size` logical pixels. SVG text that cannot be parsed gives a
// null pixmap.
QPixmap renderSvg(const QByteArray& svg, int size, qreal pixelRatio)
{
    // Zero or less stands for the application's own ratio, or 1 while there is no application
    // object.
    if (pixelRatio <= 0) {
        pixelRatio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    }
    // Size 64 at ratio 2.0 gives 128 by 128 real pixels.
    const int device = qRound(size * pixelRatio);
    QPixmap pixmap(device, device);
    // A new pixmap's contents are undefined, so it must be cleared before a drawing with
    // transparent parts goes onto it.
    pixmap.fill(Qt::transparent);
    QSvgRenderer renderer(svg);
    if (!renderer.isValid()) {
        return {};
    }
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    renderer.render(&painter, QRectF(0, 0, device, device));
    painter.end();
    // Set only after painting. With the ratio already in place the painter would count in logical
    // pixels, and a rectangle of 128 would cover twice the width of a 64-pixel symbol at ratio
    // 2.0, cutting most of it off.
    pixmap.setDevicePixelRatio(pixelRatio);
    return pixmap;
}

// `name` drawn anew from its SVG source in `color`.
QPixmap drawSymbol(const QString& name, const QColor& color, int size, qreal pixelRatio);

}  // namespace

QColor appBackground()
{
    return rgb(0.057, 0.066, 0.093);
}
QColor sidebarBackground()
{
    return rgb(0.078, 0.087, 0.122);
}
QColor panelBackground()
{
    return rgb(0.101, 0.111, 0.149);
}
QColor fieldBackground()
{
    return rgb(0.075, 0.084, 0.119);
}
// Translucent white, so a border lightens whatever background lies under it, and one colour suits
// panels, fields and the sidebar.
QColor borderColor()
{
    return rgb(1, 1, 1, 0.115);
}
QColor accent()
{
    return rgb(0.73, 0.64, 1.0);
}
QColor mint()
{
    return rgb(0.55, 0.87, 0.76);
}
QColor orange()
{
    return QColor(0xff, 0x9f, 0x0a);
}
QColor primaryText()
{
    return QColor(0xec, 0xed, 0xf3);
}
QColor secondaryText()
{
    return QColor(0x9a, 0x9e, 0xb0);
}

// The #rrggbb form has no room for alpha, so it serves opaque colours only. The border colour, for
// instance, becomes rgba(255, 255, 255, 0.115).
QString css(const QColor& color)
{
    if (color.alpha() == 255) {
        return color.name(QColor::HexRgb);
    }
    return QString("rgba(%1, %2, %3, %4)")
        .arg(color.red())
        .arg(color.green())
        .arg(color.blue())
        .arg(color.alphaF(), 0, 'f', 3);
}

// Before apply() has run no family is set, and "Sans Serif" stands in.
QFont font(int pixelSize, QFont::Weight weight)
{
    QFont result(uiFamily().isEmpty() ? QString("Sans Serif") : uiFamily());
    result.setPixelSize(pixelSize);
    result.setWeight(weight);
    return result;
}

QFont font(TextStyle style)
{
    const StyleMetrics m = metrics(style);
    return font(m.pixelSize, m.weight);
}

// Takes only the size from the style, not the weight: a headline in this font has 13 pixels but
// stays at normal weight. The style hint steers Qt to another fixed-width font if the family
// cannot be found.
QFont monoFont(TextStyle style)
{
    QFont result(monoFamily().isEmpty() ? QString("Monospace") : monoFamily());
    result.setStyleHint(QFont::Monospace);
    result.setPixelSize(metrics(style).pixelSize);
    return result;
}

// Call once the application object exists and before symbols or the logo are asked for, since
// those are read from the resources registered here.
void apply(QApplication& application)
{
    initResources();
    loadFonts();
    // The style is set before the palette, because setting a style can bring in that style's own
    // palette. The application takes ownership of the style object.
    application.setStyle(QStyleFactory::create("Fusion"));

    QPalette palette;
    palette.setColor(QPalette::Window, appBackground());
    palette.setColor(QPalette::WindowText, primaryText());
    palette.setColor(QPalette::Base, fieldBackground());
    palette.setColor(QPalette::AlternateBase, panelBackground());
    palette.setColor(QPalette::Text, primaryText());
    palette.setColor(QPalette::PlaceholderText, secondaryText());
    palette.setColor(QPalette::Button, panelBackground());
    palette.setColor(QPalette::ButtonText, primaryText());
    palette.setColor(QPalette::Highlight, accent());
    palette.setColor(QPalette::HighlightedText, QColor(0x17, 0x13, 0x2a));
    palette.setColor(QPalette::Link, accent());
    palette.setColor(QPalette::LinkVisited, accent());
    palette.setColor(QPalette::ToolTipBase, panelBackground());
    palette.setColor(QPalette::ToolTipText, primaryText());
    palette.setColor(QPalette::BrightText, Qt::white);
    palette.setColor(QPalette::Light, panelBackground().lighter(130));
    palette.setColor(QPalette::Midlight, panelBackground().lighter(115));
    palette.setColor(QPalette::Mid, fieldBackground());
    palette.setColor(QPalette::Dark, appBackground());
    palette.setColor(QPalette::Shadow, Qt::black);
    // The calls above set a colour for all states at once, so the disabled texts must be
    // overridden after them.
    for (auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        palette.setColor(QPalette::Disabled, role, secondaryText());
    }
    application.setPalette(palette);
    application.setFont(font(TextStyle::body));
    application.setStyleSheet(styleSheet());
}

QPixmap symbol(const QString& name, const QColor& color, int size, qreal pixelRatio)
{
    // Resolved before the key is built, so that a request for the default ratio shares its entry
    // with one naming the same ratio, and a changed ratio gets a new entry.
    if (pixelRatio <= 0) {
        pixelRatio = qApp != nullptr ? qApp->devicePixelRatio() : 1.0;
    }
    // Panels set their symbols on every redraw, many times a second while an operation reports
    // progress; parsing and drawing the SVG each time cost most of the window's time per event.
    // The window uses a few dozen combinations; the bound only guards against a caller that
    // makes new ones without end. Never destroyed: no pixmap outlives the application object in
    // a static destructor.
    static auto& rendered = *new QHash<QString, QPixmap>;
    // For "checkmark" in orange(), size 16 and ratio 2.0 the key is "checkmark|ffff9f0a|16|2". The
    // colour includes its alpha, padded to eight digits, so a dimmed symbol never shares an entry
    // with the opaque one.
    const QString key = QString("%1|%2|%3|%4")
                            .arg(name)
                            .arg(color.rgba(), 8, 16, QChar('0'))
                            .arg(size)
                            .arg(pixelRatio);
    if (const auto hit = rendered.constFind(key); hit != rendered.constEnd()) {
        return *hit;
    }
    // Empties the whole cache rather than evicting single entries. Pixmaps already handed out stay
    // valid, because QPixmap shares its data by reference count.
    if (rendered.size() >= 512) {
        rendered.clear();
    }
    const QPixmap drawn = drawSymbol(name, color, size, pixelRatio);
    rendered.insert(key, drawn);
    return drawn;
}

namespace {

// The SVG text is cached by name alone, so a new colour or size needs no second read of the
// resource.
QPixmap drawSymbol(const QString& name, const QColor& color, int size, qreal pixelRatio)
{
    static QHash<QString, QByteArray> sources;
    auto found = sources.find(name);
    if (found == sources.end()) {
        QFile file(":/icons/" + name + ".svg");
        QByteArray text;
        if (file.open(QIODevice::ReadOnly)) {
            text = file.readAll();
        }
        // Stored even when the file could not be opened. The empty text then marks the name as
        // unavailable: later calls return a null pixmap without trying the file again.
        found = sources.insert(name, text);
    }
    if (found->isEmpty()) {
        return {};
    }
    // Works on a copy, so the cached source keeps its "currentColor" for the next colour.
    QByteArray svg = *found;
    svg.replace("currentColor", color.name(QColor::HexRgb).toLatin1());
    // The hex colour put in above carries no alpha, so the alpha goes onto the root element as
    // opacity. A colour with alpha 0.6 gives opacity="0.6" for the whole drawing.
    if (color.alpha() != 255) {
        svg.replace("<svg ", QString("<svg opacity=\"%1\" ").arg(color.alphaF()).toLatin1());
    }
    return renderSvg(svg, size, pixelRatio);
}

}  // namespace

// Holds each state at ratios 1 and 2, so Qt can pick the sharper pixmap on a dense screen.
QIcon symbolIcon(const QString& name, const QColor& color, int size)
{
    QIcon icon;
    icon.addPixmap(symbol(name, color, size, 1.0));
    icon.addPixmap(symbol(name, color, size, 2.0));
    // Giving the disabled state its own pixmaps keeps Qt from deriving a greyed version from the
    // normal ones. The disabled look is the same whatever `color` was passed.
    QColor dimmed = secondaryText();
    dimmed.setAlphaF(0.6f);
    icon.addPixmap(symbol(name, dimmed, size, 1.0), QIcon::Disabled);
    icon.addPixmap(symbol(name, dimmed, size, 2.0), QIcon::Disabled);
    return icon;
}

// Keeps the colours of its SVG and is not cached: each call reads and draws it anew. A null pixmap
// means the resource could not be opened or parsed.
QPixmap logo(int size, qreal pixelRatio)
{
    QFile file(":/icons/SiteIcon.svg");
    if (!file.open(QIODevice::ReadOnly)) {
        return {};
    }
    return renderSvg(file.readAll(), size, pixelRatio);
}

}  // namespace tarnwell::Theme

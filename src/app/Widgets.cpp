/*
 * Builds and paints the small widgets the panels are made of, and tunes how they treat focus, the
 * wheel and text that is too wide. The picker sends both its closed row and its list rows through
 * elideLead, so the two shorten alike. Event filters add behaviour to widgets from outside and are
 * children of the widget they watch, so they go when it goes. The factory functions return widgets
 * that the caller must place in a layout or give a parent. Fonts, colours and symbols come from
 * Theme, whose fonts apply() loads, so it has to run before widgets are built.
 */
#include "app/Widgets.h"

#include <QAbstractItemView>
#include <QAbstractScrollArea>
#include <QCoreApplication>
#include <QEvent>
#include <QDateTime>
#include <QLocale>
#include <QEnterEvent>
#include <QFocusEvent>
#include <QHBoxLayout>
#include <QPainter>
#include <QPainterPath>
#include <QStyle>
#include <QStyleOptionFocusRect>
#include <QStylePainter>
#include <QStyledItemDelegate>
#include <QTextDocument>
#include <QVBoxLayout>

namespace tarnwell {

namespace {

// Mirrors the focus of an input into the "focused" property of its frame. The filter belongs to
// the input and only borrows the frame, so the frame has to stay alive as long as focus events can
// reach the input.
class FocusRing : public QObject {
public:
    FocusRing(QWidget* input, QWidget* frame) : QObject(input), frame_(frame) {}

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (event->type() == QEvent::FocusIn || event->type() == QEvent::FocusOut) {
            frame_->setProperty("focused", event->type() == QEvent::FocusIn);
            // A property selector is only looked at again when the widget is polished anew.
            frame_->style()->unpolish(frame_);
            frame_->style()->polish(frame_);
            frame_->update();
        }
        // The base filter returns false, so the input still handles its own focus event.
        return QObject::eventFilter(watched, event);
    }

private:
    QWidget* frame_;
};

constexpr QStringView kPartSeparator = u" \u00B7 ";

// Rows of the picker's list, elided the way the closed picker elides its current row.
class TailKeepingDelegate : public QStyledItemDelegate {
public:
    TailKeepingDelegate(int keptParts, QObject* parent)
        : QStyledItemDelegate(parent), keptParts_(keptParts)
    {
    }

protected:
    // The base call has to come first: it fills in the text and the font metrics that the
    // shortening then works on.
    void initStyleOption(QStyleOptionViewItem* option, const QModelIndex& index) const override
    {
        QStyledItemDelegate::initStyleOption(option, index);
        // The style's own margins around an item's text, with room to spare for the sheet's.
        const int margins = 24;
        // A row 200 pixels wide leaves 176 for its text.
        option->text = elideLead(option->text, keptParts_, option->fontMetrics,
                                 option->rect.width() - margins);
    }

private:
    int keptParts_;
};

}  // namespace

void ringFocus(QWidget* input, QWidget* frame)
{
    // The filter only sees later changes, so an input that already has the focus is recorded here.
    frame->setProperty("focused", input->hasFocus());
    input->installEventFilter(new FocusRing(input, frame));
}

// Splits the text into a lead and a tail at a separator, then elides the lead alone. For "Model ·
// 16 GB · disk4" with two kept parts the cut moves from 21 to 13 to 5, giving the lead "Model" and
// the tail " · 16 GB · disk4". With three kept parts no third separator is found and the whole
// text is elided at its right end.
QString elideLead(const QString& text, int keptParts, const QFontMetrics& metrics, int width)
{
    if (metrics.horizontalAdvance(text) <= width) {
        return text;
    }
    qsizetype cut = text.size();
    if (keptParts < 0) {
        // Everything after the first part stays.
        cut = text.indexOf(kPartSeparator);
        keptParts = 0;
        if (cut < 0) {
            return metrics.elidedText(text, Qt::ElideRight, width);
        }
    }
    // The search steps back one separator per kept part. It stops at a cut of 0, because a start
    // of -1 would make lastIndexOf begin again from the end of the text.
    for (int i = 0; i < keptParts && cut > 0; ++i) {
        cut = text.lastIndexOf(kPartSeparator, cut - 1);
        if (cut < 0) {
            // Fewer parts than kept: nothing is a lead, so the whole text elides as usual.
            return metrics.elidedText(text, Qt::ElideRight, width);
        }
    }
    const QString tail = text.mid(cut);
    const QString lead = text.left(cut);
    QString shortened =
        metrics.elidedText(lead, Qt::ElideRight, width - metrics.horizontalAdvance(tail));
    // When the tail leaves too little room even for an ellipsis, elidedText returns nothing. The
    // result may then be wider than asked, as the tail is never cut.
    if (shortened.isEmpty()) {
        shortened = QStringLiteral("\u2026");
    }
    return shortened + tail;
}

namespace {

// Hands wheel events over an unfocused picker to the scroll area around it.
class WheelGuard : public QObject {
public:
    using QObject::QObject;

protected:
    // Returning false lets the picker handle the event; returning true keeps an unfocused picker
    // from changing its row, even when no scroll area lies above it.
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* picker = qobject_cast<QWidget*>(watched);
        if (event->type() != QEvent::Wheel || picker == nullptr || picker->hasFocus()) {
            return false;
        }
        for (QWidget* above = picker->parentWidget(); above != nullptr;
             above = above->parentWidget()) {
            if (auto* area = qobject_cast<QAbstractScrollArea*>(above)) {
                // Only the nearest scroll area gets the event. sendEvent delivers at once and does
                // not take ownership, which an event still being dispatched requires.
                QCoreApplication::sendEvent(area->viewport(), event);
                break;
            }
        }
        return true;
    }
};

}  // namespace

void takeWheelOnlyWhenFocused(QComboBox* picker)
{
    // StrongFocus means Tab and click but not the wheel. Otherwise a wheel notch could itself give
    // the picker the focus, and the guard would then let the wheel through.
    picker->setFocusPolicy(Qt::StrongFocus);
    picker->installEventFilter(new WheelGuard(picker));
}

TailKeepingPicker::TailKeepingPicker(int keptParts, QWidget* parent)
    : QComboBox(parent), keptParts_(keptParts)
{
}

void TailKeepingPicker::showPopup()
{
    // Set here rather than at construction: whoever builds the picker may still swap its view.
    if (dynamic_cast<TailKeepingDelegate*>(view()->itemDelegate()) == nullptr) {
        // A view does not own its delegate, so the view is made its parent. The type check above
        // keeps repeated openings from piling up delegates.
        view()->setItemDelegate(new TailKeepingDelegate(keptParts_, view()));
    }
    QComboBox::showPopup();
}

// Measures against the style's edit field, which leaves out the arrow and the frame, so the text
// is shortened to the room it is really drawn in.
QString TailKeepingPicker::shownText() const
{
    QStyleOptionComboBox option;
    initStyleOption(&option);
    const QRect field =
        style()->subControlRect(QStyle::CC_ComboBox, &option, QStyle::SC_ComboBoxEditField, this);
    return elideLead(currentText(), keptParts_, fontMetrics(), field.width());
}

void TailKeepingPicker::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    painter.setPen(palette().color(QPalette::Text));
    QStyleOptionComboBox option;
    initStyleOption(&option);
    painter.drawComplexControl(QStyle::CC_ComboBox, option);
    // Only the text in the style option is replaced; currentText() and the item itself keep the
    // full row.
    option.currentText = shownText();
    painter.drawControl(QStyle::CE_ComboBoxLabel, option);
}

Panel::Panel(QWidget* title, QWidget* parent) : QFrame(parent)
{
    setObjectName("panel");
    setAttribute(Qt::WA_StyledBackground);
    auto* stack = new QVBoxLayout(this);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(0);

    auto* head = new QWidget;
    auto* headLayout = new QHBoxLayout(head);
    headLayout->setContentsMargins(16, 14, 16, 14);
    headLayout->addWidget(title);
    stack->addWidget(head);
    stack->addWidget(hairline(Qt::Horizontal, "panelDivider"));

    auto* body = new QWidget;
    // Callers add their widgets to this layout through content(). The body has the stretch, so
    // spare height goes to it and not to the title.
    content_ = new QVBoxLayout(body);
    content_->setContentsMargins(16, 16, 16, 16);
    content_->setSpacing(0);
    stack->addWidget(body, 1);
}

QWidget* panelTitle(const QString& title, const QString& icon)
{
    auto* row = new QWidget;
    auto* layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(7);
    layout->addWidget(symbolLabel(icon, Theme::accent(), 15));
    auto* text = new QLabel(title);
    text->setFont(Theme::font(14, QFont::DemiBold));
    text->setObjectName("panelTitle");
    layout->addWidget(text);
    layout->addStretch(1);
    return row;
}

QWidget* field(const QString& label, QWidget* input)
{
    auto* box = new QWidget;
    auto* stack = new QVBoxLayout(box);
    stack->setContentsMargins(0, 0, 0, 0);
    stack->setSpacing(6);
    auto* caption = new QLabel(label);
    QFont captionFont = Theme::font(Theme::TextStyle::caption);
    captionFont.setWeight(QFont::DemiBold);
    caption->setFont(captionFont);
    setTextColor(caption, Theme::secondaryText());
    caption->setBuddy(input);
    stack->addWidget(caption);

    auto* frame = new QFrame;
    frame->setObjectName("field");
    frame->setAttribute(Qt::WA_StyledBackground);
    // 26 pixels for the input plus the 4 pixel margins above and below it.
    frame->setMinimumHeight(26 + 8);
    auto* inner = new QHBoxLayout(frame);
    inner->setContentsMargins(8, 4, 8, 4);
    inner->addWidget(input, 1);
    ringFocus(input, frame);
    stack->addWidget(frame);
    return box;
}

ElidedLabel::ElidedLabel(QWidget* parent) : QLabel(parent)
{
    setTextFormat(Qt::PlainText);
    // Ignored lets a layout give the label whatever width there is, so a long text cannot force
    // its panel wider.
    setSizePolicy(QSizePolicy::Ignored, QSizePolicy::Preferred);
}

// The full text is kept apart because QLabel's own text() holds only what is shown, possibly
// shortened.
void ElidedLabel::setFullText(const QString& text)
{
    full_ = text;
    elide();
}

QSize ElidedLabel::minimumSizeHint() const
{
    return {fontMetrics().horizontalAdvance(QStringLiteral("…")) + 8, fontMetrics().height()};
}

// Measured from the full text, not the shown one; otherwise an elided label would ask only for the
// width it already has.
QSize ElidedLabel::sizeHint() const
{
    return {fontMetrics().horizontalAdvance(full_) + 2, fontMetrics().height()};
}

void ElidedLabel::resizeEvent(QResizeEvent* event)
{
    QLabel::resizeEvent(event);
    elide();
}

void ElidedLabel::elide()
{
    const QString shown = fontMetrics().elidedText(full_, Qt::ElideRight, width());
    QLabel::setText(shown);
    // An empty tooltip shows nothing, so only a shortened text gets one.
    setToolTip(shown == full_ ? QString() : plainToolTip(full_));
}

QString plainToolTip(const QString& text)
{
    return Qt::mightBeRichText(text) ? Qt::convertFromPlainText(text, Qt::WhiteSpaceNormal) : text;
}

void setTextColor(QLabel* label, const QColor& color)
{
    // Setting a style sheet polishes the label anew even when the text is the same, and panels
    // set their colours on every redraw.
    const QString sheet = QString("color: %1;").arg(Theme::css(color));
    if (label->styleSheet() != sheet) {
        label->setStyleSheet(sheet);
    }
}

QLabel* textLabel(const QString& text, Theme::TextStyle style, const QColor& color, bool wrap,
                  QWidget* parent)
{
    auto* label = new QLabel(parent);
    label->setTextFormat(Qt::PlainText);
    label->setText(text);
    label->setFont(Theme::font(style));
    label->setWordWrap(wrap);
    setTextColor(label, color);
    return label;
}

QLabel* symbolLabel(const QString& icon, const QColor& color, int size, QWidget* parent)
{
    auto* label = new QLabel(parent);
    setSymbol(label, icon, color, size);
    label->setFixedSize(size, size);
    label->setAccessibleName(QString());
    return label;
}

// The pixmap is made for the pixel ratio the label has at this moment and is not redrawn by itself
// when that changes. The property keeps the symbol's name, which the pixmap cannot tell.
void setSymbol(QLabel* label, const QString& icon, const QColor& color, int size)
{
    label->setPixmap(Theme::symbol(icon, color, size, label->devicePixelRatioF()));
    label->setProperty("symbol", icon);
}

QString timeOfDay(std::chrono::system_clock::time_point time)
{
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch());
    return QLocale().toString(QDateTime::fromMSecsSinceEpoch(ms.count()).time(),
                              QLocale::ShortFormat);
}

QFrame* hairline(Qt::Orientation orientation, const char* name)
{
    auto* line = new QFrame;
    line->setObjectName(name);
    line->setAttribute(Qt::WA_StyledBackground);
    if (orientation == Qt::Horizontal) {
        line->setFixedHeight(1);
    } else {
        line->setFixedWidth(1);
    }
    return line;
}

NavButton::NavButton(const QString& title, const QString& icon, QWidget* parent)
    : QAbstractButton(parent), icon_(icon)
{
    setText(title);
    setCursor(Qt::PointingHandCursor);
    setFocusPolicy(Qt::StrongFocus);
    setFont(Theme::font(Theme::TextStyle::callout));
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
}

// The font is built afresh from the theme each time, so the weight follows the flag in both
// directions.
void NavButton::setSelected(bool selected)
{
    selected_ = selected;
    QFont f = Theme::font(Theme::TextStyle::callout);
    f.setWeight(selected ? QFont::DemiBold : QFont::Normal);
    setFont(f);
    update();
}

// Always measured in the selected weight, so choosing an entry does not change its size. A title
// 80 pixels wide gives 9 + 18 + 9 + 80 + 9 = 125.
QSize NavButton::sizeHint() const
{
    QFont bold = font();
    bold.setWeight(QFont::DemiBold);
    const QFontMetrics metrics(bold);
    return {9 + 18 + 9 + metrics.horizontalAdvance(text()) + 9,
            9 + std::max(18, metrics.height()) + 9};
}

// The width with no room for the title, 45 pixels; paintEvent elides the title as the row narrows.
QSize NavButton::minimumSizeHint() const
{
    return {9 + 18 + 9 + 9, sizeHint().height()};
}

// The flag is set before the base handler, which schedules the repaint.
void NavButton::focusInEvent(QFocusEvent* event)
{
    // The ring shows where Tab has gone; a click needs no ring.
    keyboardFocus_ =
        event->reason() == Qt::TabFocusReason || event->reason() == Qt::BacktabFocusReason;
    QAbstractButton::focusInEvent(event);
}

void NavButton::focusOutEvent(QFocusEvent* event)
{
    keyboardFocus_ = false;
    QAbstractButton::focusOutEvent(event);
}

void NavButton::enterEvent(QEnterEvent* event)
{
    hovered_ = true;
    update();
    QAbstractButton::enterEvent(event);
}

void NavButton::leaveEvent(QEvent* event)
{
    hovered_ = false;
    update();
    QAbstractButton::leaveEvent(event);
}

void NavButton::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::Antialiasing);
    // The half-pixel inset puts the one-pixel outline on whole pixels, so antialiasing does not
    // blur its straight edges.
    const QRectF box = QRectF(rect()).adjusted(0.5, 0.5, -0.5, -0.5);
    QPainterPath shape;
    shape.addRoundedRect(box, 7, 7);
    if (selected_) {
        QColor fill = Theme::accent();
        fill.setAlphaF(0.15f);
        painter.fillPath(shape, fill);
    } else if (hovered_ && isEnabled()) {
        painter.fillPath(shape, QColor(255, 255, 255, 14));
    }
    if (keyboardFocus_) {
        painter.setPen(QPen(Theme::accent(), 1));
        painter.drawPath(shape);
    }
    // One ink serves both symbol and title. Selection is tested first, so a selected entry keeps
    // the accent colour even while disabled.
    QColor ink = Theme::primaryText();
    ink.setAlphaF(0.8f);
    if (selected_) {
        ink = Theme::accent();
    } else if (!isEnabled()) {
        ink = Theme::secondaryText();
    }
    const int iconSize = 16;
    const QRect iconFrame(9, 0, 18, height());
    // The integer centre of the 18 pixel column is 17, so the symbol starts at 17 - 8 + 1 = 10 and
    // has one pixel free on each side.
    painter.drawPixmap(iconFrame.center().x() - iconSize / 2 + 1, height() / 2 - iconSize / 2,
                       Theme::symbol(icon_, ink, iconSize, devicePixelRatioF()));
    painter.setPen(ink);
    painter.setFont(font());
    // A row 200 pixels wide leaves 200 - 36 - 9 = 155 for the title.
    const QRect textRect(9 + 18 + 9, 0, width() - (9 + 18 + 9) - 9, height());
    painter.drawText(textRect, Qt::AlignVCenter | Qt::AlignLeft,
                     fontMetrics().elidedText(text(), Qt::ElideRight, textRect.width()));
}

NavButton* navButton(const QString& title, const QString& icon, bool selected, QWidget* parent)
{
    auto* button = new NavButton(title, icon, parent);
    button->setSelected(selected);
    return button;
}

}  // namespace tarnwell

#pragma once

#include <QAbstractButton>
#include <QColor>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QString>

#include <chrono>

#include "app/Theme.h"

class QBoxLayout;
class QHBoxLayout;
class QVBoxLayout;

// The building blocks every panel shares.
namespace tarnwell {

// A titled card: the title, a hairline, then the content, on the panel colour with rounded
// corners and a hairline outline.
class Panel : public QFrame {
public:
    Panel(QWidget* title, QWidget* parent = nullptr);
    QVBoxLayout* content() const { return content_; }

private:
    QVBoxLayout* content_;
};

// The panel title: the symbol in the accent colour, then the title at 14 pixels, semibold.
QWidget* panelTitle(const QString& title, const QString& icon);

// A caption above an input, the input on the field colour in a rounded outline. The outline
// takes the accent colour while the input has the keyboard focus.
QWidget* field(const QString& label, QWidget* input);

// Marks `frame` with the property "focused" while `input` has the focus, so that the style sheet
// can draw the focus ring on the frame around an input that draws none of its own.
void ringFocus(QWidget* input, QWidget* frame);

// `text` shortened to `width` pixels by eliding its lead only: the last `keptParts` parts after
// " · " always stay whole (a drive row "Model · 16 GB · disk4" keeps its size and name). When even
// they do not fit, the lead is a bare ellipsis and the whole tail still follows. A negative
// `keptParts` keeps every part after the first.
QString elideLead(const QString& text, int keptParts, const QFontMetrics& metrics, int width);

// A picker whose rows end in facts that must stay readable ("· 16 GB · disk4"): when a row is too
// wide, its lead is elided rather than its tail, in the closed picker and in its list alike.
class TailKeepingPicker : public QComboBox {
public:
    explicit TailKeepingPicker(int keptParts, QWidget* parent = nullptr);
    // The current row as the closed picker draws it.
    QString shownText() const;

    void showPopup() override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int keptParts_;
};

// Lets `picker` take the mouse wheel only while it has the keyboard focus: over a picker the user
// did not click, a wheel notch scrolls the page around it instead of changing the choice. It no
// longer takes the focus from the wheel either.
void takeWheelOnlyWhenFocused(QComboBox* picker);

// A plain-text label that never clips: text that does not fit is elided and the whole text
// becomes the tooltip.
class ElidedLabel : public QLabel {
public:
    explicit ElidedLabel(QWidget* parent = nullptr);
    void setFullText(const QString& text);
    const QString& fullText() const { return full_; }
    QSize minimumSizeHint() const override;
    QSize sizeHint() const override;

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    void elide();
    QString full_;
};

// A tooltip that shows `text` as it is. Qt renders a tooltip as rich text whenever it might be
// (Qt::mightBeRichText), so a volume label "<s>DATA</s>" would come out struck through; such a
// text is turned into its escaped HTML form. Everything the window shows that came from a device
// (labels, models, names, paths) is plain text: labels use Qt::PlainText, tooltips this.
QString plainToolTip(const QString& text);

// A word-wrapping plain-text label in one of the text styles and a colour.
QLabel* textLabel(const QString& text, Theme::TextStyle style, const QColor& color,
                  bool wrap = true, QWidget* parent = nullptr);
void setTextColor(QLabel* label, const QColor& color);
// A fixed-size label showing a symbol.
QLabel* symbolLabel(const QString& icon, const QColor& color, int size, QWidget* parent = nullptr);
void setSymbol(QLabel* label, const QString& icon, const QColor& color, int size);
// A moment as the window shows it beside a log line or a reading: the local time of day in the
// locale's short format ("14:02").
QString timeOfDay(std::chrono::system_clock::time_point time);
// A one-pixel line in the border colour.
QFrame* hairline(Qt::Orientation orientation, const char* name = "divider");

// A sidebar navigation entry: symbol and title on one line; the whole row is the click target.
class NavButton : public QAbstractButton {
public:
    NavButton(const QString& title, const QString& icon, QWidget* parent = nullptr);
    void setSelected(bool selected);
    bool selected() const { return selected_; }
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusInEvent(QFocusEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;

private:
    QString icon_;
    bool keyboardFocus_ = false;
    bool selected_ = false;
    bool hovered_ = false;
};

// Shorthand for a navButton as the sidebar uses it.
NavButton* navButton(const QString& title, const QString& icon, bool selected,
                     QWidget* parent = nullptr);

}  // namespace tarnwell

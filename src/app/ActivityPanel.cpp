/*
 * Renders the manager's operations as one HTML text in a read-only view. ContentView calls sync()
 * on the manager's changes; each call rebuilds the whole text from the logs and compares it with
 * html_, so the view is touched only when something differs. A second comparison, of shape_,
 * decides whether to scroll to the end. The buttons change nothing here: they emit signals, and
 * ContentView exports the report or clears the log.
 */
#include "app/ActivityPanel.h"

#include <QHBoxLayout>
#include <QPushButton>
#include <QScrollBar>
#include <QTextEdit>
#include <QVBoxLayout>

#include "app/Widgets.h"
#include "coordination/DiskManager.h"

namespace tarnwell {

namespace {

// One paragraph of the log. `text` is escaped here, but `extra` is inserted as markup, so a caller
// must escape whatever it puts into it. The single arg call leaves a "%1" inside a title or
// message alone.
QString line(const QString& text, const QColor& color, const QString& extra = {},
             int marginTop = 0)
{
    return QString("<p style=\"margin:%4px 0 10px 0; color:%1;\">%2%3</p>")
        .arg(Theme::css(color), extra, text.toHtmlEscaped(), QString::number(marginTop));
}

// The length is passed along because a string_view need not end in a NUL.
QString toQ(std::string_view text)
{
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

// The manager is held by reference and read in every sync(), so it must outlive the panel's last
// one.
ActivityPanel::ActivityPanel(const DiskManager& manager, QWidget* parent)
    : QWidget(parent), manager_(manager)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);

    auto* title = new QWidget;
    auto* row = new QHBoxLayout(title);
    row->setContentsMargins(0, 0, 0, 0);
    row->setSpacing(8);
    row->addWidget(panelTitle("Activity log", "waveform.path"), 1);
    row->addSpacing(4);
    export_ = new QPushButton("Export report");
    export_->setObjectName("exportReport");
    export_->setProperty("small", true);
    clear_ = new QPushButton("Clear");
    clear_->setObjectName("clearLog");
    clear_->setProperty("small", true);
    for (QPushButton* button : {export_, clear_}) {
        button->setCursor(Qt::PointingHandCursor);
        button->setAutoDefault(false);
        row->addWidget(button);
    }
    connect(export_, &QPushButton::clicked, this, &ActivityPanel::exportRequested);
    connect(clear_, &QPushButton::clicked, this, &ActivityPanel::clearRequested);

    auto* panel = new Panel(title);
    outer->addWidget(panel);

    auto* box = new QFrame;
    box->setObjectName("logBox");
    box->setAttribute(Qt::WA_StyledBackground);
    auto* boxLayout = new QVBoxLayout(box);
    boxLayout->setContentsMargins(1, 1, 1, 1);
    log_ = new QTextEdit;
    log_->setObjectName("activityLog");
    log_->setReadOnly(true);
    log_->setTextInteractionFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard);
    log_->setFont(Theme::monoFont(Theme::TextStyle::caption));
    log_->setFrameShape(QFrame::NoFrame);
    log_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    log_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    log_->document()->setDocumentMargin(11);
    log_->viewport()->setAutoFillBackground(false);
    log_->setMinimumHeight(120);
    boxLayout->addWidget(log_);
    ringFocus(log_, box);
    panel->content()->addWidget(box, 1);
    saved_ = textLabel({}, Theme::TextStyle::caption, Theme::mint());
    saved_->setObjectName("reportSaved");
    // A path may contain characters that would otherwise be taken for markup.
    saved_->setTextFormat(Qt::PlainText);
    saved_->setTextInteractionFlags(Qt::TextSelectableByMouse);
    saved_->setVisible(false);
    panel->content()->addWidget(saved_);
    // Comes last because it uses the buttons, the log and the saved line created above. It puts
    // the first text in the view and, with no reported operation, leaves the export button
    // disabled.
    sync(nullptr);
}

void ActivityPanel::showSaved(const QString& path)
{
    saved_->setText(path.isEmpty() ? QString() : "Report saved to " + path);
    saved_->setVisible(!path.isEmpty());
}

void ActivityPanel::sync(const OperationLog* reported)
{
    // The pointers are borrowed from the manager for this call; what has to last until the next
    // one is copied into html_ and shape_.
    const std::vector<const OperationLog*> operations = manager_.operations();
    const bool idle = !manager_.running();
    // Both buttons are off while an operation runs, so its log can be neither exported half done
    // nor cleared from here.
    export_->setEnabled(idle && reported != nullptr);
    clear_->setEnabled(idle && !operations.empty());

    QString html;
    Shape shape;
    shape.operations = operations.size();
    if (operations.empty()) {
        html =
            line("No operations yet. Choose an external drive to begin.", Theme::secondaryText());
    }
    for (const OperationLog* operation : operations) {
        shape.present = true;
        // Overwritten on each pass, so stages, issue and resultLines end up describing the newest
        // operation. The operation count tells two runs apart whose other values match: a second
        // run that reaches three stages, as the first did, still differs by 2 against 1.
        shape.stages = operation->stages.size();
        shape.issue = operation->issue;
        // The heading: when it started, what it was and on which drive and volume.
        const QString started = QString("<span style=\"color:%1;\">%2</span>&nbsp;&nbsp;")
                                    .arg(Theme::css(Theme::secondaryText()),
                                         timeOfDay(operation->started).toHtmlEscaped());
        // Each operation after the first stands apart from the one before it.
        html += line(QString::fromStdString(operation->title()), Theme::accent(), started,
                     operation == operations.front() ? 0 : 12);
        for (const OperationLog::Entry& entry : operation->stages) {
            const QString time =
                QString("<span style=\"color:%1;\">%2</span>&nbsp;&nbsp;")
                    .arg(Theme::css(Theme::secondaryText()), timeOfDay(entry.time).toHtmlEscaped());
            html += line(toQ(rawValue(entry.stage)), Theme::primaryText(), time);
        }
        // One colour for the whole outcome: if the operation needs attention, all of its result
        // lines are orange, not just the one that says why.
        const bool attention = operation->needsAttention();
        const std::vector<std::string> results = operation->resultLines();
        shape.resultLines = results.size();
        for (const std::string& text : results) {
            html += line(QString::fromStdString(text), attention ? Theme::orange() : Theme::mint());
        }
        if (operation->issue) {
            html += line(toQ(message(*operation->issue)), Theme::orange());
        }
    }
    // Once the log is empty, the line naming a saved report goes as well.
    if (operations.empty()) {
        showSaved({});
    }
    // setHtml replaces the document and with it the reader's selection. Calls that change nothing
    // in the log, such as a drive refresh, must therefore leave the view alone.
    if (html != html_) {
        html_ = html;
        log_->setHtml(html);
    }
    // Keep the newest line in view whenever a line is added or the outcome changes.
    if (shape_ != shape) {
        // shape_ starts empty, so the first sync always gets here. Scrolling has to follow
        // setHtml, since the bar's maximum depends on the new text.
        shape_ = shape;
        log_->verticalScrollBar()->setValue(log_->verticalScrollBar()->maximum());
    }
}

}  // namespace tarnwell

/*
 * Shows one drive as a column of read-only widgets: model, node and serial, SMART state, notes,
 * the last SMART reading and the volumes. show() is the way in; it compares the new input with
 * copies of what was drawn last and returns early when nothing differs. Otherwise it stores the
 * new copies and calls rebuild(), which drops the whole content widget and lays out a new one. The
 * pointers passed in are used only during the call.
 */
#include "app/InspectorPanel.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QVBoxLayout>

#include "app/Widgets.h"
#include "model/Presentation.h"
#include "model/Smart.h"
#include "model/Text.h"

namespace tarnwell {

namespace {

// Decides whether a redraw can be skipped. A field that rebuild() shows, directly or through a
// text function, has to be compared here as well; if it is left out, a change in that field alone
// leaves the old text standing.
bool sameDrive(const Drive& a, const Drive& b)
{
    return a.identity == b.identity && a.model == b.model && a.connection == b.connection &&
           a.scheme == b.scheme && a.smart == b.smart && a.health == b.health &&
           a.writable == b.writable && a.volumes == b.volumes && a.isProtected == b.isProtected &&
           a.devicePath == b.devicePath && a.mapNeedsRefresh == b.mapNeedsRefresh &&
           a.serial == b.serial && a.protectionReason == b.protectionReason &&
           a.keepsBytes == b.keepsBytes;
}

QString qs(const std::string& text)
{
    return QString::fromStdString(text);
}

}  // namespace

// content_ has to be set before show(), because rebuild() adds to it. The call with null puts the
// hint to select a drive in place from the start.
InspectorPanel::InspectorPanel(QWidget* parent) : QWidget(parent)
{
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    auto* panel = new Panel(panelTitle("Drive inspector", "magnifyingglass"));
    panel->setObjectName("panel");
    outer->addWidget(panel);
    content_ = panel->content();
    show(nullptr);
}

void InspectorPanel::show(const Drive* drive, const SmartSeen* smart, bool readingSmart)
{
    // A reading means nothing without its drive. Dropping both values here gives the empty panel a
    // single state, so repeated calls with null compare as equal.
    if (drive == nullptr) {
        smart = nullptr;
        readingSmart = false;
    }
    // Held as an optional so that it can be compared by value with lastSmart_, with null matching
    // absent. Comparing pointers would miss a new reading stored at the same address.
    const std::optional<SmartSeen> reading =
        smart != nullptr ? std::optional(*smart) : std::nullopt;
    // hasShown_ covers the first call: a null drive and an empty last_ would otherwise count as
    // the same and the panel would stay blank. After that the drives match when both are absent,
    // or when both are present and sameDrive() agrees.
    const bool same = hasShown_ && reading == lastSmart_ && readingSmart == lastReading_ &&
                      ((drive == nullptr && !last_) ||
                       (drive != nullptr && last_ && sameDrive(*drive, *last_)));
    if (same) {
        return;
    }
    hasShown_ = true;
    // Copies, since the next call compares against them and the caller's drive may be gone by
    // then.
    last_ = drive != nullptr ? std::optional(*drive) : std::nullopt;
    lastSmart_ = reading;
    lastReading_ = readingSmart;
    rebuild(drive, smart, readingSmart);
}

void InspectorPanel::rebuild(const Drive* drive, const SmartSeen* seen, bool readingSmart)
{
    if (shown_ != nullptr) {
        // Nothing inside takes input, so the old content can go at once.
        delete shown_;
    }
    // One widget holds all that is drawn for a drive. Deleting it takes its child widgets and
    // layouts along and removes it from content_, so nothing below needs to be remembered for
    // clean-up.
    shown_ = new QWidget;
    shown_->setObjectName("inspectorContent");
    content_->addWidget(shown_);
    auto* stack = new QVBoxLayout(shown_);
    stack->setContentsMargins(0, 0, 0, 0);
    const QColor dim = Theme::secondaryText();
    if (drive == nullptr) {
        stack->addWidget(
            textLabel("Select an external drive to inspect its capacity, connection, "
                      "file systems, and partition layout.",
                      Theme::TextStyle::callout, dim));
        // From here on `drive` is not null, and the code below relies on that.
        return;
    }
    stack->setSpacing(12);

    auto* head = new QHBoxLayout;
    auto* model = new ElidedLabel;
    model->setObjectName("inspectorModel");
    model->setFont(Theme::font(16, QFont::DemiBold));
    model->setFullText(qs(isolatedText(drive->model)));
    head->addWidget(model, 1);
    auto* badge = new QLabel;
    badge->setTextFormat(Qt::PlainText);
    badge->setText(qs(drive->identity.bsd));
    badge->setObjectName("bsdBadge");
    QFont mono = Theme::monoFont(Theme::TextStyle::caption);
    badge->setFont(mono);
    QColor wash = Theme::accent();
    // Only the copy is made translucent, at 11 percent, so the text of the badge keeps the full
    // accent colour.
    wash.setAlphaF(0.11f);
    badge->setStyleSheet(
        QString("color: %1; background: %2; padding: 4px 8px; border-radius: 10px;")
            .arg(Theme::css(Theme::accent()), Theme::css(wash)));
    head->addWidget(badge, 0, Qt::AlignVCenter);
    stack->addLayout(head);
    if (drive->devicePath || drive->serial) {
        // The node the system knows the disk by, for the user's own tools, and the serial number
        // that tells it from another drive of the same kind.
        auto* node = new ElidedLabel;
        node->setObjectName("inspectorDevicePath");
        node->setTextFormat(Qt::PlainText);
        node->setFont(mono);
        setTextColor(node, dim);
        // The separator is added only when some text already stands before the serial. The
        // parentheses around the serial part make it a std::string, which the character pointer in
        // front of it can be joined to.
        std::string text = isolatedText(drive->devicePath.value_or(""));
        if (drive->serial) {
            text += (text.empty() ? "" : "  ·  ") + ("serial " + isolatedText(*drive->serial));
        }
        node->setFullText(qs(text));
        stack->addWidget(node);
    }

    auto* facts = textLabel(qs(driveSummary(*drive)), Theme::TextStyle::callout, dim);
    facts->setObjectName("inspectorFacts");
    stack->addWidget(facts);

    auto* lines = new QVBoxLayout;
    lines->setSpacing(3);
    // Null when the drive has no reading in this session. The functions below get the drive as
    // well, so they still have something to judge.
    const SmartReading* reading = seen != nullptr ? &seen->reading : nullptr;
    // Sectors the drive gave up on, or a failing verdict, are a warning, never the neutral tone.
    const bool warns = smartWarns(*drive, reading);
    // The "being read" text appears only when there is no earlier reading. During a repeated
    // reading the last result stays visible.
    const std::string smartText = reading == nullptr && readingSmart
                                      ? std::string("SMART being read\u2026")
                                      : smartLine(*drive, reading);
    auto* smart = textLabel(qs(smartText), Theme::TextStyle::caption, warns ? Theme::orange() : dim);
    smart->setObjectName("inspectorSmart");
    smart->setWordWrap(true);
    lines->addWidget(smart);
    for (const std::string& line : drive->health) {
        lines->addWidget(textLabel(qs(line), Theme::TextStyle::caption, dim));
    }
    if (const std::optional<std::string> note = mapNote(*drive)) {
        auto* text = textLabel(qs(*note), Theme::TextStyle::caption, dim);
        text->setObjectName("inspectorMapNote");
        text->setWordWrap(true);
        lines->addWidget(text);
    }
    stack->addLayout(lines);

    if (const std::optional<std::string> lock = protectionNote(*drive)) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(symbolLabel("lock.fill", Theme::orange(), 12), 0, Qt::AlignVCenter);
        // A path in the reason wraps as a whole, not after each of its slashes.
        QString shown = qs(*lock);
        shown.replace(QStringLiteral("/"), QString::fromUtf8("/\u2060"));
        // U+2060 is a word joiner, which forbids a line break where it stands. The first
        // replacement puts one after each slash and this one puts another between an opening
        // bracket and a slash. "(/a/b)" thus ends up with a joiner after the bracket and after
        // both slashes, and stays in one piece.
        shown.replace(QStringLiteral("(/"), QString::fromUtf8("(\u2060/"));
        auto* text = textLabel(shown, Theme::TextStyle::caption, Theme::orange());
        text->setObjectName("inspectorLock");
        // A screen reader gets the text without the joiners.
        text->setAccessibleName(qs(*lock));
        row->addWidget(text, 1);
        stack->addLayout(row);
    }

    if (const std::optional<std::string> keeps = capacityNote(*drive)) {
        auto* row = new QHBoxLayout;
        row->setSpacing(6);
        row->addWidget(symbolLabel("exclamationmark.circle.fill", Theme::orange(), 12), 0,
                       Qt::AlignVCenter);
        auto* text = textLabel(qs(*keeps), Theme::TextStyle::caption, Theme::orange());
        text->setObjectName("inspectorCapacity");
        text->setWordWrap(true);
        row->addWidget(text, 1);
        stack->addLayout(row);
    }

    // The line further up sums up the SMART state; this section lists the values of the reading
    // and appears only when there is one.
    if (seen != nullptr) {
        stack->addWidget(hairline(Qt::Horizontal));
        auto* section = new QWidget;
        section->setObjectName("inspectorSmartReading");
        auto* rows = new QVBoxLayout(section);
        rows->setContentsMargins(0, 0, 0, 0);
        rows->setSpacing(3);
        auto* title = textLabel("SMART read at " + timeOfDay(seen->readAt),
                                Theme::TextStyle::callout, Theme::primaryText());
        title->setObjectName("inspectorSmartTime");
        title->setFont(Theme::font(13, QFont::DemiBold));
        rows->addWidget(title);
        // One reading as its own before and after: the verdict and each value, without changes.
        // The verdict of a drive that warns, and each count that makes it warn, in orange.
        const std::vector<std::string> values = smartLines(seen->reading, seen->reading);
        for (std::size_t i = 0; i < values.size(); ++i) {
            // The first line is the verdict, so it alone follows smartWarns(); the lines after it
            // are judged by their own text below.
            bool attention = i == 0 && smartWarns(seen->reading);
            for (const char* counted :
                 {"Reallocated sectors ", "Pending sectors ", "Uncorrectable sectors "}) {
                // The whole line is compared and not just its last digit: "Pending sectors 0"
                // stays dim, while "Pending sectors 10" turns orange. The prefixes must match the
                // wording of smartLines() exactly, with the trailing space, or the line loses its
                // colour without any error.
                attention = attention || (values[i].starts_with(counted) &&
                                          values[i] != std::string(counted) + "0");
            }
            auto* text = textLabel(qs(values[i]), Theme::TextStyle::caption,
                                   attention ? Theme::orange() : dim);
            text->setObjectName("inspectorSmartLine");
            rows->addWidget(text);
        }
        stack->addWidget(section);
    }

    stack->addWidget(hairline(Qt::Horizontal));
    auto* volumesTitle = new QLabel("Volumes");
    volumesTitle->setFont(Theme::font(13, QFont::DemiBold));
    stack->addWidget(volumesTitle);
    // The note stands in for the rows, as the loop below adds nothing for an empty list.
    if (drive->volumes.empty()) {
        stack->addWidget(textLabel("No volumes detected", Theme::TextStyle::caption, dim));
    }
    for (const Volume& volume : drive->volumes) {
        auto* row = new QHBoxLayout;
        row->setSpacing(10);
        auto* icon = symbolLabel("externaldrive", dim, 16);
        icon->setContentsMargins(0, 2, 0, 0);
        // The height is the 16 pixel symbol plus the 2 pixel top margin, which lowers the icon
        // towards the middle of the name's line.
        icon->setFixedSize(16, 18);
        row->addWidget(icon, 0, Qt::AlignTop);
        auto* texts = new QVBoxLayout;
        texts->setSpacing(4);
        auto* name = new ElidedLabel;
        name->setObjectName("volumeName");
        name->setFont(Theme::font(13, QFont::Medium));
        name->setFullText(qs(isolatedText(volume.name)));
        texts->addWidget(name);
        auto* detail = textLabel(qs(volumeDetail(volume)), Theme::TextStyle::caption, dim);
        detail->setObjectName("volumeDetail");
        texts->addWidget(detail);
        // A volume that is not mounted gets no line here, rather than an empty one that would
        // still take up space.
        if (!volume.mountPoints.empty()) {
            auto* where = textLabel(qs(mountPointsText(volume)), Theme::TextStyle::caption, dim);
            where->setObjectName("volumeMountPoints");
            where->setTextFormat(Qt::PlainText);
            where->setFont(Theme::monoFont(Theme::TextStyle::caption));
            texts->addWidget(where);
        }
        // The stretch gives the texts the spare width, so the id keeps to the right edge at its
        // natural size.
        row->addLayout(texts, 1);
        auto* id = new QLabel;
        id->setTextFormat(Qt::PlainText);
        id->setText(qs(volume.id));
        id->setFont(mono);
        setTextColor(id, dim);
        row->addWidget(id, 0, Qt::AlignTop);
        stack->addLayout(row);
    }
    if (const std::optional<std::string> rest = unallocatedText(*drive)) {
        // Past the last volume: on a drive that keeps less than it claims, the part it does not.
        auto* text = textLabel(qs(*rest), Theme::TextStyle::caption, dim);
        text->setObjectName("inspectorUnallocated");
        stack->addWidget(text);
    }
}

}  // namespace tarnwell

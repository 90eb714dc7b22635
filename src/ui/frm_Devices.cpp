/*
 * Shows the device registry as a sortable, filterable list and lets the operator decide on devices
 * and open or close the window for new ones. Reads run on m_jobs away from the GUI thread:
 * RefreshDevices fills a TDeviceList there, and ShowList rebuilds the rows from it on completion.
 * WirelessChange compares the snapshot's registry and generation with those last shown, and
 * refreshes only when either differs. The decision buttons and the accept-new buttons hand their
 * work to TDeviceActions with a callback that calls RefreshDevices, so every change ends in a
 * fresh read.
 */
#include "ui/frm_Devices.h"

#include <algorithm>

#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSpinBox>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "app/ServerControl.h"
#include "app/ServerSnapshot.h"
#include "base/DeviceRegistry.h"
#include "base/Zel_Lib.h"
#include "ui/DeviceActions.h"
#include "ui/GuardedCall.h"

namespace {

// Holds the raw device key as bytes on the serial column, because the shown text is escaped and
// may be the serial instead of the key.
constexpr int kKeyRole = Qt::UserRole + 1;

// Every text in the list may come from a handheld or a hand-edited file.
QString Text(const std::string& text) {
    return QString::fromStdString(EscapeControls(text));
}

// Sortable as text: the newest last seen sorts first when descending.
QString TimeText(const QDateTime& time) {
    // An invalid time gives an empty cell, which sorts below every dated row, so a device never
    // seen goes to the bottom when sorting newest first.
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm:ss")) : QString();
}

// An empty decision leaves the cell blank; otherwise the text reads "<decision>, by <who> <local
// time>", escaped as a whole.
QString DecisionText(const TDeviceRecord& record) {
    if (record.Decision.empty())
        return {};
    return Text(record.Decision + ", by " + record.DecisionBy + " " +
                TimeText(record.DecisionTime).toStdString());
}

} // namespace

// The calls at the end set the accept text and the disabled buttons before any registry is known;
// WirelessChange then picks up the registry and starts the first read.
TfrmDevices::TfrmDevices(TServerControl& app, QWidget* parent) : QWidget(parent), m_app(app) {
    setObjectName(QStringLiteral("frmDevices"));
    setWindowTitle(QStringLiteral("Devices"));
    auto* layout = new QVBoxLayout(this);

    auto* top = new QHBoxLayout;
    auto* filterLabel = new QLabel(QStringLiteral("&Filter:"), this);
    m_filter = new QLineEdit(this);
    m_filter->setObjectName(QStringLiteral("edtFilter"));
    m_filter->setAccessibleName(QStringLiteral("Filter devices"));
    m_filter->setPlaceholderText(QStringLiteral("serial, user, model, address or state"));
    m_filter->setClearButtonEnabled(true);
    filterLabel->setBuddy(m_filter);
    m_countText = new QLabel(this);
    m_countText->setObjectName(QStringLiteral("lblCount"));
    top->addWidget(filterLabel);
    top->addWidget(m_filter, 1);
    top->addWidget(m_countText);
    layout->addLayout(top);

    m_list = new QTreeWidget(this);
    m_list->setObjectName(QStringLiteral("lstDevices"));
    m_list->setAccessibleName(QStringLiteral("Devices"));
    m_list->setRootIsDecorated(false);
    m_list->setUniformRowHeights(true);
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setHeaderLabels({QStringLiteral("Serial"), QStringLiteral("User"), QStringLiteral("Model"),
                             QStringLiteral("OS"), QStringLiteral("State"), QStringLiteral("Sessions"),
                             QStringLiteral("First seen"), QStringLiteral("Last seen"),
                             QStringLiteral("Last address"), QStringLiteral("Last decision")});
    m_list->setSortingEnabled(true);
    m_list->sortByColumn(colLastSeen, Qt::DescendingOrder);
    m_list->header()->setSectionResizeMode(QHeaderView::ResizeToContents);
    m_list->header()->setStretchLastSection(true);
    layout->addWidget(m_list, 1);

    auto* actions = new QHBoxLayout;
    // Each button keeps its own action value, while the selected key is read at click time, so a
    // decision always targets the row selected when the button is pressed.
    for (int i = 0; i < 5; ++i) {
        const TDeviceActions::TActionItem& item = TDeviceActions::kActions[i];
        m_buttons[i] = new QPushButton(QString::fromLatin1(item.Label), this);
        m_buttons[i]->setObjectName(QStringLiteral("btn") + QString::fromLatin1(item.Name));
        actions->addWidget(m_buttons[i]);
        connect(m_buttons[i], &QPushButton::clicked, this, [this, action = item.Action] {
            Guarded([this, action] {
                TDeviceActions::Decide(this, m_app, m_jobs, m_registry, SelectedKey(), action,
                                       [this] { RefreshDevices(); });
            });
        });
    }
    actions->addStretch(1);
    layout->addLayout(actions);

    auto* accept = new QHBoxLayout;
    auto* minutesLabel = new QLabel(QStringLiteral("Accept new devices for"), this);
    m_minutes = new QSpinBox(this);
    m_minutes->setObjectName(QStringLiteral("spnAcceptMinutes"));
    // One minute up to one week (7 × 24 × 60 = 10080 minutes).
    m_minutes->setRange(1, 7 * 24 * 60);
    m_minutes->setValue(10);
    m_minutes->setSuffix(QStringLiteral(" minutes"));
    m_minutes->setAccessibleName(QStringLiteral("Accept new devices for minutes"));
    minutesLabel->setBuddy(m_minutes);
    m_accept = new QPushButton(QStringLiteral("Acce&pt new devices"), this);
    m_accept->setObjectName(QStringLiteral("btnAcceptNew"));
    m_stopAccept = new QPushButton(QStringLiteral("S&top accepting"), this);
    m_stopAccept->setObjectName(QStringLiteral("btnStopAccepting"));
    m_acceptText = new QLabel(this);
    m_acceptText->setObjectName(QStringLiteral("lblAcceptNew"));
    accept->addWidget(minutesLabel);
    accept->addWidget(m_minutes);
    accept->addWidget(m_accept);
    accept->addWidget(m_stopAccept);
    accept->addWidget(m_acceptText, 1);
    layout->addLayout(accept);

    connect(m_accept, &QPushButton::clicked, this, [this] { Guarded([this] { AcceptNewClicked(true); }); });
    connect(m_stopAccept, &QPushButton::clicked, this,
            [this] { Guarded([this] { AcceptNewClicked(false); }); });
    connect(m_filter, &QLineEdit::textChanged, this, [this] { Guarded([this] { ApplyFilter(); }); });
    connect(m_list, &QTreeWidget::itemSelectionChanged, this,
            [this] { Guarded([this] { UpdateButtons(); }); });
    // Single-shot and restarted by UpdateAcceptText, so it fires once when the window ends and the
    // text switches to closed.
    m_acceptEnds.setSingleShot(true);
    connect(&m_acceptEnds, &QTimer::timeout, this, [this] { Guarded([this] { UpdateAcceptText(); }); });

    UpdateAcceptText();
    UpdateButtons();
    WirelessChange();
}

TfrmDevices::~TfrmDevices() = default;

// Filled on the job's thread and read only in the completion handler; Registry is kept for
// comparison with the registry that is current, not for access.
struct TfrmDevices::TDeviceList {
    const TDeviceRegistry* Registry = nullptr;
    uint64_t Generation = 0;
    std::vector<TDeviceRecord> Devices;
    QDateTime AcceptNewUntil;
};

// A different registry object clears m_shownRegistry, which forces a read even when its generation
// happens to equal the shown one; with the same registry, shown generation 5 and snapshot
// generation 6 also cause a read.
void TfrmDevices::WirelessChange() {
    const TServerSnapshot& snapshot = m_app.Snapshot();
    if (snapshot.Devices != m_registry) {
        m_registry = snapshot.Devices;
        m_shownRegistry = nullptr;
        UpdateButtons();
    }
    if (m_registry &&
        (m_registry.get() != m_shownRegistry || snapshot.DevicesGeneration != m_shownGeneration))
        RefreshDevices();
}

// Calls made while a read runs collapse into a single further read, however many there are.
void TfrmDevices::RefreshDevices() {
    if (!m_registry)
        return;
    // One read at a time; changes meanwhile are read once it is in.
    if (m_reading) {
        m_readAgain = true;
        return;
    }
    m_reading = true;
    auto list = std::make_shared<TDeviceList>();
    m_jobs.Run(
        [registry = m_registry, list](TZel_JobRunner::TControl&) {
            // The list is filled even when the refresh failed, with what the registry last held.
            try {
                registry->Refresh(); // one stat unless the file changed
            } catch (const std::exception&) {
                // An unreadable file keeps what was read last; the server logs the failure.
            }
            list->Registry = registry.get();
            list->Generation = registry->Generation();
            list->Devices = registry->List();
            list->AcceptNewUntil = registry->AcceptNewUntil();
        },
        [this, list](std::exception_ptr error) {
            // Cleared before ShowList so that a refresh triggered from inside it is not merely
            // queued; on error the rows already shown stay.
            m_reading = false;
            if (!error)
                ShowList(*list);
            // The repeated read picks up any change that arrived while the first was running.
            if (m_readAgain) {
                m_readAgain = false;
                RefreshDevices();
            }
        });
}

void TfrmDevices::ShowList(const TDeviceList& list) {
    m_shownRegistry = list.Registry;
    m_shownGeneration = list.Generation;
    m_acceptNewUntil = list.AcceptNewUntil;
    UpdateAcceptText();

    // The selection is kept by key across the rebuild; sorting is off while rows are added and
    // sorts once when turned back on.
    const std::string selected = SelectedKey();
    m_list->setSortingEnabled(false);
    m_list->clear();
    for (const TDeviceRecord& record : list.Devices) {
        auto* row = new QTreeWidgetItem(m_list);
        // The serial column falls back to the key when the device is not known by serial; sessions
        // show only for allowed devices, "all" when none are listed.
        const QString texts[colCount] = {
            record.BySerial ? Text(record.Serial) : Text(record.Key),
            Text(record.UserName),
            Text(record.Model),
            Text(record.OperatingSystem),
            Text(record.AccessText()),
            record.State == TDeviceState::Allowed
                ? (record.Sessions.empty() ? QStringLiteral("all") : Text(SessionListText(record.Sessions)))
                : QString(),
            TimeText(record.FirstSeen),
            TimeText(record.LastSeen),
            Text(record.LastAddress),
            DecisionText(record),
        };
        for (int i = 0; i < colCount; ++i)
            row->setText(i, texts[i]);
        // The exact key, which need not be UTF-8: a decision names the device by it.
        row->setData(colSerial, kKeyRole, QByteArray::fromStdString(record.Key));
        if (record.State == TDeviceState::Waiting)
            row->setIcon(colSerial, style()->standardIcon(QStyle::SP_MessageBoxWarning));
        else if (record.State == TDeviceState::Refused)
            row->setIcon(colSerial, style()->standardIcon(QStyle::SP_DialogCancelButton));
    }
    m_list->setSortingEnabled(true);
    if (!selected.empty())
        SelectDevice(selected);
    // Rows just built are all visible, so the filter and the count must be applied again.
    ApplyFilter();
}

// Empty when nothing is selected; returns the stored key bytes, not the escaped text.
std::string TfrmDevices::SelectedKey() const {
    const QList<QTreeWidgetItem*> rows = m_list->selectedItems();
    return rows.isEmpty() ? std::string()
                          : rows.front()->data(colSerial, kKeyRole).toByteArray().toStdString();
}

// Linear scan over the top-level rows; false when the device is no longer listed.
bool TfrmDevices::SelectDevice(const std::string& key) {
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        if (row->data(colSerial, kKeyRole).toByteArray().toStdString() == key) {
            m_list->setCurrentItem(row);
            row->setSelected(true);
            return true;
        }
    }
    return false;
}

// Matches the trimmed filter as a case-insensitive substring of any column, so "ab" matches a
// serial containing "AB"; an empty filter shows every row.
void TfrmDevices::ApplyFilter() {
    const QString filter = m_filter->text().trimmed();
    int shown = 0;
    for (int i = 0; i < m_list->topLevelItemCount(); ++i) {
        QTreeWidgetItem* row = m_list->topLevelItem(i);
        bool match = filter.isEmpty();
        for (int c = 0; c < colCount && !match; ++c)
            match = row->text(c).contains(filter, Qt::CaseInsensitive);
        row->setHidden(!match);
        if (match)
            ++shown;
        else if (row->isSelected())
            row->setSelected(false);
    }
    const int total = m_list->topLevelItemCount();
    // For example, 3 matches among 10 rows give "3 of 10 devices"; with all shown it reads "10
    // devices".
    m_countText->setText(shown == total ? QStringLiteral("%1 devices").arg(total)
                                        : QStringLiteral("%1 of %2 devices").arg(shown).arg(total));
    UpdateButtons();
}

void TfrmDevices::UpdateButtons() {
    // Decision buttons need both a registry and a selection; accepting needs only a registry,
    // while stopping is governed by UpdateAcceptText.
    const bool selected = m_registry && !SelectedKey().empty();
    for (QPushButton* button : m_buttons)
        button->setEnabled(selected);
    m_accept->setEnabled(m_registry != nullptr);
}

void TfrmDevices::UpdateAcceptText() {
    const QDateTime now = QDateTime::currentDateTimeUtc();
    // The end is compared in UTC and shown in local time.
    const bool open = m_registry && m_acceptNewUntil.isValid() && now < m_acceptNewUntil;
    const QString text = open ? QStringLiteral("New devices are accepted until %1")
                                    .arg(m_acceptNewUntil.toLocalTime().toString(QStringLiteral("hh:mm")))
                              : QStringLiteral("The window for new devices is closed");
    if (m_acceptText->text() != text)
        m_acceptText->setText(text);
    m_stopAccept->setEnabled(open);
    if (open)
        m_acceptEnds.start(int(std::min<qint64>(now.msecsTo(m_acceptNewUntil) + 1, 24 * 3600 * 1000)));
    else
        m_acceptEnds.stop();
}

void TfrmDevices::AcceptNewClicked(bool open) {
    // Stopping is sent as zero minutes; accepting sends the spin box value.
    TDeviceActions::AcceptNewFor(this, m_jobs, m_registry, open ? m_minutes->value() : 0,
                                 [this] { RefreshDevices(); });
}

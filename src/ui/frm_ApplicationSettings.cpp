/*
 * Loads the running server's values and its device access policy into the controls when the view
 * is first shown, then tracks edits with three flags: any change, a network change (address or
 * port) and an access change. Apply checks only the changed port and address, and the three
 * network lists only when the access controls changed. ApplyControls then reads every control on
 * the UI thread and hands one closure to the server's thread through m_app.Call. That closure sets
 * the server, follows the listen settings, writes the preferences once and, when needed, the
 * [Access] section, returning an outcome the view then reports. Closing with pending edits asks
 * whether to apply them first.
 */
#include "ui/frm_ApplicationSettings.h"

#include "ui_frm_ApplicationSettings.h"

#include <QCloseEvent>
#include <QComboBox>
#include <QDesktopServices>
#include <QFileInfo>
#include <QFormLayout>
#include <QGroupBox>
#include <QLabel>
#include <QScrollArea>
#include <QUrl>
#include <QVBoxLayout>

#include <arpa/inet.h>

#include "app/ServerControl.h"
#include "base/AccessPolicy.h"
#include "base/Exception.h"
#include "base/IniFile.h"
#include "base/WirelessPrefsMgr.h"
#include "base/Zel_EventLogger.h"
#include "base/Zel_Lib.h"
#include "net/Zel_Socket.h"
#include "server/WirelessServer.h"
#include "ui/MessageBox.h"
#include "ui/ShownCall.h"

namespace {

// Written into the port box by the port's "Use Default" button.
constexpr int kDefaultPort = 4402;
// Range a changed port text must fall in: 0 and 65536 are refused.
constexpr int kLowestPort = 1;
constexpr int kHighestPort = 65535;

QString Q(const std::string& text) {
    return QString::fromStdString(text);
}

std::string S(const QString& text) {
    return text.toStdString();
}

// Throws when the global preferences manager is not set; showEvent turns that into a disabled view
// with the message, and FormShow calls it first for just that check.
TZel_WirelessPrefsMgr& Prefs() {
    if (!g_PrefsMgr)
        throw Exception(
            "TfrmApplicationSettings.FormCreate: AppSettings is unexpectedly nil, cannot continue");
    return *g_PrefsMgr;
}

// A dotted IPv4 address; 0.0.0.0 stands for every interface.
bool IsIPv4Address(const std::string& text) {
    // inet_pton returns 1 only for a full four-part dotted decimal text, so "192.168.1" or an IPv6
    // address gives 0 and is refused.
    in_addr address{};
    return ::inet_pton(AF_INET, text.c_str(), &address) == 1;
}

} // namespace

TfrmApplicationSettings::TfrmApplicationSettings(TServerControl& app, QWidget* parent)
    : QWidget(parent), ui(std::make_unique<Ui::TfrmApplicationSettings>()), m_app(app) {
    // Must run first: MakeFormScroll moves the designed groups out of layMain and
    // NameForAssistiveTechnology reads the labels it creates.
    ui->setupUi(this);
    MakeFormScroll();
    NameForAssistiveTechnology();

    // Name, disabled message and log file only mark the view modified; the address and port below
    // also set m_networkChanged.
    for (QLineEdit* edit : {ui->editServerName, ui->editServerDisabledMessage, ui->editLogfile})
        connect(edit, &QLineEdit::textChanged, this, [this] { MarkModified(); });
    for (QLineEdit* edit : {ui->editIPAddress, ui->editIPPort})
        connect(edit, &QLineEdit::textChanged, this, [this] { MarkNetworkChanged(); });
    for (QCheckBox* check : {ui->chkServerEnabled, ui->chkVerboseLogging})
        connect(check, &QCheckBox::toggled, this, [this] { MarkModified(); });
    // chkNetworkEncoding marks nothing: its state is taken at the next Apply.

    connect(ui->cmdPortDefault, &QPushButton::clicked, this,
            [this] { ShownCall(this, [this] { UseDefaultPort(); }); });
    connect(ui->Button1, &QPushButton::clicked, this,
            [this] { ShownCall(this, [this] { BrowseLogfile(); }); });
    connect(ui->cmdViewLogfile, &QPushButton::clicked, this,
            [this] { ShownCall(this, [this] { ViewLogfile(); }); });
    connect(ui->cmdClearLogfile, &QPushButton::clicked, this,
            [this] { ShownCall(this, [this] { ClearLogfile(); }); });
    // Apply's result is not needed here: its messages and the Apply button's state already tell
    // the operator what happened.
    connect(ui->cmdApply, &QPushButton::clicked, this, [this] { ShownCall(this, [this] { Apply(); }); });
}

TfrmApplicationSettings::~TfrmApplicationSettings() = default;

// The groups scroll when the view is smaller than they are (a small window,
// a scaled screen); Apply stays in sight below them.
void TfrmApplicationSettings::MakeFormScroll() {
    // The groups move into a content widget with zero margins; the bottom spacer is taken out and
    // deleted, its ui pointer cleared so nothing uses the freed item, and a stretch inside the
    // content keeps the groups at the top instead.
    auto* content = new QWidget;
    content->setObjectName(QStringLiteral("pnlSettings"));
    auto* layout = new QVBoxLayout(content);
    layout->setContentsMargins(0, 0, 0, 0);
    for (QWidget* group : {ui->grpServer, ui->grpNetwork, ui->grpLogging}) {
        ui->layMain->removeWidget(group);
        layout->addWidget(group);
    }
    layout->addWidget(MakeAccessGroup());
    ui->layMain->removeItem(ui->spcBottom);
    delete ui->spcBottom;
    ui->spcBottom = nullptr;
    layout->addStretch(1);
    // Inserted at index 0 with stretch 1, the scroll area takes the spare height, so whatever
    // stays in layMain (the Apply button) sits below it.
    auto* scroll = new QScrollArea(this);
    scroll->setObjectName(QStringLiteral("scrSettings"));
    scroll->setWidgetResizable(true);
    scroll->setFrameShape(QFrame::NoFrame);
    scroll->setWidget(content);
    ui->layMain->insertWidget(0, scroll, 1);
}

QGroupBox* TfrmApplicationSettings::MakeAccessGroup() {
    auto* group = new QGroupBox(QStringLiteral("Device access"));
    group->setObjectName(QStringLiteral("grpAccess"));
    auto* form = new QFormLayout(group);
    // These controls are made in code, not in the design, and must exist before LoadControls fills
    // them.
    cboNewDevices = new QComboBox(group);
    cboNewDevices->setObjectName(QStringLiteral("cboNewDevices"));
    // The item data is the value written as NewDevices; LoadControls picks index 0 for approval
    // and 1 for allow, so this order matters.
    cboNewDevices->addItem(QStringLiteral("wait for approval"), QStringLiteral("approve"));
    cboNewDevices->addItem(QStringLiteral("allow"), QStringLiteral("allow"));
    editTrustedNetworks = new QLineEdit(group);
    editTrustedNetworks->setObjectName(QStringLiteral("editTrustedNetworks"));
    editTrustedNetworks->setPlaceholderText(QStringLiteral("none"));
    editTrustedNetworks->setToolTip(QStringLiteral("Devices from these networks are allowed without approval "
                                                   "(CIDR list, e.g. 127.0.0.0/8, 192.168.10.0/24)"));
    editAllowedNetworks = new QLineEdit(group);
    editAllowedNetworks->setObjectName(QStringLiteral("editAllowedNetworks"));
    editAllowedNetworks->setPlaceholderText(QStringLiteral("any address"));
    editAllowedNetworks->setToolTip(QStringLiteral("Connections from any other address are closed at once "
                                                   "(CIDR list; empty for any address)"));
    editProxyNetworks = new QLineEdit(group);
    editProxyNetworks->setObjectName(QStringLiteral("editProxyNetworks"));
    editProxyNetworks->setPlaceholderText(QStringLiteral("none"));
    editProxyNetworks->setToolTip(QStringLiteral("Load balancers that send the PROXY protocol header: the "
                                                 "address in the header is the device's (CIDR list; empty "
                                                 "for none)"));
    form->addRow(QStringLiteral("Ne&w devices:"), cboNewDevices);
    form->addRow(QStringLiteral("&Trusted networks:"), editTrustedNetworks);
    form->addRow(QStringLiteral("All&owed networks:"), editAllowedNetworks);
    form->addRow(QStringLiteral("&Balancers (PROXY protocol):"), editProxyNetworks);
    // Any change of the four access controls sets m_accessChanged, so Apply checks and writes
    // [Access] only after such a change.
    auto changed = [this] {
        m_accessChanged = true;
        MarkModified();
    };
    connect(cboNewDevices, &QComboBox::currentIndexChanged, this, changed);
    connect(editTrustedNetworks, &QLineEdit::textChanged, this, changed);
    connect(editAllowedNetworks, &QLineEdit::textChanged, this, changed);
    connect(editProxyNetworks, &QLineEdit::textChanged, this, changed);
    return group;
}

// Every input is named by its label (its buddy), and the two "Use Default"
// buttons and "..." say what they are for.
void TfrmApplicationSettings::NameForAssistiveTechnology() {
    // A label's buddy without an accessible name takes the label's text without its mnemonic
    // ampersand, e.g. "Ne&w devices:" gives "New devices:"; the access group's form labels are
    // included because MakeFormScroll has already run.
    for (QLabel* label : findChildren<QLabel*>())
        if (QWidget* input = label->buddy(); input && input->accessibleName().isEmpty())
            input->setAccessibleName(label->text().remove(QLatin1Char('&')));
    ui->cmdIPAddrDefault->setAccessibleDescription(QStringLiteral("Default server IP address"));
    ui->cmdPortDefault->setAccessibleDescription(QStringLiteral("Default server port number"));
    // Button1 is the browse button wired to BrowseLogfile.
    ui->Button1->setAccessibleName(QStringLiteral("Browse for the log file"));
}

const TServerSnapshot& TfrmApplicationSettings::Server() const {
    // Throws rather than returning a snapshot of no server; showEvent and the click wrappers are
    // the callers that meet this.
    if (!m_app.HasServer())
        throw Exception("TfrmApplicationSettings: the server has not been created");
    return m_app.Snapshot();
}

void TfrmApplicationSettings::showEvent(QShowEvent* event) {
    QWidget::showEvent(event);
    // m_loaded is set only after FormShow succeeds, so a failed load is tried again on the next
    // show.
    if (m_loaded)
        return; // shown again after being minimised: the edits stay
    try {
        FormShow();
        m_loaded = true;
    } catch (const std::exception& e) {
        // The view cannot work without its settings: say why instead of
        // leaving an empty form.
        setEnabled(false);
        TMessageBox::Show(this, Q(ExceptionText(e)), QMessageBox::Critical);
    }
}

void TfrmApplicationSettings::FormShow() {
    Prefs();
    LoadControls();
    ui->editServerName->setFocus();
    ui->editServerName->deselect();
}

void TfrmApplicationSettings::LoadControls() {
    TZel_WirelessPrefsMgr& prefs = Prefs();
    // Refresh comes before Server(), so the controls show the server's current values rather than
    // an older snapshot.
    m_app.Refresh();
    const TServerSnapshot& server = Server();
    ui->editServerName->setText(Q(server.ServerName));
    ui->chkServerEnabled->setChecked(server.Enabled);
    ui->editServerDisabledMessage->setText(Q(server.DisabledMessage));
    ui->editIPAddress->setText(Q(server.IPAddress));
    ui->editIPPort->setText(QString::number(server.Port));
    ui->editLogfile->setText(Q(prefs.LogFilename));
    // Where the settings are kept: beside the program, in the user's folder or the --config file.
    ui->editConfigFile->setText(Q(prefs.IniFilename));
    ui->chkVerboseLogging->setChecked(GetVerbose());
    ui->chkNetworkEncoding->setChecked(prefs.NetworkEncoding);
    // Only ever shown here, never hidden; outside diagnostics their visibility is whatever the
    // design gives them.
    if (prefs.Diagnostics) {
        ui->chkNetworkEncoding->setVisible(true);
        ui->chkVerboseLogging->setVisible(true);
    }
    // The policy belongs to the server's thread; a file without [Access]
    // shows what is in effect there.
    struct TAccessTexts {
        bool approve = false;
        std::string trusted;
        std::string allowed;
        std::string proxies;
    };
    // The closure copies the policy's texts into plain strings, so nothing owned by the server's
    // thread is held once Call returns.
    const TAccessTexts access = m_app.Call([](TZelApplication& zel) {
        const TAccessPolicy& policy = zel.Server()->Access;
        return TAccessTexts{policy.NewDevices == TAccessPolicy::TNewDevices::Approve,
                            policy.TrustedNetworks.Text(), policy.AllowedNetworks.Text(),
                            policy.ProxyNetworks.Text()};
    });
    // Index 0 is "wait for approval", matching the item order in MakeAccessGroup.
    cboNewDevices->setCurrentIndex(access.approve ? 0 : 1);
    editTrustedNetworks->setText(Q(access.trusted));
    editAllowedNetworks->setText(Q(access.allowed));
    editProxyNetworks->setText(Q(access.proxies));
    // Filling the controls ran their change handlers: undo what they marked.
    m_accessChanged = false;
    m_networkChanged = false;
    SetModified(false);
}

// Keeps the Apply button enabled exactly while edits are pending.
void TfrmApplicationSettings::SetModified(bool modified) {
    m_modified = modified;
    ui->cmdApply->setEnabled(modified);
}

void TfrmApplicationSettings::MarkModified() {
    SetModified(true);
}

void TfrmApplicationSettings::MarkNetworkChanged() {
    MarkModified();
    m_networkChanged = true;
}

// The flag is also set directly: when the box already holds the default, setText emits no
// textChanged, yet the press still counts as a network change.
void TfrmApplicationSettings::UseDefaultPort() {
    ui->editIPPort->setText(QString::number(kDefaultPort));
    m_networkChanged = true;
}

// Only a changed box is checked, so that a value the server already runs
// with never blocks applying the other settings.
bool TfrmApplicationSettings::ValidateNetwork() {
    const TServerSnapshot& server = Server();
    // The port is compared as text with the running port: "04402" against 4402 counts as changed
    // and is parsed, an empty box is changed and refused, and "70000" parses but is above 65535,
    // so it is refused and focused.
    const QString portText = ui->editIPPort->text().trimmed();
    int port = 0;
    const bool portChanged = portText != QString::number(server.Port);
    if (portChanged && (!TryTextToInt(S(portText), port) || port < kLowestPort || port > kHighestPort)) {
        TMessageBox::Show(this,
                          QStringLiteral("The server port number \"%1\" is not valid: enter a whole number "
                                         "from %2 to %3.\n\nNothing was changed.")
                              .arg(portText)
                              .arg(kLowestPort)
                              .arg(kHighestPort),
                          QMessageBox::Warning);
        ui->editIPPort->setFocus();
        return false;
    }
    const QString address = ui->editIPAddress->text().trimmed();
    // An address text equal to the server's is not parsed at all, so only a changed address must
    // be a valid IPv4 text.
    if (address != Q(server.IPAddress) && !IsIPv4Address(S(address))) {
        TMessageBox::Show(this,
                          QStringLiteral("The server IP address \"%1\" is not valid: enter an IPv4 address "
                                         "such as 192.168.1.20, or 0.0.0.0 for every network interface."
                                         "\n\nNothing was changed.")
                              .arg(address),
                          QMessageBox::Warning);
        ui->editIPAddress->setFocus();
        return false;
    }
    return true;
}

bool TfrmApplicationSettings::ValidateAccess() {
    const std::pair<QLineEdit*, const char*> lists[] = {{editTrustedNetworks, "Trusted networks"},
                                                        {editAllowedNetworks, "Allowed networks"},
                                                        {editProxyNetworks, "Balancers"}};
    for (const auto& [edit, name] : lists) {
        try {
            // Parse only checks the text; its result is dropped, and ApplyControls writes the
            // trimmed texts themselves.
            TNetworkList::Parse(S(edit->text().trimmed()));
        } catch (const std::exception& e) {
            TMessageBox::Show(this,
                              QStringLiteral("%1: %2\n\nEnter networks such as 192.168.10.0/24, separated by "
                                             "commas.\n\nNothing was changed.")
                                  .arg(QString::fromLatin1(name), Q(ExceptionText(e))),
                              QMessageBox::Warning);
            edit->setFocus();
            return false;
        }
    }
    return true;
}

bool TfrmApplicationSettings::Apply() {
    // Both checks run before anything is applied, so a refused value leaves the server and the
    // settings file untouched.
    if (!ValidateNetwork() || (m_accessChanged && !ValidateAccess()))
        return false;
    bool listening = false;
    const bool networkApplied = ApplyControls(listening);
    // A listening server follows a new address or port at once; only one that
    // does not listen (it is off, or could not listen) takes it when it starts.
    if (m_networkChanged && networkApplied && !listening)
        TMessageBox::Show(
            this,
            QStringLiteral("Changes to network settings will take effect when you restart the server."));
    // Nothing is pending any more: the socket has followed or will at start.
    if (networkApplied)
        m_networkChanged = false;
    // After a listen failure the view stays modified and Apply stays enabled, although every other
    // setting was applied and written.
    SetModified(!networkApplied);
    return networkApplied;
}

// Returns false when the listening socket could not follow a new address or
// port; everything else is applied and written all the same. listening:
// whether the server listens afterwards.
bool TfrmApplicationSettings::ApplyControls(bool& listening) {
    TZel_WirelessPrefsMgr& prefs = Prefs();
    // Starts from the running port, and a text that does not parse falls back to it;
    // ValidateNetwork has already refused any changed text that does not parse.
    int port = Server().Port;
    if (!TryTextToInt(S(ui->editIPPort->text().trimmed()), port))
        port = Server().Port; // unchanged, see ValidateNetwork
    // Outside diagnostics the hidden boxes are forced to verbose off and encoding on before being
    // read, so those are the values applied then.
    if (!prefs.Diagnostics) {
        ui->chkVerboseLogging->setChecked(false);
        ui->chkNetworkEncoding->setChecked(true);
    }
    // Every control is read here on the UI thread; the closure below uses only these copies and
    // the preferences object.
    const bool wantEnabled = ui->chkServerEnabled->isChecked();
    const std::string serverName = S(ui->editServerName->text());
    const std::string disabledMessage = S(ui->editServerDisabledMessage->text());
    const std::string address = S(ui->editIPAddress->text().trimmed());
    const std::string logFile = S(ui->editLogfile->text());
    const bool verbose = ui->chkVerboseLogging->isChecked();
    const bool networkEncoding = ui->chkNetworkEncoding->isChecked();
    const bool accessChanged = m_accessChanged;
    // The [Access] values are always collected, but written only when accessChanged is set.
    TIniFile::TBatch access;
    access.WriteString(TAccessPolicy::Section, "NewDevices", S(cboNewDevices->currentData().toString()));
    access.WriteString(TAccessPolicy::Section, "TrustedNetworks", S(editTrustedNetworks->text().trimmed()));
    access.WriteString(TAccessPolicy::Section, "AllowedNetworks", S(editAllowedNetworks->text().trimmed()));
    access.WriteString(TAccessPolicy::Section, "ProxyNetworks", S(editProxyNetworks->text().trimmed()));

    // The server and the preferences it writes belong to the server's thread.
    struct TOutcome {
        std::string listenFailure;
        bool enabled = false;
        bool listening = false;
        std::string address;
        int32_t port = 0;
        std::string lastError;
    };
    // Call hands back the closure's result, so the locals captured by reference are only used
    // before ApplyControls goes on.
    const TOutcome outcome = m_app.Call([&](TZelApplication& zel) {
        TZelWirelessServer& server = *zel.Server();
        server.ServerName = serverName;
        server.SetEnabled(wantEnabled);
        server.DisabledMessage = disabledMessage;
        server.IPAddress = address;
        prefs.LogFilename = logFile;
        server.Port = port;

        // New connections come in on the new address and port at once.
        const TZel_Socket* listenerBefore = server.ListenSocket.get();
        TOutcome result;
        // An empty text means the listener followed, or had nothing to follow; any other text is
        // the reason it could not, and is reported below.
        result.listenFailure = server.FollowListenSettings();
        if (result.listenFailure.empty() && server.ListenSocket.get() != listenerBefore &&
            server.OnStatusChange)
            server.OnStatusChange(&server); // the status text names the address and port
        // A server that could not listen on the old address may on the new one.
        if (wantEnabled && !server.IsEnabled())
            server.SetEnabled(true);
        SetVerbose(verbose);
        prefs.NetworkEncoding = networkEncoding;
        // One write: the settings file is replaced once per Apply.
        prefs.WriteSettings();
        if (accessChanged) {
            // One replace of the file, then the server decides by it from the next connection on.
            prefs.GetIniFile()->WriteBatch(access);
            // Applied after the file is written, from the values just stored in it.
            zel.ApplyAccessPolicy();
        }
        result.enabled = server.IsEnabled();
        result.listening = server.IsListening();
        result.address = server.IPAddress;
        result.port = server.Port;
        // Empty when there is no listen socket.
        result.lastError = server.ListenSocket ? server.ListenSocket->LastErrorText : std::string();
        return result;
    });
    // Refreshes the snapshot so that later Server() calls see the applied values.
    m_app.Refresh();
    m_accessChanged = false;
    listening = outcome.listening;

    // Names the address and port asked for (from the controls) and the ones the server still
    // listens on (from the outcome).
    if (!outcome.listenFailure.empty())
        TMessageBox::Show(
            this,
            QStringLiteral("The server cannot listen on %1:%2: %3\n\nIt goes on listening on %4:%5.")
                .arg(Q(address), QString::number(port), Q(outcome.listenFailure), Q(outcome.address),
                     QString::number(outcome.port)),
            QMessageBox::Warning);
    // A separate warning: the server was wanted enabled but is not, even after the retry on the
    // new address.
    if (wantEnabled && !outcome.enabled)
        TMessageBox::Show(this,
                          QStringLiteral("The server could not be enabled on %1:%2: %3")
                              .arg(Q(outcome.address), QString::number(outcome.port), Q(outcome.lastError)),
                          QMessageBox::Warning);
    return outcome.listenFailure.empty();
}

void TfrmApplicationSettings::BrowseLogfile() {
    QString folder;
    const QString current = ui->editLogfile->text();
    // The dialog starts in the current log file's folder; an empty box leaves the start folder to
    // the dialog.
    if (!current.isEmpty())
        folder = QFileInfo(current).absolutePath();
    const QString chosen =
        TFileDialog::GetSaveFileName(this, QStringLiteral("Zel Wireless Log File"), folder, QString());
    // Cancel returns an empty name and leaves the box as it is; a chosen name is stored as an
    // absolute path and marks the view modified through textChanged.
    if (!chosen.isEmpty())
        ui->editLogfile->setText(QFileInfo(chosen).absoluteFilePath());
}

void TfrmApplicationSettings::ViewLogfile() {
    // Uses the applied LogFilename from the preferences, not the box, so a path typed but not yet
    // applied is not opened.
    const QString name = Q(Prefs().LogFilename);
    if (name.isEmpty() || !QFileInfo::exists(name)) {
        TMessageBox::Show(this, QStringLiteral("The log file \"%1\" does not exist.").arg(name),
                          QMessageBox::Information);
        return;
    }
    if (!QDesktopServices::openUrl(QUrl::fromLocalFile(name)))
        TMessageBox::Show(this, QStringLiteral("Unable to open the log file \"%1\".").arg(name),
                          QMessageBox::Warning);
}

void TfrmApplicationSettings::ClearLogfile() {
    // Clears the applied log file, not the one typed in the box.
    const std::string name = Prefs().LogFilename;
    if (TMessageBox::Ask(this,
                         QStringLiteral("Are you sure you want to clear the logfile \n%1?").arg(Q(name))) ==
        QMessageBox::Yes)
        ResetLogFile(name);
}

void TfrmApplicationSettings::closeEvent(QCloseEvent* event) {
    bool allowed = false; // a failure while applying keeps the edits on screen
    ShownCall(this, [&] {
        // The close goes ahead when nothing is pending, when the answer is not Yes (No or Escape,
        // which drops the edits), or when Apply succeeds; Yes is the default button.
        allowed =
            !m_modified ||
            // Enter keeps the edits.
            TMessageBox::Ask(this, QStringLiteral("Do you want to apply your changes?"),
                             QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes) != QMessageBox::Yes ||
            Apply();
    });
    if (allowed)
        event->accept();
    else
        event->ignore();
}

/*
 * Exercises the client monitor window against a live server control listening on a loopback port,
 * with test handhelds connecting to it over real sockets. SetUp writes an ini with a free port and
 * one SQLite-backed session, installs its preferences as the global g_PrefsMgr, enables the
 * server, and wires its log sink and its status, add/drop and change callbacks to the monitor the
 * way the main window does. Each test opens the monitor and drives handhelds through connect,
 * hello and login. It pumps the event loop until the list reaches the expected rows, then checks
 * labels, actions, timers and message boxes; a recording answerer collects the boxes instead of
 * showing them. TearDown destroys the monitor first, then the handhelds and the server, and only
 * then puts the previous global preferences back.
 */
#include <gtest/gtest.h>

#include <QAction>
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPlainTextEdit>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTimer>
#include <QTreeWidget>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/ServerControl.h"
#include "base/AppPaths.h"
#include "base/WirelessPrefsMgr.h"
#include "base/Zel_EventLogger.h"
#include "server/WirelessClient.h"
#include "server/WirelessServer.h"
#include "support/EventLoop.h"
#include "support/Files.h"
#include "support/OdbcTestEnv.h"
#include "support/TestHandheld.h"
#include "ui/MessageBox.h"
#include "ui/frm_ClientList.h"

namespace {

// Initialized during static initialization, so Register has run before any test in this file calls
// OdbcTestEnv::Get.
OdbcTestEnv* const g_odbc = OdbcTestEnv::Register();

// Stands in for the main window: routes the server's snapshots and the log
// lines to the monitor as the main window does, unless Route is cleared.
struct TMonitorOwner {
    // Only the add/drop and change callbacks read this flag. Status changes and log lines reach
    // the monitor whatever its value, so clearing it lets the list go stale while those still
    // arrive.
    bool Route = true;
};

class ClientMonitorTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Each test listens on its own free loopback port; the same number goes into the ini and
        // is later compared with lblServerPort.
        m_port = FreeLoopbackPort();
        const std::string ini = m_dir.filePath(QStringLiteral("ZelWireless.ini")).toStdString();
        // The ini uses CRLF line ends. Session01 is enabled, points at the SQLite test DSN and
        // maps table Stock, keyed by ItemNo, with fields ItemNo and Qty. OpenSessionIsShown
        // creates exactly that table before selecting session 1.
        WriteFile(ini, "[Settings]\r\nServerPort=" + std::to_string(m_port) +
                           "\r\nServer IP Address=127.0.0.1\r\n"
                           "[Session01]\r\nSessionName=Stock count\r\nEnabled=1\r\nDSN=" +
                           OdbcTestEnv::DsnName(TestDriver::SQLite) +
                           "\r\nTablename=Stock\r\nKeyFieldName=ItemNo\r\nField01=ItemNo\r\nField02=Qty\r\n");
        m_prefs = std::make_unique<TZel_WirelessPrefsMgr>(MakeAppPaths("/nonexistent/ZelWireless", ini));
        // The previous global is saved here and restored in TearDown, so this test's preferences
        // are not left installed once m_prefs is gone.
        m_previousPrefs = g_PrefsMgr;
        g_PrefsMgr = m_prefs.get();
        // m_prefs is declared before m_app, so as members it outlives the server control that is
        // handed a pointer to it.
        m_app = std::make_unique<TServerControl>(m_prefs.get());
        // Lines come from the server's thread: the pane is filled on this one.
        m_app->Create([this](const std::string& text) {
            // The sink is called on the server's thread. A queued invokeMethod posts the lambda to
            // m_logRelay, which lives on the test thread, so AppendLogText and the pane run only
            // there. The line is captured as a QString because the std::string reference is valid
            // only during the sink call.
            QMetaObject::invokeMethod(
                &m_logRelay,
                [this, line = QString::fromStdString(text)] {
                    // Before OpenMonitor and after monitor.reset() there is no monitor, and the
                    // line is dropped.
                    if (monitor)
                        monitor->AppendLogText(line);
                },
                Qt::QueuedConnection);
        });
        // Status changes skip the Route check, so they reach the monitor even while a test holds
        // the list stale.
        m_app->OnStatusChange = [this] {
            if (monitor)
                monitor->ServerStatusChanged();
        };
        // DoWirelessClientAddDrop is also what pulses the activity meter, as ActivityMeterSteps
        // shows by calling it directly.
        m_app->OnClientAddDrop = [this] {
            if (monitor && m_owner.Route)
                monitor->DoWirelessClientAddDrop();
        };
        m_app->OnChange = [this] {
            if (monitor && m_owner.Route)
                monitor->WirelessChange();
        };
        m_app->EnableServer();
        // An ASSERT in SetUp stops the test before its body runs if the server did not end up
        // enabled.
        ASSERT_TRUE(m_app->IsEnabled());
        // Every message box is answered Ok without being shown, and its text is appended to
        // m_boxes, so tests can assert which boxes appeared and in what order.
        TMessageBox::SetAnswerer([this](const TMessageBox::Request& request) {
            m_boxes.push_back(request.text.toStdString());
            return QMessageBox::Ok;
        });
    }

    void TearDown() override {
        // The monitor goes first; from then on the callbacks and queued log lines find it null.
        // Handhelds are destroyed before the server control. g_PrefsMgr is restored only after the
        // server that used it is gone.
        monitor.reset();
        m_handhelds.clear();
        m_app.reset();
        g_PrefsMgr = m_previousPrefs;
        TMessageBox::SetAnswerer({});
        // Undoes the verbose switch that ViewTogglesAndVerboseUnderDiagnostics turns on, so later
        // tests start with verbose logging off.
        SetVerbose(false);
    }

    // An ASSERT_TRUE inside this void helper returns only from the helper; the calling test goes
    // on with the file not written.
    static void WriteFile(const std::string& name, const std::string& text) {
        QFile file(QString::fromStdString(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(text.data(), static_cast<qint64>(text.size()));
    }

    // The count signal is connected before show, so every text the monitor emits from showing
    // onwards lands in panelTexts. EmptyListShowsNoClient relies on at least one text having
    // arrived by the time OpenMonitor returns.
    void OpenMonitor() {
        monitor = std::make_unique<TfrmClientList>(*m_app);
        connect(monitor.get());
        monitor->show();
    }

    // Because this member is named connect, it hides QObject::connect inside the fixture, hence
    // the qualified call. panelTexts gets one entry per emission, and
    // RebuildIsThrottledUnderManyClients counts these entries as rebuilds.
    void connect(TfrmClientList* view) {
        QObject::connect(view, &TfrmClientList::clientCountChanged,
                         [this](const QString& text) { panelTexts.push_back(text.toStdString()); });
    }

    // Runs f with the server on its own thread.
    template <typename F> auto OnServer(F f) {
        // f is captured by reference and must live until Call returns. Every caller here passes a
        // lambda temporary, which lasts to the end of the full expression.
        return m_app->Call([&](TZelApplication& zel) { return f(*zel.Server()); });
    }

    // A handheld that has connected and, with a user name, greeted and logged in.
    TTestHandheld& Handheld(const std::string& user = {}, const std::string& serial = {}) {
        // Each handheld is held by unique_ptr, so the returned reference stays valid when later
        // calls grow m_handhelds. All of them are destroyed in TearDown before the server control.
        m_handhelds.push_back(std::make_unique<TTestHandheld>());
        TTestHandheld& handheld = *m_handhelds.back();
        EXPECT_TRUE(RunPumping([&] {
            EXPECT_TRUE(handheld.Connect(m_port));
            // With no user name the handheld only connects and never speaks. The list shows that
            // as an empty user name, "n/a" in the session column and "0" messages.
            if (!user.empty()) {
                handheld.Hello();
                // A login answered with anything but PCLOGIN fails the test, but the handheld is
                // still returned.
                EXPECT_EQ(handheld.Login(user, serial).Type, "PCLOGIN");
            }
        }));
        return handheld;
    }

    // These lookups return null for a missing object name. Label calls text() on the result
    // directly, so the named label must exist.
    QTreeWidget* List() { return monitor->findChild<QTreeWidget*>(QStringLiteral("lstClientList")); }
    QString Label(const char* name) { return monitor->findChild<QLabel*>(QString::fromLatin1(name))->text(); }
    QAction* Action(const char* name) { return monitor->findChild<QAction*>(QString::fromLatin1(name)); }

    // Collects one column over all top-level rows in display order. For example, Column(0) with an
    // unnamed handheld, alice and zed connected gives {"", "alice", "zed"}.
    std::vector<std::string> Column(int column) {
        std::vector<std::string> texts;
        for (int i = 0; i < List()->topLevelItemCount(); ++i)
            texts.push_back(List()->topLevelItem(i)->text(column).toStdString());
        return texts;
    }

    // PumpFor(1) lets queued snapshots and timers run before the comparison, so each call from a
    // PumpUntil predicate gives the monitor a chance to catch up.
    bool RowsAre(const std::vector<std::string>& users) {
        PumpFor(1);
        return Column(0) == users;
    }

    // The selection is replaced, not extended. Every index must name an existing row, since
    // topLevelItem returns null past the end.
    void Select(const std::vector<int>& rows) {
        List()->clearSelection();
        for (int row : rows)
            List()->topLevelItem(row)->setSelected(true);
    }

    // Members are destroyed in reverse order, so the temporary directory holding the ini outlives
    // the preferences and the server control that read it.
    QTemporaryDir m_dir;
    int m_port = 0;
    std::unique_ptr<TZel_WirelessPrefsMgr> m_prefs;
    TZel_WirelessPrefsMgr* m_previousPrefs = nullptr;
    TMonitorOwner m_owner;
    std::unique_ptr<TServerControl> m_app;
    // A bare QObject on the test thread, used only as the target that queued log lines are posted
    // to.
    QObject m_logRelay;
    std::vector<std::unique_ptr<TTestHandheld>> m_handhelds;
    std::unique_ptr<TfrmClientList> monitor;
    std::vector<std::string> panelTexts;
    std::vector<std::string> m_boxes;
};

// The seventeen client-page labels. Each reads "--" whenever the page shows no client: an empty
// list, a multiple selection, or a row whose client the server has freed.
const char* const kClientLabels[] = {
    "lblClientTitle",   "lblName",     "lblDescription",     "lblUsername",
    "lblSerialNumber",  "lblModel",    "lblOperatingSystem", "lblSoftware",
    "lblSWVersion",     "lblMessages", "lblBytes",           "lblConnectTime",
    "lblLastMessage",   "lblSession",  "lblPlugin",          "lblDatabase",
    "lblDatabaseTable",
};

// A monitor over an idle server shows an empty list, a zero count, both disconnect items disabled,
// and every client label as "--". The top detail panel uses the Button role here and switches to
// Base once a client is shown.
TEST_F(ClientMonitorTest, EmptyListShowsNoClient) {
    OpenMonitor();
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    ASSERT_FALSE(panelTexts.empty());
    EXPECT_EQ(panelTexts.back(), "Connected clients: 0");
    EXPECT_FALSE(Action("mniServerDisconnectOne")->isEnabled());
    EXPECT_FALSE(Action("mniServerDisconnectAll")->isEnabled());
    for (const char* name : kClientLabels)
        EXPECT_EQ(Label(name), QStringLiteral("--")) << name;
    EXPECT_EQ(monitor->findChild<QWidget*>(QStringLiteral("pnlDetailAreaTop"))->backgroundRole(),
              QPalette::Button);

    // The server page is filled from the server.
    EXPECT_EQ(Label("lblServerName"), QStringLiteral("Zel Wireless Server"));
    EXPECT_EQ(Label("lblServerPort"), QString::number(m_port));
    EXPECT_EQ(Label("lblServerConfigFile"), m_dir.filePath(QStringLiteral("ZelWireless.ini")));
    EXPECT_EQ(Label("lblServerTotalClients"), QStringLiteral("0"));
    // Totals are shown as two counts with an "o" and an "i" suffix, both zero before any handheld
    // has talked.
    EXPECT_EQ(Label("lblServerTotalBytes"), QStringLiteral("0o/0i"));

    // Nothing selected: the operator is told, and nothing else happens.
    Action("actDisconnectOneClient")->trigger();
    EXPECT_EQ(m_boxes, std::vector<std::string>{"No Client Selected."});
}

TEST_F(ClientMonitorTest, ListFollowsConnectsSortedByUserName) {
    OpenMonitor();
    // A handheld that has not spoken yet is listed as soon as it connects.
    Handheld();
    ASSERT_TRUE(PumpUntil([&] { return List()->topLevelItemCount() == 1; }));
    // Column 2 holds the session ("n/a" with none open). Column 5 holds the padded placeholder
    // shown before a handheld has spoken.
    EXPECT_EQ(Column(2), std::vector<std::string>{"n/a"});
    EXPECT_EQ(Column(5), std::vector<std::string>{"   --   "});
    // The first handheld in an empty list is selected and shown.
    EXPECT_TRUE(List()->topLevelItem(0)->isSelected());
    EXPECT_EQ(Label("lblName"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(Label("lblLastMessage"), QStringLiteral("--"));
    EXPECT_EQ(Label("lblClientTitle"), QStringLiteral("127.0.0.1"));
    EXPECT_EQ(monitor->findChild<QWidget*>(QStringLiteral("pnlDetailAreaTop"))->backgroundRole(),
              QPalette::Base);

    Handheld("zed", "SN-Z");
    Handheld("alice", "SN-A");
    // Rows are ordered by user name: the unnamed handheld comes first, then alice before zed,
    // although zed logged in earlier.
    ASSERT_TRUE(PumpUntil([&] { return RowsAre({"", "alice", "zed"}); }));
    EXPECT_EQ(panelTexts.back(), "Connected clients: 3");
    EXPECT_EQ(Column(1), (std::vector<std::string>{"127.0.0.1", "127.0.0.1", "127.0.0.1"}));
    // Hello and login make the count 2, matching "2o/2i" on alice's page below; the handheld that
    // only connected shows 0.
    EXPECT_EQ(Column(3), (std::vector<std::string>{"0", "2", "2"}));
    EXPECT_EQ(Column(2), (std::vector<std::string>{"n/a", "n/a", "n/a"}));

    // One logged-in handheld selected: its details; its session is not open.
    Select({1});
    EXPECT_EQ(Label("lblClientTitle"), QStringLiteral("alice@127.0.0.1"));
    EXPECT_EQ(Label("lblUsername"), QStringLiteral("alice"));
    EXPECT_EQ(Label("lblSerialNumber"), QStringLiteral("SN-A"));
    EXPECT_EQ(Label("lblMessages"), QStringLiteral("2o/2i"));
    EXPECT_EQ(Label("lblDescription"), QStringLiteral("--"));
    for (const char* name : {"lblSession", "lblPlugin", "lblDatabase", "lblDatabaseTable"})
        EXPECT_EQ(Label(name), QStringLiteral("--")) << name;
    EXPECT_TRUE(Action("mniServerDisconnectOne")->isEnabled());

    // Two selected: no client shown.
    Select({1, 2});
    for (const char* name : kClientLabels)
        EXPECT_EQ(Label(name), QStringLiteral("--")) << name;
    EXPECT_EQ(monitor->findChild<QWidget*>(QStringLiteral("pnlDetailAreaBottom"))->backgroundRole(),
              QPalette::Button);
}

TEST_F(ClientMonitorTest, ClosedAndDisconnectedClientsLeaveTheListAndTheServer) {
    OpenMonitor();
    TTestHandheld& anna = Handheld("anna", "SN-1");
    Handheld("bert", "SN-2");
    TTestHandheld& carl = Handheld("carl", "SN-3");
    ASSERT_TRUE(PumpUntil([&] { return RowsAre({"anna", "bert", "carl"}); }));

    // The handheld says goodbye: its row goes and the server frees the client.
    ASSERT_TRUE(RunPumping([&] { carl.SendFrame("PDABYE", ""); }));
    ASSERT_TRUE(PumpUntil([&] { return RowsAre({"anna", "bert"}); }));
    // The server's count is read on the server's thread through OnServer, not from the monitor's
    // snapshot.
    EXPECT_EQ(OnServer([&](TZelWirelessServer& s) { return s.Clients.size(); }), 2u);

    // The operator disconnects the selected one.
    Select({0});
    Action("mniServerDisconnectOne")->trigger();
    bool closed = false;
    ASSERT_TRUE(RunPumping([&] { closed = anna.WaitClosed(); }));
    EXPECT_TRUE(closed);
    ASSERT_TRUE(PumpUntil([&] { return RowsAre({"bert"}); }));
    EXPECT_EQ(OnServer([&](TZelWirelessServer& s) { return s.Clients.size(); }), 1u);
    // Disconnecting a live client raises no box. The count text can lag behind the row, hence its
    // own wait.
    EXPECT_TRUE(m_boxes.empty());
    ASSERT_TRUE(PumpUntil([&] { return panelTexts.back() == "Connected clients: 1"; }));
}

// A handheld with an open session shows it in its row and on the client page.
TEST_F(ClientMonitorTest, OpenSessionIsShown) {
    OdbcTestEnv& env = OdbcTestEnv::Get();
    env.Prepare(TestDriver::SQLite);
    // Creates the Stock table that Session01 in the ini describes, keyed by ItemNo with a Qty
    // column, so selecting the session can succeed.
    env.ExecSql(TestDriver::SQLite, {"DROP TABLE IF EXISTS Stock",
                                     "CREATE TABLE Stock (ItemNo VARCHAR(20) PRIMARY KEY, Qty INTEGER)"});
    OpenMonitor();
    TTestHandheld& handheld = Handheld("anna", "SN-1");
    THandheldFrame reply;
    // Session 1 is selected under the name "stock". A reply starting with "Y" means it was
    // accepted; on failure the reply text from its second character on is printed.
    ASSERT_TRUE(RunPumping([&] { reply = handheld.SelectSession(1, "stock"); }));
    ASSERT_EQ(reply.Text(0, 1), "Y") << reply.Text(1, 200);
    ASSERT_TRUE(PumpUntil([&] { return Column(2) == std::vector<std::string>{"#1: stock"}; }));
    Select({0});
    EXPECT_EQ(Label("lblSession"), QStringLiteral("#1: stock"));
    EXPECT_EQ(Label("lblPlugin"), QStringLiteral("plug ver. 2.0"));
    EXPECT_EQ(Label("lblDatabase"), QString::fromStdString(OdbcTestEnv::DsnName(TestDriver::SQLite)));
    EXPECT_EQ(Label("lblDatabaseTable"), QStringLiteral("Stock"));
    // Hello, login and the session select make three messages.
    EXPECT_EQ(Column(3), std::vector<std::string>{"3"});
    EXPECT_NE(Label("lblLastMessage"), QStringLiteral("--"));
}

// The server frees the old client of a device that logs in again; a row that
// still names it must not reach freed memory, and goes at the next rebuild.
TEST_F(ClientMonitorTest, RelogInOfTheSameDeviceLeavesNoRowOfTheFreedClient) {
    OpenMonitor();
    Handheld("anna", "SN-1");
    Handheld("bert", "SN-2");
    ASSERT_TRUE(PumpUntil([&] { return RowsAre({"anna", "bert"}); }));
    // Id of the server's first client. The waits below expect the re-login with anna's serial SN-1
    // to free exactly this one.
    const uint64_t oldId = OnServer([&](TZelWirelessServer& s) { return s.Clients[0]->Id; });

    // The monitor hears nothing while the device logs in again, and a rebuild
    // it had put off for the logins above has run (it would list the new
    // connection).
    QTimer* putOff = monitor->findChild<QTimer*>(QStringLiteral("timerClientListRefresh"));
    // Waits for the put-off rebuild timer to stop, so no rebuild already due can pick up the new
    // connection and replace the stale row.
    ASSERT_TRUE(PumpUntil([&] { return !putOff->isActive(); }));
    m_owner.Route = false;
    Handheld("anna2", "SN-1");
    // Two waits in order: first the server drops the old client, then the snapshot the control
    // publishes drops it too. Only then does the kept row name a client that exists nowhere.
    ASSERT_TRUE(PumpUntil(
        [&] { return OnServer([&](TZelWirelessServer& s) { return s.FindClient(oldId); }) == nullptr; }));
    ASSERT_TRUE(PumpUntil([&] { return m_app->Snapshot().FindClient(oldId) == nullptr; }));
    ASSERT_EQ(Column(0), (std::vector<std::string>{"anna", "bert"})) << "the row is stale now";

    // Showing and disconnecting the stale row only reports it.
    Select({0});
    for (const char* name : kClientLabels)
        EXPECT_EQ(Label(name), QStringLiteral("--")) << name;
    Action("mniServerDisconnectOne")->trigger();
    EXPECT_EQ(m_boxes, std::vector<std::string>{
                           "Error disconnecting client: Exception: Invalid client selected, no data"});

    // Routing resumes, and a direct WirelessChange stands in for the notifications the monitor
    // missed. The rebuild lists anna2 in place of anna.
    m_owner.Route = true;
    monitor->WirelessChange();
    ASSERT_TRUE(PumpUntil([&] { return RowsAre({"anna2", "bert"}); }));
    EXPECT_EQ(OnServer([&](TZelWirelessServer& s) { return s.Clients.size(); }), 2u);
}

// Re-enabling the server frees every client; no row survives it.
TEST_F(ClientMonitorTest, ReenablingDropsEveryRow) {
    OpenMonitor();
    Handheld("anna", "SN-1");
    Handheld("bert", "SN-2");
    ASSERT_TRUE(PumpUntil([&] { return RowsAre({"anna", "bert"}); }));
    Select({0, 1});
    m_app->SetEnabled(false);
    m_app->SetEnabled(true);
    // Checked without pumping events: the rows, the count text and the disabling of Disconnect All
    // are all done by the time SetEnabled(true) returns.
    EXPECT_EQ(List()->topLevelItemCount(), 0);
    EXPECT_EQ(panelTexts.back(), "Connected clients: 0");
    EXPECT_FALSE(Action("mniServerDisconnectAll")->isEnabled());
}

// Returns which meter image is visible: 0 for imgDataOff, 1 to 4 for imgDataOn1 to imgDataOn4, and
// -1 if none is. Two visible images fail the expectation, and the higher index is returned.
int ShownLevel(TfrmClientList& monitor) {
    int shown = -1;
    const char* const images[] = {"imgDataOff", "imgDataOn1", "imgDataOn2", "imgDataOn3", "imgDataOn4"};
    for (int level = 0; level < 5; ++level)
        if (!monitor.findChild<QLabel*>(QString::fromLatin1(images[level]))->isHidden()) {
            EXPECT_EQ(shown, -1) << "one image at a time";
            shown = level;
        }
    return shown;
}

// The meter is drawn for the screen the monitor is on (the scaled run has a
// device pixel ratio of 2).
TEST_F(ClientMonitorTest, MeterFollowsTheDevicePixelRatio) {
    // Both pixmaps carry the monitor's device pixel ratio and keep a 65 by 26 logical size, so at
    // a ratio of 2 each holds 130 by 52 pixels.
    OpenMonitor();
    for (const char* name : {"imgDataOff", "imgDataOn4"}) {
        const QPixmap image = monitor->findChild<QLabel*>(QString::fromLatin1(name))->pixmap();
        EXPECT_EQ(image.devicePixelRatio(), monitor->devicePixelRatioF()) << name;
        EXPECT_EQ(image.deviceIndependentSize(), QSizeF(65, 26)) << name;
    }
}

// Each value is labelled by its caption for a screen reader, and the lists have names.
TEST_F(ClientMonitorTest, ValuesAreLabelledByTheirCaptions) {
    // A caption is any label whose object name ends in "Caption", and each must have a buddy.
    // lblServerName's accessible description names its value for screen readers.
    OpenMonitor();
    int captions = 0;
    for (QLabel* caption : monitor->findChildren<QLabel*>()) {
        if (!caption->objectName().endsWith(QStringLiteral("Caption")))
            continue;
        ++captions;
        EXPECT_NE(caption->buddy(), nullptr) << caption->objectName().toStdString();
    }
    EXPECT_EQ(captions, 26); // 8 server rows, the client title, 16 client rows, "Status:"
    EXPECT_EQ(monitor->findChild<QLabel*>(QStringLiteral("lblServerName"))->accessibleDescription(),
              QStringLiteral("Name"));
    for (const char* name : {"lstClientList", "mmoLogMessages", "tabPagesControl"})
        EXPECT_FALSE(monitor->findChild<QWidget*>(QString::fromLatin1(name))->accessibleName().isEmpty())
            << name;
}

// One scenario of the activity meter, driven tick by tick. levels and running have one entry per
// tick, and pulseBeforeTick may name the same tick twice to send two pulses.
struct MeterCase {
    const char* name;
    bool enabled;
    std::vector<int> pulseBeforeTick; // ticks (from 1) before which a pulse arrives
    std::vector<int> levels;          // the image shown after each tick
    std::vector<bool> running;        // whether the meter timer runs on after each tick
};

TEST_F(ClientMonitorTest, ActivityMeterSteps) {
    // In the first case a pulse at rest lifts the meter one level per tick to 4, holds 4 for one
    // more tick, then falls a level per tick to 1. The timer stops on the ninth tick after three
    // ticks at 1. A second pulse holds the top one tick longer, and a pulse while falling lifts
    // the meter back to 4 with a new hold. With the server disabled the meter shows 0 and its
    // timer stops after two ticks.
    const MeterCase cases[] = {
        {"one pulse from rest", true, {1}, {2, 3, 4, 4, 3, 2, 1, 1, 1}, {1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"a pulse while falling turns it up",
         true,
         {1, 6},
         {2, 3, 4, 4, 3, 4, 4, 3, 2, 1, 1, 1},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"two pulses hold the top one tick longer",
         true,
         {1, 1},
         {2, 3, 4, 4, 4, 3, 2, 1, 1, 1},
         {1, 1, 1, 1, 1, 1, 1, 1, 1, 0}},
        {"server disabled", false, {1}, {0, 0}, {1, 0}},
    };
    for (const MeterCase& c : cases) {
        SCOPED_TRACE(c.name);
        // The enabled state carries over between cases within this test, so it is changed only
        // when a case needs the other state; the last case leaves the server disabled.
        if (m_app->IsEnabled() != c.enabled)
            m_app->SetEnabled(c.enabled);
        // A fresh monitor per case starts the meter at rest: level 1 with the server enabled, 0
        // with it disabled, and its timer stopped.
        OpenMonitor();
        auto* timer = monitor->findChild<QTimer*>(QStringLiteral("timerDataLights"));
        ASSERT_NE(timer, nullptr);
        EXPECT_EQ(timer->interval(), 90);
        EXPECT_EQ(ShownLevel(*monitor), c.enabled ? 1 : 0) << "at rest";
        EXPECT_FALSE(timer->isActive());
        // No events are served in between: the test takes the timer's place.
        for (size_t tick = 1; tick <= c.levels.size(); ++tick) {
            // A pulse is sent just before the tick it names, so it takes effect in that tick's
            // step.
            for (int at : c.pulseBeforeTick)
                if (static_cast<size_t>(at) == tick)
                    monitor->DoWirelessClientAddDrop(); // pulses whatever the server state
            monitor->timerDataLightsTimer();
            EXPECT_EQ(ShownLevel(*monitor), c.levels[tick - 1]) << "tick " << tick;
            EXPECT_EQ(timer->isActive(), c.running[tick - 1]) << "tick " << tick;
        }
        monitor.reset();
    }
}

TEST_F(ClientMonitorTest, LogPaneLinesAreStampedAndBounded) {
    OpenMonitor();
    auto* memo = monitor->findChild<QPlainTextEdit*>(QStringLiteral("mmoLogMessages"));
    memo->clear();
    const int total = TfrmClientList::kMaxLogLines + 250;
    for (int i = 0; i < total; ++i)
        monitor->AppendLogText(QStringLiteral("line %1").arg(i));
    EXPECT_EQ(memo->document()->blockCount(), TfrmClientList::kMaxLogLines);
    const QStringList lines = memo->toPlainText().split(QLatin1Char('\n'));
    EXPECT_TRUE(lines.front().endsWith(QStringLiteral("  line 250"))) << lines.front().toStdString();
    // Each line is a stamp, two spaces and the text. The pattern checks the stamp's shape (at
    // least three non-space characters, a dash, two digits and a time) without fixing its value.
    EXPECT_TRUE(
        QRegularExpression(QStringLiteral("^\\S{3,}-\\d\\d \\d\\d:\\d\\d:\\d\\d  line %1$").arg(total - 1))
            .match(lines.back())
            .hasMatch())
        << lines.back().toStdString();

    // The server's own log lines arrive through the sink.
    memo->clear();
    Handheld();
    ASSERT_TRUE(
        PumpUntil([&] { return memo->toPlainText().contains(QStringLiteral("  Connect from 127.0.0.1")); }));

    // A disabled pane takes nothing.
    memo->setEnabled(false);
    monitor->AppendLogText(QStringLiteral("ignored"));
    EXPECT_FALSE(memo->toPlainText().contains(QStringLiteral("ignored")));
    memo->setEnabled(true);

    // Delete in the pane disconnects the selected handheld while that is
    // possible, and only then empties the pane.
    auto pressDelete = [&] {
        QKeyEvent del(QEvent::KeyPress, Qt::Key_Delete, Qt::NoModifier);
        QCoreApplication::sendEvent(memo, &del);
    };
    // The monitor itself selects the new connection's row, since it is first in an empty list.
    ASSERT_TRUE(PumpUntil([&] { return List()->selectedItems().size() == 1; }));
    // The first Delete has a row selected, so it disconnects that handheld and keeps the text. The
    // second, with the list empty, clears the pane and raises no "No Client Selected." box.
    pressDelete();
    EXPECT_FALSE(memo->toPlainText().isEmpty());
    ASSERT_TRUE(PumpUntil([&] { return List()->topLevelItemCount() == 0; }));
    EXPECT_TRUE(OnServer([&](TZelWirelessServer& s) { return s.Clients.empty(); }));
    pressDelete();
    EXPECT_TRUE(memo->toPlainText().isEmpty());
    EXPECT_TRUE(m_boxes.empty());
}

// Hundreds of handhelds post a change after every exchange; the list is
// rebuilt at most once per interval, not once per change.
TEST_F(ClientMonitorTest, RebuildIsThrottledUnderManyClients) {
    OpenMonitor();
    constexpr int kHandhelds = 150;
    std::vector<std::unique_ptr<TTestHandheld>> handhelds(kHandhelds);
    // The 150 handhelds connect inside RunPumping with a 60000 limit; the list then has 20000 more
    // to show them all.
    ASSERT_TRUE(RunPumping(
        [&] {
            for (auto& handheld : handhelds) {
                handheld = std::make_unique<TTestHandheld>();
                ASSERT_TRUE(handheld->Connect(m_port));
            }
        },
        60000));
    ASSERT_TRUE(PumpUntil([&] { return List()->topLevelItemCount() == kHandhelds; }, 20000));

    // A burst of change notifications without the loop turning: one rebuild at most.
    PumpFor(TfrmClientList::kRefreshIntervalMs + 50);
    panelTexts.clear();
    // 1000 change calls with no event processing may start at most one rebuild right away; the
    // rest fold into at most one more after the interval.
    for (int i = 0; i < 1000; ++i)
        monitor->WirelessChange();
    EXPECT_LE(panelTexts.size(), 1u);
    PumpFor(TfrmClientList::kRefreshIntervalMs + 100);
    EXPECT_LE(panelTexts.size(), 2u);

    // Real traffic from every handheld: rebuilds follow the clock, not the exchanges.
    panelTexts.clear();
    QElapsedTimer clock;
    clock.start();
    ASSERT_TRUE(RunPumping(
        [&] {
            for (auto& handheld : handhelds)
                handheld->Hello();
        },
        60000));
    // Every row catches up, however late a busy machine delivers the last change.
    EXPECT_TRUE(PumpUntil([&] { return Column(3) == std::vector<std::string>(kHandhelds, "1"); }, 20000))
        << "every row is up to date";
    const qint64 elapsed = clock.elapsed();
    // The bound scales with elapsed time. For example, 1000 ms elapsed with a 200 ms interval
    // allows at most 1000/200 + 2 = 7 rebuilds, however many of the 150 Hello exchanges posted a
    // change.
    EXPECT_LE(static_cast<qint64>(panelTexts.size()), elapsed / TfrmClientList::kRefreshIntervalMs + 2);
}

TEST_F(ClientMonitorTest, MenuItemsForwardToTheMainWindow) {
    OpenMonitor();
    // "Disconnect &All" is enabled with a row in the list.
    Handheld();
    ASSERT_TRUE(PumpUntil([&] { return List()->topLevelItemCount() == 1; }));
    std::vector<std::string> requests;
    // Each forwarded signal is recorded as a short word, with views recorded by number, so every
    // item below must produce exactly one matching record and nothing else.
    QObject::connect(monitor.get(), &TfrmClientList::showViewRequested,
                     [&](int view) { requests.push_back("view " + std::to_string(view)); });
    QObject::connect(monitor.get(), &TfrmClientList::exitRequested, [&] { requests.push_back("exit"); });
    QObject::connect(monitor.get(), &TfrmClientList::enabledToggleRequested,
                     [&] { requests.push_back("enable"); });
    QObject::connect(monitor.get(), &TfrmClientList::disconnectAllRequested,
                     [&] { requests.push_back("disconnect all"); });
    QObject::connect(monitor.get(), &TfrmClientList::autoStartToggleRequested,
                     [&] { requests.push_back("autostart"); });
    QObject::connect(monitor.get(), &TfrmClientList::websiteRequested,
                     [&] { requests.push_back("website"); });
    QObject::connect(monitor.get(), &TfrmClientList::aboutRequested, [&] { requests.push_back("about"); });
    // Menu items and toolbar actions that share a command forward the same request; mniFileExit
    // and actExit, for example, both ask to exit.
    const std::pair<const char*, const char*> cases[] = {
        {"mniFileAutoStart", "autostart"},
        {"mniFileExit", "exit"},
        {"actExit", "exit"},
        {"mniServerEnabled", "enable"},
        {"actEnableDisableServer", "enable"},
        {"mniServerDisconnectAll", "disconnect all"},
        {"actDisconnectAllClients", "disconnect all"},
        {"mniToolsApplicationSettings", "view 2"},
        {"mniToolsSessionSettings", "view 3"},
        {"mniToolsSessionDatabaseView", "view 4"},
        {"actViewDatabase", "view 4"},
        {"mniHelpWebsite", "website"},
        {"mniHelpAbout", "about"},
    };
    for (const auto& [action, expected] : cases) {
        requests.clear();
        // ASSERT first, since Action returns null for a name the monitor does not have.
        ASSERT_NE(Action(action), nullptr) << action;
        Action(action)->trigger();
        EXPECT_EQ(requests, std::vector<std::string>{expected}) << action;
    }
    // The checks follow the server and the registry, not the click.
    EXPECT_TRUE(Action("mniServerEnabled")->isChecked());
    EXPECT_FALSE(Action("mniFileAutoStart")->isChecked());

    const std::tuple<const char*, const char*, const char*> captions[] = {
        {"mniServerDisconnectOne", "&Disconnect Client", "Del"},
        {"mniServerDisconnectAll", "Disconnect &All", "Shift+Del"},
        {"mniFileExit", "E&xit Zel Wireless", "Ctrl+Q"},
        {"mniServerEnabled", "&Enabled", "Ctrl+E"},
        {"mniViewDetailMonitor", "Detail &Monitor", "Ctrl+M"},
    };
    for (const auto& [action, caption, shortcut] : captions) {
        EXPECT_EQ(Action(action)->text(), QString::fromLatin1(caption));
        EXPECT_EQ(Action(action)->shortcut().toString(), QString::fromLatin1(shortcut));
    }
    // The log toggle is a submenu, so its shortcut sits on the menu's own action.
    EXPECT_EQ(monitor->findChild<QMenu*>(QStringLiteral("mniViewLog"))->menuAction()->shortcut().toString(),
              QStringLiteral("Ctrl+L"));
    EXPECT_EQ(Action("mniServerEnabled")->statusTip(), QStringLiteral("Server Enabled"));
    EXPECT_TRUE(m_boxes.empty());
}

TEST_F(ClientMonitorTest, ViewTogglesAndVerboseUnderDiagnostics) {
    OpenMonitor();
    auto* log = monitor->findChild<QWidget*>(QStringLiteral("pnlLogMessages"));
    auto* detail = monitor->findChild<QWidget*>(QStringLiteral("pnlDetailMonitor"));
    auto* splitHorizontal = monitor->findChild<QWidget*>(QStringLiteral("splitHorizontal"));
    ASSERT_NE(splitHorizontal, nullptr);
    // The log window action and mniViewLog_Show share one state. Triggering either flips both
    // checks and hides or shows the log panel together with the horizontal splitter.
    EXPECT_TRUE(Action("actViewLogWindow")->isChecked());
    Action("actViewLogWindow")->trigger();
    EXPECT_TRUE(log->isHidden());
    EXPECT_TRUE(splitHorizontal->isHidden());
    EXPECT_FALSE(Action("mniViewLog_Show")->isChecked());
    EXPECT_FALSE(Action("actViewLogWindow")->isChecked());
    Action("mniViewLog_Show")->trigger();
    EXPECT_FALSE(log->isHidden());
    EXPECT_FALSE(splitHorizontal->isHidden());
    EXPECT_TRUE(Action("actViewLogWindow")->isChecked());

    // The detail monitor pair behaves the same way, and showing the panel again starts the 350 ms
    // timer that rewrites the rows.
    Action("mniViewDetailMonitor")->trigger();
    EXPECT_TRUE(detail->isHidden());
    EXPECT_FALSE(Action("actViewDetailMonitor")->isChecked());
    Action("actViewDetailMonitor")->trigger();
    EXPECT_FALSE(detail->isHidden());
    EXPECT_TRUE(Action("mniViewDetailMonitor")->isChecked());
    auto* rewrite = monitor->findChild<QTimer*>(QStringLiteral("timerClientGridUpdate"));
    EXPECT_TRUE(rewrite->isActive()) << "shown again: the rows are rewritten shortly";
    EXPECT_EQ(rewrite->interval(), 350);

    // Without the diagnostics marker the verbose item stays hidden.
    EXPECT_FALSE(Action("mniToolsVerbose")->isVisible());
    // The monitor is rebuilt after Diagnostics is set, and only the rebuilt one shows the verbose
    // item.
    monitor.reset();
    m_prefs->Diagnostics = true;
    OpenMonitor();
    EXPECT_TRUE(Action("mniToolsVerbose")->isVisible());
    // Turning verbose on also writes a stamped line ending in ": Verbose logging enabled" to the
    // pane; TearDown turns verbose off again.
    Action("mniToolsVerbose")->trigger();
    EXPECT_TRUE(GetVerbose());
    EXPECT_TRUE(Action("mniToolsVerbose")->isChecked());
    auto* memo = monitor->findChild<QPlainTextEdit*>(QStringLiteral("mmoLogMessages"));
    EXPECT_TRUE(memo->toPlainText().endsWith(QStringLiteral(": Verbose logging enabled")));
}

// The log is reset once per program start, not by the monitor: opening it
// again (a view switch, a restore from the tray) keeps the day's lines.
TEST_F(ClientMonitorTest, OpeningTheMonitorKeepsTheLogFile) {
    // The log file named in the preferences is seeded with one "before" line, and opening the
    // monitor must leave exactly one.
    const std::string logFile = m_prefs->LogFilename;
    ASSERT_FALSE(logFile.empty());
    WriteFile(logFile, "before\r\n");
    OpenMonitor();
    EXPECT_EQ(CountText(logFile, "before"), 1);
}

} // namespace

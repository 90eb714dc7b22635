/*
 * Entry point of the wireless server. It chooses windowed or headless mode from the command line
 * and the environment, then parses the options. Depending on them, it runs a one-shot
 * device-registry command, starts the operator window program, or runs the server headless on the
 * main thread's event loop. A single-instance lock tied to the configuration file stops a second
 * server with that configuration from starting. Headless start-up follows a fixed order:
 * preferences, application object, log sink, signal handler, optional stall probe, listening
 * socket, then the service's readiness notice.
 */
#include <QApplication>
#include <QCommandLineParser>
#include <QCoreApplication>
#include <cstdio>
#include <cstring>
#include <memory>

#include "app/DeviceCommand.h"
#include "app/HeadlessHost.h"
#include "app/StallProbe.h"
#include "app/ZelApplication.h"
#include "base/AppPaths.h"
#include "base/LogFileSink.h"
#include "base/Platform.h"
#include "base/SignalWatcher.h"
#include "base/SingleInstance.h"
#include "base/WirelessPrefsMgr.h"
#include "base/Zel_EventLogger.h"
#include "base/Zel_Lib.h"
#include "net/EpollEventDispatcher.h"
#include "net/Zel_Socket.h"
#include "server/WirelessServer.h"
#include "ui/OperatorProgram.h"

#ifdef ZEL_HAVE_SYSTEMD
#include <systemd/sd-daemon.h>
#endif

namespace {

// Sends a systemd notification string such as "READY=1" or "STATUS=..."; when built without
// systemd support it does nothing.
void NotifyService([[maybe_unused]] const std::string& state) {
#ifdef ZEL_HAVE_SYSTEMD
    sd_notify(0, state.c_str());
#endif
}

bool HasDisplay() {
    // Any one of these set and non-empty counts as having a display.
    return !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY") ||
           !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
}

bool HasArgument(int argc, char* argv[], const char* name) {
    // Looks at the raw argv before Qt parses it; arguments after "--" are ignored, so "prog --
    // --headless" does not count.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--") == 0)
            break;
        if (std::strcmp(argv[i], name) == 0)
            return true;
    }
    return false;
}

int RunHeadless(const QString& configFile, const QString& stallProbeFile);
int Run(bool withWindows);

} // namespace

// The mode is chosen before the application object exists: windows need a
// QApplication, on Qt's own dispatcher (the server gets a thread of its own);
// headless, the server's loop is the main thread's, on the epoll dispatcher.
int main(int argc, char* argv[]) {
    // The device command never opens a window.
    const bool withWindows =
        !HasArgument(argc, argv, "--headless") && !HasArgument(argc, argv, "--devices") && HasDisplay();
    if (withWindows) {
        // The application object must outlive Run, which is why Run is called inside this scope.
        QApplication app(argc, argv);
        return Run(true);
    }
    // Must come before the QCoreApplication, which takes its event dispatcher when it is
    // constructed.
    InstallEpollEventDispatcher();
    QCoreApplication app(argc, argv);
    return Run(false);
}

namespace {

int Run(bool withWindows) {
    // Shared by both modes; the arguments are read back from the application object already
    // created in main.
    QCoreApplication::setApplicationName(QStringLiteral("Zel Wireless Server"));
    QCoreApplication::setApplicationVersion(QStringLiteral(ZEL_VERSION_STRING));

    QCommandLineParser parser;
    parser.setApplicationDescription(
        QStringLiteral("Serves handheld data-collection terminals over TCP (port 4402 unless configured)."));
    parser.addHelpOption();
    parser.addVersionOption();
    const QCommandLineOption headlessOption(
        QStringLiteral("headless"), QStringLiteral("Run without windows; log to the log file and stderr."));
    const QCommandLineOption configOption(
        QStringLiteral("config"),
        QStringLiteral(
            "Use FILE as the configuration file (the log file and diag.dll are then taken beside it)."),
        QStringLiteral("FILE"));
    // For benchmarks: how long the event loop is kept from serving (headless only).
    QCommandLineOption stallProbeOption(
        QStringLiteral("stall-probe"),
        QStringLiteral("Append the event loop's longest delay each second to FILE."), QStringLiteral("FILE"));
    // Still parsed; it is only left out of --help.
    stallProbeOption.setFlags(QCommandLineOption::HiddenFromHelp);
    const QCommandLineOption devicesOption(
        QStringLiteral("devices"),
        QStringLiteral(
            "Change or list the device registry beside the configuration file and exit: "
            "list | allow SERIAL [--read-only] [--sessions 1,3 | --all-sessions] | refuse SERIAL | "
            "forget SERIAL | accept-new MINUTES. Works while the server runs; it sees the change at "
            "once."),
        QStringLiteral("ACTION"));
    const QCommandLineOption readOnlyOption(
        QStringLiteral("read-only"), QStringLiteral("With --devices allow: the device may only read."));
    const QCommandLineOption sessionsOption(
        QStringLiteral("sessions"),
        QStringLiteral("With --devices allow: the only session numbers (from 1) the device may use; "
                       "without it a session limit stays as it is."),
        QStringLiteral("LIST"));
    const QCommandLineOption allSessionsOption(
        QStringLiteral("all-sessions"),
        QStringLiteral("With --devices allow: the device may use every session (lifts a session limit)."));
    parser.addOption(headlessOption);
    parser.addOption(configOption);
    parser.addOption(devicesOption);
    parser.addOption(readOnlyOption);
    parser.addOption(sessionsOption);
    parser.addOption(allSessionsOption);
    parser.addOption(stallProbeOption);
    parser.addPositionalArgument(
        QStringLiteral("SERIAL|MINUTES"),
        QStringLiteral("The argument of --devices allow, refuse, forget or accept-new."));
    // A bad command line is exit code 2 (process() would exit 1); process()
    // then answers --help and --version.
    if (!parser.parse(QCoreApplication::arguments())) {
        std::fprintf(stderr, "ZelWireless: %s\n", qPrintable(parser.errorText()));
        return 2;
    }
    // After a successful parse this only acts on --help and --version, which print and exit the
    // process.
    parser.process(*QCoreApplication::instance());

    // Runs before the single-instance lock, which is what lets it work while a server is running.
    if (parser.isSet(devicesOption)) {
        TDeviceCommand command;
        command.ConfigFile =
            MakeAppPaths(Platform::ExecutablePath(), parser.value(configOption).toStdString()).ConfigFile;
        // Records whether --config was given, apart from the resolved path.
        command.ConfigNamed = parser.isSet(configOption);
        command.Action = parser.value(devicesOption).toStdString();
        for (const QString& argument : parser.positionalArguments())
            command.Arguments.push_back(argument.toStdString());
        command.ReadOnly = parser.isSet(readOnlyOption);
        command.SessionsGiven = parser.isSet(sessionsOption);
        command.Sessions = parser.value(sessionsOption).toStdString();
        command.AllSessions = parser.isSet(allSessionsOption);
        return RunDeviceCommand(command, stdout, stderr);
    }
    // These options have no meaning without --devices, so they are refused with the
    // bad-command-line code 2.
    if (parser.isSet(readOnlyOption) || parser.isSet(sessionsOption) || parser.isSet(allSessionsOption)) {
        std::fprintf(stderr,
                     "ZelWireless: --read-only, --sessions and --all-sessions go with --devices allow\n");
        return 2;
    }

    // The lock depends on the --config value, so servers with different configuration files can
    // run side by side; a second instance with the same value exits with 0, not with an error.
    TSingleInstance instance(GetInstanceMutexName(parser.value(configOption).toStdString()));
    if (!instance.Acquire())
        return 0;

    if (withWindows) {
        g_PrefsMgr = new TZel_WirelessPrefsMgr(
            MakeAppPaths(Platform::ExecutablePath(), parser.value(configOption).toStdString()));
        return RunOperatorProgram();
    }
    // Reached when no display was found and --headless was not given.
    if (!parser.isSet(headlessOption))
        std::fprintf(stderr, "No display available: running headless.\n");
    return RunHeadless(parser.value(configOption), parser.value(stallProbeOption));
}

int RunHeadless(const QString& configFile, const QString& stallProbeFile) {
    const TAppPaths paths = MakeAppPaths(Platform::ExecutablePath(), configFile.toStdString());
    g_PrefsMgr = new TZel_WirelessPrefsMgr(paths);

    // Declared before host so that the host's callback can test it; a callback that comes before
    // construction finds it null and does nothing.
    std::unique_ptr<TZelApplication> zel;
    THeadlessHost host([&zel] {
        if (zel)
            zel->CleanupClosedClients();
    });
    zel = std::make_unique<TZelApplication>(&host, g_PrefsMgr);
    // Each status change is passed on as systemd's STATUS line.
    zel->OnStatusChange = [&zel] { NotifyService("STATUS=" + zel->StatusText()); };
    try {
        // The sink gets the file name through a lambda rather than a copy, so it reads
        // g_PrefsMgr's value whenever it calls it.
        zel->Create(MakeLogFileSink([] { return g_PrefsMgr->LogFilename; }, true));
    } catch (const std::exception& e) {
        std::fprintf(stderr, "Start-up failed: %s\n", ExceptionText(e).c_str());
        return 1;
    }
    // What the client monitor does when it opens at start-up.
    ResetLogFile(g_PrefsMgr->LogFilename);

    // Before the server announces itself: a stop request that follows the
    // announcement must find the handler that writes the settings.
    TSignalWatcher signalWatcher([&](int) {
        NotifyService("STOPPING=1");
        LogInfo("Server stopping");
        zel->Terminate();
        QCoreApplication::exit(0);
    });

    std::unique_ptr<TStallProbe> stallProbe;
    // A probe file that cannot be opened stops start-up with 1 after Terminate, just as a listen
    // failure does.
    if (!stallProbeFile.isEmpty()) {
        try {
            stallProbe = std::make_unique<TStallProbe>(stallProbeFile.toStdString());
        } catch (const std::exception& e) {
            std::fprintf(stderr, "%s\n", e.what());
            zel->Terminate();
            return 1;
        }
    }
    zel->EnableServer();
    // A listen failure is detected through IsEnabled and reported with the listening socket's last
    // error text.
    if (!zel->Server()->IsEnabled()) {
        std::fprintf(stderr, "Could not listen on %s:%d: %s\n", zel->Server()->IPAddress.c_str(),
                     zel->Server()->Port, zel->Server()->ListenSocket->LastErrorText.c_str());
        zel->Terminate();
        return 1;
    }
    // READY=1 is sent only once the socket is listening, so the service counts as started only
    // from then on.
    NotifyService("READY=1\nSTATUS=" + zel->StatusText());

    // Returns the code that the signal handler passes to exit, which is 0.
    return QCoreApplication::exec();
}

} // namespace

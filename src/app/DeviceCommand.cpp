#include "app/DeviceCommand.h"

#include <QDateTime>
#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>

#include "base/DeviceRegistry.h"
#include "base/Exception.h"
#include "base/IniFile.h"
#include "base/OwnFile.h"
#include "base/Zel_Lib.h"

namespace {

namespace fs = std::filesystem;

// Longest accept window: a week; anything longer is a mistake or a wish for NewDevices=allow.
constexpr int kMaxAcceptMinutes = 7 * 24 * 60;

class TUsageError : public Exception {
public:
    using Exception::Exception;
};

std::string LocalTime(const QDateTime& time) {
    return time.isValid() ? time.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString()
                          : std::string("-");
}

// The server's log file, as its configuration names it; the command only reads the configuration.
std::string LogFileOf(const std::string& configFile) {
    const std::string fallback = std::filesystem::path(configFile).replace_extension().string() + "Log.txt";
    try {
        const std::string name = TIniFile(configFile).ReadString("Settings", "Logfilename", "");
        return name.empty() ? fallback : name;
    } catch (const std::exception&) {
        return fallback;
    }
}

// The server's log, opened before the change so that a log the command must
// not or cannot write stops it before anything has changed. Only a log the
// server has made: one made here could keep the service from writing its own.
class TAuditLog {
public:
    explicit TAuditLog(const std::string& fileName)
        : m_fd(OpenOwnFile(fileName, O_WRONLY | O_APPEND, 0, "log file")) {
        if (m_fd < 0 && errno != ENOENT)
            throw Exception("Cannot write the log file [" + fileName + "]: " + std::strerror(errno));
    }
    ~TAuditLog() {
        if (m_fd >= 0)
            ::close(m_fd);
    }
    TAuditLog(const TAuditLog&) = delete;
    TAuditLog& operator=(const TAuditLog&) = delete;

    void Write(const std::string& text) const {
        if (m_fd < 0)
            return;
        const std::string line = FormatLogTimeNow() + ": " + text + "\r\n";
        // The registry holds the decision all the same; the log is a copy.
        [[maybe_unused]] const ssize_t written = ::write(m_fd, line.data(), line.size());
    }

private:
    int m_fd = -1;
};

const std::string& OneArgument(const TDeviceCommand& command, const char* what) {
    if (command.Arguments.size() != 1)
        throw TUsageError("--devices " + command.Action + " takes one argument: " + what);
    return command.Arguments[0];
}

// SERIAL as list shows it: the escaped form names the device whose key
// escapes to it; any other text is the key itself.
std::string KeyOf(const TDeviceRegistry& registry, const std::string& shown) {
    for (const TDeviceRecord& device : registry.List())
        if (EscapeControls(device.Key) == shown)
            return device.Key;
    return shown;
}

void List(TDeviceRegistry& registry, FILE* out) {
    std::vector<TDeviceRecord> devices = registry.List();
    std::sort(devices.begin(), devices.end(),
              [](const TDeviceRecord& a, const TDeviceRecord& b) { return a.LastSeen > b.LastSeen; });
    std::fprintf(out, "%-24s %-36s %-12s %-14s %-19s %-15s %s\n", "DEVICE", "ACCESS", "USER", "MODEL",
                 "LAST SEEN", "LAST ADDRESS", "LAST DECISION");
    int waiting = 0;
    for (const TDeviceRecord& device : devices) {
        waiting += device.State == TDeviceState::Waiting;
        std::string decision = device.Decision.empty() ? std::string("-")
                                                       : device.Decision + " by " + device.DecisionBy + ", " +
                                                             LocalTime(device.DecisionTime);
        // A device's words (and a hand-edited file's) must not write to the terminal.
        std::fprintf(out, "%-24s %-36s %-12s %-14s %-19s %-15s %s\n", EscapeControls(device.Key).c_str(),
                     device.AccessText().c_str(), EscapeControls(device.UserName).c_str(),
                     EscapeControls(device.Model).c_str(), LocalTime(device.LastSeen).c_str(),
                     EscapeControls(device.LastAddress).c_str(), EscapeControls(decision).c_str());
    }
    std::fprintf(out, "%zu device(s), %d waiting for approval\n", devices.size(), waiting);
    const QDateTime until = registry.AcceptNewUntil();
    if (registry.AcceptingNew(QDateTime::currentDateTimeUtc()))
        std::fprintf(out, "New devices are accepted until %s\n", LocalTime(until).c_str());
}

// The options' mistakes, found before any file is touched.
void CheckOptions(const TDeviceCommand& command) {
    const std::string& action = command.Action;
    if ((command.ReadOnly || command.SessionsGiven || command.AllSessions) && action != "allow")
        throw TUsageError("--read-only, --sessions and --all-sessions go with --devices allow");
    if (command.SessionsGiven && command.AllSessions)
        throw TUsageError("--sessions and --all-sessions exclude each other");
    if (action != "list" && action != "allow" && action != "refuse" && action != "forget" &&
        action != "accept-new")
        throw TUsageError("unknown --devices action [" + action +
                          "]: use list, allow SERIAL, refuse SERIAL, forget SERIAL or accept-new MINUTES");
    if (action == "list" && !command.Arguments.empty())
        throw TUsageError("--devices list takes no argument");
    // A mistyped name would otherwise get a registry of its own.
    struct stat info {};
    if (command.ConfigNamed && (::stat(command.ConfigFile.c_str(), &info) != 0 || !S_ISREG(info.st_mode)))
        throw TUsageError("--config: no configuration file [" + command.ConfigFile + "]");
}

std::optional<std::vector<int>> SessionsOf(const TDeviceCommand& command) {
    if (command.AllSessions)
        return std::vector<int>();
    if (!command.SessionsGiven)
        return std::nullopt; // kept, as the window's Allow keeps it
    try {
        return ParseSessionList(command.Sessions);
    } catch (const std::exception& e) {
        throw TUsageError(std::string("--sessions: ") + e.what());
    }
}

int MinutesOf(const TDeviceCommand& command) {
    const std::string& text = OneArgument(command, "MINUTES");
    int minutes = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), minutes);
    if (text.empty() || error != std::errc() || end != text.data() + text.size() || minutes < 0 ||
        minutes > kMaxAcceptMinutes)
        throw TUsageError("--devices accept-new: MINUTES must be a number from 0 to " +
                          std::to_string(kMaxAcceptMinutes) + " (0 stops accepting), not [" + text + "]");
    return minutes;
}

int Run(const TDeviceCommand& command, FILE* out) {
    CheckOptions(command);
    const std::string& action = command.Action;
    const TDeviceRegistry::TAccess access{command.ReadOnly, SessionsOf(command)};
    const int minutes = action == "accept-new" ? MinutesOf(command) : 0;
    const std::string key = action == "allow" || action == "refuse" || action == "forget"
                                ? OneArgument(command, "SERIAL (as --devices list shows it)")
                                : std::string();

    // Read as the caller (root may be the only one who can); what follows is
    // done in the registry's folder as its owner, by names within it.
    const fs::path registryPath =
        fs::absolute(TDeviceRegistry::FileNameFor(command.ConfigFile)).lexically_normal();
    const fs::path folder = registryPath.parent_path();
    const fs::path logPath = fs::absolute(LogFileOf(command.ConfigFile)).lexically_normal();
    EnterFolderAsOwner(folder.string());
    const std::string registryFile = registryPath.filename().string();
    const std::string logFile =
        logPath.parent_path() == folder ? logPath.filename().string() : logPath.string();

    if (action == "list") {
        TDeviceRegistry registry(registryFile);
        List(registry, out);
        return 0;
    }
    const TAuditLog audit(logFile);
    TDeviceRegistry registry(registryFile);
    if (action == "accept-new") {
        const QDateTime now = QDateTime::currentDateTimeUtc();
        const QDateTime until = minutes == 0 ? now : now.addSecs(qint64(minutes) * 60);
        registry.SetAcceptNewUntil(until);
        const std::string text = minutes == 0 ? std::string("New devices are no longer accepted")
                                              : "New devices are accepted until " + LocalTime(until);
        audit.Write(text + ", by command line");
        std::fprintf(out, "%s\n", text.c_str());
        return 0;
    }
    // The serial as the list shows it (escaped) or as the device sent it.
    const std::string device = KeyOf(registry, key);
    const TDeviceRecord record = action == "allow"
                                     ? registry.Allow(device, access, TDecisionSource::CommandLine)
                                 : action == "refuse" ? registry.Refuse(device, TDecisionSource::CommandLine)
                                                      : registry.Forget(device, TDecisionSource::CommandLine);
    const std::string text = DecisionLogText(record);
    audit.Write(text);
    std::fprintf(out, "%s\n", text.c_str());
    return 0;
}

} // namespace

int RunDeviceCommand(const TDeviceCommand& command, FILE* out, FILE* err) {
    try {
        return Run(command, out);
    } catch (const TUsageError& e) {
        std::fprintf(err, "ZelWireless: %s\n", e.what());
        return 2;
    } catch (const std::exception& e) {
        std::fprintf(err, "ZelWireless: %s\n", ExceptionText(e).c_str());
        return 1;
    }
}

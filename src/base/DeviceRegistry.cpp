/*
 * Keeps the device registry: an INI file of device records and operator decisions, shared with
 * other processes, plus logins collected in memory. The view m_records is rebuilt from the file's
 * content m_file with the pending notes laid over it by ApplyPending. NoteLogin adds notes, and a
 * writer thread flushes them through Write, which reloads the file under an interprocess lock,
 * applies the notes and any change, saves, and drops the notes it wrote. Refresh reloads when the
 * file's stamp changes. m_lock guards the in-memory state, m_writeTurn lets one write run at a
 * time, and OnChange follows each change.
 */
#include "base/DeviceRegistry.h"

#include <algorithm>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <strings.h>
#include <sys/stat.h>
#include <unistd.h>
#include <unordered_set>

#include "base/Exception.h"
#include "base/FileLock.h"
#include "base/IniFile.h"
#include "base/OwnFile.h"
#include "base/Zel_EventLogger.h"
#include "base/Zel_Lib.h"

namespace {

const char* const kRegistrySection = "Registry";
const char* const kDevicePrefix = "Device ";
const char* const kNoSerialPrefix = "(no serial) ";

Exception UnknownDevice(const std::string& key, const std::string& fileName) {
    return Exception("Unknown device [" + EscapeControls(key) + "]: not in the registry " + fileName);
}

// What the handheld sends may hold any byte: line breaks, brackets and
// blanks at either end would not survive an INI line, so they are written
// as %XX (and '%' itself).
std::string Encode(const std::string& text, bool sectionName = false) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        // A blank is escaped only at either end, where an INI reader would trim it; " x" becomes
        // "%20x" while "a b" stays as it is.
        const bool edgeBlank = c == ' ' && (i == 0 || i + 1 == text.size());
        // Example: "a\nb" is written as "a%0Ab"; brackets are escaped only in section names, where
        // they would end the name.
        if (c < 0x20 || c == 0x7F || c == '%' || edgeBlank || (sectionName && (c == '[' || c == ']'))) {
            out += '%';
            out += hex[c >> 4];
            out += hex[c & 15];
        } else {
            out += char(c);
        }
    }
    return out;
}

int HexValue(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::string Decode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // A '%' not followed by two hex digits is kept as it is, so hand-edited text without
        // escapes reads back unchanged.
        if (text[i] == '%' && i + 2 < text.size() && HexValue(text[i + 1]) >= 0 &&
            HexValue(text[i + 2]) >= 0) {
            out += char(HexValue(text[i + 1]) * 16 + HexValue(text[i + 2]));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

std::string TimeText(const QDateTime& time) {
    return time.isValid() ? time.toUTC().toString(Qt::ISODateWithMs).toStdString() : std::string();
}

QDateTime ParseTime(const std::string& text) {
    // An empty value gives an invalid time, which TimeText writes back as empty.
    if (text.empty())
        return {};
    return QDateTime::fromString(QString::fromStdString(text), Qt::ISODateWithMs).toUTC();
}

TDeviceState ParseState(const std::string& text) {
    if (text == "allowed")
        return TDeviceState::Allowed;
    if (text == "refused")
        return TDeviceState::Refused;
    // Any unknown or missing word reads as Waiting, so a damaged state never grants access.
    return TDeviceState::Waiting;
}

// How long a write waits for another process's: a command or a server that
// hangs while holding the lock must not stop the others' writes for good.
constexpr int kLockWaitMs = 10000;

const char* const kWhat = "device registry";

// Section names of an INI file compare without case, but serials do not:
// "sn-abc" and "SN-ABC" are two devices. Each record's section gets a name
// no other section of the file folds to, and the exact key is in its Key value.
class TSectionNames {
public:
    std::string Next(const std::string& wanted) {
        std::string name = wanted;
        // insert fails when the folded name is already taken, so "Device SN-ABC" followed by
        // "Device sn-abc" gives the second one the name "Device sn-abc (2)".
        for (int n = 2; !m_used.insert(LowerCaseAscii(name)).second; ++n)
            name = wanted + " (" + std::to_string(n) + ")";
        return name;
    }

private:
    std::unordered_set<std::string> m_used;
};

void Put(std::vector<std::pair<std::string, std::string>>& values, const char* key,
         const std::string& value) {
    // Each value is escaped, so what a handheld sent cannot break the line.
    values.emplace_back(key, Encode(value));
}

} // namespace

const char* DeviceStateText(TDeviceState state) {
    switch (state) {
    case TDeviceState::Allowed:
        return "allowed";
    case TDeviceState::Refused:
        return "refused";
    case TDeviceState::Waiting:
        break;
    }
    return "waiting";
}

const char* DecisionSourceText(TDecisionSource source) {
    switch (source) {
    case TDecisionSource::OperatorWindow:
        return "operator window";
    case TDecisionSource::CommandLine:
        return "command line";
    case TDecisionSource::Policy:
        break;
    }
    return "policy";
}

std::string DeviceKey(const std::string& serial, const std::string& userName, const std::string& model) {
    if (!serial.empty())
        return serial;
    // Without a serial, the device is told apart by user name and model, as in "(no serial) user /
    // model".
    return kNoSerialPrefix + userName + " / " + model;
}

std::string DecisionLogText(const TDeviceRecord& record) {
    std::string text = "Device [" + EscapeControls(record.Key) + "]";
    if (record.BySerial)
        text += " (" + EscapeControls(record.UserName) + ", " + EscapeControls(record.Model) + ")";
    // The file may have been edited: what it holds is escaped as a handheld's words are.
    return text + ": " + EscapeControls(record.Decision) + ", by " + EscapeControls(record.DecisionBy) +
           " (last address " +
           (record.DecisionAddress.empty() ? std::string("unknown")
                                           : EscapeControls(record.DecisionAddress)) +
           ")";
}

std::vector<int> ParseSessionList(const std::string& text) {
    std::vector<int> sessions;
    size_t start = 0;
    // Uses <= so an empty text or a trailing comma yields one more empty item, which is refused;
    // "3, 1,3" gives [1,3] after trimming, dropping duplicates and sorting.
    while (start <= text.size()) {
        size_t end = text.find(',', start);
        if (end == std::string::npos)
            end = text.size();
        std::string item = text.substr(start, end - start);
        item.erase(0, item.find_first_not_of(' '));
        item.erase(item.find_last_not_of(' ') + 1);
        int number = -1;
        const auto [ptr, error] = std::from_chars(item.data(), item.data() + item.size(), number);
        if (item.empty() || error != std::errc() || ptr != item.data() + item.size() || number < 1 ||
            number > 99999)
            throw Exception("Invalid session list [" + text + "]: expected session numbers such as 1,3");
        if (std::find(sessions.begin(), sessions.end(), number) == sessions.end())
            sessions.push_back(number);
        start = end + 1;
    }
    std::sort(sessions.begin(), sessions.end());
    return sessions;
}

std::string SessionListText(const std::vector<int>& sessions) {
    std::string text;
    for (const int number : sessions) {
        if (!text.empty())
            text += ",";
        text += std::to_string(number);
    }
    return text;
}

std::string TDeviceRecord::AccessText() const {
    if (State != TDeviceState::Allowed)
        return DeviceStateText(State);
    // Example: read-only with sessions [1,3] gives "allowed read-only, sessions 1,3".
    std::string text = ReadOnly ? "allowed read-only" : "allowed read-write";
    if (!Sessions.empty())
        text += ", sessions " + SessionListText(Sessions);
    return text;
}

bool TDeviceRecord::MayUseSession(int number) const {
    // An empty session list allows every session.
    return State == TDeviceState::Allowed &&
           (Sessions.empty() || std::find(Sessions.begin(), Sessions.end(), number) != Sessions.end());
}

std::string TDeviceRegistry::FileNameFor(const std::string& configFile) {
    const std::filesystem::path path(configFile);
    // Example: "/etc/app/server.conf" gives "/etc/app/serverDevices.ini".
    return (path.parent_path() / (path.stem().string() + "Devices.ini")).string();
}

TDeviceRegistry::TDeviceRegistry(std::string fileName, int flushDelayMs)
    : m_fileName(std::move(fileName)),
      m_lockFileName((std::filesystem::path(m_fileName).parent_path() /
                      ("." + std::filesystem::path(m_fileName).filename().string() + ".lock"))
                         .string()),
      m_flushDelayMs(flushDelayMs) {
    {
        // The file is checked and loaded before the writer thread starts, so that thread begins
        // with a loaded view.
        const std::lock_guard lock(m_lock);
        CheckOwnFile(m_fileName, kWhat);
        m_stamp = StampNow();
        m_file = Load();
        Rebuild();
    }
    m_writer = std::thread([this] { WriterLoop(); });
}

TDeviceRegistry::~TDeviceRegistry() {
    {
        const std::lock_guard lock(m_lock);
        m_stopping = true;
    }
    m_wake.notify_all();
    // The writer is joined before the last Flush, so that write and the thread cannot run at once;
    // errors are logged because a destructor must not throw.
    m_writer.join();
    try {
        Flush();
    } catch (const std::exception& e) {
        LogError(e.what());
    }
}

TDeviceRegistry::TStamp TDeviceRegistry::StampNow() const {
    struct stat info {};
    // A missing file gives the empty stamp; inode, modification time in nanoseconds and size
    // together tell whether another process replaced the file.
    if (::stat(m_fileName.c_str(), &info) != 0)
        return {};
    return {true, info.st_ino, int64_t(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec,
            info.st_size};
}

TDeviceRegistry::TContent TDeviceRegistry::Load() const {
    TContent content;
    for (const TIniFile::TSection& section : TIniFile(m_fileName).ReadAll()) {
        const auto value = [&](const char* key) {
            // Keys compare without case, as in the section names; values are decoded here, so
            // records hold the handheld's raw text.
            for (const auto& [name, text] : section.values)
                if (strcasecmp(name.c_str(), key) == 0)
                    return Decode(text);
            return std::string();
        };
        if (strcasecmp(section.name.c_str(), kRegistrySection) == 0) {
            content.AcceptNewUntil = ParseTime(value("AcceptNewUntil"));
            continue;
        }
        // Sections other than the registry and the device ones are ignored.
        if (strncasecmp(section.name.c_str(), kDevicePrefix, strlen(kDevicePrefix)) != 0)
            continue;
        TDeviceRecord record;
        // The section's name is only a label; files from before the Key
        // value held the key there.
        record.Key = value("Key");
        if (record.Key.empty())
            record.Key = Decode(section.name.substr(strlen(kDevicePrefix)));
        // Only the exact words mark a record as identified by user name and model; any other
        // value, a missing one included, means by serial.
        record.BySerial = value("IdentifiedBy") != "user name and model";
        record.Serial = value("Serial");
        record.UserName = value("UserName");
        record.Model = value("Model");
        record.OperatingSystem = value("OperatingSystem");
        record.FirstSeen = ParseTime(value("FirstSeen"));
        record.LastSeen = ParseTime(value("LastSeen"));
        record.LastAddress = value("LastAddress");
        record.State = ParseState(value("State"));
        // Only the exact word grants write: a damaged or missing value reads as read-only.
        record.ReadOnly = value("Access") != "read-write";
        try {
            const std::string sessions = value("Sessions");
            if (!sessions.empty())
                record.Sessions = ParseSessionList(sessions);
        } catch (const std::exception&) {
            // A damaged list must not widen the device's access.
            record.Sessions = {-1};
        }
        record.DecisionBy = value("DecisionBy");
        record.Decision = value("Decision");
        record.DecisionTime = ParseTime(value("DecisionTime"));
        record.DecisionAddress = value("DecisionAddress");
        content.Records.emplace(record.Key, std::move(record));
    }
    return content;
}

void TDeviceRegistry::Save(const TContent& content) {
    std::vector<TIniFile::TSection> sections;
    // The registry section is written only while a time is set.
    if (content.AcceptNewUntil.isValid())
        sections.push_back({kRegistrySection, {{"AcceptNewUntil", TimeText(content.AcceptNewUntil)}}});
    sections.reserve(content.Records.size() + 1);
    TSectionNames names;
    for (const auto& [key, record] : content.Records) {
        // The section name only has to be unique without case; Load takes the exact key from the
        // Key value.
        TIniFile::TSection section{names.Next(kDevicePrefix + Encode(key, true)), {}};
        auto& values = section.values;
        Put(values, "Key", key);
        Put(values, "IdentifiedBy", record.BySerial ? "serial" : "user name and model");
        Put(values, "Serial", record.Serial);
        Put(values, "UserName", record.UserName);
        Put(values, "Model", record.Model);
        Put(values, "OperatingSystem", record.OperatingSystem);
        Put(values, "FirstSeen", TimeText(record.FirstSeen));
        Put(values, "LastSeen", TimeText(record.LastSeen));
        Put(values, "LastAddress", record.LastAddress);
        Put(values, "State", DeviceStateText(record.State));
        Put(values, "Access", record.ReadOnly ? "read-only" : "read-write");
        Put(values, "Sessions", SessionListText(record.Sessions));
        Put(values, "DecisionBy", record.DecisionBy);
        Put(values, "Decision", record.Decision);
        Put(values, "DecisionTime", TimeText(record.DecisionTime));
        Put(values, "DecisionAddress", record.DecisionAddress);
        sections.push_back(std::move(section));
    }
    // The whole file is replaced in one step; Refresh relies on this to read a file that is
    // complete.
    TIniFile(m_fileName).ReplaceAll(sections);
}

// The file holds the operator's decisions; what was collected adds logins:
// a device that the file no longer holds was forgotten meanwhile and comes
// back only with a login collected after that (a new entry).
void TDeviceRegistry::ApplyPending(TRecords& records, const std::map<std::string, TPending>& pending) {
    for (const auto& [key, note] : pending) {
        auto found = records.find(key);
        if (found == records.end()) {
            // A note for a device that was not new when noted but is gone from the file was
            // forgotten since, so it is dropped.
            if (!note.IsNew)
                continue;
            TDeviceRecord record = note.Seen;
            if (note.Decision) {
                record.State = note.Decision->State;
                record.ReadOnly = false;
                record.DecisionBy = DecisionSourceText(TDecisionSource::Policy);
                record.Decision = note.Decision->What;
                record.DecisionTime = note.DecisionTime;
                record.DecisionAddress = note.Seen.LastAddress;
            }
            records.emplace(key, std::move(record));
            continue;
        }
        TDeviceRecord& record = found->second;
        record.UserName = note.Seen.UserName;
        record.Model = note.Seen.Model;
        record.OperatingSystem = note.Seen.OperatingSystem;
        // The address follows the latest login only, so a note older than what the file holds
        // leaves both values as they are.
        if (!record.LastSeen.isValid() || note.Seen.LastSeen > record.LastSeen) {
            record.LastSeen = note.Seen.LastSeen;
            record.LastAddress = note.Seen.LastAddress;
        }
        // A policy decision never overrides one already made: it applies only while the device is
        // still waiting.
        if (note.Decision && record.State == TDeviceState::Waiting) {
            record.State = note.Decision->State;
            record.ReadOnly = false;
            record.Sessions.clear();
            record.DecisionBy = DecisionSourceText(TDecisionSource::Policy);
            record.Decision = note.Decision->What;
            record.DecisionTime = note.DecisionTime;
            record.DecisionAddress = note.Seen.LastAddress;
        }
    }
}

void TDeviceRegistry::Rebuild() {
    m_records = m_file.Records;
    ApplyPending(m_records, m_pending);
    // The generation lets callers see that the view changed without comparing records.
    ++m_generation;
}

void TDeviceRegistry::Notify() {
    // Each caller runs this after releasing m_lock, so the callback can call getters that take
    // m_lock.
    if (OnChange)
        OnChange();
}

void TDeviceRegistry::Refresh() {
    {
        const std::lock_guard lock(m_lock);
        // Fast path: an unchanged stamp means the view already holds the file.
        if (StampNow() == m_stamp)
            return;
    }
    // A write under way reads the file afresh and takes over what it holds:
    // the caller (the server's loop) does not wait for the disk behind it.
    std::unique_lock turn(m_writeTurn, std::try_to_lock);
    if (!turn.owns_lock()) {
        {
            const std::lock_guard lock(m_lock);
            // A write under way reloads the file itself, so the caller does not wait.
            if (m_writing)
                return;
        }
        // A write that found nothing to write ends at once.
        turn.lock();
    }
    // Read outside m_lock; the replace is atomic, so what is read is whole.
    CheckOwnFile(m_fileName, kWhat);
    TStamp stamp = StampNow();
    TContent content = Load();
    {
        const std::lock_guard lock(m_lock);
        // Compared again because a write may have stored this same file while it was being read.
        if (stamp == m_stamp)
            return;
        m_stamp = stamp;
        m_file = std::move(content);
        Rebuild();
    }
    Notify();
}

uint64_t TDeviceRegistry::Generation() const {
    const std::lock_guard lock(m_lock);
    return m_generation;
}

std::optional<TDeviceRecord> TDeviceRegistry::Find(const std::string& key) const {
    const std::lock_guard lock(m_lock);
    const auto found = m_records.find(key);
    if (found == m_records.end())
        return std::nullopt;
    return found->second;
}

TDeviceRecord TDeviceRegistry::Get(const std::string& key) const {
    std::optional<TDeviceRecord> record = Find(key);
    if (!record)
        throw UnknownDevice(key, m_fileName);
    return *record;
}

std::optional<TDeviceState> TDeviceRegistry::StateOf(const std::string& key) const {
    const std::lock_guard lock(m_lock);
    const auto found = m_records.find(key);
    if (found == m_records.end())
        return std::nullopt;
    return found->second.State;
}

std::vector<TDeviceRecord> TDeviceRegistry::List() const {
    const std::lock_guard lock(m_lock);
    std::vector<TDeviceRecord> list;
    list.reserve(m_records.size());
    // Copies are returned, so callers read them without holding m_lock.
    for (const auto& entry : m_records)
        list.push_back(entry.second);
    return list;
}

int TDeviceRegistry::WaitingCount() const {
    const std::lock_guard lock(m_lock);
    return int(std::count_if(m_records.begin(), m_records.end(),
                             [](const auto& entry) { return entry.second.State == TDeviceState::Waiting; }));
}

QDateTime TDeviceRegistry::AcceptNewUntil() const {
    const std::lock_guard lock(m_lock);
    return m_file.AcceptNewUntil;
}

bool TDeviceRegistry::AcceptingNew(const QDateTime& now) const {
    const QDateTime until = AcceptNewUntil();
    // An unset time means new devices are not accepted; the end itself is excluded.
    return until.isValid() && now < until;
}

void TDeviceRegistry::NoteLogin(const TDeviceRecord& seen, const std::optional<TPolicyDecision>& decision) {
    {
        const std::lock_guard lock(m_lock);
        TPending& note = m_pending[seen.Key];
        // A decision collected earlier stays until it is written.
        const std::optional<TPolicyDecision> earlier = note.Decision;
        const QDateTime earlierTime = note.DecisionTime;
        // IsNew stays true once set, even if a later note finds the record in the view it created
        // itself.
        note.IsNew = note.IsNew || m_records.find(seen.Key) == m_records.end();
        note.Seen = seen;
        // A login without a policy decision keeps one collected earlier, so it is not lost before
        // it is written.
        note.Decision = decision ? decision : earlier;
        note.DecisionTime = decision ? seen.LastSeen : earlierTime;
        // The sequence lets Write tell whether this note changed while the file was being written.
        note.Sequence = ++m_sequence;
        // Only this entry changes: the rest of the view stays as it is.
        std::map<std::string, TPending> one{{seen.Key, note}};
        ApplyPending(m_records, one);
        ++m_generation;
    }
    // Wakes the writer thread, which waits for notes.
    m_wake.notify_all();
    Notify();
}

void TDeviceRegistry::Write(const std::function<void(TContent&)>& change) {
    // Held for the whole write, so writes of this process run one at a time; the file lock orders
    // them with other processes.
    const std::unique_lock turn(m_writeTurn);
    std::map<std::string, TPending> pending;
    {
        const std::lock_guard lock(m_lock);
        pending = m_pending;
        // Another write took what was collected while this one waited for
        // its turn: nothing to do, and nothing for a Refresh to wait for.
        if (!change && pending.empty())
            return;
        m_writing = true;
    }
    struct TWritingEnds {
        TDeviceRegistry& Registry;
        // Resets m_writing on every exit, thrown errors included, so Refresh does not skip its
        // reload later.
        ~TWritingEnds() {
            const std::lock_guard lock(Registry.m_lock);
            Registry.m_writing = false;
        }
    } writingEnds{*this};
    // Waits at most kLockWaitMs, 10 seconds, for another process's write.
    const TFileLock fileLock(m_lockFileName, kLockWaitMs);
    CheckOwnFile(m_fileName, kWhat);
    // The file is read afresh under the file lock, so decisions written by other processes are
    // kept.
    TContent content = Load();
    ApplyPending(content.Records, pending);
    if (change)
        change(content);
    Save(content);
    const TStamp stamp = StampNow();
    {
        const std::lock_guard lock(m_lock);
        // What was noted while the file was written stays collected.
        for (const auto& [key, note] : pending) {
            const auto found = m_pending.find(key);
            // Only notes unchanged since the snapshot are dropped; one updated by NoteLogin
            // meanwhile has a new Sequence and is written next time. If Load, change or Save
            // throws, this is not reached and every note stays pending.
            if (found != m_pending.end() && found->second.Sequence == note.Sequence)
                m_pending.erase(found);
        }
        m_file = std::move(content);
        m_stamp = stamp;
        Rebuild();
    }
    Notify();
}

void TDeviceRegistry::Flush() {
    {
        const std::lock_guard lock(m_lock);
        if (m_pending.empty())
            return;
    }
    Write(nullptr);
}

bool TDeviceRegistry::HasNewDevice() const {
    // Reads m_pending unlocked; its only caller is a wait predicate in WriterLoop, which runs with
    // m_lock held.
    return std::any_of(m_pending.begin(), m_pending.end(),
                       [](const auto& entry) { return entry.second.IsNew; });
}

void TDeviceRegistry::WriterLoop() {
    std::unique_lock lock(m_lock);
    for (;;) {
        // Sleeps until logins are collected or the destructor asks the loop to stop.
        m_wake.wait(lock, [this] { return m_stopping || !m_pending.empty(); });
        if (m_stopping)
            return;
        // Collect for a while: a burst of logins costs one write. A new
        // device is written at once: once told that it waits, it can be
        // decided about from the command line.
        m_wake.wait_for(lock, std::chrono::milliseconds(m_flushDelayMs),
                        [this] { return m_stopping || HasNewDevice(); });
        if (m_stopping)
            return;
        // Released during the write, which takes m_lock itself and must not block NoteLogin.
        lock.unlock();
        try {
            Write(nullptr);
        } catch (const std::exception& e) {
            LogError(e.what());
            // Tried again after the next delay, not in a tight loop.
            lock.lock();
            m_wake.wait_for(lock, std::chrono::milliseconds(m_flushDelayMs), [this] { return m_stopping; });
            continue;
        }
        lock.lock();
    }
}

TDeviceRecord TDeviceRegistry::Decide(const std::string& key, TDecisionSource by,
                                      const std::function<void(TDeviceRecord&)>& apply, bool forget) {
    TDeviceRecord written;
    Write([&](TContent& content) {
        const auto found = content.Records.find(key);
        if (found == content.Records.end())
            throw UnknownDevice(key, m_fileName);
        TDeviceRecord& record = found->second;
        // The decision fields are set before apply, so apply can still change Decision.
        record.DecisionBy = DecisionSourceText(by);
        record.DecisionTime = QDateTime::currentDateTimeUtc();
        record.DecisionAddress = record.LastAddress;
        if (apply)
            apply(record);
        // Copied before the record can be erased, so Forget returns what was removed.
        written = record;
        if (forget)
            content.Records.erase(found);
    });
    return written;
}

TDeviceRecord TDeviceRegistry::Allow(const std::string& key, bool readOnly, const std::vector<int>& sessions,
                                     TDecisionSource by) {
    // Both parts are given here, so both are replaced.
    return Allow(key, TAccess{readOnly, sessions}, by);
}

TDeviceRecord TDeviceRegistry::Allow(const std::string& key, const TAccess& access, TDecisionSource by) {
    return Decide(
        key, by,
        [&](TDeviceRecord& record) {
            record.State = TDeviceState::Allowed;
            // An unset part keeps what the record already holds.
            if (access.ReadOnly)
                record.ReadOnly = *access.ReadOnly;
            if (access.Sessions)
                record.Sessions = *access.Sessions;
            // Built after the change, so the text matches the new access.
            record.Decision = record.AccessText();
        },
        false);
}

TDeviceRecord TDeviceRegistry::Refuse(const std::string& key, TDecisionSource by) {
    return Decide(
        key, by,
        [](TDeviceRecord& record) {
            record.State = TDeviceState::Refused;
            // Cleared so that allowing the device later starts without its old limits.
            record.ReadOnly = false;
            record.Sessions.clear();
            record.Decision = "refused";
        },
        false);
}

TDeviceRecord TDeviceRegistry::Forget(const std::string& key, TDecisionSource by) {
    return Decide(
        key, by, [](TDeviceRecord& record) { record.Decision = "forgotten"; }, true);
}

void TDeviceRegistry::SetAcceptNewUntil(const QDateTime& until) {
    // Stored as UTC; an invalid time removes the registry section on save.
    Write([&](TContent& content) { content.AcceptNewUntil = until.toUTC(); });
}

/*
 * Small shared helpers: a fixed-width field codec over buffers the caller owns, strict decimal
 * parsing, escaping of outside text for log lines, naming of exceptions, log time stamps,
 * appending to a log file, and an instance name. Field readers stop at the first NUL inside the
 * width, and writers truncate and pad with NULs, so a field written and read back gives the same
 * text up to the width. TryBytesToInt is the single parser behind GetFieldInt, TryTextToInt and
 * TextToInt.
 */
#include "base/Zel_Lib.h"

#include <QByteArrayView>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QString>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cxxabi.h>
#include <filesystem>
#include <memory>
#include <set>
#include <typeinfo>

#include "base/Exception.h"
#include "base/Platform.h"
#include "base/Zel_EventLogger.h"

std::string GetFieldStr(const char* buffer, int index, int width) {
    const char* field = buffer + index;
    // The field ends at the first NUL inside the width, or at width bytes: "AB\0C" with width 4
    // gives "AB".
    const void* nul = std::memchr(field, '\0', static_cast<size_t>(width));
    const size_t length =
        nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : static_cast<size_t>(width);
    return std::string(field, length);
}

namespace {

// TryTextToInt over bytes that need not end in a NUL: leading blanks, an
// optional sign, then digits only; false for anything else or a value
// outside the 32-bit range.
bool TryBytesToInt(const char* text, size_t length, int& value) {
    size_t i = 0;
    // Only spaces are skipped; a tab or a trailing blank makes the text fail.
    while (i < length && text[i] == ' ')
        ++i;
    bool negative = false;
    if (i < length && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i >= length)
        return false;
    long long magnitude = 0;
    for (; i < length; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        magnitude = magnitude * 10 + (text[i] - '0');
        // Stopping just past INT_MAX + 1 keeps the sum small and still admits "-2147483648".
        // "2147483648" gets past this test and is refused by the range test below.
        if (magnitude > static_cast<long long>(INT_MAX) + 1)
            return false;
    }
    const long long parsed = negative ? -magnitude : magnitude;
    if (parsed < INT_MIN || parsed > INT_MAX)
        return false;
    value = static_cast<int>(parsed);
    return true;
}

} // namespace

int GetFieldInt(const char* buffer, int index, int width) {
    const char* field = buffer + index;
    const void* nul = std::memchr(field, '\0', static_cast<size_t>(width));
    const size_t length =
        nul ? static_cast<size_t>(static_cast<const char*>(nul) - field) : static_cast<size_t>(width);
    int value = 0;
    // Text that is not a number reads as 0, the same as a field that holds "0".
    return TryBytesToInt(field, length, value) ? value : 0;
}

std::string ReadFieldStr(const char* buffer, int& position, int width) {
    std::string text = GetFieldStr(buffer, position, width);
    position += width;
    return text;
}

int ReadFieldInt(const char* buffer, int& position, int width) {
    const int value = GetFieldInt(buffer, position, width);
    position += width;
    return value;
}

void PutFieldStr(char* buffer, int index, int width, const std::string& text) {
    const size_t copied = std::min(text.size(), static_cast<size_t>(width));
    std::memcpy(buffer + index, text.data(), copied);
    // Text longer than the width is cut without notice; the rest of the field is filled with NULs.
    std::memset(buffer + index + copied, 0, static_cast<size_t>(width) - copied);
}

void PutFieldInt(char* buffer, int index, int width, int number) {
    PutFieldStr(buffer, index, width, ZeroPadInt(number, width));
}

std::string ZeroPadInt(int number, int width) {
    // 42 with width 5 gives "00042". A number wider than the width is not shortened here;
    // PutFieldStr cuts it.
    std::string text = std::to_string(number);
    if (static_cast<int>(text.size()) < width)
        text.insert(0, static_cast<size_t>(width) - text.size(), '0');
    return text;
}

bool TryTextToInt(const std::string& text, int& value) {
    return TryBytesToInt(text.data(), text.size(), value);
}

int TextToInt(const std::string& text) {
    int value = 0;
    return TryTextToInt(text, value) ? value : 0;
}

std::string PrintableText(const char* buffer, int count) {
    // Bytes outside printable ASCII keep the preset '.'; a NUL shows as '*'. A negative count
    // gives an empty text.
    std::string text(static_cast<size_t>(std::max(count, 0)), '.');
    for (int i = 0; i < count; ++i) {
        const unsigned char byte = static_cast<unsigned char>(buffer[i]);
        if (byte == 0)
            text[static_cast<size_t>(i)] = '*';
        else if (byte >= 32 && byte <= 126)
            text[static_cast<size_t>(i)] = static_cast<char>(byte);
    }
    return text;
}

namespace {

std::string HexEscape(const char* format, unsigned value) {
    char text[16];
    std::snprintf(text, sizeof text, format, value);
    return text;
}

// The length of the UTF-8 sequence that lead begins; 0 for a byte that begins none.
size_t SequenceLength(unsigned char lead) {
    // Continuation bytes 0x80-0xBF, C0, C1 and F5-FF begin no valid sequence and give 0.
    if (lead < 0x80)
        return 1;
    if (lead >= 0xC2 && lead <= 0xDF)
        return 2;
    if (lead >= 0xE0 && lead <= 0xEF)
        return 3;
    if (lead >= 0xF0 && lead <= 0xF4)
        return 4;
    return 0;
}

bool Invisible(char32_t code) {
    switch (QChar::category(code)) {
    case QChar::Other_Control:
    case QChar::Other_Format:
    case QChar::Separator_Line:
    case QChar::Separator_Paragraph:
        return true;
    default:
        return false;
    }
}

} // namespace

std::string EscapeControls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const auto lead = static_cast<unsigned char>(text[i]);
        // Printable ASCII other than the backslash is copied as it is.
        if (lead >= 0x20 && lead < 0x7F && lead != '\\') {
            out += char(lead);
            ++i;
            continue;
        }
        if (lead == '\\') {
            out += "\\\\";
            ++i;
            continue;
        }
        const size_t length = SequenceLength(lead);
        const QByteArrayView sequence(text.data() + i, qsizetype(std::min(length, text.size() - i)));
        // A bad lead, a sequence cut short by the end of the text, or invalid UTF-8 is escaped one
        // byte at a time, and decoding resumes at the next byte.
        if (length == 0 || size_t(sequence.size()) != length || !sequence.isValidUtf8()) {
            out += HexEscape("\\x%02x", lead);
            ++i;
            continue;
        }
        const QString decoded = QString::fromUtf8(sequence);
        // The sequence has exactly the length its lead byte announces, so it decodes to one code
        // point.
        const char32_t code = decoded.toUcs4().value(0);
        if (!Invisible(code))
            out.append(text.substr(i, length));
        else if (code == '\n')
            out += "\\n";
        else if (code == '\r')
            out += "\\r";
        else if (code == '\t')
            out += "\\t";
        else if (code < 0x80)
            out += HexEscape("\\x%02x", unsigned(code));
        else
            out += HexEscape(code > 0xFFFF ? "\\U%08x" : "\\u%04x", unsigned(code));
        i += length;
    }
    return out;
}

bool TextToBool(const std::string& text) {
    // Only these exact spellings count as true: "y", "true" and "yes" are false.
    return text == "Y" || text == "1" || text == "True" || text == "TRUE";
}

std::string BoolToYN(bool flag) {
    return flag ? "Y" : "N";
}

std::string ExceptionClassName(const std::exception& e) {
    if (const auto* own = dynamic_cast<const Exception*>(&e))
        return own->ClassName();
    int status = 0;
    // __cxa_demangle returns malloc'd memory, hence std::free. When demangling fails, the raw type
    // name is returned.
    std::unique_ptr<char, void (*)(void*)> name(
        abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status), std::free);
    return status == 0 && name ? std::string(name.get()) : std::string(typeid(e).name());
}

std::string ExceptionText(const std::exception& e) {
    const std::string className = ExceptionClassName(e);
    // The plain Exception shows its message alone; every other class is named before it.
    if (className == "Exception")
        return e.what();
    return className + ": " + e.what();
}

std::string ExceptionText() {
    const std::exception_ptr current = std::current_exception();
    if (!current)
        return "no exception";
    try {
        // Rethrowing is the only way to reach the type of the exception being handled.
        std::rethrow_exception(current);
    } catch (const std::exception& e) {
        return ExceptionText(e);
    } catch (...) {
        return "unknown exception";
    }
}

std::string AddTrailingSlash(const std::string& path) {
    // A path that already ends in either separator, or an empty one, is returned unchanged;
    // otherwise a backslash is added.
    if (path.empty() || path.back() == '/' || path.back() == '\\')
        return path;
    return path + "\\";
}

std::string LowerCaseAscii(std::string text) {
    for (char& c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

// English month names in every locale: log readers and tools parse these
// lines, and some locales' abbreviations are longer than three letters.
std::string FormatLogTime(const QDateTime& time) {
    static const char* const months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                         "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const int month = time.date().month();
    // An invalid QDateTime has month 0; returning early keeps the array index in range.
    if (month < 1 || month > 12)
        return {};
    char text[32];
    std::snprintf(text, sizeof text, "%s-%02d %02d:%02d:%02d", months[month - 1], time.date().day(),
                  time.time().hour(), time.time().minute(), time.time().second());
    return text;
}

std::string FormatLogTimeNow() {
    return FormatLogTime(LogEventTime());
}

namespace {

// Files whose failure has been shown and not yet cleared by a good append.
std::set<std::string>& FailedAppendFiles() {
    static std::set<std::string> files;
    return files;
}

} // namespace

void AppendToFile(const std::string& fileName, const std::string& text, bool withTimestamp) {
    if (fileName.empty())
        return;
    // Shared by every call: it stops a failure message from triggering another message while it is
    // shown.
    static bool reporting = false;
    std::string line = withTimestamp ? FormatLogTimeNow() + ": " + text : text;
    line += "\r\n";
    QFile file(QString::fromLocal8Bit(fileName.c_str()));
    const bool written =
        file.open(QIODevice::WriteOnly | QIODevice::Append) &&
        file.write(line.data(), static_cast<qint64>(line.size())) == static_cast<qint64>(line.size()) &&
        file.flush();
    if (written) {
        // A good write clears the file's entry, so a later failure is reported again.
        FailedAppendFiles().erase(fileName);
        return;
    }
    // One message per failing file until it works again, and never from inside
    // the message itself: a modal box runs a nested loop that logs more lines.
    if (reporting || !FailedAppendFiles().insert(fileName).second)
        return;
    // The flag is set only around the message, so failures of other files during it are recorded
    // but not shown.
    reporting = true;
    Platform::ShowMessage("AppendToFile: Error: " + fileName + ": " + file.errorString().toStdString());
    reporting = false;
}

std::string GetVersionInfoString(const std::string& valueName) {
    // An empty name and both version names give the built-in version string; any other name gives
    // an empty text.
    if (valueName.empty() || valueName == "FileVersion" || valueName == "ProductVersion")
        return ZEL_VERSION_STRING;
    return {};
}

std::string GetInstanceMutexName(const std::string& configFile) {
    std::string name = Platform::ExecutablePath();
    if (!configFile.empty()) {
        // Two names of one file (relative, through a link) are one instance.
        std::error_code error;
        const auto absolute = std::filesystem::absolute(configFile, error);
        const auto canonical = std::filesystem::weakly_canonical(absolute, error);
        // When resolving the path reports an error, the absolute path, lexically normalized, is
        // used instead of the canonical one.
        name += "|" + (error ? absolute.lexically_normal() : canonical).string();
    }
    // Every "/" becomes ";", so the name holds no path separator.
    for (char& c : name)
        if (c == '/')
            c = ';';
    return name;
}

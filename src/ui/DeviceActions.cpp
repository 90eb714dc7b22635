/*
 * Carries out an operator's decisions about handheld devices: allow, allow read-only, limit to
 * sessions, refuse, forget, and a time window for accepting new devices. Each decision is a
 * registry write run as a job on a TZel_JobRunner. Decide turns an action into such a write,
 * asking the operator first where the action needs it, and hands it to Write. Write logs the
 * decision on the worker and, once the job has succeeded, refreshes the server control and calls
 * the caller's decided callback. The Sessions action reads the device's record on the worker
 * before asking, so the question starts from its present list, and writes only after the answer.
 * Failed jobs reach the operator as a warning box through Succeeded.
 */
#include "ui/DeviceActions.h"

#include <QDateTime>
#include <QInputDialog>

#include "app/ServerControl.h"
#include "base/DeviceRegistry.h"
#include "base/Zel_EventLogger.h"
#include "base/Zel_Lib.h"
#include "data/Zel_JobRunner.h"
#include "ui/MessageBox.h"

namespace TDeviceActions {

// The session prompt is a variable, so another prompt can be put in its place. It returns nullopt
// when the operator cancels, or the text as typed, which may be empty.
std::function<std::optional<QString>(QWidget*, const QString&)> AskSessions =
    [](QWidget* parent, const QString& current) -> std::optional<QString> {
    bool ok = false;
    const QString text = QInputDialog::getText(
        parent, QStringLiteral("Sessions"),
        QStringLiteral("Session numbers this device may use (e.g. 1,3; empty for every session):"),
        QLineEdit::Normal, current, &ok);
    // Cancel must stay distinct from an empty answer, because the caller reads empty text as every
    // session.
    if (!ok)
        return std::nullopt;
    return text;
};

namespace {

using TWrite = std::function<TDeviceRecord(TDeviceRegistry&)>;

// Shows the exception's own text in a warning box; the parent only places the box.
void ShowError(QWidget* parent, const std::exception& error) {
    TMessageBox::Show(parent, QString::fromStdString(error.what()), QMessageBox::Warning);
}

// True when the job went well; otherwise the operator is told why.
bool Succeeded(QWidget* parent, const std::exception_ptr& error) {
    // A null exception_ptr is how the runner reports a job that finished without throwing.
    if (!error)
        return true;
    try {
        // Rethrown only to reach the std::exception and its text.
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        ShowError(parent, e);
    }
    return false;
}

// Runs the write on the worker and reports it; the completion is dropped
// with the runner, so parent is alive whenever it runs.
void Write(QWidget* parent, TServerControl& app, TZel_JobRunner& jobs,
           std::shared_ptr<TDeviceRegistry> registry, TWrite write, std::function<void()> decided) {
    // The job captures the registry's shared_ptr, so the registry stays alive while the write
    // runs. It logs the text built from the record that the write returns.
    jobs.Run([registry, write = std::move(write)](
                 TZel_JobRunner::TControl&) { LogInfo(DecisionLogText(write(*registry))); },
             [parent, &app, decided = std::move(decided)](std::exception_ptr error) {
                 if (!Succeeded(parent, error))
                     return;
                 // The control is refreshed, and decided is called, only after a write that
                 // succeeded; a failure leaves both untouched.
                 app.Refresh();
                 if (decided)
                     decided();
             });
}

// Sessions...: the device's current list, read on the worker, fills the question.
void AskAndLimitSessions(QWidget* parent, TServerControl& app, TZel_JobRunner& jobs,
                         std::shared_ptr<TDeviceRegistry> registry, const std::string& key,
                         std::function<void()> decided) {
    // Shared between the read job and its completion: the job fills the record and the completion
    // reads it after this function has returned.
    auto current = std::make_shared<TDeviceRecord>();
    jobs.Run([registry, key, current](TZel_JobRunner::TControl&) { *current = registry->Get(key); },
             [=, &app, &jobs](std::exception_ptr error) {
                 if (!Succeeded(parent, error))
                     return;
                 // Anything thrown while asking, parsing the list or starting the write is shown
                 // to the operator instead of leaving the completion.
                 try {
                     const std::optional<QString> answer =
                         AskSessions(parent, QString::fromStdString(SessionListText(current->Sessions)));
                     if (!answer)
                         return;
                     // Surrounding spaces are dropped, so an answer of only spaces becomes an
                     // empty vector, which means every session.
                     const std::string text = answer->trimmed().toStdString();
                     TDeviceRegistry::TAccess access;
                     access.Sessions = text.empty() ? std::vector<int>() : ParseSessionList(text);
                     // The write is a second job, started from the first one's completion, so
                     // decided runs only after the new list is stored.
                     Write(
                         parent, app, jobs, registry,
                         [key, access](TDeviceRegistry& devices) {
                             return devices.Allow(key, access, TDecisionSource::OperatorWindow);
                         },
                         decided);
                 } catch (const std::exception& e) {
                     ShowError(parent, e);
                 }
             });
}

} // namespace

// Returns at once, with no job and no callback, when there is no registry or the key is empty.
void Decide(QWidget* parent, TServerControl& app, TZel_JobRunner& jobs,
            std::shared_ptr<TDeviceRegistry> registry, const std::string& key, TAction action,
            std::function<void()> decided) {
    if (!registry || key.empty())
        return;
    TWrite write;
    switch (action) {
    case TAction::Allow:
    case TAction::AllowReadOnly: {
        // The session limit stays as it is.
        TDeviceRegistry::TAccess access;
        // Allow and AllowReadOnly differ only in this flag; Sessions is left as
        // default-constructed.
        access.ReadOnly = action == TAction::AllowReadOnly;
        write = [key, access](TDeviceRegistry& devices) {
            return devices.Allow(key, access, TDecisionSource::OperatorWindow);
        };
        break;
    }
    case TAction::Sessions:
        // Sessions does its own read, question and write, so it leaves Decide here and skips the
        // shared Write below.
        AskAndLimitSessions(parent, app, jobs, std::move(registry), key, std::move(decided));
        return;
    case TAction::Refuse:
        write = [key](TDeviceRegistry& devices) {
            return devices.Refuse(key, TDecisionSource::OperatorWindow);
        };
        break;
    case TAction::Forget:
        // Forget needs confirmation; any answer but Yes abandons it. The key is passed through
        // EscapeControls before it fills %1 in the question.
        if (TMessageBox::Ask(parent, QStringLiteral("Forget the device %1? It will wait for approval "
                                                    "again the next time it logs in.")
                                         .arg(QString::fromStdString(EscapeControls(key)))) !=
            QMessageBox::Yes)
            return;
        write = [key](TDeviceRegistry& devices) {
            return devices.Forget(key, TDecisionSource::OperatorWindow);
        };
        break;
    }
    // The registry and the callbacks are moved on, since Decide has no further use for them.
    Write(parent, app, jobs, std::move(registry), std::move(write), std::move(decided));
}

// A positive minutes value opens the window until now plus that many minutes, in UTC; zero or less
// closes it. Returns when there is no registry.
void AcceptNewFor(QWidget* parent, TZel_JobRunner& jobs, std::shared_ptr<TDeviceRegistry> registry,
                  int minutes, std::function<void()> done) {
    if (!registry)
        return;
    jobs.Run(
        [registry, minutes](TZel_JobRunner::TControl&) {
            // The product is taken in int64_t so that a large minutes value cannot overflow int.
            // For example, 30 minutes adds 1800 seconds to the current UTC time.
            const QDateTime until = QDateTime::currentDateTimeUtc().addSecs(int64_t(minutes) * 60);
            // A null QDateTime is what is stored to stop accepting new devices.
            registry->SetAcceptNewUntil(minutes > 0 ? until : QDateTime());
            // The log line gives the end of the window in local time, to the minute.
            LogInfo(minutes > 0
                        ? "New devices are accepted until " +
                              until.toLocalTime().toString(QStringLiteral("yyyy-MM-dd hh:mm")).toStdString() +
                              ", by operator window"
                        : std::string("New devices are no longer accepted, by operator window"));
        },
        [parent, done = std::move(done)](std::exception_ptr error) {
            // done runs only after a successful job; a failure is shown and done is skipped.
            if (Succeeded(parent, error) && done)
                done();
        });
}

} // namespace TDeviceActions
